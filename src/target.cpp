#include "target.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "record.h"

namespace dubrik {

HWND lastTargetWindow = nullptr;
HWND lastFocusWindow = nullptr;
uint32_t lastTarget = noTarget;
WindowPlace lastFocusPlace;

WindowPlace placeOf(const Event& focus) {
    if (!hasPlace(focus)) return {};
    return {focus.X, focus.Y, focus.Delta, int32_t(focus.Btn), focus.Scan};
}

WindowPlace windowPlace(HWND h) {
    RECT r{};
    if (!h || !sys::GetWindowRect(h, &r) || r.Right <= r.Left || r.Bottom <= r.Top) return {};
    const uint32_t dpi = sys::GetDpiForWindow ? sys::GetDpiForWindow(h) : 0;
    return {r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, dpi};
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
    const double scale =
        then.Dpi && now.Dpi && then.Dpi != now.Dpi ? double(now.Dpi) / double(then.Dpi) : 1.0;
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

}  // namespace

void forgetTargets() {
    targetTextUsed = targetCount = 0;
    knownWindows.fill(KnownWindow{});
    nextKnown = 0;
    lastTargetWindow = lastFocusWindow = nullptr;
    lastTarget = noTarget;
    lastFocusPlace = WindowPlace{};
}

namespace {

// The entry of a target in the table, added when it is new; 0 when it has no name or the
// table is full.
uint32_t targetEntry(const WindowIdentity& w) {
    const std::string_view exe = exeOf(w), cls = classOf(w), title = titleOf(w);
    if (exe.empty() && cls.empty()) return 0;
    for (size_t i = 0; i < targetCount; ++i) {
        const TargetSpan& s = targetSpans[i];
        if (sameExe(spanExe(s), exe) && spanClass(s) == cls && spanTitle(s) == title)
            return uint32_t(i + 1);
    }
    const size_t bytes = exe.size() + cls.size() + title.size();
    if (targetCount == maxTargets || targetText.size() - targetTextUsed < bytes) return 0;
    targetSpans[targetCount++] = TargetSpan{uint32_t(targetTextUsed), uint16_t(exe.size()),
                                            uint16_t(cls.size()), uint16_t(title.size())};
    char* to = targetText.data() + targetTextUsed;
    for (std::string_view part : {exe, cls, title}) {
        std::memcpy(to, part.data(), part.size());
        to += part.size();
    }
    targetTextUsed += bytes;
    return uint32_t(targetCount);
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

void appendFocus(int64_t t, uint32_t target, const WindowPlace& place, bool same) {
    Event* e = appendEvent(recEvents);
    if (!e) return;
    e->T = t;
    e->Kind = EventKind::Focus;
    e->Aside = target;
    e->X = place.X;
    e->Y = place.Y;
    e->Delta = place.Width;
    e->Btn = place.Height;
    e->Scan = uint16_t(place.Dpi);
    e->Ext = same;
}

// The same window named again before a press with a point, when it moved or changed its size
// since its place was last recorded (or none was, its last name coming before a key).
void notePlace(HWND top, int64_t t) {
    if (top != lastFocusWindow) return;
    const WindowPlace place = windowPlace(top);
    if (place.Width == 0 || place == lastFocusPlace) return;
    lastFocusPlace = place;
    appendFocus(t, lastTarget, place, true);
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
    appendFocus(t, target, lastFocusPlace, false);
}

TargetList recordedTargets() {
    TargetList list;
    list.reserve(targetCount);
    for (size_t i = 0; i < targetCount; ++i)
        list.push_back(Target{std::string(spanExe(targetSpans[i])),
                              std::string(spanClass(targetSpans[i])),
                              std::string(spanTitle(targetSpans[i]))});
    return list;
}

// --- Playback ---

void readSystemOnce(Targets& t) {
    if (t.Ready) return;
    t.DoubleClickMs = int64_t(sys::GetDoubleClickTime());
    t.DoubleClickW = sysMetric(SM_CXDOUBLECLK);
    t.DoubleClickH = sysMetric(SM_CYDOUBLECLK);
    t.OwnPid = sys::GetCurrentProcessId();
    t.OwnIntegrity = integrityLevel(t.OwnPid);
    t.Ready = true;
}

namespace {

NamedWindow& nameOf(Targets& t, HWND h, DWORD pid) {
    for (NamedWindow& n : t.Named)
        if (n.Window == h && n.Pid == pid) return n;
    NamedWindow& slot = t.Named[t.NextNamed];
    t.NextNamed = (t.NextNamed + 1) % t.Named.size();
    slot.Window = h;
    slot.Pid = pid;
    slot.Integrity = -1;
    windowIdentity(h, slot.Name, pid);
    return slot;
}

bool isCurrent(const Targets& t, const NamedWindow& n) {
    return n.Window != t.Excluded &&
           matchesTarget(n.Name, t.Current->Exe, t.Current->Class, t.Current->Title);
}

// Whether one window would satisfy both names.
bool sameWindowName(const Target& a, const Target& b) {
    return sameExe(a.Exe, b.Exe) && a.Class == b.Class &&
           (a.Class != dialogClass || a.Title == b.Title);
}

}  // namespace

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
    t.Waited = false;
    if (dragging) return;  // the drag keeps the place of the window where it began
    t.Then = placeOf(focus);
    t.PlacePending = t.Then.Width > 0;
    t.Placing = false;
}

// Whether a press is the second one of a double-click: the same button again within the
// double-click time of the recording and the double-click rectangle around the first press.
bool secondClick(const Targets& t, const Event& e) {
    if (e.Kind != EventKind::Down || e.Btn < 1 || e.Btn > 5) return false;
    const Event* first = t.LastDown[size_t(e.Btn)];
    if (!first) return false;
    const int64_t dx = int64_t(e.X) - first->X, dy = int64_t(e.Y) - first->Y;
    return e.T - first->T <= t.DoubleClickMs && 2 * std::abs(dx) <= t.DoubleClickW &&
           2 * std::abs(dy) <= t.DoubleClickH;
}

namespace {

// Windows drops without a sign the input sent to a program of a higher integrity level.
bool elevated(const Targets& t, NamedWindow& n) {
    if (n.Integrity < 0) n.Integrity = integrityLevel(n.Pid);
    return t.OwnIntegrity != 0 && n.Integrity > int64_t(t.OwnIntegrity);
}

// A named window that is the target is there once it takes input: a window that is disabled
// (its modal dialog still closing) is not there yet.
Presence presenceOf(const Targets& t, NamedWindow& n) {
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
        if (name.Pid != t.OwnPid &&
            matchesTarget(name, t.Current->Exe, t.Current->Class, t.Current->Title))
            return h;
    }
    return nullptr;
}

// The window that the presses after a "focus" event with a place were meant for: the same one
// as before when the event names it again; else the one under the recorded point, the one in
// front, or the topmost other visible and not minimised one of that name.
HWND placeCandidate(Targets& t, const Event& press) {
    if (t.SameWindow && t.FoundBy) return t.FoundBy;
    const Under under = windowUnder(t, press.X, press.Y);
    if (under.Named && isCurrent(t, *under.Named)) return under.Window;
    HWND front = sys::GetForegroundWindow();
    if (isCurrentWindow(t, front)) return front;
    return topmostAwaited(t, true);
}

bool onScreen(const RECT& screen, POINT p) {
    return p.X >= screen.Left && p.X < screen.Right && p.Y >= screen.Top && p.Y < screen.Bottom;
}

// The first pointer press after a "focus" event with a place: finds its window, lets a window
// that has only just come settle, and looks under the point placed on it.
Presence placeWindow(Targets& t, const Event& press, int64_t nowNs) {
    HWND window = placeCandidate(t, press);
    if (!window)
        return presenceAt(t, POINT{press.X, press.Y}) == Presence::Own ? Presence::Own
                                                                       : Presence::Absent;
    WindowPlace now = windowPlace(window);
    if (now.Width == 0) now = t.Then;  // a place the system does not tell is taken as recorded
    if (t.Waited) {
        if (now != t.Settling) {
            t.Settling = now;
            t.SettlingSince = nowNs;
        }
        if (nowNs - t.SettlingSince < settleNs) {
            t.Found = window;
            return Presence::Absent;
        }
    }
    const POINT p = placePoint(press.X, press.Y, t.Then, now);
    if (!onScreen(t.Screen, p)) {
        t.Found = window;
        return Presence::Absent;
    }
    const Presence found = presenceAt(t, p);
    if (found == Presence::There && t.Found != window) return Presence::Absent;  // covered
    if (found != Presence::There) return found;
    t.Now = now;
    t.PlacePending = false;
    t.Placing = !(now == t.Then);
    return Presence::There;
}

}  // namespace

// For a key, the window in front; for a button or a wheel, the window under the press's point,
// looked through a tooltip. A key also accepts the very window that a click of the previous
// target went to just before it, since the window a click brings to the front can trail the
// click at the recording.
Presence lookFor(Targets& t, const Event& press, int64_t nowNs) {
    if (press.Kind != EventKind::KDown) {
        if (t.PlacePending) return placeWindow(t, press, nowNs);
        const Event at = placed(t, press);
        return presenceAt(t, POINT{at.X, at.Y});
    }
    HWND front = sys::GetForegroundWindow();
    t.Found = front;
    if (!front) return Presence::Absent;
    const Presence p = presenceOf(t, nameOf(t, front, windowProcess(front)));
    if (p != Presence::Absent) return p;
    const Event* last = t.LastPress;
    const bool afterClick = last && last->Kind == EventKind::Down && press.T - last->T >= 0 &&
                            press.T - last->T <= keyAfterClickMs;
    return afterClick && front == t.LastClickWindow ? Presence::There : Presence::Absent;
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

bool awaitedWindowOpen(const Targets& t) {
    return topmostAwaited(t, false) != nullptr;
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
    t.LastPress = &e;
    t.LastClickWindow = e.Kind == EventKind::Down ? t.Found : nullptr;
    if (e.Kind == EventKind::Down && e.Btn >= 1 && e.Btn <= 5) t.LastDown[size_t(e.Btn)] = &e;
}

}  // namespace dubrik
