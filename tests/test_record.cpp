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
    LRESULT key(UINT msg, DWORD vk, DWORD scan = 0, DWORD flags = 0, uintptr_t extra = 0) {
        KBDLLHOOKSTRUCT r{};
        r.VkCode = vk;
        r.ScanCode = scan;
        r.Flags = flags;
        r.DwExtraInfo = extra;
        return kbdProc(0, msg, reinterpret_cast<LPARAM>(&r));
    }
    // The events recorded so far, the recording going on.
    static EventList soFar() {
        EventList out;
        for (const EventBlock* b = recEvents.First; b; b = b->Next)
            out.insert(out.end(), b->Items, b->Items + b->Used);
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Event& e : soFar())
            out.push_back(std::string(textFromKind(e.Kind)) + (e.Btn ? std::to_string(e.Btn) : ""));
        return out;
    }
};

using Kinds = std::vector<std::string>;

TEST_F(Recorder, StartInstallsBothHooksAndStopRemovesThem) {
    ASSERT_TRUE(startRecording(true));
    EXPECT_TRUE(recording);
    // Windows may have removed a hook without a word: asking again puts in fresh ones.
    EXPECT_TRUE(installHooks());
    stopRecording();
    EXPECT_EQ(fake().Calls, (Kinds{"hook 14", "hook 13", "unhook 14", "hook 14", "unhook 13",
                                   "hook 13", "unhook 14", "unhook 13"}));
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
    EXPECT_EQ(recEvents.Count, 0u);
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
    EXPECT_EQ(soFar()[1].X, 30);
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
        EXPECT_EQ(recEvents.Count, c.recorded ? 3u : 0u) << c.what;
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
    const EventList events = soFar();
    EXPECT_EQ(events[3].Delta, -120);
    EXPECT_EQ(events[3].X, -3);
    EXPECT_EQ(events[4].Delta, 120);
}

TEST_F(Recorder, OwnSynthesisedInputIsNeverRecordedButOthersIs) {
    ASSERT_TRUE(startRecording(true));
    mouse(WM_MOUSEMOVE, 1, 1, 0, injectMarker);
    mouse(WM_LBUTTONDOWN, 1, 1, 0, injectMarker);
    key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, injectMarker);
    mouse(WM_LBUTTONDOWN, 2, 2, 0, 12345);
    key(WM_KEYDOWN, 'B', 48, LLKHF_INJECTED, 12345);
    EXPECT_EQ(kinds(), (Kinds{"down1", "kdown"}));
    EXPECT_EQ(soFar()[1].Vk, 'B');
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
    const EventList events = soFar();
    EXPECT_EQ(events[3].Vk, 0x77);
    EXPECT_TRUE(events[5].Ext);
    EXPECT_EQ(events[5].Scan, 77);
    EXPECT_EQ(events[6].Vk, 0x41);
    EXPECT_EQ(events[6].Scan, 0x1E);
}

TEST_F(Recorder, OnlyTheWholeMarkerMarksOwnInput) {
    const uintptr_t marker = uintptr_t(injectMarker);
    const uintptr_t others[] = {marker & 0xFFFFFFFF, marker ^ (uintptr_t(1) << 40),
                                marker ^ (uintptr_t(1) << 63), marker ^ 1, marker >> 32};
    ASSERT_TRUE(startRecording(true));
    int32_t x = 0;
    for (uintptr_t extra : others) {
        mouse(WM_MOUSEMOVE, ++x, 0, 0, extra);
        key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, extra);
    }
    mouse(WM_MOUSEMOVE, ++x, 0, 0, marker);
    key(WM_KEYDOWN, 'A', 30, LLKHF_INJECTED, marker);
    EXPECT_EQ(recEvents.Count, 2 * std::size(others));
}

// Each step: whether a playback runs, the key input, and whether the hook keeps it to itself
// and asks for a stop.
struct KeyStep {
    bool playingNow;
    UINT msg;
    DWORD vk;
    DWORD flags;
    uintptr_t extra;
    bool consumed;
    bool stops;
    const char* what;
};

TEST_F(Recorder, AStopKeyIsConsumedWithItsReleaseAndEveryOtherKeyPasses) {
    constexpr DWORD up = 0x80;
    const KeyStep steps[] = {
        {true, WM_KEYDOWN, 0xA2, 0, 0, false, false, "Ctrl"},
        {true, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "a release of no consumed press"},
        {true, WM_KEYDOWN, VK_ESCAPE, LLKHF_INJECTED, injectMarker, false, false, "our own Esc"},
        {true, WM_KEYDOWN, VK_ESCAPE, LLKHF_INJECTED, 0, false, false, "another program's Esc"},
        {true, WM_KEYDOWN, VK_ESCAPE, 0, 0, true, true, "a physical Esc"},
        {true, WM_KEYDOWN, 'A', 0, 0, false, false, "another key meanwhile"},
        {true, WM_KEYDOWN, VK_F10, LLKHF_INJECTED, 0, false, false, "an injected F10"},
        {false, WM_KEYDOWN, VK_ESCAPE, 0, 0, true, false, "Esc repeating after the end"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, true, false, "the release of Esc"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "a second release"},
        {false, WM_KEYDOWN, VK_ESCAPE, 0, 0, false, false, "Esc with no playback"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, false, false, "its release"},
        {true, WM_SYSKEYDOWN, VK_F10, 0, 0, true, true, "F10 with Alt held by the macro"},
        {true, WM_SYSKEYDOWN, VK_ESCAPE, 0, 0, true, true, "Esc while F10 is down"},
        {true, WM_SYSKEYUP, VK_F10, up, 0, true, false, "the release of F10, still playing"},
        {false, WM_KEYUP, VK_ESCAPE, up, 0, true, false, "the release of Esc, after the end"},
        {false, WM_KEYDOWN, VK_F10, 0, 0, false, false, "F10 with no playback"},
    };
    for (const KeyStep& s : steps) {
        playing.exchange(s.playingNow ? 1 : 0);
        stopReq.exchange(0);
        const int passedBefore = fake().PassedOn;
        const LRESULT result = key(s.msg, s.vk, 1, s.flags, s.extra);
        EXPECT_EQ(result != 0, s.consumed) << s.what;
        EXPECT_EQ(fake().PassedOn - passedBefore, s.consumed ? 0 : 1) << s.what;
        EXPECT_EQ(stopReq.load(), s.stops ? 1u : 0u) << s.what;
    }
    // Each consumed release that came after the end asked for the hook to go; the one during the
    // playback did not.
    size_t asks = 0;
    for (const auto& m : fake().Posted) asks += m.Message == msgStopKeyUp;
    EXPECT_EQ(asks, 2u);
    playing.exchange(0);

    ASSERT_TRUE(startRecording(false));
    EXPECT_EQ(key(WM_KEYDOWN, VK_ESCAPE, 1), 0);
    EXPECT_EQ(stopReq.load(), 0u);
    EXPECT_EQ(kinds(), (Kinds{"kdown"}));
}

int blocksTaken = 0;
void* countedBlock(size_t bytes) {
    ++blocksTaken;
    return ::operator new(bytes);
}

TEST_F(Recorder, EventsGoIntoBlocksMadeReadyOutsideTheHooksAndComeOutInOrder) {
    allocBlock = countedBlock;
    blocksTaken = 0;
    ASSERT_TRUE(startRecording(true));
    EXPECT_EQ(blocksTaken, 1) << "the first block is ready before the first input";
    int32_t n = 0;
    auto moveOn = [&](size_t count) {
        for (size_t i = 0; i < count; ++i, ++n) mouse(WM_MOUSEMOVE, n, -n);
    };
    moveOn(eventBlockSize);
    prepareBlock(recEvents);  // the status timer's tick
    prepareBlock(recEvents);  // one spare is enough
    EXPECT_EQ(blocksTaken, 2);
    moveOn(eventBlockSize + 1);  // into the prepared block, then one the hook must ask for
    EXPECT_EQ(blocksTaken, 3);
    moveOn(eventBlockSize + 6);
    EXPECT_EQ(recEvents.Count, size_t(n));
    EventList list = stopRecording();
    ASSERT_EQ(list.size(), size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(list[size_t(i)].X, i);
        ASSERT_EQ(list[size_t(i)].Y, -i);
    }
    EXPECT_EQ(recEvents.First, nullptr);
    EXPECT_EQ(recEvents.Count, 0u);
}

int blocksLeft = 0;
void* rationedBlock(size_t bytes) {
    if (blocksLeft == 0) return nullptr;
    --blocksLeft;
    return ::operator new(bytes);
}

TEST_F(Recorder, WhenMemoryRunsOutTheRecordingKeepsWhatItHasAndTheHooksGoOn) {
    allocBlock = rationedBlock;
    blocksLeft = 2;
    ASSERT_TRUE(startRecording(false));
    const size_t n = 2 * eventBlockSize + 3;
    for (size_t i = 0; i < n; ++i) key(i % 2 ? WM_KEYUP : WM_KEYDOWN, DWORD(0x41 + i % 26));
    mouse(WM_LBUTTONDOWN, 1, 1);
    EXPECT_TRUE(recEvents.OutOfMemory);
    EXPECT_EQ(recEvents.Count, 2 * eventBlockSize);
    EXPECT_EQ(fake().PassedOn, int(n + 1)) << "every input goes on to its target";
    blocksLeft = 1;  // memory again: the recording stays stopped where it ran out
    key(WM_KEYDOWN, 'Z');
    EXPECT_EQ(recEvents.Count, 2 * eventBlockSize);
    EventList list = stopRecording();
    ASSERT_EQ(list.size(), 2 * eventBlockSize);
    EXPECT_EQ(list.back().Vk, 0x41 + (2 * eventBlockSize - 1) % 26);
    EXPECT_FALSE(recEvents.OutOfMemory);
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
    for (const Event& e : soFar()) raw.push_back(e.T);
    ASSERT_GE(raw[0], 30);
    ASSERT_LE(raw[0], raw[1]);
    ASSERT_LE(raw[1], raw[2]);

    fake().Calls.clear();
    playing.exchange(1);
    EventList list = stopRecording();
    playing.exchange(0);
    EXPECT_EQ(fake().Calls, Kinds{"unhook 14"}) << "the playback's stop keys keep theirs";
    EXPECT_NE(kbdHook, nullptr);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].T, raw[i] - raw[0]);
    EXPECT_EQ(recEvents.Count, 0u);
    removeHooks();
}

}  // namespace
}  // namespace dubrik
