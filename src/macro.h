// The macro model and everything kept on disk: the events and the macro with its summary,
// the ".dubrik" macro file (compact JSON, version 1) and the settings file.
// Everything here runs on the UI thread; the playback thread only reads an event list that
// nobody changes after it is made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen.h"

namespace dubrik {

// The kinds of event. Decided once, when an event is made or read, so that the playback
// chooses by one switch. `Other` is any text that is none of the known words (only a loaded
// macro has such events); its text is kept aside in the macro, see `KindTexts`.
// `Focus` ("focus") is no input: it names the program that the press after it was made on, at
// the same time as that press, so that a playback can wait for that program. Older readers
// keep it as a kind they do not know and play nothing for it.
enum class EventKind : uint8_t { Other, Move, Down, Up, Wheel, HWheel, KDown, KUp, Focus };

// The kind of one of the known words ("move", "down", "up", "wheel", "hwheel", "kdown", "kup",
// "focus", compared byte for byte), `Other` for any other text.
EventKind kindFromText(std::string_view text);
// The word of a kind; empty for `Other`.
std::string_view textFromKind(EventKind kind);

// One captured input. A field that the kind does not use stays zero. 40 bytes: a recording of
// hours holds millions of them.
struct Event {
    int64_t T = 0;  // ms since the first event of the macro
    int32_t X = 0;
    int32_t Y = 0;
    int64_t Btn = 0;    // 1 left, 2 right, 3 middle, 4 and 5 the extra buttons
    int32_t Delta = 0;  // wheel distance, 120 a notch
    uint16_t Vk = 0;
    uint16_t Scan = 0;
    bool Ext = false;
    EventKind Kind = EventKind::Other;
    // A "focus" event before a key ("after"): the window it names came to the front after the
    // click just before that key, so the key is not for the clicked window.
    bool After = false;
    // Things kept aside in the macro that holds the event, 0 for none. For the kind `Other`:
    // 1 + the index of its text in `KindTexts` (0 for the empty text). For `Focus`: 1 + the
    // index of its target in `Targets` (0 for a target of no name, which any window matches).
    // For `Down`: 1 + the index of the look of its spot in `Looks` (0 for none).
    uint32_t Aside = 0;

    bool operator==(const Event&) const = default;
};
static_assert(sizeof(Event) <= 40);

// A "focus" event before a pointer press also holds the window's place at that moment: its
// top-left corner in X and Y, its width in Delta ("cx" in the file), its height in Btn ("cy")
// and the scale it is shown at: the DPI of its monitor in Vk ("mdpi"), 0 when unknown. Files
// of an earlier version hold the window's own DPI in Scan ("dpi") instead, which Windows gives
// as 96 or the system's DPI for a program that it stretches; such a file is placed by it as
// it was then. The width is 0 when the place is not known. Ext ("same") marks the same window
// as the "focus" event before, named again because it moved.
inline bool hasPlace(const Event& focus) {
    return focus.Delta > 0 && focus.Btn > 0;
}

using EventList = std::vector<Event>;

// The window that a "focus" event names: the file name of its executable ("p" in the file,
// compared without regard to case), its window class ("w", compared exactly) and its title
// ("n"), which must be the same only for a dialog box and is otherwise shown alone. An empty
// text matches any window.
//
// Before a key, the target may also name the control inside that window that had the keyboard
// focus, when it was a child window of it: its class ("fc"), its control ID ("fid", 0 when
// absent) and, when its class and ID do not tell it from the other controls of the window (an
// ID of 0, or one that repeats), its place among the window's controls of that class and ID in
// the order of the window's tree ("fi", from 0; -1 here when absent). An empty class names no
// control. Written after every member that older readers know, which skip them.
struct Target {
    std::string Exe;
    std::string Class;
    std::string Title;
    std::string ControlClass;
    int32_t ControlId = 0;
    int32_t ControlPlace = -1;

    bool operator==(const Target&) const = default;
};
// The largest place of a control that a file may hold.
inline constexpr int32_t maxControlPlace = 65535;
using TargetList = std::vector<Target>;

// What the spot of a button press looked like just before the press was recorded: a patch of
// the screen around its point, and the DPI of the monitor it was read on (0 when unknown). In
// the file: "img" (the patch as text), "ix" and "iy" (the point in it) and "idpi" of a "down"
// event, after every member that older readers know, which skip them.
// The recorder also notes the child control under the point, if any: its class ("ic") and its
// control ID ("iid"), both absent for a point on a top-level window itself; and the coarse
// picture of the whole window around it ("scn", its size "scw" and "sch" and the point within it
// "scx" and "scy"), which tells whether the program answered the click before this one.
// A button's caption ("it", with "ic") names the click where the user is told of it.
inline constexpr size_t maxControlClassBytes = 768;  // 256 UTF-16 units as UTF-8
inline constexpr size_t maxControlTextBytes = 768;
struct Look {
    Patch Picture;
    uint32_t Dpi = 0;
    std::string ControlClass;  // empty: no child control under the point
    int32_t ControlId = 0;
    std::string ControlText;  // a button's caption without its "&" marks; empty for others
    Scene Window;             // Columns 0: none

    bool operator==(const Look&) const = default;
};
using LookList = std::vector<Look>;

// What the user is told of the window: its title, else its program, else its class.
std::string_view shownName(const Target& t);

// Whether a key press is a shortcut of the system rather than input to a window: the Windows
// keys and any key pressed with one held, Ctrl+Esc, Tab or Esc with Alt held, PrintScreen, and
// the browser, volume and media keys. The held keys are those before the press.
// Inline: the keyboard hook asks for every key.
struct HeldModifiers {
    bool Win = false;
    bool Ctrl = false;
    bool Alt = false;
};
namespace vk {
inline constexpr uint16_t Tab = 0x09, Shift = 0x10, Control = 0x11, Alt = 0x12, Escape = 0x1B,
                          PrintScreen = 0x2C, LeftWin = 0x5B, RightWin = 0x5C, LeftShift = 0xA0,
                          RightShift = 0xA1, LeftControl = 0xA2, RightControl = 0xA3,
                          LeftAlt = 0xA4, RightAlt = 0xA5, FirstMediaKey = 0xA6,
                          LastMediaKey = 0xB7;
}  // namespace vk
// Which of the modifiers a key code is (by their generic and their left and right codes).
inline HeldModifiers modifierOf(uint16_t code) {
    return {code == vk::LeftWin || code == vk::RightWin,
            code == vk::Control || code == vk::LeftControl || code == vk::RightControl,
            code == vk::Alt || code == vk::LeftAlt || code == vk::RightAlt};
}
inline bool globalShortcut(uint16_t code, HeldModifiers held) {
    if (held.Win || code == vk::LeftWin || code == vk::RightWin) return true;
    if (code == vk::Escape && (held.Ctrl || held.Alt)) return true;
    if (code == vk::Tab && held.Alt) return true;
    return code == vk::PrintScreen || (code >= vk::FirstMediaKey && code <= vk::LastMediaKey);
}

// Whether an event counts where the user sees numbers (the summary, the progress of a
// playback): every event but "focus", which is no input of its own.
inline bool countable(const Event& e) {
    return e.Kind != EventKind::Focus;
}
// The number of countable events of a list.
size_t countableEvents(const EventList& events);

// A wall-clock time as its local civil fields and the offset from UTC that goes with them,
// so that a loaded creation time is written back with the same instant and the same offset.
// The default value is the zero time, written "0001-01-01T00:00:00Z".
struct DateTime {
    int32_t Year = 1;
    int32_t Month = 1;
    int32_t Day = 1;
    int32_t Hour = 0;
    int32_t Minute = 0;
    int32_t Second = 0;
    int32_t Nano = 0;
    int32_t OffsetSec = 0;  // east of UTC

    bool operator==(const DateTime&) const = default;
};

// The current local time with the local offset.
DateTime nowLocal();

struct Macro {
    int64_t Version = 0;
    DateTime Created;
    std::array<int32_t, 4> Screen{};  // left, top, width, height of the virtual desktop
    // Shared, never changed after it is made: a running playback keeps its own reference.
    std::shared_ptr<const EventList> Events;
    // The texts of the events whose kind is none of the known words, written back unchanged.
    std::vector<std::string> KindTexts;
    // The targets of the "focus" events. Shared and never changed after it is made, like the
    // events: a playback keeps its own reference. Null when there are none.
    std::shared_ptr<const TargetList> Targets;
    // The looks of the button presses that have one. Shared and never changed, like the
    // events. Null when there are none.
    std::shared_ptr<const LookList> Looks;

    // The last event's time as a span in nanoseconds (0 without events).
    int64_t Duration() const;
    // The one-line text of the information panel; "Kayıt yok" without events.
    std::string Summary() const;
};

// The kind text of an event of the macro: its word, or the text kept aside for it.
std::string_view kindText(const Macro& m, const Event& e);
// Gives an event of the macro the kind of a text, keeping a text of no known word aside.
void setKind(Macro& m, Event& e, std::string_view text);

// The target of a "focus" event; an empty one for a target of no name or another kind. Cheap,
// no allocation: for the playback loop, which holds the macro's `Targets`.
const Target& focusTarget(const TargetList* targets, const Event& e);
// The look of a button press; null for none. Cheap, for the playback loop.
const Look* pressLook(const LookList* looks, const Event& e);
// The executable's file name and the window class that a "focus" event of the macro names.
std::string_view focusExe(const Macro& m, const Event& e);
std::string_view focusClass(const Macro& m, const Event& e);

// A failed operation's message text.
struct Error {
    std::string Text;
};

struct SpeedOption {
    const char* label;
    double factor;
};
inline constexpr std::array<SpeedOption, 6> speeds{{
    {"0.25x (yavaş)", 0.25},
    {"0.5x", 0.5},
    {"1x (gerçek)", 1.0},
    {"2x", 2.0},
    {"4x", 4.0},
    {"10x", 10.0},
}};
inline constexpr int64_t defaultSpeedIdx = 2;

// A span in nanoseconds as "12.3 sn" or "2 dk 5 sn", rounded to tenths of a second.
std::string fmtDur(int64_t ns);

// --- Macro files ---

// The directory of the executable (UTF-8), empty when unknown.
extern std::string baseDir;

std::string lastPath();

// Encodes a macro as the compact file text; fails only on a creation time that the
// file format cannot hold.
std::optional<Error> encodeMacro(const Macro& m, std::string& out);
// Decodes a file's whole text; the error text is the decoder's description.
std::optional<Error> decodeMacro(std::string& text, Macro& out);

// The largest file that LoadMacro and LoadSettings read; a larger one gives the read error
// "file too large". A macro file of this size holds about 25 million events, and loading it
// takes about 2.1 GB of memory: its text and its events.
inline constexpr size_t maxFileBytes = size_t(1) << 30;

// Writes through a temporary file and a replacing rename: the target is never seen half
// written, and a save that has returned outlasts a power cut.
std::optional<Error> SaveMacro(const std::string& path, const Macro& m);

struct LoadedMacro {
    std::optional<Macro> M;
    std::optional<Error> Err;
};
LoadedMacro LoadMacro(const std::string& path);

// --- Settings file ---

struct Settings {
    int64_t Repeat = 1;
    bool Loop = false;
    int64_t SpeedIdx = defaultSpeedIdx;
    int64_t PauseSec = 0;
    bool RecMoves = true;
    bool Topmost = true;
    // A click waits until its spot looks as it did at the recording ("waitscreen"; a file of an
    // earlier version has none, and reads as on).
    bool WaitScreen = true;

    bool operator==(const Settings&) const = default;
};

extern Settings cfg;

std::string settingsPath();
std::string encodeSettings(const Settings& s);
// Decodes over `s`: a syntax error leaves all of it, a damaged member only that field.
void decodeSettings(std::string& text, Settings& s);
Settings LoadSettings(const std::string& path);
// Writes the text through a temporary file and a replacing rename, as SaveMacro does; the
// error's text, or nothing.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text);
// Saves like SaveMacro; every error is ignored.
void SaveSettings(const std::string& path, const Settings& s);

}  // namespace dubrik
