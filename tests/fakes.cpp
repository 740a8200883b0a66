#include "fakes.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "play.h"
#include "record.h"

namespace dubrik::test {

FakeSystem& fake() {
    static FakeSystem f;
    return f;
}

namespace {

int64_t virtualNow() {
    return fake().VirtualNs;
}

void virtualWait(WaitTimer&, int64_t ns) {
    FakeSystem& f = fake();
    f.Waits.push_back(ns);
    const bool crossesStop =
        f.StopAtNs >= 0 && f.VirtualNs < f.StopAtNs && f.VirtualNs + ns >= f.StopAtNs;
    f.VirtualNs += ns;
    if (crossesStop) stopReq.exchange(1);
}

UINT DUBRIK_WINAPI fakeSendInput(UINT count, void* inputs, int size) {
    std::lock_guard lock(fake().Lock);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 40);
    DWORD type = 0;
    std::memcpy(&type, inputs, sizeof type);
    fake().InputOrder.push_back(int(type));
    fake().InputAt.push_back(playClock.Now());
    if (playClock.Now == virtualNow) fake().VirtualNs += fake().SendCostNs;
    if (type == INPUT_MOUSE) {
        fake().Mice.push_back(*static_cast<MOUSEINPUT*>(inputs));
    } else {
        fake().Keys.push_back(*static_cast<KEYBDINPUT*>(inputs));
    }
    return 1;
}

BOOL DUBRIK_WINAPI fakePostMessageW(HWND, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard lock(fake().Lock);
    fake().Posted.push_back({msg, w, l, playClock.Now()});
    return 1;
}

HWND DUBRIK_WINAPI fakeWindowFromPoint(POINT) {
    return fake().WindowUnderPoint;
}

constexpr DWORD ownProcess = 0x4D2;

// The windows of this process are numbered from the own window up: its controls just above
// it, then its other windows (message boxes, file dialogs).
const FakeWindow* findWindow(HWND h) {
    for (const FakeWindow& w : fake().Windows)
        if (w.Handle == reinterpret_cast<uintptr_t>(h)) return &w;
    return nullptr;
}

bool isOwn(HWND h) {
    auto own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
    auto v = reinterpret_cast<uintptr_t>(h);
    return v >= own && v < own + ownWindowSpan;
}

DWORD DUBRIK_WINAPI fakeGetWindowThreadProcessId(HWND h, DWORD* pid) {
    std::lock_guard lock(fake().Lock);
    const FakeWindow* w = findWindow(h);
    if (pid) *pid = w ? w->Pid : isOwn(h) ? ownProcess : ownProcess + 1;
    return 1;
}

HWND DUBRIK_WINAPI fakeGetForegroundWindow() {
    std::lock_guard lock(fake().Lock);
    return fake().Foreground;
}

HWND DUBRIK_WINAPI fakeGetAncestor(HWND h, UINT flags) {
    EXPECT_EQ(flags, GA_ROOT);
    std::lock_guard lock(fake().Lock);
    if (const FakeWindow* w = findWindow(h))
        return reinterpret_cast<HWND>(w->Root ? w->Root : w->Handle);
    auto v = reinterpret_cast<uintptr_t>(h) - reinterpret_cast<uintptr_t>(fake().OwnWindow);
    if (isOwn(h)) return v < 0x100 ? fake().OwnWindow : h;
    return nullptr;
}

int DUBRIK_WINAPI fakeGetClassNameW(HWND h, WCHAR* out, int size) {
    std::lock_guard lock(fake().Lock);
    ++fake().NameLookups;
    const FakeWindow* w = findWindow(h);
    if (!w || size <= 0) return 0;
    const size_t n = std::min(w->Class.size(), size_t(size - 1));
    std::copy_n(w->Class.data(), n, out);
    out[n] = 0;
    return int(n);
}

// A process handle is the process id with a high bit, so that the image name can be found.
constexpr uintptr_t processBit = uintptr_t(1) << 40;

HANDLE DUBRIK_WINAPI fakeOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    EXPECT_EQ(access, PROCESS_QUERY_LIMITED_INFORMATION);
    EXPECT_EQ(inherit, 0);
    std::lock_guard lock(fake().Lock);
    ++fake().NameLookups;
    for (const FakeWindow& w : fake().Windows) {
        if (w.Pid == pid && !w.ExePath.empty()) {
            ++fake().OpenProcesses;
            return reinterpret_cast<HANDLE>(processBit | pid);
        }
    }
    return nullptr;
}

BOOL DUBRIK_WINAPI fakeQueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR* out,
                                                  DWORD* size) {
    EXPECT_EQ(flags, 0u);
    std::lock_guard lock(fake().Lock);
    const DWORD pid = DWORD(reinterpret_cast<uintptr_t>(process) & ~processBit);
    for (const FakeWindow& w : fake().Windows) {
        if (w.Pid != pid || w.ExePath.empty()) continue;
        if (w.ExePath.size() + 1 > *size) return 0;
        std::copy_n(w.ExePath.data(), w.ExePath.size(), out);
        out[w.ExePath.size()] = 0;
        *size = DWORD(w.ExePath.size());
        return 1;
    }
    return 0;
}

// Files are closed by the system's own procedure (under Wine; natively it is null).
decltype(sys::CloseHandle) realCloseHandle = nullptr;

BOOL DUBRIK_WINAPI fakeCloseHandle(HANDLE h) {
    if (!(reinterpret_cast<uintptr_t>(h) & processBit)) return realCloseHandle(h);
    std::lock_guard lock(fake().Lock);
    --fake().OpenProcesses;
    return 1;
}

DWORD DUBRIK_WINAPI fakeGetCurrentProcessId() {
    return ownProcess;
}

int DUBRIK_WINAPI fakeGetSystemMetrics(int index) {
    return index >= 76 && index <= 79 ? fake().Metrics[index - 76] : 0;
}

HHOOK DUBRIK_WINAPI fakeSetWindowsHookExW(int id, HOOKPROC proc, HINSTANCE, DWORD thread) {
    std::lock_guard lock(fake().Lock);
    EXPECT_EQ(thread, 0u);
    EXPECT_EQ(proc, id == WH_MOUSE_LL ? mouseCB : kbdCB);
    fake().Calls.push_back("hook " + std::to_string(id));
    bool refuse = id == WH_MOUSE_LL ? fake().RefuseMouseHook : fake().RefuseKbdHook;
    if (refuse) return nullptr;
    (id == WH_MOUSE_LL ? fake().MouseHooked : fake().KbdHooked) = true;
    return reinterpret_cast<HHOOK>(uintptr_t(id));
}

BOOL DUBRIK_WINAPI fakeUnhookWindowsHookEx(HHOOK h) {
    std::lock_guard lock(fake().Lock);
    fake().Calls.push_back("unhook " + std::to_string(reinterpret_cast<uintptr_t>(h)));
    const auto id = reinterpret_cast<uintptr_t>(h);
    EXPECT_TRUE(id == WH_MOUSE_LL ? fake().MouseHooked : fake().KbdHooked) << "not installed";
    (id == WH_MOUSE_LL ? fake().MouseHooked : fake().KbdHooked) = false;
    return 1;
}

LRESULT DUBRIK_WINAPI fakeCallNextHookEx(HHOOK, int, WPARAM, LPARAM) {
    ++fake().PassedOn;
    return 0;
}
HMODULE DUBRIK_WINAPI fakeGetModuleHandleW(const WCHAR*) {
    return reinterpret_cast<HMODULE>(0x400000);
}

UINT DUBRIK_WINAPI fakeTimeBeginPeriod(UINT p) {
    EXPECT_EQ(p, 1u);
    ++fake().TimerBalance;
    ++fake().TimerBegins;
    return 0;
}

UINT DUBRIK_WINAPI fakeTimeEndPeriod(UINT p) {
    EXPECT_EQ(p, 1u);
    --fake().TimerBalance;
    return 0;
}

}  // namespace

HWND addWindow(uintptr_t handle, DWORD pid, std::u16string cls, std::u16string exePath,
               uintptr_t root) {
    std::lock_guard lock(fake().Lock);
    fake().Windows.push_back({handle, root, pid, std::move(cls), std::move(exePath)});
    return reinterpret_cast<HWND>(handle);
}

void useVirtualTime() {
    playClock = PlayClock{virtualNow, virtualWait};
}

void resetFake() {
    FakeSystem& f = fake();
    f.Mice.clear();
    f.Keys.clear();
    f.InputOrder.clear();
    f.Posted.clear();
    f.Calls.clear();
    f.Metrics[0] = 0, f.Metrics[1] = 0, f.Metrics[2] = 1920, f.Metrics[3] = 1080;
    f.WindowUnderPoint = nullptr;
    f.Windows.clear();
    f.Foreground = nullptr;
    f.NameLookups = 0;
    f.OpenProcesses = 0;
    f.RefuseMouseHook = f.RefuseKbdHook = false;
    f.MouseHooked = f.KbdHooked = false;
    f.TimerBalance = 0;
    f.TimerBegins = 0;
    f.PassedOn = 0;
    f.VirtualNs = 0;
    f.SendCostNs = 0;
    f.StopAtNs = -1;
    f.Waits.clear();
    f.InputAt.clear();
}

void Fakes::SetUp() {
#define DUBRIK_SAVE(lib, ret, name, params) saved_##name = sys::name;
    DUBRIK_SYSTEM_PROCS(DUBRIK_SAVE)
#undef DUBRIK_SAVE
    savedAllocBlock = allocBlock;
    resetFake();
    savedClock = playClock;
    // The same outcome natively and under Wine: no timer, no throttling call unless a test
    // fakes them.
    sys::CreateWaitableTimerExW = nullptr;
    sys::SetProcessInformation = nullptr;
    sys::SendInput = fakeSendInput;
    sys::PostMessageW = fakePostMessageW;
    sys::WindowFromPoint = fakeWindowFromPoint;
    sys::GetWindowThreadProcessId = fakeGetWindowThreadProcessId;
    sys::GetCurrentProcessId = fakeGetCurrentProcessId;
    sys::GetForegroundWindow = fakeGetForegroundWindow;
    sys::GetAncestor = fakeGetAncestor;
    sys::GetClassNameW = fakeGetClassNameW;
    sys::OpenProcess = fakeOpenProcess;
    sys::QueryFullProcessImageNameW = fakeQueryFullProcessImageNameW;
    realCloseHandle = sys::CloseHandle;
    sys::CloseHandle = fakeCloseHandle;
    sys::GetSystemMetrics = fakeGetSystemMetrics;
    sys::SetWindowsHookExW = fakeSetWindowsHookExW;
    sys::UnhookWindowsHookEx = fakeUnhookWindowsHookEx;
    sys::CallNextHookEx = fakeCallNextHookEx;
    sys::GetModuleHandleW = fakeGetModuleHandleW;
    sys::timeBeginPeriod = fakeTimeBeginPeriod;
    sys::timeEndPeriod = fakeTimeEndPeriod;
    hwndMain = fake().OwnWindow;
    recording = false;
    mouseHook = kbdHook = nullptr;
    playing.exchange(0);
    stopReq.exchange(0);
    stopKeyDown.fill(false);
    clearEvents(recEvents);
}

void Fakes::TearDown() {
    // A test that started a playback waits for its end; never let a task outlive the fakes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (playing.load() && std::chrono::steady_clock::now() < until) {
        stopReq.exchange(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The task restores the timer resolution as its very last step.
    while (fake().TimerBalance != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recording = false;
    mouseHook = kbdHook = nullptr;
    hwndMain = nullptr;
    stopKeyDown.fill(false);
    clearEvents(recEvents);
    allocBlock = savedAllocBlock;
    playClock = savedClock;
#define DUBRIK_RESTORE(lib, ret, name, params) sys::name = saved_##name;
    DUBRIK_SYSTEM_PROCS(DUBRIK_RESTORE)
#undef DUBRIK_RESTORE
}

}  // namespace dubrik::test
