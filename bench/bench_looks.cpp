// What keeping and comparing the look of each click costs, natively, beside a baseline measured
// in the same run.
//
// Recording: a user's session played to the hooks in real time (the pointer moves 150 ms at
// 1000 Hz, rests 120 ms, clicks, rests again; 25 clicks a session), once with the capture worker
// on its thread and once without it, by turns. Every hook call is timed; the worker's CPU is the
// process's CPU time over the session less the feeding thread's. The screen is a fake whose
// reads copy a still picture of text, so that these are the recorder's own costs: what a read
// costs under a compositor (waiting for a frame, mostly) is measured by bench_playback under Wine.
//
// Comparing: comparePatch of a 48 x 48 patch (96 DPI) and of a 72 x 72 one (144 DPI) against a
// read of the same spot and against another picture, with makePatch and scalePatch beside.
//
// The file: a macro of 100,000 events, 2,000 of them clicks that each hold a patch of text, saved
// and loaded against the same macro without the patches; bytes a click and MB/s.
#include <time.h>  // clock_gettime: this benchmark is built natively only

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_fakes.h"
#include "macro.h"
#include "record.h"
#include "screen.h"

using namespace dubrik;
using Clock = std::chrono::steady_clock;

namespace {

// --- A desktop of one window, and a screen of text ---

const HWND window = reinterpret_cast<HWND>(uintptr_t(0x4000));

struct Dib {
    int32_t Width = 0, Height = 0;
    std::vector<uint8_t> Bits;
};
std::map<HBITMAP, Dib> dibs;
HBITMAP selected = nullptr;
uintptr_t nextBitmap = 0xB000;

HDC DUBRIK_WINAPI getDc(HWND) {
    return reinterpret_cast<HDC>(uintptr_t(0xD001));
}
int DUBRIK_WINAPI releaseDc(HWND, HDC) {
    return 1;
}
HDC DUBRIK_WINAPI memoryDc(HDC) {
    return reinterpret_cast<HDC>(uintptr_t(0xD002));
}
BOOL DUBRIK_WINAPI deleteDc(HDC) {
    return 1;
}
HBITMAP DUBRIK_WINAPI dibSection(HDC, const BITMAPINFOHEADER* h, UINT, void** bits, HANDLE, DWORD) {
    HBITMAP b = reinterpret_cast<HBITMAP>(nextBitmap++);
    Dib& d = dibs[b];
    d.Width = h->Width;
    d.Height = -h->Height;
    d.Bits.assign(size_t(d.Width) * size_t(d.Height) * 4, 0);
    *bits = d.Bits.data();
    return b;
}
HGDIOBJ DUBRIK_WINAPI selectObject(HDC, HGDIOBJ o) {
    HGDIOBJ before = selected ? selected : reinterpret_cast<HGDIOBJ>(uintptr_t(0xB0));
    selected = dibs.count(o) ? o : nullptr;
    return before;
}
BOOL DUBRIK_WINAPI deleteObject(HGDIOBJ o) {
    dibs.erase(o);
    return 1;
}
BOOL DUBRIK_WINAPI bitBlt(HDC, int x, int y, int w, int h, HDC, int sx, int sy, DWORD) {
    Dib& d = dibs.at(selected);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const uint8_t g = bench::textPageGrey(sx + i, sy + j);
            uint8_t* p = &d.Bits[(size_t(y + j) * size_t(d.Width) + size_t(x + i)) * 4];
            p[0] = p[1] = p[2] = g;
        }
    return 1;
}
BOOL DUBRIK_WINAPI stretchBlt(HDC, int x, int y, int w, int h, HDC, int sx, int sy, int sw, int sh,
                              DWORD) {
    Dib& d = dibs.at(selected);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const uint8_t g = bench::textPageGrey(sx + int((2 * int64_t(i) + 1) * sw / (2 * w)),
                                                  sy + int((2 * int64_t(j) + 1) * sh / (2 * h)));
            uint8_t* p = &d.Bits[(size_t(y + j) * size_t(d.Width) + size_t(x + i)) * 4];
            p[0] = p[1] = p[2] = g;
        }
    return 1;
}
int DUBRIK_WINAPI stretchMode(HDC, int) {
    return 1;
}
int DUBRIK_WINAPI listControlId(HWND) {
    return 1001;
}
HWND DUBRIK_WINAPI windowAt(POINT) {
    return window;
}
HWND DUBRIK_WINAPI front() {
    return window;
}
HWND DUBRIK_WINAPI rootOf(HWND h, UINT) {
    return h;
}
DWORD DUBRIK_WINAPI processOf(HWND, DWORD* pid) {
    if (pid) *pid = 77;
    return 1;
}
DWORD DUBRIK_WINAPI thisProcess() {
    return 1;
}
int copyName(WCHAR* out, int size, std::u16string_view name) {
    if (size <= int(name.size())) return 0;
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return int(name.size());
}
int DUBRIK_WINAPI className(HWND, WCHAR* out, int size) {
    return copyName(out, size, u"Notepad");
}
int DUBRIK_WINAPI title(HWND, WCHAR* out, int size) {
    return copyName(out, size, u"Belge - Not Defteri");
}
HANDLE DUBRIK_WINAPI openProcess(DWORD, BOOL, DWORD) {
    return reinterpret_cast<HANDLE>(uintptr_t(0x5000));
}
BOOL DUBRIK_WINAPI imageName(HANDLE, DWORD, WCHAR* out, DWORD* size) {
    *size = DWORD(copyName(out, int(*size), u"C:\\Windows\\notepad.exe"));
    return 1;
}
BOOL DUBRIK_WINAPI closeHandle(HANDLE) {
    return 1;
}
BOOL DUBRIK_WINAPI rectOf(HWND, RECT* r) {
    *r = RECT{100, 100, 1100, 800};
    return 1;
}

void installFakes() {
    sys::GetDC = getDc;
    sys::ReleaseDC = releaseDc;
    sys::CreateCompatibleDC = memoryDc;
    sys::DeleteDC = deleteDc;
    sys::CreateDIBSection = dibSection;
    sys::SelectObject = selectObject;
    sys::DeleteObject = deleteObject;
    sys::BitBlt = bitBlt;
    sys::StretchBlt = stretchBlt;
    sys::SetStretchBltMode = stretchMode;
    sys::GetDlgCtrlID = listControlId;
    sys::WindowFromPoint = windowAt;
    sys::GetForegroundWindow = front;
    sys::GetAncestor = rootOf;
    sys::GetWindowThreadProcessId = processOf;
    sys::GetCurrentProcessId = thisProcess;
    sys::GetClassNameW = className;
    sys::GetWindowTextW = title;
    sys::OpenProcess = openProcess;
    sys::QueryFullProcessImageNameW = imageName;
    sys::CloseHandle = closeHandle;
    sys::GetWindowRect = rectOf;
    bench::fakeTheHooks();
    bench::fakeTheScreensSettings();
}

// --- Timing ---

int64_t cpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// --- Recording ---

struct Session {
    std::vector<double> MoveNs, PressNs;  // every hook call, wall
    double WorkerShare = 0;               // of one core, over the session
    size_t Clicks = 0, Looks = 0;
};

constexpr int clicksASession = 25;

// The worker keeps the window's coarse picture and the control beside each patch; `patchAlone`
// leaves the picture out (its read fails at once), as the recorder did before it kept one.
Session recordSession(bool withWorker, bool patchAlone = false) {
    captureOnThread = withWorker;
    sys::StretchBlt = patchAlone ? nullptr : stretchBlt;
    Session s;
    s.MoveNs.reserve(clicksASession * 160);
    startRecording(true);
    const auto wall0 = Clock::now();
    const int64_t process0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t feeder0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    MSLLHOOKSTRUCT m{};
    auto timed = [&](WPARAM message, std::vector<double>& into) {
        const auto start = Clock::now();
        mouseProc(0, message, reinterpret_cast<LPARAM>(&m));
        into.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    };
    auto next = Clock::now();
    auto pause = [&](int ms) {
        next += std::chrono::milliseconds(ms);
        std::this_thread::sleep_until(next);
    };
    for (int c = 0; c < clicksASession; ++c) {
        // From one spot to the next, 300 px apart: never a double-click.
        const int32_t fromX = 400 + (c % 2) * 300, toX = 400 + ((c + 1) % 2) * 300;
        for (int i = 1; i <= 150; ++i) {
            m.Pt = POINT{fromX + (toX - fromX) * i / 150, 300 + (c % 5) * 20};
            timed(WM_MOUSEMOVE, s.MoveNs);
            pause(1);
        }
        pause(120);
        timed(WM_LBUTTONDOWN, s.PressNs);
        pause(60);
        timed(WM_LBUTTONUP, s.PressNs);
        pause(60);
        prepareBlock(recEvents);  // the status timer's tick on the UI thread
        keepClaimedLooks();
    }
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - wall0).count();
    const int64_t feeder = cpuNs(CLOCK_THREAD_CPUTIME_ID) - feeder0;
    const int64_t process = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const EventList events = stopRecording();
    s.WorkerShare = double(process - feeder) / wallNs;
    for (const Event& e : events) {
        if (e.Kind != EventKind::Down) continue;
        ++s.Clicks;
        s.Looks += e.Aside != 0;
    }
    return s;
}

void recordingCosts() {
    std::printf(
        "Recording: %d clicks a session, the pointer moving 150 ms at 1000 Hz, resting 120 ms, "
        "clicking; sessions with and without the capture worker by turns\n",
        clicksASession);
    for (int round = 1; round <= 2; ++round) {
        for (int mode = 0; mode < 3; ++mode) {
            const Session s = recordSession(mode < 2, mode == 1);
            const char* names[] = {"worker, patch and window", "worker, patch alone (before)",
                                   "without it (baseline)"};
            std::printf(
                "%-29s moves: median %5.0f ns, p99 %6.0f ns, worst %7.3f ms;  presses: median "
                "%5.0f ns, worst %7.3f ms;  worker CPU %5.2f%% of a core;  looks %zu of %zu "
                "clicks\n",
                names[mode],
                percentile(s.MoveNs, 0.5), percentile(s.MoveNs, 0.99),
                percentile(s.MoveNs, 1.0) / 1e6, percentile(s.PressNs, 0.5),
                percentile(s.PressNs, 1.0) / 1e6, 100 * s.WorkerShare, s.Looks, s.Clicks);
        }
    }
    std::printf("targets: every hook call at most 1 ms\n\n");
}

// --- Comparing ---

std::vector<uint8_t> readAround(const PatchArea& a, int32_t dx) {
    std::vector<uint8_t> bgra(size_t(a.Read.Width) * size_t(a.Read.Height) * 4);
    for (int32_t y = 0; y < a.Read.Height; ++y)
        for (int32_t x = 0; x < a.Read.Width; ++x) {
            const uint8_t g = bench::textPageGrey(a.Read.X + x + dx, a.Read.Y + y);
            uint8_t* p = &bgra[(size_t(y) * size_t(a.Read.Width) + size_t(x)) * 4];
            p[0] = p[1] = p[2] = g;
        }
    return bgra;
}

template <class F>
std::pair<double, double> timeUs(int n, F f) {
    std::vector<double> us;
    us.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return {percentile(us, 0.5), percentile(us, 0.99)};
}

void comparing() {
    std::printf("Comparing (2,000 of each, median / p99 in us)\n");
    const Area screen{0, 0, 1920, 1080};
    for (uint32_t dpi : {96u, 144u}) {
        const PatchArea area = patchArea(500, 300, dpi, screen);
        const std::vector<uint8_t> bgra = readAround(area, 0), other = readAround(area, 200);
        std::vector<uint8_t> luma(bgra.size() / 4), otherLuma(luma.size());
        lumaOf(bgra, luma);
        lumaOf(other, otherLuma);
        const std::optional<Patch> patch = makePatch(area, bgra, bgra);
        if (!patch) {
            std::printf("no patch of the text\n");
            return;
        }
        CompareRoom room;
        bool same = false, differs = true;
        const auto match =
            timeUs(2000, [&] { same = comparePatch(*patch, area, luma, room).Match; });
        const auto mismatch =
            timeUs(2000, [&] { differs = !comparePatch(*patch, area, otherLuma, room).Match; });
        // The results are kept, so that the compiler cannot leave the work out.
        size_t made = 0;
        const auto make = timeUs(2000, [&] { made += makePatch(area, bgra, bgra).has_value(); });
        const auto toLuma = timeUs(2000, [&] { lumaOf(bgra, luma); });
        std::printf(
            "%3u DPI, %2dx%-2d  compare, same spot %6.1f / %6.1f  another picture %6.1f / %6.1f  "
            "(%s)  luma of a read %5.1f / %5.1f  makePatch %6.1f / %6.1f (%zu made)\n",
            dpi, area.Read.Width, area.Read.Height, match.first, match.second, mismatch.first,
            mismatch.second, same && differs ? "told apart" : "NOT told apart", toLuma.first,
            toLuma.second, make.first, make.second, made);
        if (dpi == 96) {
            size_t scaled = 0;
            const auto scale =
                timeUs(2000, [&] { scaled += scalePatch(*patch, 96, 144).Luma.size(); });
            std::printf("scalePatch 96 -> 144 DPI %.1f / %.1f (once a press; %zu pixels)\n",
                        scale.first, scale.second, scaled / 2000);
        }
    }
    std::printf("\n");
}

// --- The file ---

// The look of a click as the recorder now keeps it: with its control and its window's picture.
void addWhatIsClicked(Look& look, const Event& e) {
    look.ControlClass = "SysListView32";
    look.ControlId = 1001;
    Scene& s = look.Window;
    s.Width = 1000;
    s.Height = 700;
    s.AtX = e.X % 1000;
    s.AtY = e.Y % 700;
    sceneGrid(s.Width, s.Height, s.Columns, s.Rows);
    std::vector<uint8_t> samples;
    readScene(Area{100, 100, 1000, 700}, s, samples);
}

Macro clicksMacro(size_t events, size_t clicks, bool withLooks, bool whole = false) {
    Macro m;
    m.Version = 1;
    m.Screen = {0, 0, 1920, 1080};
    auto list = std::make_shared<EventList>();
    auto looks = std::make_shared<LookList>();
    const size_t every = events / clicks;
    const Area screen{0, 0, 1920, 1080};
    for (size_t i = 0; i < events; ++i) {
        Event e;
        e.T = int64_t(i) * 8;
        e.X = int32_t(200 + (i * 37) % 1500);
        e.Y = int32_t(100 + (i * 53) % 900);
        e.Kind = EventKind::Move;
        if (i % every == 0) {
            e.Kind = EventKind::Down;
            e.Btn = 1;
            if (withLooks) {
                const PatchArea area = patchArea(e.X, e.Y, 96, screen);
                const std::vector<uint8_t> bgra = readAround(area, 0);
                if (std::optional<Patch> p = makePatch(area, bgra, bgra)) {
                    looks->push_back(Look{std::move(*p), 96});
                    if (whole) addWhatIsClicked(looks->back(), e);
                    e.Aside = uint32_t(looks->size());
                }
            }
        } else if (i % every == 1) {
            e.Kind = EventKind::Up;
            e.Btn = 1;
        }
        list->push_back(e);
    }
    m.Events = list;
    if (withLooks) m.Looks = looks;
    return m;
}

void file() {
    constexpr size_t events = 100'000, clicks = 2'000;
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    std::printf("The file: %zu events, %zu of them clicks; best of 5 loads\n", events, clicks);
    double sizes[3] = {};
    const char* names[] = {"without (baseline)", "with a look a click", "and control, window"};
    for (int kind = 0; kind < 3; ++kind) {
        const bool withLooks = kind > 0;
        const Macro m = clicksMacro(events, clicks, withLooks, kind == 2);
        const std::string path = (dir / ("bench_looks" + std::to_string(kind) + ".dubrik")).string();
        if (auto err = SaveMacro(path, m)) {
            std::printf("save failed: %s\n", err->Text.c_str());
            return;
        }
        const double mb = double(std::filesystem::file_size(path)) / 1e6;
        sizes[kind] = mb;
        double best = 1e18;
        size_t looks = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            LoadedMacro r = LoadMacro(path);
            best = std::min(
                best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (r.Err) {
                std::printf("load failed: %s\n", r.Err->Text.c_str());
                return;
            }
            looks = r.M && r.M->Looks ? r.M->Looks->size() : 0;
        }
        std::printf("%-22s %7.2f MB  LoadMacro %7.1f ms  %6.1f MB/s  (%zu looks)\n",
                    names[kind], mb, best,
                    mb / best * 1e3, looks);
        std::filesystem::remove(path);
    }
    std::printf("bytes a click's look in the file: %.0f (aim: about 2 KB or less)\n",
                (sizes[1] - sizes[0]) * 1e6 / double(clicks));
    std::printf("bytes its control and window add to a click: %.0f (aim: about 1 KB or less)\n",
                (sizes[2] - sizes[1]) * 1e6 / double(clicks));
}

}  // namespace

int main(int argc, char** argv) {
    installFakes();
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "recording") recordingCosts();
    if (only.empty() || only == "comparing") comparing();
    if (only.empty() || only == "file") file();
    return 0;
}
