// The playback's account: the memory of its store and of the open report's copy together at
// accountSteps steps, each with the two pictures of a look (48 x 48 at 96 DPI, 72 x 72 at 144
// DPI, brightness only, as the playback keeps them), beside the same steps without pictures; and
// what noting a step costs the playback thread, with the store's lock free and with the window
// holding it (the step then waits in the draft), beside the bare counter of a press that went on
// time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "account.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

namespace {

Patch patchOf(int32_t side) {
    Patch p;
    p.Width = p.Height = side;
    p.AtX = p.AtY = side / 2;
    p.Luma.assign(size_t(side) * size_t(side), 0x80);
    return p;
}

size_t bytesOf(const Patch& p) {
    return p.Luma.capacity() + p.Mask.capacity();
}

// The store's ring and the report's copy each hold their steps; the pictures, shared, once.
size_t bytesOf(const Account& a) {
    size_t n = 2 * (sizeof(Account) + a.Steps.capacity() * sizeof(Step));
    for (const Step& s : a.Steps)
        if (s.Pictures)
            n += sizeof(SpotPictures) + bytesOf(s.Pictures->Recorded) + bytesOf(s.Pictures->Seen);
    return n;
}

// Fills the store with accountSteps look steps (with pictures of this side, 0 for none) and
// gives the window's copy of it.
Account filled(int32_t side) {
    AccountDraft d;
    startDraft(d, 0);
    notePassStart(d, 1, 0);
    for (size_t i = 0; i < accountSteps; ++i) {
        Step s;
        s.AtNs = int64_t(i) * 1'000'000;
        s.WaitedNs = 20'000'000;
        s.For = WaitFor::Look;
        if (side > 0)
            s.Pictures =
                std::make_shared<const SpotPictures>(SpotPictures{patchOf(side), patchOf(side)});
        noteStep(d, std::move(s));
    }
    handOverAccount(d, true);
    Account a;
    readAccount(a);
    return a;
}

double nsPerStep(bool lockHeld, int n) {
    AccountDraft d;
    startDraft(d, 0);
    notePassStart(d, 1, 0);
    std::mutex gate;
    std::atomic<bool> held{false}, release{false};
    std::thread window;
    if (lockHeld) {
        // The window reads the store for the whole run: every hand-over fails its try.
        window = std::thread([&] {
            Account a;
            while (!release.load()) {
                readAccount(a);
                held.store(true);
            }
        });
        while (!held.load()) std::this_thread::yield();
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        Step s;
        s.AtNs = i;
        s.WaitedNs = 20'000'000;
        s.For = WaitFor::Window;
        noteStep(d, std::move(s));
    }
    const auto t1 = Clock::now();
    release.store(true);
    if (window.joinable()) window.join();
    handOverAccount(d, true);
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / n;
}

double nsPerCounter(int n) {
    AccountDraft d;
    startDraft(d, 0);
    volatile int64_t* presses = &d.Totals.Presses;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) *presses = *presses + 1;
    const auto t1 = Clock::now();
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / n;
}

}  // namespace

int main() {
    std::printf("memory of the store and the open report's copy at %zu steps:\n", accountSteps);
    const Account none = filled(0);
    std::printf("  baseline, no pictures:        %8.1f KiB\n", double(bytesOf(none)) / 1024);
    const Account at96 = filled(48);
    std::printf("  pictures 48 x 48 (96 DPI):    %8.1f KiB\n", double(bytesOf(at96)) / 1024);
    const Account at144 = filled(72);
    std::printf("  pictures 72 x 72 (144 DPI):   %8.1f KiB\n", double(bytesOf(at144)) / 1024);
    std::printf("sizeof(Step) = %zu bytes\n", sizeof(Step));

    constexpr int n = 200'000;
    std::printf("cost on the playback thread, ns each (%d):\n", n);
    std::printf("  baseline, a press on time (the counter): %6.1f\n", nsPerCounter(n));
    std::printf("  a step, the store's lock free:           %6.1f\n", nsPerStep(false, n));
    std::printf("  a step, the window holding the lock:     %6.1f\n", nsPerStep(true, n));
    return 0;
}
