#include "target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "record.h"

namespace dubrik {

HWND lastTargetWindow = nullptr;
HWND lastFocusWindow = nullptr;
uint32_t lastTarget = noTarget;

namespace {

DWORD processOf(HWND h) {
    DWORD pid = 0;
    sys::GetWindowThreadProcessId(h, &pid);
    return pid;
}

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

void noteTarget(HWND top, int64_t t, const POINT* at) {
    if (!top || top == lastTargetWindow) return;
    const KnownWindow* known = &knownWindow(top, processOf(top));
    if (known->Tooltip) {
        top = at ? windowBelow(top, at->X, at->Y) : nullptr;
        if (!top || top == lastTargetWindow) return;
        known = &knownWindow(top, processOf(top));
    }
    lastTargetWindow = top;
    const uint32_t target = known->Target;
    // A window that cannot be named says nothing about the program: the last named one stays.
    if (target == 0 || (target == lastTarget && top == lastFocusWindow)) return;
    // Another window of the same name is named again: the playback then waits for a window
    // other than the one the last name found.
    lastTarget = target;
    lastFocusWindow = top;
    Event* e = appendEvent(recEvents);
    if (!e) return;
    e->T = t;
    e->Kind = EventKind::Focus;
    e->Aside = target;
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

void nameTarget(Targets& t, const Event& focus, size_t index) {
    const Target& next = focusTarget(t.List, focus);
    const bool again =
        t.Current && sameWindowName(*t.Current, next) && !(next.Exe.empty() && next.Class.empty());
    t.Excluded = again ? t.FoundBy : nullptr;
    t.Current = &next;
    t.CurrentIndex = index;
    t.FoundBy = nullptr;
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

// Windows drops without a sign the input sent to a program of a higher integrity level.
namespace {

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

}  // namespace

// For a key, the window in front; for a button or a wheel, the window under the press's point,
// looked through a tooltip. A key also accepts the very window that a click of the previous
// target went to just before it, since the window a click brings to the front can trail the
// click at the recording.
Presence lookFor(Targets& t, const Event& press) {
    DWORD pid = 0;
    if (press.Kind == EventKind::KDown) {
        HWND front = sys::GetForegroundWindow();
        t.Found = front;
        if (!front) return Presence::Absent;
        sys::GetWindowThreadProcessId(front, &pid);
        const Presence p = presenceOf(t, nameOf(t, front, pid));
        if (p != Presence::Absent) return p;
        const Event* last = t.LastPress;
        const bool afterClick = last && last->Kind == EventKind::Down && press.T - last->T >= 0 &&
                                press.T - last->T <= keyAfterClickMs;
        return afterClick && front == t.LastClickWindow ? Presence::There : Presence::Absent;
    }
    HWND root = rootWindowAt(press.X, press.Y);
    for (int look = 0; look < 2; ++look) {
        t.Found = root;
        if (!root) return Presence::Absent;
        sys::GetWindowThreadProcessId(root, &pid);
        if (pid == t.OwnPid) return Presence::Own;
        NamedWindow& n = nameOf(t, root, pid);
        if (classOf(n.Name) != tooltipClass) return presenceOf(t, n);
        root = windowBelow(root, press.X, press.Y);
    }
    return Presence::Absent;
}

bool awaitedWindowOpen(const Targets& t) {
    WindowIdentity name;
    for (HWND h = sys::GetTopWindow(nullptr); h; h = sys::GetWindow(h, GW_HWNDNEXT)) {
        if (h == t.Excluded || !sys::IsWindowVisible(h)) continue;
        windowIdentity(h, name);
        if (name.Pid != t.OwnPid &&
            matchesTarget(name, t.Current->Exe, t.Current->Class, t.Current->Title))
            return true;
    }
    return false;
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
