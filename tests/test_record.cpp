#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

using test::fake;

constexpr uintptr_t ownChild = 0x1001;  // a control of the own window (see the fakes)
constexpr uintptr_t otherWindow = 0x9000;

class Recorder : public test::Fakes {
   protected:
    void mouse(UINT msg, int32_t x, int32_t y, DWORD data = 0, uintptr_t extra = 0,
               uintptr_t under = otherWindow, int nCode = 0) {
        MSLLHOOKSTRUCT r{};
        r.Pt = {x, y};
        r.MouseData = data;
        r.DwExtraInfo = extra;
        fake().WindowUnderPoint = reinterpret_cast<HWND>(under);
        mouseProc(nCode, msg, reinterpret_cast<LPARAM>(&r));
    }
    void key(UINT msg, DWORD vk, DWORD scan = 0, DWORD flags = 0, uintptr_t extra = 0) {
        KBDLLHOOKSTRUCT r{};
        r.VkCode = vk;
        r.ScanCode = scan;
        r.Flags = flags;
        r.DwExtraInfo = extra;
        kbdProc(0, msg, reinterpret_cast<LPARAM>(&r));
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Event& e : recEvents)
            out.push_back(e.Type + (e.Btn ? std::to_string(e.Btn) : ""));
        return out;
    }
};

using Kinds = std::vector<std::string>;

TEST_F(Recorder, StartInstallsBothHooksAndStopRemovesThem) {
    ASSERT_TRUE(startRecording(true));
    EXPECT_TRUE(recording);
    EXPECT_TRUE(installHooks());  // already in place: nothing new
    stopRecording();
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 14", "unhook 13"}));
    EXPECT_FALSE(recording);
}

TEST_F(Recorder, ARefusedHookLeavesNothingInstalled) {
    fake().RefuseKbdHook = true;
    EXPECT_FALSE(startRecording(true));
    EXPECT_FALSE(recording);
    EXPECT_EQ(mouseHook, nullptr);
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 14"}));

    fake().Calls.clear();
    fake().RefuseKbdHook = false;
    fake().RefuseMouseHook = true;
    EXPECT_FALSE(startRecording(false));
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 13"}));
}

TEST_F(Recorder, MovesAreRecordedOncePerPointAndOnlyWhenAsked) {
    ASSERT_TRUE(startRecording(true));
    mouse(WM_MOUSEMOVE, -1073741824 + 1, 0);
    mouse(WM_MOUSEMOVE, 5, 5);
    mouse(WM_MOUSEMOVE, 5, 5);
    mouse(WM_LBUTTONDOWN, 5, 5);
    mouse(WM_LBUTTONUP, 6, 6);
    mouse(WM_MOUSEMOVE, 5, 5);                  // same as the last recorded move
    mouse(WM_MOUSEMOVE, 5, 5, 0, 0, ownChild);  // moves over the own window count too
    mouse(WM_MOUSEMOVE, 7, 5, 0, 0, ownChild);
    EXPECT_EQ(kinds(), (Kinds{"move", "move", "down1", "up1", "move"}));
    stopRecording();

    ASSERT_TRUE(startRecording(false));
    mouse(WM_MOUSEMOVE, 1, 2);
    EXPECT_TRUE(recEvents.empty());
}

TEST_F(Recorder, AClickOnTheOwnWindowIsLeftOutAsAWholePair) {
    ASSERT_TRUE(startRecording(false));
    mouse(WM_LBUTTONDOWN, 10, 10, 0, 0, ownChild);
    mouse(WM_RBUTTONDOWN, 20, 20);
    mouse(WM_LBUTTONDOWN, 11, 11, 0, 0, ownChild);
    mouse(WM_LBUTTONUP, 500, 500);  // released elsewhere: still dropped, and the mark cleared
    EXPECT_TRUE(swallowed[1] == false);
    mouse(WM_RBUTTONUP, 30, 30, 0, 0, ownChild);  // pressed elsewhere: recorded
    mouse(WM_LBUTTONUP, 40, 40);
    mouse(WM_MBUTTONDOWN, 1, 1, 0, 0, 0);  // no window under the point
    mouse(WM_MBUTTONUP, 1, 1, 0, 0, reinterpret_cast<uintptr_t>(fake().OwnWindow));
    EXPECT_EQ(kinds(), (Kinds{"down2", "up2", "up1", "down3", "up3"}));
    EXPECT_EQ(recEvents[1].X, 30);
}

// Any window of the process is its own, not only the main window: a press on a message box,
// a file dialog or the window menu during a recording was recorded before.
TEST_F(Recorder, APressOnAnyWindowOfTheProcessIsLeftOut) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
    struct Case {
        const char* what;
        uintptr_t under;
        bool recorded;
    } cases[] = {
        {"the main window", own, false},        {"a control", ownChild, false},
        {"a message box", own + 0x200, false},  {"a file dialog's control", own + 0x3A1, false},
        {"another program", otherWindow, true}, {"no window", 0, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(startRecording(false));
        mouse(WM_LBUTTONDOWN, 10, 10, 0, 0, c.under);
        mouse(WM_LBUTTONUP, 10, 10, 0, 0, c.under);
        mouse(WM_MOUSEWHEEL, 10, 10, 0x00780000, 0, c.under);
        EXPECT_EQ(recEvents.size(), c.recorded ? 3u : 0u) << c.what;
        stopRecording();
    }
}

TEST_F(Recorder, ButtonsWheelsAndIgnoredMessages) {
    ASSERT_TRUE(startRecording(false));
    mouse(WM_XBUTTONDOWN, 1, 1, 0x00020000);
    mouse(WM_XBUTTONUP, 1, 1, 0x00010000);
    mouse(WM_XBUTTONDOWN, 1, 1, 0x00070000);
    mouse(WM_MOUSEWHEEL, -3, 4, 0xFF880000);
    mouse(WM_MOUSEHWHEEL, 3, 4, 0x00780000);
    mouse(WM_MOUSEWHEEL, 3, 4, 0x00780000, 0, ownChild);
    for (UINT msg : {515u, 518u, 521u, 525u, 511u, 527u, 0x20Fu, 0x2A3u}) mouse(msg, 1, 1);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, 0, otherWindow, -1);  // a negative code is only passed on
    EXPECT_EQ(kinds(), (Kinds{"down5", "up4", "down4", "wheel", "hwheel"}));
    EXPECT_EQ(recEvents[3].Delta, -120);
    EXPECT_EQ(recEvents[3].X, -3);
    EXPECT_EQ(recEvents[4].Delta, 120);
}

TEST_F(Recorder, OwnSynthesisedInputIsNeverRecordedButOthersIs) {
    ASSERT_TRUE(startRecording(true));
    mouse(WM_MOUSEMOVE, 1, 1, 0, injectMarker);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, injectMarker);
    key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, injectMarker);
    mouse(WM_LBUTTONDOWN, 2, 2, 0, 12345);
    key(WM_KEYDOWN, 'B', 48, LLKHF_INJECTED, 12345);
    EXPECT_EQ(kinds(), (Kinds{"down1", "kdown"}));
    EXPECT_EQ(recEvents[1].Vk, 'B');
}

TEST_F(Recorder, HotkeysAreNeverRecordedButModifiersAre) {
    ASSERT_TRUE(startRecording(false));
    key(WM_KEYDOWN, 0xA2, 29);  // left Ctrl
    for (DWORD vk : {VK_F9, VK_F10, VK_F11}) {
        key(WM_KEYDOWN, vk, 0x43);
        key(WM_KEYUP, vk, 0x43, 0x80);
    }
    key(WM_SYSKEYDOWN, 0x12, 56);    // Alt
    key(WM_SYSKEYDOWN, 0x7A, 0x57);  // F11 while Alt is held
    key(WM_SYSKEYUP, 0x12, 56, 0x80);
    key(WM_KEYDOWN, 0x78 - 1, 0x42);  // F8 is an ordinary key
    key(WM_KEYUP, 0xA2, 29, 0x80);
    key(WM_KEYDOWN, 0x27, 77, LLKHF_EXTENDED);  // right arrow
    key(WM_KEYDOWN, 0x10041, 0x1001E);          // only the low 16 bits are kept
    EXPECT_EQ(kinds(), (Kinds{"kdown", "kdown", "kup", "kdown", "kup", "kdown", "kdown"}));
    EXPECT_EQ(recEvents[3].Vk, 0x77);
    EXPECT_TRUE(recEvents[5].Ext);
    EXPECT_EQ(recEvents[5].Scan, 77);
    EXPECT_EQ(recEvents[6].Vk, 0x41);
    EXPECT_EQ(recEvents[6].Scan, 0x1E);
}

TEST_F(Recorder, PhysicalEscOrF10StopsAPlaybackAndEscIsAnOrdinaryKeyOtherwise) {
    for (DWORD stopKey : {VK_ESCAPE, VK_F10}) {
        playing.exchange(1);
        key(WM_KEYUP, stopKey, 1, 0x80);
        key(WM_KEYDOWN, stopKey, 1, LLKHF_INJECTED, injectMarker);
        key(WM_KEYDOWN, stopKey, 1, LLKHF_INJECTED);
        EXPECT_EQ(stopReq.load(), 0u) << stopKey;
        key(WM_SYSKEYDOWN, stopKey, 1);  // with Alt held by the macro
        EXPECT_EQ(stopReq.load(), 1u) << stopKey;
        playing.exchange(0);
        stopReq.exchange(0);
    }
    key(WM_KEYDOWN, VK_F10, 1);  // no playback: nothing to stop
    EXPECT_EQ(stopReq.load(), 0u);

    ASSERT_TRUE(startRecording(false));
    key(WM_KEYDOWN, VK_ESCAPE, 1);
    EXPECT_EQ(stopReq.load(), 0u);
    EXPECT_EQ(kinds(), (Kinds{"kdown"}));
}

TEST_F(Recorder, StopRebasesTimesAndKeepsTheHooksForAPlayback) {
    ASSERT_TRUE(startRecording(false));
    EXPECT_TRUE(stopRecording().empty());

    ASSERT_TRUE(startRecording(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    key(WM_KEYDOWN, 'A');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mouse(WM_LBUTTONDOWN, 1, 1);
    key(WM_KEYUP, 'A');
    std::vector<int64_t> raw;
    for (const Event& e : recEvents) raw.push_back(e.T);
    ASSERT_GE(raw[0], 30);
    ASSERT_LE(raw[0], raw[1]);
    ASSERT_LE(raw[1], raw[2]);

    fake().Calls.clear();
    playing.exchange(1);
    EventList list = stopRecording();
    playing.exchange(0);
    EXPECT_TRUE(fake().Calls.empty()) << "the playback's Esc watch keeps the hooks";
    EXPECT_NE(mouseHook, nullptr);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].T, raw[i] - raw[0]);
    EXPECT_TRUE(recEvents.empty());
    removeHooks();
}

}  // namespace
}  // namespace dubrik
