// A recording of hours: 10,000,000 pointer moves (a 1000 Hz mouse for almost three hours) fed to
// mouseProc one call at a time, as the system calls it, with every call timed. Beside it, the
// baseline: the same hook path appending to one growing vector of the former 72-byte event,
// whose kind was a text. A hook call that keeps the system waiting beyond its timeout (at most
// 1 s) gets the hook removed without a word; the target is a worst call of at most 1 ms.
#include <time.h>  // clock_gettime: this benchmark is built natively only

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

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

LRESULT DUBRIK_WINAPI nextHook(HHOOK, int, WPARAM, LPARAM) {
    return 0;
}
HHOOK DUBRIK_WINAPI fakeHook(int id, HOOKPROC, HINSTANCE, DWORD) {
    return reinterpret_cast<HHOOK>(uintptr_t(id));
}
BOOL DUBRIK_WINAPI fakeUnhook(HHOOK) {
    return 1;
}
HMODULE DUBRIK_WINAPI fakeModule(const WCHAR*) {
    return nullptr;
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

}  // namespace

int main() {
    sys::CallNextHookEx = nextHook;
    sys::SetWindowsHookExW = fakeHook;
    sys::UnhookWindowsHookEx = fakeUnhook;
    sys::GetModuleHandleW = fakeModule;
    allocBlock = countedBlock;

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
            "%-30s worst %8.3f ms (own CPU %8.3f ms)  over 1 ms: %3zu calls  mean %6.1f ns\n", name,
            t.worstMs, t.worstCpuMs, t.overMs, t.meanNs);
        std::printf(
            "%-30s   worst of the calls that begin a block %.3f ms, of the others %.3f ms\n", "",
            t.worstFirstMs, t.worstOtherMs);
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
    return 0;
}
