// Playback fidelity and stop latency under the real system (Wine), watched by this program's
// own low-level hooks with the monotonic clock.
//
// Fidelity: a macro of 3,000 moves 5 ms apart, played at 1x and at 10x by startPlayback and,
// as the baseline, by a naive player that sleeps the gap between consecutive events. For each
// input: its lateness against its ideal time counted from the first input.
// Stop latency: 50 playbacks stopped at random moments; the time from setting stopReq to the
// post of msgDone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "play.h"
#include "record.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<Clock::time_point> arrivals;
bool done = false;
Clock::time_point donePosted;

LRESULT DUBRIK_WINAPI watchMouse(int code, WPARAM w, LPARAM l) {
    if (code >= 0 && reinterpret_cast<const MSLLHOOKSTRUCT*>(l)->DwExtraInfo == injectMarker)
        arrivals.push_back(Clock::now());
    return sys::CallNextHookEx(nullptr, code, w, l);
}

BOOL(DUBRIK_WINAPI* realPost)(HWND, UINT, WPARAM, LPARAM) = nullptr;

// Notes when the playback task posts its end report, then posts it for real.
BOOL DUBRIK_WINAPI timedPost(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == msgDone) donePosted = Clock::now();
    return realPost(h, msg, w, l);
}

LRESULT DUBRIK_WINAPI sinkProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == msgDone) done = true;
    return sys::DefWindowProcW(h, msg, w, l);
}

template <class Pred>
void pumpUntil(Pred stop) {
    uintptr_t timer = sys::SetTimer(nullptr, 0, 5, nullptr);
    MSG m{};
    while (!stop() && sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void report(const char* name, const EventList& events, double speed) {
    if (arrivals.size() != events.size()) {
        std::printf("%-24s saw %zu of %zu inputs\n", name, arrivals.size(), events.size());
        return;
    }
    std::vector<double> late;
    for (size_t i = 0; i < events.size(); ++i) {
        double ideal = double(events[i].T) / speed;  // ms after the first input
        double actual =
            std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[0]).count();
        late.push_back(actual - ideal);
    }
    std::printf("%-24s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  drift (last input) %7.2f ms\n",
                name, percentile(late, 0.5), percentile(late, 0.99),
                *std::max_element(late.begin(), late.end()), late.back());
}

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
            pumpUntil([] { return done; });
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

int main() {
    if (!bindSystem()) {
        std::printf("system procedures missing\n");
        return 1;
    }
    HMODULE self = sys::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.CbSize = sizeof wc;
    wc.LpfnWndProc = sinkProc;
    wc.HInstance = self;
    wc.LpszClassName = u"DubrikBenchSink";
    sys::RegisterClassExW(&wc);
    HWND sink = sys::CreateWindowExW(0, u"DubrikBenchSink", u"sink", 0, 0, 0, 10, 10, nullptr,
                                     nullptr, self, nullptr);
    HHOOK hook = sys::SetWindowsHookExW(WH_MOUSE_LL, watchMouse, self, 0);
    if (!sink || !hook) {
        std::printf("no window or no hook\n");
        return 1;
    }
    realPost = sys::PostMessageW;
    sys::PostMessageW = timedPost;
    const screenBox box = virtualScreen();

    const EventList macro = moves(3000, 5);
    auto shared = std::make_shared<const EventList>(macro);
    std::printf(
        "Playback fidelity: %zu moves 5 ms apart, lateness of each input against its ideal time\n",
        macro.size());
    for (double speed : {1.0, 10.0}) {
        char name[64];
        arrivals.clear();
        arrivals.reserve(macro.size());
        done = false;
        startPlayback(sink, shared, playOpts{1, false, speed, 0});
        pumpUntil([] { return done; });
        std::snprintf(name, sizeof name, "Dubrik %gx", speed);
        report(name, macro, speed);

        arrivals.clear();
        done = false;
        std::thread naive(naivePlayer, std::cref(macro), speed, box);
        pumpUntil([] { return done; });
        naive.join();
        pumpUntil([&] { return arrivals.size() >= macro.size(); });
        std::snprintf(name, sizeof name, "naive sleeper %gx", speed);
        report(name, macro, speed);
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
    pumpUntil([&] { return done && arrivals.size() >= macro.size(); });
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
        pumpUntil([] { return done; });
        latencies.push_back(
            std::chrono::duration<double, std::milli>(donePosted - requested).count());
    }
    std::printf(
        "stop latency             p50 %6.2f ms  max %6.2f ms  (target: max at most 16 ms)\n",
        percentile(latencies, 0.5), *std::max_element(latencies.begin(), latencies.end()));
    sys::UnhookWindowsHookEx(hook);
    return 0;
}
