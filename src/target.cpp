#include "target.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "record.h"
#include "screen.h"

namespace dubrik {

HWND lastTargetWindow = nullptr;
HWND lastFocusWindow = nullptr;
uint32_t lastTarget = noTarget;
WindowPlace lastFocusPlace;

namespace {

// The last recorded press when it was a click: its time and the window in front before it.
constexpr int64_t noClick = INT64_MIN;
int64_t clickAtMs = noClick;
HWND frontAtClick = nullptr;

}  // namespace

DoubleClickSpan doubleClickSpan() {
    return {int64_t(sys::GetDoubleClickTime()), sysMetric(SM_CXDOUBLECLK),
            sysMetric(SM_CYDOUBLECLK)};
}

bool secondOfDoubleClick(const DoubleClickSpan& d, const Event& first, const Event& e) {
    const int64_t dx = int64_t(e.X) - first.X, dy = int64_t(e.Y) - first.Y;
    return e.T - first.T <= d.Ms && 2 * std::abs(dx) <= d.Width && 2 * std::abs(dy) <= d.Height;
}

WindowPlace placeOf(const Event& focus) {
    if (!hasPlace(focus)) return {};
    return {focus.X, focus.Y, focus.Delta, int32_t(focus.Btn), focus.Vk, focus.Scan};
}

namespace {

// The rectangle alone: one call.
WindowPlace windowRect(HWND h) {
    RECT r{};
    if (!h || !sys::GetWindowRect(h, &r) || r.Right <= r.Left || r.Bottom <= r.Top) return {};
    return {r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top};
}

bool sameRect(const WindowPlace& a, const WindowPlace& b) {
    return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

}  // namespace

WindowPlace windowPlace(HWND h) {
    WindowPlace place = windowRect(h);
    if (place.Width > 0) place.MonitorDpi = monitorDpi(h);
    return place;
}

namespace {

// One axis of placePoint: the offset of the point within the recorded window, scaled, and kept
// from the nearer edge when the window's size changed.
int64_t placeOnAxis(int64_t point, int64_t thenStart, int64_t thenSize, int64_t nowStart,
                    int64_t nowSize, double scale) {
    const int64_t offset = point - thenStart;
    const int64_t scaledSize = std::llround(double(thenSize) * scale);
    int64_t placed = std::llround(double(offset) * scale);
    if (scaledSize != nowSize && 2 * offset > thenSize) placed = nowSize - (scaledSize - placed);
    if (offset >= 0 && offset < thenSize) placed = std::clamp<int64_t>(placed, 0, nowSize - 1);
    return nowStart + placed;
}

int32_t clampToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

POINT placePoint(int32_t x, int32_t y, const WindowPlace& then, const WindowPlace& now) {
    if (then.Width <= 0 || then.Height <= 0 || now.Width <= 0 || now.Height <= 0) return {x, y};
    double scale = 1.0;
    if (then.MonitorDpi && now.MonitorDpi)
        scale = double(now.MonitorDpi) / double(then.MonitorDpi);
    else if (then.WindowDpi && now.WindowDpi)
        scale = double(now.WindowDpi) / double(then.WindowDpi);
    return {clampToInt32(placeOnAxis(x, then.X, then.Width, now.X, now.Width, scale)),
            clampToInt32(placeOnAxis(y, then.Y, then.Height, now.Y, now.Height, scale))};
}

namespace {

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
    bool Tooltip = false;  // never a target: the window beneath it is
};
std::array<KnownWindow, 64> knownWindows;
size_t nextKnown = 0;  // the entry to replace next, round the table

std::string_view spanExe(const TargetSpan& s) {
    return {targetText.data() + s.At, s.ExeLen};
}
std::string_view spanClass(const TargetSpan& s) {
    return {targetText.data() + s.At + s.ExeLen, s.ClassLen};
}
std::string_view spanTitle(const TargetSpan& s) {
    return {targetText.data() + s.At + s.ExeLen + s.ClassLen, s.TitleLen};
}
std::string_view spanControl(const TargetSpan& s) {
    return {targetText.data() + s.At + s.ExeLen + s.ClassLen + s.TitleLen, s.ControlLen};
}

// The control named by the last "focus" event written for a key (`controlEvent`, while it is
// the last "focus" event of all), and the "focus" events whose controls wait to be read.
Event* lastFocusEvent = nullptr;
Event* controlEvent = nullptr;
HWND lastControl = nullptr;
struct ControlRead {
    Event* Focus = nullptr;
    HWND Control = nullptr;
    HWND Top = nullptr;
    uint32_t Window = 0;  // the event's target without the control
};
std::array<ControlRead, controlQueueSize> controlQueue;
size_t queuedControls = 0;

}  // namespace

void forgetTargets() {
    targetTextUsed = targetCount = 0;
    knownWindows.fill(KnownWindow{});
    nextKnown = 0;
    lastTargetWindow = lastFocusWindow = nullptr;
    lastTarget = noTarget;
    lastFocusPlace = WindowPlace{};
    clickAtMs = noClick;
    frontAtClick = nullptr;
    lastFocusEvent = controlEvent = nullptr;
    lastControl = nullptr;
    queuedControls = 0;
}

namespace {

// The control that a target names inside its window; an empty class for none.
struct ControlName {
    std::string_view Class;
    int32_t Id = 0;
    int32_t Place = -1;
};

// The entry of a target in the table, added when it is new; 0 when it has no name or the
// table is full.
uint32_t targetEntry(std::string_view exe, std::string_view cls, std::string_view title,
                     const ControlName& control = {}) {
    if (exe.empty() && cls.empty()) return 0;
    for (size_t i = 0; i < targetCount; ++i) {
        const TargetSpan& s = targetSpans[i];
        if (sameExe(spanExe(s), exe) && spanClass(s) == cls && spanTitle(s) == title &&
            spanControl(s) == control.Class && s.ControlId == control.Id &&
            s.ControlPlace == control.Place)
            return uint32_t(i + 1);
    }
    const size_t bytes = exe.size() + cls.size() + title.size() + control.Class.size();
    if (targetCount == maxTargets || targetText.size() - targetTextUsed < bytes) return 0;
    targetSpans[targetCount++] = TargetSpan{uint32_t(targetTextUsed),
                                            uint16_t(exe.size()),
                                            uint16_t(cls.size()),
                                            uint16_t(title.size()),
                                            uint16_t(control.Class.size()),
                                            control.Id,
                                            control.Place};
    char* to = targetText.data() + targetTextUsed;
    for (std::string_view part : {exe, cls, title, control.Class}) {
        if (!part.empty()) std::memmove(to, part.data(), part.size());
        to += part.size();
    }
    targetTextUsed += bytes;
    return uint32_t(targetCount);
}

uint32_t targetEntry(const WindowIdentity& w) {
    return targetEntry(exeOf(w), classOf(w), titleOf(w));
}

const KnownWindow& knownWindow(HWND top, DWORD pid) {
    for (const KnownWindow& k : knownWindows)
        if (k.Window == top && k.Pid == pid) return k;
    WindowIdentity identity;
    windowIdentity(top, identity, pid);
    const bool tooltip = classOf(identity) == tooltipClass;
    KnownWindow& slot = knownWindows[nextKnown];
    slot = KnownWindow{top, pid, tooltip ? 0 : targetEntry(identity), tooltip};
    nextKnown = (nextKnown + 1) % knownWindows.size();
    return slot;
}

}  // namespace

namespace {

void appendFocus(int64_t t, uint32_t target, const WindowPlace& place, bool same,
                 bool after = false) {
    Event* e = appendEvent(recEvents);
    if (!e) return;
    e->T = t;
    e->Kind = EventKind::Focus;
    e->Aside = target;
    e->X = place.X;
    e->Y = place.Y;
    e->Delta = place.Width;
    e->Btn = place.Height;
    e->Vk = uint16_t(std::min<uint32_t>(place.MonitorDpi, UINT16_MAX));
    e->Ext = same;
    e->After = after;
    lastFocusEvent = e;
}

// The same window named again before a press with a point, when it moved or changed its size
// since its place was last recorded (or none was, its last name coming before a key). A window
// where it was costs one call: its monitor is read only when it moved.
void notePlace(HWND top, int64_t t) {
    if (top != lastFocusWindow) return;
    WindowPlace place = windowRect(top);
    if (place.Width == 0 || sameRect(place, lastFocusPlace)) return;
    place.MonitorDpi = monitorDpi(top);
    lastFocusPlace = place;
    appendFocus(t, lastTarget, place, true);
}

// A key within keyAfterClickMs of a click, in a window other than the one in front before that
// click: a window that the click brought up, not one the clicked window had yet to replace.
bool cameAfterClick(HWND top, int64_t t) {
    return clickAtMs != noClick && t - clickAtMs <= keyAfterClickMs && top != frontAtClick;
}

}  // namespace

void noteTarget(HWND top, int64_t t, const POINT* at) {
    if (!top) return;
    if (top == lastTargetWindow) {
        if (at) notePlace(top, t);
        return;
    }
    const KnownWindow* known = &knownWindow(top, windowProcess(top));
    if (known->Tooltip) {
        top = at ? windowBelow(top, at->X, at->Y) : nullptr;
        if (!top) return;
        if (top == lastTargetWindow) {
            notePlace(top, t);
            return;
        }
        known = &knownWindow(top, windowProcess(top));
    }
    lastTargetWindow = top;
    const uint32_t target = known->Target;
    // A window that cannot be named says nothing about the program: the last named one stays.
    if (target == 0) return;
    if (target == lastTarget && top == lastFocusWindow) {
        if (at) notePlace(top, t);
        return;
    }
    // Another window of the same name is named again: the playback then waits for a window
    // other than the one the last name found.
    lastTarget = target;
    lastFocusWindow = top;
    lastFocusPlace = at ? windowPlace(top) : WindowPlace{};
    appendFocus(t, target, lastFocusPlace, false, !at && cameAfterClick(top, t));
}

void notePressRecorded(EventKind kind, int64_t t) {
    if (kind != EventKind::Down) {
        clickAtMs = noClick;
        return;
    }
    clickAtMs = t;
    frontAtClick = sys::GetForegroundWindow();
}

TargetList recordedTargets() {
    TargetList list;
    list.reserve(targetCount);
    for (size_t i = 0; i < targetCount; ++i) {
        const TargetSpan& s = targetSpans[i];
        list.push_back(Target{std::string(spanExe(s)), std::string(spanClass(s)),
                              std::string(spanTitle(s)), std::string(spanControl(s)), s.ControlId,
                              s.ControlPlace});
    }
    return list;
}

// --- The control a key is typed into ---

namespace {

// A walk over the controls of a window, in the order of its tree, counting those of one class
// and ID up to (with StopAtFound) or past the control sought.
struct ControlWalk {
    HWND Control = nullptr;
    std::u16string_view Class;
    int32_t Id = 0;
    bool StopAtFound = false;
    bool Found = false;
    int32_t Index = 0;  // of the control among those of its class and ID, once found
    int32_t Count = 0;
};

BOOL DUBRIK_WINAPI walkControl(HWND h, LPARAM param) {
    ControlWalk& w = *reinterpret_cast<ControlWalk*>(param);
    if (sys::GetDlgCtrlID(h) != w.Id) return 1;
    WCHAR cls[maxClassUnits + 1];
    const int units = sys::GetClassNameW(h, cls, int(std::size(cls)));
    if (units <= 0 || std::u16string_view(cls, size_t(units)) != w.Class) return 1;
    if (h == w.Control) {
        w.Found = true;
        w.Index = w.Count;
    }
    ++w.Count;
    return w.StopAtFound && w.Found ? 0 : 1;
}

// A child window of `top` and its class, read into `cls`; 0 units for anything else.
int childClass(HWND top, HWND control, WCHAR (&cls)[maxClassUnits + 1]) {
    if (!control || control == top || sys::GetAncestor(control, GA_ROOT) != top) return 0;
    const int units = sys::GetClassNameW(control, cls, int(std::size(cls)));
    return units > 0 ? units : 0;
}

// The focus window of the thread of a window; null when it is that window itself or unknown.
HWND focusedControl(HWND top) {
    const DWORD thread = sys::GetWindowThreadProcessId(top, nullptr);
    GUITHREADINFO info{};
    info.CbSize = sizeof(info);
    if (!thread || !sys::GetGUIThreadInfo(thread, &info) || info.HwndFocus == top) return nullptr;
    return info.HwndFocus;
}

void queueControlRead(Event* focus, HWND control, HWND top) {
    if (queuedControls == controlQueue.size()) return;  // the key plays as it did before
    controlQueue[queuedControls++] = ControlRead{focus, control, top, focus->Aside};
    if (queuedControls == 1) sys::PostMessageW(hwndMain, msgReadControls, 0, 0);
}

}  // namespace

void noteKeyControl(HWND top, int64_t t) {
    if (!top || top != lastFocusWindow || !lastFocusEvent) return;
    HWND control = focusedControl(top);
    if (controlEvent != lastFocusEvent) {
        // The first key after a "focus" event (one that noteTarget has just written for it, or
        // one before a click): that event names the control too, for the keys after it.
        controlEvent = lastFocusEvent;
        lastControl = control;
        if (control) queueControlRead(lastFocusEvent, control, top);
        return;
    }
    if (control == (controlEvent == lastFocusEvent ? lastControl : nullptr)) return;
    Event* e = appendEvent(recEvents);
    if (!e) return;
    *e = *lastFocusEvent;  // its place and whether it came after a click
    e->T = t;
    e->Aside = lastTarget;
    e->Ext = true;
    lastFocusEvent = controlEvent = e;
    lastControl = control;
    if (control) queueControlRead(e, control, top);
}

void readKeyControls() {
    for (size_t i = 0; i < queuedControls; ++i) {
        const ControlRead& q = controlQueue[i];
        WCHAR cls[maxClassUnits + 1];
        const int units = childClass(q.Top, q.Control, cls);
        if (units == 0 || q.Window == 0 || q.Window > targetCount) continue;
        const std::u16string_view name(cls, size_t(units));
        // A class made anew in every run would never be found again.
        if (!stableClass(name)) continue;
        ControlWalk walk{q.Control, name, sys::GetDlgCtrlID(q.Control)};
        sys::EnumChildWindows(q.Top, walkControl, reinterpret_cast<LPARAM>(&walk));
        if (!walk.Found) continue;  // gone meanwhile
        char text[maxNameBytes];
        const size_t bytes = utf8Into(name, text, sizeof(text));
        const int32_t place = walk.Id == 0 || walk.Count > 1 ? walk.Index : -1;
        const TargetSpan& window = targetSpans[q.Window - 1];
        const uint32_t entry =
            targetEntry(spanExe(window), spanClass(window), spanTitle(window),
                        ControlName{std::string_view(text, bytes), walk.Id, place});
        if (entry) q.Focus->Aside = entry;
    }
    queuedControls = 0;
}

bool isNamedControl(HWND top, HWND control, const Target& want) {
    WCHAR cls[maxClassUnits + 1];
    const int units = childClass(top, control, cls);
    if (units == 0 || sys::GetDlgCtrlID(control) != want.ControlId) return false;
    const std::u16string_view name(cls, size_t(units));
    char text[maxNameBytes];
    if (std::string_view(text, utf8Into(name, text, sizeof(text))) != want.ControlClass)
        return false;
    if (want.ControlPlace < 0) return true;
    ControlWalk walk{control, name, want.ControlId, true};
    sys::EnumChildWindows(top, walkControl, reinterpret_cast<LPARAM>(&walk));
    return walk.Found && walk.Index == want.ControlPlace;
}

// --- Playback ---

namespace {

void readSystemOnce(Targets& t) {
    if (t.Ready) return;
    t.DoubleClick = doubleClickSpan();
    t.OwnPid = sys::GetCurrentProcessId();
    t.OwnIntegrity = integrityLevel(t.OwnPid);
    if (sys::LoadCursorW)
        t.WaitCursor = sys::LoadCursorW(nullptr, reinterpret_cast<const WCHAR*>(IDC_WAIT));
    t.Ready = true;
}

NamedWindow& nameOf(Targets& t, HWND h, DWORD pid) {
    for (NamedWindow& n : t.Named)
        if (n.Window == h && n.Pid == pid) return n;
    NamedWindow& slot = t.Named[t.NextNamed];
    t.NextNamed = (t.NextNamed + 1) % t.Named.size();
    slot.Window = h;
    slot.Pid = pid;
    slot.Integrity = -1;
    slot.TitleLook = t.Look;
    windowIdentity(h, slot.Name, pid);
    return slot;
}

bool matchesCurrent(const Targets& t, const WindowIdentity& w) {
    return matchesTarget(w, t.Current->Exe, t.Current->Class, t.Current->Title);
}

// A dialog is known by its title, which it may change in place (the steps of a wizard or an
// installer): a dialog of the awaited program whose cached title differs has it read again,
// once a look at most. Every other name stays cached.
bool isCurrent(Targets& t, NamedWindow& n) {
    if (n.Window == t.Excluded) return false;
    if (matchesCurrent(t, n.Name)) return true;
    if (t.Current->Class != dialogClass || classOf(n.Name) != dialogClass ||
        n.TitleLook == t.Look || !matchesTarget(n.Name, t.Current->Exe, {}))
        return false;
    n.TitleLook = t.Look;
    readTitle(n.Window, n.Name);
    return matchesCurrent(t, n.Name);
}

// Whether one window would satisfy both names.
bool sameWindowName(const Target& a, const Target& b) {
    return sameExe(a.Exe, b.Exe) && a.Class == b.Class &&
           (a.Class != dialogClass || a.Title == b.Title);
}

bool secondClick(const Targets& t, const Event& e) {
    if (e.Kind != EventKind::Down || e.Btn < 1 || e.Btn > 5) return false;
    const Event* first = t.LastDown[size_t(e.Btn)];
    return first && secondOfDoubleClick(t.DoubleClick, *first, e);
}

// Unfocused: a key's window is there, but the focus is not in the control it names.
enum class Presence { There, Absent, Own, Elevated, Unfocused };

// Windows drops without a sign the input sent to a program of a higher integrity level.
bool elevated(const Targets& t, NamedWindow& n) {
    if (n.Integrity < 0) n.Integrity = integrityLevel(n.Pid);
    return t.OwnIntegrity != 0 && n.Integrity > int64_t(t.OwnIntegrity);
}

// A named window that is the target is there once it takes input: a window that is disabled
// (its modal dialog still closing) is not there yet.
Presence presenceOf(Targets& t, NamedWindow& n) {
    if (!isCurrent(t, n) || !sys::IsWindowEnabled(n.Window)) return Presence::Absent;
    return elevated(t, n) ? Presence::Elevated : Presence::There;
}

struct Under {
    HWND Window = nullptr;
    NamedWindow* Named = nullptr;  // null for a window of this process or none
};

// The top-level window under a point, looked through a tooltip.
Under windowUnder(Targets& t, int32_t x, int32_t y) {
    HWND root = rootWindowAt(x, y);
    for (int look = 0; look < 2 && root; ++look) {
        const DWORD pid = windowProcess(root);
        if (pid == t.OwnPid) return {root, nullptr};
        NamedWindow& n = nameOf(t, root, pid);
        if (classOf(n.Name) != tooltipClass) return {root, &n};
        root = windowBelow(root, x, y);
    }
    return {};
}

Presence presenceAt(Targets& t, POINT p) {
    const Under u = windowUnder(t, p.X, p.Y);
    t.Found = u.Window;
    if (!u.Window) return Presence::Absent;
    return u.Named ? presenceOf(t, *u.Named) : Presence::Own;
}

bool isCurrentWindow(Targets& t, HWND h) {
    if (!h) return false;
    const DWORD pid = windowProcess(h);
    return pid != t.OwnPid && isCurrent(t, nameOf(t, h, pid));
}

// The topmost visible window of the awaited name, other than the excluded one; with
// `restoredOnly`, not a minimised one. Named aside from the cache, which holds the windows that
// presses go to: the walk passes many others.
HWND topmostAwaited(const Targets& t, bool restoredOnly) {
    WindowIdentity name;
    for (HWND h = sys::GetTopWindow(nullptr); h; h = sys::GetWindow(h, GW_HWNDNEXT)) {
        if (h == t.Excluded || !sys::IsWindowVisible(h) || (restoredOnly && sys::IsIconic(h)))
            continue;
        windowIdentity(h, name);
        if (name.Pid != t.OwnPid && matchesCurrent(t, name)) return h;
    }
    return nullptr;
}

// The window that the presses after a "focus" event with a place are meant for, before the
// first of them has found it: the one under the recorded point, the one in front, or the
// topmost other visible and not minimised one of that name.
HWND placeCandidate(Targets& t, const Event& press) {
    const Under under = windowUnder(t, press.X, press.Y);
    if (under.Named && isCurrent(t, *under.Named)) return under.Window;
    HWND front = sys::GetForegroundWindow();
    if (isCurrentWindow(t, front)) return front;
    return topmostAwaited(t, true);
}

bool onScreen(const RECT& screen, POINT p) {
    return p.X >= screen.Left && p.X < screen.Right && p.Y >= screen.Top && p.Y < screen.Bottom;
}

// Where a window lies now, with the DPI that the recorded place holds: its monitor's, or for a
// file of an earlier version the window's own. A window in the rectangle of the last press on
// it keeps that press's DPI, so that one where it was costs one call.
WindowPlace currentPlace(const Targets& t, HWND window) {
    WindowPlace now = windowRect(window);
    if (now.Width == 0) return now;
    if (window == t.NowWindow && sameRect(now, t.Now)) return t.Now;
    if (t.Then.MonitorDpi)
        now.MonitorDpi = monitorDpi(window);
    else if (t.Then.WindowDpi && sys::GetDpiForWindow)
        now.WindowDpi = sys::GetDpiForWindow(window);
    return now;
}

// Whether a window that has just come has kept one place for settleNs since it was first seen
// there.
bool settled(Targets& t, const WindowPlace& now, int64_t nowNs) {
    if (!(now == t.Settling)) {
        t.Settling = now;
        t.SettlingSince = nowNs;
    }
    return nowNs - t.SettlingSince >= settleNs;
}

// A pointer press after a "focus" event with a place: on the window that the presses after it
// follow, read where it lies now, or, before the first of them or once it is gone, on the
// window found for it; one that has only just come is first left to settle. The press goes
// ahead when that very window lies under the point placed on it.
Presence lookOnItsWindow(Targets& t, const Event& press, int64_t nowNs) {
    HWND window = t.FoundBy;
    WindowPlace now = currentPlace(t, window);
    // A window found now, after the first look, has only just come.
    bool justCame = false;
    if (now.Width == 0) {
        window = placeCandidate(t, press);
        if (!window)
            return presenceAt(t, POINT{press.X, press.Y}) == Presence::Own ? Presence::Own
                                                                           : Presence::Absent;
        now = currentPlace(t, window);
        if (now.Width == 0) now = t.Then;  // a place the system does not tell is taken as recorded
        justCame = t.WaitSince >= 0;
    }
    const POINT p = placePoint(press.X, press.Y, t.Then, now);
    t.Found = window;
    if (!onScreen(t.Screen, p)) return Presence::Absent;
    const Presence found = presenceAt(t, p);
    if (found != Presence::There) return found;
    if (t.Found != window) return Presence::Absent;  // another window of its name covers it
    if (justCame && !settled(t, now, nowNs)) return Presence::Absent;
    t.FoundBy = t.NowWindow = window;
    t.Now = now;
    t.Placing = !(now == t.Then);
    return Presence::There;
}

// A key typed within keyAfterClickMs of a click: the recording may name the window that was in
// front before the click, which the clicked window had not replaced yet, unless it saw the
// key's window come after the click.
bool keyRightAfterClick(const Targets& t, const Event& key) {
    const Event* last = t.LastPress;
    return !t.CameAfterClick && last && last->Kind == EventKind::Down && key.T - last->T >= 0 &&
           key.T - last->T <= keyAfterClickMs;
}

// A key whose "focus" event names a control goes once the focus of the window's thread is in
// it. The window in front and its thread are kept, and so is the last focus window found to be
// the control: a run of keys into one control costs one call a key. A thread that tells
// nothing (one without an input queue) lets the key go as it did before controls were named.
Presence keyControlFocused(Targets& t, HWND front) {
    const Target& want = *t.Current;
    if (want.ControlClass.empty()) return Presence::There;
    Targets::KeyControlCheck& c = t.KeyControl;
    if (c.Top != front) c = {front, sys::GetWindowThreadProcessId(front, nullptr)};
    GUITHREADINFO info{};
    info.CbSize = sizeof(info);
    if (!c.Thread || !sys::GetGUIThreadInfo(c.Thread, &info)) return Presence::There;
    if (info.HwndFocus && info.HwndFocus == c.Control && c.For == &want) return Presence::There;
    if (!isNamedControl(front, info.HwndFocus, want)) return Presence::Unfocused;
    c.For = &want;
    c.Control = info.HwndFocus;
    return Presence::There;
}

// For a key, the window in front, or the very window that such a click went to.
Presence lookForKey(Targets& t, const Event& key) {
    HWND front = sys::GetForegroundWindow();
    t.Found = front;
    if (!front) return Presence::Absent;
    const Presence p = presenceOf(t, nameOf(t, front, windowProcess(front)));
    if (p == Presence::There) return keyControlFocused(t, front);
    if (p != Presence::Absent) return p;
    return keyRightAfterClick(t, key) && front == t.LastClickWindow ? Presence::There
                                                                    : Presence::Absent;
}

Presence look(Targets& t, const Event& press, int64_t nowNs) {
    ++t.Look;
    if (press.Kind == EventKind::KDown) return lookForKey(t, press);
    if (t.Then.Width > 0) return lookOnItsWindow(t, press, nowNs);
    return presenceAt(t, POINT{press.X, press.Y});
}

// The virtual screen as the area a read may take.
Area screenArea(const RECT& r) {
    return {r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top};
}

// The look of the press being decided at the DPI of the screen now: scaled once a press.
const Patch& lookNow(Targets& t, const Look& look, uint32_t dpiNow) {
    if (!look.Dpi || !dpiNow || look.Dpi == dpiNow) return look.Picture;
    if (t.Spot.Scaled.Width == 0) t.Spot.Scaled = scalePatch(look.Picture, look.Dpi, dpiNow);
    return t.Spot.Scaled;
}

// One read of the screen around the press's placed point, compared with its look.
bool readSpotOnce(Targets& t, const Event& press, const Look& look) {
    SpotCheck& s = t.Spot;
    const uint32_t dpiNow = t.Then.Width > 0 ? t.Now.MonitorDpi : look.Dpi;
    const Event at = placed(t, press);
    const PatchArea area = patchArea(at.X, at.Y, dpiNow ? dpiNow : look.Dpi, screenArea(t.Screen));
    const Area& a = area.Read;
    bool match = false;
    s.LastRead = PatchArea{};
    if (a.Width > 0 && readScreenArea(a, s.Bgra)) {
        s.Luma.resize(size_t(a.Width) * size_t(a.Height));
        if (lumaOf(s.Bgra, s.Luma)) {
            s.LastRead = area;
            match = comparePatch(lookNow(t, look, dpiNow), area, s.Luma, s.Room).Match;
        }
    }
    s.Matches = match ? s.Matches + 1 : 0;
    return match;
}

// Whether the screen around the press's placed point looks as it did at the recording: the
// press goes at the second match in a row. A match is read again at once (a read takes a
// display frame under the desktop compositor), a mismatch at the next look.
bool spotMatches(Targets& t, const Event& press, const Look& look) {
    while (readSpotOnce(t, press, look) && t.Spot.Matches < lookMatchesNeeded) {
    }
    return t.Spot.Matches >= lookMatchesNeeded;
}

// The reads of a spot that differs start again from this one.
void holdAgainst(SpotCheck& s, int64_t nowNs) {
    s.Reference.assign(s.Luma.begin(), s.Luma.end());
    s.Moving.assign(s.Luma.size(), 0);
    s.ReferenceAt = nowNs;
    s.ReferenceArea = s.LastRead;
}

// The spot read last, though it differs from its look, is ready to be clicked: it held still
// over stableNs apart from the pixels that move on their own, and over those that held still it
// is drawn where the recording had content and keeps its contrast.
bool differentButReady(Targets& t, const Look& look, bool onControl, int64_t nowNs) {
    SpotCheck& s = t.Spot;
    if (s.LastRead.Read.Width == 0) return false;
    if (!(s.ReferenceArea == s.LastRead) || s.Reference.size() != s.Luma.size()) {
        holdAgainst(s, nowNs);
        return false;
    }
    if (markMoving(s.Reference, s.Luma, s.Moving, s.LastRead.Read.Width) > maxMovingShare) {
        holdAgainst(s, nowNs);
        return false;
    }
    if (nowNs - s.ReferenceAt < stableNs) return false;
    s.Still.resize(s.Moving.size());
    for (size_t i = 0; i < s.Moving.size(); ++i) s.Still[i] = !s.Moving[i];
    const Patch& recorded = s.Scaled.Width > 0 ? s.Scaled : look.Picture;
    const int32_t half = int32_t(spreadHalfShare * std::max(recorded.Width, recorded.Height));
    const int32_t then = lumaSpreadAround(recorded.Luma, recorded.Mask, recorded.Width,
                                          recorded.AtX, recorded.AtY, half);
    const int32_t now = lumaSpreadAround(s.Luma, s.Still, s.LastRead.Read.Width, s.LastRead.AtX,
                                         s.LastRead.AtY, half);
    const double kept = onControl ? minSpreadKeptOnControl : minSpreadKept;
    return then < minContentSpread || double(now) >= kept * double(then);
}

// The program takes no input now: the wait pointer, the hourglass (the pointer lies on the
// press's spot), or Windows finds the window hung. The app-starting pointer (an arrow with a
// small hourglass) is not it: a program that shows it is at work in the background and takes
// input all the while, for minutes if it likes.
bool programBusy(const Targets& t) {
    CURSORINFO pointer{};
    pointer.CbSize = sizeof pointer;
    if (sys::GetCursorInfo && sys::GetCursorInfo(&pointer) && (pointer.Flags & CURSOR_SHOWING) &&
        pointer.HCursor && pointer.HCursor == t.WaitCursor)
        return true;
    return sys::IsHungAppWindow && t.Found && sys::IsHungAppWindow(t.Found);
}

// Under the placed point lies the control that the press was recorded on, visible and enabled.
// Something floating over the window there (a tooltip) leaves the decision to the spot's look.
bool recordedControlThere(Targets& t, const Event& press, const Look& look) {
    const Event at = placed(t, press);
    HWND h = sys::WindowFromPoint(POINT{at.X, at.Y});
    if (!h) return false;
    HWND root = sys::GetAncestor(h, GA_ROOT);
    if (root != t.Found) return true;
    SpotCheck& s = t.Spot;
    if (h != s.Control) {
        s.Control = h;
        char cls[maxNameBytes];
        const size_t length = h != root ? stableClassOf(h, cls) : 0;
        s.ControlIsRecorded = length > 0 && std::string_view(cls, length) == look.ControlClass &&
                              sys::GetDlgCtrlID && sys::GetDlgCtrlID(h) == look.ControlId;
    }
    return s.ControlIsRecorded && sys::IsWindowVisible(h) && sys::IsWindowEnabled(h);
}

// The window the press goes to as it looks now, on the grid of `like`, read once a look.
const Scene* sceneNow(Targets& t, const Event& press, const Scene& like) {
    SpotCheck& s = t.Spot;
    if (s.NowLook == t.Look && s.Now.Columns == like.Columns && s.Now.Rows == like.Rows)
        return s.Now.Luma.empty() ? nullptr : &s.Now;
    s.NowLook = t.Look;
    s.Now.Luma.clear();
    RECT r{};
    if (!t.Found || !sys::GetWindowRect(t.Found, &r)) return nullptr;
    const Event at = placed(t, press);
    s.Now.Columns = like.Columns;
    s.Now.Rows = like.Rows;
    const bool read = readWindowScene({r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top},
                                      screenArea(t.Screen), at.X, at.Y, s.Now, s.Samples);
    return read ? &s.Now : nullptr;
}

// The cells of the spots of this press and of the click before, left out of every comparison of
// the window: the pointer's hover shows there.
std::array<CellRect, 2> bothSpots(const Look& look, const Look& before) {
    const Scene& a = look.Window;
    const Scene& b = before.Window;
    return {spotCells(a, a.AtX, a.AtY, patchSide(look.Dpi)),
            spotCells(b, b.AtX, b.AtY, patchSide(before.Dpi))};
}

// Whether the recording saw the window change between the click before, made on the same
// window, and this press.
bool answerExpected(Targets& t, const Look& look) {
    SpotCheck& s = t.Spot;
    if (s.AnswerExpected < 0) {
        s.AnswerExpected = 0;
        if (s.BeforeLook && look.Window.Columns > 0) {
            const auto skip = bothSpots(look, *s.BeforeLook);
            int32_t compared = 0;
            const int32_t changed =
                cellsChanged(s.BeforeLook->Window, look.Window, skip, nullptr, &compared);
            s.AnswerExpected = changed >= 0 && windowChanged(changed, compared);
        }
    }
    return s.AnswerExpected == 1 && s.BeforeWindow == t.Found;
}

// Where the recording saw the program answer the click before, the answer has not come yet: the
// window has not changed since that click was sent, or it does not show what the program brought
// at the recording (a spinner elsewhere or a loading look is no answer). A window that cannot be
// read holds nothing back.
bool answerPending(Targets& t, const Event& press, const Look& look) {
    if (!answerExpected(t, look)) return false;
    const Scene* now = sceneNow(t, press, look.Window);
    if (!now) return false;
    const SpotCheck& s = t.Spot;
    const auto skip = bothSpots(look, *s.BeforeLook);
    int32_t compared = 0;
    const int32_t since = cellsChanged(s.BeforeClick, *now, skip, nullptr, &compared);
    if (since < 0) return false;
    return !windowChanged(since, compared) ||
           !answerShown(*now, s.BeforeLook->Window, look.Window, skip);
}

// A window without a control under the point (drawn by its program, a browser's page): a spot
// that differs goes only while its surroundings still look as recorded, so that another page
// is not clicked.
bool surroundingsAsRecorded(Targets& t, const Event& press, const Look& look) {
    const Scene& then = look.Window;
    if (then.Columns == 0) return false;
    const Scene* now = sceneNow(t, press, then);
    if (!now) return false;
    const int32_t side = patchSide(look.Dpi);
    const CellRect spot = spotCells(then, then.AtX, then.AtY, side);
    const CellRect around = surroundCells(then, then.AtX, then.AtY, side);
    int32_t compared = 0;
    const int32_t changed = cellsChanged(then, *now, {&spot, 1}, &around, &compared);
    return changed >= 0 && compared > 0 && double(changed) <= maxSurroundChanged * compared;
}

// Whether the click may go now, and else what it waits for.
Verdict clickReady(Targets& t, const Event& press, const Look& look, int64_t nowNs) {
    if (programBusy(t)) return Verdict::WaitBusy;
    const bool onControl = !look.ControlClass.empty();
    if (onControl && !recordedControlThere(t, press, look)) return Verdict::WaitLook;
    if (answerPending(t, press, look)) return Verdict::WaitAnswer;
    if (spotMatches(t, press, look)) return Verdict::Go;
    if ((onControl || surroundingsAsRecorded(t, press, look)) &&
        differentButReady(t, look, onControl, nowNs)) {
        t.Spot.Differed = true;
        return Verdict::Go;
    }
    return Verdict::WaitLook;
}

// Before a click with a scene is sent: its window as it is now, for the press after it.
void noteBeforeClick(Targets& t, const Event& press, const Look& look) {
    SpotCheck& s = t.Spot;
    s.BeforeLook = nullptr;
    if (look.Window.Columns == 0) return;
    const Scene* now = sceneNow(t, press, look.Window);
    if (!now) return;
    s.BeforeClick = *now;  // into the room useLooks made
    s.BeforeLook = &look;
    s.BeforePress = &press;
    s.BeforeWindow = t.Found;
}

Verdict stopWaiting(Targets& t, Verdict why) {
    t.WaitSince = -1;
    return why;
}

// The stop at the end of a wait: our own window still over the point, or a window of the
// awaited name open all along though it never came where the press needed it (Windows may
// have refused its program the foreground), or none; for a key, the focus never in its control.
Verdict timedOut(const Targets& t, Presence p) {
    if (p == Presence::Own) return Verdict::OwnWindow;
    if (p == Presence::Unfocused) return Verdict::NoControl;
    if (p == Presence::There) return Verdict::NoLook;
    return topmostAwaited(t, false) ? Verdict::NotInFront : Verdict::NoWindow;
}

// A press whose window is there waits for what it acts on as for its window, on the same
// clock, and stops for what it waited for last.
Verdict lookNotYet(Targets& t, int64_t nowNs, Verdict why) {
    if (t.WaitSince < 0) {
        t.WaitSince = nowNs;
        t.WaitCounted = 0;
        t.Settling = WindowPlace{};
    } else if (t.WaitCounted >= targetTimeoutNs) {
        return stopWaiting(t, why == Verdict::WaitAnswer ? Verdict::NoAnswer
                              : why == Verdict::WaitBusy ? Verdict::Busy
                                                         : Verdict::NoLook);
    }
    return why;
}

}  // namespace

void useLooks(Targets& t, const LookList* looks) {
    t.Spot.Looks = looks;
    if (!looks) return;
    // Room for the largest read, made here so that no look asks for memory.
    constexpr size_t largest = size_t(maxReadSide) * size_t(maxReadSide);
    SpotCheck& s = t.Spot;
    s.Bgra.reserve(4 * largest);
    for (auto* v : {&s.Luma, &s.Reference, &s.Moving, &s.Still}) v->reserve(largest);
    constexpr size_t cells = size_t(sceneMaxCells) * size_t(sceneMaxCells);
    s.Now.Luma.reserve(cells);
    s.BeforeClick.Luma.reserve(cells);
    s.Samples.reserve(cells * sceneSamples * sceneSamples * 4);
}

bool waitsForLook(const Targets& t, const Event& press) {
    return t.Current && pressLook(t.Spot.Looks, press) != nullptr;
}

void startPass(Targets& t) {
    t.Current = nullptr;
    t.Found = t.FoundBy = t.Excluded = t.LastClickWindow = t.NowWindow = nullptr;
    t.LastPress = nullptr;
    t.LastDown.fill(nullptr);
    t.Then = t.Now = WindowPlace{};
    t.Placing = t.SameWindow = t.CameAfterClick = false;
    t.WaitSince = -1;
    t.Spot.Press = nullptr;
    t.Spot.BeforeLook = nullptr;
    t.Spot.BeforePress = nullptr;
}

void nameTarget(Targets& t, const Event& focus, size_t index, bool dragging) {
    const Target& next = focusTarget(t.List, focus);
    const bool named = !(next.Exe.empty() && next.Class.empty());
    const bool sameName = t.Current && named && sameWindowName(*t.Current, next);
    t.SameWindow = sameName && focus.Ext;
    if (!t.SameWindow) {
        t.Excluded = sameName ? t.FoundBy : nullptr;
        t.FoundBy = nullptr;
    }
    t.Current = &next;
    t.CurrentIndex = index;
    t.CameAfterClick = focus.After;
    if (dragging) return;  // the drag keeps the place of the window where it began
    t.Then = placeOf(focus);
    t.Placing = false;
}

Verdict mayPressGo(Targets& t, const Event& press, bool dragging, int64_t nowNs) {
    const bool waiting = t.WaitSince >= 0;
    if (!waiting) {
        readSystemOnce(t);
        t.Found = nullptr;
        t.Spot.Went = nullptr;
        t.Spot.Differed = false;
        if (dragging || secondClick(t, press)) return Verdict::Go;
        if (t.Spot.Press != &press) {
            t.Spot.Press = &press;
            t.Spot.Scaled = Patch{};
            t.Spot.Hovered = false;
            t.Spot.Matches = 0;
            t.Spot.ReferenceArea = PatchArea{};
            t.Spot.Control = nullptr;
            t.Spot.AnswerExpected = -1;
        }
    } else if (sys::GetForegroundWindow()) {
        t.WaitCounted += nowNs - t.LastLookNs;
    }
    t.LastLookNs = nowNs;
    const Presence p = look(t, press, nowNs);
    if (p == Presence::There) {
        if (!t.FoundBy) t.FoundBy = t.Found;
        // The window is there and placed(t, press) is where the press lands: its spot must
        // look as recorded, seen with the pointer on it, as the control was when clicked.
        if (const Look* l = pressLook(t.Spot.Looks, press)) {
            if (!t.Spot.Hovered) {
                t.Spot.Hovered = true;
                return Verdict::Hover;
            }
            const Verdict ready = clickReady(t, press, *l, nowNs);
            if (ready != Verdict::Go) return lookNotYet(t, nowNs, ready);
            noteBeforeClick(t, press, *l);
            t.Spot.Went = &press;
        }
        t.WaitSince = -1;
        t.Spot.Press = nullptr;
        return Verdict::Go;
    }
    if (p == Presence::Elevated) return stopWaiting(t, Verdict::Elevated);
    // Nothing can come over our window while it stays above all others.
    if (p == Presence::Own && t.Topmost) return stopWaiting(t, Verdict::OwnWindow);
    if (!waiting) {
        t.WaitSince = nowNs;
        t.WaitCounted = 0;
        t.Settling = WindowPlace{};
    } else if (t.WaitCounted >= targetTimeoutNs) {
        return stopWaiting(t, timedOut(t, p));
    }
    if (p == Presence::Unfocused) return Verdict::WaitControl;
    return p == Presence::Own ? Verdict::WaitOwn : Verdict::Wait;
}

SpotPictures missedSpot(const Targets& t, const Event& press) {
    SpotPictures out;
    const Look* look = pressLook(t.Spot.Looks, press);
    if (!look || (t.Spot.Press != &press && t.Spot.Went != &press)) return out;
    out.Recorded = t.Spot.Scaled.Width > 0 ? t.Spot.Scaled : look->Picture;
    const PatchArea& last = t.Spot.LastRead;
    if (last.Read.Width > 0) {
        out.Seen.Width = last.Read.Width;
        out.Seen.Height = last.Read.Height;
        out.Seen.AtX = last.AtX;
        out.Seen.AtY = last.AtY;
        out.Seen.Luma = t.Spot.Luma;
        out.Seen.Mask.assign(out.Seen.Luma.size(), 1);
    }
    return out;
}

Event placed(const Targets& t, const Event& e) {
    if (!t.Placing || e.Kind == EventKind::KDown || e.Kind == EventKind::KUp ||
        e.Kind == EventKind::Focus || e.Kind == EventKind::Other)
        return e;
    Event out = e;
    const POINT p = placePoint(e.X, e.Y, t.Then, t.Now);
    out.X = p.X;
    out.Y = p.Y;
    return out;
}

bool systemShortcut(const std::vector<Event>& heldKeys, const Event& e) {
    if (e.Kind != EventKind::KDown) return false;
    HeldModifiers mods;
    for (const Event& k : heldKeys) {
        const HeldModifiers m = modifierOf(k.Vk);
        mods.Win |= m.Win;
        mods.Ctrl |= m.Ctrl;
        mods.Alt |= m.Alt;
    }
    return globalShortcut(e.Vk, mods);
}

void notePress(Targets& t, const Event& e) {
    // Only a click whose window was read just before it can be answered.
    if (e.Kind == EventKind::Down && t.Spot.BeforePress != &e) t.Spot.BeforeLook = nullptr;
    t.LastPress = &e;
    t.LastClickWindow = e.Kind == EventKind::Down ? t.Found : nullptr;
    if (e.Kind == EventKind::Down && e.Btn >= 1 && e.Btn <= 5) t.LastDown[size_t(e.Btn)] = &e;
}

}  // namespace dubrik
