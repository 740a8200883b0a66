// Playback fidelity, CPU and stop latency under the real system (Wine), watched by this
// program's own low-level hooks with the monotonic clock.
//
// Fidelity: a macro of 3,000 moves 5 ms apart, played at 1x and at 10x by startPlayback and,
// as baselines, by the floor (the playback's own wait for the same deadlines, sending
// nothing: how late this system wakes a thread at all), by a player that spins to each
// deadline, and by a naive player that sleeps the gap between consecutive events. For each
// input (or wake of the floor): its lateness against its ideal time counted from the first.
// CPU: the CPU time of the playing thread and of the process over the pass (GetThreadTimes,
// GetProcessTimes) as a share of one core, for moves 1 ms and 5 ms apart, beside the player
// that spins and beside the wait before its last change (through playClock), with the floor's.
// Simulated timer: the real wait in virtual time over a timer that wakes as Windows documents
// (mostly 20-300 us late, now and then 1-3 ms): the share of waits spun and the spin a wait.
// With the argument "wait", only the timer, the CPU and the simulated timer are measured.
// Stop latency: 50 playbacks stopped at random moments; the time from setting stopReq to the
// post of msgDone.
// Targets: moves and wheel turns (of no distance) 5 ms apart at 1x, every turn after a
// "focus" event whose window is there (the window system's answers faked, at once, with the
// real name lookups over them), against the same macro without the focus events, and the
// focus events holding the windows' places where they still are; p99 lateness of 5 rounds
// each, taking turns. With the argument "targets", only this is measured.
// Keys (only with the argument "keys"): 1,000 key presses and releases 5 ms apart at 1x into the
// window in front, without focus events, after one naming the window, and after one naming the
// window and the box that has its focus (the window system's answers faked, at once, the box's
// check among them); p99 lateness of 5 rounds each, taking turns.
// Presses (only with the argument "presses"): 10,000 key presses and releases 1 ms apart, no
// "focus" event; the p50 and p99 lateness of one round.
// Looks (only with the argument "looks"): what a read of the screen around a point costs here
// (readScreenArea, 48 x 48 and 72 x 72) and a comparison with a patch, on a window of this
// program that shows text; then clicks on two spots of it, each click with the look of its spot,
// played with the looks waited for and without them, by turns: the p99 lateness of the presses
// and releases (the pointer's move onto the spot before a compared press is not counted); and
// the same for an auto-clicker's clicks on one spot, 50 ms apart.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_fakes.h"
#include "play.h"
#include "record.h"
#include "screen.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

// Only the benchmark reads thread times; the program binds its procedures itself.
extern "C" __declspec(dllimport) void* __stdcall GetCurrentThread();
extern "C" __declspec(dllimport) int __stdcall GetThreadTimes(void* thread, uint64_t* created,
                                                              uint64_t* exited, uint64_t* kernel,
                                                              uint64_t* user);
extern "C" __declspec(dllimport) int __stdcall GetProcessTimes(void* process, uint64_t* created,
                                                               uint64_t* exited, uint64_t* kernel,
                                                               uint64_t* user);

namespace {

// CPU time of the calling thread, in ms.
double threadCpuMs() {
    uint64_t created = 0, exited = 0, kernel = 0, user = 0;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return double(kernel + user) / 10'000.0;
}

// CPU time of the whole process, in ms.
double processCpuMs() {
    uint64_t created = 0, exited = 0, kernel = 0, user = 0;
    GetProcessTimes(sys::GetCurrentProcess(), &created, &exited, &kernel, &user);
    return double(kernel + user) / 10'000.0;
}

// CPU time of one thread and of the process, and wall time, between two points.
struct CpuSpan {
    double CpuMs0 = 0, CpuMs1 = 0, ProcMs0 = 0, ProcMs1 = 0;
    Clock::time_point Wall0, Wall1;
    void begin() {
        CpuMs0 = threadCpuMs();
        ProcMs0 = processCpuMs();
        Wall0 = Clock::now();
    }
    void end() {
        CpuMs1 = threadCpuMs();
        ProcMs1 = processCpuMs();
        Wall1 = Clock::now();
    }
    double wallMs() const {
        return std::chrono::duration<double, std::milli>(Wall1 - Wall0).count();
    }
    double share() const { return wallMs() > 0 ? (CpuMs1 - CpuMs0) / wallMs() : 0; }
    double processShare() const { return wallMs() > 0 ? (ProcMs1 - ProcMs0) / wallMs() : 0; }
};
CpuSpan taskCpu;  // the playback task's pass, noted by timedPost on its own thread

std::vector<Clock::time_point> arrivals;
std::vector<WPARAM> arrivalMessages;  // beside arrivals: what each input was
std::atomic<bool> done{false};        // set by the players' threads and by sinkProc
Clock::time_point donePosted;

LRESULT DUBRIK_WINAPI watchKeys(int code, WPARAM w, LPARAM l) {
    if (code >= 0 && reinterpret_cast<const KBDLLHOOKSTRUCT*>(l)->DwExtraInfo == injectMarker) {
        arrivals.push_back(Clock::now());
        arrivalMessages.push_back(w);
    }
    return sys::CallNextHookEx(nullptr, code, w, l);
}

LRESULT DUBRIK_WINAPI watchMouse(int code, WPARAM w, LPARAM l) {
    if (code >= 0 && reinterpret_cast<const MSLLHOOKSTRUCT*>(l)->DwExtraInfo == injectMarker) {
        arrivals.push_back(Clock::now());
        arrivalMessages.push_back(w);
    }
    return sys::CallNextHookEx(nullptr, code, w, l);
}

BOOL(DUBRIK_WINAPI* realPost)(HWND, UINT, WPARAM, LPARAM) = nullptr;

// Notes when the playback task starts its pass and posts its end report (with the CPU time
// of its thread at both), then posts for real.
BOOL DUBRIK_WINAPI timedPost(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == msgProgress && l == 0) taskCpu.begin();
    if (msg == msgDone) {
        donePosted = Clock::now();
        taskCpu.end();
    }
    return realPost(h, msg, w, l);
}

LRESULT DUBRIK_WINAPI sinkProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == msgDone) done = true;
    return sys::DefWindowProcW(h, msg, w, l);
}

// A window of a class of its own at the upper left of the screen.
HWND makeWindow(const WCHAR* cls, WNDPROC proc, DWORD exStyle, DWORD style, int w, int h) {
    HMODULE self = sys::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.CbSize = sizeof wc;
    wc.LpfnWndProc = proc;
    wc.HInstance = self;
    wc.LpszClassName = cls;
    sys::RegisterClassExW(&wc);
    return sys::CreateWindowExW(exStyle, cls, cls, style, 0, 0, w, h, nullptr, nullptr, self,
                                nullptr);
}

template <class Pred>
void pumpUntil(Pred stop) {
    // Inputs that a hook never saw (the system dropped it for a while) must not hang the run.
    const auto until = Clock::now() + std::chrono::seconds(60);
    uintptr_t timer = sys::SetTimer(nullptr, 0, 5, nullptr);
    MSG m{};
    while (!stop() && Clock::now() < until && sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
        sys::TranslateMessage(&m);
        sys::DispatchMessageW(&m);
    }
    sys::KillTimer(nullptr, timer);
}

EventList moves(size_t n, int64_t gapMs) {
    EventList out;
    for (size_t i = 0; i < n; ++i) {
        Event e;
        e.T = int64_t(i) * gapMs;
        e.Kind = EventKind::Move;
        e.X = 100 + int32_t(i % 600);
        e.Y = 100 + int32_t(i / 600) * 10;
        out.push_back(e);
    }
    return out;
}

// The way many recorders play: sleep the gap since the previous event, then send.
void naivePlayer(const EventList& events, double speed, screenBox box) {
    sys::timeBeginPeriod(1);
    held h;
    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0) {
            double gapMs = double(events[i].T - events[i - 1].T) / speed;
            std::this_thread::sleep_for(std::chrono::nanoseconds(int64_t(gapMs * 1e6)));
        }
        h.send(box, events[i]);
    }
    sys::timeEndPeriod(1);
    done = true;
}

// Sends each input at its deadline, spinning on the clock until then.
void spinningPlayer(const EventList& events, double speed, screenBox box, CpuSpan* cpu) {
    sys::timeBeginPeriod(1);
    held h;
    cpu->begin();
    const int64_t passStart = steadyNowNs();
    for (const Event& e : events) {
        const int64_t deadline = passStart + deadlineNs(e.T, speed);
        while (steadyNowNs() < deadline) {
        }
        h.send(box, e);
    }
    cpu->end();
    sys::timeEndPeriod(1);
    done = true;
}

// The floor: the playback's own wait for the same deadlines, sending nothing; notes each wake.
void floorPlayer(const EventList& events, double speed, std::vector<Clock::time_point>* wakes,
                 CpuSpan* cpu) {
    raisePlaybackPriority();
    sys::timeBeginPeriod(1);
    WaitTimer timer = openWaitTimer();
    cpu->begin();
    const int64_t passStart = playClock.Now();
    for (const Event& e : events) {
        sleepUntil(passStart + deadlineNs(e.T, speed), timer);
        wakes->push_back(Clock::now());
    }
    cpu->end();
    closeWaitTimer(timer);
    sys::timeEndPeriod(1);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Lateness {
    double P50 = 0, P99 = 0, Max = 0, Drift = 0;
    bool Ok = false;
};

Lateness lateness(const std::vector<Clock::time_point>& at, const EventList& events, double speed) {
    Lateness r;
    if (at.size() != events.size()) return r;
    std::vector<double> late;
    for (size_t i = 0; i < events.size(); ++i) {
        double ideal = double(events[i].T) / speed;  // ms after the first input
        double actual = std::chrono::duration<double, std::milli>(at[i] - at[0]).count();
        late.push_back(actual - ideal);
    }
    r = {percentile(late, 0.5), percentile(late, 0.99), *std::max_element(late.begin(), late.end()),
         late.back(), true};
    return r;
}

Lateness report(const char* name, const std::vector<Clock::time_point>& at, const EventList& events,
                double speed) {
    Lateness r = lateness(at, events, speed);
    if (!r.Ok)
        std::printf("%-24s saw %zu of %zu inputs\n", name, at.size(), events.size());
    else
        std::printf("%-24s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  drift (last input) %7.2f ms\n",
                    name, r.P50, r.P99, r.Max, r.Drift);
    return r;
}

// Plays the macro with startPlayback and returns the lateness of its inputs as the hooks saw
// them; the CPU share of its pass is left in taskCpu.
Lateness playDubrik(const char* name, const std::shared_ptr<const EventList>& macro, double speed,
                    HWND sink, bool print = true) {
    arrivals.clear();
    arrivals.reserve(macro->size());
    done = false;
    startPlayback(sink, macro, playOpts{1, false, speed, 0});
    pumpUntil([] { return done.load(); });
    return print ? report(name, arrivals, *macro, speed) : lateness(arrivals, *macro, speed);
}

Lateness playSpinning(const char* name, const EventList& macro, double speed, screenBox box,
                      CpuSpan* cpu, bool print = true) {
    arrivals.clear();
    arrivals.reserve(macro.size());
    done = false;
    std::thread spinner(spinningPlayer, std::cref(macro), speed, box, cpu);
    pumpUntil([] { return done.load(); });
    spinner.join();
    pumpUntil([&] { return arrivals.size() >= macro.size(); });
    return print ? report(name, arrivals, macro, speed) : lateness(arrivals, macro, speed);
}

Lateness playFloor(const char* name, const EventList& macro, double speed, CpuSpan* cpu,
                   bool print = true) {
    std::vector<Clock::time_point> wakes;
    wakes.reserve(macro.size());
    // The message loop runs meanwhile, as it does for the other players.
    done = false;
    std::thread floor([&] {
        floorPlayer(macro, speed, &wakes, cpu);
        done = true;
    });
    pumpUntil([] { return done.load(); });
    floor.join();
    return print ? report(name, wakes, macro, speed) : lateness(wakes, macro, speed);
}

// How long the high-resolution waitable timer takes for a wait of 0.1 ms (200 waits), or
// nothing when the system offers none.
std::vector<double> timerWakesMs() {
    std::vector<double> wakes;
    if (!sys::CreateWaitableTimerExW) return wakes;
    HANDLE t = sys::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
    if (!t) return wakes;
    for (int i = 0; i < 200; ++i) {
        const int64_t due = -1000;
        auto start = Clock::now();
        sys::SetWaitableTimer(t, &due, 0, nullptr, nullptr, 0);
        sys::WaitForSingleObject(t, 100);
        wakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    sys::CloseHandle(t);
    return wakes;
}

// The wait before this change, as a baseline: the lead was the worst overshoot of three short
// waits plus 0.2 ms and only grew; one wake more than 0.5 ms late gave the timer up for good;
// without a timer, whole milliseconds were slept and the rest of every gap spun.
namespace previous {

bool arm(HANDLE timer, int64_t ns) {
    const int64_t due = -std::max<int64_t>(ns / 100, 1);
    return sys::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, 0) != 0;
}

int64_t lead(int64_t overshootNs) {
    return overshootNs > 500'000 ? 0 : 200'000 + std::max<int64_t>(overshootNs, 0);
}

WaitTimer open() {
    WaitTimer t;
    if (!sys::CreateWaitableTimerExW) return t;
    t.Handle = sys::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
    if (!t.Handle) return t;
    int64_t worst = 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t start = playClock.Now();
        arm(t.Handle, 100'000);
        sys::WaitForSingleObject(t.Handle, 2);
        worst = std::max(worst, playClock.Now() - start - 100'000);
    }
    t.LeadNs = lead(worst);
    if (t.LeadNs == 0) closeWaitTimer(t);
    return t;
}

void wait(WaitTimer& timer, int64_t ns) {
    if (timer.Handle && ns > timer.LeadNs) {
        const int64_t span = ns - timer.LeadNs;
        const int64_t due = playClock.Now() + span;
        if (arm(timer.Handle, span)) {
            sys::WaitForSingleObject(timer.Handle, DWORD(ns / 1'000'000 + 2));
            const int64_t overshoot = playClock.Now() - due;
            if (overshoot > timer.LeadNs - 200'000) timer.LeadNs = lead(overshoot);
            if (timer.LeadNs == 0) closeWaitTimer(timer);
            return;
        }
    }
    if (!timer.Handle && ns >= 1'000'000)
        playClock.SleepMs(ns / 1'000'000);
    else
        playClock.Spin(ns);
}

}  // namespace previous

// A Windows high-resolution timer in virtual time: it wakes 20 to 300 us after its due time,
// and one wake in a hundred 1 to 3 ms after it (preempted, or the system busy).
namespace simulated {

int64_t now = 0, dueAt = 0, spun = 0;
std::mt19937_64 rng;
const HANDLE handle = reinterpret_cast<HANDLE>(0x7100);

int64_t clockNow() {
    return now;
}
void sleepWholeMs(int64_t ms) {
    now += ms * 1'000'000;
}
void spin(int64_t ns) {
    spun += ns;
    now += ns;
}
HANDLE DUBRIK_WINAPI create(void*, const WCHAR*, DWORD, DWORD) {
    return handle;
}
BOOL DUBRIK_WINAPI arm(HANDLE, const int64_t* due, int32_t, void*, void*, BOOL) {
    dueAt = now - *due * 100;
    return 1;
}
DWORD DUBRIK_WINAPI waitFor(HANDLE, DWORD timeoutMs) {
    const bool slow = std::uniform_int_distribution<int>(0, 99)(rng) == 0;
    const int64_t late = slow ? std::uniform_int_distribution<int64_t>(1'000'000, 3'000'000)(rng)
                              : std::uniform_int_distribution<int64_t>(20'000, 300'000)(rng);
    now = std::min(dueAt + late, now + int64_t(timeoutMs) * 1'000'000);
    return 0;
}
BOOL DUBRIK_WINAPI close(HANDLE) {
    return 1;
}

struct Figures {
    double SpunShare = 0, MeanSpinUs = 0, MaxSpinUs = 0, P99LateUs = 0;
    size_t KeptFor = 0;  // waits before the timer was given up
};

// The deadlines of n inputs gapNs apart, each input costing 30 us, waited for with sleepUntil
// over the simulated timer (or none) and the given wait.
Figures pass(size_t n, int64_t gapNs, bool withTimer, bool previousWait) {
    const PlayClock savedClock = playClock;
    auto savedCreate = sys::CreateWaitableTimerExW;
    auto savedArm = sys::SetWaitableTimer;
    auto savedWait = sys::WaitForSingleObject;
    auto savedClose = sys::CloseHandle;
    playClock =
        PlayClock{clockNow, previousWait ? previous::wait : dubrik::waitFor, sleepWholeMs, spin};
    sys::CreateWaitableTimerExW = withTimer ? create : nullptr;
    sys::SetWaitableTimer = arm;
    sys::WaitForSingleObject = waitFor;
    sys::CloseHandle = close;
    rng.seed(11);
    now = 0;
    WaitTimer timer = previousWait ? previous::open() : openWaitTimer();
    Figures f;
    f.KeptFor = timer.Handle ? n : 0;
    std::vector<double> late;
    size_t spunWaits = 0;
    double spinSum = 0;
    const int64_t start = now;
    for (size_t i = 0; i < n; ++i) {
        spun = 0;
        const int64_t deadline = start + int64_t(i) * gapNs;
        sleepUntil(deadline, timer);
        if (f.KeptFor == n && !timer.Handle) f.KeptFor = i;
        late.push_back(double(now - deadline) / 1000.0);
        spunWaits += spun > 0;
        spinSum += double(spun) / 1000.0;
        f.MaxSpinUs = std::max(f.MaxSpinUs, double(spun) / 1000.0);
        now += 30'000;
    }
    closeWaitTimer(timer);
    f.SpunShare = double(spunWaits) / double(n);
    f.MeanSpinUs = spinSum / double(n);
    f.P99LateUs = percentile(late, 0.99);
    playClock = savedClock;
    sys::CreateWaitableTimerExW = savedCreate;
    sys::SetWaitableTimer = savedArm;
    sys::WaitForSingleObject = savedWait;
    sys::CloseHandle = savedClose;
    return f;
}

void report() {
    std::printf(
        "\nThe wait over a simulated Windows timer, virtual time: 10,000 inputs 1 ms apart, then "
        "5 ms apart\n");
    for (int64_t gapMs : {1, 5}) {
        struct Row {
            const char* name;
            bool timer, previous;
        } rows[] = {{"Dubrik, this timer", true, false},
                    {"before, this timer", true, true},
                    {"Dubrik, no timer", false, false},
                    {"before, no timer", false, true}};
        for (const Row& r : rows) {
            const Figures f = pass(10'000, gapMs * 1'000'000, r.timer, r.previous);
            std::printf(
                "%lld ms apart, %-20s spun %5.1f%% of waits, mean spin %6.1f us a wait, most "
                "%6.1f us, p99 lateness %6.1f us, timer kept for %zu waits\n",
                (long long)gapMs, r.name, 100 * f.SpunShare, f.MeanSpinUs, f.MaxSpinUs, f.P99LateUs,
                f.KeptFor);
        }
    }
}

}  // namespace simulated

// Dubrik's own hooks on a thread of their own, as its UI thread holds them during a playback:
// both hooks, as before, or the keyboard hook alone, as now. Every injected input waits for each
// installed low-level hook to run on its thread.
std::atomic<bool> hooksReady{false}, hooksQuit{false};

void hookThread(bool withMouse) {
    if (withMouse)
        installHooks();
    else
        installKbdHook();
    hooksReady = true;
    uintptr_t timer = sys::SetTimer(nullptr, 0, 5, nullptr);
    MSG m{};
    while (!hooksQuit && sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
        sys::TranslateMessage(&m);
        sys::DispatchMessageW(&m);
    }
    sys::KillTimer(nullptr, timer);
    removeHooks();
}

// The p50 and p99 lateness of the inputs that the watcher saw, or nothing when some were lost.
std::optional<std::pair<double, double>> lateness(const EventList& events, double speed) {
    if (arrivals.size() != events.size()) return std::nullopt;
    std::vector<double> late;
    for (size_t i = 0; i < events.size(); ++i)
        late.push_back(
            std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[0]).count() -
            double(events[i].T) / speed);
    return std::pair{percentile(late, 0.5), percentile(late, 0.99)};
}

// The moves sent back to back: how long one input takes to reach the hooks, in ms.
double backToBack(const EventList& macro, screenBox box) {
    arrivals.clear();
    done = false;
    const auto start = Clock::now();
    std::thread flood([&] {
        held h;
        for (const Event& e : macro) h.send(box, e);
        done = true;
    });
    const auto until = Clock::now() + std::chrono::seconds(30);
    pumpUntil([&] { return (done && arrivals.size() >= macro.size()) || Clock::now() > until; });
    flood.join();
    if (arrivals.size() != macro.size()) return -1;
    return std::chrono::duration<double, std::milli>(arrivals.back() - start).count() /
           double(macro.size());
}

// Two windows of other programs, left and right of x = 500, found at once.
namespace windows {

const HWND left = reinterpret_cast<HWND>(uintptr_t(0x7001));
const HWND right = reinterpret_cast<HWND>(uintptr_t(0x7002));
const HANDLE process = reinterpret_cast<HANDLE>(uintptr_t(0x7700));
BOOL(DUBRIK_WINAPI* realClose)(HANDLE) = nullptr;

HWND DUBRIK_WINAPI fromPoint(POINT p) {
    return p.X < 500 ? left : right;
}
HWND DUBRIK_WINAPI ancestor(HWND h, UINT) {
    return h;
}
DWORD DUBRIK_WINAPI threadProcess(HWND h, DWORD* pid) {
    if (pid) *pid = h == left ? 0x7101 : 0x7102;
    return 1;
}
int DUBRIK_WINAPI className(HWND h, WCHAR* out, int size) {
    const std::u16string_view name = h == left ? u"LeftClass" : u"RightClass";
    if (size <= int(name.size())) return 0;
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return int(name.size());
}
HANDLE DUBRIK_WINAPI openProcess(DWORD, BOOL, DWORD pid) {
    return reinterpret_cast<HANDLE>(uintptr_t(process) | (pid & 0xF));
}
BOOL DUBRIK_WINAPI imageName(HANDLE h, DWORD, WCHAR* out, DWORD* size) {
    const std::u16string_view path =
        (uintptr_t(h) & 0xF) == 1 ? u"C:\\Apps\\left.exe" : u"C:\\Apps\\right.exe";
    if (*size <= path.size()) return 0;
    std::copy(path.begin(), path.end(), out);
    out[path.size()] = 0;
    *size = DWORD(path.size());
    return 1;
}
BOOL DUBRIK_WINAPI close(HANDLE h) {
    return (uintptr_t(h) & ~uintptr_t(0xF)) == uintptr_t(process) ? 1 : realClose(h);
}

int DUBRIK_WINAPI title(HWND h, WCHAR* out, int size) {
    const std::u16string_view name = h == left ? u"Belge 1 - Sol" : u"Belge 2 - Sağ";
    if (size <= int(name.size())) return 0;
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return int(name.size());
}
BOOL DUBRIK_WINAPI enabled(HWND) {
    return 1;
}
// Where the windows were recorded: left and right of x = 500.
BOOL DUBRIK_WINAPI rect(HWND h, RECT* r) {
    *r = h == left ? RECT{0, 0, 500, 768} : RECT{500, 0, 1000, 768};
    return 1;
}
BOOL DUBRIK_WINAPI noToken(HANDLE, DWORD, HANDLE*) {
    return 0;
}

void install() {
    sys::GetWindowTextW = title;
    sys::IsWindowEnabled = enabled;
    sys::GetWindowRect = rect;
    sys::OpenProcessToken = noToken;
    sys::WindowFromPoint = fromPoint;
    sys::GetAncestor = ancestor;
    sys::GetWindowThreadProcessId = threadProcess;
    sys::GetClassNameW = className;
    sys::OpenProcess = openProcess;
    sys::QueryFullProcessImageNameW = imageName;
    realClose = sys::CloseHandle;
    sys::CloseHandle = close;
}

}  // namespace windows

// Moves and wheel turns of no distance 5 ms apart, the turns left and right by turns; with
// focus, a "focus" event before each turn, with places the window's place in it.
EventList movesAndTurns(size_t n, bool focus, bool places = false) {
    EventList out;
    for (size_t i = 0; i < n; ++i) {
        Event e;
        e.T = int64_t(i) * 5;
        e.Kind = i % 2 ? EventKind::Wheel : EventKind::Move;
        e.X = (i / 2) % 2 ? 700 : 300;
        e.Y = 300;
        if (focus && e.Kind == EventKind::Wheel) {
            Event f;
            f.T = e.T;
            f.Kind = EventKind::Focus;
            f.Aside = e.X < 500 ? 1 : 2;
            if (places) {
                f.X = e.X < 500 ? 0 : 500;
                f.Delta = 500;
                f.Btn = 768;
            }
            out.push_back(f);
        }
        out.push_back(e);
    }
    return out;
}

void targetsPresent(HWND sink) {
    constexpr int rounds = 5;
    constexpr double speed = 1.0;
    windows::install();
    const EventList plain = movesAndTurns(1000, false);
    auto withFocus = std::make_shared<const EventList>(movesAndTurns(1000, true));
    auto withPlaces = std::make_shared<const EventList>(movesAndTurns(1000, true, true));
    auto without = std::make_shared<const EventList>(plain);
    const std::shared_ptr<const EventList> macros[] = {without, withFocus, withPlaces};
    auto targets = std::make_shared<const TargetList>(
        TargetList{{"left.exe", "LeftClass"}, {"right.exe", "RightClass"}});
    std::printf(
        "\nTargets: %zu moves and wheel turns 5 ms apart at 1x, a focus event before each of "
        "the %zu turns, its window there (faked, answering at once); p99 lateness of %d rounds\n",
        plain.size(), plain.size() / 2, rounds);
    std::vector<double> p99s[3];
    for (int round = 0; round < rounds; ++round) {
        for (int mode = 0; mode < 3; ++mode) {
            arrivals.clear();
            arrivals.reserve(plain.size());
            done = false;
            startPlayback(sink, macros[mode],
                          playOpts{1, false, speed, 0, mode ? targets : nullptr});
            pumpUntil([] { return done.load(); });
            const auto until = Clock::now() + std::chrono::seconds(2);
            pumpUntil([&] { return arrivals.size() >= plain.size() || Clock::now() > until; });
            if (auto l = lateness(plain, speed)) p99s[mode].push_back(l->second);
        }
    }
    const char* names[] = {"without focus events", "targets all there", "and where recorded"};
    for (int mode = 0; mode < 3; ++mode) {
        std::printf("%-22s p99", names[mode]);
        for (double v : p99s[mode]) std::printf(" %6.3f", v);
        std::printf(" ms  median %6.3f ms (%zu of %d rounds)\n", percentile(p99s[mode], 0.5),
                    p99s[mode].size(), rounds);
    }
    const double base = percentile(p99s[0], 0.5);
    std::printf("targets p99 / without p99 (medians): %.3f (target: at most 1.1)\n",
                base > 0 ? percentile(p99s[1], 0.5) / base : 0.0);
    const double unplaced = percentile(p99s[1], 0.5);
    std::printf(
        "with the windows' places p99 / without places p99 (medians): %.3f (target: at most "
        "1.1)\n",
        unplaced > 0 ? percentile(p99s[2], 0.5) / unplaced : 0.0);
}

// --- Keys into a box ---

namespace keys {

// The left window is in front, its box (the handle 0x10 above it) has the focus.
const HWND box = reinterpret_cast<HWND>(uintptr_t(0x7011));
HWND DUBRIK_WINAPI front() {
    return windows::left;
}
HWND DUBRIK_WINAPI rootOf(HWND h, UINT) {
    return h == box ? windows::left : h;
}
BOOL DUBRIK_WINAPI focusInfo(DWORD, GUITHREADINFO* info) {
    if (info->CbSize != sizeof(GUITHREADINFO)) return 0;
    info->HwndFocus = box;
    return 1;
}
int DUBRIK_WINAPI boxId(HWND h) {
    return h == box ? 101 : 0;
}
int DUBRIK_WINAPI className(HWND h, WCHAR* out, int size) {
    if (h != box) return windows::className(h, out, size);
    const std::u16string_view name = u"Edit";
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return int(name.size());
}

// Presses and releases of F13 (no program does anything with it) 5 ms apart; with `focus`, a
// "focus" event naming target 1 first.
EventList typing(size_t n, bool focus) {
    EventList out;
    if (focus) {
        Event f;
        f.Kind = EventKind::Focus;
        f.Aside = 1;
        out.push_back(f);
    }
    for (size_t i = 0; i < n; ++i) {
        Event e;
        e.T = int64_t(i) * 5;
        e.Kind = i % 2 ? EventKind::KUp : EventKind::KDown;
        e.Vk = 0x7C;
        out.push_back(e);
    }
    return out;
}

void run(HWND sink) {
    constexpr int rounds = 5;
    constexpr double speed = 1.0;
    windows::install();
    sys::GetForegroundWindow = front;
    sys::GetAncestor = rootOf;
    sys::GetGUIThreadInfo = focusInfo;
    sys::GetDlgCtrlID = boxId;
    sys::GetClassNameW = className;
    HHOOK watch =
        sys::SetWindowsHookExW(WH_KEYBOARD_LL, watchKeys, sys::GetModuleHandleW(nullptr), 0);
    const EventList plain = typing(1000, false);
    auto without = std::make_shared<const EventList>(plain);
    auto named = std::make_shared<const EventList>(typing(1000, true));
    auto window = std::make_shared<const TargetList>(TargetList{{"left.exe", "LeftClass"}});
    auto withBox =
        std::make_shared<const TargetList>(TargetList{{"left.exe", "LeftClass", "", "Edit", 101}});
    std::printf(
        "\nKeys: %zu key presses and releases 5 ms apart at 1x into the window in front (faked, "
        "answering at once); p99 lateness of %d rounds\n",
        plain.size(), rounds);
    std::vector<double> p99s[3];
    for (int round = 0; round < rounds; ++round) {
        for (int mode = 0; mode < 3; ++mode) {
            arrivals.clear();
            arrivals.reserve(plain.size());
            done = false;
            startPlayback(sink, mode ? named : without,
                          playOpts{1, false, speed, 0,
                                   mode == 0   ? nullptr
                                   : mode == 1 ? window
                                               : withBox});
            pumpUntil([] { return done.load(); });
            const auto until = Clock::now() + std::chrono::seconds(2);
            pumpUntil([&] { return arrivals.size() >= plain.size() || Clock::now() > until; });
            if (auto l = lateness(plain, speed)) p99s[mode].push_back(l->second);
        }
    }
    sys::UnhookWindowsHookEx(watch);
    const char* names[] = {"without focus events", "the window checked", "and its box checked"};
    for (int mode = 0; mode < 3; ++mode) {
        std::printf("%-22s p99", names[mode]);
        for (double v : p99s[mode]) std::printf(" %6.3f", v);
        std::printf(" ms  median %6.3f ms (%zu of %d rounds)\n", percentile(p99s[mode], 0.5),
                    p99s[mode].size(), rounds);
    }
    const double windowOnly = percentile(p99s[1], 0.5), base = percentile(p99s[0], 0.5);
    std::printf("box checked p99 / window checked p99 (medians): %.3f (target: at most 1.1)\n",
                windowOnly > 0 ? percentile(p99s[2], 0.5) / windowOnly : 0.0);
    std::printf("box checked p99 / without focus events p99 (medians): %.3f\n",
                base > 0 ? percentile(p99s[2], 0.5) / base : 0.0);
}

}  // namespace keys

// --- A long macro of key presses, for the cost of the playback's account ---

namespace presses {

// 10,000 key presses and their releases 1 ms apart at 1x into whatever is in front, with no
// "focus" event: every press goes on time, which costs the account one counter. One round: the
// p50 and p99 lateness of the inputs. The comparison with the player before the account is made
// by running this program built from both trees, by turns (the player's interface is the same).
void run(HWND sink) {
    HHOOK watch =
        sys::SetWindowsHookExW(WH_KEYBOARD_LL, watchKeys, sys::GetModuleHandleW(nullptr), 0);
    EventList events;
    for (size_t i = 0; i < 20'000; ++i) {
        Event e;
        e.T = int64_t(i);
        e.Kind = i % 2 ? EventKind::KUp : EventKind::KDown;
        e.Vk = 0x7C;  // F13: no program acts on it
        events.push_back(e);
    }
    arrivals.clear();
    arrivals.reserve(events.size());
    done = false;
    startPlayback(sink, std::make_shared<const EventList>(events), playOpts{});
    pumpUntil([] { return done.load(); });
    const auto until = Clock::now() + std::chrono::seconds(2);
    pumpUntil([&] { return arrivals.size() >= events.size() || Clock::now() > until; });
    sys::UnhookWindowsHookEx(watch);
    if (auto l = lateness(events, 1.0))
        std::printf("presses: 10,000 key presses 1 ms apart: p50 %.3f ms, p99 %.3f ms\n", l->first,
                    l->second);
    else
        std::printf("presses: %zu of %zu inputs seen\n", arrivals.size(), events.size());
}

}  // namespace presses

// --- Looks ---

namespace looks {

constexpr int32_t width = 1000, height = 768;
constexpr DWORD popup = 0x80000000, topmostStyle = 0x8;  // WS_POPUP, WS_EX_TOPMOST
const POINT spots[] = {{300, 300}, {700, 300}};

std::vector<uint8_t> picture;

LRESULT DUBRIK_WINAPI pageProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg != WM_PAINT) return sys::DefWindowProcW(h, msg, w, l);
    PAINTSTRUCT ps{};
    HDC dc = sys::BeginPaint(h, &ps);
    BITMAPINFOHEADER info{};
    info.Size = sizeof info;
    info.Width = width;
    info.Height = -height;
    info.Planes = 1;
    info.BitCount = 32;
    info.Compression = BI_RGB;
    sys::StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, picture.data(), &info,
                       DIB_RGB_COLORS, SRCCOPY);
    sys::EndPaint(h, &ps);
    return 0;
}

HWND showPage() {
    picture.resize(size_t(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &picture[(size_t(y) * width + size_t(x)) * 4];
            p[0] = p[1] = p[2] = bench::textPageGrey(x, y);
        }
    HWND page = makeWindow(u"DubrikBenchPage", pageProc, topmostStyle, popup, width, height);
    if (!page) return nullptr;
    sys::ShowWindow(page, SW_SHOW);
    sys::UpdateWindow(page);
    pumpUntil([start = Clock::now()] { return Clock::now() - start > std::chrono::seconds(1); });
    return page;
}

// The look of a spot as the recorder takes it: two reads a moment apart.
std::optional<Look> lookAt(POINT at) {
    const Area screen{0, 0, sysMetric(SM_CXVIRTUALSCREEN), sysMetric(SM_CYVIRTUALSCREEN)};
    const PatchArea area = patchArea(at.X, at.Y, 96, screen);
    std::vector<uint8_t> first, second;
    if (!readScreenArea(area.Read, first)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!readScreenArea(area.Read, second)) return std::nullopt;
    std::optional<Patch> p = makePatch(area, first, second);
    if (!p) return std::nullopt;
    return Look{std::move(*p), 96};
}

// The look of a spot whose row of text has changed since: the picture 40 px lower (other
// lines of the page), kept for `at`, with the coarse picture of the faked window around it.
std::optional<Look> otherTextAt(POINT at) {
    std::optional<Look> look = lookAt(POINT{at.X, at.Y + 40});
    if (!look) return std::nullopt;
    RECT r{};
    sys::GetWindowRect(sys::WindowFromPoint(at), &r);
    Scene& s = look->Window;
    s.Width = r.Right - r.Left;
    s.Height = r.Bottom - r.Top;
    s.AtX = at.X - r.Left;
    s.AtY = at.Y - r.Top;
    sceneGrid(s.Width, s.Height, s.Columns, s.Rows);
    std::vector<uint8_t> samples;
    if (!readScene(Area{r.Left, r.Top, s.Width, s.Height}, s, samples)) return std::nullopt;
    return look;
}

void readCosts() {
    const Area screen{0, 0, sysMetric(SM_CXVIRTUALSCREEN), sysMetric(SM_CYVIRTUALSCREEN)};
    std::printf(
        "A read of the screen around a point and its comparison, 500 each (median / p99)\n");
    for (uint32_t dpi : {96u, 144u}) {
        const PatchArea area = patchArea(spots[0].X, spots[0].Y, dpi, screen);
        std::vector<uint8_t> bgra, luma(size_t(area.Read.Width) * size_t(area.Read.Height));
        std::vector<double> reads, compares;
        const std::optional<Look> look = lookAt(spots[0]);
        const Patch scaled = look ? scalePatch(look->Picture, 96, dpi) : Patch{};
        CompareRoom room;
        size_t matched = 0;
        for (int i = 0; i < 500; ++i) {
            auto start = Clock::now();
            const bool read = readScreenArea(area.Read, bgra);
            reads.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!read || !lumaOf(bgra, luma)) continue;
            start = Clock::now();
            matched += comparePatch(scaled, area, luma, room).Match;
            compares.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The page is drawn at 96 DPI: a patch scaled to 144 is compared, not matched.
        std::printf("%3u DPI, %dx%d: read %.3f / %.3f ms, compare %.3f / %.3f ms", dpi,
                    area.Read.Width, area.Read.Height, percentile(reads, 0.5),
                    percentile(reads, 0.99), percentile(compares, 0.5), percentile(compares, 0.99));
        if (dpi == 96)
            std::printf(", %zu of 500 matched\n", matched);
        else
            std::printf("\n");
    }
}

// Clicks 100 ms apart (press, release 15 ms later), by turns on the two spots or, for an
// auto-clicker, on the first spot alone 50 ms apart; a "focus" event before each press, and
// each press with the look of its spot.
EventList clicks(size_t n, bool oneSpot, int64_t gapMs = 0) {
    EventList out;
    const int64_t gap = gapMs > 0 ? gapMs : oneSpot ? 50 : 100;
    for (size_t i = 0; i < n; ++i) {
        const POINT at = spots[oneSpot ? 0 : i % 2];
        Event f;
        f.T = int64_t(i) * gap;
        f.Kind = EventKind::Focus;
        f.Aside = at.X < 500 ? 1 : 2;
        out.push_back(f);
        Event down;
        down.T = f.T;
        down.Kind = EventKind::Down;
        down.X = at.X;
        down.Y = at.Y;
        down.Btn = 1;
        down.Aside = at.X < 500 ? 1 : 2;  // the look of its spot
        out.push_back(down);
        Event up = down;
        up.T += 15;
        up.Kind = EventKind::Up;
        up.Aside = 0;
        out.push_back(up);
    }
    return out;
}

// The p99 lateness of the presses and releases that the watcher saw, against their times
// counted from the start of the pass (the task's first progress report, noted by timedPost):
// a late first press counts too. Nothing when some were lost.
std::optional<double> buttonsP99(const EventList& events) {
    std::vector<int64_t> due;
    for (const Event& e : events)
        if (e.Kind == EventKind::Down || e.Kind == EventKind::Up) due.push_back(e.T);
    std::vector<Clock::time_point> at;
    for (size_t i = 0; i < arrivals.size(); ++i)
        if (arrivalMessages[i] == WM_LBUTTONDOWN || arrivalMessages[i] == WM_LBUTTONUP)
            at.push_back(arrivals[i]);
    if (at.size() != due.size()) return std::nullopt;
    std::vector<double> late;
    for (size_t i = 0; i < at.size(); ++i)
        late.push_back(std::chrono::duration<double, std::milli>(at[i] - taskCpu.Wall0).count() -
                       double(due[i]));
    return percentile(late, 0.99);
}

void lateness(HWND sink, const char* what, const EventList& macro,
              const std::shared_ptr<const LookList>& looks) {
    constexpr int rounds = 5;
    auto shared = std::make_shared<const EventList>(macro);
    auto targets = std::make_shared<const TargetList>(
        TargetList{{"left.exe", "LeftClass"}, {"right.exe", "RightClass"}});
    std::vector<double> p99s[2];
    size_t lost[2] = {};
    for (int round = 0; round < rounds; ++round) {
        for (int withLooks = 1; withLooks >= 0; --withLooks) {
            arrivals.clear();
            arrivalMessages.clear();
            done = false;
            playOpts opts{1, false, 1.0, 0, targets};
            opts.Looks = looks;
            opts.WaitForLooks = withLooks != 0;
            startPlayback(sink, shared, opts);
            pumpUntil([] { return done.load(); });
            const auto until = Clock::now() + std::chrono::seconds(2);
            pumpUntil([&] { return Clock::now() > until; });
            if (auto p = buttonsP99(macro))
                p99s[withLooks].push_back(*p);
            else
                ++lost[withLooks];
        }
    }
    for (int withLooks = 1; withLooks >= 0; --withLooks) {
        std::printf("%-40s %-14s p99", what, withLooks ? "looks waited" : "looks ignored");
        for (double v : p99s[withLooks]) std::printf(" %6.3f", v);
        std::printf(" ms  median %6.3f ms%s\n", percentile(p99s[withLooks], 0.5),
                    lost[withLooks] ? "  (rounds with inputs lost left out)" : "");
    }
    const double base = percentile(p99s[0], 0.5);
    std::printf("%-40s looks waited p99 / ignored p99 (medians): %.3f (target: at most 1.1)\n",
                what, base > 0 ? percentile(p99s[1], 0.5) / base : 0.0);
}

// A user's input as the system would give it (no marker of Dubrik's): the pointer moves 150 ms
// at 1000 Hz, rests 120 ms, clicks (60 ms down) and rests again, 15 times, over the page.
void userSession(const screenBox& box) {
    auto send = [&](DWORD flags, POINT at) {
        const screenBox::Abs a = box.abs(at.X, at.Y);
        MOUSEINPUT in{};
        in.Type = INPUT_MOUSE;
        in.Dx = a.dx;
        in.Dy = a.dy;
        in.Flags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        sys::SendInput(1, &in, sizeof in);
    };
    auto next = Clock::now();
    auto pause = [&](int ms) {
        next += std::chrono::milliseconds(ms);
        std::this_thread::sleep_until(next);
    };
    for (int c = 0; c < 15; ++c) {
        const POINT from = spots[c % 2], to = spots[(c + 1) % 2];
        for (int i = 1; i <= 150; ++i) {
            send(MOUSEEVENTF_MOVE,
                 POINT{from.X + (to.X - from.X) * i / 150, from.Y + (c % 5) * 20 * i / 150});
            pause(1);
        }
        const POINT at{to.X, from.Y + (c % 5) * 20};
        pause(120);
        send(MOUSEEVENTF_LEFTDOWN, at);
        pause(60);
        send(MOUSEEVENTF_LEFTUP, at);
        pause(60);
    }
}

// The recorder with its real hooks and real reads of the screen, fed a user's session from
// another thread, by turns with the capture worker keeping each click's patch, control and
// window, with the worker keeping the patch alone (the window's read refused at once, as before
// it was kept), and without the worker: the process's CPU over the session (the hooks, the
// sending thread and the worker) and the looks kept.
void recordingCosts() {
    const screenBox box = virtualScreen();
    std::printf(
        "\nRecording a user's session (15 clicks, 6.2 s) with the real hooks, by turns with and "
        "without the capture worker; the process's CPU over the session\n");
    std::vector<double> shares[3];
    const auto stretch = sys::StretchBlt;
    const char* names[] = {"without it (baseline)", "worker, patch alone", "worker, patch, window"};
    for (int round = 0; round < 3; ++round) {
        for (int worker = 2; worker >= 0; --worker) {
            captureOnThread = worker != 0;
            sys::StretchBlt = worker == 1 ? nullptr : stretch;
            if (!startRecording(true)) {
                std::printf("no hooks\n");
                return;
            }
            const double cpu0 = processCpuMs();
            const auto wall0 = Clock::now();
            std::atomic<bool> sent{false};
            std::thread user([&] {
                userSession(box);
                sent = true;
            });
            auto tick = Clock::now();
            pumpUntil([&] {
                if (Clock::now() - tick > std::chrono::milliseconds(250)) {
                    tick = Clock::now();
                    prepareBlock(recEvents);  // the status timer's tick
                    keepClaimedLooks();
                }
                return sent.load();
            });
            user.join();
            const double wallMs =
                std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
            const double share = (processCpuMs() - cpu0) / wallMs;
            const EventList events = stopRecording();
            size_t clicks = 0, kept = 0;
            for (const Event& e : events) {
                if (e.Kind != EventKind::Down) continue;
                ++clicks;
                kept += e.Aside != 0;
            }
            shares[worker].push_back(share);
            std::printf("%-26s process CPU %5.2f%% of a core, looks %zu of %zu clicks\n",
                        names[worker], 100 * share, kept, clicks);
        }
    }
    sys::StretchBlt = stretch;
    std::printf("medians: %.2f%% with the worker keeping the window too, %.2f%% the patch alone, "
                "%.2f%% without\n",
                100 * percentile(shares[2], 0.5), 100 * percentile(shares[1], 0.5),
                100 * percentile(shares[0], 0.5));
    captureOnThread = true;
}

void run(HWND sink) {
    HWND page = showPage();
    if (!page) {
        std::printf("no page to click on\n");
        return;
    }
    windows::install();
    readCosts();
    recordingCosts();
    const std::optional<Look> left = lookAt(spots[0]), right = lookAt(spots[1]);
    if (!left || !right) {
        std::printf("no look of the spots\n");
        return;
    }
    auto list = std::make_shared<const LookList>(LookList{*left, *right});
    std::printf("\nClicks with the looks of their spots, at 1x, 5 rounds by turns\n");
    lateness(sink, "200 clicks 100 ms apart, two spots", clicks(200, false), list);
    lateness(sink, "200 clicks 50 ms apart, one spot", clicks(200, true), list);
    const std::optional<Look> leftRow = otherTextAt(spots[0]), rightRow = otherTextAt(spots[1]);
    if (!leftRow || !rightRow) {
        std::printf("no look of other text\n");
        return;
    }
    auto changed = std::make_shared<const LookList>(LookList{*leftRow, *rightRow});
    std::printf("Every spot holding other text than recorded: drawn, of its contrast, still, "
                "its surroundings as recorded (target: at most 200 ms late at p99)\n");
    lateness(sink, "60 clicks 300 ms apart, rows changed", clicks(60, false, 300), changed);
    // Closer than the time a different spot needs to be seen still: each press waits for it,
    // and the rest of the pass moves with every wait.
    lateness(sink, "40 clicks 100 ms apart, rows changed", clicks(40, false), changed);
    sys::DestroyWindow(page);
}

}  // namespace looks

void fidelityWithOwnHooks(HWND sink, const std::shared_ptr<const EventList>& macro) {
    constexpr int rounds = 5;
    std::printf(
        "\n10x with Dubrik's hooks on a UI thread of their own, as a playback leaves them; "
        "p99 lateness of %d rounds, the three players taking turns\n",
        rounds);
    const char* names[] = {"no hooks of Dubrik", "both hooks (before)", "keyboard hook (now)"};
    std::vector<double> p99s[3], p50s[3], floods[3];
    const screenBox box = virtualScreen();
    for (int round = 0; round < rounds; ++round) {
        for (int mode = 0; mode < 3; ++mode) {
            hooksReady = false;
            hooksQuit = false;
            std::thread hooks;
            if (mode > 0) {
                hooks = std::thread(hookThread, mode == 1);
                while (!hooksReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            arrivals.clear();
            arrivals.reserve(macro->size());
            done = false;
            startPlayback(sink, macro, playOpts{1, false, 10.0, 0});
            pumpUntil([] { return done.load(); });
            const auto until = Clock::now() + std::chrono::seconds(2);
            pumpUntil([&] { return arrivals.size() >= macro->size() || Clock::now() > until; });
            if (auto l = lateness(*macro, 10.0)) {
                p50s[mode].push_back(l->first);
                p99s[mode].push_back(l->second);
            }
            if (double perInput = backToBack(*macro, box); perInput > 0)
                floods[mode].push_back(perInput);
            if (hooks.joinable()) {
                hooksQuit = true;
                hooks.join();
            }
        }
    }
    for (int mode = 0; mode < 3; ++mode) {
        std::printf("%-22s p99", names[mode]);
        for (double v : p99s[mode]) std::printf(" %7.2f", v);
        std::printf(" ms  median p99 %7.2f ms  median p50 %6.2f ms  (%zu of %d rounds)\n",
                    percentile(p99s[mode], 0.5), percentile(p50s[mode], 0.5), p99s[mode].size(),
                    rounds);
    }
    for (int mode = 0; mode < 3; ++mode) {
        std::printf("%-22s back to back, ms an input:", names[mode]);
        for (double v : floods[mode]) std::printf(" %.3f", v);
        std::printf("  median %.3f\n", percentile(floods[mode], 0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // "wait": only the figures of the wait (the timer, CPU and the simulated timer).
    const bool waitOnly = argc > 1 && std::string_view(argv[1]) == "wait";
    const bool targetsOnly = argc > 1 && std::string_view(argv[1]) == "targets";
    if (!bindSystem()) {
        std::printf("system procedures missing\n");
        return 1;
    }
    HWND sink = makeWindow(u"DubrikBenchSink", sinkProc, 0, 0, 10, 10);
    HMODULE self = sys::GetModuleHandleW(nullptr);
    HHOOK hook = sys::SetWindowsHookExW(WH_MOUSE_LL, watchMouse, self, 0);
    if (!sink || !hook) {
        std::printf("no window or no hook\n");
        return 1;
    }
    windowAlive.exchange(1);  // the playbacks report to the sink
    realPost = sys::PostMessageW;
    sys::PostMessageW = timedPost;
    const screenBox box = virtualScreen();

    if (argc > 1 && std::string_view(argv[1]) == "looks") {
        looks::run(sink);
        sys::UnhookWindowsHookEx(hook);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "presses") {
        presses::run(sink);
        sys::UnhookWindowsHookEx(hook);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "keys") {
        keys::run(sink);
        sys::UnhookWindowsHookEx(hook);
        return 0;
    }
    if (targetsOnly) {
        targetsPresent(sink);
        sys::UnhookWindowsHookEx(hook);
        return 0;
    }
    const std::vector<double> wakes = timerWakesMs();
    if (wakes.empty())
        std::printf("High-resolution waitable timer: not offered; the playback sleeps whole ms\n");
    else
        std::printf(
            "High-resolution waitable timer, 200 waits of 0.1 ms: least %.3f ms, p50 %.3f ms, p90 "
            "%.3f ms, p99 %.3f ms\n",
            *std::min_element(wakes.begin(), wakes.end()), percentile(wakes, 0.5),
            percentile(wakes, 0.9), percentile(wakes, 0.99));

    const EventList macro = moves(3000, 5);
    auto shared = std::make_shared<const EventList>(macro);
    if (!waitOnly)
        std::printf(
            "\nPlayback fidelity: %zu moves 5 ms apart, lateness of each input against its ideal "
            "time\n",
            macro.size());
    for (double speed : {1.0, 10.0}) {
        if (waitOnly) break;
        char name[64];
        std::snprintf(name, sizeof name, "Dubrik %gx", speed);
        Lateness dubrik = playDubrik(name, shared, speed, sink);
        CpuSpan ignored;
        std::snprintf(name, sizeof name, "floor %gx", speed);
        Lateness floor = playFloor(name, macro, speed, &ignored);
        std::snprintf(name, sizeof name, "spinning player %gx", speed);
        playSpinning(name, macro, speed, box, &ignored);

        arrivals.clear();
        done = false;
        std::thread naive(naivePlayer, std::cref(macro), speed, box);
        pumpUntil([] { return done.load(); });
        naive.join();
        pumpUntil([&] { return arrivals.size() >= macro.size(); });
        std::snprintf(name, sizeof name, "naive sleeper %gx", speed);
        report(name, arrivals, macro, speed);
        if (dubrik.Ok && floor.Ok)
            std::printf("Dubrik p99 / floor p99 at %gx: %.2f (target: at most 1.5)\n\n", speed,
                        dubrik.P99 / floor.P99);
    }

    std::printf(
        "CPU over the pass, share of one core (the playing thread / the whole process), and p99 "
        "lateness; 'before' is the wait before this change (whole ms slept, the rest spun)\n");
    for (int64_t gapMs : {1, 5}) {
        const size_t n = gapMs == 1 ? 3000 : 1000;
        auto cpuMacro = std::make_shared<const EventList>(moves(n, gapMs));
        Lateness d = playDubrik("", cpuMacro, 1.0, sink, false);
        const CpuSpan dubrikCpu = taskCpu;
        CpuSpan spin, wait, waitBefore;
        Lateness f = playFloor("", *cpuMacro, 1.0, &wait, false);
        Lateness s = playSpinning("", *cpuMacro, 1.0, box, &spin, false);
        const PlayClock now = playClock;
        playClock.Wait = previous::wait;
        Lateness b = playDubrik("", cpuMacro, 1.0, sink, false);
        const CpuSpan before = taskCpu;
        Lateness fb = playFloor("", *cpuMacro, 1.0, &waitBefore, false);
        playClock = now;
        std::printf(
            "%zu moves %lld ms apart: Dubrik %5.1f%% / %5.1f%% (p99 %.2f ms)  before %5.1f%% / "
            "%5.1f%% (p99 %.2f ms)  spinning player %5.1f%% (p99 %.2f ms)\n"
            "    floor, waits only: now %5.1f%% (p99 %.2f ms), before %5.1f%% (p99 %.2f ms); "
            "Dubrik p99 / floor p99 %.2f (target: at most 1.5), before %.2f; target: Dubrik's "
            "process at most %d%%\n",
            n, (long long)gapMs, 100 * dubrikCpu.share(), 100 * dubrikCpu.processShare(), d.P99,
            100 * before.share(), 100 * before.processShare(), b.P99, 100 * spin.share(), s.P99,
            100 * wait.share(), f.P99, 100 * waitBefore.share(), fb.P99,
            f.Ok && f.P99 > 0 ? d.P99 / f.P99 : 0.0, fb.Ok && fb.P99 > 0 ? b.P99 / fb.P99 : 0.0,
            gapMs == 1 ? 40 : 10);
    }
    simulated::report();
    std::printf("\n");
    if (waitOnly) {
        sys::UnhookWindowsHookEx(hook);
        return 0;
    }

    // How fast this system takes inputs at all: the same moves sent back to back.
    arrivals.clear();
    done = false;
    auto floodStart = Clock::now();
    std::thread flood([&] {
        held h;
        for (const Event& e : macro) h.send(box, e);
        done = true;
    });
    pumpUntil([&] { return done.load() && arrivals.size() >= macro.size(); });
    flood.join();
    double perInput =
        std::chrono::duration<double, std::milli>(arrivals.back() - floodStart).count() /
        double(macro.size());
    std::printf(
        "back to back: %.3f ms an input as the hooks see it (10x asks for one every 0.5 ms)\n",
        perInput);
    fidelityWithOwnHooks(sink, shared);

    std::printf(
        "\nStop latency: 50 playbacks stopped at random moments, stopReq set -> msgDone posted\n");
    std::mt19937 rng(7);
    std::vector<double> latencies;
    auto longMacro = std::make_shared<const EventList>(moves(2000, 5));
    for (int run = 0; run < 50; ++run) {
        done = false;
        startPlayback(sink, longMacro, playOpts{1, false, 1.0, 0});
        auto stopAt = Clock::now() + std::chrono::milliseconds(420 + rng() % 600);
        pumpUntil([&] { return Clock::now() >= stopAt; });
        auto requested = Clock::now();
        stopReq.exchange(1);
        pumpUntil([] { return done.load(); });
        latencies.push_back(
            std::chrono::duration<double, std::milli>(donePosted - requested).count());
    }
    std::printf(
        "stop latency             p50 %6.2f ms  max %6.2f ms  (target: max at most 16 ms)\n",
        percentile(latencies, 0.5), *std::max_element(latencies.begin(), latencies.end()));
    targetsPresent(sink);
    sys::UnhookWindowsHookEx(hook);
    return 0;
}
