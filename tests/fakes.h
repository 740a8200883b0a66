// Fakes in place of single system procedures, so that the recorder and the player can be
// driven without a desktop. Every fake records what it was given; Fakes restores the real
// (or null) procedures when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "win32.h"

namespace dubrik::test {

struct PostedMessage {
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
};

// The process's windows are OwnWindow and the handles up to ownWindowSpan above it: its
// controls below OwnWindow + 0x100, its other windows (message boxes, dialogs) above.
inline constexpr uintptr_t ownWindowSpan = 0x1000;

// What the fakes saw and what they answer. Shared with the fake procedures through a global,
// since the system procedure types cannot carry a context.
struct FakeSystem {
    std::mutex Lock;  // SendInput and PostMessageW are called from the playback thread
    std::vector<MOUSEINPUT> Mice;
    std::vector<KEYBDINPUT> Keys;
    std::vector<int> InputOrder;  // INPUT_MOUSE or INPUT_KEYBOARD, in the order sent
    std::vector<PostedMessage> Posted;
    std::vector<std::string> Calls;  // hook and timer calls, in order
    int Metrics[4] = {0, 0, 1920, 1080};
    HWND OwnWindow = reinterpret_cast<HWND>(0x1000);  // the main window; see ownWindowSpan
    HWND WindowUnderPoint = nullptr;                  // returned by WindowFromPoint
    bool RefuseMouseHook = false;
    bool RefuseKbdHook = false;
    bool MouseHooked = false;  // a hook installed and not yet removed
    bool KbdHooked = false;
    int TimerBalance = 0;  // timeBeginPeriod minus timeEndPeriod calls
    int TimerBegins = 0;
    int PassedOn = 0;  // hook calls passed on with CallNextHookEx
};

FakeSystem& fake();
// Forgets what the fakes saw and restores their default answers.
void resetFake();

class Fakes : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

   private:
    void* (*savedAllocBlock)(size_t) = nullptr;
#define DUBRIK_SAVE_PROC(lib, ret, name, params) ret(DUBRIK_WINAPI* saved_##name) params = nullptr;
    DUBRIK_SYSTEM_PROCS(DUBRIK_SAVE_PROC)
#undef DUBRIK_SAVE_PROC
};

}  // namespace dubrik::test
