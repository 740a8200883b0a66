// What the program knows of the windows that presses are made on.
// Recording: the names of the windows met, in memory set aside before any hook runs, and the
// "focus" events that name them; called by the hooks on the UI thread.
// Playback: the target that the last "focus" event names, the windows met lately with their
// names, and the presses before; a Targets record belongs to one playback task, the only
// thread that calls the functions taking it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "macro.h"
#include "win32.h"

namespace dubrik {

// --- Places ---

// A top-level window's place on the screen, in physical pixels, and the scale it is shown at:
// the DPI of its monitor (0 when unknown), or in files of an earlier version the window's own
// DPI (WindowDpi), which is placed by the same at playback.
struct WindowPlace {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Width = 0;  // 0: the place is not known
    int32_t Height = 0;
    uint32_t MonitorDpi = 0;
    uint32_t WindowDpi = 0;

    bool operator==(const WindowPlace&) const = default;
};
// The place that a "focus" event recorded; Width 0 when it holds none.
WindowPlace placeOf(const Event& focus);
// Where a window lies now and the DPI of its monitor; Width 0 when the system does not tell.
WindowPlace windowPlace(HWND h);
// A point recorded on a window at `then`, on the same spot of that window at `now`. The same
// size and DPI: moved with the window's corner. Another DPI: the distances within the window
// scaled by the ratio of the DPIs (of the monitors when both are known, else of the windows).
// Another size: on each axis the point keeps its distance from the nearer edge of the window (left
// or right, top or bottom), so that title-bar buttons, menus, OK and Cancel and scroll bars are
// found again, and stays inside the window. A point outside the recorded window (the end of a drag
// onto another one) keeps its distance from the nearer edge without being drawn in.
POINT placePoint(int32_t x, int32_t y, const WindowPlace& then, const WindowPlace& now);

// --- Double-clicks ---

// The double-click time and rectangle, as the system says them.
struct DoubleClickSpan {
    int64_t Ms = 0;
    int32_t Width = 0;
    int32_t Height = 0;
};
DoubleClickSpan doubleClickSpan();
// Whether a button press is the second one of a double-click after `first`, the last press of
// the same button: within the double-click time and the rectangle around it. The recorder and
// the playback decide it alike.
bool secondOfDoubleClick(const DoubleClickSpan& d, const Event& first, const Event& e);

// --- Recording ---

// The programs that the presses of a running recording were made on, each named once (see the
// "focus" event). The names live in memory of a fixed size, set aside before any hook runs:
// a hook call never asks for memory. A recording that meets more programs than fit names the
// later ones not at all, and a playback does not wait for them.
inline constexpr size_t maxTargets = 1024;
inline constexpr size_t targetTextBytes = size_t(256) * 1024;
// Where the names of one target lie in the text.
struct TargetSpan {
    uint32_t At = 0;
    uint16_t ExeLen = 0;
    uint16_t ClassLen = 0;
    uint16_t TitleLen = 0;
    uint16_t ControlLen = 0;  // the class of the control named, after the title
    int32_t ControlId = 0;
    int32_t ControlPlace = -1;
};
// The target of the last recorded press: its window, the window that the last "focus" event
// was written for, and that event's entry (1 + the index in the table; noTarget before the
// first).
inline constexpr uint32_t noTarget = UINT32_MAX;
extern HWND lastTargetWindow;
extern HWND lastFocusWindow;
extern uint32_t lastTarget;
extern WindowPlace lastFocusPlace;  // recorded for lastFocusWindow; Width 0 for none
// The names of every target met since the recording started, in the order met.
TargetList recordedTargets();
// At the start of a recording: no target is known.
void forgetTargets();
// Before a press at time t (ms since the start) meant for the top-level window `top` (null
// when unknown): a "focus" event when that window's name differs from the last "focus" event's,
// or when it is another window of the same name. A tooltip under the point `at` of a click is
// looked through to the window beneath it; a key has no point. Before a press with a point the
// "focus" event holds the window's place, and the same window is named again ("same") when it
// has moved or changed its size since its place was last recorded.
// Window handles are compared first; names are looked up only for another handle, and then
// kept by handle and process id.
// A key typed right after a click may name the window that was in front before the click,
// which the clicked window had not replaced yet; one whose window came after the click is
// marked so ("after"), and the playback never gives it to the clicked window.
void noteTarget(HWND top, int64_t t, const POINT* at = nullptr);
// After every press recorded (key, button or wheel), at time t: for a button press, the window
// in front as it was before the press (the hook sees the press before Windows handles it).
void notePressRecorded(EventKind kind, int64_t t);

// Before a key press at time t that noteTarget has just seen, in the window `top` in front:
// the control of that window that has the keyboard focus (GetGUIThreadInfo of the window's thread)
// is named by the last "focus" event when this is the first key after it (written for this key,
// or before a click). When the focus has moved to another control since the last key, or away
// from every control, the key gets a "focus" event of its own, "same" as the one before, with
// that event's place. Only a child window of `top` is a control: a program that
// draws its boxes itself (a browser) has the focus on its one window, and names none.
// In the hook: two calls a key while the focus stays in one control. What names a new control
// (its class, its ID and its place among the window's controls, which walks the window's tree)
// is read off the hook, by readKeyControls, from a queue of fixed size; a control whose names
// could not be read by then (the window gone, the queue full) is named not at all, and its
// keys play as they did before controls were named.
void noteKeyControl(HWND top, int64_t t);
// Reads the names of the controls that noteKeyControl queued, and gives their "focus" events
// their targets. On the UI thread outside the hooks: when the message msgReadControls that
// the hook posts arrives, at the recording's status timer and before the events are joined.
void readKeyControls();
inline constexpr UINT msgReadControls = WM_APP + 8;
inline constexpr size_t controlQueueSize = 32;

// --- Playback ---

// A window whose names were looked up, by handle and process id (a handle that Windows gives
// again to a window of another process is not taken for the old one).
struct NamedWindow {
    HWND Window = nullptr;
    DWORD Pid = 0;
    WindowIdentity Name;
    int64_t Integrity = -1;  // its process's integrity level once asked, 0 when unknown
    uint32_t TitleLook = 0;  // the look that last read its title again
};

// What a press may do now, decided at its first look and again at every look of its wait.
enum class Verdict : uint8_t {
    Go,        // send it now, where placed() puts it
    Wait,      // look again after a slice: its window is not there yet
    WaitOwn,   // the same, while a window of this program lies over its point
    Hover,     // move the pointer to where placed() puts the press, then ask again at once
    WaitLook,  // look again after a slice: the window is there, its spot does not look right yet
    // The playback stops: the window's program runs at a higher integrity level; our own
    // window stays above the point; no window of the name came within targetTimeoutNs; one
    // did, though it never came where the press needed it.
    Elevated,
    OwnWindow,
    NoWindow,
    NotInFront,
    NoLook,  // the window was there, but its spot never looked as it did at the recording
    // Look again after a slice: the window is there, but its program has not yet answered the
    // click before (the recording saw the window change between the two), or it is busy (the
    // wait pointer shows over it, or Windows finds it hung).
    WaitAnswer,
    WaitBusy,
    NoAnswer,  // the program never answered the click before within targetTimeoutNs
    Busy,      // it stayed busy as long
    // A key whose window is in front waits until the focus is in the control it names; the
    // playback stops when it never was within targetTimeoutNs.
    WaitControl,
    NoControl,
};

// A button press with a look waits until what it acts on is ready: its program not busy, the
// control under its placed point the recorded one (visible and enabled), the program's answer to
// the click before it come where the recording saw one, and its spot either looking as recorded
// (two matching reads in a row: a match is read again at once, a mismatch at the next look) or,
// though different, drawn, of its contrast and still over stableNs (on a window without such a
// control, only while the surroundings of the spot look as recorded). The reads begin
// lookAheadNs before its deadline, so that a ready press goes on time even where a read takes a
// display frame and a different spot needs two reads stableNs apart.
inline constexpr int lookMatchesNeeded = 2;
inline constexpr int64_t lookAheadNs = 120'000'000;

// The comparison of a press's spot, kept from look to look: the buffers are made once a
// playback, so that a look asks for no memory (a patch of another DPI is scaled once a press).
struct SpotCheck {
    const LookList* Looks = nullptr;  // of the macro; null: no press waits for its spot
    const Event* Press = nullptr;     // the press that the fields below are for
    Patch Scaled;                     // its look at the DPI of the screen now
    bool Hovered = false;             // the pointer was moved onto its point
    int Matches = 0;                  // matching reads in a row
    std::vector<uint8_t> Bgra, Luma;  // the last read; Luma holds LastRead's pixels
    PatchArea LastRead;               // Read.Width 0 when it failed
    CompareRoom Room;
    // A spot that differs from its look: the read that later ones are held against, since when,
    // where, and the pixels seen moving since; the pixels that held still.
    std::vector<uint8_t> Reference, Moving, Still;
    int64_t ReferenceAt = 0;
    PatchArea ReferenceArea;  // Read.Width 0: none yet
    // The control last found under the placed point, and whether it is the recorded one.
    HWND Control = nullptr;
    bool ControlIsRecorded = false;
    // Whether the recording saw the window change between the click before and this press
    // (asked once a press: -1 not yet).
    int8_t AnswerExpected = -1;
    // The window's scene now, read at most once a look (NowLook), and its samples.
    Scene Now;
    uint32_t NowLook = 0;
    std::vector<uint8_t> Samples;
    // The window as it was just before the last click with a scene was sent, that click's look
    // and window (null when the last click had none).
    Scene BeforeClick;
    const Look* BeforeLook = nullptr;
    const Event* BeforePress = nullptr;
    HWND BeforeWindow = nullptr;
    // The press that last went after its spot was read, and whether its spot then looked
    // different from its look (drawn and still, though).
    const Event* Went = nullptr;
    bool Differed = false;
};

// A press that never saw its spot as recorded: its look, at the DPI of the screen now, and the
// screen as the last read saw it (Width 0 when that read failed), for the user to compare.
struct SpotPictures {
    Patch Recorded;
    Patch Seen;
};

// What the task knows of the windows its presses were recorded on, within one pass.
struct Targets {
    const TargetList* List = nullptr;
    const Target* Current = nullptr;  // of the last "focus" event; null before the first
    size_t CurrentIndex = 0;
    // The window that the presses after the last "focus" event found, null before the first;
    // while the presses are placed, the window that they follow.
    HWND FoundBy = nullptr;
    // When a "focus" event names the program of the one before it again, the press was made on
    // another window of that program: not this one.
    HWND Excluded = nullptr;
    HWND Found = nullptr;  // the window the last look found
    // The last press sent, and for a click the window it went to (null when it was not looked
    // at): a key typed right after a click may reach the window that click brought up before
    // that window was named, unless the recording saw its window come after the click.
    const Event* LastPress = nullptr;
    HWND LastClickWindow = nullptr;
    bool CameAfterClick = false;  // the last "focus" event's "after"
    // The last press of each button, to know the second press of a double-click.
    std::array<const Event*, 6> LastDown{};
    DoubleClickSpan DoubleClick;  // read once a playback
    DWORD OwnPid = 0;
    DWORD OwnIntegrity = 0;
    // The system's wait pointer (the hourglass), to tell a program that takes no input now
    // (loaded with the above).
    HCURSOR WaitCursor = nullptr;
    bool Ready = false;    // the above read, at the first check: a macro without one asks nothing
    bool Topmost = false;  // our window stays above all: nothing will come over it
    // The place of the window that the presses after the last "focus" event were recorded on
    // (Then), and where the window they follow lay at the last pointer press (Now, read from
    // NowWindow). Every pointer press reads that window's place again; the moves and releases
    // after it are moved from Then to Now while Placing, until a "focus" event that is not in
    // the middle of a drag.
    WindowPlace Then;
    WindowPlace Now;
    HWND NowWindow = nullptr;
    bool Placing = false;
    bool SameWindow = false;  // the last "focus" event named the window before it again
    // A window that has only just come is placed once its place has stayed the same for
    // settleNs: programs often move themselves right after they show.
    WindowPlace Settling;
    int64_t SettlingSince = 0;
    RECT Screen{};  // the virtual screen, as the task last read it
    // The wait of the press being decided: since when (-1 while it does not wait), how much of
    // it counts toward targetTimeoutNs (only time with a window in front: a locked screen or the
    // secure desktop has none), and the last look.
    int64_t WaitSince = -1;
    int64_t WaitCounted = 0;
    int64_t LastLookNs = 0;
    uint32_t Look = 0;  // counts the looks, so that a dialog's title is read once a look at most
    SpotCheck Spot;
    // The names of the windows met lately, held here so that no look allocates and a look at
    // a known window costs a comparison of handles.
    std::array<NamedWindow, 8> Named;
    size_t NextNamed = 0;
    // The check of a key's control: the window in front as last asked and its thread, and the
    // focus window last found to be the control that `For` names, so that a run of keys into
    // one control costs one call a key.
    struct KeyControlCheck {
        HWND Top = nullptr;
        DWORD Thread = 0;
        const Target* For = nullptr;
        HWND Control = nullptr;
    } KeyControl;
};

// A key may go to the previous target's window only right after a click on it.
inline constexpr int64_t keyAfterClickMs = 500;
inline constexpr int64_t settleNs = 100'000'000;
// How long a press waits for its window, counting only the time with a window in front.
inline constexpr int64_t targetTimeoutNs = 30'000'000'000;

// At the start of a playback: the looks of the macro's presses, null when none is waited for.
void useLooks(Targets& t, const LookList* looks);
// At the start of every pass: no window named yet, no press made.
void startPass(Targets& t);
// Whether a control of a window is the one a target names: a child of `top`, of the class, the
// ID and, when the target holds one, the place among the controls of that class and ID in the
// window's tree (which the place walks). Any thread; no allocation.
bool isNamedControl(HWND top, HWND control, const Target& want);
// Whether a press waits for its spot to look as recorded (and so is decided early).
bool waitsForLook(const Targets& t, const Event& press);
// At a "focus" event: the presses after it are meant for the window it names. Two of one name
// in a row mean another window: the second is not satisfied by the window the first found.
// In the middle of a drag the window's placement stays that of the drag's start.
void nameTarget(Targets& t, const Event& focus, size_t index, bool dragging);
// Whether a press may be sent at nowNs on the task's clock, once a "focus" event has named its
// window; the task asks again after every slice of a wait. The whole decision: which window
// the press is for (for a key the one in front; for a button or a wheel the one under its
// point, looked through a tooltip, and once the window has a recorded place, that window
// wherever it lies now, its place read again at every pointer press), whether it is there and
// takes input, where the press lands, and for a button press with a look whether its spot looks
// as recorded. No wait in the middle of a drag (`dragging`) nor between the two presses of a
// double-click, where a pause would change what the press does (so an auto-clicker's presses
// on one spot are not compared again either).
Verdict mayPressGo(Targets& t, const Event& press, bool dragging, int64_t nowNs);
// What the press that mayPressGo stopped with NoLook, NoAnswer or Busy waited for and saw last,
// or what the press that it let go after reading its spot saw last (empty pictures otherwise).
SpotPictures missedSpot(const Targets& t, const Event& press);
// A pointer event as it is to be sent: moved onto the window as it lay at the last pointer
// press, while Placing.
Event placed(const Targets& t, const Event& e);
// Whether a key press is a shortcut of the system, given the keys that the playback holds.
bool systemShortcut(const std::vector<Event>& heldKeys, const Event& e);
// Notes a press that was sent, for the checks of the presses after it.
void notePress(Targets& t, const Event& e);

}  // namespace dubrik
