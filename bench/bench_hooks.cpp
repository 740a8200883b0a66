// The cost of the hook path: one recorded move, click and key, with fakes in place of the
// window lookup, beside the cost of appending an Event to a vector.
#include <benchmark/benchmark.h>

#include "bench_fakes.h"
#include "record.h"

using namespace dubrik;

namespace {

HWND DUBRIK_WINAPI otherWindow(POINT) {
    return reinterpret_cast<HWND>(0x9000);
}
DWORD DUBRIK_WINAPI otherProcess(HWND, DWORD* pid) {
    if (pid) *pid = 2;
    return 1;
}
DWORD DUBRIK_WINAPI thisProcess() {
    return 1;
}
LRESULT DUBRIK_WINAPI nextHook(HHOOK, int, WPARAM, LPARAM) {
    return 0;
}
// Every press is meant for the same top-level window: its names are looked up once.
HWND DUBRIK_WINAPI itself(HWND h, UINT) {
    return h;
}
HWND DUBRIK_WINAPI front() {
    return reinterpret_cast<HWND>(0x9000);
}
int DUBRIK_WINAPI className(HWND, WCHAR* out, int) {
    out[0] = u'N';
    return 1;
}
HANDLE DUBRIK_WINAPI noProcess(DWORD, BOOL, DWORD) {
    return nullptr;
}
BOOL DUBRIK_WINAPI rect(HWND, RECT* r) {
    *r = RECT{100, 100, 900, 700};
    return 1;
}
int DUBRIK_WINAPI title(HWND, WCHAR* out, int) {
    out[0] = u'T';
    return 1;
}

void prepare() {
    sys::WindowFromPoint = otherWindow;
    sys::GetWindowThreadProcessId = otherProcess;
    sys::GetCurrentProcessId = thisProcess;
    sys::CallNextHookEx = nextHook;
    sys::GetAncestor = itself;
    sys::GetForegroundWindow = front;
    sys::GetClassNameW = className;
    sys::OpenProcess = noProcess;
    sys::GetWindowTextW = title;
    sys::GetWindowRect = rect;
    bench::fakeTheFocus();
    hwndMain = reinterpret_cast<HWND>(0x1000);
    recording = true;
    recWithMoves = true;
    recStart = std::chrono::steady_clock::now();
    clearEvents(recEvents);
}

// Keeps the list from growing without bound over millions of iterations, and makes the next
// block ready outside the timed calls, as the status timer does during a recording.
void trim(benchmark::State& state) {
    if (recEvents.Count >= (1 << 20) - 4) {
        state.PauseTiming();
        clearEvents(recEvents);
        state.ResumeTiming();
    }
    if (!recEvents.Spare) {
        state.PauseTiming();
        prepareBlock(recEvents);
        state.ResumeTiming();
    }
}

void BM_AppendEvent(benchmark::State& state) {
    EventList list;
    list.reserve(1 << 20);
    int32_t x = 0;
    for (auto _ : state) {
        Event& e = list.emplace_back();
        e.T = 5;
        e.Kind = EventKind::Move;
        e.X = ++x;
        e.Y = 7;
        if (list.size() >= (1 << 20) - 4) {
            state.PauseTiming();
            list.clear();
            state.ResumeTiming();
        }
    }
}

void BM_HookMove(benchmark::State& state) {
    prepare();
    MSLLHOOKSTRUCT r{};
    for (auto _ : state) {
        ++r.Pt.X;
        mouseProc(0, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r));
        trim(state);
    }
}

void BM_HookClick(benchmark::State& state) {
    prepare();
    MSLLHOOKSTRUCT r{};
    r.Pt = {100, 100};
    for (auto _ : state) {
        mouseProc(0, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&r));
        mouseProc(0, WM_LBUTTONUP, reinterpret_cast<LPARAM>(&r));
        trim(state);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_HookKey(benchmark::State& state) {
    prepare();
    KBDLLHOOKSTRUCT r{};
    r.VkCode = 'A';
    r.ScanCode = 30;
    for (auto _ : state) {
        kbdProc(0, WM_KEYDOWN, reinterpret_cast<LPARAM>(&r));
        trim(state);
    }
}

}  // namespace

BENCHMARK(BM_AppendEvent);
BENCHMARK(BM_HookMove);
BENCHMARK(BM_HookClick);
BENCHMARK(BM_HookKey);
BENCHMARK_MAIN();
