// Logs every input that reaches the low-level hooks, one line each, flushed at once, until a
// file named FILE.stop appears:  observer FILE
//   <ms since start> <message> <x> <y> <mouseData or vkCode> <flags> <extra info in hex>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

FILE* out = nullptr;
LARGE_INTEGER freq, start;

double nowMs() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart - start.QuadPart) * 1000.0 / double(freq.QuadPart);
}

LRESULT CALLBACK onMouse(int code, WPARAM w, LPARAM l) {
    if (code >= 0) {
        auto* r = reinterpret_cast<MSLLHOOKSTRUCT*>(l);
        std::fprintf(out, "%.3f %u %ld %ld %lu %lu %llx\n", nowMs(), unsigned(w), r->pt.x, r->pt.y,
                     r->mouseData, r->flags, (unsigned long long)r->dwExtraInfo);
        std::fflush(out);
    }
    return CallNextHookEx(nullptr, code, w, l);
}

LRESULT CALLBACK onKey(int code, WPARAM w, LPARAM l) {
    if (code >= 0) {
        auto* r = reinterpret_cast<KBDLLHOOKSTRUCT*>(l);
        std::fprintf(out, "%.3f %u 0 0 %lu %lu %llx\n", nowMs(), unsigned(w), r->vkCode, r->flags,
                     (unsigned long long)r->dwExtraInfo);
        std::fflush(out);
    }
    return CallNextHookEx(nullptr, code, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    out = std::fopen(argv[1], "wb");
    if (!out) return 2;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&start);
    HHOOK m = SetWindowsHookExW(WH_MOUSE_LL, onMouse, GetModuleHandleW(nullptr), 0);
    HHOOK k = SetWindowsHookExW(WH_KEYBOARD_LL, onKey, GetModuleHandleW(nullptr), 0);
    if (!m || !k) return 1;
    std::string stopFile = std::string(argv[1]) + ".stop";
    std::string readyFile = std::string(argv[1]) + ".ready";
    // The start on the performance counter, which every process of the prefix shares, lets a
    // test place the lines among the moments other programs report.
    if (FILE* r = std::fopen(readyFile.c_str(), "wb")) {
        std::fprintf(r, "%lld %lld\n", (long long)start.QuadPart, (long long)freq.QuadPart);
        std::fclose(r);
    }
    SetTimer(nullptr, 0, 50, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER &&
            GetFileAttributesA(stopFile.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(m);
    UnhookWindowsHookEx(k);
    std::fclose(out);
    return 0;
}
