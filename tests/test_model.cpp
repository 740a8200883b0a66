// A model-based test of the whole window: long random sequences of what a person at a real
// desktop can do, in any order, drive the real wndProc, commands and hook procedures through
// the fake window system. The playback task is replaced by one that the sequence steps by
// hand, so that its reports can arrive at any later step. Windows is played as it behaves on a
// real desktop, not as the fakes do by default: it refuses hooks and input, removes a hook
// without a word, loses a key's release, fills the message queue, changes the display and
// ends the session. After every step the window must agree with a small model of the three
// states. A failing sequence prints its seed and its
// steps, shortened where that is cheap, so that it can become a fixed case.
//
// DUBRIK_MODEL_SEQUENCES sets the number of sequences (default 5000), DUBRIK_MODEL_SEED the
// first seed (default 1 natively and 5001 under Windows, so that one run of all the tests
// tries 10000 different sequences).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <sstream>

#include "appfakes.h"
#include "fakes.h"
#include "main.h"
#include "play.h"
#include "record.h"
#include "testutil.h"

namespace dubrik {
namespace {

using test::ev;
using test::fake;
using test::wins;

enum class State { Idle, Recording, Playing };

State stateNow() {
    if (recording) return State::Recording;
    return playing.load() ? State::Playing : State::Idle;
}

const char* stateName(State s) {
    return s == State::Idle ? "Idle" : s == State::Recording ? "Recording" : "Playing";
}

// The hooks that a state needs: {mouse, keyboard}.
std::pair<bool, bool> hooksWhile(State s) {
    switch (s) {
        case State::Recording: return {true, true};
        case State::Playing: return {false, true};  // the keyboard hook for the stop keys
        default: return {false, false};
    }
}

// The decimal value of a text of digits, held at the limits of the signed 64-bit range; worked
// out on the text, independently of the program's parser.
int64_t digitsValue(const std::string& digits) {
    size_t i = digits.find_first_not_of('0');
    if (i == std::string::npos) return 0;
    std::string d = digits.substr(i);
    const std::string max = "9223372036854775807";
    if (d.size() > max.size() || (d.size() == max.size() && d > max)) return INT64_MAX;
    return std::stoll(d);
}

enum class Op {
    F9,  // A: 0, or 1/2 when the mouse/keyboard hook is refused
    F10,
    F11,         // A: 1 when the keyboard hook is refused
    Click,       // A: control identifier
    Type,        // A: idRepeat or idPause; Text: the digits
    Tick,        // the recording's status timer
    Key,         // A: virtual key; B: 1 press, 0 release; C: see keyLost, keyInjected
    Mouse,       // A: 0 another program's window, 1 the main window, 2 another own window;
                 // B: the action (see mouseActs)
    Deliver,     // the next posted message reaches the window
    Task,        // A: which playback task takes its next step
    Drop,        // A: the file (see fileFor); B: how many files
    CloseModal,  // A: 0 cancel, else the file chosen (see fileFor)
    Close,       // the window's close box
    Time,        // A quarters of a second pass, Windows takes input again, the running timers fire
    HookGone,    // Windows removes a hook without a word; A: 0 mouse, 1 keyboard
    Refuse,      // SendInput inserts nothing for its next A calls
    LogOff,      // A: 0 the session end is cancelled, 1 it ends; B: 1 a playback outlasts the wait
    Display,     // the virtual screen becomes layout A (see layouts)
    Speed,       // the speed list's entry A is chosen
};

// A key's release that the hook never sees (let go on the secure desktop, or while Windows
// had removed the hook); a key that another program synthesised, without our marker.
constexpr int keyLost = 1, keyInjected = 2;

struct Step {
    Op Kind;
    int A = 0;
    int B = 0;
    std::string Text;
    std::string Note;  // what happened, for the printout
    int C = 0;
};

struct MouseAct {
    UINT Message;
    int64_t Button;  // 0 for a wheel
    bool Press;
    DWORD Data;  // the high word of mouseData
    const char* Name;
};
const MouseAct mouseActs[] = {
    {WM_LBUTTONDOWN, 1, true, 0, "left down"},      {WM_LBUTTONUP, 1, false, 0, "left up"},
    {WM_RBUTTONDOWN, 2, true, 0, "right down"},     {WM_RBUTTONUP, 2, false, 0, "right up"},
    {WM_MBUTTONDOWN, 3, true, 0, "middle down"},    {WM_MBUTTONUP, 3, false, 0, "middle up"},
    {WM_XBUTTONDOWN, 4, true, XBUTTON1, "X1 down"}, {WM_XBUTTONUP, 4, false, XBUTTON1, "X1 up"},
    {WM_XBUTTONDOWN, 5, true, XBUTTON2, "X2 down"}, {WM_XBUTTONUP, 5, false, XBUTTON2, "X2 up"},
    {WM_MOUSEWHEEL, 0, false, 120, "wheel"},        {WM_MOUSEHWHEEL, 0, false, 0xFF88, "tilt"},
};
constexpr int mouseActCount = int(sizeof mouseActs / sizeof mouseActs[0]);

// The virtual screens a display change can bring: the recording's own, one that starts left
// of the primary monitor, a larger one.
const int layouts[][4] = {{0, 0, 1920, 1080}, {-1280, 0, 3200, 1080}, {0, 0, 2560, 1440}};

// What a playback warns of on screen `now` for a recording made on `stored`, written out here
// rather than taken from the program's own composer.
std::string layoutText(const std::array<int32_t, 4>& stored, const int* now) {
    if (stored[2] == 0) return "";
    if (now[2] != stored[2] || now[3] != stored[3])
        return "Dikkat: kayıt " + std::to_string(stored[2]) + "x" + std::to_string(stored[3]) +
               " ekranda yapılmış, şu an " + std::to_string(now[2]) + "x" + std::to_string(now[3]) +
               " — tıklamalar kayabilir.";
    if (now[0] != stored[0] || now[1] != stored[1])
        return "Dikkat: ekran düzeni kayıttakinden farklı — tıklamalar kayabilir.";
    return "";
}

const char* controlName(int id) {
    static const std::map<int, const char*> names = {
        {idRecord, "Kayıt"},           {idStop, "Durdur"},        {idPlay, "Oynat"},
        {idRepeat, "Tekrar sayısı"},   {idLoop, "sürekli"},       {idPause, "Tekrar arası"},
        {idMoves, "Fare hareketleri"}, {idTopmost, "hep üstte"},  {idOpen, "Aç…"},
        {idSave, "Farklı kaydet…"},    {idClear, "Kaydı temizle"}};
    auto it = names.find(id);
    return it == names.end() ? "?" : it->second;
}

std::string describe(const Step& s) {
    std::ostringstream o;
    switch (s.Kind) {
        case Op::F9:
            o << "F9" << (s.A == 1 ? " (the mouse hook is refused)" : "")
              << (s.A == 2 ? " (the keyboard hook is refused)" : "");
            break;
        case Op::F10: o << "F10"; break;
        case Op::F11: o << "F11" << (s.A == 1 ? " (the keyboard hook is refused)" : ""); break;
        case Op::Click: o << "click \"" << controlName(s.A) << "\""; break;
        case Op::Type: o << "type \"" << s.Text << "\" into \"" << controlName(s.A) << "\""; break;
        case Op::Tick: o << "status timer tick"; break;
        case Op::Key:
            o << (s.C & keyInjected ? "injected key " : "key ") << s.A << (s.B ? " down" : " up")
              << (s.C & keyLost ? " (never reaches the hook)" : "");
            break;
        case Op::Mouse:
            o << mouseActs[s.B].Name << " on "
              << (s.A == 0   ? "another program"
                  : s.A == 1 ? "the main window"
                             : "an own dialog");
            break;
        case Op::Deliver: o << "deliver"; break;
        case Op::Task: o << "playback task " << s.A << " steps"; break;
        case Op::Drop: o << "drop " << s.B << " file(s), first kind " << s.A; break;
        case Op::CloseModal: o << "close the modal window with choice " << s.A; break;
        case Op::Close: o << "close the window"; break;
        case Op::Time: o << s.A * 250 << " ms pass"; break;
        case Op::HookGone:
            o << "Windows removes the " << (s.A ? "keyboard" : "mouse") << " hook";
            break;
        case Op::Refuse: o << "SendInput refuses its next " << s.A << " calls"; break;
        case Op::LogOff:
            o << (s.A ? "the session ends" : "a session end is cancelled")
              << (s.A && s.B ? " (the playback outlasts the wait)" : "");
            break;
        case Op::Display:
            o << "the display becomes " << layouts[s.A][2] << "x" << layouts[s.A][3] << " at "
              << layouts[s.A][0];
            break;
        case Op::Speed: o << "choose speed " << s.A; break;
    }
    if (!s.Note.empty()) o << ": " << s.Note;
    return o.str();
}

struct Failure {
    std::string What;
};

// A playback task stepped by hand: the same passes, reports, stops and hand-over as the real
// one (see playLoop), one event a step.
struct Task {
    enum Phase { LeadIn, Running, Ended, Reported, Delivered } At = LeadIn;
    std::shared_ptr<const EventList> Events;
    playOpts Opts;
    int64_t Pass = 1;
    size_t J = 0;
    StopReason Reason = StopReason::None;
    held Held;
    // Read from the controls by the model when the playback started, for its progress text.
    bool Loop = false;
    int64_t Repeat = 1;
};

struct Posted {
    size_t Task;
    UINT Message;
    WPARAM W;
    LPARAM L;
};

class Model;
Model* model = nullptr;  // for the fake procedures, which carry no context

HHOOK(DUBRIK_WINAPI* fakeHook)(int, HOOKPROC, HINSTANCE, DWORD) = nullptr;

class Model {
   public:
    Model(const test::ScratchDir& dir, uint64_t seed, const std::vector<Step>* script)
        : dir_(dir), rng_(seed), script_(script), withMacro_(seed % 2 == 0) {}

    std::vector<Step> Log;

    // Runs one whole sequence; a broken rule throws Failure.
    void run(size_t length) {
        reset();
        create();
        check();
        for (size_t n = 0; n < length && !closed_; ++n) {
            std::optional<Step> s = next(false);
            if (!s) break;
            if (!applicable(*s, false)) continue;
            perform(*s);
        }
        if (!closed_) perform(Step{Op::Close});
        // A window closed, or a session ended, inside a modal loop: what followed the loop
        // must not have put a hook back.
        expect(!fake().MouseHooked && !fake().KbdHooked, "no hook outlives the window");
    }

   private:
    // --- drawing steps ---

    std::optional<Step> next(bool inModal) {
        if (script_) {
            if (pos_ >= script_->size()) return std::nullopt;
            Step s = (*script_)[pos_++];
            s.Note.clear();
            return s;
        }
        return draw(inModal);
    }

    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }

    Step draw(bool inModal) {
        if (inModal && (pick(4) == 0 || modalSteps_ > 12)) return Step{Op::CloseModal, pick(5)};
        for (;;) {
            const int c = pick(22);
            // The controls of the main window take no input while a modal window is open.
            if (inModal && c >= 10 && c <= 13) continue;
            switch (c) {
                case 0: return Step{Op::F9, pick(6) == 0 ? 1 + pick(2) : 0};
                case 1: return Step{Op::F10};
                case 2: return Step{Op::F11, pick(6) == 0 ? 1 : 0};
                case 3: return Step{Op::Tick};
                case 4: {
                    const int keys[] = {'A',        0x10,       int(VK_ESCAPE), int(VK_ESCAPE),
                                        int(VK_F9), int(VK_F10)};
                    Step s{Op::Key, keys[pick(6)], pick(3) != 0};
                    if (pick(5) == 0) s.C = keyInjected;
                    if (!s.B && pick(4) == 0) s.C = keyLost;
                    return s;
                }
                case 5: return Step{Op::Mouse, pick(3), pick(mouseActCount)};
                case 6:
                case 7:
                    if (!queue_.empty()) return Step{Op::Deliver};
                    break;
                case 8:
                case 9: {
                    std::vector<int> live;
                    for (size_t i = 0; i < tasks_.size(); ++i)
                        if (tasks_[i].At < Task::Reported) live.push_back(int(i));
                    if (!live.empty()) return Step{Op::Task, live[size_t(pick(int(live.size())))]};
                    break;
                }
                case 10:
                case 11: {
                    std::vector<int> on;
                    for (int id : {idRecord, idStop, idPlay, idLoop, idMoves, idTopmost, idOpen,
                                   idSave, idClear})
                        if (enabled(id)) on.push_back(id);
                    if (!on.empty()) return Step{Op::Click, on[size_t(pick(int(on.size())))]};
                    break;
                }
                case 12: {
                    if (pick(3) == 0) return Step{Op::Speed, pick(int(speedCount()))};
                    Step s{Op::Type, pick(2) ? idRepeat : idPause};
                    s.Text = std::string(size_t(pick(3)), '0');
                    for (int n = pick(26); n > 0; --n) s.Text += char('0' + pick(10));
                    return s;
                }
                case 13:
                    if (pick(3) == 0) return Step{Op::Drop, 1 + pick(4), 1 + pick(2)};
                    break;
                case 14:
                case 15: return Step{Op::Time, 1 + pick(4)};
                case 16: return Step{Op::HookGone, pick(2)};
                case 17:
                    if (pick(2) == 0) return Step{Op::Refuse, 1 + pick(6)};
                    break;
                case 18:
                    if (pick(8) == 0) return Step{Op::LogOff, pick(2), pick(3) == 0};
                    break;
                case 19:
                    if (pick(2) == 0) return Step{Op::Display, pick(3)};
                    break;
                case 20:
                    if (pick(40) == 0) return Step{Op::Close};
                    break;
                default: break;
            }
        }
    }

    bool enabled(int id) { return wins().Controls[ctrl(id)].Enabled; }
    size_t speedCount() { return std::max<size_t>(1, wins().Controls[ctrl(idSpeed)].Items.size()); }

    // Whether a step can happen now; a replayed step that cannot is left out.
    bool applicable(const Step& s, bool inModal) {
        switch (s.Kind) {
            case Op::Click: return !inModal && enabled(s.A);
            case Op::Type: return !inModal && enabled(s.A);
            case Op::Speed: return !inModal && enabled(idSpeed);
            case Op::Drop: return !inModal;
            case Op::CloseModal: return inModal;
            case Op::Deliver: return !queue_.empty();
            case Op::Task:
                return s.A >= 0 && size_t(s.A) < tasks_.size() &&
                       tasks_[size_t(s.A)].At < Task::Reported;
            default: return true;
        }
    }

    // --- the world ---

    std::string fileFor(int kind) const {
        switch (kind) {
            case 1: return dir_.path("iyi.dubrik");
            case 2: return dir_.path("bozuk.dubrik");
            case 3: return dir_.path("yok.dubrik");
            default: return dir_.path("R&D kayıt.dubrik");
        }
    }

    void reset() {
        test::resetFake();
        wins() = test::FakeWindows{};
        wins().WhileBoxOpen = [] { model->modal(nullptr); };
        recording = false;
        mouseHook = kbdHook = nullptr;
        clearEvents(recEvents);
        stopKeyDown.fill(false);
        escDown_ = f10Down_ = false;
        swallowed.fill(false);
        playing.exchange(0);
        stopReq.exchange(0);
        progressPending.exchange(0);
        unreportedPlays = 0;
        modalDepth = 0;
        warningOfPlayback = false;
        unreleased = held{};
        takeHandedOver();
        cfg = Settings{};
        curMacro.reset();
        curName.clear();
        warning.clear();
        statusColor = 0;
        removeFile(settingsPath());
        removeFile(lastPath());
        writeFiles();
        if (withMacro_) {
            curMacro = LoadMacro(fileFor(1)).M;
            curName = "son kayıt";
        }
        // Some sequences run with a message queue that holds only a few messages, some with
        // hotkeys that another program holds.
        queueLimit_ = pick(3) == 0 ? 1 + pick(3) : -1;
        fake().QueueLimit = queueLimit_;
        if (pick(6) == 0)
            for (int vk : {int(VK_F9), int(VK_F10), int(VK_F11)})
                if (pick(2) == 0) wins().FailingHotkeys.push_back(vk);
    }

    // The files that the dialogs and drops choose from, the same at the start of every
    // sequence (a save in an earlier one may have replaced them).
    void writeFiles() {
        Macro good;
        good.Version = 1;
        good.Screen = {0, 0, 1920, 1080};
        good.Events = std::make_shared<EventList>(
            EventList{ev("move", 0, 5, 5), ev("kdown", 3, 0, 0, 0, 0x10), ev("down", 5, 9, 9, 1),
                      ev("kdown", 8, 0, 0, 0, 'A'), ev("kup", 9, 0, 0, 0, 'A')});
        if (SaveMacro(fileFor(1), good) || SaveMacro(fileFor(4), good)) fail("cannot write");
        test::writeAll(fileFor(2), "{\"version\":1,\"events\":[{\"t\":0,");
    }

    void create() {
        wndProc(fake().OwnWindow, WM_CREATE, 0, 0);
        for (int vk : wins().FailingHotkeys) {
            const std::string name = "F" + std::to_string(vk - int(VK_F9) + 9);
            expect(warning.find(name) != std::string::npos,
                   "a hotkey another program holds is named in the warning");
        }
    }

    bool hotkeyFails(int vk) const {
        const auto& f = wins().FailingHotkeys;
        return std::find(f.begin(), f.end(), vk) != f.end();
    }

    void fail(const std::string& what) { throw Failure{what}; }
    void expect(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }

    // --- performing steps ---

    void perform(Step s) {
        Log.push_back(s);
        const size_t at = Log.size() - 1;
        apply(s);
        Log[at].Note = s.Note;
        afterStep();
    }

    void afterStep() {
        if (recording && !wasRecording_) {
            captured_ = 0;
            leftOut_.fill(false);
            showsPlayback_ = false;
        }
        wasRecording_ = recording;
        if (!closed_) check();
    }

    void apply(Step& s) {
        const State before = stateNow();
        const bool underModal = modalOpen_ > 0;
        switch (s.Kind) {
            case Op::F9: {
                if (hotkeyFails(int(VK_F9))) {
                    s.Note = "the hotkey never comes";
                    break;
                }
                fake().RefuseMouseHook = s.A == 1;
                fake().RefuseKbdHook = s.A == 2;
                const Settings want = fromControls();
                const size_t boxes = wins().Boxes.size();
                // Every hook is installed afresh, so a refusal always counts.
                const bool refused = s.A != 0;
                // No hook is left to keep the releases of the stop keys (the message box that
                // follows lets other steps happen before F9 returns).
                if (s.A == 2 && !underModal && before == State::Idle) forgetStopKeys_();
                wndProc(hwndMain, WM_HOTKEY, hkRecord, 0);
                fake().RefuseMouseHook = fake().RefuseKbdHook = false;
                if (underModal || before != State::Idle || closed_) break;
                if (refused) {
                    expect(!recording && wins().Boxes.size() == boxes + 1,
                           "a refused hook is reported in a message box");
                } else {
                    expect(recording, "F9 in Idle starts a recording");
                    expect(mouseAlive_ && kbdAlive_, "a recording puts in hooks that work");
                    settingsRead(want);
                }
                break;
            }
            case Op::F10: {
                if (hotkeyFails(int(VK_F10))) {
                    s.Note = "the hotkey never comes";
                    break;
                }
                const size_t count = captured_;
                wndProc(hwndMain, WM_HOTKEY, hkStop, 0);
                if (before == State::Recording) stopped(count);
                if (before == State::Playing) expect(stopReq.load() == 1, "F10 asks to stop");
                break;
            }
            case Op::F11:
                if (hotkeyFails(int(VK_F11))) {
                    s.Note = "the hotkey never comes";
                    break;
                }
                play(before, underModal, s.A == 1, [] { wndProc(hwndMain, WM_HOTKEY, hkPlay, 0); });
                break;
            case Op::Click: click(s.A, before); break;
            case Op::Type: wins().Controls[ctrl(s.A)].Text = s.Text; break;
            case Op::Speed: wins().Controls[ctrl(idSpeed)].Sel = s.A; break;
            case Op::Tick:
                wndProc(hwndMain, WM_TIMER, timerRec, 0);
                if (recording)
                    expect(
                        status().rfind(
                            "● Kaydediliyor… " + std::to_string(recEvents.Count) + " olay", 0) == 0,
                        "a tick shows the count of the recording");
                break;
            case Op::Key: key(s); break;
            case Op::Mouse: mouse(s); break;
            case Op::Deliver: deliver(s); break;
            case Op::Task: stepTask(size_t(s.A)); break;
            case Op::Drop: drop(s, before); break;
            case Op::Close: close(); break;
            case Op::CloseModal: break;
            case Op::Time: time(s); break;
            case Op::HookGone:
                if (s.A == 0 && fake().MouseHooked) mouseAlive_ = false;
                if (s.A == 1 && fake().KbdHooked) kbdAlive_ = false;
                break;
            case Op::Refuse:
                fake().RefuseFrom = fake().SendCalls + 1;
                fake().RefuseCount = s.A;
                break;
            case Op::LogOff: logOff(s, before); break;
            case Op::Display: display(s); break;
        }
        if (underModal && !closed_)
            expect(stateNow() == modalState_.back(),
                   std::string("under a modal window the state stays ") +
                       stateName(modalState_.back()) + ", now " + stateName(stateNow()));
    }

    std::string text(int id) { return wins().Controls[ctrl(id)].Text; }
    const std::string& status() { return wins().Controls[hwndStatus].Text; }
    bool hasEvents() const { return curMacro && curMacro->Events && !curMacro->Events->empty(); }

    // The six options as the controls show them, read here independently of readSettings:
    // both numbers held at their limits, a repeat below 1 taken as 1.
    Settings fromControls() {
        Settings s;
        s.Repeat = std::max<int64_t>(1, digitsValue(text(idRepeat)));
        s.PauseSec = digitsValue(text(idPause));
        s.Loop = wins().Controls[ctrl(idLoop)].Checked != 0;
        s.RecMoves = wins().Controls[ctrl(idMoves)].Checked != 0;
        s.Topmost = wins().Controls[ctrl(idTopmost)].Checked != 0;
        s.SpeedIdx = wins().Controls[ctrl(idSpeed)].Sel;
        return s;
    }

    static std::string differences(const Settings& got, const Settings& want) {
        std::ostringstream o;
        auto one = [&o](const char* name, int64_t g, int64_t w) {
            if (g != w) o << " " << name << " " << g << " instead of " << w;
        };
        one("repeat", got.Repeat, want.Repeat);
        one("loop", got.Loop, want.Loop);
        one("speed", got.SpeedIdx, want.SpeedIdx);
        one("pause", got.PauseSec, want.PauseSec);
        one("moves", got.RecMoves, want.RecMoves);
        one("topmost", got.Topmost, want.Topmost);
        return o.str();
    }

    // The controls were read into the settings.
    void settingsRead(const Settings& want) {
        const std::string d = differences(cfg, want);
        expect(d.empty(), "the options read from the controls differ:" + d);
    }

    // The settings file holds what the controls showed.
    void settingsWritten(const Settings& want, const char* when) {
        const std::string d = differences(LoadSettings(settingsPath()), want);
        expect(d.empty(), std::string("the options written ") + when + " differ:" + d);
    }

    void stopped(size_t count) {
        expect(!recording, "F10 ends the recording");
        if (count == 0) {
            expect(status() == "Kayıt boş — hiçbir işlem yakalanmadı", "an empty recording");
            return;
        }
        forgetStopKeys_();  // the last recording is written with no hook in place
        expect(hasEvents() && curMacro->Events->size() == count,
               "the recording of " + std::to_string(count) + " events is the macro");
        auto last = LoadMacro(lastPath());
        expect(!last.Err && last.M->Events->size() == count,
               "the last recording is written with its " + std::to_string(count) + " events");
    }

    // Whether Windows would refuse one of the releases that the last playback left, were they
    // tried now: each key and button is one SendInput call.
    static bool leftoversRefused() {
        held left = unreleased;
        const held handed = takeHandedOver();
        handOverHeld(handed);
        adoptHeld(left, handed);
        int calls = int(left.keys.size());
        for (const auto& b : left.buttons) calls += b.has_value();
        const test::FakeSystem& f = fake();
        for (int c = f.SendCalls + 1; c <= f.SendCalls + calls; ++c)
            if (f.RefuseFrom > 0 && c >= f.RefuseFrom && c < f.RefuseFrom + f.RefuseCount)
                return true;
        return false;
    }

    template <class F>
    void play(State before, bool underModal, bool refuseKbd, F press) {
        const Settings want = fromControls();
        const bool could = hasEvents();
        const size_t tasks = tasks_.size();
        const int* screen = fake().Metrics;
        const bool stuck = leftoversRefused();
        fake().RefuseKbdHook = refuseKbd;
        press();
        fake().RefuseKbdHook = false;
        if (underModal || before != State::Idle || !could) {
            expect(tasks_.size() == tasks, "Play starts nothing here");
            return;
        }
        if (stuck) {
            expect(tasks_.size() == tasks && playing.load() == 0 && warning == inputRefusedWarning,
                   "Play starts nothing while Windows refuses to let go of the last playback's "
                   "keys, and says so");
            return;
        }
        expect(playing.load() == 1 && tasks_.size() == tasks + 1, "Play in Idle starts a playback");
        forgetStopKeys_();  // every playback starts with its own stop keys
        escRefused_ = refuseKbd;
        showsPlayback_ = true;
        tasks_.back().Loop = want.Loop;
        tasks_.back().Repeat = want.Repeat;
        settingsRead(want);
        settingsWritten(want, "at Play");
        const std::string layout = layoutText(curMacro->Screen, screen);
        if (refuseKbd) {
            expect(!fake().KbdHooked && warning == escWontStopWarning,
                   "a playback whose Esc watch was refused says so");
        } else {
            expect(fake().KbdHooked && kbdAlive_, "a playback puts in a keyboard hook that works");
            if (!layout.empty())
                expect(warning == layout, "Play warns of another screen: \"" + warning + "\"");
            else
                expect(warning != escWontStopWarning && warning != inputRefusedWarning,
                       "the warning of the last playback is gone at the next");
        }
    }

    void click(int id, State before) {
        auto& c = wins().Controls[ctrl(id)];
        if (id == idLoop || id == idMoves || id == idTopmost) c.Checked = c.Checked ? 0 : 1;
        if (id == idPlay) {
            play(before, false, false, [id] { wndProc(hwndMain, WM_COMMAND, WPARAM(id), 0); });
            return;
        }
        const Settings want = fromControls();
        const bool couldClear = before == State::Idle && modalOpen_ == 0 && hasEvents();
        const size_t count = captured_;
        wndProc(hwndMain, WM_COMMAND, WPARAM(id), 0);
        if (id == idStop && before == State::Recording) stopped(count);
        if (id == idRecord && recording) settingsRead(want);
        if (id == idClear && couldClear) forgetStopKeys_();  // the file is removed hook-free
    }

    void syncQueue() { fake().Pending = int(queue_.size()); }
    bool queueFull() const { return queueLimit_ >= 0 && int(queue_.size()) >= queueLimit_; }

    void key(Step& s) {
        if (!fake().KbdHooked || !kbdAlive_) {
            s.Note = "no hook sees it";
            return;
        }
        if (s.C & keyLost) {
            s.Note = "lost";
            return;
        }
        const bool injected = s.C & keyInjected;
        KBDLLHOOKSTRUCT k{};
        k.VkCode = DWORD(s.A);
        if (injected) k.Flags = LLKHF_INJECTED;  // and no marker of ours
        const bool wasPlaying = playing.load() != 0;
        // A physical Esc or F10 pressed during a playback is kept from every other program,
        // and so are its repeats and its release, whenever they come.
        bool consumed = false;
        if (!injected && (s.A == int(VK_ESCAPE) || s.A == int(VK_F10))) {
            const size_t i = s.A == int(VK_ESCAPE) ? 0 : 1;
            bool& down = i == 0 ? escDown_ : f10Down_;
            if (s.B && wasPlaying) down = true;
            if (s.B && down) seenMs_[i] = fake().TickMs;
            consumed = down;
            if (!s.B) down = false;
        }
        const bool upDue = consumed && !s.B && !wasPlaying && !recording;
        const bool full = queueFull();
        syncQueue();
        const size_t posted = fake().Posted.size();
        const LRESULT result =
            kbdProc(0, s.B ? WM_KEYDOWN : WM_KEYUP, reinterpret_cast<LPARAM>(&k));
        expect((result != 0) == consumed, "only a physical stop key is kept, with its release");
        if (fake().Posted.size() > posted) {
            expect(fake().Posted.back().Message == msgStopKeyUp && upDue,
                   "the release of a kept stop key after the playback lets the hook go");
            queue_.push_back({noTask, msgStopKeyUp, 0, 0});
        } else {
            expect(!upDue || full, "the release of a kept stop key is posted");
            if (upDue) upLost_ = true;
        }
        syncQueue();
        if (recording && !consumed && (s.A < int(VK_F9) || s.A > int(VK_F11))) ++captured_;
        if (wasPlaying && s.B && s.A == int(VK_ESCAPE) && !injected)
            expect(stopReq.load() == 1, "a physical Esc asks the playback to stop");
        if (recording)
            expect(recEvents.Count == captured_,
                   injected ? "a key another program synthesised is recorded"
                            : "the recording captures the key");
    }

    void mouse(Step& s) {
        if (!fake().MouseHooked || !mouseAlive_) {
            s.Note = "no hook sees it";
            return;
        }
        const MouseAct& act = mouseActs[s.B];
        const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
        const uintptr_t under[] = {0x9000, own + 1, own + 0x200};
        fake().WindowUnderPoint = reinterpret_cast<HWND>(under[s.A]);
        MSLLHOOKSTRUCT m{};
        m.Pt = {100 + s.A, 200};
        m.MouseData = act.Data << 16;
        mouseProc(0, act.Message, reinterpret_cast<LPARAM>(&m));
        if (!recording) return;
        const bool ownWindow = s.A != 0;
        const size_t before = captured_;
        if (act.Button == 0) {
            if (!ownWindow) ++captured_;
        } else if (act.Press && ownWindow) {
            leftOut_[size_t(act.Button)] = true;
        } else if (!act.Press && leftOut_[size_t(act.Button)]) {
            leftOut_[size_t(act.Button)] = false;
        } else {
            ++captured_;
        }
        expect(recEvents.Count == captured_,
               "a press or turn on an own window is left out of the recording, with its release");
        if (act.Button != 0 && captured_ > before) {
            const Event& e = recEvents.Last->Items[recEvents.Last->Used - 1];
            expect(e.Btn == act.Button, "the recorded button is the one pressed");
        }
    }

    void deliver(Step& s) {
        Posted p = queue_.front();
        queue_.pop_front();
        syncQueue();
        if (p.Task == noTask) {
            s.Note = "msgStopKeyUp";
            wndProc(hwndMain, p.Message, p.W, p.L);
            return;
        }
        s.Note = (p.Message == msgDone ? "msgDone(" : "msgProgress(") + std::to_string(p.W) + ", " +
                 std::to_string(p.L) + ") of playback " + std::to_string(p.Task);
        Task& t = tasks_[p.Task];
        const bool latestShown = p.Task + 1 == tasks_.size() && earlierDelivered();
        const bool wasPlaying = playing.load() != 0;
        wndProc(hwndMain, p.Message, p.W, p.L);
        if (p.Message == msgProgress) {
            expect(progressPending.load() == 0, "a handled report lets the next one be posted");
            if (latestShown && wasPlaying) {
                const std::string want = "▶ Oynatılıyor — tekrar " + std::to_string(p.W) + "/" +
                                         (t.Loop ? "∞" : std::to_string(t.Repeat)) + " · olay " +
                                         std::to_string(p.L) + "/" +
                                         std::to_string(t.Events->size());
                expect(status() == want,
                       "progress shows \"" + status() + "\", not \"" + want + "\"");
            }
            return;
        }
        t.At = Task::Delivered;
        if (!allDelivered() || recording) return;
        const bool stopped = t.Reason != StopReason::None;
        expect(status() == (stopped ? "■ Oynatma durduruldu" : "✓ Oynatma bitti"),
               std::string("the end of a playback that ") + (stopped ? "was stopped" : "ran out") +
                   " shows \"" + status() + "\"");
        if (t.Reason == StopReason::Refused)
            expect(warning == inputRefusedWarning, "refused input is reported");
    }

    bool earlierDelivered() const {
        for (size_t i = 0; i + 1 < tasks_.size(); ++i)
            if (tasks_[i].At != Task::Delivered) return false;
        return true;
    }

    // The task's posts meet the same bounded queue as every other message.
    bool post(size_t task, UINT msg, WPARAM w, LPARAM l) {
        if (closed_) return false;
        if (queueFull()) return false;
        queue_.push_back({task, msg, w, l});
        syncQueue();
        return true;
    }

    void report(size_t i, int64_t pass, size_t sent) {
        if (progressPending.exchange(1) != 0) return;
        if (!post(i, msgProgress, WPARAM(pass), LPARAM(sent))) progressPending.exchange(0);
    }

    void stepTask(size_t i) {
        Task& t = tasks_[i];
        if (t.At == Task::Ended) {
            // The end report is posted again every 15 ms until it goes, while the window is.
            if (closed_ || post(i, msgDone, WPARAM(t.Reason), 0)) t.At = Task::Reported;
            return;
        }
        const screenBox box = virtualScreen();
        if (stopReq.load() != 0) return endTask(i, StopReason::User);
        if (t.At == Task::LeadIn) {
            report(i, t.Pass, 0);
            t.At = Task::Running;
            return;
        }
        if (!t.Held.send(box, (*t.Events)[t.J])) return endTask(i, StopReason::Refused);
        if (t.J % 25 == 0) report(i, t.Pass, t.J + 1);
        if (++t.J < t.Events->size()) return;
        t.Held.releaseAll(box);
        if (!(t.Opts.Loop || t.Pass < t.Opts.Repeat)) return endTask(i, StopReason::None);
        ++t.Pass;
        t.J = 0;
        report(i, t.Pass, 0);
    }

    void endTask(size_t i, StopReason reason) {
        Task& t = tasks_[i];
        const screenBox box = virtualScreen();
        t.Held.releaseAll(box);
        t.Held.releaseAll(box);
        handOverHeld(t.Held);
        t.Held = held{};
        t.Reason = reason;
        t.At = Task::Ended;
        playing.exchange(0);
    }

    // Every key and button pressed has been released again, of all input Windows took.
    void nothingHeld(const std::string& when) {
        std::map<int, bool> down;
        for (const KEYBDINPUT& k : fake().Keys) down[k.Vk] = !(k.Flags & KEYEVENTF_KEYUP);
        const std::pair<DWORD, DWORD> buttons[] = {{MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},
                                                   {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
                                                   {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP}};
        for (const MOUSEINPUT& m : fake().Mice) {
            for (size_t b = 0; b < 3; ++b) {
                if (m.Flags & buttons[b].first) down[-1 - int(b)] = true;
                if (m.Flags & buttons[b].second) down[-1 - int(b)] = false;
            }
            if (m.Flags & MOUSEEVENTF_XDOWN) down[-3 - int(m.MouseData)] = true;
            if (m.Flags & MOUSEEVENTF_XUP) down[-3 - int(m.MouseData)] = false;
        }
        for (auto [what, isDown] : down)
            expect(!isDown, "input " + std::to_string(what) + " is still held " + when);
    }

    bool allDelivered() const {
        for (const Task& t : tasks_)
            if (t.At != Task::Delivered) return false;
        return true;
    }

    // Time passes: the window's timers that run fire once each.
    void time(Step& s) {
        fake().TickMs += uint64_t(s.A) * 250;
        // Whatever made Windows refuse input (a locked screen, a consent prompt) has passed.
        fake().RefuseCount = 0;
        if (fake().Timers.count(timerStopKey)) {
            wndProc(hwndMain, WM_TIMER, timerStopKey, 0);
            bool* downs[] = {&escDown_, &f10Down_};
            for (size_t i = 0; i < 2; ++i)
                if (*downs[i] && fake().TickMs - seenMs_[i] >= 1000) *downs[i] = false;
            if (!escDown_ && !f10Down_) upLost_ = false;
        }
        if (fake().Timers.count(timerRelease)) wndProc(hwndMain, WM_TIMER, timerRelease, 0);
        // Now that Windows takes input again, once no hook of ours is in place nothing a
        // playback pressed stays down.
        if (fake().MouseHooked || fake().KbdHooked || !allDelivered()) return;
        const held left = takeHandedOver();
        handOverHeld(left);
        expect(left.empty() && unreleased.empty(),
               "what Windows refused to release is released once it takes input again");
        nothingHeld("after Windows took input again");
    }

    void display(const Step& s) {
        std::copy(layouts[s.A], layouts[s.A] + 4, fake().Metrics);
        const std::string before = warning;
        wndProc(hwndMain, WM_DISPLAYCHANGE, 0, 0);
        const std::string want =
            playing.load() && curMacro ? layoutText(curMacro->Screen, layouts[s.A]) : "";
        if (!want.empty())
            expect(warning == want, "a display change during a playback warns \"" + want + "\"");
        else
            expect(warning == before, "a display change leaves the warning alone here");
    }

    void logOff(Step& s, State before) {
        const LRESULT agreed = wndProc(hwndMain, WM_QUERYENDSESSION, 0, 0);
        expect(agreed == 1 && stopReq.load() == 1, "the session may end; a playback stops");
        // Outside a recording the hooks go at once: the stopping playback's releases must not
        // wait for this thread, which may be held up in the end of the session.
        if (!recording) {
            expect(!fake().MouseHooked && !fake().KbdHooked,
                   "the query of a session end lets the hooks go");
            escRefused_ = true;
            forgetStopKeys_();
        }
        if (s.A == 0) {
            wndProc(hwndMain, WM_ENDSESSION, 0, 0);
            expect(stateNow() == before || (before == State::Playing && stateNow() == State::Idle),
                   "a cancelled session end changes nothing");
            return;
        }
        // The user chose to log off at the desktop: Windows takes input again.
        fake().RefuseCount = 0;
        const Settings want = fromControls();
        const size_t count = recording ? captured_ : 0;
        outlasts_ = s.B != 0;
        wndProc(hwndMain, WM_ENDSESSION, 1, 0);
        closed_ = true;
        expect(!fake().MouseHooked && !fake().KbdHooked, "no hook outlives the session");
        expect(!recording, "the session's end ends the recording");
        if (count > 0) {
            auto last = LoadMacro(lastPath());
            expect(!last.Err && last.M->Events->size() == count,
                   "the session's end keeps the recording of " + std::to_string(count) + " events");
        }
        settingsWritten(want, "at the end of the session");
        for (size_t i = 0; i < tasks_.size(); ++i)
            while (tasks_[i].At < Task::Ended) stepTask(i);
        nothingHeld("after the session ended");
        queue_.clear();
    }

    // The window's bounded wait for the playback at close and at the end of the session: the
    // task ends within it, or (outlasts_) later.
    static void awaitEnd(int64_t ns) {
        Model& m = *model;
        if (ns > 2'000'000'000) m.fail("the wait for the playback is bounded by 2 s");
        if (m.outlasts_) return;
        for (size_t i = 0; i < m.tasks_.size(); ++i)
            while (m.tasks_[i].At < Task::Ended) m.stepTask(i);
    }

    void drop(Step& s, State before) {
        wins().Dropped.clear();
        for (int n = 0; n < s.B; ++n) wins().Dropped.push_back(*u16(fileFor(n == 0 ? s.A : 1)));
        const bool idleWindow = before == State::Idle && allDelivered() && modalOpen_ == 0;
        const auto events = curMacro ? curMacro->Events : nullptr;
        const std::string statusBefore = status();
        const size_t boxes = wins().Boxes.size();
        const int finished = wins().DropsFinished;
        wndProc(hwndMain, WM_DROPFILES, reinterpret_cast<WPARAM>(test::fakeDrop()), 0);
        expect(wins().DropsFinished == finished + 1, "every drop is finished");
        if (!idleWindow) {
            expect((curMacro ? curMacro->Events : nullptr) == events && status() == statusBefore,
                   "a drop outside Idle does nothing");
            return;
        }
        if (s.A == 1 || s.A == 4) {
            expect(status() == "Kayıt yüklendi" && curName == baseName(fileFor(s.A)),
                   "a dropped macro file opens");
        } else {
            expect(wins().Boxes.size() == boxes + 1 &&
                       wins().Boxes.back().rfind("Kayıt açılamadı: ", 0) == 0,
                   "a dropped file that cannot be opened is reported as Open reports it");
        }
    }

    void close() {
        static bool destroyed;
        destroyed = false;
        sys::DestroyWindow = [](HWND h) -> BOOL {
            destroyed = true;
            fake().Timers.clear();  // destroying a window ends its timers
            wndProc(h, WM_DESTROY, 0, 0);
            return 1;
        };
        // The user is at the desktop to close the window: Windows takes input again.
        fake().RefuseCount = 0;
        const Settings want = fromControls();
        forgetStopKeys_();
        wndProc(hwndMain, WM_CLOSE, 0, 0);
        closed_ = true;
        expect(destroyed && !recording && stopReq.load() == 1, "closing ends everything");
        expect(!fake().MouseHooked && !fake().KbdHooked, "no hook outlives the window");
        settingsRead(want);
        settingsWritten(want, "at close");
        for (size_t i = 0; i < tasks_.size(); ++i)
            while (tasks_[i].At < Task::Ended) stepTask(i);
        nothingHeld("after the window closed");
        queue_.clear();
    }

    // The task that the window starts in place of the real one.
    static bool startTask(HWND, std::shared_ptr<const EventList> events, playOpts opts) {
        stopReq.exchange(0);
        progressPending.exchange(0);
        playing.exchange(1);
        Task t;
        t.Events = std::move(events);
        t.Opts = opts;
        model->tasks_.push_back(std::move(t));
        return true;
    }

    // Every hook put in works until Windows removes it.
    static HHOOK DUBRIK_WINAPI hook(int id, HOOKPROC proc, HINSTANCE self, DWORD thread) {
        HHOOK h = fakeHook(id, proc, self, thread);
        if (h && model) (id == WH_MOUSE_LL ? model->mouseAlive_ : model->kbdAlive_) = true;
        return h;
    }

   public:
    static void install() {
        beginPlayback = startTask;
        awaitPlaybackEnd = awaitEnd;
        fakeHook = sys::SetWindowsHookExW;
        sys::SetWindowsHookExW = hook;
        sys::GetOpenFileNameW = [](OPENFILENAMEW* o) -> BOOL { return model->modal(o); };
        sys::GetSaveFileNameW = [](OPENFILENAMEW* o) -> BOOL { return model->modal(o); };
    }

    // A file dialog (or a message box, without a record) is open: other steps happen until
    // it is closed, or until the window closes under it. Returns the dialog's result.
    BOOL modal(OPENFILENAMEW* dialog) {
        ++modalOpen_;
        modalState_.push_back(stateNow());
        const int savedSteps = modalSteps_;
        modalSteps_ = 0;
        int choice = 0;
        while (!closed_) {
            std::optional<Step> s = next(true);
            if (!s) break;
            if (!applicable(*s, true)) continue;
            if (s->Kind == Op::CloseModal) {
                Log.push_back(*s);
                choice = s->A;
                break;
            }
            ++modalSteps_;
            perform(*s);
        }
        modalSteps_ = savedSteps;
        modalState_.pop_back();
        --modalOpen_;
        if (!dialog || choice == 0 || closed_) return 0;
        const bool save = dialog->Flags & OFN_OVERWRITEPROMPT;
        std::string path = fileFor(choice);
        if (save && (choice == 2 || choice == 3)) path = dir_.path("yok/kayıt.dubrik");
        if (save) forgetStopKeys_();  // no hook while the file is written
        auto w = *u16(path);
        std::copy(w.begin(), w.end(), dialog->LpstrFile);
        dialog->LpstrFile[w.size()] = 0;
        return 1;
    }

   private:
    // --- the rules ---

    void check() {
        const State s = stateNow();
        const auto& f = fake();
        const auto& hooks = hooksWhile(s);
        std::string pattern;
        for (int id = idRecord; id <= idClear; ++id) pattern += enabled(id) ? '1' : '0';
        static const std::string busy = "010000001000";
        for (HWND h : {hwndStatus, hwndInfo}) {
            const test::Control& c = wins().Controls[h];
            if (c.Text.find('&') != std::string::npos && !(c.Style & SS_NOPREFIX))
                fail("\"" + c.Text + "\" is shown with a mnemonic");
        }
        if (progressPending.load() != 0) {
            bool queued = false;
            for (const Posted& p : queue_) queued |= p.Message == msgProgress;
            if (!queued) fail("a report is pending only while one waits in the queue");
        }
        if ((escDown_ || f10Down_) && !f.Timers.count(timerStopKey))
            fail("a timer runs while a stop key is kept");
        if (s == State::Recording) {
            if (pattern != busy) fail("Recording enables only Stop, not " + pattern);
            if (!(statusColor == colorRec && status().rfind("● Kaydediliyor", 0) == 0))
                fail("Recording shows red \"" + status() + "\"");
            if (!f.Timers.count(timerRec)) fail("the status timer runs while recording");
        } else {
            if (f.Timers.count(timerRec)) fail("no status timer outside a recording");
        }
        if (s == State::Playing) {
            if (pattern != busy) fail("Playing enables only Stop, not " + pattern);
            if (!(statusColor == colorPlay && status().rfind("▶ Oynatılıyor", 0) == 0))
                fail("Playing shows green \"" + status() + "\"");
            if (f.MouseHooked || f.KbdHooked == escRefused_)
                fail(std::string("the hooks of Playing") + (escRefused_ ? " without Esc" : ""));
            return;
        }
        if (s != State::Idle) {
            if (!(f.MouseHooked == hooks.first && f.KbdHooked == hooks.second))
                fail(std::string("the hooks of ") + stateName(s));
            return;
        }
        // The end report of a playback is on its way: the window still shows that playback,
        // unless a recording came between.
        const bool reportDue = !allDelivered();
        if (reportDue && showsPlayback_) {
            if (pattern != busy) fail("until its end report, a playback's window is busy");
            if (!(statusColor == colorPlay && status().rfind("▶ Oynatılıyor", 0) == 0))
                fail("until its end report, a playback shows green \"" + status() + "\"");
            if (f.MouseHooked) fail("no mouse hook after a playback");
            return;
        }
        const char h = hasEvents() ? '1' : '0';
        const std::string idle = std::string("10") + h + "1111111" + h + h;
        if (pattern != idle) fail("Idle enables " + idle + ", not " + pattern);
        if (statusColor != colorIdle) fail("Idle shows grey \"" + status() + "\"");
        // The keyboard hook stays for the release of a stop key that it kept from the others,
        // and until the hook's own message about that release has been handled (or, when the
        // queue refused it, until the stop-key timer next fires).
        const bool keyDown = escDown_ || f10Down_;
        bool upQueued = upLost_;
        for (const Posted& p : queue_) upQueued |= p.Task == noTask;
        if (f.MouseHooked || (keyDown && !f.KbdHooked) ||
            (f.KbdHooked && !keyDown && !upQueued && !reportDue))
            fail("no hook in Idle but for a stop key");
    }

    const test::ScratchDir& dir_;
    std::mt19937_64 rng_;
    const std::vector<Step>* script_;
    size_t pos_ = 0;
    bool withMacro_;
    std::vector<Task> tasks_;
    std::deque<Posted> queue_;
    int queueLimit_ = -1;
    static constexpr size_t noTask = SIZE_MAX;  // a message posted by the keyboard hook
    bool escDown_ = false, f10Down_ = false;    // a stop key kept from the others, not yet up
    uint64_t seenMs_[2] = {0, 0};               // the last press of each, on GetTickCount64
    bool upLost_ = false;  // the hook's message about a stop key's release found the queue full
    // The window forgets the stop keys before it touches the disk and when a playback starts,
    // so that no key of the user waits for it.
    void forgetStopKeys_() { escDown_ = f10Down_ = upLost_ = false; }
    bool mouseAlive_ = true, kbdAlive_ = true;  // not removed by Windows since put in
    bool escRefused_ = false;     // the latest playback runs without its keyboard hook (refused, or
                                  // let go at a session's end)
    bool showsPlayback_ = false;  // no recording began since the latest playback started
    bool outlasts_ = false;       // the playback outlasts the wait at the session's end
    int modalOpen_ = 0;
    int modalSteps_ = 0;
    std::vector<State> modalState_;
    bool closed_ = false;
    bool wasRecording_ = false;
    size_t captured_ = 0;            // events the running recording should hold
    std::array<bool, 6> leftOut_{};  // a press on an own window, whose release is left out too
};

class ModelTest : public test::AppTest {
   protected:
    ModelTest() : AppTest(true) {}

    void SetUp() override {
        AppTest::SetUp();
        Model::install();
    }
    void TearDown() override {
        model = nullptr;
        AppTest::TearDown();
    }

    // Runs a sequence (drawn from the seed, or the script); the failure's text, or empty.
    std::string runOne(uint64_t seed, const std::vector<Step>* script, std::vector<Step>* log) {
        Model m(dir, seed, script);
        model = &m;
        std::string failure;
        try {
            m.run(60);
        } catch (const Failure& f) {
            failure = f.What;
        }
        model = nullptr;
        if (log) *log = m.Log;
        return failure;
    }

    // Leaves out runs of steps while the sequence still fails.
    std::vector<Step> shorten(uint64_t seed, std::vector<Step> steps) {
        int budget = 400;
        for (size_t chunk = steps.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
            for (size_t i = 0; i + chunk <= steps.size() && budget > 0;) {
                std::vector<Step> shorter(steps.begin(), steps.begin() + long(i));
                shorter.insert(shorter.end(), steps.begin() + long(i + chunk), steps.end());
                --budget;
                std::vector<Step> ran;
                if (!runOne(seed, &shorter, &ran).empty())
                    steps = ran;
                else
                    i += chunk;
            }
        }
        return steps;
    }
};

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_F(ModelTest, TheWindowStaysRightInEveryOrder) {
#if defined(_WIN32)
    const uint64_t firstByDefault = 5001;
#else
    const uint64_t firstByDefault = 1;
#endif
    const uint64_t first = envNumber("DUBRIK_MODEL_SEED", firstByDefault);
    const uint64_t count = envNumber("DUBRIK_MODEL_SEQUENCES", 5000);
    for (uint64_t seed = first; seed < first + count; ++seed) {
        std::vector<Step> steps;
        const std::string failure = runOne(seed, nullptr, &steps);
        if (failure.empty()) continue;
        const std::vector<Step> shortest = shorten(seed, steps);
        std::ostringstream o;
        o << "seed " << seed << ": " << runOne(seed, &shortest, nullptr) << "\n"
          << (seed % 2 == 0 ? "starting with a macro loaded\n" : "starting without a macro\n");
        for (const Step& s : shortest) o << "  " << describe(s) << "\n";
        o << "(first failure: " << failure << ", after " << steps.size() << " steps)";
        FAIL() << o.str();
    }
}

}  // namespace
}  // namespace dubrik
