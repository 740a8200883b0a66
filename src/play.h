// The player: input synthesis with the record of held keys and buttons, and the playback
// task with its clock and its wait. startPlayback, virtualScreen and ignoreTimerThrottling run
// on the UI thread; everything else runs on the playback thread, which talks to the UI thread
// only through `playing`, `stopReq` and two posted messages.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "macro.h"
#include "win32.h"

namespace dubrik {

struct screenBox {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;

    struct Abs {
        int32_t dx;
        int32_t dy;
    };
    // A desktop point in the 0..65535 units of absolute input over the virtual desktop.
    Abs abs(int32_t x, int32_t y) const;
};

screenBox virtualScreen();

struct playOpts {
    int64_t Repeat = 1;
    bool Loop = false;
    double Speed = 1.0;
    int64_t Pause = 0;  // ns between two passes; none when 0 or less
};

// 0 or 1. `playing` is set by startPlayback and cleared by the task just before msgDone;
// `stopReq` is cleared by startPlayback and set by whoever wants the playback to stop.
extern std::atomic<uint32_t> playing;
extern std::atomic<uint32_t> stopReq;

inline constexpr UINT msgProgress = WM_APP + 1;  // wParam pass from 1, lParam events sent
inline constexpr UINT msgDone = WM_APP + 2;      // wParam a StopReason, 0 when it ran to its end

// Why a playback ended, as msgDone's wParam. One reason a playback: the first that happened.
enum class StopReason : uint32_t {
    None = 0,     // it ran to its end
    User = 1,     // Stop, F10, Esc, closing the window or the end of the session
    Refused = 2,  // Windows inserted less input than it was given
};

// Set by the task when it posts a progress report, cleared by the window when it handles one:
// a report is posted only when the previous one has been handled, so that a playback never
// fills the window's message queue (10,000 posted messages) however fast its events come.
extern std::atomic<uint32_t> progressPending;

inline constexpr int64_t leadInNs = 400'000'000;
inline constexpr int64_t stopCheckNs = 15'000'000;
// The end of a wait that is spun rather than slept, beyond what the timer is measured to
// overshoot.
inline constexpr int64_t spinNs = 200'000;
// A timer that overshoots a short wait by more than this is no better than the sleep.
inline constexpr int64_t coarseTimerNs = 500'000;

// At start-up: asks Windows 11 to keep the timer resolution of this process even while its
// window is minimised or hidden. Older systems lack or refuse the call; that is ignored.
void ignoreTimerThrottling();

// Each returns whether Windows inserted the input. It inserts none on the secure desktop
// (Ctrl+Alt+Del, a consent prompt, a locked screen); input to a window of higher integrity is
// dropped without a sign.
bool sendMouse(DWORD flags, int32_t dx, int32_t dy, DWORD data);
bool sendKey(uint16_t vk, uint16_t scan, bool ext, bool up);

struct ButtonFlags {
    DWORD flag;
    DWORD data;
};
ButtonFlags btnFlags(int64_t btn, bool pressed);

// The keys and buttons that one playback holds down. Private to its task, until the task
// hands what Windows would not let go of to the UI thread.
struct held {
    std::vector<Event> keys;                      // the last press of each virtual key
    std::array<std::optional<Event>, 6> buttons;  // the last press of buttons 1 to 5

    // False when Windows did not take the input: a press that was refused is not held, a
    // release that was refused leaves its key or button held.
    bool send(const screenBox& box, const Event& e);
    // True when every release was taken; what was refused stays held.
    bool releaseAll(const screenBox& box);
    bool empty() const;
};

// Adds what `from` holds to `into`, `from`'s press winning for a key or button in both.
void adoptHeld(held& into, const held& from);
// The task hands over what it still holds when it ends; the UI thread takes it, to try the
// releases again once its hooks are gone. Guarded by a lock: they meet once a playback.
void handOverHeld(const held& h);
held takeHandedOver();

// When an event of time t ms is due after its pass began, at the given speed: t is divided
// by the speed first, then scaled to ns and truncated.
int64_t deadlineNs(int64_t t, double speed);

// The task's high-resolution waitable timer, null when the system offers none or none that
// keeps its word. A wait asks it to fire LeadNs before its end and spins the rest; the lead
// grows when the timer wakes later than that, and the timer is given up when it wakes as
// coarsely as the sleep.
struct WaitTimer {
    HANDLE Handle = nullptr;
    int64_t LeadNs = 0;
};

// Creates the timer and measures how late it wakes from a short wait (on playClock).
WaitTimer openWaitTimer();
void closeWaitTimer(WaitTimer& timer);
// The lead for a timer that overshot a short wait by overshootNs; 0 (do not use it) when
// that is more than coarseTimerNs.
int64_t timerLeadNs(int64_t overshootNs);
// Waits at most about ns (0 < ns <= stopCheckNs): on the timer up to its lead before the
// end, else with the sleep of whole milliseconds; a span too short for either is left to the
// caller to spin. Measures each wake of the timer against the lead (on playClock).
void waitFor(WaitTimer& timer, int64_t ns);

// The clock and the wait of the playback task, in ns on one monotonic scale. The real ones
// unless a test puts a virtual clock in their place to run the task in virtual time.
struct PlayClock {
    int64_t (*Now)();
    void (*Wait)(WaitTimer& timer, int64_t ns);
};
int64_t steadyNowNs();
extern PlayClock playClock;

// False, with `playing` left clear, when the system gives no thread for the task.
bool startPlayback(HWND window, std::shared_ptr<const EventList> events, playOpts opts);
// True when the deadline (on playClock) was reached, false when a stop was requested first.
// With a box, the virtual screen is read again after every slice of the wait: monitors come
// and go, and a dock or a game changes the layout, while a playback runs.
bool sleepUntil(int64_t deadline, WaitTimer& timer, screenBox* box = nullptr);
void playLoop(HWND window, std::shared_ptr<const EventList> events, playOpts opts);

}  // namespace dubrik
