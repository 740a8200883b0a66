#include "cmdline.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace dubrik {

ExitCode exitCodeOf(StopReason reason) {
    switch (reason) {
        case StopReason::None: return ExitCode::Finished;
        case StopReason::User: return ExitCode::StoppedByUser;
        case StopReason::Refused:
        case StopReason::Elevated: return ExitCode::InputRefused;
        case StopReason::Locked: return ExitCode::DesktopLocked;
        case StopReason::NoWindow:
        case StopReason::OwnWindow:
        case StopReason::NotInFront:
        case StopReason::NoLook:
        case StopReason::NoAnswer:
        case StopReason::Busy:
        case StopReason::NoControl: return ExitCode::WaitRanOut;
    }
    return ExitCode::CouldNotStart;
}

// --- Arguments ---

namespace {

// Whole non-negative decimal numbers only; none for anything else or beyond 18 digits.
std::optional<int64_t> wholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The index of a speed in `speeds`, written as its factor ("0.25", "10"); a decimal comma as
// Turkish writes it is taken too.
std::optional<int64_t> speedIndex(std::string text) {
    for (char& c : text)
        if (c == ',') c = '.';
    for (size_t i = 0; i < speeds.size(); ++i) {
        char factor[16];
        std::snprintf(factor, sizeof factor, "%g", speeds[i].factor);
        if (text == factor) return int64_t(i);
    }
    return std::nullopt;
}

bool isOption(const std::string& arg) {
    return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

}  // namespace

ParsedArgs parseArgs(const std::vector<std::string>& args) {
    ParsedArgs out;
    CommandLine& line = out.Line;
    bool play = false, speed = false, repeat = false, pause = false;
    std::vector<std::string> files;
    auto fail = [&out](std::string why) {
        out.Error = std::move(why);
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!isOption(a)) {
            files.push_back(a);
            continue;
        }
        const bool known = a == "--oynat" || a == "--hiz" || a == "--tekrar" || a == "--ara";
        if (!known) return fail("bilinmeyen seçenek: " + a);
        bool& seen = a == "--oynat"    ? play
                     : a == "--hiz"    ? speed
                     : a == "--tekrar" ? repeat
                                       : pause;
        if (seen) return fail(a + " iki kez verilmiş");
        seen = true;
        if (i + 1 >= args.size() || isOption(args[i + 1]) || args[i + 1].empty())
            return fail(a + " bir değer ister");
        const std::string& value = args[++i];
        if (a == "--oynat") {
            line.File = value;
        } else if (a == "--hiz") {
            const auto idx = speedIndex(value);
            if (!idx) return fail("--hiz 0.25, 0.5, 1, 2, 4 ya da 10 olmalı: " + value);
            line.SpeedIdx = *idx;
        } else if (a == "--tekrar") {
            const auto n = wholeNumber(value);
            if (!n || *n < 1)
                return fail("--tekrar 1 ya da daha büyük bir tam sayı olmalı: " + value);
            line.Repeat = *n;
        } else {
            const auto n = wholeNumber(value);
            if (!n) return fail("--ara 0 ya da daha büyük bir tam sayı (saniye) olmalı: " + value);
            line.PauseSec = *n;
        }
    }
    if (play) {
        if (!files.empty()) return fail("fazladan argüman: " + files.front());
        line.Run = CommandLine::Mode::Play;
        return out;
    }
    if (speed || repeat || pause)
        return fail("--hiz, --tekrar ve --ara yalnızca --oynat ile kullanılır");
    // Several files dropped on the program at once: the first counts, as on its window.
    if (!files.empty()) {
        line.Run = CommandLine::Mode::Open;
        line.File = files.front();
    }
    return out;
}

std::vector<std::string> processArgs() {
    std::vector<std::string> out;
    if (!sys::GetCommandLineW || !sys::CommandLineToArgvW) return out;
    int count = 0;
    WCHAR** argv = sys::CommandLineToArgvW(sys::GetCommandLineW(), &count);
    if (!argv) return out;
    for (int i = 1; i < count; ++i) out.push_back(utf8(argv[i]));
    sys::LocalFree(argv);
    return out;
}

std::string fullPath(const std::string& path) {
    const auto wide = u16(path);
    if (!wide || !sys::GetFullPathNameW) return path;
    std::u16string buf(32768, u'\0');
    const DWORD n = sys::GetFullPathNameW(wide->c_str(), DWORD(buf.size()), buf.data(), nullptr);
    if (n == 0 || n >= buf.size()) return path;
    buf.resize(n);
    return utf8(buf);
}

void applyOverrides(const CommandLine& line, playOpts& opts) {
    if (line.SpeedIdx >= 0 && line.SpeedIdx < int64_t(speeds.size()))
        opts.Speed = speeds[size_t(line.SpeedIdx)].factor;
    if (line.Repeat > 0) {
        opts.Repeat = line.Repeat;
        opts.Loop = false;
    }
    if (line.PauseSec >= 0) opts.Pause = pauseSpanNs(line.PauseSec);
}

// --- Texts and the console ---

std::string exitLine(ExitCode code, const std::string& detail) {
    return "Dubrik: " + detail + " (çıkış kodu " + std::to_string(int(code)) + ")";
}

std::string notPlayedText(const std::string& why) {
    return "\xEF\xBB\xBF"
           "Dubrik — son oynatma\r\nOynatılmadı: " +
           why + "\r\n";
}

void tellConsole(std::string_view line) {
    if (!sys::GetStdHandle) return;
    const std::string text = std::string(line) + "\r\n";
    HANDLE err = sys::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (err && err != INVALID_HANDLE_VALUE && sys::GetFileType(err) != FILE_TYPE_UNKNOWN &&
        sys::WriteFile(err, text.data(), DWORD(text.size()), &written, nullptr))
        return;
    // A window program started from a console window gets no handle of it: it joins it.
    if (!sys::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    HANDLE con = sys::CreateFileW(u"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (con == INVALID_HANDLE_VALUE) return;
    // The prompt is already written: the line starts on one of its own.
    const auto wide = u16("\r\n" + text);
    if (wide) sys::WriteConsoleW(con, wide->c_str(), DWORD(wide->size()), &written, nullptr);
    sys::CloseHandle(con);
}

// --- The desktop ---

namespace {

std::u16string desktopName(HANDLE desk) {
    WCHAR name[256] = {};
    DWORD needed = 0;
    if (!sys::GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof(WCHAR), &needed))
        return u"";
    return name;
}

}  // namespace

bool inputDesktopIsOurs() {
    if (!sys::OpenInputDesktop) return false;
    // On the lock screen and the secure desktop the input desktop cannot be opened at all.
    HDESK input = sys::OpenInputDesktop(0, 0, DESKTOP_READOBJECTS);
    if (!input) return false;
    const std::u16string inputName = desktopName(input);
    sys::CloseDesktop(input);
    // The thread's own desktop is not closed: it is the system's handle.
    const std::u16string ours = desktopName(sys::GetThreadDesktop(sys::GetCurrentThreadId()));
    return !inputName.empty() && inputName == ours;
}

// --- Hand-over ---

namespace {

constexpr std::string_view requestTag = "DUBRIK-ISTEK-1";
constexpr std::string_view replyTag = "DUBRIK-YANIT-1";
// A request names a file and three numbers; anything longer is no request of ours.
constexpr size_t maxMessageBytes = 64 * 1024;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            out.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    return out;
}

std::optional<int64_t> signedNumber(std::string_view s) {
    if (s == "-1") return -1;
    return wholeNumber(std::string(s));
}

}  // namespace

std::string encodeRequest(const CommandLine& line) {
    return std::string(requestTag) + "\n" + std::to_string(int(line.Run)) + "\n" + line.File +
           "\n" + std::to_string(line.SpeedIdx) + "\n" + std::to_string(line.Repeat) + "\n" +
           std::to_string(line.PauseSec);
}

std::optional<CommandLine> decodeRequest(std::string_view text) {
    if (text.size() > maxMessageBytes) return std::nullopt;
    const auto l = lines(text);
    if (l.size() != 6 || l[0] != requestTag) return std::nullopt;
    CommandLine out;
    const auto mode = wholeNumber(std::string(l[1]));
    const auto speed = signedNumber(l[3]);
    const auto repeat = wholeNumber(std::string(l[4]));
    const auto pause = signedNumber(l[5]);
    if (!mode || *mode > int64_t(CommandLine::Mode::Play) || !speed || !repeat || !pause)
        return std::nullopt;
    out.Run = CommandLine::Mode(*mode);
    out.File = std::string(l[2]);
    if ((out.Run != CommandLine::Mode::Window) == out.File.empty()) return std::nullopt;
    if (*speed >= int64_t(speeds.size())) return std::nullopt;
    out.SpeedIdx = *speed;
    out.Repeat = *repeat;
    out.PauseSec = *pause;
    return out;
}

std::string encodeReply(const Reply& r) {
    return std::string(replyTag) + "\n" + std::to_string(int(r.Code)) + "\n" +
           (r.Played ? "1" : "0") + "\n" + r.Line;
}

std::optional<Reply> decodeReply(std::string_view text) {
    const auto l = lines(text);
    if (l.size() != 4 || l[0] != replyTag || (l[2] != "0" && l[2] != "1")) return std::nullopt;
    const auto code = wholeNumber(std::string(l[1]));
    if (!code || *code > int64_t(ExitCode::CouldNotStart)) return std::nullopt;
    return Reply{ExitCode(*code), std::string(l[3]), l[2] == "1"};
}

void answerHandOver(HandOver& h, Reply r) {
    {
        std::lock_guard<std::mutex> lock(h.Lock);
        if (h.Answer) return;
        h.Answer = std::move(r);
    }
    h.Answered.notify_all();
}

namespace {

// One pipe a session: two users of one machine each have their own Dubrik.
std::u16string pipeName() {
    DWORD session = 0;
    if (sys::ProcessIdToSessionId) sys::ProcessIdToSessionId(sys::GetCurrentProcessId(), &session);
    return u"\\\\.\\pipe\\Dubrik-" + *u16(std::to_string(session));
}

}  // namespace

bool peerMayDrive(DWORD pid, bool client) {
    const DWORD self = sys::GetCurrentProcessId();
    const std::string user = processUser(self);
    if (user.empty() || processUser(pid) != user) return false;
    return !client || integrityLevel(pid) >= integrityLevel(self);
}

namespace {

bool writeMessage(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return sys::WriteFile(pipe, text.data(), DWORD(text.size()), &written, nullptr) &&
           written == text.size();
}

// A whole message, read in pieces while the system says more of it is left.
std::optional<std::string> readMessage(HANDLE pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        const bool whole = sys::ReadFile(pipe, buf, sizeof buf, &got, nullptr) != 0;
        out.append(buf, got);
        if (out.size() > maxMessageBytes) return std::nullopt;
        if (whole) return out;
        if (sys::GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    }
}

}  // namespace

std::optional<Reply> handToRunning(const CommandLine& line) {
    if (!sys::CreateFileW) return std::nullopt;
    const std::u16string name = pipeName();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // The running one serves one request at a time: a moment between two is waited out, a
    // playback for another caller is not.
    for (int attempt = 0; attempt < 20; ++attempt) {
        pipe = sys::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        error = pipe == INVALID_HANDLE_VALUE ? sys::GetLastError() : 0;
        if (error != ERROR_PIPE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        if (error == ERROR_PIPE_BUSY)
            return Reply{ExitCode::AnotherBusy, "çalışan Dubrik başka bir isteği oynatıyor"};
        return std::nullopt;
    }
    auto fail = [pipe](ExitCode code, std::string why) {
        sys::CloseHandle(pipe);
        return Reply{code, std::move(why)};
    };
    DWORD mode = PIPE_READMODE_MESSAGE;
    sys::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD server = 0;
    if (!sys::GetNamedPipeServerProcessId(pipe, &server) || !peerMayDrive(server, false))
        return fail(ExitCode::CouldNotStart,
                    "Dubrik'in kanalını bu kullanıcının olmayan bir program tutuyor");
    // The running one may then come to the front: this process was started by the user.
    sys::AllowSetForegroundWindow(server);
    if (!writeMessage(pipe, encodeRequest(line)))
        return fail(ExitCode::CouldNotStart, "çalışan Dubrik'e istek iletilemedi");
    const auto text = readMessage(pipe);
    const auto reply = text ? decodeReply(*text) : std::nullopt;
    if (!reply) return fail(ExitCode::CouldNotStart, "çalışan Dubrik yanıt vermeden kapandı");
    sys::CloseHandle(pipe);
    return reply;
}

HANDLE claimHandOverPipe() {
    if (!sys::CreateNamedPipeW) return nullptr;
    // The first instance only: a pipe of that name made by anyone else first is never served
    // by this process, and the client's check tells the user.
    HANDLE pipe = sys::CreateNamedPipeW(
        pipeName().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
        nullptr);
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

namespace {

Reply serveOne(HANDLE pipe, HWND window) {
    DWORD client = 0;
    if (!sys::GetNamedPipeClientProcessId(pipe, &client) || !peerMayDrive(client, true))
        return {ExitCode::CouldNotStart, "istek bu kullanıcının olmayan bir programdan geldi"};
    const auto text = readMessage(pipe);
    const auto request = text ? decodeRequest(*text) : std::nullopt;
    if (!request) return {ExitCode::BadArguments, "istek okunamadı"};
    HandOver h;
    h.Request = *request;
    if (!sys::PostMessageW(window, msgHandOver, 0, reinterpret_cast<LPARAM>(&h)))
        return {ExitCode::CouldNotStart, "çalışan Dubrik isteği alamadı"};
    std::unique_lock<std::mutex> lock(h.Lock);
    h.Answered.wait(lock, [&h] { return h.Answer.has_value(); });
    return *h.Answer;
}

}  // namespace

bool serveHandOvers(HANDLE pipe, HWND window) {
    if (!pipe) return false;
    try {
        std::thread([pipe, window] {
            for (;;) {
                const bool connected = sys::ConnectNamedPipe(pipe, nullptr) != 0 ||
                                       sys::GetLastError() == ERROR_PIPE_CONNECTED;
                if (connected) {
                    writeMessage(pipe, encodeReply(serveOne(pipe, window)));
                    sys::FlushFileBuffers(pipe);
                }
                sys::DisconnectNamedPipe(pipe);
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace dubrik
