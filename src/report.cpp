#include "report.h"

#include <algorithm>
#include <array>
#include <optional>

namespace dubrik {

HWND hwndReport = nullptr;
HWND hwndReportList = nullptr;

namespace {

Account shownAccount;
std::vector<StripSpan> shownSpans;
std::optional<size_t> shownStep;  // the step selected, in shownAccount.Steps
uint32_t reportDpi = 96;
HFONT reportFont = nullptr;  // the report's own, at its DPI: it may sit on another screen

constexpr uint32_t reportWidth = 620, reportHeight = 420;
// The strip, its scale of seconds below it, and the list, at 96 DPI.
constexpr uint32_t stripTop = 8, stripHeight = 28, scaleHeight = 16, pictureRow = 84;
constexpr uint32_t listTop = stripTop + stripHeight + scaleHeight + 8;
// The least room between two marks of the scale, at 96 DPI: a label such as "12:30" fits.
constexpr uint32_t tickSpacing = 56;
constexpr uint32_t scaleColor = 0x606060;
constexpr uint32_t reportPicture = 64;
constexpr int reportListId = 3, recordedLabelId = 1, seenLabelId = 2;
// The columns time, step, waited for, how long and result, at 96 DPI.
constexpr std::array<uint32_t, accountColumnCount> columnWidths = {56, 250, 90, 70, 110};

int32_t rsc(uint32_t value) {
    return static_cast<int32_t>(uint64_t(value) * reportDpi / 96);
}

RECT clientOf(HWND h) {
    RECT r{};
    if (sys::GetClientRect) sys::GetClientRect(h, &r);
    return r;
}

int32_t stripWidth() {
    const RECT r = clientOf(hwndReport);
    return std::max<int32_t>(r.Right - r.Left - rsc(16), 1);
}

HWND reportChild(int id) {
    return sys::GetDlgItem ? sys::GetDlgItem(hwndReport, id) : nullptr;
}

// The left edge of the recorded picture (0) and of the last read (1), in the bottom row.
int32_t pictureLeft(int which) {
    return rsc(8) + which * (rsc(reportPicture) + rsc(70));
}

// The list above the pictures' row, the strip and the list across the window.
void layoutReport() {
    const RECT r = clientOf(hwndReport);
    const int32_t w = r.Right - r.Left, h = r.Bottom - r.Top;
    sys::SetWindowPos(hwndReportList, nullptr, rsc(8), rsc(listTop), std::max(w - rsc(16), 1),
                      std::max(h - rsc(listTop) - rsc(pictureRow), 1), SWP_NOZORDER);
    // The labels stay beside their pictures, at the bottom.
    for (int id : {recordedLabelId, seenLabelId})
        sys::SetWindowPos(reportChild(id), nullptr,
                          pictureLeft(id - recordedLabelId) + rsc(reportPicture) + rsc(4),
                          h - rsc(pictureRow) + rsc(4), rsc(60), rsc(16), SWP_NOZORDER);
    shownSpans = stripSpans(shownAccount, stripWidth());
    sys::InvalidateRect(hwndReport, nullptr, 1);
}

// A new font at the report's DPI for the list (its header too) and the labels.
void applyReportFont() {
    HFONT old = reportFont;
    reportFont = fontAt(9, 400, reportDpi);
    for (HWND c : {hwndReportList, reportChild(recordedLabelId), reportChild(seenLabelId)})
        sendMsg(c, WM_SETFONT, reinterpret_cast<WPARAM>(reportFont), 1);
    if (old) sys::DeleteObject(old);
    for (size_t i = 0; i < columnWidths.size(); ++i)
        sendMsg(hwndReportList, LVM_SETCOLUMNWIDTH, i, rsc(columnWidths[i]));
}

void addColumns() {
    for (size_t i = 0; i < accountColumnCount; ++i) {
        auto text = u16(accountColumns[i]);
        LVCOLUMNW col{};
        col.Mask = LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        col.Cx = rsc(columnWidths[i]);
        col.PszText = text ? text->data() : nullptr;
        col.ISubItem = int(i);
        sendMsg(hwndReportList, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
    }
}

// The rows of the steps from `from` on, after the rows there are.
void addRows(size_t from) {
    for (size_t i = from; i < shownAccount.Steps.size(); ++i) {
        const StepCells cells = stepCells(shownAccount, shownAccount.Steps[i]);
        for (size_t k = 0; k < cells.size(); ++k) {
            auto text = u16(cells[k]);
            LVITEMW item{};
            item.Mask = LVIF_TEXT;
            item.IItem = int(i);
            item.ISubItem = int(k);
            item.PszText = text ? text->data() : nullptr;
            sendMsg(hwndReportList, k == 0 ? LVM_INSERTITEMW : LVM_SETITEMTEXTW, k == 0 ? 0 : i,
                    reinterpret_cast<LPARAM>(&item));
        }
    }
}

// The strip as a picture of its own: a light track with the marks of the scale, the spans over
// it, the stop's full height.
std::vector<uint8_t> stripPicture(int32_t width, int32_t height,
                                  const std::vector<StripTick>& ticks) {
    std::vector<uint8_t> bgra(size_t(width) * size_t(height) * 4, 0xF8);
    auto fill = [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint32_t rgb) {
        for (int32_t y = std::max(y0, 0); y < std::min(y1, height); ++y)
            for (int32_t x = std::max(x0, 0); x < std::min(x1, width); ++x) {
                uint8_t* p = &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
                p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16);
            }
    };
    fill(0, width, height / 2 - 1, height / 2 + 1, 0xC0C0C0);
    // The marks of the scale, at the strip's foot, under the spans.
    for (const StripTick& t : ticks) fill(t.X, t.X + 1, height - rsc(4), height, scaleColor);
    for (const StripSpan& sp : shownSpans) {
        const bool chosen = shownStep && *shownStep == sp.Step;
        fill(sp.Left, sp.Right, sp.Stop ? 0 : height / 4, sp.Stop ? height : height * 3 / 4,
             sp.Color);
        if (chosen)
            fill(sp.Left, sp.Right, 0, 2, 0x000000), fill(sp.Left, sp.Right, height - 2, height, 0);
    }
    return bgra;
}

void drawBgra(HDC dc, const std::vector<uint8_t>& bgra, int32_t x, int32_t y, int32_t w,
              int32_t h) {
    if (bgra.empty()) return;
    BITMAPINFOHEADER bh{};
    bh.Size = sizeof(bh);
    bh.Width = w;
    bh.Height = -h;
    bh.Planes = 1;
    bh.BitCount = 32;
    bh.Compression = BI_RGB;
    sys::StretchDIBits(dc, x, y, w, h, 0, 0, w, h, bgra.data(), &bh, DIB_RGB_COLORS, SRCCOPY);
}

// The labels of the scale under the strip, each centred under its mark.
void paintScale(HDC dc, const std::vector<StripTick>& ticks) {
    const int32_t top = rsc(stripTop + stripHeight) + rsc(1);
    sys::SelectObject(dc, reportFont);
    sys::SetBkMode(dc, TRANSPARENT);
    sys::SetTextAlign(dc, TA_CENTER);
    for (const StripTick& t : ticks)
        if (const auto label = u16(t.Label))
            sys::TextOutW(dc, rsc(8) + t.X, top, label->c_str(), int(label->size()));
}

void paintReport(HWND hwnd) {
    PAINTSTRUCT ps{};
    HDC dc = sys::BeginPaint(hwnd, &ps);
    if (dc) {
        const int32_t w = stripWidth(), h = rsc(stripHeight);
        const std::vector<StripTick> ticks = stripTicks(shownAccount, w, rsc(tickSpacing));
        drawBgra(dc, stripPicture(w, h, ticks), rsc(8), rsc(stripTop), w, h);
        paintScale(dc, ticks);
        if (shownStep && *shownStep < shownAccount.Steps.size()) {
            const Step& step = shownAccount.Steps[*shownStep];
            if (step.Pictures) {
                const RECT r = clientOf(hwnd);
                const int32_t side = rsc(reportPicture);
                const int32_t top = r.Bottom - rsc(pictureRow) + rsc(4);
                drawBgra(dc, patchPicture(step.Pictures->Recorded, side), pictureLeft(0), top, side,
                         side);
                drawBgra(dc, patchPicture(step.Pictures->Seen, side), pictureLeft(1), top, side,
                         side);
            }
        }
    }
    sys::EndPaint(hwnd, &ps);
}

// "Kayıtta" and "Şimdi" only under the pictures of a chosen step.
void showPictureLabels() {
    const bool pictures = shownStep && shownAccount.Steps[*shownStep].Pictures;
    for (int id : {recordedLabelId, seenLabelId})
        if (HWND label = reportChild(id)) sys::ShowWindow(label, pictures ? SW_SHOW : SW_HIDE);
}

// The step, its span and its pictures chosen; its row too unless the list chose it itself.
void showStep(size_t step, bool rowChosen) {
    if (step >= shownAccount.Steps.size()) return;
    shownStep = step;
    if (!rowChosen) {
        LVITEMW state{};
        state.State = state.StateMask = LVIS_SELECTED | LVIS_FOCUSED;
        sendMsg(hwndReportList, LVM_SETITEMSTATE, step, reinterpret_cast<LPARAM>(&state));
        sendMsg(hwndReportList, LVM_ENSUREVISIBLE, step, 0);
    }
    showPictureLabels();
    sys::InvalidateRect(hwndReport, nullptr, 1);
}

// A row that became chosen, by a click or a key in the list.
void onListNotify(const NMHDR& hdr) {
    if (hdr.HwndFrom != hwndReportList || hdr.Code != LVN_ITEMCHANGED) return;
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(hdr);
    const bool chosen = (change.UChanged & LVIF_STATE) && (change.UNewState & LVIS_SELECTED) &&
                        !(change.UOldState & LVIS_SELECTED);
    if (chosen && change.IItem >= 0 && shownStep != size_t(change.IItem))
        showStep(size_t(change.IItem), true);
}

}  // namespace

std::vector<StripTick> stripTicks(const Account& a, int32_t width, int32_t minSpacing) {
    std::vector<StripTick> out;
    if (width <= 1 || a.Steps.empty()) return out;
    const StripRange range = stripRange(a);
    // The shortest round step whose marks lie at least minSpacing apart.
    constexpr int64_t ms = 1'000'000;
    static constexpr int64_t steps[] = {100 * ms,     200 * ms,     500 * ms,       1000 * ms,
                                        2000 * ms,    5000 * ms,    10'000 * ms,    15'000 * ms,
                                        30'000 * ms,  60'000 * ms,  120'000 * ms,   300'000 * ms,
                                        600'000 * ms, 900'000 * ms, 1'800'000 * ms, 3'600'000 * ms};
    const double pxPerNs = double(width - 1) / double(range.To - range.From);
    int64_t step = steps[std::size(steps) - 1];
    for (int64_t s : steps)
        if (double(s) * pxPerNs >= double(minSpacing)) {
            step = s;
            break;
        }
    while (double(step) * pxPerNs < double(minSpacing)) step *= 2;
    for (int64_t t = (range.From + step - 1) / step * step; t <= range.To; t += step)
        out.push_back(
            {stripX(range, width, t), step < 1000 * ms ? clockText(t) : wholeClockText(t)});
    return out;
}

void selectReportStep(size_t step) {
    showStep(step, false);
}

// The list keeps its rows, and the user's choice, while a playback adds steps: only the steps
// no longer kept leave it from the top, and the new ones come in at the bottom.
void refreshReport() {
    if (!hwndReport) return;
    const uint64_t playback = shownAccount.Playback, dropped = shownAccount.Dropped();
    const size_t rows = shownAccount.Steps.size();
    if (!readAccount(shownAccount)) return;
    const uint64_t gone = shownAccount.Dropped() - dropped;
    sendMsg(hwndReportList, WM_SETREDRAW, 0, 0);
    if (shownAccount.Playback != playback || gone >= rows) {
        shownStep.reset();
        sendMsg(hwndReportList, LVM_DELETEALLITEMS, 0, 0);
        addRows(0);
    } else {
        for (uint64_t i = 0; i < gone; ++i) sendMsg(hwndReportList, LVM_DELETEITEM, 0, 0);
        if (shownStep)
            shownStep = *shownStep >= gone ? std::optional(*shownStep - gone) : std::nullopt;
        addRows(rows - size_t(gone));
    }
    sendMsg(hwndReportList, WM_SETREDRAW, 1, 0);
    showPictureLabels();
    shownSpans = stripSpans(shownAccount, stripWidth());
    sys::InvalidateRect(hwndReport, nullptr, 1);
}

LRESULT DUBRIK_WINAPI reportProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_PAINT: paintReport(hwnd); return 0;
        case WM_SIZE:
            if (hwndReportList) layoutReport();
            return 0;
        case WM_DPICHANGED: {
            // Windows proposes the window's new place and size at the new DPI.
            reportDpi = uint32_t(wParam & 0xFFFF);
            applyReportFont();
            const RECT* r = reinterpret_cast<const RECT*>(lParam);
            sys::SetWindowPos(hwnd, nullptr, r->Left, r->Top, r->Right - r->Left,
                              r->Bottom - r->Top, SWP_NOZORDER);
            layoutReport();
            return 0;
        }
        case WM_LBUTTONDOWN: {
            const int32_t x = int32_t(int16_t(lParam & 0xFFFF)) - rsc(8);
            const int32_t y = int32_t(int16_t((lParam >> 16) & 0xFFFF));
            if (y >= rsc(stripTop) && y < rsc(stripTop + stripHeight))
                if (auto step = stepAt(shownSpans, x)) selectReportStep(*step);
            return 0;
        }
        case WM_NOTIFY:
            if (lParam) onListNotify(*reinterpret_cast<const NMHDR*>(lParam));
            return 0;
        case WM_TIMER: refreshReport(); return 0;
        case WM_DESTROY:
            sys::KillTimer(hwnd, timerReport);
            hwndReport = nullptr;
            hwndReportList = nullptr;
            if (reportFont) sys::DeleteObject(reportFont);
            reportFont = nullptr;
            return 0;
        default: break;
    }
    return sys::DefWindowProcW(hwnd, msg, wParam, lParam);
}

void openReport(uint32_t systemDpi) {
    if (hwndReport) {
        sys::ShowWindow(hwndReport, SW_SHOW);
        refreshReport();
        return;
    }
    HMODULE self = sys::GetModuleHandleW(nullptr);
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.CbSize = sizeof(WNDCLASSEXW);
        wc.LpfnWndProc = reportProc;
        wc.HInstance = self;
        constexpr uintptr_t idcArrow = 32512;
        wc.HCursor = sys::LoadCursorW(nullptr, reinterpret_cast<const WCHAR*>(idcArrow));
        wc.HbrBackground = sys::GetSysColorBrush(COLOR_BTNFACE);
        wc.LpszClassName = u"DubrikRapor";
        registered = sys::RegisterClassExW && sys::RegisterClassExW(&wc) != 0;
        // The list-view's class, from the common controls.
        const INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
        if (sys::InitCommonControlsEx) sys::InitCommonControlsEx(&icc);
    }
    reportDpi = sys::GetDpiForWindow && hwndMain ? sys::GetDpiForWindow(hwndMain) : systemDpi;
    if (reportDpi == 0) reportDpi = systemDpi;
    constexpr DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
    hwndReport = sys::CreateWindowExW(0, u"DubrikRapor", u"Oynatma raporu", style, CW_USEDEFAULT,
                                      CW_USEDEFAULT, rsc(reportWidth), rsc(reportHeight), hwndMain,
                                      nullptr, self, nullptr);
    if (!hwndReport) return;
    // Made without a place: layoutReport places them, as it does at every change of size.
    auto child = [self](const char* cls, const char* text, DWORD style, DWORD exStyle, int id) {
        auto clsW = u16(cls);
        auto textW = u16(text);
        return sys::CreateWindowExW(exStyle, ptr(clsW), ptr(textW), style | WS_CHILD | WS_VISIBLE,
                                    0, 0, 0, 0, hwndReport, reinterpret_cast<HMENU>(intptr_t(id)),
                                    self, nullptr);
    };
    constexpr DWORD listStyle =
        WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
    hwndReportList = child("SysListView32", "", listStyle, WS_EX_CLIENTEDGE, reportListId);
    constexpr DWORD listExStyle = LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
    sendMsg(hwndReportList, LVM_SETEXTENDEDLISTVIEWSTYLE, listExStyle, listExStyle);
    addColumns();
    child("STATIC", "Kayıtta", 0, 0, recordedLabelId);
    child("STATIC", "Şimdi", 0, 0, seenLabelId);
    shownAccount = Account{};
    shownStep.reset();
    layoutReport();
    applyReportFont();
    showPictureLabels();
    refreshReport();
    sys::SetTimer(hwndReport, timerReport, reportRefreshMs, nullptr);
    sys::ShowWindow(hwndReport, SW_SHOW);
}

}  // namespace dubrik
