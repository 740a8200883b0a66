// The recorder: the two system-wide low-level hooks and the turning of their records into
// events, and the capture worker that keeps what the spot of each click looked like.
// Everything but the worker runs on the UI thread; the system calls the hook procedures on
// that thread while it waits for messages, so the recording state needs no lock. The worker
// has a thread of its own while a recording runs, and meets the hooks and the UI thread only
// in the pointer's note and the capture slots below, through atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "macro.h"
#include "screen.h"
#include "target.h"
#include "win32.h"

namespace dubrik {

extern HHOOK mouseHook;
extern HHOOK kbdHook;
extern HOOKPROC mouseCB;
extern HOOKPROC kbdCB;

// The events of a running recording, in blocks of a fixed size chained one after the other.
// An append never moves what is already held, so a hook call costs the same at the ten
// millionth event as at the first (a hook that keeps the system waiting for more than its
// timeout is removed without a word); the blocks are joined into one list once, at the stop.
inline constexpr size_t eventBlockSize = 4096;
struct EventBlock {
    EventBlock* Next = nullptr;
    size_t Used = 0;
    Event Items[eventBlockSize];
};
struct EventChain {
    EventBlock* First = nullptr;
    EventBlock* Last = nullptr;
    EventBlock* Spare = nullptr;  // the next block, made ready outside the hooks
    size_t Count = 0;
    bool OutOfMemory = false;  // a block could not be had: nothing more is appended
};

// Where the blocks come from: the heap, or a test's stand-in. Gives null when memory has run
// out; never throws, since an exception must not leave a hook procedure.
extern void* (*allocBlock)(size_t bytes);

// Makes the next block ready, so that the hooks need not ask the system for memory: at the
// start of a recording and at every tick of its status timer (a block lasts more than 4 s
// of a 1000 Hz mouse). When memory is short it leaves the hook to try again.
void prepareBlock(EventChain& chain);
// A new zeroed event at the end of the chain; null when memory ran out.
Event* appendEvent(EventChain& chain);
// One list of every event in order; the chain is left empty and its blocks freed one by one
// as they are copied.
EventList joinEvents(EventChain& chain);
void clearEvents(EventChain& chain);

extern bool recording;
extern bool recWithMoves;
extern std::chrono::steady_clock::time_point recStart;
extern EventChain recEvents;
extern int32_t lastX;
extern int32_t lastY;
// For buttons 1 to 5: a press on the program's own window was left out, its release is due.
extern std::array<bool, 6> swallowed;
// The same for keys, by the low byte of the virtual-key code: a key pressed while a window of
// this process was in front was left out, and so will be its repeats and its release.
extern std::array<bool, 256> swallowedKeys;
// Keys whose recorded press has not been released yet: a repeat of such a key while this
// process is in front is left out, but its release is recorded, since the press needs it.
extern std::array<bool, 256> recordedKeys;
// The keys down as the recording saw them (outside its own hotkeys), to tell the shortcuts of
// the system; and a Ctrl or an Alt pressed while this process was in front, held back until
// the next key: with it, a shortcut of the system (Ctrl+Esc, Alt+Tab) may be begun over this
// window.
extern std::array<bool, 256> keysDown;
struct HeldBackKey {
    KBDLLHOOKSTRUCT Rec;
    int64_t T = 0;
};
extern std::array<std::optional<HeldBackKey>, 2> heldBack;  // in the order pressed

// For Esc and F10: a physical press that stopped a playback was consumed, and so will be its
// release (and the repeats before it), even when the playback has ended meanwhile.
extern std::array<bool, 2> stopKeyDown;

// The flag of a consumed stop key whose release never came is forgotten once no event of
// that key has arrived for stopKeyForgetMs; a timer of the main window looks every
// stopKeyCheckMs while a flag is set. A key held down is quiet until it starts to repeat, after
// the keyboard's repeat delay (up to about 1 s), so the flag outlives that delay by a margin;
// the repeats that follow come far closer together than the margin.
inline constexpr uintptr_t timerStopKey = 2;
inline constexpr uint64_t stopKeyMarginMs = 500;
extern uint64_t stopKeyForgetMs;  // read again whenever the keyboard hook is put in
inline constexpr UINT stopKeyCheckMs = 250;
// The keyboard's repeat delay as the user set it, (setting + 1) x 250 ms; the longest, 1000 ms,
// when it cannot be read.
uint64_t keyboardDelayMs();
// When each stop key's last event arrived (GetTickCount64).
extern std::array<uint64_t, 2> stopKeySeenMs;

// Posted by the keyboard hook when it has consumed the release of a stop key after the
// playback ended: the hook is no longer needed.
inline constexpr UINT msgStopKeyUp = WM_APP + 3;

// Both hooks, for a recording; true when both are in place. Each is installed afresh.
bool installHooks();
// The keyboard hook alone, afresh, for the stop keys of a playback: a mouse hook would make
// every synthesised mouse input wait for the UI thread.
bool installKbdHook();
void removeHooks();
// Clears the flags of consumed stop keys: at the next Play, or before the disk is touched.
void forgetStopKeys();
// Removes both hooks and forgets the stop keys, whose releases no hook is left to keep.
void dropHooks();
// On the stop-key timer: forgets the flags of keys quiet for stopKeyForgetMs, and the
// keyboard hook with them when nothing else needs it.
void expireStopKeys();
// Outside a recording and a playback: forgets the stop keys and removes the hooks, so that no
// key of the user waits for a UI thread that is writing to the disk.
void quietHooksForDisk();
// Removes the hooks that nothing needs: the mouse hook outside a recording; the keyboard hook
// outside a recording and a playback, unless the release of a stop key that it consumed is due.
void removeUnusedHooks();
// Installs the hooks and starts the capture worker.
bool startRecording(bool withMoves);
// Ends the recording: stops and joins the capture worker, and hands over the events, rebased
// so that the first is at 0 ms; each press's look is in recordedLooks().
EventList stopRecording();
// Whether the point lies on a window of this process.
bool onOwnWindow(int32_t x, int32_t y);
LRESULT DUBRIK_WINAPI mouseProc(int nCode, WPARAM wParam, LPARAM lParam);
void recordMouse(UINT message, const MSLLHOOKSTRUCT& rec);
LRESULT DUBRIK_WINAPI kbdProc(int nCode, WPARAM wParam, LPARAM lParam);

// --- What the spot of a click looked like ---
//
// A button press keeps a patch of the screen around its point as it looked just before (a
// Look), for the playback to wait until the spot looks so again. The hooks never read the
// screen: a read costs about a display frame, and a hook that keeps the system waiting is
// removed without a word. Who does what:
// - The hooks note where the pointer is and count its rests (pointerAt, pointerRest); the first
//   rest is where the pointer lay as the recording began (GetCursorPos). A rest ends when the
//   pointer moves, and at every button, wheel turn or key (but a lone modifier) seen while
//   recording, since each may change what lies under the pointer.
// - The capture worker, a thread of its own from startRecording to the end of the recording,
//   reads the area around the pointer once it has rested captureRestMs, reads it again
//   captureRereadMs later, and when the rest has gone on makes the patch (makePatch masks what
//   changed between the reads) in a capture slot that it owns, then marks the slot Ready and
//   names it the latest. A long rest is read again every captureRefreshMs (a dialog may open
//   under a pointer that does not move), and a press takes the newest patch; between the reads
//   a pointer at rest costs a look at two atomics every captureIdleMs.
// - A press recorded by the hook claims the latest slot, Ready to Claimed in one
//   compare-and-swap, and keeps it when it was taken at the press's point during the current
//   rest; the event's Aside gets the look's number, in the order claimed. Nothing is copied and
//   no memory asked for. The worker takes a Ready slot for a new patch with the same
//   compare-and-swap, so that the two never both own one.
// - The UI thread, at the status timer's tick and at the stop, moves the claimed slots' patches
//   into the recording's looks in the order claimed, and frees the slots.
// What waits is bounded by the slots: while every one is claimed and not yet moved, the
// worker takes no patch. No patch is taken over a window of this process or a password box,
// nor kept for the second press of a double-click.
// With the patch the worker keeps what the press acts on: the child control under the point (its
// class and ID) and a coarse picture of the whole window (a Scene), read after the patch.

inline constexpr int64_t captureRestMs = 40;      // the pointer this long at rest before a read
inline constexpr int64_t captureRereadMs = 20;    // between the two reads of one patch
inline constexpr int64_t capturePollMs = 10;      // the worker's look while the pointer moves
inline constexpr int64_t captureIdleMs = 25;      // ...and once the rest's patch is settled
inline constexpr int64_t captureRefreshMs = 250;  // a rest's spot is read again this often
inline constexpr size_t captureSlotCount = 8;

// The pointer as the hooks last noted it: x in the high half, y in the low; and the count of
// its rests, 0 before the first note. The hook writes the point before the count (release),
// the worker reads the count (acquire) before the point: a point read with the count of the
// rest before it is the next rest's, and only ever costs that rest its patch.
extern std::atomic<uint64_t> pointerAt;
extern std::atomic<uint32_t> pointerRest;

enum class SlotState : uint32_t {
    Free,     // the UI thread has emptied it
    Writing,  // the worker owns it
    Ready,    // a patch that no press took (yet)
    Claimed,  // a press took it; the UI thread moves it into the looks
};
// A slot's other members belong to whoever its state gives it to: they are written only by
// that owner, and handed on by the release and acquire of the state.
struct CaptureSlot {
    std::atomic<SlotState> State{SlotState::Free};
    uint32_t Rest = 0;  // the rest and the point the patch was taken at
    int32_t X = 0;
    int32_t Y = 0;
    Look Picture;
    uint32_t Number = 0;  // 1 + the index among the recording's looks, given by the claim
};
extern std::array<CaptureSlot, captureSlotCount> captureSlots;
// 1 + the index of the slot the worker filled last, 0 for none.
extern std::atomic<uint32_t> latestCapture;

// What the worker is doing for the rest it watches.
enum class CaptureStage : uint8_t {
    Settled,    // no rest yet, or its patch taken or refused: nothing to do till the next
    Watching,   // waiting for the rest to last captureRestMs
    Rereading,  // the first read held, the second due
};
// The worker's own state, touched by nothing else.
struct CaptureWorker {
    uint32_t Rest = 0;
    int32_t X = 0;
    int32_t Y = 0;
    int64_t SinceMs = 0;  // when the worker first saw the rest
    int64_t FirstReadMs = 0;
    CaptureStage Stage = CaptureStage::Settled;
    PatchArea Area;
    uint32_t Dpi = 0;
    std::vector<uint8_t> First, Second;  // the two reads, kept from patch to patch
    // The window under the point at the first read, and the child control there (null when the
    // point lies on the top-level window itself); the scene's samples, kept like the reads.
    HWND Root = nullptr;
    HWND Control = nullptr;
    std::vector<uint8_t> Samples;
};
extern CaptureWorker captureWorker;

// One step of the worker at nowMs on its clock (any monotonic ms): looks at the pointer's note,
// reads or publishes what is due, and gives the ms to wait before the next step. Never throws.
int64_t captureStep(CaptureWorker& w, int64_t nowMs);
// Whether startRecording gives the worker a thread of its own, which runs captureStep over
// the steady clock until the recording ends. A test clears it and calls captureStep itself,
// on its own thread and its own clock.
extern bool captureOnThread;
// The worker's threads that have not finished yet: counted up as one is started, down as its
// very last act. Every end of a recording joins its thread, which leaves 0.
extern std::atomic<uint32_t> liveCaptures;
// On the UI thread, at the status timer's tick and at the stop: moves the claimed patches into
// the recording's looks and frees their slots.
void keepClaimedLooks();
// The looks of the last recording, handed over once: a "down" event's Aside of its stop is
// 1 + the index of its look here. When memory for the list ran out, the presses after the
// last kept look have none.
LookList recordedLooks();

}  // namespace dubrik
