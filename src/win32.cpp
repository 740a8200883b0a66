#include "win32.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#if defined(_WIN32)
// The two procedures that bind all the others come from the import table.
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryExW(const wchar_t* name, void* file,
                                                                unsigned long flags);
// A procedure of no particular type, which converts to any other without a warning.
using GenericProc = void(__stdcall*)();
extern "C" __declspec(dllimport) GenericProc
    __stdcall GetProcAddress(void* module, const char* name);
#endif

namespace dubrik {

HWND hwndMain = nullptr;

namespace {

enum Library {
    User32,
    Kernel32,
    Gdi32,
    Comdlg32,
    Winmm,
    Shell32,
    Advapi32,
    Shcore,
    Comctl32,
    Wtsapi32,
    LibraryCount
};

#if defined(_WIN32)
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;

HMODULE loadSystemLibrary(Library lib) {
    static const wchar_t* const names[LibraryCount] = {
        L"user32.dll",  L"kernel32.dll", L"gdi32.dll",  L"comdlg32.dll", L"winmm.dll",
        L"shell32.dll", L"advapi32.dll", L"shcore.dll", L"comctl32.dll", L"wtsapi32.dll"};
    // Only the system directory: a DLL planted beside the executable is never picked up.
    return LoadLibraryExW(names[lib], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <class F>
bool bindProc(F*& slot, HMODULE module, const char* name) {
    slot = module ? reinterpret_cast<F*>(GetProcAddress(module, name)) : nullptr;
    return slot != nullptr;
}

bool isOptional(const char* name) {
    for (const char* o : {"GetDpiForSystem", "GetDpiForWindow", "GetDpiForMonitor",
                          "SetProcessInformation", "CreateWaitableTimerExW",
                          "WTSRegisterSessionNotification", "WTSUnRegisterSessionNotification"})
        if (std::strcmp(name, o) == 0) return true;
    return false;
}
#endif

}  // namespace

bool bindSystem() {
#if defined(_WIN32)
    HMODULE modules[LibraryCount];
    for (int i = 0; i < LibraryCount; ++i) modules[i] = loadSystemLibrary(Library(i));
    bool ok = true;
#define DUBRIK_BIND_PROC(lib, ret, name, params) \
    if (!bindProc(sys::name, modules[lib], #name) && !isOptional(#name)) ok = false;
    DUBRIK_SYSTEM_PROCS(DUBRIK_BIND_PROC)
#undef DUBRIK_BIND_PROC
    return ok;
#else
    return false;
#endif
}

// --- Text ---

namespace {
constexpr char32_t replacementChar = 0xFFFD;
}  // namespace

char32_t decodeUtf8(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) {
        ++i;
        return replacementChar;
    }
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return replacementChar;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return replacementChar;
    }
    i += n;
    return cp;
}

namespace {

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<std::u16string> u16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        char32_t cp = decodeUtf8(s, i);
        if (cp == 0) return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

namespace {

// Calls f with each code point of UTF-16 text up to its first NUL; an unpaired surrogate gives
// U+FFFD. f returns false to stop.
template <class F>
void eachCodePoint(std::u16string_view s, F f) {
    for (size_t i = 0; i < s.size() && s[i] != 0; ++i) {
        char32_t c = s[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacementChar;
        }
        if (!f(c)) return;
    }
}

}  // namespace

std::string utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    eachCodePoint(s, [&](char32_t c) {
        appendUtf8(out, c);
        return true;
    });
    return out;
}

size_t utf8Into(std::u16string_view s, char* out, size_t cap) {
    size_t n = 0;
    eachCodePoint(s, [&](char32_t c) {
        char buf[4];
        const size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (len > cap - n) return false;
        if (len == 1) {
            buf[0] = char(c);
        } else {
            for (size_t k = len - 1; k > 0; --k, c >>= 6) buf[k] = char(0x80 | (c & 0x3F));
            buf[0] = char((0xF00 >> len) | c);
        }
        std::memcpy(out + n, buf, len);
        n += len;
        return true;
    });
    return n;
}

// --- Windows of other programs ---

namespace {

bool isHex(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A GUID as 8-4-4-4-12 hexadecimal digits at i.
bool guidAt(std::u16string_view s, size_t i) {
    static constexpr size_t groups[] = {8, 4, 4, 4, 12};
    for (size_t g = 0; g < std::size(groups); ++g) {
        if (g > 0 && (i >= s.size() || s[i++] != '-')) return false;
        for (size_t k = 0; k < groups[g]; ++k, ++i)
            if (i >= s.size() || !isHex(s[i])) return false;
    }
    return true;
}

}  // namespace

bool stableClass(std::u16string_view cls) {
    for (std::u16string_view prefix : {u"Afx:", u"ATL:", u"HwndWrapper["})
        if (cls.substr(0, prefix.size()) == prefix) return false;
    // A run of eight or more hexadecimal digits with a decimal digit among them: an address,
    // a hash or a counter. A run of letters alone is a word ("Feedback").
    size_t run = 0;
    bool decimal = false;
    for (size_t i = 0; i < cls.size(); ++i) {
        if (!isHex(cls[i])) {
            run = 0;
            decimal = false;
            continue;
        }
        if (run == 0 && guidAt(cls, i)) return false;
        ++run;
        decimal = decimal || (cls[i] >= '0' && cls[i] <= '9');
        if (run >= 8 && decimal) return false;
    }
    return true;
}

bool sameExe(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool matchesTarget(const WindowIdentity& w, std::string_view exe, std::string_view cls,
                   std::string_view title) {
    if (!exe.empty() && !sameExe(exeOf(w), exe)) return false;
    if (!cls.empty() && classOf(w) != cls) return false;
    return cls != dialogClass || titleOf(w) == title;
}

DWORD windowProcess(HWND h) {
    DWORD pid = 0;
    sys::GetWindowThreadProcessId(h, &pid);
    return pid;
}

HWND rootWindowAt(int32_t x, int32_t y) {
    HWND h = sys::WindowFromPoint(POINT{x, y});
    return h ? sys::GetAncestor(h, GA_ROOT) : nullptr;
}

namespace {

bool holds(const RECT& r, int32_t x, int32_t y) {
    return x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
}

bool isTooltip(HWND h) {
    WCHAR cls[tooltipClass.size() + 2];
    const int units = sys::GetClassNameW(h, cls, int(std::size(cls)));
    return units == int(tooltipClass.size()) &&
           std::equal(tooltipClass.begin(), tooltipClass.end(), cls);
}

}  // namespace

HWND windowBelow(HWND above, int32_t x, int32_t y) {
    for (HWND h = sys::GetWindow(above, GW_HWNDNEXT); h; h = sys::GetWindow(h, GW_HWNDNEXT)) {
        RECT r{};
        if (sys::IsWindowVisible(h) && sys::GetWindowRect(h, &r) && holds(r, x, y) && !isTooltip(h))
            return h;
    }
    return nullptr;
}

namespace {

void readExe(DWORD pid, WindowIdentity& out) {
    HANDLE process = sys::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
    if (!process) return;
    WCHAR path[1024];
    DWORD size = DWORD(std::size(path));
    const bool ok =
        sys::QueryFullProcessImageNameW(process, 0, path, &size) && size < std::size(path);
    sys::CloseHandle(process);
    if (!ok) return;
    std::u16string_view full(path, size);
    const size_t slash = full.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) full.remove_prefix(slash + 1);
    out.ExeLen = uint16_t(utf8Into(full, out.Exe, maxNameBytes));
}

void nameDesktopHost(WindowIdentity& out) {
    constexpr std::string_view host = "Progman";
    if (classOf(out) != "WorkerW" || !sameExe(exeOf(out), "explorer.exe")) return;
    std::copy(host.begin(), host.end(), out.Class);
    out.ClassLen = uint16_t(host.size());
}

}  // namespace

// For a window of another process the title is read from the system's copy, without a message
// to that program, which may be hung; one of this process would be sent one.
void readTitle(HWND top, WindowIdentity& out) {
    WCHAR text[maxClassUnits + 1];
    const int length = sys::GetWindowTextW(top, text, int(std::size(text)));
    const std::u16string_view title(text, size_t(length > 0 ? length : 0));
    out.TitleLen = uint16_t(utf8Into(title, out.Title, maxNameBytes));
}

// GetDpiForMonitor answers by the caller's awareness: 96 to an unaware process, the system's
// DPI to a system-aware one, and the monitor's own to a per-monitor aware one, which the
// manifest makes this program. Windows shows every window at its monitor's DPI, stretching
// the programs that are not per-monitor aware, whose own DPI then says less.
uint32_t monitorDpi(HWND h) {
    if (!sys::GetDpiForMonitor || !h) return 0;
    HMONITOR monitor = sys::MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
    UINT x = 0, y = 0;
    if (!monitor || sys::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y) != 0) return 0;
    return x;
}

void windowIdentity(HWND top, WindowIdentity& out, DWORD pid) {
    out.ExeLen = out.ClassLen = out.TitleLen = 0;
    if (pid == 0 && top) pid = windowProcess(top);
    out.Pid = pid;
    if (!top) return;
    WCHAR text[maxClassUnits + 1];
    const int units = sys::GetClassNameW(top, text, int(std::size(text)));
    const std::u16string_view name(text, size_t(units > 0 ? units : 0));
    if (stableClass(name)) out.ClassLen = uint16_t(utf8Into(name, out.Class, maxNameBytes));
    if (pid == 0) return;
    if (pid != sys::GetCurrentProcessId()) readTitle(top, out);
    readExe(pid, out);
    nameDesktopHost(out);
}

size_t stableClassOf(HWND h, char* out) {
    WCHAR text[maxClassUnits + 1];
    const int units = h ? sys::GetClassNameW(h, text, int(std::size(text))) : 0;
    const std::u16string_view name(text, size_t(units > 0 ? units : 0));
    return stableClass(name) ? utf8Into(name, out, maxNameBytes) : 0;
}

DWORD integrityLevel(DWORD pid) {
    if (!sys::OpenProcessToken || !sys::GetTokenInformation) return 0;
    HANDLE process = sys::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
    if (!process) return 0;
    HANDLE token = nullptr;
    const bool opened = sys::OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
    sys::CloseHandle(process);
    if (!opened) return 0;
    // A TOKEN_MANDATORY_LABEL (the SID's address, then its attributes) followed by the SID.
    alignas(8) unsigned char label[128];
    DWORD size = 0;
    DWORD level = 0;
    if (sys::GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &size)) {
        void* sid = nullptr;
        std::memcpy(&sid, label, sizeof sid);
        const uint8_t* count = sid ? sys::GetSidSubAuthorityCount(sid) : nullptr;
        const DWORD* last = count && *count ? sys::GetSidSubAuthority(sid, *count - 1u) : nullptr;
        if (last) level = *last;
    }
    sys::CloseHandle(token);
    return level;
}

std::string processUser(DWORD pid) {
    if (!sys::OpenProcessToken || !sys::GetTokenInformation) return "";
    HANDLE process = sys::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
    if (!process) return "";
    HANDLE token = nullptr;
    const bool opened = sys::OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
    sys::CloseHandle(process);
    if (!opened) return "";
    // A TOKEN_USER (the SID's address, then its attributes) followed by the SID: its revision,
    // its count of sub-authorities, six bytes of authority and the sub-authorities.
    alignas(8) unsigned char user[256];
    DWORD size = 0;
    std::string out;
    if (sys::GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
        const unsigned char* sid = nullptr;
        std::memcpy(&sid, user, sizeof sid);
        if (sid && sid >= user && sid + 8 <= user + size) {
            const size_t length = 8 + 4 * size_t(sid[1]);
            if (sid + length <= user + size) out.assign(reinterpret_cast<const char*>(sid), length);
        }
    }
    sys::CloseHandle(token);
    return out;
}

// --- Controls ---

HFONT fontAt(uint32_t points, uint32_t weight, uint32_t atDpi) {
    const int height = -static_cast<int>(uint64_t(points) * atDpi / 72);
    constexpr DWORD defaultCharset = 1, cleartypeQuality = 5;
    return sys::CreateFontW(height, 0, 0, 0, int(weight), 0, 0, 0, defaultCharset, 0, 0,
                            cleartypeQuality, 0, u"Segoe UI");
}

void setText(HWND h, std::string_view text) {
    sys::SetWindowTextW(h, ptr(u16(text)));
}

std::string getText(HWND h) {
    WCHAR buf[256] = {};
    sys::GetWindowTextW(h, buf, 256);
    return utf8(std::u16string_view(buf, 256));
}

LRESULT sendMsg(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return sys::SendMessageW(h, msg, w, l);
}

bool checked(HWND h) {
    return sendMsg(h, BM_GETCHECK, 0, 0) == 1;
}

void setChecked(HWND h, bool on) {
    sendMsg(h, BM_SETCHECK, on ? 1 : 0, 0);
}

void msgBox(HWND owner, std::string_view text, std::string_view caption, UINT flags) {
    sys::MessageBoxW(owner, ptr(u16(text)), ptr(u16(caption)), flags);
}

int32_t sysMetric(int index) {
    return static_cast<int32_t>(sys::GetSystemMetrics(index));
}

// --- File dialogs ---

std::u16string filterStr(std::initializer_list<std::string_view> parts) {
    std::u16string out;
    for (auto p : parts) {
        out += u16(p).value_or(u"");
        out += u'\0';
    }
    out += u'\0';
    return out;
}

DialogResult fileDialog(HWND owner, bool save, std::string_view title, std::string_view initial) {
    constexpr DWORD bufUnits = 1024;
    std::vector<WCHAR> buf(bufUnits, 0);
    auto init = u16(initial).value_or(u"");
    std::memcpy(buf.data(), init.data(), std::min<size_t>(init.size(), bufUnits - 1) * 2);
    auto filter = filterStr({"Dubrik kaydı (*.dubrik)", "*.dubrik", "Tüm dosyalar", "*.*"});
    auto titleW = u16(title);
    OPENFILENAMEW ofn{};
    ofn.LStructSize = sizeof(OPENFILENAMEW);
    ofn.HwndOwner = owner;
    ofn.LpstrFilter = filter.c_str();
    ofn.LpstrFile = buf.data();
    ofn.NMaxFile = bufUnits;
    ofn.LpstrTitle = ptr(titleW);
    ofn.LpstrDefExt = u"dubrik";
    ofn.Flags =
        OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    BOOL ok = save ? sys::GetSaveFileNameW(&ofn) : sys::GetOpenFileNameW(&ofn);
    if (!ok) return {};
    return {utf8(std::u16string_view(buf.data(), bufUnits)), true};
}

// --- Files ---

namespace {

// A file is read in pieces of this size through a buffer, so that each piece is still in the
// processor's cache when it is appended to the text and when the caller looks at it.
constexpr size_t readPiece = 256 * 1024;

// Reserves room for a whole file and takes the buffer; false when memory does not hold them.
bool roomFor(std::string& out, size_t size, std::unique_ptr<char[]>& buf) {
    try {
        out.clear();
        out.reserve(size);
        buf.reset(new char[readPiece]);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace

#if defined(_WIN32)

namespace {

const HANDLE invalidHandle = reinterpret_cast<HANDLE>(intptr_t(-1));

std::string systemMessage(DWORD code) {
    constexpr DWORD fromSystem = 0x1000, ignoreInserts = 0x200;
    WCHAR buf[512] = {};
    DWORD n = sys::FormatMessageW(fromSystem | ignoreInserts, nullptr, code, 0, buf, 512, nullptr);
    while (n > 0 && (buf[n - 1] == u'\r' || buf[n - 1] == u'\n' || buf[n - 1] == u' ')) --n;
    if (n == 0) return "Windows error " + std::to_string(code);
    return utf8(std::u16string_view(buf, n));
}

std::string fileError(const char* op, const std::string& path, DWORD code) {
    return std::string(op) + " " + path + ": " + systemMessage(code);
}

std::string fileError(const char* op, const std::string& path) {
    return fileError(op, path, sys::GetLastError());
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, std::string& out, size_t maxBytes,
                                    const std::function<void()>& arrived) {
    std::unique_ptr<char[]> buf;
    HANDLE f = sys::CreateFileW(ptr(u16(path)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == invalidHandle) return fileError("open", path);
    int64_t size = 0;
    std::optional<std::string> err;
    if (!sys::GetFileSizeEx(f, &size)) {
        err = fileError("read", path);
    } else if (uint64_t(size) > maxBytes) {
        err = fileError("read", path, ERROR_FILE_TOO_LARGE);
    } else if (!roomFor(out, size_t(size), buf)) {
        err = fileError("read", path, ERROR_NOT_ENOUGH_MEMORY);
    } else {
        while (out.size() < size_t(size)) {
            DWORD got = 0;
            DWORD want = static_cast<DWORD>(std::min(size_t(size) - out.size(), readPiece));
            if (!sys::ReadFile(f, buf.get(), want, &got, nullptr)) {
                err = fileError("read", path);
                break;
            }
            if (got == 0) break;  // the file shrank meanwhile
            out.append(buf.get(), got);
            if (arrived) arrived();
        }
    }
    sys::CloseHandle(f);
    return err;
}

std::optional<std::string> writeFile(const std::string& path, std::string_view data, bool toDisk) {
    HANDLE f = sys::CreateFileW(ptr(u16(path)), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == invalidHandle) return fileError("open", path);
    // What a failed write leaves is of no use, and on a full disk it keeps the disk full.
    auto discard = [&](std::string err, bool open = true) {
        if (open) sys::CloseHandle(f);
        sys::DeleteFileW(ptr(u16(path)));
        return err;
    };
    size_t done = 0;
    while (done < data.size()) {
        DWORD put = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        if (!sys::WriteFile(f, data.data() + done, want, &put, nullptr))
            return discard(fileError("write", path));
        done += put;
    }
    if (toDisk && !sys::FlushFileBuffers(f)) return discard(fileError("write", path));
    if (!sys::CloseHandle(f)) return discard(fileError("close", path), false);
    return std::nullopt;
}

std::optional<std::string> renameReplace(const std::string& from, const std::string& to) {
    if (!sys::MoveFileExW(ptr(u16(from)), ptr(u16(to)),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return "rename " + from + " " + to + ": " + systemMessage(sys::GetLastError());
    return std::nullopt;
}

bool removeFile(const std::string& path) {
    return sys::DeleteFileW(ptr(u16(path))) != 0;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    char last = dir.back();
    return dir + (last == '\\' || last == '/' ? "" : "\\") + std::string(name);
}

std::string exeDir() {
    std::vector<WCHAR> buf(32768);
    DWORD n = sys::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    std::string path = utf8(std::u16string_view(buf.data(), n));
    auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

#else

namespace {

std::string fileError(const char* op, const std::string& path, int code = errno) {
    return std::string(op) + " " + path + ": " + std::strerror(code);
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, std::string& out, size_t maxBytes,
                                    const std::function<void()>& arrived) {
    std::unique_ptr<char[]> buf;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", path);
    struct stat st {};
    std::optional<std::string> err;
    if (::fstat(fd, &st) != 0) {
        err = fileError("read", path);
    } else if (uint64_t(st.st_size) > maxBytes) {
        err = fileError("read", path, EFBIG);
    } else if (!roomFor(out, size_t(st.st_size), buf)) {
        err = fileError("read", path, ENOMEM);
    } else {
        while (out.size() < size_t(st.st_size)) {
            ssize_t got =
                ::read(fd, buf.get(), std::min(size_t(st.st_size) - out.size(), readPiece));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                err = fileError("read", path);
                break;
            }
            if (got == 0) break;  // the file shrank meanwhile
            out.append(buf.get(), size_t(got));
            if (arrived) arrived();
        }
    }
    ::close(fd);
    return err;
}

std::optional<std::string> writeFile(const std::string& path, std::string_view data, bool toDisk) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fileError("open", path);
    // What a failed write leaves is of no use, and on a full disk it keeps the disk full.
    auto discard = [&](std::string err, bool open = true) {
        if (open) ::close(fd);
        ::unlink(path.c_str());
        return err;
    };
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return discard(fileError("write", path));
        done += size_t(put);
    }
    if (toDisk && ::fsync(fd) != 0) return discard(fileError("write", path));
    if (::close(fd) != 0) return discard(fileError("close", path), false);
    return std::nullopt;
}

std::optional<std::string> renameReplace(const std::string& from, const std::string& to) {
    auto renameError = [&] { return "rename " + from + " " + to + ": " + std::strerror(errno); };
    if (::rename(from.c_str(), to.c_str()) != 0) return renameError();
    // A rename is an entry of the folder: it reaches the disk when the folder is flushed.
    auto slash = to.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return renameError();
    // Some file systems cannot flush a folder (EINVAL): there is nothing more to do there.
    bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
    int code = errno;
    ::close(fd);
    errno = code;
    if (!flushed) return renameError();
    return std::nullopt;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

std::string exeDir() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string path(buf.data(), size_t(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

#endif

}  // namespace dubrik
