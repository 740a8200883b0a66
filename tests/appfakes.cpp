#include "appfakes.h"

#include <algorithm>

namespace dubrik::test {

FakeWindows& wins() {
    static FakeWindows w;
    return w;
}

namespace {

uintptr_t nextHandle = 0x5000;

HWND DUBRIK_WINAPI fakeCreateWindow(DWORD ex, const WCHAR* cls, const WCHAR* text, DWORD style,
                                    int x, int y, int w, int h, HWND, HMENU menu, HINSTANCE,
                                    void*) {
    HWND hwnd = reinterpret_cast<HWND>(nextHandle++);
    Control c;
    c.Class = utf8(cls);
    c.Text = text ? utf8(text) : "";
    c.Id = int(reinterpret_cast<intptr_t>(menu));
    c.Style = style, c.ExStyle = ex, c.X = x, c.Y = y, c.W = w, c.H = h;
    wins().Controls[hwnd] = c;
    return hwnd;
}

LRESULT DUBRIK_WINAPI fakeSendMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
    Control& c = wins().Controls[h];
    switch (msg) {
        case WM_SETFONT: c.Font = reinterpret_cast<HFONT>(w); return 0;
        case CB_ADDSTRING: c.Items.push_back(utf8(reinterpret_cast<const WCHAR*>(l))); return 0;
        case CB_SETCURSEL: c.Sel = LRESULT(w); return 0;
        case CB_GETCURSEL: return c.Sel;
        case BM_GETCHECK: return c.Checked;
        case BM_SETCHECK: c.Checked = LRESULT(w); return 0;
        case LB_ADDSTRING: c.Items.push_back(utf8(reinterpret_cast<const WCHAR*>(l))); return 0;
        case LB_RESETCONTENT: c.Items.clear(); return 0;
        case LB_SETCURSEL: c.Sel = LRESULT(w); return 0;
        case LB_GETCURSEL: return c.Sel;
        default: return 0;
    }
}

BOOL DUBRIK_WINAPI fakeSetText(HWND h, const WCHAR* t) {
    wins().Controls[h].Text = t ? utf8(t) : "";
    return 1;
}
int DUBRIK_WINAPI fakeGetText(HWND h, WCHAR* buf, int n) {
    if (test::windowOf(h)) return test::fakeWindowText(h, buf, n);  // another program's
    auto w = u16(wins().Controls[h].Text).value_or(u"");
    int len = std::min<int>(int(w.size()), n - 1);
    std::copy(w.begin(), w.begin() + len, buf);
    buf[len] = 0;
    return len;
}
BOOL DUBRIK_WINAPI fakeEnable(HWND h, BOOL on) {
    wins().Controls[h].Enabled = on != 0;
    return 1;
}
// The main window's place in the order of windows, or a control's size.
BOOL DUBRIK_WINAPI fakeSetWindowPos(HWND h, HWND after, int, int, int w, int hgt, UINT flags) {
    if (h == hwndMain) {
        EXPECT_EQ(flags, SWP_NOMOVE | SWP_NOSIZE);
        wins().TopmostOrder = after;
        return 1;
    }
    EXPECT_EQ(flags, SWP_NOMOVE | SWP_NOZORDER);
    Control& c = wins().Controls[h];
    c.W = w, c.H = hgt;
    return 1;
}
BOOL DUBRIK_WINAPI fakeShowWindow(HWND h, int how) {
    wins().Controls[h].Shown = how != SW_HIDE;
    return 1;
}
BOOL DUBRIK_WINAPI fakeInvalidateRect(HWND h, const RECT*, BOOL) {
    EXPECT_TRUE(h == hwndMain || (h && h == hwndReport));
    ++wins().Invalidated;
    return 1;
}
HDC fakePaintDc() {
    return reinterpret_cast<HDC>(uintptr_t(0xDC01));
}
HDC DUBRIK_WINAPI fakeBeginPaint(HWND h, PAINTSTRUCT* ps) {
    EXPECT_TRUE(h == hwndMain || (h && h == hwndReport));
    wins().Pictures.clear();
    ps->Hdc = fakePaintDc();
    return ps->Hdc;
}
BOOL DUBRIK_WINAPI fakeEndPaint(HWND h, const PAINTSTRUCT* ps) {
    EXPECT_TRUE(h == hwndMain || (h && h == hwndReport));
    EXPECT_EQ(ps->Hdc, fakePaintDc());
    return 1;
}
// Copies the picture whole, as it is drawn at its own size.
int DUBRIK_WINAPI fakeStretchDIBits(HDC dc, int x, int y, int w, int h, int sx, int sy, int sw,
                                    int sh, const void* bits, const BITMAPINFOHEADER* info,
                                    UINT usage, DWORD rop) {
    EXPECT_EQ(dc, fakePaintDc());
    EXPECT_EQ(usage, DIB_RGB_COLORS);
    EXPECT_EQ(rop, SRCCOPY);
    EXPECT_TRUE(sx == 0 && sy == 0 && sw == w && sh == h) << "drawn at its own size";
    EXPECT_TRUE(info->BitCount == 32 && info->Width == w && info->Height == -h);
    const auto* from = static_cast<const uint8_t*>(bits);
    wins().Pictures.push_back({x, y, w, h, std::vector<uint8_t>(from, from + size_t(w) * h * 4)});
    return h;
}
BOOL DUBRIK_WINAPI fakeRegisterHotKey(HWND, int, UINT mods, UINT vk) {
    EXPECT_EQ(mods, MOD_NOREPEAT);
    const auto& failing = wins().FailingHotkeys;
    return std::find(failing.begin(), failing.end(), int(vk)) == failing.end();
}
int DUBRIK_WINAPI fakeMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, UINT flags) {
    EXPECT_EQ(owner, hwndMain);
    EXPECT_EQ(flags, MB_ICONERROR);
    wins().Boxes.push_back(utf8(caption) + ": " + utf8(text));
    if (wins().WhileBoxOpen) wins().WhileBoxOpen();
    return 1;
}
HBRUSH DUBRIK_WINAPI fakeBrush(int) {
    return reinterpret_cast<HBRUSH>(0xB0);
}
COLORREF DUBRIK_WINAPI fakeTextColor(HDC, COLORREF c) {
    return c;
}
int DUBRIK_WINAPI fakeBkMode(HDC, int m) {
    return m;
}
LRESULT DUBRIK_WINAPI fakeDefProc(HWND, UINT, WPARAM, LPARAM) {
    return 0x77;
}
void DUBRIK_WINAPI fakeQuit(int) {}
BOOL DUBRIK_WINAPI fakeUnregister(HWND, int) {
    return 1;
}
void DUBRIK_WINAPI fakeDragAcceptFiles(HWND h, BOOL on) {
    EXPECT_EQ(h, hwndMain);
    wins().AcceptsDrops = on != 0;
}
UINT DUBRIK_WINAPI fakeDragQueryFile(HDROP drop, UINT index, WCHAR* buf, UINT size) {
    EXPECT_EQ(drop, fakeDrop());
    const auto& files = wins().Dropped;
    if (index == 0xFFFFFFFF) return UINT(files.size());
    if (index >= files.size()) return 0;
    const std::u16string& f = files[index];
    if (!buf) return UINT(f.size());
    UINT n = std::min<UINT>(UINT(f.size()), size - 1);
    std::copy(f.begin(), f.begin() + n, buf);
    buf[n] = 0;
    return n;
}
void DUBRIK_WINAPI fakeDragFinish(HDROP drop) {
    EXPECT_EQ(drop, fakeDrop());
    ++wins().DropsFinished;
}

}  // namespace

void AppTest::SetUp() {
    Fakes::SetUp();
    savedAwait = awaitPlaybackEnd;
    wins() = FakeWindows{};
    sys::CreateWindowExW = fakeCreateWindow;
    sys::SendMessageW = fakeSendMessage;
    sys::SetWindowTextW = fakeSetText;
    sys::GetWindowTextW = fakeGetText;
    sys::EnableWindow = fakeEnable;
    sys::SetWindowPos = fakeSetWindowPos;
    sys::ShowWindow = fakeShowWindow;
    sys::InvalidateRect = fakeInvalidateRect;
    sys::BeginPaint = fakeBeginPaint;
    sys::EndPaint = fakeEndPaint;
    sys::StretchDIBits = fakeStretchDIBits;
    sys::RegisterHotKey = fakeRegisterHotKey;
    sys::MessageBoxW = fakeMessageBox;
    sys::GetSysColorBrush = fakeBrush;
    sys::SetTextColor = fakeTextColor;
    sys::SetBkMode = fakeBkMode;
    sys::DefWindowProcW = fakeDefProc;
    sys::PostQuitMessage = fakeQuit;
    sys::UnregisterHotKey = fakeUnregister;
    sys::DragAcceptFiles = fakeDragAcceptFiles;
    sys::DragQueryFileW = fakeDragQueryFile;
    sys::DragFinish = fakeDragFinish;
    savedBase = baseDir;
    baseDir = dir.path("");
    baseDir.pop_back();
    cfg = Settings{};
    curMacro.reset();
    curName.clear();
    warning.clear();
    dpi = 96;
    unreportedPlays = 0;
    modalDepth = 0;
    warningOfPlayback = false;
    unreleased = held{};
    playedNote.clear();
    hwndReport = nullptr;
    hwndReportList = nullptr;
    awaitPlaybackEnd = [](int64_t) {};
}

void AppTest::TearDown() {
    baseDir = savedBase;
    beginPlayback = startPlayback;
    awaitPlaybackEnd = savedAwait;
    wins().WhileBoxOpen = nullptr;
    Fakes::TearDown();
}

std::string AppTest::enabledPattern() {
    std::string s;
    for (int id = idRecord; id <= idClear; ++id) s += c(id).Enabled ? '1' : '0';
    return s;
}

void AppTest::giveMacro(size_t events, int32_t width, int32_t height) {
    Macro m;
    m.Version = 1;
    m.Screen = {0, 0, width, height};
    m.Events = std::make_shared<EventList>(events, ev("move", 0, 1, 1));
    curMacro = m;
}

}  // namespace dubrik::test
