#include "record.h"

#include "play.h"

namespace dubrik {

HHOOK mouseHook = nullptr;
HHOOK kbdHook = nullptr;
HOOKPROC mouseCB = &mouseProc;
HOOKPROC kbdCB = &kbdProc;

bool recording = false;
bool recWithMoves = false;
std::chrono::steady_clock::time_point recStart;
EventList recEvents;
int32_t lastX = 0;
int32_t lastY = 0;
std::array<bool, 6> swallowed{};

namespace {

constexpr int32_t noPosition = -1073741824;  // the first move is recorded wherever it is

int64_t msSinceStart() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 recStart)
        .count();
}

void append(const char* type, int32_t x, int32_t y, int64_t btn, int32_t delta) {
    Event& e = recEvents.emplace_back();
    e.T = msSinceStart();
    e.Type = type;
    e.X = x;
    e.Y = y;
    e.Btn = btn;
    e.Delta = delta;
}

void press(int64_t btn, int32_t x, int32_t y) {
    if (onOwnWindow(x, y)) {
        swallowed[size_t(btn)] = true;
        return;
    }
    append("down", x, y, btn, 0);
}

void release(int64_t btn, int32_t x, int32_t y) {
    if (swallowed[size_t(btn)]) {
        swallowed[size_t(btn)] = false;
        return;
    }
    append("up", x, y, btn, 0);
}

}  // namespace

bool installHooks() {
    HMODULE self = sys::GetModuleHandleW(nullptr);
    if (!mouseHook) mouseHook = sys::SetWindowsHookExW(WH_MOUSE_LL, mouseCB, self, 0);
    if (!kbdHook) kbdHook = sys::SetWindowsHookExW(WH_KEYBOARD_LL, kbdCB, self, 0);
    return mouseHook && kbdHook;
}

void removeHooks() {
    if (mouseHook) {
        sys::UnhookWindowsHookEx(mouseHook);
        mouseHook = nullptr;
    }
    if (kbdHook) {
        sys::UnhookWindowsHookEx(kbdHook);
        kbdHook = nullptr;
    }
}

bool startRecording(bool withMoves) {
    auto now = std::chrono::steady_clock::now();
    recording = true;
    recWithMoves = withMoves;
    recStart = now;
    recEvents = EventList();
    recEvents.reserve(4096);
    lastX = lastY = noPosition;
    swallowed.fill(false);
    if (installHooks()) return true;
    recording = false;
    removeHooks();
    return false;
}

EventList stopRecording() {
    recording = false;
    if (playing.load() == 0) removeHooks();
    EventList list = std::move(recEvents);
    recEvents = EventList();
    if (!list.empty()) {
        int64_t base = list.front().T;
        for (Event& e : list) e.T -= base;
    }
    return list;
}

// Every window of the process counts, not only the main window and its controls: a message
// box, a file dialog or the window menu is as much the program's own as the Stop button.
bool onOwnWindow(int32_t x, int32_t y) {
    HWND h = sys::WindowFromPoint(POINT{x, y});
    if (!h) return false;
    DWORD pid = 0;
    sys::GetWindowThreadProcessId(h, &pid);
    return pid == sys::GetCurrentProcessId();
}

LRESULT DUBRIK_WINAPI mouseProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode >= 0 && recording) {
        const auto& rec = *reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        if (rec.DwExtraInfo != injectMarker) recordMouse(static_cast<UINT>(wParam), rec);
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

void recordMouse(UINT message, const MSLLHOOKSTRUCT& rec) {
    const int32_t x = rec.Pt.X, y = rec.Pt.Y;
    const uint16_t high = static_cast<uint16_t>(rec.MouseData >> 16);
    const int64_t xButton = high == XBUTTON2 ? 5 : 4;
    switch (message) {
        case WM_MOUSEMOVE:
            if (!recWithMoves || (x == lastX && y == lastY)) return;
            lastX = x;
            lastY = y;
            append("move", x, y, 0, 0);
            return;
        case WM_LBUTTONDOWN: press(1, x, y); return;
        case WM_LBUTTONUP: release(1, x, y); return;
        case WM_RBUTTONDOWN: press(2, x, y); return;
        case WM_RBUTTONUP: release(2, x, y); return;
        case WM_MBUTTONDOWN: press(3, x, y); return;
        case WM_MBUTTONUP: release(3, x, y); return;
        case WM_XBUTTONDOWN: press(xButton, x, y); return;
        case WM_XBUTTONUP: release(xButton, x, y); return;
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
            if (onOwnWindow(x, y)) return;
            append(message == WM_MOUSEWHEEL ? "wheel" : "hwheel", x, y, 0,
                   static_cast<int16_t>(high));
            return;
        default: return;  // double clicks and anything else
    }
}

LRESULT DUBRIK_WINAPI kbdProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode >= 0) {
        const auto& rec = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        const UINT message = static_cast<UINT>(wParam);
        const bool isPress = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        // A physical Esc stops a playback. So does a physical F10 here, not only through its
        // hotkey: while the macro holds a modifier down, F10 arrives as Shift+F10 (say) and the
        // hotkey, registered without modifiers, never fires.
        const bool stopKey = rec.VkCode == VK_ESCAPE || rec.VkCode == VK_F10;
        if (isPress && stopKey && !(rec.Flags & LLKHF_INJECTED) && playing.load() != 0)
            stopReq.exchange(1);
        // F9, F10 and F11 are the program's own hotkeys and never part of a macro.
        if (recording && rec.DwExtraInfo != injectMarker && rec.VkCode - VK_F9 > 2) {
            Event& e = recEvents.emplace_back();
            e.T = msSinceStart();
            e.Type = isPress ? "kdown" : "kup";
            e.Vk = static_cast<uint16_t>(rec.VkCode);
            e.Scan = static_cast<uint16_t>(rec.ScanCode);
            e.Ext = (rec.Flags & LLKHF_EXTENDED) != 0;
        }
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace dubrik
