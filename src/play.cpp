#include "play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "account.h"

namespace dubrik {

std::atomic<uint32_t> playing{0};
std::atomic<uint32_t> stopReq{0};
std::atomic<uint32_t> progressPending{0};
std::atomic<uint32_t> windowAlive{0};
std::atomic<uint32_t> liveTasks{0};

namespace {

constexpr DWORD baseFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_MOVE;

int32_t truncToInt32(double v) {
    // Points far outside the desktop have no meaningful value; keep the conversion defined.
    if (!(v > -2147483648.0)) return std::isnan(v) ? 0 : INT32_MIN;
    if (!(v < 2147483648.0)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

int64_t pauseSpanNs(int64_t pauseSec) {
    constexpr int64_t nsPerSec = 1'000'000'000;
    constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / nsPerSec;
    return pauseSec <= 0 ? 0 : std::min(pauseSec, maxSec) * nsPerSec;
}

// Times too large for the clock are held at a far but valid point.
int64_t deadlineNs(int64_t t, double speed) {
    double ns = double(t) / speed * 1'000'000.0;
    constexpr double limit = 4.0e18;
    if (!(ns > -limit)) return std::isnan(ns) ? 0 : int64_t(-limit);
    if (!(ns < limit)) return int64_t(limit);
    return static_cast<int64_t>(ns);
}

namespace {

int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(uint32_t(a) - uint32_t(b));
}

bool sendButton(const screenBox& box, const Event& e, bool pressed) {
    ButtonFlags bf = btnFlags(e.Btn, pressed);
    auto p = box.abs(e.X, e.Y);
    return sendMouse(baseFlags | bf.flag, p.dx, p.dy, bf.data);
}

// Restores the system timer resolution on every way out of the playback task.
struct TimerResolution {
    TimerResolution() { sys::timeBeginPeriod(1); }
    ~TimerResolution() { sys::timeEndPeriod(1); }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;
};

struct OwnWaitTimer {
    WaitTimer Timer = openWaitTimer();
    OwnWaitTimer() = default;
    ~OwnWaitTimer() { closeWaitTimer(Timer); }
    OwnWaitTimer(const OwnWaitTimer&) = delete;
    OwnWaitTimer& operator=(const OwnWaitTimer&) = delete;
};

}  // namespace

screenBox::Abs screenBox::abs(int32_t x, int32_t y) const {
    double fx = (double(sub32(x, left)) + 0.5) * 65536.0 / double(width);
    double fy = (double(sub32(y, top)) + 0.5) * 65536.0 / double(height);
    return {truncToInt32(fx), truncToInt32(fy)};
}

screenBox virtualScreen() {
    return {sysMetric(SM_XVIRTUALSCREEN), sysMetric(SM_YVIRTUALSCREEN),
            sysMetric(SM_CXVIRTUALSCREEN), sysMetric(SM_CYVIRTUALSCREEN)};
}

bool sendMouse(DWORD flags, int32_t dx, int32_t dy, DWORD data) {
    MOUSEINPUT in{};
    in.Type = INPUT_MOUSE;
    in.Dx = dx;
    in.Dy = dy;
    in.MouseData = data;
    in.Flags = flags;
    in.ExtraInfo = injectMarker;
    return sys::SendInput(1, &in, sizeof in) == 1;
}

bool sendKey(uint16_t vk, uint16_t scan, bool ext, bool up) {
    KEYBDINPUT in{};
    in.Type = INPUT_KEYBOARD;
    in.Vk = vk;
    in.Scan = scan;
    in.Flags = (ext ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    // A character from an input method or the on-screen keyboard comes as VK_PACKET with its
    // UTF-16 unit in the scan code; it types again only as Unicode input.
    if (vk == VK_PACKET) {
        in.Vk = 0;
        in.Flags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
    }
    in.ExtraInfo = injectMarker;
    return sys::SendInput(1, &in, sizeof in) == 1;
}

ButtonFlags btnFlags(int64_t btn, bool pressed) {
    switch (btn) {
        case 1: return {pressed ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP, 0};
        case 2: return {pressed ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP, 0};
        case 3: return {pressed ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP, 0};
        case 4: return {pressed ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, XBUTTON1};
        case 5: return {pressed ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, XBUTTON2};
        default: return {0, 0};
    }
}

bool held::send(const screenBox& box, const Event& e) {
    switch (e.Kind) {
        case EventKind::Move: {
            auto p = box.abs(e.X, e.Y);
            return sendMouse(baseFlags, p.dx, p.dy, 0);
        }
        case EventKind::Down:
        case EventKind::Up: {
            const bool pressed = e.Kind == EventKind::Down;
            if (btnFlags(e.Btn, pressed).flag == 0) return true;
            if (!sendButton(box, e, pressed)) return false;
            if (pressed)
                buttons[size_t(e.Btn)] = e;
            else
                buttons[size_t(e.Btn)].reset();
            return true;
        }
        case EventKind::Wheel:
        case EventKind::HWheel: {
            auto p = box.abs(e.X, e.Y);
            DWORD wheel = e.Kind == EventKind::Wheel ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL;
            return sendMouse(baseFlags | wheel, p.dx, p.dy, static_cast<DWORD>(e.Delta));
        }
        case EventKind::KDown:
        case EventKind::KUp: {
            const bool up = e.Kind == EventKind::KUp;
            if (!sendKey(e.Vk, e.Scan, e.Ext, up)) return false;
            auto it = keys.begin();
            while (it != keys.end() && it->Vk != e.Vk) ++it;
            if (!up && it != keys.end())
                *it = e;
            else if (!up)
                keys.push_back(e);
            else if (it != keys.end())
                keys.erase(it);
            return true;
        }
        case EventKind::Other:
        case EventKind::Focus: return true;
    }
    return true;
}

bool held::releaseAll(const screenBox& box) {
    std::erase_if(keys, [](const Event& k) { return sendKey(k.Vk, k.Scan, k.Ext, true); });
    for (auto& b : buttons)
        if (b && sendButton(box, *b, false)) b.reset();
    return empty();
}

bool held::empty() const {
    return keys.empty() && buttonsUp();
}

bool held::buttonsUp() const {
    return std::none_of(buttons.begin(), buttons.end(),
                        [](const auto& b) { return b.has_value(); });
}

void adoptHeld(held& into, const held& from) {
    for (const Event& k : from.keys) {
        auto it = std::find_if(into.keys.begin(), into.keys.end(),
                               [&](const Event& e) { return e.Vk == k.Vk; });
        if (it != into.keys.end())
            *it = k;
        else
            into.keys.push_back(k);
    }
    for (size_t i = 0; i < from.buttons.size(); ++i)
        if (from.buttons[i]) into.buttons[i] = from.buttons[i];
}

namespace {

// Made once and never freed: the static destructors that run as the process exits must not
// tear them down under a task that is still letting go of its keys.
struct HandOver {
    std::mutex Lock;
    held Held;
    std::optional<SpotPictures> Missed;
};
HandOver& handOver() {
    static HandOver* const record = new HandOver;
    return *record;
}

}  // namespace

void handOverHeld(const held& h) {
    if (h.empty()) return;
    HandOver& o = handOver();
    std::lock_guard lock(o.Lock);
    adoptHeld(o.Held, h);
}

held takeHandedOver() {
    HandOver& o = handOver();
    std::lock_guard lock(o.Lock);
    return std::exchange(o.Held, held{});
}

void handOverMissedSpot(SpotPictures pictures) {
    HandOver& o = handOver();
    std::lock_guard lock(o.Lock);
    o.Missed = std::move(pictures);
}

std::optional<SpotPictures> takeMissedSpot() {
    HandOver& o = handOver();
    std::lock_guard lock(o.Lock);
    return std::exchange(o.Missed, std::nullopt);
}

bool startPlayback(HWND window, std::shared_ptr<const EventList> events, playOpts opts) {
    stopReq.exchange(0);
    progressPending.exchange(0);
    playing.exchange(1);
    liveTasks.fetch_add(1);
    try {
        std::thread([window, events = std::move(events), opts = std::move(opts)]() mutable {
            playLoop(window, std::move(events), std::move(opts));
            liveTasks.fetch_sub(1);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        liveTasks.fetch_sub(1);
        playing.exchange(0);
        return false;
    }
}

int64_t steadyNowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleepMs(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void spinStep(int64_t) {
    std::this_thread::yield();
}

PlayClock playClock{steadyNowNs, waitFor};

namespace {

void setThrottling(DWORD policy) {
    PROCESS_POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION, policy, 0};
    sys::SetProcessInformation(sys::GetCurrentProcess(), ProcessPowerThrottling, &state,
                               sizeof state);
}

}  // namespace

void optOutOfPowerThrottling() {
    if (!sys::SetProcessInformation) return;
    setThrottling(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);
    setThrottling(PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
}

void raisePlaybackPriority() {
    if (sys::SetThreadPriority) sys::SetThreadPriority(sys::GetCurrentThread(), playbackPriority);
}

int64_t timerLeadNs(const std::array<int64_t, timerWindow>& late) {
    std::array<int64_t, timerWindow> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    if (sorted[timerWindow / 2] > coarseTimerNs) return 0;
    return std::min(std::max<int64_t>(sorted[timerLeadRank], 0) + timerMarginNs, maxTimerLeadNs);
}

void noteTimerWake(WaitTimer& timer, int64_t lateNs) {
    timer.Late[timer.Next] = lateNs;
    timer.Next = (timer.Next + 1) % timerWindow;
    timer.LeadNs = timerLeadNs(timer.Late);
    if (timer.LeadNs == 0) closeWaitTimer(timer);
}

namespace {

// Relative due times are negative counts of 100 ns.
bool armTimer(HANDLE timer, int64_t ns) {
    const int64_t due = -std::max<int64_t>(ns / 100, 1);
    return sys::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, 0) != 0;
}

// The timer wakes its waiter in any case; the time-out only guards against one that never
// fires, so that a stop is still seen.
void waitTimer(HANDLE timer, int64_t ns) {
    sys::WaitForSingleObject(timer, DWORD(ns / 1'000'000 + 2));
}

}  // namespace

WaitTimer openWaitTimer() {
    WaitTimer t;
    if (!sys::CreateWaitableTimerExW) return t;
    t.Handle = sys::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
    if (!t.Handle) return t;
    // Some systems accept the flag and still wake on whole milliseconds (Wine 8): a few short
    // waits tell. The window starts full of their median, so that one slow wake among them
    // decides nothing.
    constexpr int64_t probeNs = 100'000;
    std::array<int64_t, 5> late{};
    for (int64_t& l : late) {
        const int64_t start = playClock.Now();
        if (!armTimer(t.Handle, probeNs)) {
            closeWaitTimer(t);
            return t;
        }
        waitTimer(t.Handle, probeNs);
        l = playClock.Now() - start - probeNs;
    }
    std::nth_element(late.begin(), late.begin() + 2, late.end());
    t.Late.fill(late[2]);
    t.LeadNs = timerLeadNs(t.Late);
    if (t.LeadNs == 0) closeWaitTimer(t);
    return t;
}

void closeWaitTimer(WaitTimer& timer) {
    if (timer.Handle) sys::CloseHandle(timer.Handle);
    timer = WaitTimer{};
}

void waitFor(WaitTimer& timer, int64_t ns) {
    if (timer.Handle && ns > timer.LeadNs) {
        const int64_t span = ns - timer.LeadNs;
        const int64_t due = playClock.Now() + span;
        if (armTimer(timer.Handle, span)) {
            waitTimer(timer.Handle, ns);
            noteTimerWake(timer, playClock.Now() - due);
            return;
        }
        closeWaitTimer(timer);  // one that cannot be armed is of no use
    }
    if (timer.Handle) {
        playClock.Spin(ns);
        return;
    }
    // Without a precise timer whole milliseconds are slept, and so is a rest longer than spinNs
    // (ending up to a millisecond late): spinning it away would cost a core for nothing finer.
    const int64_t ms = ns / 1'000'000;
    if (ms > 0)
        playClock.SleepMs(ms);
    else if (ns > spinNs)
        playClock.SleepMs(1);
    else
        playClock.Spin(ns);
}

void readScreen(LiveScreen& screen) {
    screen.Box = virtualScreen();
    screen.ReadAtNs = playClock.Now();
}

void recheckScreen(LiveScreen& screen) {
    if (playClock.Now() - screen.ReadAtNs >= screenRecheckNs) readScreen(screen);
}

bool sleepUntil(int64_t deadline, WaitTimer& timer, LiveScreen* screen, int64_t* lateNs) {
    for (;;) {
        if (stopReq.load() != 0) return false;
        const int64_t remaining = deadline - playClock.Now();
        if (remaining <= 0) {
            if (lateNs) *lateNs = -remaining;
            return true;
        }
        playClock.Wait(timer, std::min(remaining, stopCheckNs));
        if (screen) recheckScreen(*screen);
    }
}

namespace {

// False, without a post, once the window is gone: its handle may name another window now.
bool postToWindow(HWND window, UINT msg, WPARAM w, LPARAM l) {
    return windowAlive.load() != 0 && sys::PostMessageW(window, msg, w, l) != 0;
}

// Posted only when the window has handled the previous report.
void reportProgress(HWND window, int64_t pass, size_t sent) {
    if (progressPending.exchange(1) != 0) return;
    if (!postToWindow(window, msgProgress, WPARAM(pass), LPARAM(sent))) progressPending.exchange(0);
}

// The end report must arrive, or the window would show a playback that never ends: while the
// queue is full it is posted again every 15 ms, for as long as the window lives.
void reportDone(HWND window, StopReason reason, size_t focus, WaitTimer& timer) {
    while (windowAlive.load() != 0 &&
           !sys::PostMessageW(window, msgDone, WPARAM(reason), LPARAM(focus)))
        playClock.Wait(timer, stopCheckNs);
}

bool isPress(EventKind k) {
    return k == EventKind::Down || k == EventKind::Wheel || k == EventKind::HWheel ||
           k == EventKind::KDown;
}

void reportWaiting(HWND window, WPARAM cause, size_t focus) {
    postToWindow(window, msgWaiting, cause, LPARAM(focus));
}

struct TargetWait {
    int64_t Waited = 0;  // ns
    StopReason Stop = StopReason::None;
    // For the account: since when the press was checked, how long a wait held it (up to the
    // decision, a stop's included), what it waited for last, how late it went, and whether its
    // spot looked different.
    int64_t StartNs = 0;
    int64_t HeldNs = 0;
    WaitFor For = WaitFor::Nothing;
    int64_t LateNs = 0;
    bool Differed = false;
};

RECT screenRect(const screenBox& box) {
    return {box.left, box.top, int32_t(int64_t(box.left) + box.width),
            int32_t(int64_t(box.top) + box.height)};
}

StopReason stopFor(Verdict v) {
    switch (v) {
        case Verdict::Elevated: return StopReason::Elevated;
        case Verdict::OwnWindow: return StopReason::OwnWindow;
        case Verdict::NoWindow: return StopReason::NoWindow;
        case Verdict::NotInFront: return StopReason::NotInFront;
        case Verdict::NoLook: return StopReason::NoLook;
        case Verdict::NoAnswer: return StopReason::NoAnswer;
        case Verdict::Busy: return StopReason::Busy;
        case Verdict::NoControl: return StopReason::NoControl;
        default: return StopReason::None;
    }
}

bool waits(Verdict v) {
    return v == Verdict::Wait || v == Verdict::WaitOwn || v == Verdict::WaitLook ||
           v == Verdict::WaitAnswer || v == Verdict::WaitBusy || v == Verdict::WaitControl;
}

WPARAM causeOf(Verdict v) {
    switch (v) {
        case Verdict::WaitOwn: return waitOwnWindow;
        case Verdict::WaitLook: return waitLook;
        case Verdict::WaitAnswer: return waitAnswer;
        case Verdict::WaitBusy: return waitBusy;
        case Verdict::WaitControl: return waitControl;
        default: return waitWindow;
    }
}

// Asks whether a press may go, moving the pointer onto its spot first when the decision wants
// to see the spot as it was clicked.
Verdict decide(Targets& t, held& h, const screenBox& box, const Event& press, bool dragging,
               StopReason& refused) {
    Verdict v = mayPressGo(t, press, dragging, playClock.Now());
    if (v != Verdict::Hover) return v;
    Event hover = placed(t, press);
    hover.Kind = EventKind::Move;
    if (!h.send(box, hover)) refused = StopReason::Refused;
    return mayPressGo(t, press, dragging, playClock.Now());
}

// Before every press once a "focus" event has named its window, from `due` or, for a press
// that waits for its spot, a little before: asks whether it may go, and while it may not, waits
// a slice and asks again, seeing a stop at once. A press allowed before its deadline goes at
// it. The user is told of a wait once it passes waitShownNs, and again whenever its cause
// changes. Only a wait moves the rest of the pass: a press whose window and spot were there
// shifts nothing, however long its look took.
TargetWait awaitPress(HWND window, Targets& t, held& h, const Event& press, int64_t due,
                      WaitTimer& timer, LiveScreen& screen) {
    t.Screen = screenRect(screen.Box);
    const int64_t start = playClock.Now();
    TargetWait out;
    Verdict v = decide(t, h, screen.Box, press, !h.buttonsUp(), out.Stop);
    const bool waited = waits(v);
    if (waited) out.For = WaitFor(causeOf(v));
    WPARAM shown = 0;
    while (out.Stop == StopReason::None && waits(v)) {
        if (stopReq.load() != 0) {
            out.Stop = StopReason::User;
            break;
        }
        playClock.Wait(timer, stopCheckNs);
        recheckScreen(screen);
        t.Screen = screenRect(screen.Box);
        const int64_t now = playClock.Now();
        v = decide(t, h, screen.Box, press, false, out.Stop);
        if (waits(v)) out.For = WaitFor(causeOf(v));
        if (waits(v) && now - start > waitShownNs && causeOf(v) != shown) {
            shown = causeOf(v);
            reportWaiting(window, shown, t.CurrentIndex);
        }
    }
    if (out.Stop == StopReason::None) out.Stop = stopFor(v);
    out.StartNs = start;
    if (waited) out.HeldNs = playClock.Now() - start;
    out.Differed = t.Spot.Differed;
    if (out.Stop == StopReason::NoLook || out.Stop == StopReason::NoAnswer ||
        out.Stop == StopReason::Busy)
        handOverMissedSpot(missedSpot(t, press));
    if (out.Stop == StopReason::None && !sleepUntil(due, timer, &screen))
        out.Stop = StopReason::User;
    out.LateNs = std::max<int64_t>(0, playClock.Now() - due);
    if (waited) out.Waited = out.LateNs;
    if (shown && out.Stop == StopReason::None) reportWaiting(window, 0, t.CurrentIndex);
    return out;
}

// The step of a press that its check held, let go late or with a spot that looked different,
// or stopped; none for a press that simply went on time.
bool worthAStep(const TargetWait& w) {
    return w.Stop != StopReason::None || w.HeldNs >= stepShownNs || w.LateNs >= stepShownNs ||
           w.Differed;
}

Step pressStep(const AccountDraft& d, const Targets& t, const Event& press, size_t index,
               const TargetWait& w) {
    Step s;
    s.Kind = w.Stop != StopReason::None ? StepKind::Stop : StepKind::Press;
    s.AtNs = w.StartNs - d.StartNs;
    s.WaitedNs = w.HeldNs;
    s.LateNs = w.LateNs;
    s.Event = index;
    s.Focus = t.CurrentIndex;
    s.HasFocus = t.Current != nullptr;
    s.For = w.For;
    s.Stop = w.Stop;
    s.Result = w.Stop != StopReason::None ? Outcome::Stopped
               : w.Differed               ? Outcome::Differed
               : w.LateNs >= stepShownNs  ? Outcome::Late
                                          : Outcome::OnTime;
    // The pictures of a press whose spot was read: the look waited for and the last read.
    if (w.For == WaitFor::Look || w.Differed || w.Stop == StopReason::NoLook ||
        w.Stop == StopReason::NoAnswer || w.Stop == StopReason::Busy) {
        SpotPictures p = missedSpot(t, press);
        // Shown, never compared: the masks would only double what 1,000 steps hold.
        p.Recorded.Mask = {}, p.Seen.Mask = {};
        if (p.Recorded.Width > 0) s.Pictures = std::make_shared<const SpotPictures>(std::move(p));
    }
    return s;
}

// A press sent late with no check of its window.
Step lateStep(const AccountDraft& d, size_t index, int64_t due, int64_t lateNs) {
    Step s;
    s.AtNs = due - d.StartNs;
    s.LateNs = lateNs;
    s.Event = index;
    s.Result = Outcome::Late;
    return s;
}

}  // namespace

void playLoop(HWND window, std::shared_ptr<const EventList> events, playOpts opts) {
    raisePlaybackPriority();
    StopReason reason = StopReason::None;
    size_t reasonFocus = 0;  // the "focus" event of a NoWindow or OwnWindow stop
    auto stop = [&reason](StopReason why) {
        if (reason == StopReason::None) reason = why;
    };
    {
        TimerResolution resolution;
        OwnWaitTimer own;
        WaitTimer& timer = own.Timer;
        LiveScreen screen;
        readScreen(screen);
        const screenBox& box = screen.Box;
        held h;
        h.keys.reserve(16);
        Targets t;
        t.List = opts.Targets.get();
        t.Topmost = opts.Topmost;
        useLooks(t, opts.WaitForLooks ? opts.Looks.get() : nullptr);
        AccountDraft account;
        startDraft(account, playClock.Now());
        // The step of the stop, when a press's check ended in it.
        std::optional<Step> stopStep;
        if (!sleepUntil(playClock.Now() + leadInNs, timer)) stop(StopReason::User);
        for (int64_t pass = 1; reason == StopReason::None && (opts.Loop || pass <= opts.Repeat);
             ++pass) {
            reportProgress(window, pass, 0);
            readScreen(screen);
            int64_t passStart = playClock.Now();
            notePassStart(account, pass, passStart);
            startPass(t);
            size_t j = 0;
            for (const Event& e : *events) {
                if (e.Kind == EventKind::Focus) {
                    // It sends nothing: it names the window the presses after it are meant for.
                    nameTarget(t, e, size_t(&e - events->data()), !h.buttonsUp());
                    continue;
                }
                const bool press = isPress(e.Kind);
                const bool checked = t.Current && press && !systemShortcut(h.keys, e);
                const int64_t due = passStart + deadlineNs(e.T, opts.Speed);
                const bool early = checked && waitsForLook(t, e);
                int64_t lateNs = 0;
                if (!sleepUntil(early ? due - lookAheadNs : due, timer, &screen, &lateNs)) {
                    stop(StopReason::User);
                    break;
                }
                const size_t index = size_t(&e - events->data());
                if (checked) {
                    const TargetWait w = awaitPress(window, t, h, e, due, timer, screen);
                    if (w.Stop != StopReason::None) {
                        stop(w.Stop);
                        if (w.Stop != StopReason::User) reasonFocus = t.CurrentIndex;
                        stopStep = pressStep(account, t, e, index, w);
                        break;
                    }
                    if (worthAStep(w)) noteStep(account, pressStep(account, t, e, index, w));
                    // The rest of the pass keeps its spacing after the wait.
                    passStart += w.Waited;
                } else if (press && lateNs >= stepShownNs) {
                    noteStep(account, lateStep(account, index, due, lateNs));
                }
                if (!h.send(box, placed(t, e))) {
                    stop(StopReason::Refused);
                    break;
                }
                if (press) {
                    notePress(t, e);
                    ++account.Totals.Presses;
                }
                if (j % 25 == 0) reportProgress(window, pass, j + 1);
                ++j;
            }
            // Windows keeps a key that it refused to let go of pressed into the next pass.
            if (!h.releaseAll(box)) stop(StopReason::Refused);
            const bool another = opts.Loop || pass < opts.Repeat;
            if (reason == StopReason::None && another && opts.Pause > 0 &&
                !sleepUntil(playClock.Now() + opts.Pause, timer))
                stop(StopReason::User);
        }
        // What Windows refused to let go of is tried once more here, then left to the window.
        h.releaseAll(box);
        handOverHeld(h);
        if (reason == StopReason::User && stopReq.load() == stopForLock)
            reason = StopReason::Locked;
        if (reason != StopReason::None) {
            if (!stopStep || stopStep->Stop != reason) {
                stopStep = Step{};
                stopStep->Kind = StepKind::Stop;
                stopStep->AtNs = playClock.Now() - account.StartNs;
                stopStep->Result = Outcome::Stopped;
                stopStep->Stop = reason;
            }
            noteStep(account, std::move(*stopStep));
        }
        account.Totals.Stop = reason;
        account.Totals.DurationNs = playClock.Now() - account.StartNs;
        handOverAccount(account, true);
        playing.exchange(0);
        reportDone(window, reason, reasonFocus, timer);
    }
}

}  // namespace dubrik
