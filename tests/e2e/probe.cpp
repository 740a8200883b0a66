// Reads Dubrik's window from outside, as a test sees it: texts, states, sizes. Also plays the
// part of "another program" where a scenario needs one. Writes UTF-8 to the file it is given.
//   probe dump FILE          every control of the main window, one "key=value" line each, and
//                            the rows of the report window while it is open
//   probe dialog FILE        the open/save dialog or message box owned by the main window
//   probe wait SECONDS       waits until the main window exists (exit code 1 if it never does)
//   probe close              asks the main window to close (as its close box does)
//   probe hold-hotkey VK FILE  registers a global hotkey, writes FILE, holds it until killed
//   probe keylog FILE        a window in the foreground that logs every key message it gets,
//                            "<message> <vk>" a line, to FILE (FILE.ready once it has the focus)
//   probe logoff [cancel]    ends the session for the main window as Windows does at log-off:
//                            WM_QUERYENDSESSION, then WM_ENDSESSION(TRUE) and the process ended
//                            at once; with "cancel" WM_ENDSESSION(FALSE) and the process lives on.
//                            Prints "query=<answer> end_ms=<time WM_ENDSESSION took>" and the
//                            performance counter when each message was sent and when the process
//                            was ended: "qpc=<query> <end session> <ended>".
#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string textOf(HWND h) {
    // GetWindowTextW does not ask a control of another process; WM_GETTEXT does.
    wchar_t buf[2048] = {};
    SendMessageW(h, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf));
    std::string s = utf8(buf);
    std::string out;
    for (char c : s) {
        if (c == '\r') continue;
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

HWND mainWindow() {
    return FindWindowW(L"DubrikPencere", nullptr);
}

std::string rectText(RECT r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top);
}

// A child's rectangle in the client coordinates of its parent.
RECT clientRectOf(HWND parent, HWND child) {
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A label under a picture that Dubrik draws on its window: whether it shows, and the mean and
// the spread of the brightness of the square above it (as wide as the label), read from the
// screen. A square left blank has no spread.
void describePicture(FILE* out, HWND label) {
    const std::string name = textOf(label);
    const bool shown = IsWindowVisible(label) != FALSE;
    std::fprintf(out, "label.%s=%d\n", name.c_str(), shown ? 1 : 0);
    if (!shown) return;
    RECT r;
    GetWindowRect(label, &r);
    const int side = r.right - r.left;
    const int gap = (r.bottom - r.top) / 8;  // 2 of the label's 16 at 96 DPI
    HDC screen = GetDC(nullptr);
    double sum = 0, squares = 0, n = 0;
    for (int y = 0; y < side; y += 2)
        for (int x = 0; x < side; x += 2, ++n) {
            const COLORREF c = GetPixel(screen, r.left + x, r.top - gap - side + y);
            const double luma = 0.299 * GetRValue(c) + 0.587 * GetGValue(c) + 0.114 * GetBValue(c);
            sum += luma;
            squares += luma * luma;
        }
    ReleaseDC(nullptr, screen);
    const double mean = n > 0 ? sum / n : 0;
    std::fprintf(out, "picture.%s=%.0f %.0f\n", name.c_str(), mean,
                 std::sqrt(std::max(0.0, squares / n - mean * mean)));
}

// A list-view keeps its texts in its own process: the records that ask for them, and the
// texts they bring back, go through memory of that process.
struct RemoteBuffer {
    HANDLE process = nullptr;
    char* base = nullptr;
    explicit RemoteBuffer(HWND owner, size_t size) {
        DWORD pid = 0;
        GetWindowThreadProcessId(owner, &pid);
        process =
            OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process)
            base = static_cast<char*>(
                VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~RemoteBuffer() {
        if (base) VirtualFreeEx(process, base, 0, MEM_RELEASE);
        if (process) CloseHandle(process);
    }
};

constexpr size_t remoteTextChars = 512;

// Sends `msg` with a record whose text lands in the other process, and reads that text back.
template <class Record>
std::string askText(HWND list, RemoteBuffer& remote, UINT msg, WPARAM w, Record record) {
    if (!remote.base) return "?";
    wchar_t* remoteText = reinterpret_cast<wchar_t*>(remote.base + 1024);
    record.pszText = remoteText;
    record.cchTextMax = int(remoteTextChars);
    wchar_t text[remoteTextChars] = {};
    WriteProcessMemory(remote.process, remote.base, &record, sizeof record, nullptr);
    WriteProcessMemory(remote.process, remoteText, text, sizeof text, nullptr);
    SendMessageW(list, msg, w, reinterpret_cast<LPARAM>(remote.base));
    ReadProcessMemory(remote.process, remoteText, text, sizeof text, nullptr);
    text[remoteTextChars - 1] = 0;
    return utf8(text);
}

void dumpReportList(FILE* out, HWND list) {
    if (!list) return;
    RemoteBuffer remote(list, 1024 + remoteTextChars * sizeof(wchar_t));
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    const int columns = header ? int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
    RECT headerRect{};
    if (header) GetWindowRect(header, &headerRect);
    std::fprintf(out, "report.columns=%d\n", columns);
    std::fprintf(out, "report.header_visible=%d\n",
                 header && IsWindowVisible(header) && headerRect.bottom > headerRect.top ? 1 : 0);
    std::string names;
    for (int c = 0; c < columns; ++c) {
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT;
        if (c) names += '\t';
        names += askText(list, remote, LVM_GETCOLUMNW, WPARAM(c), col);
    }
    std::fprintf(out, "report.header=%s\n", names.c_str());
    const int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    std::fprintf(out, "report.rows=%d\n", rows);
    std::fprintf(out, "report.chosen=%d\n",
                 int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)));
    for (int i = 0; i < rows; ++i) {
        std::string row;
        for (int c = 0; c < std::max(columns, 1); ++c) {
            LVITEMW item{};
            item.iSubItem = c;
            if (c) row += '\t';
            row += askText(list, remote, LVM_GETITEMTEXTW, WPARAM(i), item);
        }
        std::fprintf(out, "report.row%d=%s\n", i, row.c_str());
        // Where the row is on the screen, for a click on it.
        RECT bounds{LVIR_BOUNDS, 0, 0, 0};
        if (!remote.base) continue;
        WriteProcessMemory(remote.process, remote.base, &bounds, sizeof bounds, nullptr);
        if (!SendMessageW(list, LVM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(remote.base)))
            continue;
        ReadProcessMemory(remote.process, remote.base, &bounds, sizeof bounds, nullptr);
        POINT mid{(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
        ClientToScreen(list, &mid);
        std::fprintf(out, "report.row%d.center=%ld,%ld\n", i, mid.x, mid.y);
    }
}

int dump(FILE* out) {
    HWND w = mainWindow();
    if (!w) return 1;
    RECT client, window;
    GetClientRect(w, &client);
    GetWindowRect(w, &window);
    std::fprintf(out, "title=%s\n", textOf(w).c_str());
    std::fprintf(out, "client=%ldx%ld\n", client.right, client.bottom);
    std::fprintf(out, "window=%s\n", rectText(window).c_str());
    std::fprintf(out, "topmost=%d\n", (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0);
    std::fprintf(out, "acceptfiles=%d\n",
                 (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) ? 1 : 0);
    std::fprintf(out, "visible=%d\n", IsWindowVisible(w) ? 1 : 0);
    // Statics have no identifier: the top one is the status line, the bottom one of those
    // wider than a label the panel.
    HWND status = nullptr, info = nullptr;
    int statusTop = INT_MAX, infoTop = INT_MIN, statics = 0;
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(c) != 0) continue;
        RECT r = clientRectOf(w, c);
        if (r.top < statusTop) statusTop = r.top, status = c;
        if (r.right - r.left > 200 && r.top > infoTop) infoTop = r.top, info = c;
    }
    if (status) {
        std::fprintf(out, "status=%s\n", textOf(status).c_str());
        std::fprintf(out, "status.rect=%s\n", rectText(clientRectOf(w, status)).c_str());
    }
    if (info) {
        std::fprintf(out, "info=%s\n", textOf(info).c_str());
        std::fprintf(out, "info.rect=%s\n", rectText(clientRectOf(w, info)).c_str());
    }
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        int id = GetDlgCtrlID(c);
        RECT r = clientRectOf(w, c);
        RECT screen;
        GetWindowRect(c, &screen);
        if (id == 0) {
            ++statics;
            // The labels of the pictures of a spot, "Kayıtta" and "Şimdi", in UTF-8.
            const std::string text = textOf(c);
            if (text == "Kay\xc4\xb1tta" || text == "\xc5\x9eimdi") describePicture(out, c);
            continue;
        }
        std::fprintf(out, "c%d.class=%s\n", id, utf8(cls).c_str());
        std::fprintf(out, "c%d.text=%s\n", id, textOf(c).c_str());
        std::fprintf(out, "c%d.enabled=%d\n", id, IsWindowEnabled(c) ? 1 : 0);
        std::fprintf(out, "c%d.rect=%s\n", id, rectText(r).c_str());
        std::fprintf(out, "c%d.center=%ld,%ld\n", id, (screen.left + screen.right) / 2,
                     (screen.top + screen.bottom) / 2);
        if (lstrcmpiW(cls, L"Button") == 0)
            std::fprintf(out, "c%d.checked=%d\n", id, int(SendMessageW(c, BM_GETCHECK, 0, 0)));
        if (lstrcmpiW(cls, L"ComboBox") == 0) {
            int sel = int(SendMessageW(c, CB_GETCURSEL, 0, 0));
            std::fprintf(out, "c%d.sel=%d\n", id, sel);
            std::fprintf(out, "c%d.count=%d\n", id, int(SendMessageW(c, CB_GETCOUNT, 0, 0)));
        }
    }
    std::fprintf(out, "statics=%d\n", statics);
    // The report window, while open: its column headers and rows, their cells between tabs.
    if (HWND report = FindWindowW(L"DubrikRapor", nullptr)) {
        std::fprintf(out, "report.title=%s\n", textOf(report).c_str());
        dumpReportList(out, FindWindowExW(report, nullptr, L"SysListView32", nullptr));
    }
    return 0;
}

struct DialogSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK findOwned(HWND h, LPARAM l) {
    auto* s = reinterpret_cast<DialogSearch*>(l);
    wchar_t cls[64] = {};
    GetClassNameW(h, cls, 64);
    if (GetWindow(h, GW_OWNER) == s->owner && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(h)) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK listChild(HWND c, LPARAM l) {
    FILE* out = reinterpret_cast<FILE*>(l);
    wchar_t cls[64] = {};
    GetClassNameW(c, cls, 64);
    std::string t = textOf(c);
    if (!t.empty() && IsWindowVisible(c))
        std::fprintf(out, "child.%s.%d=%s\n", utf8(cls).c_str(), GetDlgCtrlID(c), t.c_str());
    return TRUE;
}

FILE* keylog = nullptr;

LRESULT CALLBACK keylogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg >= WM_KEYDOWN && msg <= WM_SYSKEYUP) {
        std::fprintf(keylog, "%u %u\n", msg, unsigned(w));
        std::fflush(keylog);
        if (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) return 0;  // no menu mode
    }
    return DefWindowProcW(h, msg, w, l);
}

int keylogWindow(const char* path) {
    keylog = std::fopen(path, "wb");
    if (!keylog) return 2;
    WNDCLASSW wc{};
    wc.lpfnWndProc = keylogProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DubrikProbeKeys";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, L"DubrikProbeKeys", L"keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500,
                             400, 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (!w) return 1;
    SetForegroundWindow(w);
    SetFocus(w);
    if (FILE* r = std::fopen((std::string(path) + ".ready").c_str(), "wb")) std::fclose(r);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

int dialog(FILE* out) {
    DialogSearch s{mainWindow(), nullptr};
    EnumWindows(findOwned, reinterpret_cast<LPARAM>(&s));
    if (!s.found) {
        std::fprintf(out, "dialog=none\n");
        return 1;
    }
    std::fprintf(out, "dialog.title=%s\n", textOf(s.found).c_str());
    EnumChildWindows(s.found, listChild, reinterpret_cast<LPARAM>(out));
    return 0;
}

// Windows may end the process as soon as its window has returned from WM_ENDSESSION(TRUE), with
// no WM_CLOSE or WM_DESTROY: whatever it has not done by then stays undone.
int logoff(bool cancel) {
    HWND w = mainWindow();
    if (!w) return 1;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!process) return 1;
    DWORD_PTR agreed = 0, ignored = 0;
    LARGE_INTEGER freq, query, start, end, ended;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&query);
    if (!SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                             &agreed))
        return 3;
    QueryPerformanceCounter(&start);
    if (!SendMessageTimeoutW(w, WM_ENDSESSION, cancel ? FALSE : agreed != 0, ENDSESSION_LOGOFF,
                             SMTO_NORMAL, 5000, &ignored))
        return 3;
    QueryPerformanceCounter(&end);
    if (!cancel && agreed && !TerminateProcess(process, 1)) return 4;
    QueryPerformanceCounter(&ended);
    CloseHandle(process);
    std::printf("query=%d end_ms=%lld\nqpc=%lld %lld %lld\n", agreed != 0 ? 1 : 0,
                (long long)((end.QuadPart - start.QuadPart) * 1000 / freq.QuadPart),
                (long long)query.QuadPart, (long long)start.QuadPart, (long long)ended.QuadPart);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "wait") {
        int tenths = (argc > 2 ? std::atoi(argv[2]) : 20) * 10;
        for (int i = 0; i < tenths; ++i) {
            if (HWND w = mainWindow(); w && IsWindowVisible(w)) return 0;
            Sleep(100);
        }
        return 1;
    }
    if (cmd == "close") {
        HWND w = mainWindow();
        return w && PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    if (cmd == "hold-hotkey" && argc > 2) {
        if (!RegisterHotKey(nullptr, 1, MOD_NOREPEAT, UINT(std::strtoul(argv[2], nullptr, 0))))
            return 1;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        }
        return 0;
    }
    if (cmd == "keylog" && argc > 2) return keylogWindow(argv[2]);
    if (cmd == "logoff") return logoff(argc > 2 && std::string(argv[2]) == "cancel");
    if ((cmd == "dump" || cmd == "dialog") && argc > 2) {
        FILE* out = std::fopen(argv[2], "wb");
        if (!out) return 2;
        int rc = cmd == "dump" ? dump(out) : dialog(out);
        std::fclose(out);
        return rc;
    }
    return 2;
}
