#include "record.h"

#include <new>
#include <utility>

#include "play.h"

namespace dubrik {

HHOOK mouseHook = nullptr;
HHOOK kbdHook = nullptr;
HOOKPROC mouseCB = &mouseProc;
HOOKPROC kbdCB = &kbdProc;

bool recording = false;
bool recWithMoves = false;
std::chrono::steady_clock::time_point recStart;
EventChain recEvents;
int32_t lastX = 0;
int32_t lastY = 0;
std::array<bool, 6> swallowed{};
std::array<bool, 2> stopKeyDown{};
std::array<uint64_t, 2> stopKeySeenMs{};

namespace {

void* heapBlock(size_t bytes) {
    return ::operator new(bytes, std::nothrow);
}

EventBlock* newBlock() {
    void* mem = allocBlock(sizeof(EventBlock));
    return mem ? new (mem) EventBlock : nullptr;
}

void freeBlock(EventBlock* b) {
    b->~EventBlock();
    ::operator delete(b);
}

// Drops the last block of the chain with its events.
void dropLastBlock(EventChain& chain) {
    EventBlock* before = nullptr;
    for (EventBlock* b = chain.First; b != chain.Last; b = b->Next) before = b;
    chain.Count -= chain.Last->Used;
    freeBlock(chain.Last);
    chain.Last = before;
    (before ? before->Next : chain.First) = nullptr;
}

}  // namespace

void* (*allocBlock)(size_t bytes) = heapBlock;

void prepareBlock(EventChain& chain) {
    if (!chain.Spare && !chain.OutOfMemory) chain.Spare = newBlock();
}

Event* appendEvent(EventChain& chain) {
    if (chain.OutOfMemory) return nullptr;
    EventBlock* last = chain.Last;
    if (!last || last->Used == eventBlockSize) {
        EventBlock* block = chain.Spare ? std::exchange(chain.Spare, nullptr) : newBlock();
        if (!block) {
            chain.OutOfMemory = true;
            return nullptr;
        }
        (last ? last->Next : chain.First) = block;
        chain.Last = last = block;
    }
    ++chain.Count;
    return &last->Items[last->Used++];
}

void clearEvents(EventChain& chain) {
    if (chain.Spare) freeBlock(chain.Spare);
    for (EventBlock* b = chain.First; b;) {
        EventBlock* next = b->Next;
        freeBlock(b);
        b = next;
    }
    chain = EventChain();
}

EventList joinEvents(EventChain& chain) {
    if (chain.Spare) freeBlock(std::exchange(chain.Spare, nullptr));
    EventList list;
    // When memory ran out, the list may not fit beside the blocks: the latest events give way
    // until it does, rather than the whole recording.
    for (;;) {
        try {
            list.reserve(chain.Count);
            break;
        } catch (const std::bad_alloc&) {
            dropLastBlock(chain);
        }
    }
    for (EventBlock* b = chain.First; b;) {
        list.insert(list.end(), b->Items, b->Items + b->Used);
        EventBlock* next = b->Next;
        freeBlock(b);
        b = next;
    }
    chain = EventChain();
    return list;
}

namespace {

constexpr int32_t noPosition = -1073741824;  // the first move is recorded wherever it is

int64_t msSinceStart() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 recStart)
        .count();
}

void append(EventKind kind, int32_t x, int32_t y, int64_t btn, int32_t delta) {
    Event* slot = appendEvent(recEvents);
    if (!slot) return;  // out of memory: the window's timer ends the recording
    Event& e = *slot;
    e.T = msSinceStart();
    e.Kind = kind;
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
    append(EventKind::Down, x, y, btn, 0);
}

void release(int64_t btn, int32_t x, int32_t y) {
    if (swallowed[size_t(btn)]) {
        swallowed[size_t(btn)] = false;
        return;
    }
    append(EventKind::Up, x, y, btn, 0);
}

}  // namespace

namespace {

void unhook(HHOOK& hook) {
    if (hook) {
        sys::UnhookWindowsHookEx(hook);
        hook = nullptr;
    }
}

// Windows removes a hook that once kept it waiting past its timeout and says nothing, and the
// handle it leaves behind looks as good as ever: a hook is therefore never reused, but put in
// afresh every time it is needed.
HHOOK freshHook(HHOOK& hook, int kind, HOOKPROC proc) {
    unhook(hook);
    hook = sys::SetWindowsHookExW(kind, proc, sys::GetModuleHandleW(nullptr), 0);
    return hook;
}

}  // namespace

bool installHooks() {
    const bool mouse = freshHook(mouseHook, WH_MOUSE_LL, mouseCB) != nullptr;
    return installKbdHook() && mouse;
}

bool installKbdHook() {
    if (freshHook(kbdHook, WH_KEYBOARD_LL, kbdCB)) return true;
    forgetStopKeys();  // no hook is left to keep their releases
    return false;
}

void removeHooks() {
    unhook(mouseHook);
    unhook(kbdHook);
}

void forgetStopKeys() {
    stopKeyDown.fill(false);
    sys::KillTimer(hwndMain, timerStopKey);
}

void expireStopKeys() {
    const uint64_t now = sys::GetTickCount64();
    for (size_t k = 0; k < stopKeyDown.size(); ++k)
        if (stopKeyDown[k] && now - stopKeySeenMs[k] >= stopKeyForgetMs) stopKeyDown[k] = false;
    if (stopKeyDown[0] || stopKeyDown[1]) return;
    sys::KillTimer(hwndMain, timerStopKey);
    removeUnusedHooks();
}

void quietHooksForDisk() {
    if (recording || playing.load() != 0) return;
    forgetStopKeys();
    removeHooks();
}

void removeUnusedHooks() {
    if (recording) return;
    unhook(mouseHook);
    if (playing.load() == 0 && !stopKeyDown[0] && !stopKeyDown[1]) removeHooks();
}

bool startRecording(bool withMoves) {
    auto now = std::chrono::steady_clock::now();
    recording = true;
    recWithMoves = withMoves;
    recStart = now;
    clearEvents(recEvents);
    prepareBlock(recEvents);
    lastX = lastY = noPosition;
    swallowed.fill(false);
    if (installHooks()) return true;
    recording = false;
    removeUnusedHooks();
    return false;
}

EventList stopRecording() {
    recording = false;
    removeUnusedHooks();
    EventList list = joinEvents(recEvents);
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
            append(EventKind::Move, x, y, 0, 0);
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
            append(message == WM_MOUSEWHEEL ? EventKind::Wheel : EventKind::HWheel, x, y, 0,
                   static_cast<int16_t>(high));
            return;
        default: return;  // double clicks and anything else
    }
}

namespace {

// 0 for Esc, 1 for F10, -1 for any other key.
int stopKeyIndex(DWORD vk) {
    return vk == VK_ESCAPE ? 0 : vk == VK_F10 ? 1 : -1;
}

// Whether a physical key input is a stop key that the hook keeps to itself: a press during a
// playback (which it also stops), then the repeats and the release of that press.
bool consumeStopKey(const KBDLLHOOKSTRUCT& rec, bool isPress) {
    const int k = stopKeyIndex(rec.VkCode);
    if (k < 0 || (rec.Flags & LLKHF_INJECTED)) return false;
    bool& down = stopKeyDown[size_t(k)];
    if (isPress) {
        if (playing.load() != 0) {
            stopReq.exchange(1);
            // The release may never come (the key was let go on the secure desktop, or while
            // Windows had removed the hook): the flag is forgotten after a quiet second.
            if (!down) sys::SetTimer(hwndMain, timerStopKey, stopKeyCheckMs, nullptr);
            down = true;
        }
        if (down) stopKeySeenMs[size_t(k)] = sys::GetTickCount64();
        return down;
    }
    if (!down) return false;
    down = false;
    if (playing.load() == 0 && !recording) sys::PostMessageW(hwndMain, msgStopKeyUp, 0, 0);
    return true;
}

}  // namespace

LRESULT DUBRIK_WINAPI kbdProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode >= 0) {
        const auto& rec = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        const UINT message = static_cast<UINT>(wParam);
        const bool isPress = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        // A physical Esc or F10 stops a playback, and neither it nor its release reaches any
        // other program: the macro may be holding Ctrl, Alt or Shift, and Ctrl+Esc would open
        // Start, Alt+Esc switch windows, Shift+F10 open a context menu. F10 is watched here, not
        // only through its hotkey: with a modifier held the hotkey, registered without
        // modifiers, never fires. A consumed key never reaches the hotkeys either.
        if (consumeStopKey(rec, isPress)) return 1;
        // F9, F10 and F11 are the program's own hotkeys and never part of a macro.
        if (recording && rec.DwExtraInfo != injectMarker && rec.VkCode - VK_F9 > 2) {
            if (Event* e = appendEvent(recEvents)) {
                e->T = msSinceStart();
                e->Kind = isPress ? EventKind::KDown : EventKind::KUp;
                e->Vk = static_cast<uint16_t>(rec.VkCode);
                e->Scan = static_cast<uint16_t>(rec.ScanCode);
                e->Ext = (rec.Flags & LLKHF_EXTENDED) != 0;
            }
        }
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace dubrik
