// The playback's account: the steps that the task notes, in virtual time over the fake window
// system and screen, and how the window and the file say them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account.h"
#include "buttonscreen.h"
#include "fakes.h"
#include "play.h"
#include "report.h"
#include "screen.h"
#include "target.h"

namespace dubrik {
namespace {

using test::fake;
using test::schedule;

constexpr int64_t ms = 1'000'000;
const HWND editor = reinterpret_cast<HWND>(0x2000);

using test::buttonDrawn;
using test::buttonLook;
using test::click;
using test::focusOnEditor;
using test::key;
using test::make;
using test::release;
using test::screenPixel;

class Account_ : public test::Fakes {
   protected:
    void SetUp() override {
        test::Fakes::SetUp();
        test::useVirtualTime();
        test::addWindow(0x2000, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        fake().Foreground = editor;
        fake().WindowUnderPoint = editor;
        fake().ScreenAt = screenPixel;
        buttonDrawn = true;
    }
    // Plays the macro to its end or its stop and reads its account as the window would.
    static Account play(const EventList& events, bool loop = false, int64_t repeat = 1) {
        playing.exchange(1);
        playOpts opts{repeat, loop, 1.0, 0,
                      std::make_shared<const TargetList>(TargetList{{"notepad.exe", "Notepad"}})};
        opts.Looks = std::make_shared<const LookList>(LookList{buttonLook()});
        auto list = std::make_shared<const EventList>(events);
        beginAccount(list, opts.Targets);
        playLoop(fake().OwnWindow, list, opts);
        Account a;
        readAccount(a);
        EXPECT_TRUE(a.Ended);
        return a;
    }
};

// A window that comes 3 s late, then a spot drawn late, then a stop by the user while a third
// spot is awaited: four steps (the pass's boundary first), in the order they happened.
TEST_F(Account_, AMacroWithALateWindowALateSpotAndAStopGivesItsStepsInOrder) {
    fake().WindowUnderPoint = nullptr;
    buttonDrawn = false;
    schedule({{3000 * ms,
               [] {
                   fake().WindowUnderPoint = editor;
                   buttonDrawn = true;
               }},
              {3200 * ms, [] { buttonDrawn = false; }},
              {5000 * ms, [] { buttonDrawn = true; }},
              {6000 * ms, [] { buttonDrawn = false; }}});
    fake().StopAtNs = 9000 * ms;
    const Account a = play({focusOnEditor(0), click(0), release(40), click(1500), release(1540),
                            click(4000), release(4040)});
    EXPECT_EQ(a.Totals.Stop, StopReason::User);
    ASSERT_EQ(a.Steps.size(), 4u);
    EXPECT_EQ(a.Noted, 4u);

    const Step& pass = a.Steps[0];
    EXPECT_EQ(pass.Kind, StepKind::Pass);
    EXPECT_EQ(pass.Pass, 1);
    EXPECT_EQ(pass.AtNs, leadInNs);

    const Step& window = a.Steps[1];
    EXPECT_EQ(window.Kind, StepKind::Press);
    EXPECT_EQ(window.Event, 1u);
    EXPECT_EQ(window.For, WaitFor::Window);
    EXPECT_EQ(window.Result, Outcome::Late);
    EXPECT_EQ(window.AtNs, leadInNs) << "no spot to read ahead of its deadline without its window";
    EXPECT_GE(window.WaitedNs, 3000 * ms - window.AtNs);
    EXPECT_LE(window.WaitedNs, 3000 * ms - window.AtNs + 3 * stopCheckNs);
    EXPECT_GE(window.LateNs, 3000 * ms - leadInNs);
    EXPECT_LE(window.LateNs, 3000 * ms - leadInNs + 3 * stopCheckNs);
    EXPECT_FALSE(window.Pictures) << "a window's wait has no pictures";

    const Step& look = a.Steps[2];
    EXPECT_EQ(look.Kind, StepKind::Press);
    EXPECT_EQ(look.Event, 3u);
    EXPECT_EQ(look.For, WaitFor::Look);
    EXPECT_EQ(look.Result, Outcome::Late);
    // Due 1.5 s after the first click went; the spot came at 5 s.
    const int64_t lookDue = leadInNs + window.LateNs + 1500 * ms;
    EXPECT_EQ(look.AtNs, lookDue - lookAheadNs) << "checked from the look ahead of its deadline";
    EXPECT_GE(look.LateNs, 5000 * ms - lookDue);
    EXPECT_LE(look.LateNs, 5000 * ms - lookDue + 3 * stopCheckNs);
    ASSERT_TRUE(look.Pictures);
    EXPECT_EQ(look.Pictures->Recorded.Luma, buttonLook().Picture.Luma);
    EXPECT_EQ(look.Pictures->Seen.Width, patchSideAt96) << "the last read, the button drawn";

    const Step& stop = a.Steps[3];
    EXPECT_EQ(stop.Kind, StepKind::Stop);
    EXPECT_EQ(stop.Event, 5u);
    EXPECT_EQ(stop.Stop, StopReason::User);
    EXPECT_EQ(stop.Result, Outcome::Stopped);
    EXPECT_EQ(stop.For, WaitFor::Look);
    EXPECT_GE(stop.AtNs + stop.WaitedNs, 9000 * ms);
    EXPECT_LE(stop.AtNs + stop.WaitedNs, 9000 * ms + stopCheckNs);
    ASSERT_TRUE(stop.Pictures);
    EXPECT_EQ(stop.Pictures->Seen.Luma,
              std::vector<uint8_t>(size_t(patchSideAt96 * patchSideAt96), 0xF0))
        << "the spot as last read: the background";

    EXPECT_EQ(a.Totals.Waits, 3);
    EXPECT_EQ(a.Totals.WaitedNs, window.WaitedNs + look.WaitedNs + stop.WaitedNs);
    EXPECT_EQ(a.Totals.Presses, 2);
}

TEST_F(Account_, PassesWithoutWaitsNoteNoStepAndCountTheirPresses) {
    const Account a = play({focusOnEditor(0), click(0), release(40), key(100, true, 'A'),
                            key(120, false, 'A'), key(200, true, 'B'), key(220, false, 'B')},
                           false, 3);
    EXPECT_EQ(a.Totals.Stop, StopReason::None);
    EXPECT_TRUE(a.Steps.empty());
    EXPECT_EQ(a.Noted, 0u);
    EXPECT_EQ(a.Totals.Presses, 9);
    EXPECT_EQ(a.Totals.Passes, 3);
    EXPECT_EQ(a.Totals.Waits, 0);
}

// Each pass: its boundary and one key that goes late, since every input sent takes 20 ms here.
TEST_F(Account_, AnEndlessPlaybackKeepsTheLatestThousandStepsAndCountsTheRest) {
    fake().SendCostNs = 20 * ms;
    fake().StopAtNs = 120'000 * ms;
    const Account a =
        play({key(0, true, 'A'), key(1, false, 'A'), key(2, true, 'B'), key(3, false, 'B')}, true);
    EXPECT_EQ(a.Totals.Stop, StopReason::User);
    ASSERT_EQ(a.Steps.size(), accountSteps);
    const uint64_t passes = uint64_t(a.Totals.Passes);
    EXPECT_GT(passes, accountSteps);
    // Two steps a pass, less the last pass's late key when the stop came before it, and the stop.
    EXPECT_GE(a.Noted, 2 * passes - 1);
    EXPECT_LE(a.Noted, 2 * passes + 1);
    EXPECT_EQ(a.Dropped(), a.Noted - accountSteps);
    EXPECT_EQ(a.Steps.back().Kind, StepKind::Stop);
    // The latest, in order: each pass's boundary is followed by its late key.
    int64_t lastPass = 0;
    for (const Step& s : a.Steps) {
        if (s.Kind != StepKind::Pass) continue;
        if (lastPass) {
            EXPECT_EQ(s.Pass, lastPass + 1);
        }
        lastPass = s.Pass;
    }
    EXPECT_EQ(lastPass, a.Totals.Passes);
    const Step& late =
        a.Steps[a.Steps.size() - 2 - (a.Steps[a.Steps.size() - 2].Kind == StepKind::Pass)];
    EXPECT_EQ(late.Result, Outcome::Late);
    EXPECT_EQ(late.Event, 2u);
    EXPECT_EQ(late.LateNs, 40 * ms - 2 * ms);
}

// The window reads the account while the playback runs: each read adds only what is new.
TEST_F(Account_, ARunningReadAddsTheNewStepsOnly) {
    Account seen;
    fake().SendCostNs = 20 * ms;
    fake().StopAtNs = 3000 * ms;
    size_t reads = 0;
    fake().ActAtNs = 1500 * ms;
    fake().Act = [&] {
        readAccount(seen);
        reads = seen.Steps.size();
    };
    const Account whole =
        play({key(0, true, 'A'), key(1, false, 'A'), key(2, true, 'B'), key(3, false, 'B')}, true);
    EXPECT_GT(reads, 0u);
    EXPECT_FALSE(seen.Ended);
    readAccount(seen);
    EXPECT_TRUE(seen.Ended);
    ASSERT_EQ(seen.Steps.size(), whole.Steps.size());
    for (size_t i = 0; i < seen.Steps.size(); ++i) {
        EXPECT_EQ(seen.Steps[i].AtNs, whole.Steps[i].AtNs) << i;
        EXPECT_EQ(seen.Steps[i].Kind, whole.Steps[i].Kind) << i;
    }
}

// --- Texts ---

TEST(AccountText, SpansAndClockTimes) {
    const struct {
        int64_t Ns;
        const char* Seconds;
        const char* Clock;
    } cases[] = {
        {0, "0,0 sn", "0:00,0"},
        {4'249'000'000, "4,2 sn", "0:04,2"},
        {4'250'000'000, "4,3 sn", "0:04,2"},
        {61'000'000'000, "61,0 sn", "1:01,0"},
        {-5, "0,0 sn", "0:00,0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsText(c.Ns), c.Seconds) << c.Ns;
        EXPECT_EQ(clockText(c.Ns), c.Clock) << c.Ns;
    }
    AccountTotals t;
    t.Waits = 3;
    t.WaitedNs = 4'200'000'000;
    EXPECT_EQ(accountSentence(t), "3 bekleme, toplam 4,2 sn");
}

// The last click went to a button, whose caption the recorder kept with its look; the first
// has no look.
Account sampleAccount() {
    Account a;
    a.Events = std::make_shared<const EventList>(
        EventList{focusOnEditor(0), click(0, 0), release(40), key(100, true, 'M'),
                  key(110, false, 'M'), key(120, true, 'E'), key(130, false, 'E'),
                  key(140, true, 0x20), key(150, false, 0x20), click(300)});
    Look button;
    button.ControlClass = "Button";
    button.ControlText = "Kaydet";
    a.Looks = std::make_shared<const LookList>(LookList{button});
    a.Targets = std::make_shared<const TargetList>(
        TargetList{{"notepad.exe", "Notepad", "Adsız - Not Defteri"}});
    Step pass;
    pass.Kind = StepKind::Pass;
    pass.Pass = 1;
    pass.AtNs = 400 * ms;
    Step window;
    window.AtNs = 280 * ms;
    window.Pass = 1;
    window.Event = 1;
    window.HasFocus = true;
    window.For = WaitFor::Window;
    window.WaitedNs = 3010 * ms;
    window.LateNs = 2900 * ms;
    window.Result = Outcome::Late;
    Step keys = window;
    keys.AtNs = 3400 * ms;
    keys.Event = 3;
    keys.For = WaitFor::Control;
    keys.WaitedNs = 20 * ms;
    keys.LateNs = 0;
    keys.Result = Outcome::OnTime;
    Step differed = window;
    differed.AtNs = 3500 * ms;
    differed.Event = 9;
    differed.For = WaitFor::Nothing;
    differed.WaitedNs = 0;
    differed.Result = Outcome::Differed;
    Step stop;
    stop.Kind = StepKind::Stop;
    stop.AtNs = 4000 * ms;
    stop.Event = 9;
    stop.HasFocus = true;
    stop.For = WaitFor::Busy;
    stop.WaitedNs = 30'000 * ms;
    stop.Stop = StopReason::Busy;
    stop.Result = Outcome::Stopped;
    a.Steps = {pass, window, keys, differed, stop};
    a.Noted = 5;
    a.Ended = true;
    a.Totals.Presses = 4;
    a.Totals.Passes = 1;
    a.Totals.Waits = 3;
    a.Totals.WaitedNs = 33'030 * ms;
    a.Totals.DurationNs = 34'000 * ms;
    a.Totals.Stop = StopReason::Busy;
    return a;
}

TEST(AccountText, TheFileHasABomOneCrlfLineAStepAndItsColumns) {
    const std::string text = accountFileText(sampleAccount());
    const std::string want =
        "\xEF\xBB\xBF"
        "Dubrik — son oynatma\r\n"
        "Süre 34,0 sn · 1 tekrar · 4 basış · 3 bekleme, toplam 33,0 sn\r\n"
        "Zaman\tAdım\tBeklenen\tSüre\tSonuç\r\n"
        "0:00,4\tTekrar 1 başladı\t\t\t\r\n"
        "0:00,2\tTık: Adsız - Not Defteri\tpencere\t3,0 sn\t2,9 sn geç\r\n"
        "0:03,4\tTuşlar: me  → Adsız - Not Defteri\tkutu\t0,0 sn\tzamanında\r\n"
        "0:03,5\tTık: Kaydet (Adsız - Not Defteri)\t\t\tgörüntü farklıydı\r\n"
        "0:04,0\tTık: Kaydet (Adsız - Not Defteri)\tmeşgul program\t30,0 "
        "sn\tdurdu: program meşgul kaldı\r\n";
    EXPECT_EQ(text, want);
}

// A stop that a press's check made names that press, as its waits do; a stop between two
// presses (Esc while the playback slept, the lock of the screen) names its reason alone.
TEST(AccountText, AStopNamesThePressThatStoppedAndItsReason) {
    const Account a = sampleAccount();
    const Step& atPress = a.Steps.back();
    EXPECT_EQ(stepText(a, atPress), "Tık: Kaydet (Adsız - Not Defteri)");
    EXPECT_EQ(resultText(atPress), "durdu: program meşgul kaldı");
    Step between;
    between.Kind = StepKind::Stop;
    between.Stop = StopReason::Locked;
    between.Result = Outcome::Stopped;
    EXPECT_EQ(stepText(a, between), "Durdu: ekran kilitlendi");
    EXPECT_EQ(resultText(between), "durdu");
}

// The report's strip has a scale of round times from the playback's start, as fine as its
// labels leave room for: half seconds for a short playback, minutes for a long one, and the
// times of the steps kept for an endless one that gave up its first steps.
TEST(AccountText, TheStripsScaleMarksRoundTimesFromTheStart) {
    constexpr int64_t s = 1'000'000'000;
    auto ended = [](int64_t durationNs) {
        Account a;
        Step wait;
        wait.AtNs = durationNs / 3;
        wait.WaitedNs = durationNs / 10;
        a.Steps = {wait};
        a.Noted = 1;
        a.Ended = true;
        a.Totals.DurationNs = durationNs;
        return a;
    };
    Account endless;
    for (int64_t t : {65, 80, 95}) {
        Step wait;
        wait.AtNs = t * s;
        endless.Steps.push_back(wait);
    }
    endless.Noted = 2000;
    const struct {
        const char* Name;
        Account A;
        std::vector<int32_t> X;
        std::vector<std::string> Labels;
    } cases[] = {
        {"1.5 s", ended(s * 3 / 2), {0, 133, 266, 399}, {"0:00,0", "0:00,5", "0:01,0", "0:01,5"}},
        {"10 min",
         ended(600 * s),
         {0, 79, 159, 239, 319, 399},
         {"0:00", "2:00", "4:00", "6:00", "8:00", "10:00"}},
        {"endless, from the oldest step kept",
         endless,
         {0, 66, 133, 199, 266, 332, 399},
         {"1:05", "1:10", "1:15", "1:20", "1:25", "1:30", "1:35"}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> x;
        std::vector<std::string> labels;
        for (const StripTick& t : stripTicks(c.A, 400, 56)) {
            x.push_back(t.X);
            labels.push_back(t.Label);
        }
        EXPECT_EQ(x, c.X) << c.Name;
        EXPECT_EQ(labels, c.Labels) << c.Name;
    }
    EXPECT_TRUE(stripTicks(Account{}, 400, 56).empty()) << "no steps, no scale";
}

TEST(AccountText, AFileOfAnEndlessPlaybackSaysHowManyStepsAreNotInIt) {
    Account a = sampleAccount();
    a.Noted = 1234;
    const std::string text = accountFileText(a);
    EXPECT_NE(text.find("\r\n(ilk 1229 adım yazılmadı; son 5 adım aşağıda)\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

}  // namespace
}  // namespace dubrik
