// The player: input synthesis with the record of held keys and buttons, and the playback
// task with its clock and its wait. startPlayback, virtualScreen and optOutOfPowerThrottling run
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
#include "target.h"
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
    // The targets that the macro's "focus" events name; null when it has none.
    std::shared_ptr<const TargetList> Targets;
    // Our window stays above all others: a click that it covers cannot be waited for.
    bool Topmost = false;
    // The looks of the macro's button presses, and whether a press waits until its spot looks
    // as recorded.
    std::shared_ptr<const LookList> Looks;
    bool WaitForLooks = true;
};

// 0 or 1. `playing` is set by startPlayback and cleared by the task just before msgDone;
// `stopReq` is cleared by startPlayback and set by whoever wants the playback to stop.
extern std::atomic<uint32_t> playing;
extern std::atomic<uint32_t> stopReq;
// The value of `stopReq` when the lock of the workstation asked for the stop; 1 is any other.
inline constexpr uint32_t stopForLock = 2;
// 1 from the main window's creation until its destruction, written by the UI thread. The task
// posts its reports only while it is set: it may not ask IsWindow about a window of another
// thread, whose handle Windows may have given to another program's window meanwhile.
extern std::atomic<uint32_t> windowAlive;
// The playback tasks whose thread has not finished yet. Each task counts itself down as its
// very last act, after it has given back everything it took from the system.
extern std::atomic<uint32_t> liveTasks;

inline constexpr UINT msgProgress = WM_APP + 1;  // wParam pass from 1, lParam events sent
// wParam a StopReason, 0 when it ran to its end; lParam, for the stops at a window, the index
// of the "focus" event whose press could not be made.
inline constexpr UINT msgDone = WM_APP + 2;
// A wait for the window of a press that lasts longer than waitShownNs: wParam waitWindow when
// it passes that, waitOwnWindow while a window of this program lies over the point, waitLook
// while the window is there but the press's spot does not look as recorded (again whenever
// the cause changes), waitAnswer while its program has not answered the click before, waitBusy
// while it is busy, waitControl while a key's window is in front but the focus is not in its
// control, 0 when the press may go; lParam the index of the "focus" event that names the
// window.
inline constexpr UINT msgWaiting = WM_APP + 4;
inline constexpr WPARAM waitWindow = 1, waitOwnWindow = 2, waitLook = 3, waitAnswer = 4,
                        waitBusy = 5, waitControl = 6;

// Why a playback ended, as msgDone's wParam. One reason a playback: the first that happened.
enum class StopReason : uint32_t {
    None = 0,      // it ran to its end
    User = 1,      // Stop, F10, Esc, closing the window or the end of the session
    Refused = 2,   // Windows inserted less input than it was given
    NoWindow = 3,  // the window of a press did not come within targetTimeoutNs
    // A window of this process lies under the point of a click: at once when it stays above
    // all others, else after targetTimeoutNs, as for any window in the way.
    OwnWindow = 4,
    Elevated = 5,    // the window of a press belongs to a program of a higher integrity level
    NotInFront = 6,  // as NoWindow, though a window of that name was open all along
    NoLook = 7,      // the window was there, but the press's spot never looked as recorded
    NoAnswer = 8,    // the program never answered the click before the press
    Busy = 9,        // the program stayed busy
    NoControl = 10,  // a key's window was in front, but the focus never in the control it names
    Locked = 11,     // the workstation was locked: input would go to the lock screen
};

// Set by the task when it posts a progress report, cleared by the window when it handles one:
// a report is posted only when the previous one has been handled, so that a playback never
// fills the window's message queue (10,000 posted messages) however fast its events come.
extern std::atomic<uint32_t> progressPending;

inline constexpr int64_t leadInNs = 400'000'000;
inline constexpr int64_t stopCheckNs = 15'000'000;
// A press waits for the window it was recorded on, looking again every stopCheckNs; the user
// is told of a wait longer than waitShownNs, and the playback stops after targetTimeoutNs of
// waiting with a window in front (a locked screen is not the program being slow). Our own
// window over the point of a click is waited on the same way: the program may yet open over it.
inline constexpr int64_t waitShownNs = 500'000'000;
// The longest spin of a wait without a precise timer: a rest longer than this is slept as one
// more whole millisecond, up to that much late, since no finer wait exists there.
inline constexpr int64_t spinNs = 200'000;
// How many recent wakes of the timer decide its lead and whether it is kept.
inline constexpr size_t timerWindow = 16;
// The lead covers how late the timer wakes at this rank of its recent wakes (the 13th of 16),
// so that a few wakes delayed by preemption move it no more than the typical ones do...
inline constexpr size_t timerLeadRank = 12;
// ...plus this margin, and never more than maxTimerLeadNs, which bounds the spin of a wait.
inline constexpr int64_t timerMarginNs = 50'000;
inline constexpr int64_t maxTimerLeadNs = 500'000;
// A timer whose median wake is later than this is no better than the sleep of whole
// milliseconds (which ends on average half a millisecond late) and is given up.
inline constexpr int64_t coarseTimerNs = 500'000;

// At start-up: asks Windows to honour this process's timer resolution and not to slow it down
// to save power, even while its window is minimised, hidden or behind others. Two calls, since
// a system that refuses one policy (Windows 10 may refuse the timer-resolution one) may still
// take the other; refusals are ignored.
void optOutOfPowerThrottling();

// The playback thread's priority for its life: above every thread of normal priority, so that a
// wake is not queued behind them, and below the time-critical level, so that a spin never
// keeps the UI thread (and the keyboard hook, which must see Esc) from a core for long.
inline constexpr int playbackPriority = THREAD_PRIORITY_HIGHEST;
void raisePlaybackPriority();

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
    bool buttonsUp() const;  // no button held: no drag going on
};

// Adds what `from` holds to `into`, `from`'s press winning for a key or button in both.
void adoptHeld(held& into, const held& from);
// The task hands over what it still holds when it ends; the UI thread takes it, to try the
// releases again once its hooks are gone. Guarded by a lock: they meet once a playback. The
// record and its lock are never destroyed, so that a task still ending while the process
// exits cannot reach them half torn down.
void handOverHeld(const held& h);
held takeHandedOver();
// The pictures of a press that stopped the playback because its spot never looked as recorded,
// handed by the task to the window, which takes them with the end report.
void handOverMissedSpot(SpotPictures pictures);
std::optional<SpotPictures> takeMissedSpot();

// The pause between two passes of a count of seconds: none for 0 or less; one beyond the range
// of a span in ns is held at the longest one.
int64_t pauseSpanNs(int64_t pauseSec);

// When an event of time t ms is due after its pass began, at the given speed: t is divided
// by the speed first, then scaled to ns and truncated.
int64_t deadlineNs(int64_t t, double speed);

// The task's high-resolution waitable timer, null when the system offers none or none that
// keeps its word. A wait asks it to fire LeadNs before its end and spins the rest. How late
// each of its last timerWindow wakes came decides the lead, which shrinks as well as grows, and
// whether the timer is kept at all.
struct WaitTimer {
    HANDLE Handle = nullptr;
    int64_t LeadNs = 0;
    std::array<int64_t, timerWindow> Late{};  // ns, the oldest overwritten first
    size_t Next = 0;
};

// Creates the timer and judges it from a few short waits (on playClock).
WaitTimer openWaitTimer();
void closeWaitTimer(WaitTimer& timer);
// The lead for a timer whose recent wakes came this late; 0 (give it up) when their median is
// later than coarseTimerNs.
int64_t timerLeadNs(const std::array<int64_t, timerWindow>& late);
// Notes how late a wake of the timer came and sets its lead from the last ones; closes a timer
// that has become no better than the sleep.
void noteTimerWake(WaitTimer& timer, int64_t lateNs);
// Waits at most about ns (0 < ns <= stopCheckNs): on the timer up to its lead before the end,
// else with the sleep of whole milliseconds; the end is spun, at most spinNs without a timer.
void waitFor(WaitTimer& timer, int64_t ns);

// The real ways for the wait to let time pass without its timer: a sleep of whole
// milliseconds, and one step of a spin towards a point ns away (the caller looks at the clock
// again after it).
void sleepMs(int64_t ms);
void spinStep(int64_t ns);

// The clock and the wait of the playback task, in ns on one monotonic scale. The real ones
// unless a test puts a virtual clock in their place to run the task in virtual time: either a
// whole Wait of its own, or the real wait over its own sleep and spin.
struct PlayClock {
    int64_t (*Now)();
    void (*Wait)(WaitTimer& timer, int64_t ns);
    void (*SleepMs)(int64_t ms) = sleepMs;
    void (*Spin)(int64_t ns) = spinStep;
};
int64_t steadyNowNs();
extern PlayClock playClock;

// False, with `playing` left clear, when the system gives no thread for the task.
bool startPlayback(HWND window, std::shared_ptr<const EventList> events, playOpts opts);
// The virtual screen as a playback last read it. Monitors come and go, and a dock or a game
// changes the layout, while a playback runs: the screen is read again after a slice of a wait
// once screenRecheckNs has passed since the last reading. Reading it after every slice cost a
// quarter of the playing thread's CPU under Wine at moves 8 ms apart.
struct LiveScreen {
    screenBox Box;
    int64_t ReadAtNs = 0;  // on playClock
};
inline constexpr int64_t screenRecheckNs = 50'000'000;
void readScreen(LiveScreen& screen);
void recheckScreen(LiveScreen& screen);

// True when the deadline (on playClock) was reached, false when a stop was requested first.
// With a screen, it is checked again (recheckScreen) after every slice of the wait.
// With lateNs, how late past the deadline it saw the clock when it returned true.
bool sleepUntil(int64_t deadline, WaitTimer& timer, LiveScreen* screen = nullptr,
                int64_t* lateNs = nullptr);
void playLoop(HWND window, std::shared_ptr<const EventList> events, playOpts opts);

}  // namespace dubrik
