#include "main.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "account.h"
#include "cmdline.h"
#include "play.h"
#include "record.h"

namespace dubrik {

uint32_t dpi = 96;
HFONT fontNormal = nullptr;
HFONT fontBold = nullptr;
HWND hwndStatus = nullptr;
HWND hwndInfo = nullptr;
std::optional<Macro> curMacro;
std::string curName;
std::string warning;
COLORREF statusColor = 0;
int64_t unreportedPlays = 0;
int modalDepth = 0;
bool warningOfPlayback = false;
held unreleased;
std::string playedNote;
Request requested;
int exitCode = 0;

namespace {

// The events of the playing macro that its progress counts, and the last text of its progress,
// shown again when a wait for a window ends.
size_t playedEvents = 0;
std::string playingText;
// The passes of the playing macro as its progress shows them: the saved options, or the
// command line's for its run.
int64_t playedRepeat = 1;
bool playedLoop = false;

// The pictures of the last stop at a spot that never looked as recorded, shown beside the
// information panel for as long as that stop's warning is in it.
std::optional<SpotPictures> missed;
std::string missedWarning;
bool picturesShown = false;
HWND hwndRecordedLabel = nullptr;
HWND hwndSeenLabel = nullptr;

// The information panel and, while it is narrowed, the pictures to its right, each with its
// label below, at 96 DPI.
constexpr uint32_t infoLeft = 14, infoTop = 240, infoWidth = 410, infoHeight = 72;
constexpr uint32_t infoNarrowWidth = 292;
constexpr uint32_t pictureSide = 52, recordedLeft = 312, seenLeft = 372;
constexpr uint32_t labelTop = infoTop + pictureSide + 2, labelHeight = 16;

}  // namespace

namespace {

constexpr int firstId = idRecord, lastId = idReport;
std::array<HWND, lastId - firstId + 1> ctrls{};

const WCHAR* intResource(uintptr_t id) {
    return reinterpret_cast<const WCHAR*>(id);
}

// The longest the window waits, as it closes or the session ends, for a playback to let go of
// what it holds. Another program's slow low-level hook can hold each release up to the system's
// hook timeout (1 s at most on Windows 10 1709 and later), so a shorter wait could end with the
// keys still down after Dubrik is gone. Windows itself gives a program 5 s at the end of the
// session before it offers the user to end it.
constexpr int64_t releaseWaitNs = 2'000'000'000;
constexpr UINT releaseRetryMs = 250;

struct ModalScope {
    ModalScope() { ++modalDepth; }
    ~ModalScope() { --modalDepth; }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

}  // namespace

HWND ctrl(int id) {
    return id >= firstId && id <= lastId ? ctrls[size_t(id - firstId)] : nullptr;
}

int32_t sc(uint32_t value) {
    return static_cast<int32_t>(uint64_t(value) * dpi / 96);
}

// --- Texts ---

int64_t parseDecimal(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return 0;
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t mag = 0;
    bool over = false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tested before the product is formed, so that no count of digits can wrap it.
        if (over || mag > (limit + 1 - digit) / 10)
            over = true;
        else
            mag = mag * 10 + digit;
    }
    if (negative) return over || mag > limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
    return over || mag > limit ? std::numeric_limits<int64_t>::max() : int64_t(mag);
}

std::string infoText(const std::optional<Macro>& macro, const std::string& name,
                     const std::string& warn, const std::string& played) {
    std::string out;
    if (macro && !name.empty()) out += "Kayıt: " + name + "\r\n";
    out += macro ? macro->Summary() : Macro{}.Summary();
    out += "\r\n";
    if (!played.empty()) out += "Son oynatma: " + played + "\r\n";
    out += warn.empty() ? "Esc (elle) ya da F10 oynatmayı durdurur." : warn;
    return out;
}

std::string recordingText(size_t events, int64_t elapsedNs) {
    return "● Kaydediliyor… " + std::to_string(events) + " olay · " + fmtDur(elapsedNs) +
           " (F10 ile bitir)";
}

std::string progressText(uint64_t pass, bool loop, int64_t repeat, uint64_t done, size_t total) {
    return "▶ Oynatılıyor — tekrar " + std::to_string(pass) + "/" +
           (loop ? "∞" : std::to_string(repeat)) + " · olay " + std::to_string(done) + "/" +
           std::to_string(total);
}

std::string waitingText(const std::string& name) {
    return "▶ Pencere bekleniyor: " + name;
}

std::string ownWindowWaitingText(const std::string& name) {
    return waitingText(name) + " (Dubrik önünde)";
}

std::string lookWaitingText(const std::string& name) {
    return "▶ Görüntü bekleniyor: " + name;
}

std::string answerWaitingText(const std::string& name) {
    return "▶ Yanıt bekleniyor: " + name;
}

std::string busyWaitingText(const std::string& name) {
    return "▶ Program meşgul: " + name;
}

std::string noAnswerWarning(const std::string& name) {
    return "Dikkat: program önceki tıklamaya yanıt vermedi (" + name + ") — oynatma durduruldu.";
}

std::string busyWarning(const std::string& name) {
    return "Dikkat: program meşgul kaldı (" + name + ") — oynatma durduruldu.";
}

std::string controlWaitingText(const std::string& name) {
    return "▶ Kutu bekleniyor: " + name;
}

std::string noControlWarning(const std::string& name) {
    return "Dikkat: yazılacak kutu seçili değil (" + name + ") — oynatma durduruldu.";
}

std::string noLookWarning(const std::string& name) {
    return "Dikkat: tıklanacak yer kayıttaki gibi görünmedi (" + name + ") — oynatma durduruldu.";
}

std::string noWindowWarning(const std::string& name) {
    return "Dikkat: beklenen pencere gelmedi (" + name + ") — oynatma durduruldu.";
}

std::string notInFrontWarning(const std::string& name) {
    return "Dikkat: beklenen pencere (" + name + ") açık ama öne gelmedi — oynatma durduruldu.";
}

std::string elevatedWarning(const std::string& name) {
    return "Dikkat: " + name +
           " yönetici olarak çalışıyor; Windows ona girdi göndermeye izin vermiyor — Dubrik'i de "
           "yönetici olarak çalıştırın.";
}

std::string hotkeyWarning(const std::vector<std::string>& failed) {
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
    return "Uyarı: " + names + " kısayolu başka bir programda kullanılıyor; düğmeleri kullanın.";
}

std::string screenWarning(int32_t recW, int32_t recH, int32_t nowW, int32_t nowH) {
    return "Dikkat: kayıt " + std::to_string(recW) + "x" + std::to_string(recH) +
           " ekranda yapılmış, şu an " + std::to_string(nowW) + "x" + std::to_string(nowH) +
           " — tıklamalar kayabilir.";
}

std::string layoutWarning(const std::array<int32_t, 4>& stored, const screenBox& now) {
    // A stored width of 0 means the recording's screen is not known.
    if (stored[2] == 0) return "";
    if (now.width != stored[2] || now.height != stored[3])
        return screenWarning(stored[2], stored[3], now.width, now.height);
    if (now.left != stored[0] || now.top != stored[1]) return layoutMovedWarning;
    return "";
}

namespace {

std::string two(int v) {
    return std::string{char('0' + v / 10 % 10), char('0' + v % 10)};
}

}  // namespace

std::string proposedFileName(const DateTime& now) {
    return "kayit_" + two(now.Year / 100) + two(now.Year % 100) + "-" + two(now.Month) + "-" +
           two(now.Day) + "_" + two(now.Hour) + "-" + two(now.Minute) + ".dubrik";
}

std::string lastRecordingName(const DateTime& now) {
    return "son kayıt (" + two(now.Hour) + ":" + two(now.Minute) + ")";
}

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string unreadableText(const std::string& path, const Error& err) {
    return "Kayıt açılamadı (" + baseName(path) + "): " + err.Text;
}

// --- Status line, information panel and control states ---

void setStatus(const std::string& text, COLORREF color) {
    statusColor = color;  // first, so that the repaint of the new text uses it
    setText(hwndStatus, text);
}

void setIdle(const std::string& text) {
    setStatus(text, colorIdle);
    setButtons(false, false);
    refreshInfo();
}

namespace {

void enable(int id, bool on) {
    sys::EnableWindow(ctrl(id), on ? 1 : 0);
}

bool hasEvents() {
    return curMacro && curMacro->Events && !curMacro->Events->empty();
}

}  // namespace

void setButtons(bool rec, bool play) {
    const bool idle = !rec && !play;
    enable(idRecord, idle);
    enable(idStop, !idle);
    enable(idPlay, idle && hasEvents());
    for (int id : {idRepeat, idLoop, idSpeed, idPause, idMoves, idWaitScreen, idOpen})
        enable(id, idle);
    enable(idSave, idle && hasEvents());
    enable(idClear, idle && hasEvents());
    enable(idReport, !rec);
}

namespace {

void invalidatePictures() {
    const RECT area{sc(recordedLeft), sc(infoTop), sc(seenLeft + pictureSide),
                    sc(infoTop + pictureSide)};
    sys::InvalidateRect(hwndMain, &area, 1);
}

void showPictures(bool show) {
    if (show == picturesShown) return;
    picturesShown = show;
    sys::SetWindowPos(hwndInfo, nullptr, 0, 0, sc(show ? infoNarrowWidth : infoWidth),
                      sc(infoHeight), SWP_NOMOVE | SWP_NOZORDER);
    for (HWND label : {hwndRecordedLabel, hwndSeenLabel})
        sys::ShowWindow(label, show ? SW_SHOW : SW_HIDE);
    invalidatePictures();
}

void drawPicture(HDC dc, const Patch& p, uint32_t left) {
    const int32_t side = sc(pictureSide);
    const std::vector<uint8_t> bgra = patchPicture(p, side);
    if (bgra.empty()) return;
    BITMAPINFOHEADER h{};
    h.Size = sizeof(h);
    h.Width = side;
    h.Height = -side;  // rows from the top
    h.Planes = 1;
    h.BitCount = 32;
    h.Compression = BI_RGB;
    sys::StretchDIBits(dc, sc(left), sc(infoTop), side, side, 0, 0, side, side, bgra.data(), &h,
                       DIB_RGB_COLORS, SRCCOPY);
}

void onPaint(HWND hwnd) {
    PAINTSTRUCT ps{};
    HDC dc = sys::BeginPaint(hwnd, &ps);
    if (dc && picturesShown && missed) {
        drawPicture(dc, missed->Recorded, recordedLeft);
        drawPicture(dc, missed->Seen, seenLeft);
    }
    sys::EndPaint(hwnd, &ps);
}

}  // namespace

void refreshInfo() {
    showPictures(missed && !warning.empty() && warning == missedWarning);
    setText(hwndInfo, infoText(curMacro, curName, warning, playedNote));
}

void applyTopmost() {
    HWND order = checked(ctrl(idTopmost)) ? HWND_TOPMOST : HWND_NOTOPMOST;
    // Never activated by it: a playback started from the command line leaves the window in front
    // where it is, for the macro's first press.
    sys::SetWindowPos(hwndMain, order, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// --- Control panel ---

namespace {

HFONT mkFont(uint32_t points, uint32_t weight) {
    return fontAt(points, weight, dpi);
}

HWND add(const char* cls, const std::string& text, int id, DWORD style, uint32_t x, uint32_t y,
         uint32_t w, uint32_t h, DWORD exStyle = 0) {
    HMODULE self = sys::GetModuleHandleW(nullptr);
    auto clsW = u16(cls);
    auto textW = u16(text);
    HWND c = sys::CreateWindowExW(exStyle, ptr(clsW), ptr(textW), style | WS_CHILD | WS_VISIBLE,
                                  sc(x), sc(y), sc(w), sc(h), hwndMain,
                                  reinterpret_cast<HMENU>(intptr_t(id)), self, nullptr);
    sendMsg(c, WM_SETFONT, reinterpret_cast<WPARAM>(fontNormal), 1);
    if (id > 0 && id >= firstId && id <= lastId) ctrls[size_t(id - firstId)] = c;
    return c;
}

constexpr DWORD pushButton = WS_TABSTOP;
constexpr DWORD checkBox = WS_TABSTOP | 0x3;  // BS_AUTOCHECKBOX

void registerHotkeys() {
    struct Hotkey {
        int id;
        DWORD vk;
        const char* name;
    } const keys[] = {{hkRecord, VK_F9, "F9"}, {hkStop, VK_F10, "F10"}, {hkPlay, VK_F11, "F11"}};
    std::vector<std::string> failed;
    for (const auto& k : keys)
        if (!sys::RegisterHotKey(hwndMain, k.id, MOD_NOREPEAT, k.vk)) failed.push_back(k.name);
    if (!failed.empty()) warning = hotkeyWarning(failed);
}

}  // namespace

void buildUI() {
    // Both texts are shown as they are: a file name such as "R&D.dubrik" has no mnemonic. The
    // status keeps to its one line: a text too long for it (the wait for a program with a long
    // name) ends in an ellipsis rather than a second line cut in half.
    hwndStatus = add("STATIC", "", 0, SS_NOPREFIX | SS_ENDELLIPSIS, 14, 10, 410, 26);
    sendMsg(hwndStatus, WM_SETFONT, reinterpret_cast<WPARAM>(fontBold), 1);
    add("BUTTON", "● Kayıt (F9)", idRecord, pushButton, 12, 42, 134, 38);
    add("BUTTON", "■ Durdur (F10)", idStop, pushButton, 151, 42, 134, 38);
    add("BUTTON", "▶ Oynat (F11)", idPlay, pushButton, 290, 42, 134, 38);
    add("STATIC", "Tekrar sayısı:", 0, 0, 14, 99, 92, 20);
    add("EDIT", std::to_string(cfg.Repeat), idRepeat, 0x12081, 108, 96, 56, 24, WS_EX_CLIENTEDGE);
    add("BUTTON", "Durdurana kadar sürekli tekrarla", idLoop, checkBox, 180, 97, 246, 22);
    add("STATIC", "Hız:", 0, 0, 14, 133, 40, 20);
    HWND speed = add("COMBOBOX", "", idSpeed, 0x210003, 108, 129, 120, 200);
    for (const auto& s : speeds) {
        auto label = u16(s.label);
        sendMsg(speed, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ptr(label)));
    }
    add("STATIC", "Tekrar arası (sn):", 0, 0, 246, 133, 118, 20);
    add("EDIT", std::to_string(cfg.PauseSec), idPause, 0x12001, 368, 130, 56, 24, WS_EX_CLIENTEDGE);
    add("BUTTON", "Fare hareketlerini kaydet", idMoves, checkBox, 14, 164, 172, 22);
    add("BUTTON", "Ekranı bekle", idWaitScreen, checkBox, 190, 164, 104, 22);
    add("BUTTON", "Pencere hep üstte", idTopmost, checkBox, 298, 164, 128, 22);
    add("BUTTON", "Aç…", idOpen, pushButton, 12, 198, 100, 30);
    add("BUTTON", "Farklı kaydet…", idSave, pushButton, 116, 198, 100, 30);
    add("BUTTON", "Kaydı temizle", idClear, pushButton, 220, 198, 100, 30);
    add("BUTTON", "Rapor…", idReport, pushButton, 324, 198, 100, 30);
    hwndInfo = add("STATIC", "", 0, SS_NOPREFIX, infoLeft, infoTop, infoWidth, infoHeight);
    hwndRecordedLabel =
        add("STATIC", "Kayıtta", 0, SS_CENTER, recordedLeft, labelTop, pictureSide, labelHeight);
    hwndSeenLabel =
        add("STATIC", "Şimdi", 0, SS_CENTER, seenLeft, labelTop, pictureSide, labelHeight);
    for (HWND label : {hwndRecordedLabel, hwndSeenLabel}) sys::ShowWindow(label, SW_HIDE);
    picturesShown = false;

    if (cfg.SpeedIdx < 0 || cfg.SpeedIdx >= int64_t(speeds.size())) cfg.SpeedIdx = defaultSpeedIdx;
    sendMsg(speed, CB_SETCURSEL, WPARAM(cfg.SpeedIdx), 0);
    setChecked(ctrl(idLoop), cfg.Loop);
    setChecked(ctrl(idMoves), cfg.RecMoves);
    setChecked(ctrl(idTopmost), cfg.Topmost);
    setChecked(ctrl(idWaitScreen), cfg.WaitScreen);
    applyTopmost();
    registerHotkeys();
    sys::DragAcceptFiles(hwndMain, 1);
    setIdle("Hazır");
}

void readSettings() {
    cfg.Repeat = parseDecimal(getText(ctrl(idRepeat)));
    if (cfg.Repeat < 1) {
        cfg.Repeat = 1;
        setText(ctrl(idRepeat), "1");
    }
    cfg.PauseSec = parseDecimal(getText(ctrl(idPause)));
    cfg.Loop = checked(ctrl(idLoop));
    cfg.RecMoves = checked(ctrl(idMoves));
    cfg.Topmost = checked(ctrl(idTopmost));
    cfg.WaitScreen = checked(ctrl(idWaitScreen));
    const auto sel = static_cast<int64_t>(sendMsg(ctrl(idSpeed), CB_GETCURSEL, 0, 0));
    cfg.SpeedIdx = sel < 0 || sel >= int64_t(speeds.size()) ? defaultSpeedIdx : sel;
}

// --- Commands ---

bool (*beginPlayback)(HWND, std::shared_ptr<const EventList>, playOpts) = startPlayback;

namespace {

void awaitPlaybackEndReal(int64_t ns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (playing.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

void (*awaitPlaybackEnd)(int64_t ns) = awaitPlaybackEndReal;

namespace {

void errorBox(const std::string& text, const char* caption) {
    ModalScope modal;
    msgBox(hwndMain, text, caption, MB_ICONERROR);
}

DialogResult askPath(bool save, const char* title, const std::string& initial) {
    ModalScope modal;
    return fileDialog(hwndMain, save, title, initial);
}

// Idle as the window shows it: nothing runs, the last playback's end has been reported, and
// no modal window of the program is open.
bool windowIdle() {
    return !recording && playing.load() == 0 && unreportedPlays == 0 && modalDepth == 0;
}

}  // namespace

void doRecord() {
    if (recording || playing.load() || modalDepth > 0) return;
    readSettings();
    if (!startRecording(cfg.RecMoves)) {
        errorBox("Kayıt başlatılamadı (Windows fare/klavye kancasına izin vermedi).", "Dubrik");
        return;
    }
    setStatus("● Kaydediliyor… (F10 ile bitir)", colorRec);
    setButtons(true, false);
    sys::SetTimer(hwndMain, timerRec, 250, nullptr);
}

void doStop() {
    if (recording) {
        sys::KillTimer(hwndMain, timerRec);
        const bool outOfMemory = recEvents.OutOfMemory;
        EventList events = stopRecording();
        if (outOfMemory) warning = outOfMemoryWarning;
        if (events.empty()) {
            setIdle("Kayıt boş — hiçbir işlem yakalanmadı");
            return;
        }
        const screenBox screen = virtualScreen();
        Macro m;
        m.Version = 1;
        m.Created = nowLocal();
        m.Screen = {screen.left, screen.top, screen.width, screen.height};
        m.Events = std::make_shared<const EventList>(std::move(events));
        m.Targets = std::make_shared<const TargetList>(recordedTargets());
        if (LookList looks = recordedLooks(); !looks.empty())
            m.Looks = std::make_shared<const LookList>(std::move(looks));
        curMacro = std::move(m);
        curName = lastRecordingName(nowLocal());
        quietHooksForDisk();
        if (auto err = SaveMacro(lastPath(), *curMacro))
            warning = "Son kayıt diske yazılamadı: " + err->Text;
        setIdle("✓ Kayıt tamam — Oynat (F11) ile tekrarlayın");
    } else if (playing.load()) {
        stopReq.exchange(1);
    }
}

namespace {

// Tries again to let go of what a playback could not, once no hook of ours is in place (a
// release sent under our own hook would wait for this very thread); keeps trying on a timer
// until Windows takes them all. True when nothing is held any more.
bool releaseLeftovers() {
    adoptHeld(unreleased, takeHandedOver());
    if (unreleased.empty()) return true;
    if (!mouseHook && !kbdHook && unreleased.releaseAll(virtualScreen())) {
        sys::KillTimer(hwndMain, timerRelease);
        return true;
    }
    sys::SetTimer(hwndMain, timerRelease, releaseRetryMs, nullptr);
    return false;
}

// A warning that a playback gives lasts until the next playback starts.
void setPlaybackWarning(const std::string& text) {
    warning = text;
    warningOfPlayback = true;
}

}  // namespace

namespace {

// Starts a playback of the macro in memory with the saved options, or with a command line's in
// their place for this run only. None when it started; else why not, for a caller that is no
// person (a person is told in the window).
std::optional<Reply> startPlay(const CommandLine* line) {
    // Settings first, while no hook makes the user's keys wait for this thread.
    quietHooksForDisk();
    // What the last playback could not let go of is let go now, while no hook of ours is in:
    // a new playback would otherwise run with those keys still held.
    if (!releaseLeftovers()) {
        setPlaybackWarning(inputRefusedWarning);
        refreshInfo();
        return Reply{ExitCode::InputRefused, inputRefusedWarning};
    }
    readSettings();
    SaveSettings(settingsPath(), cfg);
    if (warningOfPlayback) warning.clear();
    warningOfPlayback = false;
    if (auto w = layoutWarning(curMacro->Screen, virtualScreen()); !w.empty())
        setPlaybackWarning(w);
    if (!installKbdHook()) setPlaybackWarning(escWontStopWarning);
    setButtons(false, true);
    setStatus("▶ Oynatılıyor…", colorPlay);
    refreshInfo();
    playOpts opts;
    opts.Repeat = cfg.Repeat;
    opts.Loop = cfg.Loop;
    opts.Speed = speeds[size_t(cfg.SpeedIdx)].factor;
    opts.Pause = pauseSpanNs(cfg.PauseSec);
    opts.Targets = curMacro->Targets;
    opts.Topmost = cfg.Topmost;
    opts.Looks = curMacro->Looks;
    opts.WaitForLooks = cfg.WaitScreen;
    if (line) applyOverrides(*line, opts);
    playedRepeat = opts.Repeat;
    playedLoop = opts.Loop;
    playedEvents = countableEvents(*curMacro->Events);
    playingText = "▶ Oynatılıyor…";
    ++unreportedPlays;
    beginAccount(curMacro->Events, curMacro->Targets, curMacro->Looks);
    if (beginPlayback(hwndMain, curMacro->Events, opts)) return std::nullopt;
    --unreportedPlays;
    removeUnusedHooks();
    setIdle("Oynatma başlatılamadı");
    constexpr const char* why =
        "Oynatma başlatılamadı (Windows yeni bir iş parçacığına izin vermedi).";
    if (!line) errorBox(why, "Dubrik");
    return Reply{ExitCode::CouldNotStart, why};
}

}  // namespace

void doPlay() {
    if (recording || playing.load() || modalDepth > 0) return;
    if (!hasEvents()) return;
    startPlay(nullptr);
}

PlayableMacro loadPlayable(const std::string& path) {
    LoadedMacro loaded = LoadMacro(path);
    if (loaded.Err) return {std::nullopt, unreadableText(path, *loaded.Err)};
    if (!loaded.M->Events || loaded.M->Events->empty())
        return {std::nullopt, "kayıtta oynatılacak olay yok: " + path};
    return {std::move(loaded.M), ""};
}

std::optional<Reply> playRequest(const CommandLine& line) {
    // A Dubrik that records, plays or asks the user something is left as it is.
    if (!windowIdle()) return Reply{ExitCode::AnotherBusy, busyRefusal};
    PlayableMacro loaded = loadPlayable(line.File);
    if (!loaded.M) return Reply{ExitCode::UnreadableFile, loaded.Why};
    // Nothing is pressed into a locked screen.
    if (!inputDesktopIsOurs()) return Reply{ExitCode::DesktopLocked, lockedRefusal};
    curMacro = std::move(loaded.M);
    curName = baseName(line.File);
    return startPlay(&line);
}

int endRun(const Reply& r) {
    // What played wrote its account; what did not leaves why in its place.
    if (!r.Played) replaceFile(accountPath(), notPlayedText(r.Line));
    tellConsole(exitLine(r.Code, r.Line));
    return int(r.Code);
}

bool answerRequest(const Reply& r) {
    if (requested.Other) {
        answerHandOver(*requested.Other, r);
        requested.Other = nullptr;
    }
    if (!requested.Own) return false;
    requested.Own = false;
    exitCode = endRun(r);
    return true;
}

void openMacroFile(const std::string& path) {
    auto loaded = LoadMacro(path);
    if (loaded.Err) {
        errorBox(loaded.Err->Text, "Kayıt açılamadı");
        return;
    }
    curMacro = std::move(loaded.M);
    curName = baseName(path);
    setIdle("Kayıt yüklendi");
}

void doOpen() {
    auto chosen = askPath(false, "Kayıt aç", "");
    if (chosen.Ok) openMacroFile(chosen.Path);
}

void doSave() {
    if (!curMacro) return;
    auto chosen = askPath(true, "Kaydı farklı kaydet", proposedFileName(nowLocal()));
    if (!chosen.Ok) return;
    quietHooksForDisk();
    if (auto err = SaveMacro(chosen.Path, *curMacro)) {
        errorBox(err->Text, "Kaydedilemedi");
        return;
    }
    curName = baseName(chosen.Path);
    setIdle("✓ Kaydedildi: " + curName);
}

void doClear() {
    curMacro.reset();
    curName.clear();
    quietHooksForDisk();
    removeFile(lastPath());
    setIdle("Kayıt temizlendi");
}

void doReport() {
    if (recording || modalDepth > 0) return;
    openReport(dpi);
}

// --- Main window ---

namespace {

void writeAccountWhenQuiet();
void keepAccount();

void onCommand(WPARAM wParam) {
    if (((wParam >> 16) & 0xFFFFFFFF) != 0) return;  // only BN_CLICKED (code 0)
    switch (int(wParam & 0xFFFF)) {
        case idRecord: doRecord(); break;
        case idStop: doStop(); break;
        case idPlay: doPlay(); break;
        case idTopmost: applyTopmost(); break;
        case idOpen: doOpen(); break;
        case idSave: doSave(); break;
        case idClear: doClear(); break;
        case idReport: doReport(); break;
        default: break;
    }
}

void writeSettings() {
    readSettings();
    SaveSettings(settingsPath(), cfg);
}

void onClose(HWND hwnd) {
    stopReq.exchange(1);
    // No hook while the task lets go and the settings are written: the task's releases would
    // wait for this thread.
    dropHooks();
    if (recording) stopRecording();  // discarded
    awaitPlaybackEnd(releaseWaitNs);
    // The retry timer ends with the window: what Windows refused to let go of is tried once
    // more now that no hook of ours is in place.
    releaseLeftovers();
    writeSettings();
    // A playback asked for from outside ends with the window, and its caller learns so.
    if (requested.Own || requested.Other) {
        keepAccount();
        answerRequest({ExitCode::StoppedByUser, "■ Oynatma durduruldu (Dubrik kapatıldı)", true});
    }
    writeAccountWhenQuiet();
    if (hwndReport) sys::DestroyWindow(hwndReport);
    sys::DestroyWindow(hwnd);
}

// The session may end: a playback stops at once, and its hook goes first. The releases that
// the stopping task sends wait for every low-level hook, and ours would run only when this
// thread next takes its messages, which it will not while it waits in WM_ENDSESSION: they
// could come after the process is gone. A recording keeps its hooks until the end is certain.
void onQueryEndSession() {
    stopReq.exchange(1);
    if (recording) return;
    dropHooks();
}

// Log-off, restart or shutdown: the process may be ended as soon as this returns, with no
// WM_CLOSE or WM_DESTROY. Keys and buttons are let go, a recording is kept as F10 would keep
// it (the user did not choose to throw it away), and the options are written.
void onEndSession() {
    stopReq.exchange(1);
    dropHooks();
    awaitPlaybackEnd(releaseWaitNs);
    if (recording) doStop();
    releaseLeftovers();
    writeSettings();
}

void onDisplayChange() {
    if (playing.load() == 0 || !curMacro) return;
    if (auto w = layoutWarning(curMacro->Screen, virtualScreen()); !w.empty()) {
        setPlaybackWarning(w);
        refreshInfo();
    }
}

void onProgress(WPARAM pass, LPARAM done) {
    progressPending.exchange(0);
    // A report of a playback that has ended, or that a newer one has followed, is stale.
    if (playing.load() == 0 || unreportedPlays != 1) return;
    playingText = progressText(pass, playedLoop, playedRepeat, uint64_t(done), playedEvents);
    setStatus(playingText, colorPlay);
}

// The name of the window a "focus" event of the playing macro waits for, as the user knows it.
std::string awaitedName(LPARAM focus) {
    if (!curMacro || !curMacro->Events || size_t(focus) >= curMacro->Events->size()) return "";
    return std::string(
        shownName(focusTarget(curMacro->Targets.get(), (*curMacro->Events)[size_t(focus)])));
}

void onWaiting(WPARAM cause, LPARAM focus) {
    if (playing.load() == 0 || unreportedPlays != 1) return;
    const std::string name = cause ? awaitedName(focus) : std::string();
    setStatus(!cause                   ? playingText
              : cause == waitOwnWindow ? ownWindowWaitingText(name)
              : cause == waitLook      ? lookWaitingText(name)
              : cause == waitAnswer    ? answerWaitingText(name)
              : cause == waitBusy      ? busyWaitingText(name)
              : cause == waitControl   ? controlWaitingText(name)
                                       : waitingText(name),
              colorPlay);
}

// The account of the playback that has just ended: its sentence for the panel, and the file
// beside the executable. The file waits until no hook of ours is in place (the keyboard hook
// stays while a stop key is down, to keep its release from other programs): under a hook the
// user's every key would wait for the disk.
// Only the file's text is kept here: the pictures of the steps stay in the store and in the
// report window's copy.
std::optional<std::string> accountToWrite;

void writeAccountWhenQuiet() {
    if (!accountToWrite || mouseHook || kbdHook) return;
    replaceFile(accountPath(), *accountToWrite);
    accountToWrite.reset();
}

void keepAccount() {
    Account ended;
    readAccount(ended);
    if (!ended.Ended) return;
    playedNote = accountSentence(ended.Totals);
    accountToWrite = accountFileText(ended);
    writeAccountWhenQuiet();
    refreshReport();
}

// The warning that the end of a playback leaves in the panel; empty for none.
std::string endWarning(StopReason reason, LPARAM focus) {
    switch (reason) {
        case StopReason::Refused: return inputRefusedWarning;
        case StopReason::NoWindow: return noWindowWarning(awaitedName(focus));
        case StopReason::NotInFront: return notInFrontWarning(awaitedName(focus));
        case StopReason::Elevated: return elevatedWarning(awaitedName(focus));
        case StopReason::OwnWindow: return ownWindowWarning;
        case StopReason::NoControl: return noControlWarning(awaitedName(focus));
        case StopReason::NoAnswer: return noAnswerWarning(awaitedName(focus));
        case StopReason::Busy: return busyWarning(awaitedName(focus));
        case StopReason::NoLook: return noLookWarning(awaitedName(focus));
        case StopReason::Locked: return lockedWarning;
        default: return "";
    }
}

// How a playback asked for from outside ended, for its caller, with the end's warning.
Reply endReply(StopReason reason, const std::string& warn) {
    Reply r;
    r.Played = true;
    r.Code = exitCodeOf(reason);
    // Input refused because the screen was locked meanwhile is the lock's.
    if (r.Code == ExitCode::InputRefused && !inputDesktopIsOurs()) r.Code = ExitCode::DesktopLocked;
    r.Line = reason == StopReason::None   ? "✓ Oynatma bitti"
             : reason == StopReason::User ? "■ Oynatma durduruldu"
                                          : warn;
    return r;
}

void onDone(WPARAM reason, LPARAM focus) {
    std::optional<SpotPictures> pictures = takeMissedSpot();
    if (unreportedPlays == 0) return;
    if (--unreportedPlays > 0) return;  // an earlier playback's: the latest one still runs
    const std::string warn = endWarning(StopReason(reason), focus);
    const Reply reply = endReply(StopReason(reason), warn);
    // A recording that began after the task cleared `playing` keeps the hooks, its status
    // line and its controls.
    if (recording) {
        answerRequest(reply);
        return;
    }
    removeUnusedHooks();
    releaseLeftovers();
    keepAccount();
    missed.reset();
    if (!warn.empty()) {
        setPlaybackWarning(warn);
        const bool atSpot = reason == WPARAM(StopReason::NoLook) ||
                            reason == WPARAM(StopReason::NoAnswer) ||
                            reason == WPARAM(StopReason::Busy);
        if (atSpot && pictures && pictures->Recorded.Width > 0) {
            missed = std::move(pictures);
            missedWarning = warning;
            invalidatePictures();
        }
    }
    setIdle(reason == WPARAM(StopReason::None) ? "✓ Oynatma bitti" : "■ Oynatma durduruldu");
    // This process's own playback from the command line: the process ends with its code.
    if (answerRequest(reply)) onClose(hwndMain);
}

// A request of another Dubrik. A playback is answered when it ends, or at once when it cannot
// start; any other request brings this window to the front, opening its file when idle.
void onHandOver(HandOver& h) {
    const CommandLine& line = h.Request;
    if (line.Run == CommandLine::Mode::Play) {
        if (auto refused = playRequest(line)) {
            answerHandOver(h, *refused);
            return;
        }
        requested.Other = &h;
        return;
    }
    const bool open = line.Run == CommandLine::Mode::Open && windowIdle();
    const std::string file = line.File;
    answerHandOver(h, {ExitCode::Finished, "Dubrik zaten açık; penceresi öne getirildi"});
    // Answered first: an unreadable file's message box waits for the user, the caller must not.
    if (sys::IsIconic(hwndMain)) sys::ShowWindow(hwndMain, SW_RESTORE);
    sys::SetForegroundWindow(hwndMain);
    if (open) openMacroFile(file);
}

// A macro file dropped on the window opens as "Aç…" would open it, and only when the window
// is idle; the first file of the drop counts.
void onDropFiles(HDROP drop) {
    constexpr UINT countQuery = 0xFFFFFFFF;
    if (windowIdle() && sys::DragQueryFileW(drop, countQuery, nullptr, 0) > 0) {
        const UINT length = sys::DragQueryFileW(drop, 0, nullptr, 0);
        std::u16string path(size_t(length) + 1, u'\0');
        sys::DragQueryFileW(drop, 0, path.data(), length + 1);
        if (path[0] != 0) openMacroFile(utf8(path));
    }
    sys::DragFinish(drop);
}

}  // namespace

LRESULT DUBRIK_WINAPI wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE:
            hwndMain = hwnd;
            windowAlive.exchange(1);
            buildUI();
            return 0;
        case WM_DESTROY:
            windowAlive.exchange(0);
            removeHooks();
            for (int id : {hkRecord, hkStop, hkPlay}) sys::UnregisterHotKey(hwnd, id);
            if (sys::WTSUnRegisterSessionNotification) sys::WTSUnRegisterSessionNotification(hwnd);
            sys::PostQuitMessage(0);
            return 0;
        case WM_CLOSE: onClose(hwnd); return 0;
        case WM_QUERYENDSESSION: onQueryEndSession(); return 1;
        case WM_ENDSESSION:
            if (wParam == 0) return 0;
            onEndSession();
            // The restart manager (installers, Windows Update) asks the program to go while
            // the session goes on.
            if (lParam & ENDSESSION_CLOSEAPP) sys::DestroyWindow(hwnd);
            return 0;
        case WM_DISPLAYCHANGE: onDisplayChange(); break;
        case WM_PAINT: onPaint(hwnd); return 0;
        case WM_COMMAND: onCommand(wParam); return 0;
        case WM_TIMER:
            if (wParam == timerRec && recording && recEvents.OutOfMemory) {
                doStop();
            } else if (wParam == timerRec && recording) {
                prepareBlock(recEvents);
                keepClaimedLooks();
                readKeyControls();
                auto elapsed = std::chrono::steady_clock::now() - recStart;
                setStatus(
                    recordingText(
                        recEvents.Count,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                    colorRec);
            } else if (wParam == timerStopKey) {
                expireStopKeys();
                writeAccountWhenQuiet();
            } else if (wParam == timerRelease) {
                releaseLeftovers();
            }
            return 0;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lParam) != hwndStatus) break;
            sys::SetTextColor(reinterpret_cast<HDC>(wParam), statusColor);
            sys::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(sys::GetSysColorBrush(COLOR_BTNFACE));
        case WM_HOTKEY:
            if (wParam == WPARAM(hkRecord))
                doRecord();
            else if (wParam == WPARAM(hkStop))
                doStop();
            else if (wParam == WPARAM(hkPlay))
                doPlay();
            return 0;
        case WM_DROPFILES: onDropFiles(reinterpret_cast<HDROP>(wParam)); return 0;
        case msgProgress: onProgress(wParam, lParam); return 0;
        case msgDone: onDone(wParam, lParam); return 0;
        case msgWaiting: onWaiting(wParam, lParam); return 0;
        case msgStopKeyUp:
            removeUnusedHooks();
            writeAccountWhenQuiet();
            return 0;
        case msgReadControls: readKeyControls(); return 0;
        case msgHandOver:
            if (lParam) onHandOver(*reinterpret_cast<HandOver*>(lParam));
            return 0;
        case WM_WTSSESSION_CHANGE:
            // Input would go to the lock screen: the playback stops, and lets go of what it held
            // once the user is back.
            if (wParam == WTS_SESSION_LOCK && playing.load() != 0) stopReq.exchange(stopForLock);
            return 0;
        default: break;
    }
    return sys::DefWindowProcW(hwnd, msg, wParam, lParam);
}

namespace {

HICON appIcon(HMODULE module) {
    for (uintptr_t i = 1; i <= 16; ++i)
        if (HICON icon = sys::LoadIconW(module, intResource(i))) return icon;
    return sys::LoadIconW(nullptr, intResource(32512));  // IDI_APPLICATION
}

void runMessageLoop() {
    MSG m{};
    while (sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (sys::IsDialogMessageW(hwndMain, &m)) continue;
        sys::TranslateMessage(&m);
        sys::DispatchMessageW(&m);
    }
}

}  // namespace

namespace {

// A run from the command line that ends before it has a window: the file and the console say
// why, and the process ends with the code. No message box: nobody may be there to close it.
int endUnplayed(ExitCode code, const std::string& why) {
    return endRun({code, why, false});
}

}  // namespace

int runApp() {
    if (!bindSystem()) return int(ExitCode::CouldNotStart);
    optOutOfPowerThrottling();
    baseDir = exeDir();
    ParsedArgs args = parseArgs(processArgs());
    if (!args.Error.empty()) {
        const int code = endUnplayed(ExitCode::BadArguments, args.Error);
        tellConsole(usageLine);
        return code;
    }
    CommandLine& line = args.Line;
    const bool play = line.Run == CommandLine::Mode::Play;
    if (line.Run != CommandLine::Mode::Window) line.File = fullPath(line.File);
    // A damaged file is refused before any window, and before a running Dubrik is bothered.
    if (play)
        if (PlayableMacro p = loadPlayable(line.File); !p.M)
            return endUnplayed(ExitCode::UnreadableFile, p.Why);
    // One Dubrik a session: a second one hands its request to the first and ends as it answers.
    HANDLE pipe = nullptr;
    for (int attempt = 0; attempt < 2 && !pipe; ++attempt) {
        if (auto reply = handToRunning(line)) return play ? endRun(*reply) : int(reply->Code);
        pipe = claimHandOverPipe();
    }
    if (play && !inputDesktopIsOurs()) return endUnplayed(ExitCode::DesktopLocked, lockedRefusal);

    cfg = LoadSettings(settingsPath());
    auto last = LoadMacro(lastPath());
    if (!last.Err) {
        curMacro = std::move(last.M);
        curName = "son kayıt";
    }
    if (sys::GetDpiForSystem) dpi = sys::GetDpiForSystem();
    fontNormal = mkFont(9, 400);
    fontBold = mkFont(11, 700);

    HMODULE self = sys::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.CbSize = sizeof(WNDCLASSEXW);
    wc.LpfnWndProc = wndProc;
    wc.HInstance = self;
    wc.HIcon = appIcon(self);
    wc.HCursor = sys::LoadCursorW(nullptr, intResource(32512));  // IDC_ARROW
    wc.HbrBackground = sys::GetSysColorBrush(COLOR_BTNFACE);
    wc.LpszClassName = u"DubrikPencere";
    wc.HIconSm = wc.HIcon;
    sys::RegisterClassExW(&wc);

    constexpr DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT r{0, 0, sc(436), sc(318)};
    sys::AdjustWindowRectEx(&r, style, 0, 0);
    sys::CreateWindowExW(0, u"DubrikPencere", u"Dubrik — Fare ve Klavye Kaydedici", style,
                         CW_USEDEFAULT, CW_USEDEFAULT, r.Right - r.Left, r.Bottom - r.Top, nullptr,
                         nullptr, self, nullptr);
    if (!hwndMain) {
        if (play) return endUnplayed(ExitCode::CouldNotStart, "Pencere oluşturulamadı.");
        msgBox(nullptr, "Pencere oluşturulamadı.", "Dubrik", MB_ICONERROR);
        return 0;
    }
    // A playback from the command line leaves the foreground where it is, for the macro's
    // first press.
    sys::ShowWindow(hwndMain, play ? SW_SHOWNOACTIVATE : SW_SHOW);
    sys::UpdateWindow(hwndMain);
    serveHandOvers(pipe, hwndMain);
    if (sys::WTSRegisterSessionNotification)
        sys::WTSRegisterSessionNotification(hwndMain, NOTIFY_FOR_THIS_SESSION);
    if (line.Run == CommandLine::Mode::Open) openMacroFile(line.File);
    if (play) {
        requested.Own = true;
        if (auto refused = playRequest(line)) {
            answerRequest(*refused);
            onClose(hwndMain);
        }
    }
    runMessageLoop();
    // The window waited for the playback as it closed; a message loop ended otherwise (a quit
    // message from elsewhere) gets the same wait here.
    stopReq.exchange(1);
    awaitPlaybackEnd(releaseWaitNs);
    // And what it could not let go of, now that the window and its hooks are gone.
    releaseLeftovers();
    answerRequest({ExitCode::StoppedByUser, "■ Oynatma durduruldu (Dubrik kapatıldı)", true});
    return exitCode;
}

}  // namespace dubrik

#if defined(_WIN32) && !defined(DUBRIK_NO_ENTRY)
extern "C" int __stdcall WinMain(void*, void*, char*, int) {
    return dubrik::runApp();
}
#endif
