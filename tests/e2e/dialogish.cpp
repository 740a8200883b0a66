// A program that asks its questions in dialogs, one after another, for the scenarios where the
// window of a key is another dialog of the same program and class (#32770) than the one just
// clicked, told apart only by its title.
//   dialogish FILE [DELAY_MS]
// Shows the dialog "Adım 1" (an edit box holding the focus, and OK) and writes FILE.ready with
// the screen rectangles "x y w h" of its edit box (first line) and of its OK button (second
// line). OK opens the dialog "Adım 2" (an edit box) DELAY_MS later, from a timer, and gives the
// focus back to the edit box of "Adım 1", which stays open and keeps taking text; once "Adım 2"
// is up, FILE.2.ready holds its edit box's rectangle. DELAY_MS "told" waits for the test
// instead of a time: "Adım 2" opens once OK was pressed and FILE.next appears. When FILE.stop appears, or a dialog is
// closed, the text of "Adım 1" goes to FILE and that of "Adım 2" (when it came) to FILE.2, as
// UTF-8, and the program ends.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int editId = 100;
constexpr UINT_PTR stopTimer = 1, secondTimer = 2;
constexpr int firstX = 560, firstY = 300;
constexpr int secondX = 600, secondY = 340;

std::string path;
int delayMs = 0;
bool secondWhenTold = false;
bool okPressed = false;
HWND first = nullptr;
HWND second = nullptr;
bool saved = false;

// An in-memory dialog template, built as the resource compiler would lay it out.
class Template {
public:
    Template(const wchar_t* title, DWORD style, short cx, short cy) {
        DLGTEMPLATE head{};
        head.style = style | DS_SETFONT;
        head.cx = cx;
        head.cy = cy;
        put(&head, sizeof head);
        words_.push_back(0);  // no menu
        words_.push_back(0);  // the dialog class
        text(title);
        words_.push_back(9);  // the font's size in points
        text(L"MS Shell Dlg");
        countAt_ = offsetof(DLGTEMPLATE, cdit) / sizeof(WORD);
    }
    // A control of a predefined class (0x80 a button, 0x81 an edit box).
    void control(WORD atom, const wchar_t* title, DWORD style, short x, short y, short cx, short cy,
                 WORD id) {
        if (words_.size() % 2) words_.push_back(0);  // items start on a DWORD
        DLGITEMTEMPLATE item{};
        item.style = style | WS_CHILD | WS_VISIBLE;
        item.x = x;
        item.y = y;
        item.cx = cx;
        item.cy = cy;
        item.id = id;
        put(&item, sizeof item);
        words_.push_back(0xFFFF);
        words_.push_back(atom);
        text(title);
        words_.push_back(0);  // no creation data
        ++words_[countAt_];
    }
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void put(const void* p, size_t bytes) {
        const size_t at = words_.size();
        words_.resize(at + bytes / sizeof(WORD));
        std::memcpy(words_.data() + at, p, bytes);
    }
    void text(const wchar_t* s) {
        do words_.push_back(WORD(*s));
        while (*s++);
    }
    std::vector<WORD> words_;
    size_t countAt_ = 0;
};

void writeText(HWND dialog, const std::string& to) {
    HWND edit = GetDlgItem(dialog, editId);
    int n = GetWindowTextLengthW(edit);
    std::wstring w(size_t(n) + 1, L'\0');
    GetWindowTextW(edit, w.data(), n + 1);
    w.resize(size_t(n));
    std::string out;
    if (n > 0) {
        int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
        out.assign(size_t(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), len, nullptr, nullptr);
    }
    // Written beside and renamed, so that a test never reads half a text.
    std::string part = to + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
        MoveFileExA(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

void writeRect(FILE* f, HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    std::fprintf(f, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Renamed into place once whole, as the texts are.
void writeReady(const std::string& to, HWND a, HWND b) {
    std::string part = to + ".part";
    if (FILE* f = std::fopen(part.c_str(), "wb")) {
        writeRect(f, a);
        if (b) writeRect(f, b);
        std::fclose(f);
        MoveFileExA(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

void finish() {
    if (saved) return;
    saved = true;
    if (second) writeText(second, path + ".2");
    writeText(first, path);
    if (second) DestroyWindow(second);
    DestroyWindow(first);
    PostQuitMessage(0);
}

INT_PTR CALLBACK dialogProc(HWND h, UINT msg, WPARAM w, LPARAM) {
    switch (msg) {
        case WM_INITDIALOG:
            return TRUE;  // the focus to the first control: the edit box
        case WM_COMMAND:
            if (LOWORD(w) == IDOK && h == first) {
                okPressed = true;
                if (!second && !secondWhenTold &&
                    !SetTimer(h, secondTimer, UINT(delayMs > 0 ? delayMs : 1), nullptr))
                    finish();
                // The button took the focus with the click; the step's own text box gets it
                // back, as a wizard that keeps its page open would do.
                PostMessageW(h, WM_NEXTDLGCTL, WPARAM(GetDlgItem(h, editId)), TRUE);
            } else if (LOWORD(w) == IDCANCEL) {
                finish();
            }
            return TRUE;
        case WM_TIMER:
            if (w == secondTimer) {
                KillTimer(h, secondTimer);
                if (second) return TRUE;
                Template t(L"Ad\u0131m 2", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                           200, 40);
                t.control(0x81, L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 10, 12, 180, 14,
                          editId);
                second = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t.get(), nullptr,
                                                    dialogProc, 0);
                if (!second) {
                    finish();
                    return TRUE;
                }
                SetWindowPos(second, HWND_TOP, secondX, secondY, 0, 0, SWP_NOSIZE);
                ShowWindow(second, SW_SHOW);
                SetForegroundWindow(second);
                SetFocus(GetDlgItem(second, editId));
                writeReady(path + ".2.ready", GetDlgItem(second, editId), nullptr);
            } else if (GetFileAttributesA((path + ".stop").c_str()) != INVALID_FILE_ATTRIBUTES) {
                finish();
            } else if (secondWhenTold && okPressed &&
                       GetFileAttributesA((path + ".next").c_str()) != INVALID_FILE_ATTRIBUTES) {
                secondWhenTold = false;
                if (!SetTimer(first, secondTimer, 1, nullptr)) finish();
            }
            return TRUE;
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    path = argv[1];
    secondWhenTold = argc > 2 && std::strcmp(argv[2], "told") == 0;
    delayMs = argc > 2 && !secondWhenTold ? std::atoi(argv[2]) : 0;
    Template t(L"Ad\u0131m 1", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 200, 60);
    t.control(0x81, L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 10, 12, 180, 14, editId);
    t.control(0x80, L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 140, 38, 50, 14, IDOK);
    first = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t.get(), nullptr, dialogProc, 0);
    if (!first) return 1;
    SetWindowPos(first, HWND_TOP, firstX, firstY, 0, 0, SWP_NOSIZE);
    ShowWindow(first, SW_SHOW);
    SetForegroundWindow(first);
    SetFocus(GetDlgItem(first, editId));
    SetTimer(first, stopTimer, 50, nullptr);
    writeReady(path + ".ready", GetDlgItem(first, editId), GetDlgItem(first, IDOK));
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(first, &m) || (second && IsDialogMessageW(second, &m))) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
