// A form of three edit boxes (control IDs 101, 102, 103) that chooses for itself where the
// typing goes, for the scenarios where keys must reach the box they were typed into.
//   boxesish FILE [FOCUS_MS] [--slow-tab MS]
// Shows its window with the focus in box 1 and writes FILE.ready with the screen rectangles
// "x y w h" of the three boxes, one a line. FOCUS_MS after it shows (from a timer, as a program
// that finishes loading would), and not before FILE.focus appears when FOCUS_MS is "told", it
// puts the focus into box 2; FOCUS_MS 0 does that at once, -1 never. Tab moves the focus to the
// next box, MS later with --slow-tab (a program busy handling it). When FILE.stop appears, or
// the window is closed, the three texts go to FILE, one a line, as UTF-8, and the program ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr UINT_PTR stopTimer = 1, focusTimer = 2, tabTimer = 3;
constexpr int firstId = 101, boxes = 3;
// Away from Dubrik's own window, which stays on top in the upper left of the desktop.
constexpr int placeX = 560, placeY = 300, placeW = 400, placeH = 220;

std::string path;
HWND top = nullptr;
HWND box[boxes] = {};
int focusMs = 0;
bool focusWhenTold = false;
bool focusDue = false;  // FOCUS_MS has passed; with "told", the test has yet to say so
int slowTabMs = 0;
bool saved = false;
HWND lastFocus = nullptr;  // the box that had the focus last, given it back on activation

bool told(const char* suffix) {
    return GetFileAttributesA((path + suffix).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string textOf(HWND h) {
    const int n = GetWindowTextLengthW(h);
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(h, w.data(), n + 1);
    w.resize(size_t(n));
    std::string out(size_t(n) * 3 + 1, '\0');
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), n, out.data(), int(out.size()),
                                          nullptr, nullptr);
    out.resize(size_t(bytes > 0 ? bytes : 0));
    return out;
}

void saveTexts() {
    if (saved) return;
    saved = true;
    const std::string part = path + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        for (HWND b : box) std::fprintf(f, "%s\n", textOf(b).c_str());
        std::fclose(f);
        MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

void nextBox() {
    HWND focus = GetFocus();
    for (int i = 0; i < boxes; ++i)
        if (box[i] == focus) {
            SetFocus(box[(i + 1) % boxes]);
            return;
        }
    SetFocus(box[0]);
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_TIMER:
            if (w == focusTimer) {
                KillTimer(h, focusTimer);
                focusDue = true;
            } else if (w == tabTimer) {
                KillTimer(h, tabTimer);
                nextBox();
            } else if (told(".stop")) {
                DestroyWindow(h);
            }
            if (focusDue && (!focusWhenTold || told(".focus"))) {
                focusDue = false;
                SetFocus(box[1]);
            }
            return 0;
        case WM_COMMAND:
            if (HIWORD(w) == EN_SETFOCUS) lastFocus = reinterpret_cast<HWND>(l);
            return 0;
        case WM_ACTIVATE:
            // As a dialog does: the box that had the focus gets it back, not the form itself.
            if (LOWORD(w) != WA_INACTIVE && lastFocus) {
                SetFocus(lastFocus);
                return 0;
            }
            break;
        case WM_CLOSE: DestroyWindow(h); return 0;
        case WM_DESTROY:
            saveTexts();
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

// Tab is the form's own: it never reaches a box.
bool tab(const MSG& m) {
    if (m.message != WM_KEYDOWN || m.wParam != VK_TAB) return false;
    if (slowTabMs > 0)
        SetTimer(top, tabTimer, UINT(slowTabMs), nullptr);
    else
        nextBox();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    path = argv[1];
    if (argc > 2) {
        focusWhenTold = std::string(argv[2]) == "told";
        focusMs = focusWhenTold ? 2000 : std::atoi(argv[2]);
    }
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--slow-tab" && i + 1 < argc)
            slowTabMs = std::atoi(argv[++i]);
        else
            return 2;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = L"DubrikTestBoxes";
    if (!RegisterClassW(&wc)) return 1;
    top = CreateWindowExW(0, wc.lpszClassName, L"boxesish", WS_OVERLAPPEDWINDOW, placeX, placeY,
                          placeW, placeH, nullptr, nullptr, wc.hInstance, nullptr);
    if (!top) return 1;
    for (int i = 0; i < boxes; ++i)
        box[i] =
            CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL,
                            20, 20 + 50 * i, placeW - 60, 30, top,
                            reinterpret_cast<HMENU>(INT_PTR(firstId + i)), wc.hInstance, nullptr);
    ShowWindow(top, SW_SHOW);
    SetForegroundWindow(top);
    SetFocus(box[0]);
    UpdateWindow(top);
    SetTimer(top, stopTimer, 50, nullptr);
    if (focusMs == 0) SetFocus(box[1]);
    if (focusMs > 0) SetTimer(top, focusTimer, UINT(focusMs), nullptr);
    // Renamed into place once whole: a test reads it the moment it appears.
    const std::string ready = path + ".ready", part = ready + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        for (HWND b : box) {
            RECT r;
            GetWindowRect(b, &r);
            std::fprintf(f, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        }
        std::fclose(f);
        MoveFileExA(part.c_str(), ready.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (tab(m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
