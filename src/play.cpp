#include "play.h"

#include <cmath>
#include <thread>

#include "record.h"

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
        case EventKind::Other: return;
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

bool sleepUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (stopReq.load() != 0) return false;
        auto remaining = deadline - steady_clock::now();
        if (remaining <= nanoseconds(0)) return true;
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(remaining, nanoseconds(stopCheckNs)));
    }
}

void playLoop(HWND window, std::shared_ptr<const EventList> events, playOpts opts) {
    using namespace std::chrono;
    bool stopped = false;
    {
        TimerResolution resolution;
        const screenBox box = virtualScreen();
        held h;
        h.keys.reserve(16);
        if (!sleepUntil(steady_clock::now() + nanoseconds(leadInNs))) stopped = true;
        for (int64_t pass = 1; !stopped && (opts.Loop || pass <= opts.Repeat); ++pass) {
            sys::PostMessageW(window, msgProgress, WPARAM(pass), 0);
            const auto passStart = steady_clock::now();
            size_t j = 0;
            for (const Event& e : *events) {
                if (!sleepUntil(passStart + nanoseconds(deadlineNs(e.T, opts.Speed)))) {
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
                !sleepUntil(steady_clock::now() + nanoseconds(opts.Pause)))
                stopped = true;
        }
        h.releaseAll(box);
        playing.exchange(0);
        sys::PostMessageW(window, msgDone, stopped ? 1 : 0, 0);
    }
}

}  // namespace dubrik
