// Dubrik started by a script, a shortcut or Task Scheduler: the arguments, the exit codes that
// tell the caller how a playback ended, the line for a console, the check that the screen is
// the user's own, and the hand-over of a request to a Dubrik that already runs. Two Dubriks of
// a session talk through one named pipe, whose server checks that the other end runs as the
// same user at no lower integrity level, and whose client checks the same of the server.
// Parsing and the texts run anywhere. The pipe's server runs on a thread of its own and hands
// each request to the main window, whose UI thread answers it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "play.h"
#include "win32.h"

namespace dubrik {

// Stable: scripts and scheduled tasks test them. The guide lists them.
enum class ExitCode : int {
    Finished = 0,
    StoppedByUser = 1,   // Esc, F10, Stop, closing the window
    BadArguments = 2,    // with a line of usage
    UnreadableFile = 3,  // missing, damaged, not a macro, or without events
    WaitRanOut = 4,      // a window, a spot, the program's answer, a box
    InputRefused = 5,    // Windows took less input than it was given
    DesktopLocked = 6,   // the screen was locked, or the input desktop not the user's
    AnotherBusy = 7,     // the running Dubrik was recording or playing
    CouldNotStart = 8,   // no window, no thread, or no answer from the running Dubrik
};

ExitCode exitCodeOf(StopReason reason);

struct CommandLine {
    enum class Mode : uint8_t {
        Window,  // no file: the window, or the running one brought to the front
        Open,    // a file to open, as "Aç…" would
        Play,    // --oynat: play the file and exit
    };
    Mode Run = Mode::Window;
    std::string File;
    // For this run only, never saved: -1 (0 for Repeat) keeps the saved option.
    int64_t SpeedIdx = -1;
    int64_t Repeat = 0;
    int64_t PauseSec = -1;
};

struct ParsedArgs {
    CommandLine Line;
    std::string Error;  // empty when the arguments were good
};

// The arguments after the program's own name.
ParsedArgs parseArgs(const std::vector<std::string>& args);
inline constexpr const char* usageLine =
    "Kullanım: dubrik.exe [DOSYA] | dubrik.exe --oynat DOSYA [--hiz 0.25|0.5|1|2|4|10] "
    "[--tekrar N] [--ara SN]";
// The process's arguments as Windows splits its command line, without the program's name.
std::vector<std::string> processArgs();
// A path made whole against this process's working folder: another Dubrik has its own.
std::string fullPath(const std::string& path);

// The options of a playback with the command line's overrides in place.
void applyOverrides(const CommandLine& line, playOpts& opts);

// The line that a run ends with, for a console and for the caller of a hand-over.
std::string exitLine(ExitCode code, const std::string& detail);
// son_oynatma.txt of a run that played nothing: why, in the account's own form.
std::string notPlayedText(const std::string& why);
// Writes a line to the console of whoever started the program: its standard error when that
// was handed over (a pipe, a file, a terminal under Wine), else the console of the parent
// process when it has one. Nothing when neither exists.
void tellConsole(std::string_view line);

// Whether the desktop that takes the input is this program's own: not the lock screen, the
// secure desktop of Ctrl+Alt+Del or a consent prompt, nor the screen saver's.
bool inputDesktopIsOurs();

// --- Hand-over between two Dubriks ---

struct Reply {
    ExitCode Code = ExitCode::Finished;
    std::string Line;
    // Whether the running Dubrik played: it then wrote the account to its son_oynatma.txt, and
    // the caller must not write over it.
    bool Played = false;
};
std::string encodeRequest(const CommandLine& line);
std::optional<CommandLine> decodeRequest(std::string_view text);
std::string encodeReply(const Reply& r);
std::optional<Reply> decodeReply(std::string_view text);

// A request of another Dubrik, posted to the main window (lParam: the HandOver) and answered
// once by the UI thread; the pipe's thread waits for the answer.
inline constexpr UINT msgHandOver = WM_APP + 9;
struct HandOver {
    CommandLine Request;
    std::mutex Lock;
    std::condition_variable Answered;
    std::optional<Reply> Answer;
};
void answerHandOver(HandOver& h, Reply r);

// Whether the process at the other end of the pipe may drive this Dubrik: only when it runs as
// the same user and, for a client, at no lower integrity level. A program of another user of
// the session, or one of low integrity (a sandboxed browser's), must not choose what this one
// plays; a server of another user must not be handed our request.
bool peerMayDrive(DWORD pid, bool client);
// Hands the request to the Dubrik that runs in this session and waits for its answer; none
// when no Dubrik runs.
std::optional<Reply> handToRunning(const CommandLine& line);
// Claims the session's pipe for this process; null when another process holds it (a Dubrik
// that started at the same moment).
HANDLE claimHandOverPipe();
// Serves the claimed pipe on a thread of its own for the rest of the process, posting each
// request to the window. False when no thread could be had.
bool serveHandOvers(HANDLE pipe, HWND window);

}  // namespace dubrik
