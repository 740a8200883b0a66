#include "play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace dubrik {

std::atomic<uint32_t> playing{0};
std::atomic<uint32_t> stopReq{0};

namespace {

constexpr DWORD baseFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_MOVE;

int32_t truncToInt32(double v) {
    // Points far outside the desktop have no meaningful value; keep the conversion defined.
    if (!(v > -2147483648.0)) return std::isnan(v) ? 0 : INT32_MIN;
    if (!(v < 2147483648.0)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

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

void sendButton(const screenBox& box, const Event& e, bool pressed) {
    ButtonFlags bf = btnFlags(e.Btn, pressed);
    auto p = box.abs(e.X, e.Y);
    sendMouse(baseFlags | bf.flag, p.dx, p.dy, bf.data);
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

void sendMouse(DWORD flags, int32_t dx, int32_t dy, DWORD data) {
    MOUSEINPUT in{};
    in.Type = INPUT_MOUSE;
    in.Dx = dx;
    in.Dy = dy;
    in.MouseData = data;
    in.Flags = flags;
    in.ExtraInfo = injectMarker;
    sys::SendInput(1, &in, sizeof in);
}

void sendKey(uint16_t vk, uint16_t scan, bool ext, bool up) {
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
    sys::SendInput(1, &in, sizeof in);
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

void held::send(const screenBox& box, const Event& e) {
    switch (e.Kind) {
        case EventKind::Move: {
            auto p = box.abs(e.X, e.Y);
            sendMouse(baseFlags, p.dx, p.dy, 0);
            return;
        }
        case EventKind::Down:
        case EventKind::Up: {
            const bool pressed = e.Kind == EventKind::Down;
            if (btnFlags(e.Btn, pressed).flag == 0) return;
            sendButton(box, e, pressed);
            if (pressed)
                buttons[size_t(e.Btn)] = e;
            else
                buttons[size_t(e.Btn)].reset();
            return;
        }
        case EventKind::Wheel:
        case EventKind::HWheel: {
            auto p = box.abs(e.X, e.Y);
            DWORD wheel = e.Kind == EventKind::Wheel ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL;
            sendMouse(baseFlags | wheel, p.dx, p.dy, static_cast<DWORD>(e.Delta));
            return;
        }
        case EventKind::KDown:
        case EventKind::KUp: {
            const bool up = e.Kind == EventKind::KUp;
            sendKey(e.Vk, e.Scan, e.Ext, up);
            auto it = keys.begin();
            while (it != keys.end() && it->Vk != e.Vk) ++it;
            if (!up && it != keys.end())
                *it = e;
            else if (!up)
                keys.push_back(e);
            else if (it != keys.end())
                keys.erase(it);
            return;
        }
        case EventKind::Other:
        case EventKind::Focus: return;
    }
}

void held::releaseAll(const screenBox& box) {
    for (const Event& k : keys) sendKey(k.Vk, k.Scan, k.Ext, true);
    for (const auto& b : buttons)
        if (b) sendButton(box, *b, false);
    keys.clear();
    for (auto& b : buttons) b.reset();
}

void startPlayback(HWND window, std::shared_ptr<const EventList> events, playOpts opts) {
    stopReq.exchange(0);
    playing.exchange(1);
    std::thread(playLoop, window, std::move(events), opts).detach();
}

int64_t steadyNowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

PlayClock playClock{steadyNowNs, waitFor};

void ignoreTimerThrottling() {
    if (!sys::SetProcessInformation) return;
    PROCESS_POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                         PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION,
                                         PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION};
    sys::SetProcessInformation(sys::GetCurrentProcess(), ProcessPowerThrottling, &state,
                               sizeof state);
}

int64_t timerLeadNs(int64_t overshootNs) {
    if (overshootNs > coarseTimerNs) return 0;
    return spinNs + std::max<int64_t>(overshootNs, 0);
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
    // Some systems accept the flag and still wake on whole milliseconds most of the time
    // (Wine 8): the worst of a few short waits tells.
    constexpr int64_t probeNs = 100'000;
    int64_t overshoot = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const int64_t start = playClock.Now();
        if (!armTimer(t.Handle, probeNs)) break;
        waitTimer(t.Handle, probeNs);
        const int64_t late = playClock.Now() - start - probeNs;
        overshoot = i == 0 ? late : std::max(overshoot, late);
    }
    t.LeadNs = timerLeadNs(overshoot);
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
            // A timer that woke later than its lead allows gets a longer lead, and one that
            // wakes as coarsely as the sleep is given up for the rest of the playback.
            const int64_t overshoot = playClock.Now() - due;
            if (overshoot > timer.LeadNs - spinNs) timer.LeadNs = timerLeadNs(overshoot);
            if (timer.LeadNs == 0) closeWaitTimer(timer);
            return;
        }
    }
    if (timer.Handle) {
        std::this_thread::yield();
        return;
    }
    // Without a precise timer only whole milliseconds are slept; the rest is spun.
    const int64_t ms = ns / 1'000'000;
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
        std::this_thread::yield();
}

bool sleepUntil(int64_t deadline, WaitTimer& timer) {
    for (;;) {
        if (stopReq.load() != 0) return false;
        const int64_t remaining = deadline - playClock.Now();
        if (remaining <= 0) return true;
        playClock.Wait(timer, std::min(remaining, stopCheckNs));
    }
}

void playLoop(HWND window, std::shared_ptr<const EventList> events, playOpts opts) {
    bool stopped = false;
    {
        TimerResolution resolution;
        OwnWaitTimer own;
        WaitTimer& timer = own.Timer;
        const screenBox box = virtualScreen();
        held h;
        h.keys.reserve(16);
        if (!sleepUntil(playClock.Now() + leadInNs, timer)) stopped = true;
        for (int64_t pass = 1; !stopped && (opts.Loop || pass <= opts.Repeat); ++pass) {
            sys::PostMessageW(window, msgProgress, WPARAM(pass), 0);
            const int64_t passStart = playClock.Now();
            size_t j = 0;
            for (const Event& e : *events) {
                if (!sleepUntil(passStart + deadlineNs(e.T, opts.Speed), timer)) {
                    stopped = true;
                    break;
                }
                h.send(box, e);
                if (j % 25 == 0)
                    sys::PostMessageW(window, msgProgress, WPARAM(pass), LPARAM(j + 1));
                ++j;
            }
            h.releaseAll(box);
            const bool another = opts.Loop || pass < opts.Repeat;
            if (!stopped && another && opts.Pause > 0 &&
                !sleepUntil(playClock.Now() + opts.Pause, timer))
                stopped = true;
        }
        h.releaseAll(box);
        playing.exchange(0);
        sys::PostMessageW(window, msgDone, stopped ? 1 : 0, 0);
    }
}

}  // namespace dubrik
