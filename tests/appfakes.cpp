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
                                    int x, int y, int w, int h, HWND parent, HMENU menu, HINSTANCE,
                                    void*) {
    HWND hwnd = reinterpret_cast<HWND>(nextHandle++);
    Control c;
    c.Class = utf8(cls);
    c.Text = text ? utf8(text) : "";
    c.Id = int(reinterpret_cast<intptr_t>(menu));
    c.Parent = parent;
    c.Style = style, c.ExStyle = ex, c.X = x, c.Y = y, c.W = w, c.H = h;
    wins().Controls[hwnd] = c;
    return hwnd;
}

// A list-view in report view: its columns, rows and the one row chosen, as the control keeps
// them (rows inserted before a row push it down; deleting a row moves the choice with it).
LRESULT listViewMessage(Control& c, UINT msg, WPARAM w, LPARAM l) {
    auto text = [](const WCHAR* t) { return t ? utf8(t) : std::string(); };
    switch (msg) {
        case LVM_INSERTCOLUMNW: {
            const auto* col = reinterpret_cast<const LVCOLUMNW*>(l);
            EXPECT_EQ(size_t(w), c.Columns.size()) << "columns in their order";
            c.Columns.push_back(text(col->PszText));
            c.ColumnWidths.push_back(col->Cx);
            return LRESULT(w);
        }
        case LVM_SETCOLUMNWIDTH:
            if (w >= c.ColumnWidths.size()) return 0;
            c.ColumnWidths[w] = int(l);
            return 1;
        case LVM_INSERTITEMW: {
            const auto* item = reinterpret_cast<const LVITEMW*>(l);
            EXPECT_EQ(item->ISubItem, 0);
            const size_t at = std::min(size_t(std::max(item->IItem, 0)), c.Items.size());
            c.Items.insert(c.Items.begin() + ptrdiff_t(at), text(item->PszText));
            if (c.Sel >= LRESULT(at)) ++c.Sel;
            return LRESULT(at);
        }
        case LVM_SETITEMTEXTW: {
            const auto* item = reinterpret_cast<const LVITEMW*>(l);
            if (w >= c.Items.size() || item->ISubItem <= 0) return 0;
            // The row's cells, as many as its column, then this one in place.
            std::vector<std::string> cells(1);
            for (char ch : c.Items[w]) {
                if (ch == '\t')
                    cells.emplace_back();
                else
                    cells.back().push_back(ch);
            }
            cells.resize(std::max(cells.size(), size_t(item->ISubItem) + 1));
            cells[size_t(item->ISubItem)] = text(item->PszText);
            std::string row = cells[0];
            for (size_t i = 1; i < cells.size(); ++i) row += "\t" + cells[i];
            c.Items[w] = row;
            return 1;
        }
        case LVM_DELETEITEM:
            if (w >= c.Items.size()) return 0;
            c.Items.erase(c.Items.begin() + ptrdiff_t(w));
            c.Sel = c.Sel == LRESULT(w) ? -1 : c.Sel > LRESULT(w) ? c.Sel - 1 : c.Sel;
            return 1;
        case LVM_DELETEALLITEMS:
            c.Items.clear();
            c.Sel = -1;
            return 1;
        case LVM_SETITEMSTATE: {
            const auto* item = reinterpret_cast<const LVITEMW*>(l);
            if ((item->StateMask & LVIS_SELECTED) && (item->State & LVIS_SELECTED))
                c.Sel = LRESULT(w);
            return 1;
        }
        default: return 0;
    }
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
        default: return listViewMessage(c, msg, w, l);
    }
}

HFONT DUBRIK_WINAPI fakeCreateFont(int height, int, int, int, int, DWORD, DWORD, DWORD, DWORD,
                                   DWORD, DWORD, DWORD, DWORD, const WCHAR*) {
    static uintptr_t next = 0xF000;
    HFONT font = reinterpret_cast<HFONT>(next++);
    wins().Fonts[font] = height;
    return font;
}
BOOL (*dibDeleteObject)(HGDIOBJ) = nullptr;
BOOL DUBRIK_WINAPI fakeDeleteFontOrDib(HGDIOBJ obj) {
    auto& fonts = wins().Fonts;
    if (fonts.erase(static_cast<HFONT>(obj))) return 1;
    return dibDeleteObject(obj);
}
BOOL DUBRIK_WINAPI fakeGetClientRect(HWND, RECT* r) {
    *r = wins().Client;
    return 1;
}
HWND DUBRIK_WINAPI fakeGetDlgItem(HWND parent, int id) {
    for (const auto& [h, control] : wins().Controls)
        if (parent && control.Parent == parent && control.Id == id) return h;
    return nullptr;
}
BOOL DUBRIK_WINAPI fakeInitCommonControls(const INITCOMMONCONTROLSEX* icc) {
    EXPECT_EQ(icc->DwSize, sizeof(INITCOMMONCONTROLSEX));
    EXPECT_TRUE(icc->DwICC & ICC_LISTVIEW_CLASSES);
    ++wins().CommonControlsLoaded;
    return 1;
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
BOOL DUBRIK_WINAPI fakeSetWindowPos(HWND h, HWND after, int x, int y, int w, int hgt, UINT flags) {
    if (h == hwndMain) {
        EXPECT_EQ(flags, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        wins().TopmostOrder = after;
        return 1;
    }
    EXPECT_TRUE(flags == (SWP_NOMOVE | SWP_NOZORDER) || flags == SWP_NOZORDER);
    Control& c = wins().Controls[h];
    if (!(flags & SWP_NOMOVE)) c.X = x, c.Y = y;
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
    wins().Texts.clear();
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
BOOL DUBRIK_WINAPI fakeTextOut(HDC dc, int x, int y, const WCHAR* text, int length) {
    EXPECT_EQ(dc, fakePaintDc());
    wins().Texts.push_back({x, y, utf8(std::u16string_view(text, size_t(length)))});
    return 1;
}
UINT DUBRIK_WINAPI fakeTextAlign(HDC, UINT) {
    return 0;
}
// The screen's reads select their pictures into DCs of their own; the window's paint a font.
HGDIOBJ(DUBRIK_WINAPI* dibSelectObject)(HDC, HGDIOBJ) = nullptr;
HGDIOBJ DUBRIK_WINAPI fakeSelectFont(HDC dc, HGDIOBJ font) {
    if (dc != fakePaintDc()) return dibSelectObject(dc, font);
    EXPECT_TRUE(wins().Fonts.count(font)) << "a font that is alive";
    return nullptr;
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
    sys::TextOutW = fakeTextOut;
    sys::SetTextAlign = fakeTextAlign;
    dibSelectObject = sys::SelectObject;
    sys::SelectObject = fakeSelectFont;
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
    sys::CreateFontW = fakeCreateFont;
    dibDeleteObject = sys::DeleteObject;
    sys::DeleteObject = fakeDeleteFontOrDib;
    sys::InitCommonControlsEx = fakeInitCommonControls;
    sys::GetDlgItem = fakeGetDlgItem;
    sys::GetClientRect = fakeGetClientRect;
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
