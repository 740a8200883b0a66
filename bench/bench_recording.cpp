// A recording of hours: 10,000,000 pointer moves (a 1000 Hz mouse for almost three hours) fed to
// mouseProc one call at a time, as the system calls it, with every call timed. Beside it, the
// baseline: the same hook path appending to one growing vector of the former 72-byte event,
// whose kind was a text. A hook call that keeps the system waiting beyond its timeout (at most
// 1 s) gets the hook removed without a word; the target is a worst call of at most 1 ms.
//
// Then 1,000,000 presses (clicks and keys) whose window changes every 100 presses, to one never
// seen before among 500 programs, so that every change looks the names up and adds or finds them
// in the table; beside it, the same presses into one window, and into two known windows by
// turns (every press a "focus" event). The window system is a fake that
// answers at once: the figures are the hook's own work, not the system's.
#include <time.h>  // clock_gettime: this benchmark is built natively only

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "bench_fakes.h"
#include "play.h"
#include "record.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t moves = 10'000'000;

// The event as it was: the kind as a text.
struct FormerEvent {
    int64_t T = 0;
    std::string Type;
    int32_t X = 0;
    int32_t Y = 0;
    int64_t Btn = 0;
    int32_t Delta = 0;
    uint16_t Vk = 0;
    uint16_t Scan = 0;
    bool Ext = false;
};

std::vector<FormerEvent> formerEvents;
int32_t formerX = -1073741824, formerY = -1073741824;

// The former hook path for a move: the same tests and clock reading, one growing vector.
LRESULT DUBRIK_WINAPI formerProc(int nCode, WPARAM wParam, LPARAM lParam) {
    const auto& rec = *reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
    if (nCode >= 0 && recording && rec.DwExtraInfo != injectMarker && wParam == WM_MOUSEMOVE &&
        recWithMoves && !(rec.Pt.X == formerX && rec.Pt.Y == formerY)) {
        formerX = rec.Pt.X;
        formerY = rec.Pt.Y;
        FormerEvent& e = formerEvents.emplace_back();
        e.T =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - recStart).count();
        e.Type = "move";
        e.X = rec.Pt.X;
        e.Y = rec.Pt.Y;
    }
    return sys::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

size_t blockBytes = 0;
void* countedBlock(size_t bytes) {
    blockBytes += bytes;
    return ::operator new(bytes, std::nothrow);
}

struct Timing {
    double worstMs = 0;
    double worstCpuMs = 0;  // the thread's own time: without the waits of a busy machine
    double meanNs = 0;
    size_t overMs = 0;        // calls that took more than 1 ms
    double worstFirstMs = 0;  // of the calls that began a block of Dubrik (every 4096th)
    double worstOtherMs = 0;  // of every other call
};

int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Calls the hook once a move, over a path that never repeats a point, timing every call.
template <class Hook>
Timing feed(Hook hook) {
    MSLLHOOKSTRUCT r{};
    Clock::duration worst{}, total{};
    int64_t worstCpu = 0;
    size_t overMs = 0;
    Clock::duration firstWorst{}, otherWorst{};
    for (size_t i = 0; i < moves; ++i) {
        // The status timer's tick on the UI thread, outside the hook calls: every 250 ms, here
        // every 1000 moves (a 4000 Hz mouse).
        if (i % 1000 == 0) prepareBlock(recEvents);
        r.Pt.X = int32_t(i % 4000);
        r.Pt.Y = int32_t(i / 4000);
        const int64_t cpuStart = threadCpuNs();
        const auto start = Clock::now();
        hook(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
        const auto took = Clock::now() - start;
        worstCpu = std::max(worstCpu, threadCpuNs() - cpuStart);
        total += took;
        worst = std::max(worst, took);
        overMs += took > std::chrono::milliseconds(1);
        auto& w = i % eventBlockSize == 0 ? firstWorst : otherWorst;
        w = std::max(w, took);
    }
    return {std::chrono::duration<double, std::milli>(worst).count(),
            double(worstCpu) / 1e6,
            std::chrono::duration<double, std::nano>(total).count() / double(moves),
            overMs,
            std::chrono::duration<double, std::milli>(firstWorst).count(),
            std::chrono::duration<double, std::milli>(otherWorst).count()};
}

// --- Presses whose window changes ---

constexpr size_t presses = 1'000'000;
constexpr size_t pressesPerWindow = 100;
constexpr uintptr_t firstWindow = 0x100000;
constexpr DWORD programs = 500;

uintptr_t currentWindow = firstWindow;

size_t windowIndex(HWND h) {
    return (reinterpret_cast<uintptr_t>(h) - firstWindow) / 16;
}
HWND DUBRIK_WINAPI windowAt(POINT) {
    return reinterpret_cast<HWND>(currentWindow);
}
HWND DUBRIK_WINAPI frontWindow() {
    return reinterpret_cast<HWND>(currentWindow);
}
// A control (one of the three handles above a top-level window's) lies in that window.
HWND DUBRIK_WINAPI rootOf(HWND h, UINT) {
    return reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t(0xF));
}
DWORD DUBRIK_WINAPI processOfWindow(HWND h, DWORD* pid) {
    if (pid) *pid = 1000 + DWORD(windowIndex(h) % programs);
    return 1;
}
DWORD DUBRIK_WINAPI thisProcess() {
    return 1;
}
// Writes text and a decimal number as UTF-16.
int putName(WCHAR* out, const char* text, size_t n) {
    int len = 0;
    for (; *text; ++text) out[len++] = WCHAR(*text);
    char digits[24];
    int d = 0;
    do digits[d++] = char('0' + n % 10);
    while (n /= 10);
    while (d) out[len++] = WCHAR(digits[--d]);
    out[len] = 0;
    return len;
}
int DUBRIK_WINAPI classOfWindow(HWND h, WCHAR* out, int) {
    return putName(out, "WindowClassOfProgram", windowIndex(h) % programs);
}
HANDLE DUBRIK_WINAPI openProcess(DWORD, BOOL, DWORD pid) {
    return reinterpret_cast<HANDLE>(uintptr_t(pid));
}
BOOL DUBRIK_WINAPI imageName(HANDLE process, DWORD, WCHAR* out, DWORD* size) {
    *size = DWORD(putName(out, "C:\\Program Files\\Some Vendor\\Program\\program",
                          reinterpret_cast<uintptr_t>(process)));
    return 1;
}
BOOL DUBRIK_WINAPI closeHandle(HANDLE) {
    return 1;
}
BOOL DUBRIK_WINAPI rectOfWindow(HWND h, RECT* r) {
    const int32_t at = int32_t(windowIndex(h) % 97);
    *r = RECT{at, at, at + 800, at + 600};
    return 1;
}
int DUBRIK_WINAPI titleOfWindow(HWND h, WCHAR* out, int) {
    return putName(out, "Belge - Program ", windowIndex(h) % programs);
}

// The wall time in µs of each press into a new window, and in ns of every press, of the last
// feedPresses.
std::vector<double> changeCalls;
std::vector<double> pressCalls;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Clicks and key presses with their releases, every call timed; the window changes every
// `perWindow` presses, to a new one, or with `twoWindows` to the other of two windows.
Timing feedPresses(size_t perWindow, bool twoWindows = false) {
    MSLLHOOKSTRUCT m{};
    KBDLLHOOKSTRUCT k{};
    k.VkCode = 'A';
    Clock::duration worst{}, total{};
    int64_t worstCpu = 0;
    size_t overMs = 0, calls = 0;
    Clock::duration changeWorst{}, otherWorst{};
    changeCalls.clear();
    changeCalls.reserve(presses);
    pressCalls.clear();
    pressCalls.reserve(presses);
    bool change = false;
    bool isPress = false;
    auto timed = [&](auto call) {
        const int64_t cpuStart = threadCpuNs();
        const auto start = Clock::now();
        call();
        const auto took = Clock::now() - start;
        worstCpu = std::max(worstCpu, threadCpuNs() - cpuStart);
        total += took;
        worst = std::max(worst, took);
        overMs += took > std::chrono::milliseconds(1);
        ++calls;
        auto& w = change ? changeWorst : otherWorst;
        w = std::max(w, took);
        if (change) changeCalls.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (isPress) pressCalls.push_back(std::chrono::duration<double, std::nano>(took).count());
        change = isPress = false;
    };
    currentWindow = firstWindow;
    for (size_t i = 0; i < presses; ++i) {
        if (i % 1000 == 0) prepareBlock(recEvents);
        if (i % perWindow == 0 && i > 0)
            currentWindow = twoWindows
                                ? (currentWindow == firstWindow ? firstWindow + 16 : firstWindow)
                                : currentWindow + 16;
        change = i % perWindow == 0 && !twoWindows;  // the press that looks the names up
        if (i % 2 == 0) {
            isPress = true;
            timed([&] { mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&m)); });
            timed([&] { mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&m)); });
        } else {
            isPress = true;
            timed([&] { kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&k)); });
            timed([&] { kbdProc(0, WM_KEYUP, reinterpret_cast<LPARAM>(&k)); });
        }
    }
    Timing t;
    t.worstMs = std::chrono::duration<double, std::milli>(worst).count();
    t.worstCpuMs = double(worstCpu) / 1e6;
    t.meanNs = std::chrono::duration<double, std::nano>(total).count() / double(calls);
    t.overMs = overMs;
    t.worstFirstMs = std::chrono::duration<double, std::milli>(changeWorst).count();
    t.worstOtherMs = std::chrono::duration<double, std::milli>(otherWorst).count();
    return t;
}

// --- Typing ---

enum class Focus { Window, OneBox, Moving };
struct Typing {
    Timing Hook;
    double PressP99 = 0, PressP999 = 0;  // ns, of the key presses' hook calls
    size_t FocusEvents = 0;
    double ReadMedianUs = 0, ReadWorstUs = 0;  // the reads of controls' names, off the hooks
};

bool readDue = false;
BOOL DUBRIK_WINAPI noteRead(HWND, UINT msg, WPARAM, LPARAM) {
    readDue |= msg == msgReadControls;
    return 1;
}

// Keys into one window: its focus on the window itself (a program that draws its own boxes), in
// one of its boxes all along, or moving to the next of its three boxes every 10 keys. The reads
// of the boxes' names that the hook asks for run between the calls, as the message it posts
// does, and are timed apart.
Typing feedTyping(Focus focus) {
    KBDLLHOOKSTRUCT k{};
    k.VkCode = 'A';
    sys::PostMessageW = noteRead;
    currentWindow = firstWindow + 16 * 7;
    const auto top = currentWindow;
    bench::focusedWindow = reinterpret_cast<HWND>(focus == Focus::Window ? top : top + 1);
    startRecording(false);
    Clock::duration worst{}, total{};
    int64_t worstCpu = 0;
    size_t overMs = 0;
    std::vector<double> pressNs, readUs;
    pressNs.reserve(presses);
    for (size_t i = 0; i < presses; ++i) {
        if (i % 1000 == 0) prepareBlock(recEvents);
        if (focus == Focus::Moving && i % 10 == 0)
            bench::focusedWindow = reinterpret_cast<HWND>(top + 1 + (i / 10) % 3);
        for (UINT msg : {UINT(WM_KEYDOWN), UINT(WM_KEYUP)}) {
            const int64_t cpuStart = threadCpuNs();
            const auto start = Clock::now();
            kbdProc(0, msg, reinterpret_cast<LPARAM>(&k));
            const auto took = Clock::now() - start;
            worstCpu = std::max(worstCpu, threadCpuNs() - cpuStart);
            total += took;
            worst = std::max(worst, took);
            overMs += took > std::chrono::milliseconds(1);
            if (msg == WM_KEYDOWN)
                pressNs.push_back(std::chrono::duration<double, std::nano>(took).count());
        }
        if (readDue) {
            readDue = false;
            const auto start = Clock::now();
            readKeyControls();
            readUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    Typing t;
    t.Hook.worstMs = std::chrono::duration<double, std::milli>(worst).count();
    t.Hook.worstCpuMs = double(worstCpu) / 1e6;
    t.Hook.meanNs = std::chrono::duration<double, std::nano>(total).count() / double(2 * presses);
    t.Hook.overMs = overMs;
    t.PressP99 = percentile(pressNs, 0.99);
    t.PressP999 = percentile(pressNs, 0.999);
    t.FocusEvents = recEvents.Count - 2 * presses;
    t.ReadMedianUs = percentile(readUs, 0.5);
    t.ReadWorstUs = readUs.empty() ? 0 : *std::max_element(readUs.begin(), readUs.end());
    stopRecording();
    return t;
}

}  // namespace

// With "presses", only the second recording.
int main(int argc, char** argv) {
    const bool pressesOnly = argc > 1 && std::string(argv[1]) == "presses";
    bench::fakeTheHooks();
    bench::fakeTheScreensSettings();
    bench::fakeTheFocus();
    // The hooks alone are measured here; the capture worker, which reads the screen, is measured
    // by bench_looks.
    captureOnThread = false;
    allocBlock = countedBlock;

    if (!pressesOnly) {
        std::printf("Recording of %zu moves, every hook call timed\n", moves);
        startRecording(true);
        const Timing blocks = feed(mouseProc);
        const size_t captured = recEvents.Count;
        const auto stopStart = Clock::now();
        EventList list = stopRecording();
        const double stopMs =
            std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
        if (captured != moves || list.size() != moves) {
            std::printf("captured %zu of %zu moves\n", list.size(), moves);
            return 1;
        }
        const double blockPerEvent = double(blockBytes) / double(moves);
        list = EventList();

        startRecording(true);  // for the flags that the former path reads
        formerEvents.reserve(4096);
        const Timing former = feed(formerProc);
        const size_t formerCap = formerEvents.capacity();
        const double formerPerEvent = double(formerCap * sizeof(FormerEvent)) / double(moves);
        // At its last growth the vector held the old and the new buffer at once.
        const double formerPeakPerEvent =
            double((formerCap + formerCap / 2) * sizeof(FormerEvent)) / double(moves);
        stopRecording();
        if (formerEvents.size() != moves) {
            std::printf("baseline captured %zu of %zu moves\n", formerEvents.size(), moves);
            return 1;
        }

        auto line = [](const char* name, const Timing& t) {
            std::printf(
                "%-30s worst %8.3f ms (own CPU %8.3f ms)  over 1 ms: %3zu calls  mean %6.1f ns\n",
                name, t.worstMs, t.worstCpuMs, t.overMs, t.meanNs);
            std::printf(
                "%-30s   worst of the calls that begin a block %.3f ms, of the others %.3f ms\n",
                "", t.worstFirstMs, t.worstOtherMs);
        };
        line("chained blocks (Dubrik)", blocks);
        line("one growing vector (baseline)", former);
        std::printf(
            "memory: %.1f bytes an event in blocks; %.1f in the vector (%.1f at its last "
            "growth, old and new buffer at once)\n",
            blockPerEvent, formerPerEvent, formerPeakPerEvent);
        std::printf(
            "Event: %zu bytes, former event: %zu bytes; the stop joins the blocks into one "
            "list in %.0f ms (outside the hooks)\n",
            sizeof(Event), sizeof(FormerEvent), stopMs);
        std::printf("targets: worst at most 1 ms, at most 40 bytes an event\n");
    }

    sys::WindowFromPoint = windowAt;
    sys::GetForegroundWindow = frontWindow;
    sys::GetAncestor = rootOf;
    sys::GetWindowThreadProcessId = processOfWindow;
    sys::GetCurrentProcessId = thisProcess;
    sys::GetClassNameW = classOfWindow;
    sys::OpenProcess = openProcess;
    sys::QueryFullProcessImageNameW = imageName;
    sys::CloseHandle = closeHandle;
    sys::GetWindowTextW = titleOfWindow;
    sys::GetWindowRect = rectOfWindow;
    std::printf("\nRecording of %zu presses with their releases, every hook call timed\n", presses);
    startRecording(false);
    const Timing changing = feedPresses(pressesPerWindow);
    const std::vector<double> changeTimes = changeCalls;
    const size_t focusEvents = recEvents.Count - 2 * presses;
    const size_t targets = recordedTargets().size();
    stopRecording();
    startRecording(false);
    const Timing oneWindow = feedPresses(presses);
    const size_t oneWindowFocus = recEvents.Count - 2 * presses;
    const std::vector<double> oneWindowPresses = pressCalls;
    stopRecording();
    startRecording(false);
    const Timing twoWindows = feedPresses(1, true);
    const std::vector<double> knownPresses = pressCalls;
    const size_t twoWindowsFocus = recEvents.Count - 2 * presses;
    stopRecording();
    if (focusEvents != presses / pressesPerWindow || oneWindowFocus != 1 ||
        twoWindowsFocus != presses) {
        std::printf("focus events: %zu, %zu and %zu\n", focusEvents, oneWindowFocus,
                    twoWindowsFocus);
        return 1;
    }
    auto pressLine = [](const char* name, const Timing& t) {
        std::printf(
            "%-30s worst %8.3f ms (own CPU %8.3f ms)  over 1 ms: %3zu calls  mean %6.1f ns\n", name,
            t.worstMs, t.worstCpuMs, t.overMs, t.meanNs);
        std::printf(
            "%-30s   worst of the presses into a new window %.3f ms, of the other calls %.3f ms\n",
            "", t.worstFirstMs, t.worstOtherMs);
    };
    pressLine("window changes every 100", changing);
    pressLine("one window (baseline)", oneWindow);
    pressLine("two known windows by turns", twoWindows);
    std::printf("%zu focus events naming %zu programs\n", focusEvents, targets);
    std::printf(
        "presses into a new window: median %.2f us, 99th percentile %.2f us, 99.9th %.2f us\n",
        percentile(changeTimes, 0.5), percentile(changeTimes, 0.99),
        percentile(changeTimes, 0.999));
    std::printf(
        "a press into a known window, each named by a focus event: median %.0f ns, 99th "
        "percentile %.0f ns; into the same window (baseline): median %.0f ns, 99th %.0f ns\n",
        percentile(knownPresses, 0.5), percentile(knownPresses, 0.99),
        percentile(oneWindowPresses, 0.5), percentile(oneWindowPresses, 0.99));
    std::printf("targets: worst at most 1 ms\n");

    std::printf("\nTyping: %zu keys with their releases into one window, every hook call timed\n",
                presses);
    const Typing oneBox = feedTyping(Focus::OneBox);
    const Typing moving = feedTyping(Focus::Moving);
    const Typing itself = feedTyping(Focus::Window);
    auto typingLine = [](const char* name, const Typing& t) {
        std::printf(
            "%-34s worst %7.3f ms (own CPU %7.3f ms)  mean %6.1f ns  key press p99 %6.0f ns  "
            "p99.9 %6.0f ns; %zu focus events\n",
            name, t.Hook.worstMs, t.Hook.worstCpuMs, t.Hook.meanNs, t.PressP99, t.PressP999,
            t.FocusEvents);
    };
    typingLine("the window itself focused (base)", itself);
    typingLine("one box focused all along", oneBox);
    typingLine("the focus in another box every 10", moving);
    std::printf(
        "off the hooks, the names of a box read (a walk of three controls): median %.2f us, "
        "worst %.2f us a box\n",
        moving.ReadMedianUs, moving.ReadWorstUs);
    return 0;
}
