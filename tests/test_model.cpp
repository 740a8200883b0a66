// A model-based test of the whole window: long random sequences of what a person at a real
// desktop can do, in any order, drive the real wndProc, commands and hook procedures through
// the fake window system. The playback task is replaced by one that the sequence steps by
// hand, so that its reports can arrive at any later step. After every step the window must
// agree with a small model of the three states. A failing sequence prints its seed and its
// steps, shortened where that is cheap, so that it can become a fixed case.
//
// DUBRIK_MODEL_SEQUENCES sets the number of sequences (default 5000), DUBRIK_MODEL_SEED the
// first seed (default 1 natively and 5001 under Windows, so that one run of all the tests
// tries 10000 different sequences).
#include <gtest/gtest.h>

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
    F11,
    Click,       // A: control identifier
    Type,        // A: idRepeat or idPause; Text: the digits
    Tick,        // the recording's status timer
    Key,         // A: virtual key; B: 1 press, 0 release
    Mouse,       // A: 0 another program's window, 1 the main window, 2 another own window
    Deliver,     // the next posted message reaches the window
    Task,        // A: which playback task takes its next step
    Drop,        // A: the file (see fileFor); B: how many files
    CloseModal,  // A: 0 cancel, else the file chosen (see fileFor)
    Close,       // the window's close box
};

struct Step {
    Op Kind;
    int A = 0;
    int B = 0;
    std::string Text;
    std::string Note;  // what happened, for the printout
};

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
        case Op::F11: o << "F11"; break;
        case Op::Click: o << "click \"" << controlName(s.A) << "\""; break;
        case Op::Type: o << "type \"" << s.Text << "\" into \"" << controlName(s.A) << "\""; break;
        case Op::Tick: o << "status timer tick"; break;
        case Op::Key: o << "key " << s.A << (s.B ? " down" : " up"); break;
        case Op::Mouse:
            o << "left button " << (s.B ? "down" : "up") << " on "
              << (s.A == 0   ? "another program"
                  : s.A == 1 ? "the main window"
                             : "an own dialog");
            break;
        case Op::Deliver: o << "deliver"; break;
        case Op::Task: o << "playback task " << s.A << " steps"; break;
        case Op::Drop: o << "drop " << s.B << " file(s), first kind " << s.A; break;
        case Op::CloseModal: o << "close the modal window with choice " << s.A; break;
        case Op::Close: o << "close the window"; break;
    }
    if (!s.Note.empty()) o << ": " << s.Note;
    return o.str();
}

struct Failure {
    std::string What;
};

// A playback task stepped by hand: the same passes, reports and releases as the real one.
struct Task {
    enum Phase { LeadIn, Running, Ended, Reported, Delivered } At = LeadIn;
    std::shared_ptr<const EventList> Events;
    playOpts Opts;
    int64_t Pass = 1;
    size_t J = 0;
    bool Stopped = false;
    held Held;
    size_t KeysFrom = 0, MiceFrom = 0;  // this task's part of the fake input record
};

struct Posted {
    size_t Task;
    UINT Message;
    WPARAM W;
    LPARAM L;
};

class Model;
Model* model = nullptr;  // for the fake procedures, which carry no context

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
            switch (pick(inModal ? 10 : 14)) {
                case 0: return Step{Op::F9, pick(6) == 0 ? 1 + pick(2) : 0};
                case 1: return Step{Op::F10};
                case 2: return Step{Op::F11};
                case 3: return Step{Op::Tick};
                case 4: {
                    const int keys[] = {'A',        0x10,       int(VK_ESCAPE), int(VK_ESCAPE),
                                        int(VK_F9), int(VK_F10)};
                    return Step{Op::Key, keys[pick(6)], pick(3) != 0};
                }
                case 5: return Step{Op::Mouse, pick(3), pick(2)};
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
                    Step s{Op::Type, pick(2) ? idRepeat : idPause};
                    s.Text = std::string(size_t(pick(3)), '0');
                    for (int n = pick(26); n > 0; --n) s.Text += char('0' + pick(10));
                    return s;
                }
                case 13:
                    if (pick(3) == 0) return Step{Op::Drop, 1 + pick(4), 1 + pick(2)};
                    if (pick(40) == 0) return Step{Op::Close};
                    break;
            }
        }
    }

    bool enabled(int id) { return wins().Controls[ctrl(id)].Enabled; }

    // Whether a step can happen now; a replayed step that cannot is left out.
    bool applicable(const Step& s, bool inModal) {
        switch (s.Kind) {
            case Op::Click: return !inModal && enabled(s.A);
            case Op::Type: return !inModal && enabled(s.A);
            case Op::Drop:
            case Op::Close: return !inModal;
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
        unreportedPlays = 0;
        modalDepth = 0;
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

    void create() { wndProc(fake().OwnWindow, WM_CREATE, 0, 0); }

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
            pressLeftOut_ = false;
        }
        wasRecording_ = recording;
        if (!closed_) check();
    }

    void apply(Step& s) {
        const State before = stateNow();
        const bool underModal = modalOpen_ > 0;
        switch (s.Kind) {
            case Op::F9: {
                fake().RefuseMouseHook = s.A == 1;
                fake().RefuseKbdHook = s.A == 2;
                const std::string repeat = text(idRepeat), pause = text(idPause);
                const size_t boxes = wins().Boxes.size();
                // Every hook is installed afresh, so a refusal always counts.
                const bool refused = s.A != 0;
                // No hook is left to keep the releases of the stop keys (the message box that
                // follows lets other steps happen before F9 returns).
                if (s.A == 2 && !underModal && before == State::Idle) forgetStopKeys_();
                wndProc(hwndMain, WM_HOTKEY, hkRecord, 0);
                fake().RefuseMouseHook = fake().RefuseKbdHook = false;
                if (underModal || before != State::Idle) break;
                if (refused) {
                    expect(!recording && wins().Boxes.size() == boxes + 1,
                           "a refused hook is reported in a message box");
                } else {
                    expect(recording, "F9 in Idle starts a recording");
                    settingsRead(repeat, pause);
                }
                break;
            }
            case Op::F10: {
                const size_t count = captured_;
                wndProc(hwndMain, WM_HOTKEY, hkStop, 0);
                if (before == State::Recording) stopped(count);
                if (before == State::Playing) expect(stopReq.load() == 1, "F10 asks to stop");
                break;
            }
            case Op::F11:
                play(before, underModal, [] { wndProc(hwndMain, WM_HOTKEY, hkPlay, 0); });
                break;
            case Op::Click: click(s.A, before); break;
            case Op::Type: wins().Controls[ctrl(s.A)].Text = s.Text; break;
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
        }
        if (underModal)
            expect(stateNow() == modalState_.back(),
                   std::string("under a modal window the state stays ") +
                       stateName(modalState_.back()) + ", now " + stateName(stateNow()));
    }

    std::string text(int id) { return wins().Controls[ctrl(id)].Text; }
    const std::string& status() { return wins().Controls[hwndStatus].Text; }
    bool hasEvents() const { return curMacro && curMacro->Events && !curMacro->Events->empty(); }

    // The controls were read into the settings: both numbers held at their limits.
    void settingsRead(const std::string& repeat, const std::string& pause) {
        const int64_t want = std::max<int64_t>(1, digitsValue(repeat));
        expect(cfg.Repeat == want, "repeat \"" + repeat + "\" read as " +
                                       std::to_string(cfg.Repeat) + ", not " +
                                       std::to_string(want));
        expect(cfg.PauseSec == digitsValue(pause),
               "pause \"" + pause + "\" read as " + std::to_string(cfg.PauseSec));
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

    template <class F>
    void play(State before, bool underModal, F press) {
        const std::string repeat = text(idRepeat), pause = text(idPause);
        const bool could = hasEvents();
        const size_t tasks = tasks_.size();
        press();
        if (underModal || before != State::Idle || !could) {
            expect(tasks_.size() == tasks, "Play starts nothing here");
            return;
        }
        expect(playing.load() == 1 && tasks_.size() == tasks + 1, "Play in Idle starts a playback");
        forgetStopKeys_();  // every playback starts with its own stop keys
        settingsRead(repeat, pause);
    }

    void click(int id, State before) {
        auto& c = wins().Controls[ctrl(id)];
        if (id == idLoop || id == idMoves || id == idTopmost) c.Checked = c.Checked ? 0 : 1;
        if (id == idPlay) {
            play(before, false, [id] { wndProc(hwndMain, WM_COMMAND, WPARAM(id), 0); });
            return;
        }
        const std::string repeat = text(idRepeat), pause = text(idPause);
        const bool couldClear = before == State::Idle && modalOpen_ == 0 && hasEvents();
        const size_t count = captured_;
        wndProc(hwndMain, WM_COMMAND, WPARAM(id), 0);
        if (id == idStop && before == State::Recording) stopped(count);
        if (id == idRecord && recording) settingsRead(repeat, pause);
        if (id == idClear && couldClear) forgetStopKeys_();  // the file is removed hook-free
    }

    void key(Step& s) {
        if (!fake().KbdHooked) {
            s.Note = "no hook sees it";
            return;
        }
        KBDLLHOOKSTRUCT k{};
        k.VkCode = DWORD(s.A);
        const bool wasPlaying = playing.load() != 0;
        // A physical Esc or F10 pressed during a playback is kept from every other program,
        // and so are its repeats and its release, whenever they come.
        bool consumed = false;
        if (s.A == int(VK_ESCAPE) || s.A == int(VK_F10)) {
            bool& down = s.A == int(VK_ESCAPE) ? escDown_ : f10Down_;
            if (s.B && wasPlaying) down = true;
            consumed = down;
            if (!s.B) down = false;
        }
        const size_t posted = fake().Posted.size();
        const LRESULT result =
            kbdProc(0, s.B ? WM_KEYDOWN : WM_KEYUP, reinterpret_cast<LPARAM>(&k));
        expect((result != 0) == consumed, "only a stop key is kept, with its release");
        if (fake().Posted.size() > posted) {
            expect(fake().Posted.back().Message == msgStopKeyUp && consumed && !wasPlaying &&
                       !recording,
                   "the release of a kept stop key after the playback lets the hook go");
            queue_.push_back({noTask, msgStopKeyUp, 0, 0});
        }
        if (recording && !consumed && (s.A < int(VK_F9) || s.A > int(VK_F11))) ++captured_;
        if (wasPlaying && s.B && s.A == int(VK_ESCAPE))
            expect(stopReq.load() == 1, "a physical Esc asks the playback to stop");
        if (recording) expect(recEvents.Count == captured_, "the recording captures the key");
    }

    void mouse(Step& s) {
        if (!fake().MouseHooked) {
            s.Note = "no hook sees it";
            return;
        }
        const uintptr_t own = reinterpret_cast<uintptr_t>(fake().OwnWindow);
        const uintptr_t under[] = {0x9000, own + 1, own + 0x200};
        fake().WindowUnderPoint = reinterpret_cast<HWND>(under[s.A]);
        MSLLHOOKSTRUCT m{};
        m.Pt = {100 + s.A, 200};
        mouseProc(0, s.B ? WM_LBUTTONDOWN : WM_LBUTTONUP, reinterpret_cast<LPARAM>(&m));
        if (!recording) return;
        if (s.B && s.A != 0)
            pressLeftOut_ = true;
        else if (!s.B && pressLeftOut_)
            pressLeftOut_ = false;
        else
            ++captured_;
        expect(recEvents.Count == captured_,
               "a press on an own window is left out of the recording, with its release");
    }

    void deliver(Step& s) {
        Posted p = queue_.front();
        queue_.pop_front();
        if (p.Task == noTask) {
            s.Note = "msgStopKeyUp";
            wndProc(hwndMain, p.Message, p.W, p.L);
            return;
        }
        s.Note = (p.Message == msgDone ? "msgDone(" : "msgProgress(") + std::to_string(p.W) + ", " +
                 std::to_string(p.L) + ") of playback " + std::to_string(p.Task);
        const bool lastTask = p.Task + 1 == tasks_.size();
        wndProc(hwndMain, p.Message, p.W, p.L);
        if (p.Message != msgDone) return;
        tasks_[p.Task].At = Task::Delivered;
        if (lastTask && allDelivered() && !recording)
            expect(status() == "■ Oynatma durduruldu" || status() == "✓ Oynatma bitti",
                   "the end of the last playback is shown");
    }

    void post(size_t task, UINT msg, WPARAM w, LPARAM l) {
        if (!closed_) queue_.push_back({task, msg, w, l});
    }

    void stepTask(size_t i) {
        Task& t = tasks_[i];
        const screenBox box = virtualScreen();
        if (t.At == Task::Ended) {
            post(i, msgDone, t.Stopped ? 1 : 0, 0);
            t.At = Task::Reported;
            return;
        }
        if (stopReq.load() != 0) return endTask(i, true);
        if (t.At == Task::LeadIn) {
            post(i, msgProgress, WPARAM(t.Pass), 0);
            t.At = Task::Running;
            return;
        }
        t.Held.send(box, (*t.Events)[t.J]);
        if (t.J % 25 == 0) post(i, msgProgress, WPARAM(t.Pass), LPARAM(t.J + 1));
        if (++t.J < t.Events->size()) return;
        t.Held.releaseAll(box);
        if (!(t.Opts.Loop || t.Pass < t.Opts.Repeat)) return endTask(i, false);
        ++t.Pass;
        t.J = 0;
        post(i, msgProgress, WPARAM(t.Pass), 0);
    }

    void endTask(size_t i, bool stopped) {
        Task& t = tasks_[i];
        t.Held.releaseAll(virtualScreen());
        t.Stopped = stopped;
        t.At = Task::Ended;
        playing.exchange(0);
        nothingHeld(t);
    }

    // Every key and button that the task pressed has been released again.
    void nothingHeld(const Task& t) {
        std::map<int, bool> down;
        for (size_t k = t.KeysFrom; k < fake().Keys.size(); ++k)
            down[fake().Keys[k].Vk] = !(fake().Keys[k].Flags & KEYEVENTF_KEYUP);
        const std::pair<DWORD, DWORD> buttons[] = {{MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},
                                                   {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
                                                   {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP}};
        for (size_t k = t.MiceFrom; k < fake().Mice.size(); ++k)
            for (size_t b = 0; b < 3; ++b) {
                if (fake().Mice[k].Flags & buttons[b].first) down[-1 - int(b)] = true;
                if (fake().Mice[k].Flags & buttons[b].second) down[-1 - int(b)] = false;
            }
        for (auto [what, isDown] : down)
            expect(!isDown, "the ended playback still holds " + std::to_string(what));
    }

    bool allDelivered() const {
        for (const Task& t : tasks_)
            if (t.At != Task::Delivered) return false;
        return true;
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
        const std::string repeat = text(idRepeat), pause = text(idPause);
        forgetStopKeys_();
        wndProc(hwndMain, WM_CLOSE, 0, 0);
        closed_ = true;
        expect(destroyed && !recording && stopReq.load() == 1, "closing ends everything");
        expect(!fake().MouseHooked && !fake().KbdHooked, "no hook outlives the window");
        settingsRead(repeat, pause);
        expect(LoadSettings(settingsPath()) == cfg, "the settings are written at close");
        for (size_t i = 0; i < tasks_.size(); ++i)
            while (tasks_[i].At < Task::Ended) stepTask(i);
        queue_.clear();
    }

    // The task that the window starts in place of the real one.
    static bool startTask(HWND, std::shared_ptr<const EventList> events, playOpts opts) {
        stopReq.exchange(0);
        playing.exchange(1);
        Task t;
        t.Events = std::move(events);
        t.Opts = opts;
        t.KeysFrom = fake().Keys.size();
        t.MiceFrom = fake().Mice.size();
        model->tasks_.push_back(std::move(t));
        return true;
    }

   public:
    static void install() {
        beginPlayback = startTask;
        sys::GetOpenFileNameW = [](OPENFILENAMEW* o) -> BOOL { return model->modal(o); };
        sys::GetSaveFileNameW = [](OPENFILENAMEW* o) -> BOOL { return model->modal(o); };
    }

    // A file dialog (or a message box, without a record) is open: other steps happen until
    // it is closed. Returns the dialog's result.
    BOOL modal(OPENFILENAMEW* dialog) {
        ++modalOpen_;
        modalState_.push_back(stateNow());
        const int savedSteps = modalSteps_;
        modalSteps_ = 0;
        int choice = 0;
        for (;;) {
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
        if (!dialog || choice == 0) return 0;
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
        if (s == State::Recording) {
            if (pattern != busy) fail("Recording enables only Stop, not " + pattern);
            if (!(statusColor == colorRec && status().rfind("● Kaydediliyor", 0) == 0))
                fail("Recording shows red \"" + status() + "\"");
            if (!fake().Timers.count(timerRec)) fail("the status timer runs while recording");
        } else {
            if (fake().Timers.count(timerRec)) fail("no status timer outside a recording");
        }
        if (s == State::Playing) {
            if (pattern != busy) fail("Playing enables only Stop, not " + pattern);
            if (!(statusColor == colorPlay && status().rfind("▶ Oynatılıyor", 0) == 0))
                fail("Playing shows green \"" + status() + "\"");
        }
        if (s != State::Idle) {
            if (!(f.MouseHooked == hooks.first && f.KbdHooked == hooks.second))
                fail(std::string("the hooks of ") + stateName(s));
            return;
        }
        if (!allDelivered()) return;  // an end report is still on its way
        const char h = hasEvents() ? '1' : '0';
        const std::string idle = std::string("10") + h + "1111111" + h + h;
        if (pattern != idle) fail("Idle enables " + idle + ", not " + pattern);
        if (statusColor != colorIdle) fail("Idle shows grey \"" + status() + "\"");
        // The keyboard hook stays for the release of a stop key that it kept from the others,
        // and may stay until the hook's own message about that release has been handled.
        const bool keyDown = escDown_ || f10Down_;
        bool upQueued = false;
        for (const Posted& p : queue_) upQueued |= p.Task == noTask;
        if (f.MouseHooked || (keyDown && !f.KbdHooked) || (f.KbdHooked && !keyDown && !upQueued))
            fail("no hook in Idle but for a stop key");
    }

    const test::ScratchDir& dir_;
    std::mt19937_64 rng_;
    const std::vector<Step>* script_;
    size_t pos_ = 0;
    bool withMacro_;
    std::vector<Task> tasks_;
    std::deque<Posted> queue_;
    static constexpr size_t noTask = SIZE_MAX;  // a message posted by the keyboard hook
    bool escDown_ = false, f10Down_ = false;    // a stop key kept from the others, not yet up
    // The window forgets the stop keys before it touches the disk and when a playback starts,
    // so that no key of the user waits for it.
    void forgetStopKeys_() { escDown_ = f10Down_ = false; }
    int modalOpen_ = 0;
    int modalSteps_ = 0;
    std::vector<State> modalState_;
    bool closed_ = false;
    bool wasRecording_ = false;
    size_t captured_ = 0;        // events the running recording should hold
    bool pressLeftOut_ = false;  // a left press on an own window, whose release is left out too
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
