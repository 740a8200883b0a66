#include "record.h"

#include <cstring>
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
std::array<bool, 256> swallowedKeys{};
std::array<bool, 256> recordedKeys{};
std::array<bool, 2> stopKeyDown{};
std::array<uint64_t, 2> stopKeySeenMs{};
uint64_t stopKeyForgetMs = 1000 + stopKeyMarginMs;
HWND lastTargetWindow = nullptr;
HWND lastFocusWindow = nullptr;
uint32_t lastTarget = noTarget;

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

void append(EventKind kind, int64_t t, int32_t x, int32_t y, int64_t btn, int32_t delta) {
    Event* slot = appendEvent(recEvents);
    if (!slot) return;  // out of memory: the window's timer ends the recording
    Event& e = *slot;
    e.T = t;
    e.Kind = kind;
    e.X = x;
    e.Y = y;
    e.Btn = btn;
    e.Delta = delta;
}

DWORD processOf(HWND h) {
    DWORD pid = 0;
    sys::GetWindowThreadProcessId(h, &pid);
    return pid;
}

bool ownWindow(HWND h) {
    return h && processOf(h) == sys::GetCurrentProcessId();
}

// A press or wheel turn at a point, unless it is on a window of this process; false then.
bool recordAt(EventKind kind, int32_t x, int32_t y, int64_t btn, int32_t delta) {
    HWND h = sys::WindowFromPoint(POINT{x, y});
    if (ownWindow(h)) return false;
    const int64_t t = msSinceStart();
    noteTarget(h ? sys::GetAncestor(h, GA_ROOT) : nullptr, t);
    append(kind, t, x, y, btn, delta);
    return true;
}

void press(int64_t btn, int32_t x, int32_t y) {
    if (!recordAt(EventKind::Down, x, y, btn, 0)) swallowed[size_t(btn)] = true;
}

void release(int64_t btn, int32_t x, int32_t y) {
    if (swallowed[size_t(btn)]) {
        swallowed[size_t(btn)] = false;
        return;
    }
    append(EventKind::Up, msSinceStart(), x, y, btn, 0);
}

// --- The targets of the presses ---

std::array<char, targetTextBytes> targetText;
size_t targetTextUsed = 0;
std::array<TargetSpan, maxTargets> targetSpans;
size_t targetCount = 0;

// The windows whose targets are known, by handle and process id: a handle that Windows gives
// again to a window of another process is not taken for the old one.
struct KnownWindow {
    HWND Window = nullptr;
    DWORD Pid = 0;
    uint32_t Target = 0;
};
std::array<KnownWindow, 64> knownWindows;
size_t nextKnown = 0;  // the entry to replace next, round the table

std::string_view spanExe(const TargetSpan& s) {
    return {targetText.data() + s.At, s.ExeLen};
}
std::string_view spanClass(const TargetSpan& s) {
    return {targetText.data() + s.At + s.ExeLen, s.ClassLen};
}

void forgetTargets() {
    targetTextUsed = targetCount = 0;
    knownWindows.fill(KnownWindow{});
    nextKnown = 0;
    lastTargetWindow = lastFocusWindow = nullptr;
    lastTarget = noTarget;
}

// The entry of a target in the table, added when it is new; 0 when it has no name or the
// table is full.
uint32_t targetEntry(const WindowIdentity& w) {
    const std::string_view exe = exeOf(w), cls = classOf(w);
    if (exe.empty() && cls.empty()) return 0;
    for (size_t i = 0; i < targetCount; ++i)
        if (sameExe(spanExe(targetSpans[i]), exe) && spanClass(targetSpans[i]) == cls)
            return uint32_t(i + 1);
    if (targetCount == maxTargets || targetText.size() - targetTextUsed < exe.size() + cls.size())
        return 0;
    TargetSpan& s = targetSpans[targetCount++];
    s = TargetSpan{uint32_t(targetTextUsed), uint16_t(exe.size()), uint16_t(cls.size())};
    std::memcpy(targetText.data() + targetTextUsed, exe.data(), exe.size());
    std::memcpy(targetText.data() + targetTextUsed + exe.size(), cls.data(), cls.size());
    targetTextUsed += exe.size() + cls.size();
    return uint32_t(targetCount);
}

uint32_t knownTarget(HWND top, DWORD pid) {
    for (const KnownWindow& k : knownWindows)
        if (k.Window == top && k.Pid == pid) return k.Target;
    WindowIdentity identity;
    windowIdentity(top, identity, pid);
    const uint32_t target = targetEntry(identity);
    knownWindows[nextKnown] = KnownWindow{top, pid, target};
    nextKnown = (nextKnown + 1) % knownWindows.size();
    return target;
}

}  // namespace

void noteTarget(HWND top, int64_t t) {
    if (!top || top == lastTargetWindow) return;
    lastTargetWindow = top;
    const uint32_t target = knownTarget(top, processOf(top));
    // A window that cannot be named says nothing about the program: the last named one stays.
    if (target == 0 || (target == lastTarget && top == lastFocusWindow)) return;
    // Another window of the same name is named again: the playback then waits for a window
    // other than the one the last name found.
    lastTarget = target;
    lastFocusWindow = top;
    Event* e = appendEvent(recEvents);
    if (!e) return;
    e->T = t;
    e->Kind = EventKind::Focus;
    e->Aside = target;
}

TargetList recordedTargets() {
    TargetList list;
    list.reserve(targetCount);
    for (size_t i = 0; i < targetCount; ++i)
        list.push_back(
            Target{std::string(spanExe(targetSpans[i])), std::string(spanClass(targetSpans[i]))});
    return list;
}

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

uint64_t keyboardDelayMs() {
    UINT setting = 3;
    if (!sys::SystemParametersInfoW ||
        !sys::SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &setting, 0) || setting > 3)
        setting = 3;
    return (uint64_t(setting) + 1) * 250;
}

bool installKbdHook() {
    stopKeyForgetMs = keyboardDelayMs() + stopKeyMarginMs;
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

void dropHooks() {
    forgetStopKeys();
    removeHooks();
}

void quietHooksForDisk() {
    if (recording || playing.load() != 0) return;
    dropHooks();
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
    swallowedKeys.fill(false);
    recordedKeys.fill(false);
    forgetTargets();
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
    return ownWindow(sys::WindowFromPoint(POINT{x, y}));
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
            append(EventKind::Move, msSinceStart(), x, y, 0, 0);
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
            recordAt(message == WM_MOUSEWHEEL ? EventKind::Wheel : EventKind::HWheel, x, y, 0,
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

void appendKey(EventKind kind, int64_t t, const KBDLLHOOKSTRUCT& rec) {
    if (Event* e = appendEvent(recEvents)) {
        e->T = t;
        e->Kind = kind;
        e->Vk = static_cast<uint16_t>(rec.VkCode);
        e->Scan = static_cast<uint16_t>(rec.ScanCode);
        e->Ext = (rec.Flags & LLKHF_EXTENDED) != 0;
    }
}

// Keys typed into the program's own window (Tab to a button, Space on it) are left out as
// clicks on it are; a release only when its press was, so that a key pressed in another
// program and released over this one is not left held in the macro.
void recordKey(const KBDLLHOOKSTRUCT& rec, bool isPress) {
    const size_t k = rec.VkCode & 0xFF;
    if (!isPress) {
        recordedKeys[k] = false;
        if (std::exchange(swallowedKeys[k], false)) return;
        appendKey(EventKind::KUp, msSinceStart(), rec);
        return;
    }
    if (swallowedKeys[k]) return;  // a repeat of a press that was left out
    HWND front = sys::GetForegroundWindow();
    if (ownWindow(front)) {
        swallowedKeys[k] = !recordedKeys[k];
        return;
    }
    recordedKeys[k] = true;
    const int64_t t = msSinceStart();
    noteTarget(front, t);
    appendKey(EventKind::KDown, t, rec);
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
        if (recording && rec.DwExtraInfo != injectMarker && rec.VkCode - VK_F9 > 2)
            recordKey(rec, isPress);
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace dubrik
