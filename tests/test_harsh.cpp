// What Windows does and Wine never shows: input refused on the secure desktop, hooks removed
// or refused, stop keys whose release never comes, a full message queue, the end of the
// session and a display that changes during a playback. The real task and window run in
// virtual time against fakes that do each of these on cue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "appfakes.h"
#include "fakes.h"
#include "main.h"
#include "play.h"
#include "record.h"

namespace dubrik {
namespace {

using test::ev;
using test::fake;
using test::wins;

constexpr int64_t ms = 1'000'000;

Event key(const char* kind, int64_t t, uint16_t vk) {
    return ev(kind, t, 0, 0, 0, vk);
}

std::shared_ptr<const EventList> list(EventList e) {
    return std::make_shared<const EventList>(std::move(e));
}

WPARAM doneReason() {
    for (const auto& m : fake().Posted)
        if (m.Message == msgDone) return m.WParam;
    ADD_FAILURE() << "no msgDone";
    return 99;
}

// What the inputs that Windows took leave pressed: virtual keys, and -1 for the left button.
std::map<int, bool> stillDown() {
    std::map<int, bool> down;
    for (const auto& k : fake().Keys) down[k.Vk] = !(k.Flags & KEYEVENTF_KEYUP);
    for (const auto& m : fake().Mice) {
        if (m.Flags & MOUSEEVENTF_LEFTDOWN) down[-1] = true;
        if (m.Flags & MOUSEEVENTF_LEFTUP) down[-1] = false;
    }
    std::erase_if(down, [](const auto& d) { return !d.second; });
    return down;
}

// --- The task alone ---

class HarshTask : public test::Fakes {
   protected:
    void SetUp() override {
        Fakes::SetUp();
        test::useVirtualTime();
    }
    // Plays on this thread, in virtual time.
    void play(EventList events, playOpts opts = {1, false, 1.0, 0}) {
        playing.exchange(1);
        playLoop(fake().OwnWindow, list(std::move(events)), opts);
    }
};

TEST_F(HarshTask, ADisplayChangeMidPlaybackMovesTheRestOfTheClicks) {
    // A monitor is plugged in left of the primary one 50 ms into the pass: the desktop's
    // origin moves, and the second click must land on the same physical pixel as recorded.
    fake().ActAtNs = 400 * ms + 50 * ms;
    fake().Act = [] {
        fake().Metrics[0] = -1920;
        fake().Metrics[2] = 3840;
    };
    play({ev("down", 0, 100, 100, 1), ev("up", 100, 100, 100, 1)});
    ASSERT_EQ(fake().Mice.size(), 2u);
    EXPECT_EQ(fake().Mice[0].Dx, (screenBox{0, 0, 1920, 1080}.abs(100, 100).dx));
    EXPECT_EQ(fake().Mice[1].Dx, (screenBox{-1920, 0, 3840, 1080}.abs(100, 100).dx));
}

TEST_F(HarshTask, AProgressReportWaitsUntilTheWindowHasHandledThePreviousOne) {
    // A window that handles nothing: an endless loop of a one-event macro posts one report
    // in all, not two for every pass.
    fake().HandleProgressAtOnce = false;
    fake().SendCostNs = 100'000;  // virtual time moves only by waits and by inputs
    fake().StopAtNs = 2000 * ms;
    play({ev("move", 0, 1, 1)}, {1, true, 1.0, 0});
    int reports = 0;
    for (const auto& m : fake().Posted) reports += m.Message == msgProgress;
    EXPECT_EQ(reports, 1);
    EXPECT_GT(fake().Mice.size(), 1000u) << "the passes themselves go on";
    EXPECT_EQ(doneReason(), WPARAM(StopReason::User));
}

TEST_F(HarshTask, TheEndReportIsPostedAgainUntilTheQueueTakesIt) {
    // The queue is full from the start and drains 100 ms after the playback has ended.
    fake().QueueLimit = 0;
    fake().ActAtNs = 400 * ms + 100 * ms;
    fake().Act = [] { fake().QueueLimit = -1; };
    play({ev("move", 0, 1, 1)});
    ASSERT_EQ(fake().Posted.size(), 1u);
    EXPECT_EQ(fake().Posted[0].Message, msgDone);
    EXPECT_GE(fake().Posted[0].At, 500 * ms);
    EXPECT_LE(fake().Posted[0].At, 500 * ms + stopCheckNs);
    EXPECT_EQ(playing.load(), 0u);
}

TEST_F(HarshTask, NoReportIsPostedOnceTheWindowIsDestroyed) {
    // The window goes while the end report waits for a full queue; the queue then takes
    // messages again, as it would for another program's window given the same handle.
    fake().QueueLimit = 0;
    fake().ActAtNs = 400 * ms + 100 * ms;
    fake().Act = [] {
        windowAlive.exchange(0);
        fake().QueueLimit = -1;
    };
    play({ev("move", 0, 1, 1)});  // returns: no endless retry
    EXPECT_TRUE(fake().Posted.empty());
    EXPECT_EQ(playing.load(), 0u);
    // Gone before the playback began: not even a progress report.
    test::resetFake();
    play({ev("move", 0, 1, 1)});
    EXPECT_TRUE(fake().Posted.empty());
}

TEST_F(HarshTask, AReleaseRefusedAtTheEndOfAPassStopsThePlayback) {
    // Shift is held at the end of the first of three passes, and Windows refuses its release
    // there: the next pass would run with Shift still down.
    fake().RefuseFrom = 3;  // move, Shift down, then the pass's release of Shift
    fake().RefuseCount = 1;
    play({ev("move", 0, 1, 1), key("kdown", 10, 0x10)}, {3, false, 1.0, 0});
    EXPECT_EQ(doneReason(), WPARAM(StopReason::Refused));
    EXPECT_EQ(fake().Mice.size(), 1u) << "no second pass";
    EXPECT_TRUE(stillDown().empty()) << "the final release takes it";
}

// --- The task and the window together ---

class Harsh : public test::AppTest {
   protected:
    void SetUp() override {
        AppTest::SetUp();
        test::useVirtualTime();
        beginPlayback = playHere;
    }
    // No task runs on a thread of its own here: a pretended one just ends.
    void TearDown() override {
        playing.exchange(0);
        AppTest::TearDown();
    }
    // The window's playback, run to its end at once on this thread in virtual time; its
    // reports wait in fake().Posted until deliver().
    static bool playHere(HWND w, std::shared_ptr<const EventList> events, playOpts opts) {
        stopReq.exchange(0);
        progressPending.exchange(0);
        playing.exchange(1);
        playLoop(w, std::move(events), opts);
        return true;
    }
    // A task that only says it runs; the test ends it by hand.
    static bool pretendPlayback(HWND, std::shared_ptr<const EventList>, playOpts) {
        stopReq.exchange(0);
        playing.exchange(1);
        return true;
    }
    void deliver() {
        auto posted = std::move(fake().Posted);
        fake().Posted.clear();
        fake().Pending = 0;
        for (const auto& m : posted) wndProc(hwndMain, m.Message, m.WParam, m.LParam);
    }
    void tick(uintptr_t timer) { wndProc(hwndMain, WM_TIMER, timer, 0); }
    bool timerOn(uintptr_t timer) { return fake().Timers.count(timer) != 0; }
    void giveEvents(EventList events) {
        Macro m;
        m.Version = 1;
        m.Screen = {0, 0, 1920, 1080};
        m.Events = list(std::move(events));
        curMacro = m;
    }
    KBDLLHOOKSTRUCT physical(DWORD vk) {
        KBDLLHOOKSTRUCT k{};
        k.VkCode = vk;
        return k;
    }
    LRESULT keyHook(DWORD vk, bool down) {
        KBDLLHOOKSTRUCT k = physical(vk);
        return kbdProc(0, down ? WM_KEYDOWN : WM_KEYUP, reinterpret_cast<LPARAM>(&k));
    }
};

// Shift and A pressed, the left button clicked, all let go again: 7 inputs.
EventList holdingMacro() {
    return {key("kdown", 0, 0x10), key("kdown", 10, 'A'), ev("down", 20, 5, 5, 1),
            ev("move", 30, 9, 9),  key("kup", 40, 'A'),   ev("up", 50, 9, 9, 1),
            key("kup", 60, 0x10)};
}

TEST_F(Harsh, RefusedInputStopsThePlaybackAndEveryPressIsLetGoInTheEnd) {
    struct Case {
        int from, count;   // SendInput inserts nothing from its from-th call, count times
        bool timerNeeded;  // the task could not let go of everything itself
    } const cases[] = {
        {1, 1, false},  // the very first press
        {3, 1, false},  // the click, with Shift and A held
        {4, 3, false},  // a move, and the pass's releases too: the final release takes them
        {4, 10, true},  // every release of the task: the window takes over
        {5, 2, false},  // the release of A itself, and of Shift after it
        {7, 1, false},  // the last release of the pass
        {2, 40, true},  // long: the window tries for a while
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("refused from call " + std::to_string(c.from) + " for " +
                     std::to_string(c.count));
        test::resetFake();
        test::useVirtualTime();
        fake().RefuseFrom = c.from;
        fake().RefuseCount = c.count;
        warning.clear();
        giveEvents(holdingMacro());
        create();
        doPlay();
        EXPECT_EQ(doneReason(), WPARAM(StopReason::Refused));
        deliver();
        EXPECT_EQ(status(), "■ Oynatma durduruldu");
        EXPECT_NE(info().find(inputRefusedWarning), std::string::npos) << info();
        EXPECT_EQ(timerOn(timerRelease), c.timerNeeded);
        for (int ticks = 0; ticks < 100 && timerOn(timerRelease); ++ticks) tick(timerRelease);
        EXPECT_FALSE(timerOn(timerRelease));
        EXPECT_TRUE(stillDown().empty()) << "still down: " << stillDown().begin()->first;
        EXPECT_TRUE(unreleased.empty());
    }
}

TEST_F(Harsh, TheWindowTriesTheReleasesOnlyOnceItsHooksAreGone) {
    giveEvents(holdingMacro());
    create();
    fake().RefuseFrom = 4;  // the move, and every release the task tries
    fake().RefuseCount = 7;
    // Esc stops nothing here (the task has run already), but its release is still due: the
    // keyboard hook stays for it, and a release sent under our own hook would wait for us.
    stopKeyDown[0] = true;
    doPlay();
    stopKeyDown[0] = true;
    deliver();
    ASSERT_NE(kbdHook, nullptr);
    const int calls = fake().SendCalls;
    tick(timerRelease);
    EXPECT_EQ(fake().SendCalls, calls) << "nothing is sent while the hook is in place";
    EXPECT_TRUE(timerOn(timerRelease));
    fake().TickMs += stopKeyForgetMs;
    tick(timerStopKey);  // the release of Esc never came
    EXPECT_EQ(kbdHook, nullptr);
    tick(timerRelease);
    EXPECT_FALSE(timerOn(timerRelease));
    EXPECT_TRUE(stillDown().empty());
}

TEST_F(Harsh, APlayRightAfterRefusedReleasesLetsGoFirstOrDoesNotStart) {
    // The last playback could not let go of Shift, A and the left button, and Play comes
    // before the window's retry: a new playback must not run with them still held.
    for (bool stillRefused : {false, true}) {
        SCOPED_TRACE(stillRefused ? "Windows still refuses" : "Windows takes input again");
        test::resetFake();
        test::useVirtualTime();
        warning.clear();
        unreleased = held{};
        giveEvents(holdingMacro());
        create();
        fake().RefuseFrom = 4;  // from the move on, every release of the task and the window
        fake().RefuseCount = 10;
        doPlay();
        deliver();
        ASSERT_FALSE(unreleased.empty());
        ASSERT_TRUE(timerOn(timerRelease));
        const size_t sent = fake().InputOrder.size();
        fake().RefuseFrom = stillRefused ? fake().SendCalls + 1 : 0;
        fake().RefuseCount = 1000;
        doPlay();
        if (stillRefused) {
            EXPECT_TRUE(fake().Posted.empty()) << "no playback was started";
            EXPECT_EQ(fake().InputOrder.size(), sent);
            EXPECT_EQ(playing.load(), 0u);
            EXPECT_FALSE(fake().KbdHooked);
            EXPECT_NE(info().find(inputRefusedWarning), std::string::npos) << info();
            EXPECT_TRUE(timerOn(timerRelease)) << "the window keeps trying";
            continue;
        }
        // Shift and A let go, then the button, and only then the macro's first press.
        ASSERT_GE(fake().InputOrder.size(), sent + 4);
        EXPECT_EQ(std::vector<int>(fake().InputOrder.begin() + sent,
                                   fake().InputOrder.begin() + sent + 4),
                  (std::vector<int>{INPUT_KEYBOARD, INPUT_KEYBOARD, INPUT_MOUSE, INPUT_KEYBOARD}));
        EXPECT_TRUE(fake().Keys[2].Flags & KEYEVENTF_KEYUP);
        EXPECT_TRUE(fake().Keys[3].Flags & KEYEVENTF_KEYUP);
        EXPECT_TRUE(fake().Mice[1].Flags & MOUSEEVENTF_LEFTUP);
        EXPECT_EQ(doneReason(), WPARAM(StopReason::None));
        deliver();
        EXPECT_TRUE(stillDown().empty());
        EXPECT_FALSE(timerOn(timerRelease));
    }
}

TEST_F(Harsh, AStopKeyIsForgottenOnlyOnceItCouldNoLongerBeHeld) {
    // A key held down is quiet until its repeats start, after the repeat delay that the user
    // set (0 to 3: 250 ms to 1 s); its flag is kept for that delay and half a second more.
    for (UINT delay : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("repeat delay setting " + std::to_string(delay));
        test::resetFake();
        test::useVirtualTime();
        fake().KeyboardDelay = delay;
        const uint64_t keptMs = (delay + 1) * 250 + 500;
        giveEvents({ev("move", 0, 1, 1)});
        create();
        beginPlayback = pretendPlayback;
        doPlay();
        EXPECT_EQ(keyHook(VK_ESCAPE, true), 1);
        EXPECT_EQ(stopReq.load(), 1u);
        EXPECT_TRUE(timerOn(timerStopKey));
        playing.exchange(0);
        wndProc(hwndMain, msgDone, WPARAM(StopReason::User), 0);
        fake().TickMs = keptMs - 1;
        tick(timerStopKey);
        EXPECT_TRUE(stopKeyDown[0]) << "still held, its repeats not begun";
        EXPECT_EQ(keyHook(VK_ESCAPE, true), 1) << "a repeat of the kept key is kept too";
        fake().TickMs = 2 * keptMs - 2;
        tick(timerStopKey);
        EXPECT_TRUE(stopKeyDown[0]) << "the quiet time starts again at the repeat";
        EXPECT_NE(kbdHook, nullptr);
        fake().TickMs = 2 * keptMs - 1;
        tick(timerStopKey);
        EXPECT_FALSE(stopKeyDown[0]);
        EXPECT_EQ(kbdHook, nullptr);
        EXPECT_FALSE(timerOn(timerStopKey));
        // The next Esc is the user's again, in whatever program has the focus.
        EXPECT_EQ(fake().KbdHooked, false);
    }
}

TEST_F(Harsh, TheNextPlayForgetsAKeptStopKeyAndInstallsAFreshHook) {
    giveEvents({ev("move", 0, 1, 1)});
    create();
    beginPlayback = pretendPlayback;
    doPlay();
    keyHook(VK_F10, true);  // consumed, and its release never comes
    playing.exchange(0);
    wndProc(hwndMain, msgDone, WPARAM(StopReason::User), 0);
    fake().Calls.clear();
    doPlay();
    EXPECT_FALSE(stopKeyDown[1]);
    EXPECT_EQ(fake().Calls, (std::vector<std::string>{"unhook 13", "hook 13"}));
    // F10 pressed now stops this playback; before, its stale flag ate the press.
    EXPECT_EQ(keyHook(VK_F10, true), 1);
    EXPECT_EQ(stopReq.load(), 1u);
}

TEST_F(Harsh, AKeyboardHookRefusedAtPlayIsSaidAndThePlaybackGoesOn) {
    giveEvents({ev("move", 0, 1, 1)});
    create();
    fake().RefuseKbdHook = true;
    doPlay();
    EXPECT_EQ(doneReason(), WPARAM(StopReason::None));
    EXPECT_EQ(fake().Mice.size(), 1u);
    EXPECT_NE(info().find(escWontStopWarning), std::string::npos) << info();
    deliver();
    EXPECT_EQ(status(), "✓ Oynatma bitti");
    EXPECT_NE(info().find(escWontStopWarning), std::string::npos) << "it stays until the next";
    // The next playback, with its hook, replaces that warning, and leaves other warnings be.
    fake().RefuseKbdHook = false;
    fake().Posted.clear();
    doPlay();
    deliver();
    EXPECT_EQ(info().find("Dikkat"), std::string::npos) << info();
}

TEST_F(Harsh, AWarningThatIsNotAPlaybacksOutlivesThePlayback) {
    wins().FailingHotkeys = {int(VK_F11)};
    giveEvents({ev("move", 0, 1, 1)});
    create();
    const std::string hotkeys = warning;
    ASSERT_FALSE(hotkeys.empty());
    doPlay();
    deliver();
    EXPECT_EQ(warning, hotkeys);
}

TEST_F(Harsh, ADisplayChangeDuringAPlaybackShowsTheLayoutWarning) {
    giveEvents({ev("move", 0, 1, 1)});
    create();
    beginPlayback = pretendPlayback;
    wndProc(hwndMain, WM_DISPLAYCHANGE, 32, 0);  // idle: nothing to warn of
    EXPECT_TRUE(warning.empty());
    doPlay();
    EXPECT_TRUE(warning.empty());
    fake().Metrics[2] = 2560;
    fake().Metrics[3] = 1440;
    wndProc(hwndMain, WM_DISPLAYCHANGE, 32, 0);
    EXPECT_EQ(warning, screenWarning(1920, 1080, 2560, 1440));
    EXPECT_NE(info().find(warning), std::string::npos);
    fake().Metrics[2] = 1920;
    fake().Metrics[3] = 1080;
    fake().Metrics[1] = -1080;  // the same size, a monitor above
    wndProc(hwndMain, WM_DISPLAYCHANGE, 32, 0);
    EXPECT_EQ(warning, layoutMovedWarning);
}

TEST_F(Harsh, APlaybackThreadThatCannotBeHadLeavesTheWindowIdle) {
    giveEvents({ev("move", 0, 1, 1)});
    create();
    beginPlayback = [](HWND, std::shared_ptr<const EventList>, playOpts) { return false; };
    doPlay();
    EXPECT_EQ(playing.load(), 0u);
    EXPECT_EQ(unreportedPlays, 0);
    EXPECT_EQ(statusColor, colorIdle);
    EXPECT_EQ(enabledPattern(), "101111111111");
    ASSERT_EQ(wins().Boxes.size(), 1u);
    EXPECT_EQ(wins().Boxes[0].rfind("Dubrik: Oynatma başlatılamadı", 0), 0u) << wins().Boxes[0];
    EXPECT_FALSE(fake().KbdHooked);
}

// --- Closing while a playback lets go ---

// Another program's low-level hook that takes 1 s over every key release, as a slow one may,
// up to the system's hook timeout.
decltype(sys::SendInput) quickSendInput = nullptr;
UINT DUBRIK_WINAPI slowKeyReleases(UINT count, void* inputs, int size) {
    KEYBDINPUT in;
    std::memcpy(&in, inputs, sizeof in);
    if (in.Type == INPUT_KEYBOARD && (in.Flags & KEYEVENTF_KEYUP))
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return quickSendInput(count, inputs, size);
}

size_t keysSent() {
    std::lock_guard lock(fake().Lock);
    return fake().Keys.size();
}

class Closing : public test::AppTest {};

TEST_F(Closing, TheWindowWaitsForThePlaybackToLetGoBehindASlowHook) {
    // A real playback thread on the real clock holds Shift while it waits for its next event.
    Macro m;
    m.Version = 1;
    m.Screen = {0, 0, 1920, 1080};
    m.Events = list({key("kdown", 0, 0x10), ev("move", 60'000, 1, 1)});
    curMacro = m;
    create();
    awaitPlaybackEnd = savedAwait;
    quickSendInput = sys::SendInput;
    sys::SendInput = slowKeyReleases;
    doPlay();
    for (int i = 0; i < 1000 && keysSent() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(keysSent(), 1u) << "Shift was never pressed";
    sys::DestroyWindow = [](HWND) -> BOOL { return 1; };
    wndProc(hwndMain, WM_CLOSE, 0, 0);
    std::lock_guard lock(fake().Lock);
    ASSERT_EQ(fake().Keys.size(), 2u) << "Shift still down when the window is gone";
    EXPECT_TRUE(fake().Keys[1].Flags & KEYEVENTF_KEYUP);
}

// --- The end of the session ---

class SessionEnd : public Harsh {
   protected:
    LRESULT queryEnd() { return wndProc(hwndMain, WM_QUERYENDSESSION, 0, 0); }
    void end(bool ending) { wndProc(hwndMain, WM_ENDSESSION, ending ? 1 : 0, 0x80000000); }
    void tickLoopBox() {
        auto& loop = c(idLoop);
        loop.Checked = 1;  // changed since start: only the controls know
    }
};

TEST_F(SessionEnd, ARecordingIsKeptAndTheOptionsWrittenBeforeTheProcessIsEnded) {
    create();
    doRecord();
    ASSERT_TRUE(recording);
    keyHook('Q', true);
    keyHook('Q', false);
    tickLoopBox();
    EXPECT_EQ(queryEnd(), 1);
    EXPECT_TRUE(recording) << "nothing is decided before the end is certain";
    end(true);
    EXPECT_FALSE(recording);
    EXPECT_FALSE(fake().MouseHooked || fake().KbdHooked);
    auto last = LoadMacro(lastPath());
    ASSERT_FALSE(last.Err);
    EXPECT_EQ(last.M->Events->size(), 2u);
    EXPECT_TRUE(LoadSettings(settingsPath()).Loop);
}

TEST_F(SessionEnd, APlaybackIsStoppedAndLetsGoOfWhatItHolds) {
    giveEvents(holdingMacro());
    create();
    static std::shared_ptr<const EventList> events;
    static playOpts opts;
    beginPlayback = [](HWND, std::shared_ptr<const EventList> e, playOpts o) {
        stopReq.exchange(0);
        playing.exchange(1);
        events = std::move(e);
        opts = o;
        return true;
    };
    // The task runs while the window waits for it: it has pressed Shift, A and the button
    // when it sees the stop that the query asked for.
    static int64_t waitedNs;
    waitedNs = 0;
    awaitPlaybackEnd = [](int64_t ns) {
        waitedNs = ns;
        stopReq.exchange(0);
        fake().StopAtNs = 400 * ms + 25 * ms;
        playLoop(hwndMain, events, opts);
    };
    doPlay();
    c(idRepeat).Text = "7";
    EXPECT_EQ(queryEnd(), 1);
    EXPECT_EQ(stopReq.load(), 1u);
    end(true);
    EXPECT_EQ(waitedNs, 2'000'000'000);
    EXPECT_EQ(fake().Keys.size(), 4u) << "Shift and A pressed and let go";
    EXPECT_TRUE(stillDown().empty());
    EXPECT_FALSE(fake().KbdHooked);
    EXPECT_EQ(LoadSettings(settingsPath()).Repeat, 7);
}

TEST_F(SessionEnd, TheRestartManagersCloseEndsTheProgramAndNoOtherEndDoes) {
    static bool quit;
    sys::DestroyWindow = [](HWND h) -> BOOL {
        wndProc(h, WM_DESTROY, 0, 0);
        return 1;
    };
    sys::PostQuitMessage = [](int) { quit = true; };
    constexpr LPARAM logoff = LPARAM(0x80000000);
    const struct {
        WPARAM ending;
        LPARAM flags;
        bool ends;
    } cases[] = {
        {1, 0, false},       // shutdown or restart: Windows ends the process itself
        {1, logoff, false},  // log-off, the same
        {1, ENDSESSION_CLOSEAPP, true},
        {1, ENDSESSION_CLOSEAPP | logoff, true},
        {0, ENDSESSION_CLOSEAPP, false},  // the close was called off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("wParam " + std::to_string(c.ending) + ", lParam " + std::to_string(c.flags));
        quit = false;
        create();
        EXPECT_EQ(wndProc(hwndMain, WM_QUERYENDSESSION, 0, c.flags), 1);
        wndProc(hwndMain, WM_ENDSESSION, c.ending, c.flags);
        EXPECT_EQ(quit, c.ends);
        EXPECT_EQ(windowAlive.load(), c.ends ? 0u : 1u);
    }
}

TEST_F(SessionEnd, ACancelledEndStopsThePlaybackAndKeepsARecording) {
    create();
    doRecord();
    EXPECT_EQ(queryEnd(), 1);
    end(false);
    EXPECT_TRUE(recording) << "the user stays, and so does the recording";
    EXPECT_TRUE(fake().KbdHooked && fake().MouseHooked);
    doStop();
    giveEvents({ev("move", 0, 1, 1)});
    beginPlayback = pretendPlayback;
    doPlay();
    EXPECT_EQ(queryEnd(), 1);
    end(false);
    EXPECT_EQ(stopReq.load(), 1u) << "the playback stops, as it would have for a log-off";
    // Its releases must not wait for a hook of this thread, which may be busy in the end
    // of the session.
    EXPECT_FALSE(fake().KbdHooked);
}

}  // namespace
}  // namespace dubrik
