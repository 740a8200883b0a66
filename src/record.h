// The recorder: the two system-wide low-level hooks and the turning of their records into
// events. Everything here runs on the UI thread; the system calls the hook procedures on
// that thread while it waits for messages, so the recording state needs no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "macro.h"
#include "win32.h"

namespace dubrik {

// Carried in the extra-info word of every input that the program synthesises, so that the
// hooks never record the program's own output.
inline constexpr uint64_t injectMarker = 0x44756272696B2101;  // "Dubrik!" and a version byte

extern HHOOK mouseHook;
extern HHOOK kbdHook;
extern HOOKPROC mouseCB;
extern HOOKPROC kbdCB;

extern bool recording;
extern bool recWithMoves;
extern std::chrono::steady_clock::time_point recStart;
extern EventList recEvents;
extern int32_t lastX;
extern int32_t lastY;
// For buttons 1 to 5: a press on the program's own window was left out, its release is due.
extern std::array<bool, 6> swallowed;

bool installHooks();
void removeHooks();
bool startRecording(bool withMoves);
// Ends the recording and hands over its events, rebased so that the first is at 0 ms.
EventList stopRecording();
// Whether the point lies on a window of this process.
bool onOwnWindow(int32_t x, int32_t y);
LRESULT DUBRIK_WINAPI mouseProc(int nCode, WPARAM wParam, LPARAM lParam);
void recordMouse(UINT message, const MSLLHOOKSTRUCT& rec);
LRESULT DUBRIK_WINAPI kbdProc(int nCode, WPARAM wParam, LPARAM lParam);

}  // namespace dubrik
