// A small text editor for the scenarios that need another program to click and type into: a
// top-level window of its own stable class at a fixed place, holding a multi-line edit.
//   notepadish FILE [DELAY_MS]
// Waits DELAY_MS before its window appears (a program that is slow to come), then writes
// FILE.ready holding the edit's screen rectangle "x y w h". When FILE.stop appears, or the window
// is closed, it writes the edit's text as UTF-8 (line breaks as "\n") to FILE and ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const wchar_t* const windowClass = L"DubrikTestEditor";
// Away from Dubrik's own window, which stays on top in the upper left of the desktop.
const int placeX = 560, placeY = 300, placeW = 420, placeH = 320;

std::string path;
HWND edit = nullptr;
bool saved = false;

void saveText() {
    if (saved) return;
    saved = true;
    int n = GetWindowTextLengthW(edit);
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(edit, w.data(), n + 1);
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
    std::string part = path + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_SIZE:
        if (edit) MoveWindow(edit, 0, 0, LOWORD(l), HIWORD(l), TRUE);
        return 0;
    case WM_SETFOCUS:
        if (edit) SetFocus(edit);
        return 0;
    case WM_TIMER:
        if (GetFileAttributesA((path + ".stop").c_str()) != INVALID_FILE_ATTRIBUTES)
            DestroyWindow(h);
        return 0;
    case WM_DESTROY:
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
    if (argc > 2) Sleep(DWORD(std::atoi(argv[2])));
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_IBEAM));
    wc.lpszClassName = windowClass;
    if (!RegisterClassW(&wc)) return 1;
    HWND top = CreateWindowExW(0, windowClass, L"notepadish", WS_OVERLAPPEDWINDOW, placeX, placeY,
                               placeW, placeH, nullptr, nullptr, wc.hInstance, nullptr);
    if (!top) return 1;
    RECT client;
    GetClientRect(top, &client);
    edit = CreateWindowExW(0, L"EDIT", L"",
                           WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                               ES_WANTRETURN,
                           0, 0, client.right, client.bottom, top, nullptr, wc.hInstance, nullptr);
    if (!edit) return 1;
    ShowWindow(top, SW_SHOWNORMAL);
    UpdateWindow(top);
    SetForegroundWindow(top);
    SetFocus(edit);
    SetTimer(top, 1, 50, nullptr);
    RECT r;
    GetWindowRect(edit, &r);
    if (FILE* f = std::fopen((path + ".ready").c_str(), "wb")) {
        std::fprintf(f, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        std::fclose(f);
    }
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
