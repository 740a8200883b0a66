// Fakes in place of single system procedures, so that the recorder and the player can be
// driven without a desktop. Every fake records what it was given; Fakes restores the real
// (or null) procedures when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "play.h"
#include "win32.h"

namespace dubrik::test {

struct PostedMessage {
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    int64_t At = 0;  // playClock's reading when posted
};

// The process's windows are OwnWindow and the handles up to ownWindowSpan above it: its
// controls below OwnWindow + 0x100, its other windows (message boxes, dialogs) above.
inline constexpr uintptr_t ownWindowSpan = 0x1000;

// A window of another program, as the fake window system knows it.
struct FakeWindow {
    uintptr_t Handle = 0;
    uintptr_t Root = 0;  // its top-level window; 0: it is one itself
    DWORD Pid = 0;
    std::u16string Class;
    std::u16string ExePath;  // empty: the process cannot be opened
};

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
    // The windows of other programs that have a top-level window and names; any other handle
    // outside the process has a process but no root. The own windows' root is OwnWindow.
    std::vector<FakeWindow> Windows;
    HWND Foreground = nullptr;  // returned by GetForegroundWindow
    int NameLookups = 0;        // calls of GetClassNameW and of OpenProcess
    int OpenProcesses = 0;      // process handles opened and not closed
    bool RefuseMouseHook = false;
    bool RefuseKbdHook = false;
    bool MouseHooked = false;  // a hook installed and not yet removed
    bool KbdHooked = false;
    int TimerBalance = 0;  // timeBeginPeriod minus timeEndPeriod calls
    int TimerBegins = 0;
    int PassedOn = 0;  // hook calls passed on with CallNextHookEx

    // Virtual time of the playback task, after useVirtualTime(): it moves only by the waits
    // (each by exactly what was asked) and by SendCostNs for every input sent.
    int64_t VirtualNs = 0;
    int64_t SendCostNs = 0;
    int64_t StopAtNs = -1;         // a wait that reaches this moment sets stopReq
    std::vector<int64_t> Waits;    // every span the task waited for
    std::vector<int64_t> InputAt;  // playClock's reading when each input was sent
};

FakeSystem& fake();
// Adds a window of another program to the fake window system; gives its handle.
HWND addWindow(uintptr_t handle, DWORD pid, std::u16string cls, std::u16string exePath,
               uintptr_t root = 0);
// Forgets what the fakes saw and restores their default answers.
void resetFake();

// Runs the playback task in virtual time from 0, until the test ends.
void useVirtualTime();

class Fakes : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

   private:
    void* (*savedAllocBlock)(size_t) = nullptr;
    PlayClock savedClock{};
#define DUBRIK_SAVE_PROC(lib, ret, name, params) ret(DUBRIK_WINAPI* saved_##name) params = nullptr;
    DUBRIK_SYSTEM_PROCS(DUBRIK_SAVE_PROC)
#undef DUBRIK_SAVE_PROC
};

}  // namespace dubrik::test
