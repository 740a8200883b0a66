// The application: start-up, the main window with its message dispatch, the control panel,
// the status line and the commands. Everything here runs on the UI thread. The texts that
// the window shows are composed by small functions that tests call directly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cmdline.h"
#include "macro.h"
#include "play.h"
#include "report.h"
#include "win32.h"

namespace dubrik {

inline constexpr int idRecord = 101, idStop = 102, idPlay = 103, idRepeat = 104, idLoop = 105,
                     idSpeed = 106, idPause = 107, idMoves = 108, idTopmost = 109, idOpen = 110,
                     idSave = 111, idClear = 112, idWaitScreen = 113, idReport = 114;
inline constexpr int hkRecord = 1, hkStop = 2, hkPlay = 3;
inline constexpr uintptr_t timerRec = 1;  // timerStopKey = 2 is the recorder's
// While Windows refuses to let go of what a playback held, the window tries again on this.
inline constexpr uintptr_t timerRelease = 3;
// Shown when memory ran out during a recording, which then stopped with what it had captured.
inline constexpr const char* outOfMemoryWarning =
    "Dikkat: bellek yetmedi — kayıt durduruldu, yakalananlar saklandı.";
inline constexpr const char* layoutMovedWarning =
    "Dikkat: ekran düzeni kayıttakinden farklı — tıklamalar kayabilir.";
inline constexpr const char* escWontStopWarning =
    "Dikkat: Esc bu oynatmayı durduramaz — F10 ya da Durdur'u kullanın.";
// clang-format off
inline constexpr const char* inputRefusedWarning =
    "Dikkat: Windows girdiyi kabul etmedi (ekran kilitli, yönetici onayı açık ya da yönetici olarak çalışan bir pencere önde olabilir) — oynatma durduruldu.";
inline constexpr const char* ownWindowWarning =
    "Dikkat: Dubrik penceresi tıklanacak yeri kapatıyor — pencereyi kenara çekip yeniden oynatın.";
// clang-format on
inline constexpr const char* lockedWarning =
    "Dikkat: ekran kilitlendi — oynatma durduruldu, basılı tuşlar bırakıldı.";
// The answers to a playback asked for from outside that cannot start.
inline constexpr const char* busyRefusal =
    "Dubrik şu an kaydediyor, oynatıyor ya da bir soru soruyor — istek oynatılmadı";
inline constexpr const char* lockedRefusal =
    "ekran kilitli ya da kullanıcının masaüstü önde değil — hiçbir şey oynatılmadı";
inline constexpr COLORREF colorIdle = 0x404040, colorRec = 0x2020D0, colorPlay = 0x208020;

extern uint32_t dpi;
extern HFONT fontNormal;
extern HFONT fontBold;
extern HWND hwndStatus;
extern HWND hwndInfo;
extern std::optional<Macro> curMacro;
extern std::string curName;
extern std::string warning;
extern COLORREF statusColor;
// Playbacks started whose end report has not been handled yet. Only the latest playback's
// reports count: an earlier one's can arrive after a new playback or a recording has begun.
extern int64_t unreportedPlays;
// Above 0 while one of the program's own modal windows (a file dialog, a message box) is
// open. Their modal loops still hand the hotkeys to the window, and what such a window was
// opened for must finish in the state it began in, so the hotkeys start nothing then.
extern int modalDepth;
// Whether `warning` was given by a playback, which the next playback then replaces.
extern bool warningOfPlayback;
// What a playback could not let go of, tried again on timerRelease until Windows takes it.
extern held unreleased;
// The sentence of the last playback's account in the panel; empty before the first playback.
extern std::string playedNote;
// The playback asked for from outside the window, answered when it ends: this process's own
// command line (the process then ends with its code), or another Dubrik's request, whose pipe
// thread waits for the answer. One at a time: a request is taken only while idle.
struct Request {
    bool Own = false;
    HandOver* Other = nullptr;
};
extern Request requested;
// What the process ends with: the code of its own command line's playback.
extern int exitCode;

// The control of an identifier, null for one that is not in the table.
HWND ctrl(int id);

int32_t sc(uint32_t value);

// --- Texts ---

// A decimal text with an optional sign and nothing else; 0 for any other text, the nearest
// limit beyond the 64-bit range.
int64_t parseDecimal(const std::string& text);
// The panel: the macro's name and summary, the sentence of the last playback's account when
// there was one, and the warning or the hint.
std::string infoText(const std::optional<Macro>& macro, const std::string& name,
                     const std::string& warn, const std::string& played = "");
std::string recordingText(size_t events, int64_t elapsedNs);
std::string progressText(uint64_t pass, bool loop, int64_t repeat, uint64_t done, size_t total);
// The status line while a press waits for its window, and the warning when it never came; the
// name is the window's program, or its class when the program is not known.
std::string waitingText(const std::string& name);
// The same while our own window lies over the point of the awaited press.
std::string ownWindowWaitingText(const std::string& name);
// While a click's window is there but its spot does not look as recorded, and when it never did.
std::string lookWaitingText(const std::string& name);
std::string noLookWarning(const std::string& name);
std::string answerWaitingText(const std::string& name);
std::string busyWaitingText(const std::string& name);
std::string noAnswerWarning(const std::string& name);
std::string busyWarning(const std::string& name);
// While a key's window is in front but the focus is not in the control it was typed into, and
// when it never came there.
std::string controlWaitingText(const std::string& name);
std::string noControlWarning(const std::string& name);
std::string noWindowWarning(const std::string& name);
std::string notInFrontWarning(const std::string& name);
std::string elevatedWarning(const std::string& name);
std::string hotkeyWarning(const std::vector<std::string>& failed);
std::string screenWarning(int32_t recW, int32_t recH, int32_t nowW, int32_t nowH);
// What a playback on the screen `now` warns of for a recording made on `stored`; empty for
// nothing.
std::string layoutWarning(const std::array<int32_t, 4>& stored, const screenBox& now);
std::string proposedFileName(const DateTime& now);
std::string lastRecordingName(const DateTime& now);
std::string baseName(const std::string& path);
// Why a file asked for from outside the window cannot be played, for a log or a console.
std::string unreadableText(const std::string& path, const Error& err);
// A macro file asked for from outside the window, read whole: the macro, or why it cannot be
// played (unreadable, or without events).
struct PlayableMacro {
    std::optional<Macro> M;
    std::string Why;
};
PlayableMacro loadPlayable(const std::string& path);

// --- Window ---

void setStatus(const std::string& text, COLORREF color);
void setIdle(const std::string& text);
void setButtons(bool rec, bool play);
void refreshInfo();
void applyTopmost();
void readSettings();
void buildUI();

void doRecord();
void doStop();
void doPlay();
void doOpen();
void doSave();
void doClear();
// Opens the "Oynatma raporu" window, or brings it forward; only while idle or playing.
void doReport();
// Opens a macro file as "Aç…" does once a path is chosen.
void openMacroFile(const std::string& path);
// Plays a file asked for from outside the window, with the command line's options for this
// run; none when it started, else the answer, and the window's state untouched by a refusal.
std::optional<Reply> playRequest(const CommandLine& line);
// Answers the playback asked for from outside; true when it was this process's own.
bool answerRequest(const Reply& r);
// The end of this process's own command line: son_oynatma.txt says why when nothing played,
// the console gets the line; gives the exit code.
int endRun(const Reply& r);

// Starts the playback task; a test puts a task that it steps by hand in its place.
extern bool (*beginPlayback)(HWND window, std::shared_ptr<const EventList> events, playOpts opts);
// Waits at most ns for the playback to end (`playing` clear); a test puts a virtual wait here.
extern void (*awaitPlaybackEnd)(int64_t ns);

LRESULT DUBRIK_WINAPI wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int runApp();

}  // namespace dubrik
