// The cost of checking a press against the window it was recorded on, and of placing it on
// that window, in the playback loop: 200,000 presses (clicks and keys by turns, with their
// releases) played in virtual time, each click on another spot of its window, the window
// changing every 10 presses between two programs, each change named by a "focus" event:
// without the window's place, with it and the windows where they were recorded, and with them
// 20 px off, and with each key's control named and focused (a box of each window); beside them
// the same macro without the focus events, whose presses are not checked.
// Every input's wall time is taken as it is sent: the gap before a press is the loop's work for
// it, its check included. The window system is a fake that answers at once: the figures are
// the player's own work, not the system's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "play.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t presses = 200'000;
constexpr size_t pressesPerWindow = 10;
constexpr size_t rounds = 5;

const HWND left = reinterpret_cast<HWND>(uintptr_t(0x7001));
const HWND right = reinterpret_cast<HWND>(uintptr_t(0x7002));

HWND DUBRIK_WINAPI fromPoint(POINT p) {
    return p.X < 500 ? left : right;
}
// The windows' boxes are the handles 0x10 above them.
HWND DUBRIK_WINAPI ancestor(HWND h, UINT) {
    return reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t(0x10));
}
// Keys go to the window in front: the one of the press being sent, as it should be.
HWND DUBRIK_WINAPI foreground();
DWORD DUBRIK_WINAPI threadProcess(HWND h, DWORD* pid) {
    if (pid) *pid = h == left ? 0x7101 : 0x7102;
    return 1;
}
DWORD DUBRIK_WINAPI ownProcess() {
    return 0x7000;
}
int DUBRIK_WINAPI copyName(std::u16string_view name, WCHAR* out, int size) {
    if (size <= int(name.size())) return 0;
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return int(name.size());
}
int DUBRIK_WINAPI className(HWND h, WCHAR* out, int size) {
    if (reinterpret_cast<uintptr_t>(h) & 0x10) return copyName(u"Edit", out, size);
    return copyName(h == left ? u"LeftClass" : u"RightClass", out, size);
}
// The focus of the window in front's thread is its box.
HWND DUBRIK_WINAPI foreground();
BOOL DUBRIK_WINAPI guiThreadInfo(DWORD, GUITHREADINFO* info) {
    info->HwndFocus = reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(foreground()) | 0x10);
    return 1;
}
int DUBRIK_WINAPI controlId(HWND) {
    return 101;
}
int DUBRIK_WINAPI windowText(HWND h, WCHAR* out, int size) {
    return copyName(h == left ? u"Belge 1 - Sol" : u"Belge 2 - Sağ", out, size);
}
HANDLE DUBRIK_WINAPI openProcess(DWORD, BOOL, DWORD pid) {
    return reinterpret_cast<HANDLE>(uintptr_t(pid));
}
BOOL DUBRIK_WINAPI imageName(HANDLE process, DWORD, WCHAR* out, DWORD* size) {
    const int n = copyName(reinterpret_cast<uintptr_t>(process) == 0x7101 ? u"C:\\Apps\\left.exe"
                                                                          : u"C:\\Apps\\right.exe",
                           out, int(*size));
    *size = DWORD(n);
    return n > 0;
}
BOOL DUBRIK_WINAPI closeHandle(HANDLE) {
    return 1;
}
// The windows lie left and right of x = 500, moved by `offset` from where they were recorded.
int32_t offset = 0;
BOOL DUBRIK_WINAPI windowRect(HWND h, RECT* r) {
    const int32_t x = h == left ? 0 : 500;
    *r = RECT{x + offset, offset, x + 500 + offset, 1000 + offset};
    return 1;
}
BOOL DUBRIK_WINAPI yes(HWND) {
    return 1;
}
BOOL DUBRIK_WINAPI noToken(HANDLE, DWORD, HANDLE*) {
    return 0;
}
UINT DUBRIK_WINAPI doubleClickTime() {
    return 500;
}
int DUBRIK_WINAPI metric(int index) {
    return index == SM_CXVIRTUALSCREEN ? 1920 : index == SM_CYVIRTUALSCREEN ? 1080 : 4;
}
UINT DUBRIK_WINAPI period(UINT) {
    return 0;
}
BOOL DUBRIK_WINAPI post(HWND, UINT, WPARAM, LPARAM) {
    return 1;
}

// The wall time of every input sent, and the virtual clock, which moves only by the waits.
std::vector<Clock::time_point> sentAt;
int64_t virtualNs = 0;

UINT DUBRIK_WINAPI sendInput(UINT, void*, int) {
    sentAt.push_back(Clock::now());
    return 1;
}
HWND DUBRIK_WINAPI foreground() {
    const size_t press = sentAt.size() / 2;
    return (press / pressesPerWindow) % 2 == 0 ? left : right;
}

int64_t virtualNow() {
    return virtualNs;
}
void virtualWait(WaitTimer&, int64_t ns) {
    virtualNs += ns;
}

void install() {
    sys::WindowFromPoint = fromPoint;
    sys::GetAncestor = ancestor;
    sys::GetForegroundWindow = foreground;
    sys::GetWindowThreadProcessId = threadProcess;
    sys::GetCurrentProcessId = ownProcess;
    sys::GetClassNameW = className;
    sys::GetGUIThreadInfo = guiThreadInfo;
    sys::GetDlgCtrlID = controlId;
    sys::GetWindowTextW = windowText;
    sys::OpenProcess = openProcess;
    sys::QueryFullProcessImageNameW = imageName;
    sys::CloseHandle = closeHandle;
    sys::IsWindowEnabled = yes;
    sys::IsWindowVisible = yes;
    sys::IsIconic = [](HWND) -> BOOL { return 0; };
    sys::GetWindowRect = windowRect;
    sys::OpenProcessToken = noToken;
    sys::GetDoubleClickTime = doubleClickTime;
    sys::GetSystemMetrics = metric;
    sys::timeBeginPeriod = period;
    sys::timeEndPeriod = period;
    sys::SendInput = sendInput;
    sys::PostMessageW = post;
    playClock = PlayClock{virtualNow, virtualWait};
}

enum Mode { Unchecked, Checked, Placed, Moved, Controls, Modes };

// Clicks and keys 100 ms apart, by turns; every pressesPerWindow presses the other window.
EventList macro(Mode mode) {
    const bool focus = mode != Unchecked;
    EventList out;
    for (size_t i = 0; i < presses; ++i) {
        const int64_t t = int64_t(i) * 100;
        const bool onLeft = (i / pressesPerWindow) % 2 == 0;
        if (focus && i % pressesPerWindow == 0) {
            Event f;
            f.T = t;
            f.Kind = EventKind::Focus;
            f.Aside = onLeft ? 1 : 2;
            if (mode == Placed || mode == Moved) {
                f.X = onLeft ? 0 : 500;
                f.Delta = 500;
                f.Btn = 1000;
            }
            out.push_back(f);
        }
        Event press, release;
        press.T = t;
        release.T = t + 50;
        if (i % 2 == 0) {
            press.Kind = EventKind::Down;
            release.Kind = EventKind::Up;
            press.Btn = release.Btn = 1;
            // Clicks on one spot within the double-click time would be double-clicks, whose
            // second press goes out unchecked: each click here is on another spot.
            press.X = release.X = int32_t((onLeft ? 100 : 600) + 30 * (i % pressesPerWindow));
            press.Y = release.Y = 300;
        } else {
            press.Kind = EventKind::KDown;
            release.Kind = EventKind::KUp;
            press.Vk = release.Vk = 'A';
        }
        out.push_back(press);
        out.push_back(release);
    }
    return out;
}

// The wall time in ns before each press input: from the input before it to the press.
std::vector<double> pressGaps() {
    std::vector<double> gaps;
    gaps.reserve(presses);
    for (size_t i = 2; i < sentAt.size(); i += 2)
        gaps.push_back(std::chrono::duration<double, std::nano>(sentAt[i] - sentAt[i - 1]).count());
    return gaps;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main() {
    install();
    auto targets = std::make_shared<const TargetList>(
        TargetList{{"left.exe", "LeftClass"}, {"right.exe", "RightClass"}});
    auto withControls = std::make_shared<const TargetList>(TargetList{
        {"left.exe", "LeftClass", "", "Edit", 101}, {"right.exe", "RightClass", "", "Edit", 101}});
    std::printf(
        "Checks of %zu presses (clicks and keys by turns), the window changing every %zu, "
        "played in virtual time; the gap before each press in ns, median of %zu rounds\n",
        presses, pressesPerWindow, rounds);
    std::vector<double> medians[Modes], p99s[Modes];
    for (size_t round = 0; round < rounds; ++round) {
        for (int mode = 0; mode < Modes; ++mode) {
            offset = mode == Moved ? 20 : 0;
            const auto events = std::make_shared<const EventList>(macro(Mode(mode)));
            sentAt.clear();
            sentAt.reserve(2 * presses + 16);
            virtualNs = 0;
            stopReq.exchange(0);
            playing.exchange(1);
            playLoop(nullptr, events,
                     playOpts{1, false, 1.0, 0,
                              mode == Unchecked  ? nullptr
                              : mode == Controls ? withControls
                                                 : targets});
            if (sentAt.size() != 2 * presses) {
                std::printf("sent %zu inputs of %zu\n", sentAt.size(), 2 * presses);
                return 1;
            }
            const std::vector<double> gaps = pressGaps();
            medians[mode].push_back(percentile(gaps, 0.5));
            p99s[mode].push_back(percentile(gaps, 0.99));
        }
    }
    const char* names[] = {"unchecked (baseline)", "every press checked", "placed, windows stayed",
                           "placed, windows moved", "keys' boxes named"};
    for (int mode = 0; mode < Modes; ++mode)
        std::printf("%-24s median %7.1f ns  p99 %7.1f ns\n", names[mode],
                    percentile(medians[mode], 0.5), percentile(p99s[mode], 0.5));
    auto beyond = [&](int mode, int base, const char* what) {
        std::printf("%s: median %.1f ns, p99 %.1f ns a press\n", what,
                    percentile(medians[mode], 0.5) - percentile(medians[base], 0.5),
                    percentile(p99s[mode], 0.5) - percentile(p99s[base], 0.5));
    };
    beyond(Checked, Unchecked, "the check (checked minus unchecked)");
    beyond(Placed, Checked, "a place recorded, the window where it was (minus checked)");
    beyond(Moved, Checked, "placing on a moved window (minus checked)");
    beyond(Controls, Checked,
           "each key's box checked, one call a key (minus checked; half the presses are keys)");
    return 0;
}
