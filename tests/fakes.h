// Fakes in place of single system procedures, so that the recorder and the player can be
// driven without a desktop. Every fake records what it was given; Fakes restores the real
// (or null) procedures when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "play.h"
#include "win32.h"

namespace dubrik::test {

struct PostedMessage {
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    int64_t At = 0;  // playClock's reading when posted
};

// The process's windows are OwnWindow and the handles up to ownWindowSpan above it: its
// controls below OwnWindow + 0x100, its other windows (message boxes, dialogs) above.
inline constexpr uintptr_t ownWindowSpan = 0x1000;

// How a simulated high-resolution waitable timer wakes its waiter, in virtual time.
enum class TimerModel {
    Late,         // LateNs after its due time, every time
    WindowsLike,  // mostly 20 to 300 us after its due time, one wake in a hundred 1 to 3 ms
    WholeMs,      // on the first whole millisecond after its due time, as under Wine 8
};

struct SimTimer {
    TimerModel Model = TimerModel::Late;
    int64_t LateNs = 0;
    std::vector<int64_t> Lates;  // with Late: how late each wake comes, the last one from then on
    size_t Wakes = 0;
    std::mt19937_64 Rng{1};
    bool RefuseCreate = false;
    bool RefuseArm = false;
    std::vector<std::pair<DWORD, DWORD>> Creations;  // flags, access
    std::vector<int64_t> Dues;                       // as armed: negative counts of 100 ns
    std::vector<DWORD> Timeouts;                     // of each wait for it, ms
    std::vector<int64_t> WakesLate;                  // ns after the due time, each wake
    int Closed = 0;
    size_t PrioritiesBefore = 0;  // SetThreadPriority calls before its creation
    int64_t DueAt = 0;            // the virtual moment the armed timer fires
};
inline const HANDLE simTimerHandle = reinterpret_cast<HANDLE>(0x7100);
inline const HANDLE currentThreadPseudo = reinterpret_cast<HANDLE>(intptr_t(-2));

// A window of another program, as the fake window system knows it.
// The top-level ones lie in the z-order in the order added, the first on top.
struct FakeWindow {
    uintptr_t Handle = 0;
    uintptr_t Root = 0;  // its top-level window; 0: it is one itself
    DWORD Pid = 0;
    std::u16string Class;
    std::u16string ExePath;  // empty: the process cannot be opened
    std::u16string Title;
    bool Enabled = true;
    bool Visible = true;
    bool Minimised = false;
    RECT Rect{0, 0, 1920, 1080};
    UINT Dpi = 96;         // GetDpiForWindow: by the program's own DPI awareness
    UINT MonitorDpi = 96;  // GetDpiForMonitor of its monitor (MonitorFromWindow), 0: refused
    intptr_t Style = 0;    // GetWindowLongPtrW(GWL_STYLE)
    int32_t Id = 0;        // GetDlgCtrlID of a control
    bool Hung = false;     // IsHungAppWindow
};

// LoadCursorW(null, id) of a system pointer: this handle plus its id.
inline constexpr uintptr_t systemCursorBase = 0x7C0000;
inline HCURSOR systemCursor(uintptr_t id) {
    return reinterpret_cast<HCURSOR>(systemCursorBase + id);
}

// What the fakes saw and what they answer. Shared with the fake procedures through a global,
// since the system procedure types cannot carry a context.
struct FakeSystem {
    std::mutex Lock;  // SendInput and PostMessageW are called from the playback thread
    std::vector<MOUSEINPUT> Mice;
    std::vector<KEYBDINPUT> Keys;
    std::vector<int> InputOrder;  // INPUT_MOUSE or INPUT_KEYBOARD, in the order sent
    std::vector<PostedMessage> Posted;
    std::vector<std::string> Calls;  // hook and timer calls, in order
    int Metrics[4] = {0, 0, 1920, 1080};
    int ScreenReads = 0;  // GetSystemMetrics(SM_XVIRTUALSCREEN): one a reading of the screen
    HWND OwnWindow = reinterpret_cast<HWND>(0x1000);  // the main window; see ownWindowSpan
    // Returned by WindowFromPoint; with ByRects, the topmost visible window whose rectangle
    // holds the point instead (a tooltip or a disabled window too, as Wine does).
    HWND WindowUnderPoint = nullptr;
    bool ByRects = false;
    // With ByRects, a child window of the topmost one there comes before it, a disabled one
    // too (as Wine gives them).
    // The pointer's shape as GetCursorInfo gives it (null: refused).
    HCURSOR PointerShape = systemCursor(32512);
    std::optional<POINT> Cursor;  // GetCursorPos: none, a failure
    // The windows of other programs that have a top-level window and names; any other handle
    // outside the process has a process but no root. The own windows' root is OwnWindow.
    std::vector<FakeWindow> Windows;
    HWND Foreground = nullptr;  // returned by GetForegroundWindow
    // The focus window of the foreground window's thread, as GetGUIThreadInfo tells it for that
    // thread (the thread of a window is its process's; a thread of no window in front has no
    // focus); with RefuseGuiInfo it fails, as for a thread without an input queue. It fails
    // too for a record whose size is not set.
    HWND Focus = nullptr;
    bool RefuseGuiInfo = false;
    int GuiInfoCalls = 0;
    int ControlWalks = 0;             // calls of EnumChildWindows
    std::vector<HWND> KeysInto;       // the focus window as each key input was sent
    std::vector<POINT> PointsAsked;   // of WindowFromPoint, in order
    UINT DoubleClickMs = 500;         // GetDoubleClickTime
    int DoubleClickRect[2] = {4, 4};  // SM_CXDOUBLECLK, SM_CYDOUBLECLK
    int NameLookups = 0;              // calls of GetClassNameW and of OpenProcess
    int RectReads = 0;                // calls of GetWindowRect
    int MonitorDpiReads = 0;          // calls of GetDpiForMonitor
    int TitleReads = 0;               // calls of GetWindowTextW for windows of other programs
    // The integrity level of each process by id (absent: 0x2000, medium); OpenProcessToken
    // fails for the processes listed in TokenRefused.
    std::map<DWORD, DWORD> Integrity;
    // The user each process runs as, the last sub-authority of its SID (absent: 1001, the
    // user of this process).
    std::map<DWORD, DWORD> Users;
    std::vector<DWORD> TokenRefused;
    int OpenTokens = 0;     // tokens opened and not closed
    int OpenProcesses = 0;  // process handles opened and not closed
    bool RefuseMouseHook = false;
    bool RefuseKbdHook = false;
    bool MouseHooked = false;  // a hook installed and not yet removed
    bool KbdHooked = false;
    int TimerBalance = 0;  // timeBeginPeriod minus timeEndPeriod calls
    int TimerBegins = 0;
    int PassedOn = 0;                  // hook calls passed on with CallNextHookEx
    std::map<uintptr_t, UINT> Timers;  // the main window's timers that run, by identifier
    uint64_t TickMs = 0;               // GetTickCount64
    UINT KeyboardDelay = 1;            // SPI_GETKEYBOARDDELAY, 0 to 3; Windows' default is 1
    // Posts fail once this many messages wait in the queue (Pending); -1 for no limit.
    int QueueLimit = -1;
    int Pending = 0;  // messages posted and not yet taken by the test
    // A progress report is taken as handled as soon as it is posted, as by a window that keeps
    // up with every report.
    bool HandleProgressAtOnce = true;
    // SendInput refuses (inserts nothing) from its RefuseFrom-th call (counted from 1) for
    // RefuseCount calls; never when RefuseFrom is 0.
    int SendCalls = 0;
    int RefuseFrom = 0;
    int RefuseCount = 0;

    // Virtual time of the playback task, after useVirtualTime(): it moves only by the waits
    // (each by exactly what was asked) and by SendCostNs for every input sent.
    int64_t VirtualNs = 0;
    int64_t SendCostNs = 0;
    int64_t LookCostNs = 0;  // and for every GetForegroundWindow and WindowFromPoint
    int64_t StopAtNs = -1;   // a wait that reaches this moment sets stopReq
    // A wait that reaches ActAtNs runs Act once (the display changes, the queue drains).
    int64_t ActAtNs = -1;
    std::function<void()> Act;
    std::vector<int64_t> Waits;    // every span the task waited for
    std::vector<int64_t> InputAt;  // playClock's reading when each input was sent

    // With useSimulatedTimer(): the timer, and how the real wait spent the virtual time.
    SimTimer Timer;
    std::vector<int64_t> SleptMs;       // each sleep of whole milliseconds
    int64_t SpinNow = 0;                // spun since the last input
    std::vector<int64_t> SpinPerInput;  // spun in the wait before each input

    // The screen's pixels as BitBlt copies them from the screen's DC (0x00RRGGBB); null: black.
    // Every read is counted with the thread that made it.
    std::function<uint32_t(int32_t x, int32_t y)> ScreenAt;
    std::vector<std::thread::id> ScreenReadThreads;
    int SceneReads = 0;      // StretchBlt calls
    int OpenGdiObjects = 0;  // DCs and bitmaps made or got and not yet given back

    std::vector<std::pair<HANDLE, int>> Priorities;  // SetThreadPriority calls
    std::vector<std::thread::id> PriorityThreads;    // the thread that made each
};

FakeSystem& fake();
// Adds a window of another program to the fake window system; gives its handle.
HWND addWindow(uintptr_t handle, DWORD pid, std::u16string cls, std::u16string exePath,
               uintptr_t root = 0);
// The fake window of a handle, null for none; to change it in place (under fake().Lock when a
// playback runs).
FakeWindow* windowOf(HWND h);
// GetWindowTextW for the windows of other programs.
int DUBRIK_WINAPI fakeWindowText(HWND h, WCHAR* out, int size);
// Forgets what the fakes saw and restores their default answers.
void resetFake();
// The messages of one kind that the task posted, in order; the first's wParam (the reason of
// msgDone), `absent` when none was posted.
std::vector<PostedMessage> postedOf(UINT message);
WPARAM firstPosted(UINT message, WPARAM absent);

// Changes the fake world at virtual moments of the task's waits, each step at least a slice
// after the one before it.
void schedule(std::vector<std::pair<int64_t, std::function<void()>>> steps);
// Runs the playback task in virtual time from 0, until the test ends: each wait of the task
// takes exactly what it asks.
void useVirtualTime();
// Runs the task's own wait in virtual time from 0, until the test ends, over a simulated
// high-resolution timer (fake().Timer) and a sleep of exactly the milliseconds asked; a spin
// reaches its end in one step and is counted.
void useSimulatedTimer(TimerModel model, uint64_t seed = 1);

class Fakes : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

   private:
    void* (*savedAllocBlock)(size_t) = nullptr;
    PlayClock savedClock{};
#define DUBRIK_SAVE_PROC(lib, ret, name, params) ret(DUBRIK_WINAPI* saved_##name) params = nullptr;
    DUBRIK_SYSTEM_PROCS(DUBRIK_SAVE_PROC)
#undef DUBRIK_SAVE_PROC
};

}  // namespace dubrik::test
