#include "fakes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "main.h"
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

// Moves virtual time on, doing what is due on the way.
void advance(int64_t ns) {
    FakeSystem& f = fake();
    auto crosses = [&](int64_t at) {
        return at >= 0 && f.VirtualNs < at && f.VirtualNs + ns >= at;
    };
    const bool stop = crosses(f.StopAtNs), act = crosses(f.ActAtNs);
    f.VirtualNs += ns;
    if (stop) stopReq.exchange(1);
    if (act && f.Act) f.Act();
}

void virtualWait(WaitTimer&, int64_t ns) {
    fake().Waits.push_back(ns);
    advance(ns);
}

UINT DUBRIK_WINAPI fakeSendInput(UINT count, void* inputs, int size) {
    std::lock_guard lock(fake().Lock);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 40);
    FakeSystem& f = fake();
    const int call = ++f.SendCalls;
    if (f.RefuseFrom > 0 && call >= f.RefuseFrom && call < f.RefuseFrom + f.RefuseCount) return 0;
    DWORD type = 0;
    std::memcpy(&type, inputs, sizeof type);
    fake().InputOrder.push_back(int(type));
    fake().InputAt.push_back(playClock.Now());
    fake().SpinPerInput.push_back(std::exchange(fake().SpinNow, 0));
    if (playClock.Now == virtualNow) advance(fake().SendCostNs);
    if (type == INPUT_MOUSE) {
        fake().Mice.push_back(*static_cast<MOUSEINPUT*>(inputs));
    } else {
        fake().Keys.push_back(*static_cast<KEYBDINPUT*>(inputs));
        fake().KeysInto.push_back(fake().Focus);
    }
    return 1;
}

BOOL DUBRIK_WINAPI fakePostMessageW(HWND, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard lock(fake().Lock);
    FakeSystem& f = fake();
    if (f.QueueLimit >= 0 && f.Pending >= f.QueueLimit) return 0;
    ++f.Pending;
    f.Posted.push_back({msg, w, l, playClock.Now()});
    if (msg == msgProgress && f.HandleProgressAtOnce) progressPending.exchange(0);
    return 1;
}

BOOL DUBRIK_WINAPI fakeSystemParametersInfoW(UINT action, UINT, void* out, UINT) {
    EXPECT_EQ(action, SPI_GETKEYBOARDDELAY);
    *static_cast<UINT*>(out) = fake().KeyboardDelay;
    return 1;
}

uint64_t DUBRIK_WINAPI fakeGetTickCount64() {
    return fake().TickMs;
}

uintptr_t DUBRIK_WINAPI fakeSetTimer(HWND h, uintptr_t id, UINT ms, void* proc) {
    std::lock_guard lock(fake().Lock);
    // The main window's timers, and the report window's own.
    EXPECT_TRUE(h == hwndMain || (h && h == hwndReport));
    EXPECT_EQ(proc, nullptr);
    fake().Timers[id] = ms;
    return id;
}

BOOL DUBRIK_WINAPI fakeKillTimer(HWND, uintptr_t id) {
    std::lock_guard lock(fake().Lock);
    fake().Timers.erase(id);
    return 1;
}

BOOL DUBRIK_WINAPI fakeGetCursorPos(POINT* p) {
    if (!fake().Cursor) return 0;
    *p = *fake().Cursor;
    return 1;
}

HWND DUBRIK_WINAPI fakeWindowFromPoint(POINT p) {
    std::lock_guard lock(fake().Lock);
    fake().PointsAsked.push_back(p);
    if (playClock.Now == virtualNow) advance(fake().LookCostNs);
    if (!fake().ByRects) return fake().WindowUnderPoint;
    const auto holds = [&p](const RECT& r) {
        return p.X >= r.Left && p.X < r.Right && p.Y >= r.Top && p.Y < r.Bottom;
    };
    for (const FakeWindow& w : fake().Windows) {
        if (w.Root != 0 || !w.Visible || w.Minimised || !holds(w.Rect)) continue;
        for (const FakeWindow& child : fake().Windows)
            if (child.Root == w.Handle && child.Visible && holds(child.Rect))
                return reinterpret_cast<HWND>(child.Handle);
        return reinterpret_cast<HWND>(w.Handle);
    }
    return nullptr;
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

const FakeWindow* nextTopLevel(size_t from) {
    for (size_t i = from; i < fake().Windows.size(); ++i)
        if (fake().Windows[i].Root == 0) return &fake().Windows[i];
    return nullptr;
}

HWND handleOf(const FakeWindow* w) {
    return w ? reinterpret_cast<HWND>(w->Handle) : nullptr;
}

HWND DUBRIK_WINAPI fakeGetTopWindow(HWND parent) {
    EXPECT_EQ(parent, nullptr);
    std::lock_guard lock(fake().Lock);
    return handleOf(nextTopLevel(0));
}

HWND DUBRIK_WINAPI fakeGetWindow(HWND h, UINT cmd) {
    EXPECT_EQ(cmd, GW_HWNDNEXT);
    std::lock_guard lock(fake().Lock);
    const FakeWindow* w = findWindow(h);
    return w ? handleOf(nextTopLevel(size_t(w - fake().Windows.data()) + 1)) : nullptr;
}

// What a fake window answers, or `none` for a handle that is none of them.
template <class T, class Answer>
T askWindow(HWND h, T none, Answer answer) {
    std::lock_guard lock(fake().Lock);
    const FakeWindow* w = findWindow(h);
    return w ? T(answer(*w)) : none;
}

BOOL DUBRIK_WINAPI fakeIsWindowVisible(HWND h) {
    return askWindow<BOOL>(h, 0, [](const FakeWindow& w) { return w.Visible; });
}
BOOL DUBRIK_WINAPI fakeIsWindowEnabled(HWND h) {
    return askWindow<BOOL>(h, 1, [](const FakeWindow& w) { return w.Enabled; });
}
BOOL DUBRIK_WINAPI fakeIsIconic(HWND h) {
    return askWindow<BOOL>(h, 0, [](const FakeWindow& w) { return w.Minimised; });
}
UINT DUBRIK_WINAPI fakeGetDpiForWindow(HWND h) {
    return askWindow<UINT>(h, 0, [](const FakeWindow& w) { return w.Dpi; });
}
// Each window has a monitor of its own: the handle stands for it.
HMONITOR DUBRIK_WINAPI fakeMonitorFromWindow(HWND h, DWORD) {
    return h;
}
HRESULT DUBRIK_WINAPI fakeGetDpiForMonitor(HMONITOR m, int type, UINT* x, UINT* y) {
    {
        std::lock_guard lock(fake().Lock);
        ++fake().MonitorDpiReads;
    }
    const UINT dpi = askWindow<UINT>(m, 0, [](const FakeWindow& w) { return w.MonitorDpi; });
    if (dpi == 0 || type != MDT_EFFECTIVE_DPI) return int32_t(0x80070057);  // E_INVALIDARG
    *x = *y = dpi;
    return 0;
}

// The screen's DC, memory DCs and DIB sections: enough of GDI for reading the screen.
const HDC screenDc = reinterpret_cast<HDC>(0x5C00);
struct FakeDib {
    std::vector<uint32_t> Bits;
    int32_t Width = 0, Height = 0;
};
std::map<HDC, FakeDib*> selectedDibs;

HDC DUBRIK_WINAPI fakeGetDC(HWND h) {
    std::lock_guard lock(fake().Lock);
    if (h) return nullptr;
    ++fake().OpenGdiObjects;
    return screenDc;
}
int DUBRIK_WINAPI fakeReleaseDC(HWND, HDC dc) {
    std::lock_guard lock(fake().Lock);
    if (dc != screenDc) return 0;
    --fake().OpenGdiObjects;
    return 1;
}
HDC DUBRIK_WINAPI fakeCreateCompatibleDC(HDC) {
    std::lock_guard lock(fake().Lock);
    ++fake().OpenGdiObjects;
    HDC dc = reinterpret_cast<HDC>(new char);
    selectedDibs[dc] = nullptr;
    return dc;
}
BOOL DUBRIK_WINAPI fakeDeleteDC(HDC dc) {
    std::lock_guard lock(fake().Lock);
    if (!selectedDibs.erase(dc)) return 0;
    delete reinterpret_cast<char*>(dc);
    --fake().OpenGdiObjects;
    return 1;
}
HBITMAP DUBRIK_WINAPI fakeCreateDIBSection(HDC, const BITMAPINFOHEADER* h, UINT usage, void** bits,
                                           HANDLE, DWORD) {
    std::lock_guard lock(fake().Lock);
    EXPECT_EQ(usage, DIB_RGB_COLORS);
    if (h->BitCount != 32 || h->Compression != BI_RGB || h->Height >= 0 || h->Width <= 0)
        return nullptr;
    auto* dib = new FakeDib{std::vector<uint32_t>(size_t(h->Width) * size_t(-h->Height)), h->Width,
                            -h->Height};
    *bits = dib->Bits.data();
    ++fake().OpenGdiObjects;
    return dib;
}
HGDIOBJ DUBRIK_WINAPI fakeSelectObject(HDC dc, HGDIOBJ obj) {
    std::lock_guard lock(fake().Lock);
    auto it = selectedDibs.find(dc);
    if (it == selectedDibs.end()) return nullptr;
    HGDIOBJ before = it->second ? it->second : reinterpret_cast<HGDIOBJ>(0x5D00);
    it->second = obj == reinterpret_cast<HGDIOBJ>(0x5D00) ? nullptr : static_cast<FakeDib*>(obj);
    return before;
}
BOOL DUBRIK_WINAPI fakeDeleteObject(HGDIOBJ obj) {
    std::lock_guard lock(fake().Lock);
    for (const auto& [dc, dib] : selectedDibs)
        if (dib == obj) return 0;  // still selected: GDI refuses
    delete static_cast<FakeDib*>(obj);
    --fake().OpenGdiObjects;
    return 1;
}
BOOL DUBRIK_WINAPI fakeBitBlt(HDC to, int x, int y, int w, int h, HDC from, int sx, int sy,
                              DWORD rop) {
    std::lock_guard lock(fake().Lock);
    fake().ScreenReadThreads.push_back(std::this_thread::get_id());
    auto it = selectedDibs.find(to);
    if (from != screenDc || rop != SRCCOPY || it == selectedDibs.end() || !it->second) return 0;
    FakeDib& dib = *it->second;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (x + i >= 0 && x + i < dib.Width && y + j >= 0 && y + j < dib.Height)
                dib.Bits[size_t(y + j) * size_t(dib.Width) + size_t(x + i)] =
                    fake().ScreenAt ? fake().ScreenAt(sx + i, sy + j) : 0;
    return 1;
}

// A StretchBlt of the screen into a DIB: whole samples, each the pixel nearest the middle of its
// share of the source.
BOOL DUBRIK_WINAPI fakeStretchBlt(HDC to, int x, int y, int w, int h, HDC from, int sx, int sy,
                                  int sw, int sh, DWORD rop) {
    std::lock_guard lock(fake().Lock);
    ++fake().SceneReads;
    auto it = selectedDibs.find(to);
    if (from != screenDc || rop != SRCCOPY || it == selectedDibs.end() || !it->second || w <= 0 ||
        h <= 0)
        return 0;
    FakeDib& dib = *it->second;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int px = sx + int((2 * int64_t(i) + 1) * sw / (2 * int64_t(w)));
            const int py = sy + int((2 * int64_t(j) + 1) * sh / (2 * int64_t(h)));
            if (x + i >= 0 && x + i < dib.Width && y + j >= 0 && y + j < dib.Height)
                dib.Bits[size_t(y + j) * size_t(dib.Width) + size_t(x + i)] =
                    fake().ScreenAt ? fake().ScreenAt(px, py) : 0;
        }
    return 1;
}
int DUBRIK_WINAPI fakeSetStretchBltMode(HDC, int mode) {
    EXPECT_EQ(mode, COLORONCOLOR);
    return 1;
}
HCURSOR DUBRIK_WINAPI fakeLoadCursorW(HINSTANCE instance, const WCHAR* id) {
    return instance ? nullptr : systemCursor(reinterpret_cast<uintptr_t>(id));
}
BOOL DUBRIK_WINAPI fakeGetCursorInfo(CURSORINFO* info) {
    std::lock_guard lock(fake().Lock);
    if (!info || info->CbSize != sizeof(CURSORINFO) || !fake().PointerShape) return 0;
    info->Flags = CURSOR_SHOWING;
    info->HCursor = fake().PointerShape;
    return 1;
}
BOOL DUBRIK_WINAPI fakeIsHungAppWindow(HWND h) {
    return askWindow<BOOL>(h, 0, [](const FakeWindow& w) { return w.Hung; });
}

BOOL DUBRIK_WINAPI fakeGetWindowRect(HWND h, RECT* r) {
    std::lock_guard lock(fake().Lock);
    ++fake().RectReads;
    const FakeWindow* w = findWindow(h);
    if (!w) return 0;
    *r = w->Rect;
    return 1;
}

// Every process has one thread with windows, of its own number.
DWORD threadOfProcess(DWORD pid) {
    return 0x10000 + pid;
}

DWORD processOf(HWND h) {
    const FakeWindow* w = findWindow(h);
    return w ? w->Pid : isOwn(h) ? ownProcess : ownProcess + 1;
}

DWORD DUBRIK_WINAPI fakeGetWindowThreadProcessId(HWND h, DWORD* pid) {
    std::lock_guard lock(fake().Lock);
    if (pid) *pid = processOf(h);
    return threadOfProcess(processOf(h));
}

BOOL DUBRIK_WINAPI fakeGetGUIThreadInfo(DWORD thread, GUITHREADINFO* info) {
    std::lock_guard lock(fake().Lock);
    ++fake().GuiInfoCalls;
    if (fake().RefuseGuiInfo || !info || info->CbSize != sizeof(GUITHREADINFO)) return 0;
    *info = GUITHREADINFO{sizeof(GUITHREADINFO)};
    HWND front = fake().Foreground;
    if (front && thread == threadOfProcess(processOf(front))) {
        info->HwndActive = front;
        info->HwndFocus = fake().Focus;
    }
    return 1;
}

int DUBRIK_WINAPI fakeGetDlgCtrlID(HWND h) {
    std::lock_guard lock(fake().Lock);
    const FakeWindow* w = findWindow(h);
    return w && w->Root ? w->Id : 0;
}

// The controls of a window in the order added, as the order of its tree.
BOOL DUBRIK_WINAPI fakeEnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM param) {
    std::vector<HWND> children;
    {
        std::lock_guard lock(fake().Lock);
        ++fake().ControlWalks;
        for (const FakeWindow& w : fake().Windows)
            if (w.Root && w.Root == reinterpret_cast<uintptr_t>(parent))
                children.push_back(reinterpret_cast<HWND>(w.Handle));
    }
    for (HWND h : children)
        if (!proc(h, param)) break;
    return 1;
}

HWND DUBRIK_WINAPI fakeGetForegroundWindow() {
    std::lock_guard lock(fake().Lock);
    if (playClock.Now == virtualNow) advance(fake().LookCostNs);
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
    if (pid == ownProcess) {
        ++fake().OpenProcesses;
        return reinterpret_cast<HANDLE>(processBit | pid);
    }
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
    ++fake().NameLookups;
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

// A token handle is the process id with another high bit.
constexpr uintptr_t tokenBit = uintptr_t(1) << 41;

BOOL DUBRIK_WINAPI fakeOpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    EXPECT_EQ(access, TOKEN_QUERY);
    std::lock_guard lock(fake().Lock);
    const DWORD pid = DWORD(reinterpret_cast<uintptr_t>(process) & ~processBit);
    const auto& refused = fake().TokenRefused;
    if (std::find(refused.begin(), refused.end(), pid) != refused.end()) return 0;
    ++fake().OpenTokens;
    *token = reinterpret_cast<HANDLE>(tokenBit | pid);
    return 1;
}

// Writes a TOKEN_MANDATORY_LABEL as Windows lays it out: the SID's address and its attributes,
// then the SID itself (revision, count of sub-authorities, authority, the sub-authorities).
BOOL DUBRIK_WINAPI fakeGetTokenInformation(HANDLE token, int infoClass, void* out, DWORD size,
                                           DWORD* needed) {
    EXPECT_TRUE(infoClass == TokenIntegrityLevel || infoClass == TokenUser);
    std::lock_guard lock(fake().Lock);
    const DWORD pid = DWORD(reinterpret_cast<uintptr_t>(token) & ~tokenBit);
    // A TOKEN_MANDATORY_LABEL or a TOKEN_USER, both the SID's address and its attributes, and
    // the SID after them: of the mandatory label's authority (16) with the level, or of the NT
    // authority (5) with the user.
    const auto& table = infoClass == TokenUser ? fake().Users : fake().Integrity;
    const auto it = table.find(pid);
    const DWORD last = it != table.end() ? it->second : infoClass == TokenUser ? 1001 : 0x2000;
    constexpr DWORD labelSize = 16, sidSize = 12;
    *needed = labelSize + sidSize;
    if (size < *needed) return 0;
    auto* bytes = static_cast<unsigned char*>(out);
    unsigned char* sid = bytes + labelSize;
    std::memcpy(bytes, &sid, sizeof sid);
    const unsigned char head[8] = {1, 1, 0, 0, 0, 0, 0, uint8_t(infoClass == TokenUser ? 5 : 16)};
    std::memcpy(sid, head, sizeof head);
    std::memcpy(sid + 8, &last, sizeof last);
    return 1;
}

uint8_t* DUBRIK_WINAPI fakeGetSidSubAuthorityCount(void* sid) {
    return static_cast<uint8_t*>(sid) + 1;
}

DWORD* DUBRIK_WINAPI fakeGetSidSubAuthority(void* sid, DWORD index) {
    return reinterpret_cast<DWORD*>(static_cast<unsigned char*>(sid) + 8 + 4 * index);
}

// Files are closed by the system's own procedure (under Wine; natively it is null).
decltype(sys::CloseHandle) realCloseHandle = nullptr;

BOOL DUBRIK_WINAPI fakeCloseHandle(HANDLE h) {
    const auto v = reinterpret_cast<uintptr_t>(h);
    if (!(v & (processBit | tokenBit))) return realCloseHandle(h);
    std::lock_guard lock(fake().Lock);
    --((v & tokenBit) ? fake().OpenTokens : fake().OpenProcesses);
    return 1;
}

int DUBRIK_WINAPI fakeWindowTextImpl(HWND h, WCHAR* out, int size) {
    std::lock_guard lock(fake().Lock);
    ++fake().TitleReads;
    const FakeWindow* w = findWindow(h);
    if (!w || size <= 0) return 0;
    const size_t n = std::min(w->Title.size(), size_t(size - 1));
    std::copy_n(w->Title.data(), n, out);
    out[n] = 0;
    return int(n);
}

// WM_GETTEXT of a control of another program, answered at once, or not at all while its
// window hangs (SMTO_ABORTIFHUNG returns at once).
LRESULT DUBRIK_WINAPI fakeSendMessageTimeoutW(HWND h, UINT msg, WPARAM size, LPARAM buffer,
                                              UINT flags, UINT timeoutMs, uintptr_t* result) {
    EXPECT_EQ(msg, WM_GETTEXT);
    EXPECT_TRUE((flags & SMTO_ABORTIFHUNG) && timeoutMs > 0) << "never a wait without end";
    if (fakeIsHungAppWindow(h)) return 0;
    const int copied = fakeWindowTextImpl(h, reinterpret_cast<WCHAR*>(buffer), int(size));
    if (result) *result = uintptr_t(copied);
    return 1;
}

DWORD DUBRIK_WINAPI fakeGetCurrentProcessId() {
    return ownProcess;
}

int DUBRIK_WINAPI fakeGetSystemMetrics(int index) {
    if (index == SM_XVIRTUALSCREEN) ++fake().ScreenReads;
    if (index == SM_CXDOUBLECLK || index == SM_CYDOUBLECLK)
        return fake().DoubleClickRect[index - SM_CXDOUBLECLK];
    return index >= 76 && index <= 79 ? fake().Metrics[index - 76] : 0;
}

UINT DUBRIK_WINAPI fakeGetDoubleClickTime() {
    return fake().DoubleClickMs;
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
    std::lock_guard lock(fake().Lock);
    ++fake().TimerBalance;
    ++fake().TimerBegins;
    return 0;
}

UINT DUBRIK_WINAPI fakeTimeEndPeriod(UINT p) {
    EXPECT_EQ(p, 1u);
    std::lock_guard lock(fake().Lock);
    --fake().TimerBalance;
    return 0;
}

HANDLE DUBRIK_WINAPI fakeCurrentThread() {
    return currentThreadPseudo;
}

BOOL DUBRIK_WINAPI fakeSetThreadPriority(HANDLE thread, int priority) {
    std::lock_guard lock(fake().Lock);
    fake().Priorities.emplace_back(thread, priority);
    fake().PriorityThreads.push_back(std::this_thread::get_id());
    return 1;
}

// Moves virtual time to `to`, setting stopReq when that crosses StopAtNs.
void advanceTo(int64_t to) {
    advance(to - fake().VirtualNs);
}

void simulatedSleepMs(int64_t ms) {
    fake().SleptMs.push_back(ms);
    advanceTo(fake().VirtualNs + ms * 1'000'000);
}

void simulatedSpin(int64_t ns) {
    fake().SpinNow += ns;
    advanceTo(fake().VirtualNs + ns);
}

HANDLE DUBRIK_WINAPI fakeCreateTimer(void* attrs, const WCHAR* name, DWORD flags, DWORD access) {
    EXPECT_EQ(attrs, nullptr);
    EXPECT_EQ(name, nullptr);
    std::lock_guard lock(fake().Lock);
    fake().Timer.Creations.emplace_back(flags, access);
    fake().Timer.PrioritiesBefore = fake().Priorities.size();
    return fake().Timer.RefuseCreate ? nullptr : simTimerHandle;
}

BOOL DUBRIK_WINAPI fakeSetTimer(HANDLE h, const int64_t* due, int32_t period, void* routine,
                                void* arg, BOOL resume) {
    EXPECT_EQ(h, simTimerHandle);
    EXPECT_EQ(period, 0);
    EXPECT_EQ(routine, nullptr);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(resume, 0);
    EXPECT_LT(*due, 0) << "relative due times only";
    SimTimer& t = fake().Timer;
    t.Dues.push_back(*due);
    t.DueAt = fake().VirtualNs - *due * 100;
    return t.RefuseArm ? 0 : 1;
}

int64_t drawLateness(SimTimer& t, int64_t due) {
    switch (t.Model) {
        case TimerModel::Late:
            if (t.Lates.empty()) return t.LateNs;
            return t.Lates[std::min(t.Wakes++, t.Lates.size() - 1)];
        case TimerModel::WindowsLike: {
            const bool slow = std::uniform_int_distribution<int>(0, 99)(t.Rng) == 0;
            return slow ? std::uniform_int_distribution<int64_t>(1'000'000, 3'000'000)(t.Rng)
                        : std::uniform_int_distribution<int64_t>(20'000, 300'000)(t.Rng);
        }
        case TimerModel::WholeMs: return (due / 1'000'000 + 1) * 1'000'000 - due;
    }
    return 0;
}

// Wakes when the timer fires, or at the time-out if that comes first.
DWORD DUBRIK_WINAPI fakeWaitTimer(HANDLE h, DWORD timeoutMs) {
    EXPECT_EQ(h, simTimerHandle);
    SimTimer& t = fake().Timer;
    t.Timeouts.push_back(timeoutMs);
    const int64_t fires = t.DueAt + drawLateness(t, t.DueAt);
    const int64_t timeout = fake().VirtualNs + int64_t(timeoutMs) * 1'000'000;
    advanceTo(std::max(fake().VirtualNs, std::min(fires, timeout)));
    t.WakesLate.push_back(fake().VirtualNs - t.DueAt);
    return fires <= timeout ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL DUBRIK_WINAPI fakeCloseTimer(HANDLE h) {
    EXPECT_EQ(h, simTimerHandle);
    ++fake().Timer.Closed;
    return 1;
}

intptr_t DUBRIK_WINAPI fakeGetWindowLongPtrW(HWND h, int index) {
    EXPECT_EQ(index, GWL_STYLE);
    return askWindow<intptr_t>(h, 0, [](const FakeWindow& w) { return w.Style; });
}

}  // namespace

FakeWindow* windowOf(HWND h) {
    for (FakeWindow& w : fake().Windows)
        if (w.Handle == reinterpret_cast<uintptr_t>(h)) return &w;
    return nullptr;
}

int DUBRIK_WINAPI fakeWindowText(HWND h, WCHAR* out, int size) {
    return fakeWindowTextImpl(h, out, size);
}

HWND addWindow(uintptr_t handle, DWORD pid, std::u16string cls, std::u16string exePath,
               uintptr_t root) {
    std::lock_guard lock(fake().Lock);
    fake().Windows.push_back({handle, root, pid, std::move(cls), std::move(exePath)});
    return reinterpret_cast<HWND>(handle);
}

void schedule(std::vector<std::pair<int64_t, std::function<void()>>> steps) {
    struct Plan {
        std::vector<std::pair<int64_t, std::function<void()>>> Steps;
        size_t Next = 0;
    };
    auto plan = std::make_shared<Plan>(Plan{std::move(steps), 0});
    fake().ActAtNs = plan->Steps.empty() ? -1 : plan->Steps[0].first;
    fake().Act = [plan] {
        auto step = plan->Steps[plan->Next++].second;
        fake().ActAtNs = plan->Next < plan->Steps.size() ? plan->Steps[plan->Next].first : -1;
        step();
    };
}

std::vector<PostedMessage> postedOf(UINT message) {
    std::vector<PostedMessage> out;
    for (const PostedMessage& m : fake().Posted)
        if (m.Message == message) out.push_back(m);
    return out;
}

WPARAM firstPosted(UINT message, WPARAM absent) {
    const std::vector<PostedMessage> all = postedOf(message);
    return all.empty() ? absent : all.front().WParam;
}

void useVirtualTime() {
    playClock = PlayClock{virtualNow, virtualWait};
}

void useSimulatedTimer(TimerModel model, uint64_t seed) {
    playClock = PlayClock{virtualNow, waitFor, simulatedSleepMs, simulatedSpin};
    fake().Timer.Model = model;
    fake().Timer.Rng.seed(seed);
    sys::CreateWaitableTimerExW = fakeCreateTimer;
    sys::SetWaitableTimer = fakeSetTimer;
    sys::WaitForSingleObject = fakeWaitTimer;
    sys::CloseHandle = fakeCloseTimer;
}

void resetFake() {
    FakeSystem& f = fake();
    f.Mice.clear();
    f.Keys.clear();
    f.InputOrder.clear();
    f.Posted.clear();
    f.Calls.clear();
    f.Metrics[0] = 0, f.Metrics[1] = 0, f.Metrics[2] = 1920, f.Metrics[3] = 1080;
    f.ScreenReads = 0;
    f.WindowUnderPoint = nullptr;
    f.Cursor.reset();
    f.Windows.clear();
    f.ByRects = false;
    f.Foreground = nullptr;
    f.Focus = nullptr;
    f.RefuseGuiInfo = false;
    f.GuiInfoCalls = f.ControlWalks = 0;
    f.KeysInto.clear();
    f.PointsAsked.clear();
    f.DoubleClickMs = 500;
    f.DoubleClickRect[0] = f.DoubleClickRect[1] = 4;
    f.NameLookups = f.RectReads = f.MonitorDpiReads = f.TitleReads = 0;
    f.ScreenAt = nullptr;
    f.ScreenReadThreads.clear();
    f.SceneReads = 0;
    f.PointerShape = systemCursor(32512);
    f.OpenGdiObjects = 0;
    f.OpenProcesses = 0;
    f.Integrity.clear();
    f.TokenRefused.clear();
    f.OpenTokens = 0;
    f.RefuseMouseHook = f.RefuseKbdHook = false;
    f.MouseHooked = f.KbdHooked = false;
    f.TimerBalance = 0;
    f.TimerBegins = 0;
    f.PassedOn = 0;
    f.VirtualNs = 0;
    f.SendCostNs = 0;
    f.LookCostNs = 0;
    f.StopAtNs = -1;
    f.ActAtNs = -1;
    f.Act = nullptr;
    f.Waits.clear();
    f.InputAt.clear();
    f.Timers.clear();
    f.TickMs = 0;
    f.KeyboardDelay = 1;
    f.QueueLimit = -1;
    f.Pending = 0;
    f.HandleProgressAtOnce = true;
    f.SendCalls = f.RefuseFrom = f.RefuseCount = 0;
    f.Timer = SimTimer{};
    f.SleptMs.clear();
    f.SpinNow = 0;
    f.SpinPerInput.clear();
    f.Priorities.clear();
    f.PriorityThreads.clear();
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
    sys::SystemParametersInfoW = fakeSystemParametersInfoW;
    sys::GetTickCount64 = fakeGetTickCount64;
    sys::SetTimer = fakeSetTimer;
    sys::KillTimer = fakeKillTimer;
    sys::WindowFromPoint = fakeWindowFromPoint;
    sys::GetCursorPos = fakeGetCursorPos;
    sys::GetWindowThreadProcessId = fakeGetWindowThreadProcessId;
    sys::GetCurrentProcessId = fakeGetCurrentProcessId;
    sys::GetForegroundWindow = fakeGetForegroundWindow;
    sys::GetAncestor = fakeGetAncestor;
    sys::GetGUIThreadInfo = fakeGetGUIThreadInfo;
    sys::EnumChildWindows = fakeEnumChildWindows;
    sys::GetClassNameW = fakeGetClassNameW;
    sys::OpenProcess = fakeOpenProcess;
    sys::QueryFullProcessImageNameW = fakeQueryFullProcessImageNameW;
    sys::OpenProcessToken = fakeOpenProcessToken;
    sys::GetTokenInformation = fakeGetTokenInformation;
    sys::GetSidSubAuthorityCount = fakeGetSidSubAuthorityCount;
    sys::GetSidSubAuthority = fakeGetSidSubAuthority;
    sys::GetWindowTextW = fakeWindowText;
    sys::GetTopWindow = fakeGetTopWindow;
    sys::GetWindow = fakeGetWindow;
    sys::IsWindowVisible = fakeIsWindowVisible;
    sys::IsWindowEnabled = fakeIsWindowEnabled;
    sys::GetWindowRect = fakeGetWindowRect;
    sys::IsIconic = fakeIsIconic;
    sys::GetDpiForWindow = fakeGetDpiForWindow;
    sys::MonitorFromWindow = fakeMonitorFromWindow;
    sys::GetDC = fakeGetDC;
    sys::ReleaseDC = fakeReleaseDC;
    sys::CreateCompatibleDC = fakeCreateCompatibleDC;
    sys::DeleteDC = fakeDeleteDC;
    sys::CreateDIBSection = fakeCreateDIBSection;
    sys::SelectObject = fakeSelectObject;
    sys::DeleteObject = fakeDeleteObject;
    sys::BitBlt = fakeBitBlt;
    sys::StretchBlt = fakeStretchBlt;
    sys::SetStretchBltMode = fakeSetStretchBltMode;
    sys::LoadCursorW = fakeLoadCursorW;
    sys::GetCursorInfo = fakeGetCursorInfo;
    sys::IsHungAppWindow = fakeIsHungAppWindow;
    sys::SendMessageTimeoutW = fakeSendMessageTimeoutW;
    sys::GetDlgCtrlID = fakeGetDlgCtrlID;
    sys::GetDpiForMonitor = fakeGetDpiForMonitor;
    realCloseHandle = sys::CloseHandle;
    sys::CloseHandle = fakeCloseHandle;
    sys::GetSystemMetrics = fakeGetSystemMetrics;
    sys::GetDoubleClickTime = fakeGetDoubleClickTime;
    sys::SetWindowsHookExW = fakeSetWindowsHookExW;
    sys::UnhookWindowsHookEx = fakeUnhookWindowsHookEx;
    sys::CallNextHookEx = fakeCallNextHookEx;
    sys::GetModuleHandleW = fakeGetModuleHandleW;
    sys::timeBeginPeriod = fakeTimeBeginPeriod;
    sys::timeEndPeriod = fakeTimeEndPeriod;
    sys::GetCurrentThread = fakeCurrentThread;
    sys::SetThreadPriority = fakeSetThreadPriority;
    hwndMain = fake().OwnWindow;
    recording = false;
    mouseHook = kbdHook = nullptr;
    playing.exchange(0);
    stopReq.exchange(0);
    stopKeyDown.fill(false);
    clearEvents(recEvents);
    progressPending.exchange(0);
    windowAlive.exchange(1);  // the fake main window lives until the test destroys it
    takeHandedOver();
    takeMissedSpot();
    sys::GetWindowLongPtrW = fakeGetWindowLongPtrW;
    // The recorder's capture worker is stepped by the tests that want it, on their own thread.
    captureOnThread = false;
}

void Fakes::TearDown() {
    // A test that started a playback waits for the real end of its thread, which still calls
    // the system's procedures after it has cleared `playing`: never let a task outlive the
    // fakes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (liveTasks.load() != 0 && std::chrono::steady_clock::now() < until) {
        stopReq.exchange(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(liveTasks.load(), 0u) << "a playback task outlived its test";
    recording = false;
    mouseHook = kbdHook = nullptr;
    hwndMain = nullptr;
    windowAlive.exchange(0);
    stopKeyDown.fill(false);
    clearEvents(recEvents);
    allocBlock = savedAllocBlock;
    playClock = savedClock;
#define DUBRIK_RESTORE(lib, ret, name, params) sys::name = saved_##name;
    DUBRIK_SYSTEM_PROCS(DUBRIK_RESTORE)
#undef DUBRIK_RESTORE
}

}  // namespace dubrik::test
