// The recorder: the two system-wide low-level hooks and the turning of their records into
// events. Everything here runs on the UI thread; the system calls the hook procedures on
// that thread while it waits for messages, so the recording state needs no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "macro.h"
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
bool startRecording(bool withMoves);
// Ends the recording and hands over its events, rebased so that the first is at 0 ms.
EventList stopRecording();
// Whether the point lies on a window of this process.
bool onOwnWindow(int32_t x, int32_t y);
LRESULT DUBRIK_WINAPI mouseProc(int nCode, WPARAM wParam, LPARAM lParam);
void recordMouse(UINT message, const MSLLHOOKSTRUCT& rec);
LRESULT DUBRIK_WINAPI kbdProc(int nCode, WPARAM wParam, LPARAM lParam);

}  // namespace dubrik
