// What more than one benchmark fakes: low-level hooks that are installed without the system and
// answer at once, the screen's settings, and a page of text to read the screen of.
#pragma once

#include <cstdint>

#include "win32.h"

namespace dubrik::bench {

// The hooks' procedures: installing, removing and chaining cost nothing and always succeed.
inline LRESULT DUBRIK_WINAPI nextHook(HHOOK, int, WPARAM, LPARAM) {
    return 0;
}
inline HHOOK DUBRIK_WINAPI fakeHook(int id, HOOKPROC, HINSTANCE, DWORD) {
    return reinterpret_cast<HHOOK>(uintptr_t(id));
}
inline BOOL DUBRIK_WINAPI fakeUnhook(HHOOK) {
    return 1;
}
inline HMODULE DUBRIK_WINAPI fakeModule(const WCHAR*) {
    return nullptr;
}
inline void fakeTheHooks() {
    sys::CallNextHookEx = nextHook;
    sys::SetWindowsHookExW = fakeHook;
    sys::UnhookWindowsHookEx = fakeUnhook;
    sys::GetModuleHandleW = fakeModule;
}

// A screen of 1920 x 1080 and the double-click settings that Windows has by default.
inline int DUBRIK_WINAPI screenMetric(int index) {
    switch (index) {
        case SM_CXVIRTUALSCREEN: return 1920;
        case SM_CYVIRTUALSCREEN: return 1080;
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK: return 4;
        default: return 0;
    }
}
inline UINT DUBRIK_WINAPI doubleClickTime() {
    return 500;
}
inline void fakeTheScreensSettings() {
    sys::GetSystemMetrics = screenMetric;
    sys::GetDoubleClickTime = doubleClickTime;
}

// The focus of the window in front's thread, as GetGUIThreadInfo tells it: `focusedWindow`, a
// control of that window (a handle just above its own, of ID 100 + the difference) or the window
// itself. Each top-level window's controls are the three handles above its own.
inline HWND focusedWindow = nullptr;
inline BOOL DUBRIK_WINAPI guiThreadInfo(DWORD, GUITHREADINFO* info) {
    info->HwndFocus = focusedWindow;
    return 1;
}
inline int DUBRIK_WINAPI controlId(HWND h) {
    return 100 + int(reinterpret_cast<uintptr_t>(h) & 0xF);
}
inline BOOL DUBRIK_WINAPI threeControls(HWND top, WNDENUMPROC proc, LPARAM param) {
    for (uintptr_t i = 1; i <= 3; ++i)
        if (!proc(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(top) + i), param)) break;
    return 1;
}
inline void fakeTheFocus() {
    sys::GetGUIThreadInfo = guiThreadInfo;
    sys::GetDlgCtrlID = controlId;
    sys::EnumChildWindows = threeControls;
}

// Text-like strokes on a light background, as a document or a dialog shows: the grey of the
// pixel at (x, y), the same at every read.
inline uint8_t textPageGrey(int32_t x, int32_t y) {
    const uint32_t cell = uint32_t(x / 7) * 2654435761u ^ uint32_t(y / 14) * 40503u;
    const bool ink = (cell >> 7) % 3 != 0 && (x % 7 == 1 || (y % 14) % 5 == 2) && (y % 14) < 11;
    return ink ? 40 : 235;
}

}  // namespace dubrik::bench
