#include "record.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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
std::array<bool, 256> keysDown{};
std::array<std::optional<HeldBackKey>, 2> heldBack;
std::array<bool, 2> stopKeyDown{};
std::array<uint64_t, 2> stopKeySeenMs{};
uint64_t stopKeyForgetMs = 1000 + stopKeyMarginMs;
std::atomic<uint64_t> pointerAt{0};
std::atomic<uint32_t> pointerRest{0};
std::array<CaptureSlot, captureSlotCount> captureSlots;
std::atomic<uint32_t> latestCapture{0};
CaptureWorker captureWorker;
bool captureOnThread = true;
std::atomic<uint32_t> liveCaptures{0};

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

Event* append(EventKind kind, int64_t t, int32_t x, int32_t y, int64_t btn, int32_t delta) {
    Event* slot = appendEvent(recEvents);
    if (!slot) return nullptr;  // out of memory: the window's timer ends the recording
    Event& e = *slot;
    e.T = t;
    e.Kind = kind;
    e.X = x;
    e.Y = y;
    e.Btn = btn;
    e.Delta = delta;
    return slot;
}

// --- The hooks' side of the looks (UI thread) ---

// The pointer's point and rest as the hooks last noted them for the worker.
int32_t notedX = 0;
int32_t notedY = 0;
uint32_t notedRest = 0;
// The looks of the recording: those moved out of the slots, and how many presses have claimed
// one (the number the next claim gives is one more). Once memory for the list has run out,
// no press claims any more.
LookList recLooks;
uint32_t claimedLooks = 0;
bool looksLost = false;
// The last recorded press of each button (Kind Other before the first), for the second press
// of a double-click, and the double-click time and rectangle, read at the start.
std::array<Event, 6> lastPresses;
DoubleClickSpan doubleClick;

// A rest of the pointer ends: what lies under it may change.
void endRest() {
    if (++notedRest == 0) notedRest = 1;  // 0 stays "nothing noted"
    pointerRest.store(notedRest, std::memory_order_release);
}

// A point other than the last one noted begins a new rest.
void notePointer(int32_t x, int32_t y) {
    if (notedRest != 0 && x == notedX && y == notedY) return;
    notedX = x;
    notedY = y;
    pointerAt.store(uint64_t(uint32_t(x)) << 32 | uint32_t(y), std::memory_order_relaxed);
    endRest();
}

// The latest patch, when it was taken at (x, y) during the current rest: claimed for a press,
// its number given. 0 when there is none.
uint32_t claimLook(int32_t x, int32_t y) {
    if (looksLost) return 0;
    const uint32_t latest = latestCapture.load(std::memory_order_acquire);
    if (latest == 0) return 0;
    CaptureSlot& slot = captureSlots[latest - 1];
    SlotState ready = SlotState::Ready;
    if (!slot.State.compare_exchange_strong(ready, SlotState::Claimed, std::memory_order_acquire))
        return 0;  // the worker took it back for a newer patch
    if (slot.Rest != notedRest || slot.X != x || slot.Y != y) {
        slot.State.store(SlotState::Ready, std::memory_order_release);
        return 0;
    }
    slot.Number = ++claimedLooks;
    return slot.Number;
}

// A recorded button press takes the look of its spot, unless it is the second of a
// double-click: the first one changed the spot, and the two are played without a wait between.
void giveLook(Event& e) {
    if (e.Btn < 1 || e.Btn > 5) return;
    Event& last = lastPresses[size_t(e.Btn)];
    const bool second = last.Kind == EventKind::Down && secondOfDoubleClick(doubleClick, last, e);
    last = e;
    if (!second) e.Aside = claimLook(e.X, e.Y);
}

// Shift, Ctrl, Alt and the Windows keys held alone change nothing on the screen.
bool lonePressChangesNothing(DWORD vk) {
    const HeldModifiers m = modifierOf(uint16_t(vk));
    return vk == vk::Shift || vk == vk::LeftShift || vk == vk::RightShift || m.Win || m.Ctrl ||
           m.Alt;
}

bool ownWindow(HWND h) {
    return h && windowProcess(h) == sys::GetCurrentProcessId();
}

// A press or wheel turn at a point, unless it is on a window of this process; false then.
// `made` gets the event, null when memory ran out.
bool recordAt(EventKind kind, int32_t x, int32_t y, int64_t btn, int32_t delta,
              Event** made = nullptr) {
    const POINT at{x, y};
    HWND h = sys::WindowFromPoint(at);
    if (ownWindow(h)) return false;
    const int64_t t = msSinceStart();
    noteTarget(h ? sys::GetAncestor(h, GA_ROOT) : nullptr, t, &at);
    Event* e = append(kind, t, x, y, btn, delta);
    if (made) *made = e;
    notePressRecorded(kind, t);
    return true;
}

void press(int64_t btn, int32_t x, int32_t y) {
    Event* e = nullptr;
    if (!recordAt(EventKind::Down, x, y, btn, 0, &e)) swallowed[size_t(btn)] = true;
    if (e) giveLook(*e);
    endRest();
}

void release(int64_t btn, int32_t x, int32_t y) {
    endRest();
    if (swallowed[size_t(btn)]) {
        swallowed[size_t(btn)] = false;
        return;
    }
    append(EventKind::Up, msSinceStart(), x, y, btn, 0);
}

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

// --- The capture worker ---

namespace {

// Class names compare without regard to ASCII case; the edit controls of the frameworks
// (WindowsForms10.EDIT..., RichEdit20W) carry the word in theirs.
bool editClass(std::u16string_view cls) {
    constexpr std::u16string_view word = u"edit";
    for (size_t i = 0; i + word.size() <= cls.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && (cls[i + k] | 0x20) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// An edit control that shows its text as dots: what is typed there is never kept. Unknown when
// the style cannot be read, which counts as one.
bool passwordBox(HWND h) {
    WCHAR cls[maxClassUnits + 1];
    const int units = sys::GetClassNameW(h, cls, int(std::size(cls)));
    if (units <= 0 || !editClass(std::u16string_view(cls, size_t(units)))) return false;
    return !sys::GetWindowLongPtrW || (sys::GetWindowLongPtrW(h, GWL_STYLE) & ES_PASSWORD) != 0;
}

// Whether the spot may be read, and the DPI of the monitor of the window there (96 when the
// system does not tell), with that window and the control under the point. Not over a window of
// this process, whose presses are left out, nor over a password box.
bool spotAllowed(CaptureWorker& w) {
    HWND h = sys::WindowFromPoint(POINT{w.X, w.Y});
    if (h && (ownWindow(h) || passwordBox(h))) return false;
    w.Root = h ? sys::GetAncestor(h, GA_ROOT) : nullptr;
    w.Control = h != w.Root ? h : nullptr;
    const uint32_t monitor = w.Root ? monitorDpi(w.Root) : 0;
    w.Dpi = monitor ? monitor : 96;
    return true;
}

Area virtualArea() {
    return {sysMetric(SM_XVIRTUALSCREEN), sysMetric(SM_YVIRTUALSCREEN),
            sysMetric(SM_CXVIRTUALSCREEN), sysMetric(SM_CYVIRTUALSCREEN)};
}

// A slot for a new patch: a free one, else a ready one that no press took, which is of a rest
// gone by (one patch a rest). The compare-and-swap loses to a hook claiming it meanwhile.
CaptureSlot* takeSlot() {
    for (SlotState from : {SlotState::Free, SlotState::Ready}) {
        for (CaptureSlot& slot : captureSlots) {
            SlotState expected = from;
            if (slot.State.compare_exchange_strong(expected, SlotState::Writing,
                                                   std::memory_order_acquire))
                return &slot;
        }
    }
    return nullptr;
}

// A button's caption, to name the click for the user, without the "&" that marks its access
// key. Only a button's: the text of another control may be what the user typed. The control
// belongs to another program, whose text GetWindowTextW does not read: it is asked with
// WM_GETTEXT, from the worker (never a hook), and not waited for long nor at all when hung.
std::string buttonCaption(HWND control, std::string_view cls) {
    if (!sameExe(cls, "Button") || !sys::SendMessageTimeoutW) return {};  // ASCII, any case
    constexpr UINT waitMs = 100;
    WCHAR text[maxClassUnits + 1] = {};
    uintptr_t copied = 0;
    if (!sys::SendMessageTimeoutW(control, WM_GETTEXT, std::size(text),
                                  reinterpret_cast<LPARAM>(text), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                                  waitMs, &copied))
        return {};
    const int length = int(std::min<uintptr_t>(copied, maxClassUnits));
    std::u16string shown;
    for (int i = 0; i < length; ++i) {
        if (text[i] == u'&' && ++i == length) break;  // "&&" is one "&"
        shown += text[i] < 0x20 ? u' ' : text[i];     // a tab or a line break would split a row
    }
    char out[maxNameBytes];
    return std::string(out, utf8Into(shown, out, sizeof out));
}

// The control under the point, when its class can be found again, and the coarse picture of
// the window around it.
void noteWhatIsClicked(CaptureWorker& w, Look& look) {
    char cls[maxNameBytes];
    const size_t length = w.Control ? stableClassOf(w.Control, cls) : 0;
    if (length > 0) {
        look.ControlClass.assign(cls, length);
        look.ControlId = sys::GetDlgCtrlID ? sys::GetDlgCtrlID(w.Control) : 0;
        look.ControlText = buttonCaption(w.Control, look.ControlClass);
    }
    RECT r{};
    if (!w.Root || !sys::GetWindowRect(w.Root, &r)) return;
    Scene scene;
    if (readWindowScene({r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top}, virtualArea(), w.X,
                        w.Y, scene, w.Samples))
        look.Window = std::move(scene);
}

void publish(CaptureWorker& w, Patch&& patch) {
    Look look{std::move(patch), w.Dpi};
    noteWhatIsClicked(w, look);
    CaptureSlot* slot = takeSlot();
    if (!slot) return;  // every slot claimed and not yet moved: no patch for this rest
    slot->Rest = w.Rest;
    slot->X = w.X;
    slot->Y = w.Y;
    slot->Picture = std::move(look);
    slot->Number = 0;
    slot->State.store(SlotState::Ready, std::memory_order_release);
    latestCapture.store(uint32_t(slot - captureSlots.data()) + 1, std::memory_order_release);
}

int64_t watchRest(CaptureWorker& w, int64_t nowMs) {
    const int64_t rested = nowMs - w.SinceMs;
    if (rested < captureRestMs) return std::min(capturePollMs, captureRestMs - rested);
    w.Stage = CaptureStage::Settled;
    w.FirstReadMs = nowMs;
    if (!spotAllowed(w)) return captureIdleMs;
    w.Area = patchArea(w.X, w.Y, w.Dpi, virtualArea());
    if (w.Area.Read.Width == 0 || !readScreenArea(w.Area.Read, w.First)) return captureIdleMs;
    w.FirstReadMs = nowMs;
    w.Stage = CaptureStage::Rereading;
    return captureRereadMs;
}

int64_t readAgain(CaptureWorker& w, int64_t nowMs) {
    const int64_t since = nowMs - w.FirstReadMs;
    if (since < captureRereadMs) return captureRereadMs - since;
    w.Stage = CaptureStage::Settled;
    if (!readScreenArea(w.Area.Read, w.Second)) return captureIdleMs;
    // The pointer moved or something was pressed during the reads: they may show either side.
    if (pointerRest.load(std::memory_order_acquire) != w.Rest) return capturePollMs;
    if (std::optional<Patch> patch = makePatch(w.Area, w.First, w.Second))
        publish(w, std::move(*patch));
    return captureIdleMs;
}

// The worker's thread, and how the UI thread tells it to end.
struct CaptureThread {
    std::thread Thread;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;

    void stop() {
        if (!Thread.joinable()) return;
        {
            std::lock_guard lock(Lock);
            Stop = true;
        }
        Wake.notify_all();
        Thread.join();
    }
    // A process that ends in the middle of a recording ends the thread first.
    ~CaptureThread() { stop(); }
};
CaptureThread captureThread;

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void captureLoop() {
    std::unique_lock lock(captureThread.Lock);
    while (!captureThread.Stop) {
        lock.unlock();
        const int64_t waitMs = captureStep(captureWorker, steadyMs());
        lock.lock();
        captureThread.Wake.wait_for(lock, std::chrono::milliseconds(waitMs),
                                    [] { return captureThread.Stop; });
    }
    lock.unlock();
    liveCaptures.fetch_sub(1);
}

// Forgets the last recording's patches; the worker must not run.
void resetCapture() {
    for (CaptureSlot& slot : captureSlots) {
        slot.State.store(SlotState::Free, std::memory_order_relaxed);
        slot.Picture = Look{};
        slot.Number = 0;
    }
    latestCapture.store(0, std::memory_order_relaxed);
    pointerAt.store(0, std::memory_order_relaxed);
    pointerRest.store(0, std::memory_order_relaxed);
    notedX = notedY = 0;
    notedRest = 0;
    captureWorker = CaptureWorker{};
    recLooks.clear();
    claimedLooks = 0;
    looksLost = false;
    lastPresses.fill(Event{});
    doubleClick = doubleClickSpan();
}

// Without a thread for it the recording goes on, its presses without looks.
void startCapture() {
    if (!captureOnThread) return;
    captureThread.Stop = false;
    liveCaptures.fetch_add(1);
    try {
        captureThread.Thread = std::thread(captureLoop);
    } catch (const std::system_error&) {
        liveCaptures.fetch_sub(1);
    }
}

}  // namespace

int64_t captureStep(CaptureWorker& w, int64_t nowMs) {
    const uint32_t rest = pointerRest.load(std::memory_order_acquire);
    if (rest != w.Rest) {
        const uint64_t at = pointerAt.load(std::memory_order_relaxed);
        w.Rest = rest;
        w.X = int32_t(uint32_t(at >> 32));
        w.Y = int32_t(uint32_t(at));
        w.SinceMs = nowMs;
        w.Stage = rest ? CaptureStage::Watching : CaptureStage::Settled;
        return capturePollMs;
    }
    try {
        switch (w.Stage) {
            case CaptureStage::Settled:
                // What lies under a pointer at rest can change (a dialog opens under it): a
                // long rest is looked at again, and a press takes the newest patch.
                if (rest == 0 || nowMs - w.FirstReadMs < captureRefreshMs) return captureIdleMs;
                return watchRest(w, nowMs);
            case CaptureStage::Watching: return watchRest(w, nowMs);
            case CaptureStage::Rereading: return readAgain(w, nowMs);
        }
    } catch (const std::exception&) {  // memory ran out: no patch for this rest
        w.Stage = CaptureStage::Settled;
    }
    return captureIdleMs;
}

void keepClaimedLooks() {
    // Claims are numbered in the order made, and every claimed slot waits here for its turn.
    for (uint32_t next = uint32_t(recLooks.size()) + 1;; ++next) {
        CaptureSlot* claimed = nullptr;
        for (CaptureSlot& slot : captureSlots)
            if (slot.State.load(std::memory_order_acquire) == SlotState::Claimed &&
                slot.Number == next)
                claimed = &slot;
        if (!claimed) return;
        if (!looksLost) {
            try {
                recLooks.push_back(std::move(claimed->Picture));
            } catch (const std::bad_alloc&) {
                looksLost = true;  // the presses after the last look kept have none
            }
        }
        claimed->Picture = Look{};
        claimed->State.store(SlotState::Free, std::memory_order_release);
    }
}

LookList recordedLooks() {
    return std::exchange(recLooks, LookList{});
}

bool startRecording(bool withMoves) {
    captureThread.stop();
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
    keysDown.fill(false);
    heldBack.fill(std::nullopt);
    forgetTargets();
    resetCapture();
    // Where the pointer rests as the recording begins, before any hook can note a move: a click
    // made there without a move first gets its look too.
    if (POINT at{}; sys::GetCursorPos && sys::GetCursorPos(&at)) notePointer(at.X, at.Y);
    if (installHooks()) {
        startCapture();
        return true;
    }
    recording = false;
    removeUnusedHooks();
    return false;
}

EventList stopRecording() {
    recording = false;
    captureThread.stop();
    removeUnusedHooks();
    keepClaimedLooks();
    readKeyControls();
    EventList list = joinEvents(recEvents);
    for (Event& e : list)
        if (e.Kind == EventKind::Down && e.Aside > recLooks.size()) e.Aside = 0;
    // The patches that no press took go with the recording.
    for (CaptureSlot& slot : captureSlots) {
        slot.Picture = Look{};
        slot.State.store(SlotState::Free, std::memory_order_relaxed);
    }
    latestCapture.store(0, std::memory_order_relaxed);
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
    notePointer(x, y);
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
            endRest();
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

// The modifiers held down as the recording saw them, before the key being recorded.
HeldModifiers heldModifiers() {
    return {keysDown[vk::LeftWin] || keysDown[vk::RightWin],
            keysDown[vk::Control] || keysDown[vk::LeftControl] || keysDown[vk::RightControl],
            keysDown[vk::Alt] || keysDown[vk::LeftAlt] || keysDown[vk::RightAlt]};
}

// Ctrl and Alt are held back over the program's own window, one of each, in the order pressed.
bool heldBackKind(uint16_t vk) {
    const HeldModifiers m = modifierOf(vk);
    return m.Ctrl || m.Alt;
}
bool sameKind(uint16_t a, uint16_t b) {
    const HeldModifiers x = modifierOf(a), y = modifierOf(b);
    return x.Ctrl == y.Ctrl && x.Alt == y.Alt;
}

// The held-back key of a code, or of its kind (any Ctrl, any Alt) with `anyOfKind`.
std::optional<HeldBackKey>* heldBackFor(size_t k, bool anyOfKind) {
    for (auto& h : heldBack) {
        if (!h) continue;
        const size_t held = h->Rec.VkCode & 0xFF;
        if (held == k || (anyOfKind && sameKind(uint16_t(held), uint16_t(k)))) return &h;
    }
    return nullptr;
}

// Gives the key a slot after the ones taken; false when one of its kind is already held back.
bool holdBack(const KBDLLHOOKSTRUCT& rec, int64_t t) {
    if (heldBackFor(rec.VkCode & 0xFF, true)) return false;
    for (auto& h : heldBack) {
        if (h) continue;
        h = HeldBackKey{rec, t};
        return true;
    }
    return false;
}

void forgetHeldBack(std::optional<HeldBackKey>& slot) {
    slot.reset();
    if (!heldBack[0] && heldBack[1]) std::swap(heldBack[0], heldBack[1]);
}

// A Ctrl or an Alt pressed while the program's own window is in front waits for the next key:
// with a shortcut of the system (Alt+Tab, Ctrl+Esc) it leaves the program and is recorded
// before it, in the order pressed; with any other key it was meant for the program, and it is
// left out with its release.
void settleHeldBack(bool shortcut) {
    for (auto& h : heldBack) {
        if (!h) continue;
        const size_t k = h->Rec.VkCode & 0xFF;
        if (shortcut) {
            appendKey(EventKind::KDown, h->T, h->Rec);
            recordedKeys[k] = true;
        } else {
            swallowedKeys[k] = true;
        }
        h.reset();
    }
}

// Keys typed into the program's own window (Tab to a button, Space on it) are left out as
// clicks on it are; a release only when its press was, so that a key pressed in another
// program and released over this one is not left held in the macro. A shortcut of the system
// names no window and is recorded wherever it is pressed.
void recordKey(const KBDLLHOOKSTRUCT& rec, bool isPress) {
    const size_t k = rec.VkCode & 0xFF;
    const bool repeat = keysDown[k] && isPress;
    keysDown[k] = isPress;
    if (!isPress) {
        recordedKeys[k] = false;
        if (auto* held = heldBackFor(k, false)) {
            forgetHeldBack(*held);  // a lone one, meant for the program
            return;
        }
        if (std::exchange(swallowedKeys[k], false)) return;
        appendKey(EventKind::KUp, msSinceStart(), rec);
        return;
    }
    if (swallowedKeys[k]) return;       // a repeat of a press that was left out
    if (heldBackFor(k, false)) return;  // its repeat
    keysDown[k] = false;                // what was held before this press
    const bool shortcut = globalShortcut(uint16_t(rec.VkCode), heldModifiers());
    keysDown[k] = true;
    const int64_t t = msSinceStart();
    HWND front = shortcut ? nullptr : sys::GetForegroundWindow();
    if (ownWindow(front)) {
        if (heldBackKind(uint16_t(rec.VkCode)) && !repeat && holdBack(rec, t)) return;
        settleHeldBack(false);
        swallowedKeys[k] = !recordedKeys[k];
        return;
    }
    settleHeldBack(shortcut);
    recordedKeys[k] = true;
    if (!shortcut) {
        noteTarget(front, t);
        noteKeyControl(front, t);
    }
    appendKey(EventKind::KDown, t, rec);
    notePressRecorded(EventKind::KDown, t);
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
            if (isPress && !lonePressChangesNothing(rec.VkCode)) endRest();
            recordKey(rec, isPress);
        }
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace dubrik
