// A small form for the scenarios where the thing a click acts on is ready at playback but does
// not look quite as it did when recorded, and for a wizard whose next page comes late. One
// top-level window of class DubrikTestForm, titled "formish", at a fixed place.
//   formish FILE MODE [OPTION...]
// Writes FILE.ready holding the screen rectangle "x y w h" of the thing to click (the first
// row of the list, the edit box, the button, the wizard's "İleri"). FILE.log tells, a line
// each, what the form saw: left presses on it ("down", in the wizard "down PAGE"), a row
// selected ("selected INDEX TEXT"), a button clicked ("clicked"; in the wizard "click PAGE",
// PAGE being the page the click found: 1, loading or 2), a page shown ("page N") and the
// look shown meanwhile ("meanwhile KIND"), each with the milliseconds since the window showed
// last. When FILE.stop appears, or the window is closed, the text of the box that the click
// is for goes to FILE and that of the box "Not" to FILE.sink, as UTF-8, and the form ends.
// Until a click has gone, the box "Not" holds the focus, so keys typed without that click
// land there and not in the box the click is for.
// Modes, each with the option that gives the playback its other look:
//   list      a list box of mails; a click that selects a row puts the focus into the box
//             beside it.  --new-rows: two new mails on top, so that the first row holds
//             another text
//   edit      an edit box holding a place's name; a click in it puts the focus there.
//             --other-text: another name in it
//   default   a push button "Tamam" that is the default button (its thick frame); a click on
//             it puts the focus into the box under it.  --plain: an ordinary push button
//   moved     a push button "Gönder"; a click puts the focus into the box under it.
//             --lower N: the button N pixels lower
//   wizard    pages in one window: "İleri" at the same spot on pages 1 and 2, and on page 3
//             a box that takes the focus. A click on "İleri" on page 2 shows page 3 at once;
//             on page 1 it brings page 2 later:
//             --next MS     MS ms after the click, from a timer (500 unless told)
//             --next told   once the click has come and FILE.next appears (seen within 50 ms)
//             --meanwhile KIND MS  what page 1 shows from MS ms after the click (from a timer;
//                           0: as soon as the click has been handled) until page 2: "same"
//                           (page 1 unchanged, the default), "blank" (nothing), "grey" (page
//                           1 disabled) or "loading" (a loading text, "İleri" still there)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum class Mode { List, Edit, Default, Moved, Wizard };
enum class Meanwhile { Same, Blank, Grey, Loading };

constexpr int placeX = 560, placeY = 300, placeW = 420, placeH = 320;
constexpr int listId = 20, targetId = 21, buttonId = 22, sinkId = 23;
constexpr int nextId = 10, headingId = 11, pageBoxId = 12, loadingId = 13;
constexpr int page1First = 40, page1Count = 3;  // page 1's texts
constexpr int page2First = 50, page2Count = 4;  // page 2's options
constexpr UINT_PTR stopTimer = 1, nextTimer = 2, meanwhileTimer = 3;
constexpr UINT meanwhileNow = WM_APP + 1, focusNow = WM_APP + 2;

Mode mode = Mode::List;
bool changed = false;  // --new-rows, --other-text, --plain
int lowerPx = 0;       // --lower
int nextMs = 500;      // --next
bool nextWhenTold = false;
Meanwhile meanwhile = Meanwhile::Same;
int meanwhileMs = 0;

std::string path;
HWND top = nullptr;
ULONGLONG shownAt = 0;
bool saved = false;
int page = 1;
bool leaving = false;  // "İleri" was clicked on page 1: page 2 is on its way
bool loadingShown = false;

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void logLine(const std::string& line) {
    if (FILE* f = std::fopen((path + ".log").c_str(), "ab")) {
        std::fprintf(f, "%s %llu\n", line.c_str(), GetTickCount64() - shownAt);
        std::fclose(f);
    }
}

bool told(const char* suffix) {
    return GetFileAttributesA((path + suffix).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string textOf(HWND h) {
    const int n = h ? GetWindowTextLengthW(h) : 0;
    std::wstring w(size_t(n) + 1, L'\0');
    if (n > 0) GetWindowTextW(h, w.data(), n + 1);
    w.resize(size_t(n));
    std::string out;
    for (char c : utf8(w))
        if (c != '\r') out += c;
    return out;
}

// Written beside and renamed, so that a test never reads half a file.
void writeFile(const std::string& to, const std::string& text) {
    const std::string part = to + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        MoveFileExA(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

HWND child(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id,
           DWORD exStyle = 0) {
    HWND c =
        CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, top,
                        reinterpret_cast<HMENU>(INT_PTR(id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(c, WM_SETFONT, WPARAM(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return c;
}

HWND item(int id) {
    return GetDlgItem(top, id);
}

// The box that the click is for: in the wizard page 3's, else the one beside the control.
HWND targetBox() {
    return item(mode == Mode::Wizard ? pageBoxId : targetId);
}

void finish() {
    if (saved) return;
    saved = true;
    writeFile(path + ".sink", textOf(item(sinkId)));
    writeFile(path, textOf(targetBox()));
    DestroyWindow(top);
}

// --- The wizard ---

void showItems(int first, int count, bool show) {
    for (int id = first; id < first + count; ++id) ShowWindow(item(id), show ? SW_SHOW : SW_HIDE);
}

void showPage(int n) {
    page = n;
    leaving = false;
    KillTimer(top, nextTimer);
    KillTimer(top, meanwhileTimer);
    static const wchar_t* headings[] = {L"Ad\u0131m 1/3 \u2014 Ho\u015f geldiniz",
                                        L"Ad\u0131m 2/3 \u2014 Se\u00e7enekler",
                                        L"Ad\u0131m 3/3 \u2014 Ad\u0131n\u0131z"};
    SetWindowTextW(item(headingId), headings[n - 1]);
    ShowWindow(item(loadingId), SW_HIDE);
    ShowWindow(item(headingId), SW_SHOW);
    for (int id = page1First; id < page1First + page1Count; ++id) EnableWindow(item(id), TRUE);
    EnableWindow(item(headingId), TRUE);
    EnableWindow(item(nextId), TRUE);
    showItems(page1First, page1Count, n == 1);
    showItems(page2First, page2Count, n == 2);
    ShowWindow(item(pageBoxId), n == 3 ? SW_SHOW : SW_HIDE);
    ShowWindow(item(nextId), n < 3 ? SW_SHOW : SW_HIDE);
    if (n == 3) SetFocus(item(pageBoxId));
    logLine("page " + std::to_string(n));
}

// What page 1 shows while page 2 is on its way.
void showMeanwhile() {
    if (!leaving) return;
    switch (meanwhile) {
        case Meanwhile::Same: return;
        case Meanwhile::Blank:
            ShowWindow(item(headingId), SW_HIDE);
            showItems(page1First, page1Count, false);
            ShowWindow(item(nextId), SW_HIDE);
            logLine("meanwhile blank");
            return;
        case Meanwhile::Grey:
            EnableWindow(item(headingId), FALSE);
            for (int id = page1First; id < page1First + page1Count; ++id)
                EnableWindow(item(id), FALSE);
            EnableWindow(item(nextId), FALSE);
            logLine("meanwhile grey");
            return;
        case Meanwhile::Loading:
            // The page's texts give way to the loading text; "İleri" stays where it was, as
            // in wizards that leave their buttons alone while a page loads.
            ShowWindow(item(headingId), SW_HIDE);
            showItems(page1First, page1Count, false);
            ShowWindow(item(loadingId), SW_SHOW);
            loadingShown = true;
            logLine("meanwhile loading");
            return;
    }
}

void onNext() {
    if (page == 2) {
        logLine("click 2");
        showPage(3);  // at once: what is tested is the way to page 2
        return;
    }
    if (page != 1) return;
    logLine(loadingShown && leaving ? "click loading" : "click 1");
    if (leaving) return;  // a second click on page 1 brings nothing more
    leaving = true;
    if (!nextWhenTold) SetTimer(top, nextTimer, UINT(nextMs > 0 ? nextMs : 1), nullptr);
    if (meanwhileMs > 0)
        SetTimer(top, meanwhileTimer, UINT(meanwhileMs), nullptr);
    else
        PostMessageW(top, meanwhileNow, 0, 0);
}

void buildWizard() {
    child(L"STATIC", L"", SS_LEFT, 20, 16, 370, 20, headingId);
    static const wchar_t* page1[] = {
        L"Bu sihirbaz program\u0131 bilgisayar\u0131n\u0131za kuracak.",
        L"Devam etmeden \u00f6nce a\u00e7\u0131k programlar\u0131 kapat\u0131n.",
        L"Kuruluma ba\u015flamak i\u00e7in \u0130leri d\u00fc\u011fmesine bas\u0131n."};
    for (int i = 0; i < page1Count; ++i)
        child(L"STATIC", page1[i], SS_LEFT, 20, 50 + 26 * i, 370, 20, page1First + i);
    static const wchar_t* page2[] = {L"Masa\u00fcst\u00fcne k\u0131sayol koy",
                                     L"Ba\u015flang\u0131\u00e7ta \u00e7al\u0131\u015ft\u0131r",
                                     L"G\u00fcncellemeleri denetle",
                                     L"\u00d6rnek dosyalar\u0131 kur"};
    for (int i = 0; i < page2Count; ++i) {
        HWND c =
            child(L"BUTTON", page2[i], BS_AUTOCHECKBOX, 20, 50 + 28 * i, 300, 22, page2First + i);
        SendMessageW(c, BM_SETCHECK, i % 2 ? BST_UNCHECKED : BST_CHECKED, 0);
    }
    child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, 20, 50, 260, 24, pageBoxId);
    child(L"STATIC", L"Y\u00fckleniyor\u2026", SS_CENTER, 20, 110, 370, 20, loadingId);
    child(L"BUTTON", L"\u0130leri >", BS_PUSHBUTTON, 300, 230, 90, 28, nextId);
    showPage(1);
}

// --- The forms ---

void build() {
    // The box "Not", where keys go until the click has gone.
    if (mode != Mode::Wizard)
        child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, 20, 240, 200, 24, sinkId);
    switch (mode) {
        case Mode::List: {
            HWND list = child(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 20, 20, 220,
                              170, listId);
            std::vector<const wchar_t*> rows;
            if (changed) {
                rows.push_back(L"Yeni: Kargonuz yola \u00e7\u0131kt\u0131");
                rows.push_back(L"Yeni: \u015eifre s\u0131f\u0131rlama iste\u011fi");
            }
            for (const wchar_t* r :
                 {L"Toplant\u0131 notlar\u0131 (Pazartesi)", L"Fatura: May\u0131s 2024",
                  L"Haftal\u0131k rapor", L"Tatil plan\u0131", L"Kitap kul\u00fcb\u00fc"})
                rows.push_back(r);
            for (const wchar_t* r : rows)
                SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(r));
            child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, 260, 20, 130, 24, targetId);
            break;
        }
        case Mode::Edit:
            child(L"EDIT", changed ? L"\u0130zmir, Bornova 35040" : L"Ankara, \u00c7ankaya",
                  WS_BORDER | ES_AUTOHSCROLL, 20, 20, 300, 24, targetId);
            break;
        case Mode::Default:
            child(L"BUTTON", L"Tamam", changed ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON, 20, 20, 64, 24,
                  buttonId);
            child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, 20, 120, 200, 24, targetId);
            break;
        case Mode::Moved:
            child(L"BUTTON", L"G\u00f6nder", BS_PUSHBUTTON, 20, 20 + lowerPx, 64, 24, buttonId);
            child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, 20, 120, 200, 24, targetId);
            break;
        case Mode::Wizard: buildWizard(); break;
    }
}

// The screen rectangle of the thing to click.
RECT clickRect() {
    RECT r{};
    switch (mode) {
        case Mode::List:
            SendMessageW(item(listId), LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
            MapWindowPoints(item(listId), HWND_DESKTOP, reinterpret_cast<POINT*>(&r), 2);
            return r;
        case Mode::Edit: GetWindowRect(item(targetId), &r); return r;
        case Mode::Default:
        case Mode::Moved: GetWindowRect(item(buttonId), &r); return r;
        case Mode::Wizard: GetWindowRect(item(nextId), &r); return r;
    }
    return r;
}

// The focus goes to the box once the click has been handled, as forms that move on do.
void focusTarget() {
    PostMessageW(top, focusNow, 0, 0);
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case focusNow: SetFocus(targetBox()); return 0;
        case meanwhileNow: showMeanwhile(); return 0;
        case WM_PARENTNOTIFY:
            if (LOWORD(w) != WM_LBUTTONDOWN) return 0;
            [[fallthrough]];
        case WM_LBUTTONDOWN:
            if (mode != Mode::Wizard) {
                logLine("down");
            } else if (page == 1 && leaving) {
                logLine(meanwhile == Meanwhile::Same ? "down 1" : "down meanwhile");
            } else {
                logLine("down " + std::to_string(page));
            }
            return 0;
        case WM_COMMAND: {
            const int id = LOWORD(w), code = HIWORD(w);
            if (id == listId && code == LBN_SELCHANGE) {
                HWND list = item(listId);
                const LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
                std::wstring text(size_t(SendMessageW(list, LB_GETTEXTLEN, WPARAM(row), 0)) + 1,
                                  L'\0');
                SendMessageW(list, LB_GETTEXT, WPARAM(row), reinterpret_cast<LPARAM>(text.data()));
                text.resize(text.size() - 1);
                logLine("selected " + std::to_string(row) + " " + utf8(text));
                focusTarget();
            } else if (id == buttonId && code == BN_CLICKED) {
                logLine("clicked");
                focusTarget();
            } else if (id == nextId && code == BN_CLICKED) {
                onNext();
            } else if (id == targetId && code == EN_SETFOCUS && mode == Mode::Edit) {
                logLine("focused");
            }
            return 0;
        }
        case WM_TIMER:
            if (w == nextTimer) {
                KillTimer(h, nextTimer);
                if (leaving) showPage(2);
            } else if (w == meanwhileTimer) {
                KillTimer(h, meanwhileTimer);
                showMeanwhile();
            } else if (told(".stop")) {
                finish();
            } else if (nextWhenTold && leaving && told(".next")) {
                showPage(2);
            }
            return 0;
        case WM_CLOSE: finish(); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

bool parse(int argc, char** argv) {
    const std::string m = argv[2];
    if (m == "list")
        mode = Mode::List;
    else if (m == "edit")
        mode = Mode::Edit;
    else if (m == "default")
        mode = Mode::Default;
    else if (m == "moved")
        mode = Mode::Moved;
    else if (m == "wizard")
        mode = Mode::Wizard;
    else
        return false;
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--new-rows" || opt == "--other-text" || opt == "--plain") {
            changed = true;
        } else if (opt == "--lower" && i + 1 < argc) {
            lowerPx = std::atoi(argv[++i]);
        } else if (opt == "--next" && i + 1 < argc) {
            nextWhenTold = std::string(argv[++i]) == "told";
            if (!nextWhenTold) nextMs = std::atoi(argv[i]);
        } else if (opt == "--meanwhile" && i + 2 < argc) {
            const std::string kind = argv[++i];
            if (kind == "same")
                meanwhile = Meanwhile::Same;
            else if (kind == "blank")
                meanwhile = Meanwhile::Blank;
            else if (kind == "grey")
                meanwhile = Meanwhile::Grey;
            else if (kind == "loading")
                meanwhile = Meanwhile::Loading;
            else
                return false;
            meanwhileMs = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    path = argv[1];
    if (!parse(argc, argv)) return 2;
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = L"DubrikTestForm";
    if (!RegisterClassW(&wc)) return 1;
    // Hidden until its controls are in it: a playback waiting for this window clicks the
    // moment it shows.
    top = CreateWindowExW(0, wc.lpszClassName, L"formish", WS_OVERLAPPEDWINDOW, placeX, placeY,
                          placeW, placeH, nullptr, nullptr, wc.hInstance, nullptr);
    if (!top) return 1;
    shownAt = GetTickCount64();
    build();
    ShowWindow(top, SW_SHOWNORMAL);
    UpdateWindow(top);
    SetForegroundWindow(top);
    SetFocus(mode == Mode::Wizard ? item(nextId) : item(sinkId));
    shownAt = GetTickCount64();
    SetTimer(top, stopTimer, 50, nullptr);
    const RECT r = clickRect();
    char line[64];
    std::snprintf(line, sizeof line, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                  r.bottom - r.top);
    writeFile(path + ".ready", line);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
