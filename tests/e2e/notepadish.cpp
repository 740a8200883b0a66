// A small text editor for the scenarios that need another program to click and type into: a
// top-level window of its own stable class at a fixed place, holding a multi-line edit.
//   notepadish FILE [DELAY_MS [OPTION...]]
// Writes FILE.started, waits DELAY_MS before its window appears (a program that is slow to
// come), then writes FILE.ready holding the edit's screen rectangle "x y w h" (and the button's
// on a second line, with --button). When FILE.stop appears, or the window is closed, it writes
// the edit's text as UTF-8 (line breaks as "\n") to FILE and ends. Options:
//   --at X Y          the window's top-left corner
//   --size W H        the window's size
//   --class NAME      the window class (another program, as far as names tell)
//   --ctrl-n MS       Ctrl+N opens a second window of the same class MS later, from a timer (so
//                     that keys typed meanwhile are not kept for it); its text goes to FILE.2
//   --ctrl-p MS       Ctrl+P starts another editor process, of class DubrikTestOther, whose
//                     window comes MS later; its file is FILE.other
//   --button          a push button under the edit that appends "!" to the edit's text
//   --move-after MS X Y  the window moves itself to X Y MS after it shows, from a timer, as
//                     programs that restore their place or centre themselves do; FILE.log then
//                     tells, a line each, of every left press on the window's controls ("down")
//                     and of the move ("moved"), in their order
//   --draw-late MS    a program that draws its controls a while after its window shows: the
//                     window comes at once with the button "Aç" painted in its upper left only
//                     MS ms later, from a timer, and the edit hidden. A click on the drawn button
//                     shows the edit and gives it the focus; a click on the spot before the
//                     button is drawn does nothing, and keys then go nowhere. The button takes a
//                     hover look while the pointer is over it. FILE.ready holds the edit's
//                     rectangle and the button's (where it will be drawn); FILE.log tells of the
//                     drawing ("drawn") and of every left press on the window ("down"), in
//                     their order, each with the milliseconds since the window showed
//   --counter         with --draw-late, a number just under the button that counts up every
//                     300 ms, as a clock or a progress figure does
//   --greyed          with --draw-late, the button drawn greyed out, as a control is until its
//                     program lets it be used: no hover look, and a click on it does nothing
// In place of MS, "told" waits for the test instead of a time: the button is drawn when
// FILE.draw appears, the window moves when FILE.move appears (each seen within 50 ms), so that
// a scenario decides when, whatever the speed of the machine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::wstring windowClass = L"DubrikTestEditor";
// Away from Dubrik's own window, which stays on top in the upper left of the desktop.
int placeX = 560, placeY = 300;
int placeW = 420, placeH = 320;
int newWindowMs = -1;    // --ctrl-n
int otherEditorMs = -1;  // --ctrl-p
bool withButton = false;
int moveMs = -1, moveX = 0, moveY = 0;  // --move-after
int drawLateMs = -1;                     // --draw-late
bool drawWhenTold = false, moveWhenTold = false;
bool withCounter = false;
bool greyed = false;  // --greyed
constexpr UINT_PTR stopTimer = 1, newWindowTimer = 2, moveTimer = 3, drawTimer = 4,
                   counterTimer = 5;
constexpr int editId = 1, buttonId = 2;
constexpr int buttonW = 100, buttonH = 28;

// The painted button of --draw-late, in client coordinates, and the counter just under it: the
// button small enough, and the counter close enough, that both lie in the few dozen pixels
// around a click on the button's middle.
constexpr RECT paintedButton{20, 20, 60, 42};
constexpr RECT counterRect{20, 44, 80, 60};
bool drawn = false;     // the button is on the screen and takes clicks
bool hovered = false;   // the pointer is over the drawn button
bool pressed = false;   // a left press began on the drawn button
int counter = 0;

std::string path;
HWND edit = nullptr;   // the first window's
HWND edit2 = nullptr;  // the second window's, once Ctrl+N has opened it
HWND top = nullptr;
bool saved = false;

void saveEdit(HWND from, const std::string& to) {
    int n = GetWindowTextLengthW(from);
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(from, w.data(), n + 1);
    w.resize(size_t(n));
    std::string out;
    if (n > 0) {
        int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
        std::string u(size_t(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.data(), n, u.data(), len, nullptr, nullptr);
        for (char c : u)
            if (c != '\r') out += c;
    }
    // Written beside and renamed, so that a test never reads half a text.
    std::string part = to + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        MoveFileExA(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

ULONGLONG shownAt = 0;  // GetTickCount64 when the window showed

void logLine(const char* line) {
    if (moveMs < 0 && drawLateMs < 0) return;
    if (FILE* f = std::fopen((path + ".log").c_str(), "ab")) {
        if (drawLateMs >= 0)  // how soon a press followed the drawing
            std::fprintf(f, "%s %llu\n", line, GetTickCount64() - shownAt);
        else
            std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

// The edit fills the client area, above the button when there is one.
void layOut(HWND h, int w, int ht) {
    if (drawLateMs >= 0) {  // the edit under the button and its counter, where it will show
        if (HWND e = GetDlgItem(h, editId)) MoveWindow(e, 20, 70, w - 40, ht - 90, TRUE);
        return;
    }
    const int editH = withButton ? ht - buttonH - 8 : ht;
    if (HWND e = GetDlgItem(h, editId)) MoveWindow(e, 0, 0, w, editH > 0 ? editH : 0, TRUE);
    if (HWND b = GetDlgItem(h, buttonId))
        MoveWindow(b, (w - buttonW) / 2, ht - buttonH - 4, buttonW, buttonH, TRUE);
}

void appendMark(HWND to) {
    const int n = GetWindowTextLengthW(to);
    SendMessageW(to, EM_SETSEL, WPARAM(n), LPARAM(n));
    SendMessageW(to, EM_REPLACESEL, FALSE, LPARAM(L"!"));
}

void saveText() {
    if (saved) return;
    saved = true;
    if (edit2) saveEdit(edit2, path + ".2");
    saveEdit(edit, path);
}

// A top-level window of the editor's class holding a multi-line edit, shown in front.
HWND openWindow(int x, int y, HWND& editOut) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Hidden until the edit is in it: a playback waiting for this window clicks the moment it
    // shows, and the click must find the edit.
    HWND h = CreateWindowExW(0, windowClass.c_str(), L"notepadish", WS_OVERLAPPEDWINDOW, x, y,
                             placeW, placeH, nullptr, nullptr, instance, nullptr);
    if (!h) return nullptr;
    // With --draw-late the edit shows only when the drawn button is clicked.
    const DWORD shown = drawLateMs >= 0 ? 0 : WS_VISIBLE;
    editOut = CreateWindowExW(
        0, L"EDIT", L"",
        WS_CHILD | shown | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0,
        0, 0, h, reinterpret_cast<HMENU>(INT_PTR(editId)), instance, nullptr);
    if (!editOut) return nullptr;
    if (withButton && !CreateWindowExW(0, L"BUTTON", L"Ekle", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                       0, 0, 0, 0, h, reinterpret_cast<HMENU>(INT_PTR(buttonId)),
                                       instance, nullptr))
        return nullptr;
    RECT client;
    GetClientRect(h, &client);
    layOut(h, client.right, client.bottom);
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    SetForegroundWindow(h);
    if (IsWindowVisible(editOut)) SetFocus(editOut);
    return h;
}

void startOtherEditor() {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char line[3 * MAX_PATH];
    std::snprintf(line, sizeof line, "\"%s\" \"%s.other\" %d --class DubrikTestOther --at 120 420",
                  self, path.c_str(), otherEditorMs);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

// The editor's own shortcuts, taken before the edit sees them.
bool shortcut(const MSG& m) {
    if (m.message != WM_KEYDOWN || !(GetKeyState(VK_CONTROL) & 0x8000)) return false;
    if (m.wParam == 'N' && newWindowMs >= 0) {
        SetTimer(top, newWindowTimer, UINT(newWindowMs > 0 ? newWindowMs : 1), nullptr);
        return true;
    }
    if (m.wParam == 'P' && otherEditorMs >= 0) {
        startOtherEditor();
        return true;
    }
    return false;
}

// --- The late-drawn button of --draw-late ---

bool inButton(LPARAM l) {
    const POINT p{short(LOWORD(l)), short(HIWORD(l))};
    return PtInRect(&paintedButton, p) != FALSE;
}

// The button's hover look follows the pointer, as themed buttons do; the window asks to be told
// when the pointer leaves it, for no move comes then.
void setHover(HWND h, bool over) {
    over = over && !greyed;
    if (over) {
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, h, 0};
        TrackMouseEvent(&t);
    }
    if (over == hovered) return;
    hovered = over;
    InvalidateRect(h, &paintedButton, FALSE);
    UpdateWindow(h);
}

// Whether the pointer is over the drawn button now, found without a move: when the button comes
// under a resting pointer, and when a leave is told that may not be one (a capture's end tells
// one too).
bool pointerOnButton(HWND h) {
    POINT p;
    if (!drawn || !GetCursorPos(&p) || WindowFromPoint(p) != h) return false;
    ScreenToClient(h, &p);
    return PtInRect(&paintedButton, p) != FALSE;
}

void showButton(HWND h) {
    drawn = true;
    logLine("drawn");
    InvalidateRect(h, &paintedButton, FALSE);
    setHover(h, pointerOnButton(h));
    UpdateWindow(h);
}

void openBox(HWND h) {
    HWND e = GetDlgItem(h, editId);
    ShowWindow(e, SW_SHOW);
    SetFocus(e);
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    if (drawn) {
        RECT r = paintedButton;
        HBRUSH face = CreateSolidBrush(greyed    ? RGB(225, 225, 225)
                                       : hovered ? RGB(120, 170, 230)
                                                 : RGB(210, 220, 235));
        FillRect(dc, &r, face);
        DeleteObject(face);
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(greyed ? GRAY_BRUSH : BLACK_BRUSH)));
        if (greyed) SetTextColor(dc, RGB(160, 160, 160));
        DrawTextW(dc, L"Aç", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SetTextColor(dc, RGB(0, 0, 0));
    }
    if (withCounter) {
        wchar_t text[16];
        std::swprintf(text, 16, L"%d", counter);
        RECT r = counterRect;
        DrawTextW(dc, text, -1, &r, DT_LEFT | DT_TOP | DT_SINGLELINE);
    }
    SelectObject(dc, oldFont);
    EndPaint(h, &ps);
}

// Whether the test has written FILE followed by `suffix`.
bool told(const char* suffix) {
    return GetFileAttributesA((path + suffix).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void moveItself(HWND h) {
    SetWindowPos(h, nullptr, moveX, moveY, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    logLine("moved");
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_SIZE:
            layOut(h, LOWORD(l), HIWORD(l));
            return 0;
        case WM_SETFOCUS:
            // A hidden edit takes no keys: until it shows, they reach the window and are lost.
            if (HWND e = GetDlgItem(h, editId); e && IsWindowVisible(e)) SetFocus(e);
            return 0;
        case WM_PAINT:
            if (drawLateMs < 0) break;
            paint(h);
            return 0;
        case WM_MOUSEMOVE:
            if (drawLateMs < 0) break;
            setHover(h, drawn && inButton(l));
            return 0;
        case WM_MOUSELEAVE:
            setHover(h, pointerOnButton(h));
            return 0;
        case WM_LBUTTONDOWN:
            if (drawLateMs < 0) break;
            logLine("down");
            if (drawn && !greyed && inButton(l)) {
                pressed = true;
                SetCapture(h);
            }
            return 0;
        case WM_LBUTTONUP:
            if (!pressed) return 0;
            pressed = false;
            ReleaseCapture();
            // As a button does: the release must be on it too.
            if (inButton(l)) openBox(h);
            return 0;
        case WM_COMMAND:
            if (LOWORD(w) == buttonId && HIWORD(w) == BN_CLICKED) appendMark(GetDlgItem(h, editId));
            return 0;
        case WM_PARENTNOTIFY:
            if (LOWORD(w) == WM_LBUTTONDOWN) logLine("down");
            return 0;
        case WM_TIMER:
            if (w == newWindowTimer) {
                KillTimer(h, newWindowTimer);
                if (!edit2) openWindow(placeX + 40, placeY + 40, edit2);
            } else if (w == drawTimer) {
                KillTimer(h, drawTimer);
                showButton(h);
            } else if (w == counterTimer) {
                ++counter;
                InvalidateRect(h, &counterRect, TRUE);
            } else if (w == moveTimer) {
                KillTimer(h, moveTimer);
                moveItself(h);
            } else if (told(".stop")) {
                DestroyWindow(top);
            } else if (drawWhenTold && told(".draw")) {
                drawWhenTold = false;
                showButton(h);
            } else if (moveWhenTold && told(".move")) {
                moveWhenTold = false;
                moveItself(h);
            }
            return 0;
        case WM_CLOSE:
            DestroyWindow(top);  // the second window's close box ends the editor too
            return 0;
        case WM_DESTROY:
            if (h != top) return 0;
            saveText();
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    path = argv[1];
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 0;
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--at" && i + 2 < argc) {
            placeX = std::atoi(argv[++i]);
            placeY = std::atoi(argv[++i]);
        } else if (opt == "--size" && i + 2 < argc) {
            placeW = std::atoi(argv[++i]);
            placeH = std::atoi(argv[++i]);
        } else if (opt == "--class" && i + 1 < argc) {
            const std::string name = argv[++i];
            windowClass.assign(name.begin(), name.end());
        } else if (opt == "--ctrl-n" && i + 1 < argc) {
            newWindowMs = std::atoi(argv[++i]);
        } else if (opt == "--ctrl-p" && i + 1 < argc) {
            otherEditorMs = std::atoi(argv[++i]);
        } else if (opt == "--button") {
            withButton = true;
        } else if (opt == "--draw-late" && i + 1 < argc) {
            drawWhenTold = std::string(argv[i + 1]) == "told";
            drawLateMs = drawWhenTold ? 1 : std::atoi(argv[i + 1]);
            ++i;
        } else if (opt == "--counter") {
            withCounter = true;
        } else if (opt == "--greyed") {
            greyed = true;
        } else if (opt == "--move-after" && i + 3 < argc) {
            moveWhenTold = std::string(argv[i + 1]) == "told";
            moveMs = moveWhenTold ? 1 : std::atoi(argv[i + 1]);
            ++i;
            moveX = std::atoi(argv[++i]);
            moveY = std::atoi(argv[++i]);
        } else {
            return 2;
        }
    }
    // The test may start its clock here: the wait below is all that comes before the window.
    if (FILE* f = std::fopen((path + ".started").c_str(), "wb")) std::fclose(f);
    Sleep(DWORD(delayMs));
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_IBEAM));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);  // the strip of the button
    wc.lpszClassName = windowClass.c_str();
    if (!RegisterClassW(&wc)) return 1;
    top = openWindow(placeX, placeY, edit);
    if (!top) return 1;
    shownAt = GetTickCount64();
    SetTimer(top, stopTimer, 50, nullptr);
    if (moveMs >= 0 && !moveWhenTold)
        SetTimer(top, moveTimer, UINT(moveMs > 0 ? moveMs : 1), nullptr);
    if (drawLateMs == 0) showButton(top);
    if (drawLateMs > 0 && !drawWhenTold) SetTimer(top, drawTimer, UINT(drawLateMs), nullptr);
    if (withCounter) SetTimer(top, counterTimer, 300, nullptr);
    // Renamed into place once whole: a test reads it the moment it appears.
    const std::string ready = path + ".ready", part = ready + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        for (HWND c : {edit, GetDlgItem(top, buttonId)}) {
            RECT r;
            if (c && GetWindowRect(c, &r))
                std::fprintf(f, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                             r.bottom - r.top);
        }
        if (drawLateMs >= 0) {  // where the button is or will be drawn
            POINT p{paintedButton.left, paintedButton.top};
            ClientToScreen(top, &p);
            std::fprintf(f, "%ld %ld %ld %ld\n", p.x, p.y, paintedButton.right - paintedButton.left,
                         paintedButton.bottom - paintedButton.top);
        }
        std::fclose(f);
        MoveFileExA(part.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (shortcut(m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
