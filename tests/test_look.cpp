// Clicks that wait for what they click on: the playback compares the screen around a press's
// placed point with the look recorded for it, in virtual time over a fake screen.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "buttonscreen.h"
#include "fakes.h"
#include "play.h"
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

class SpotWait : public test::Fakes {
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
    void TearDown() override {
        EXPECT_EQ(fake().OpenGdiObjects, 0) << "every DC and bitmap given back";
        test::Fakes::TearDown();
    }
    static WPARAM play(const EventList& events, bool waitForLooks = true,
                       std::shared_ptr<const LookList> looks = lookList()) {
        playing.exchange(1);
        playOpts opts{1, false, 1.0, 0,
                      std::make_shared<const TargetList>(TargetList{{"notepad.exe", "Notepad"}})};
        opts.Looks = std::move(looks);
        opts.WaitForLooks = waitForLooks;
        playLoop(fake().OwnWindow, std::make_shared<const EventList>(events), opts);
        for (const auto& m : fake().Posted)
            if (m.Message == msgDone) return m.WParam;
        ADD_FAILURE() << "no msgDone";
        return 99;
    }
    static std::shared_ptr<const LookList> lookList() {
        return std::make_shared<const LookList>(LookList{buttonLook()});
    }
    static std::vector<std::pair<WPARAM, int64_t>> waits() {
        std::vector<std::pair<WPARAM, int64_t>> out;
        for (const auto& m : fake().Posted)
            if (m.Message == msgWaiting) out.push_back({m.WParam, m.At});
        return out;
    }
    // The times of the presses and releases of the button.
    static std::vector<int64_t> buttonsAt() {
        std::vector<int64_t> out;
        for (size_t i = 0, mouse = 0; i < fake().InputOrder.size(); ++i) {
            if (fake().InputOrder[i] != INPUT_MOUSE) continue;
            if (fake().Mice[mouse++].Flags & (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP))
                out.push_back(fake().InputAt[i]);
        }
        return out;
    }
};

TEST_F(SpotWait, ASpotThatLooksAsRecordedIsClickedOnItsDeadlineWithThePointerOnItFirst) {
    const int64_t due = leadInNs + 200 * ms;
    ASSERT_EQ(play({focusOnEditor(0), key(0, true), key(10, false), click(200), release(240),
                    key(300, true), key(320, false)}),
              0u);
    EXPECT_EQ(buttonsAt(), (std::vector<int64_t>{due, due + 40 * ms}));
    ASSERT_GE(fake().Mice.size(), 3u);
    EXPECT_EQ(fake().Mice[0].Flags & (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP), 0u)
        << "the pointer goes onto the spot before the press";
    EXPECT_EQ(fake().InputAt[2], due - lookAheadNs) << "and before its deadline: read ahead";
    EXPECT_EQ(fake().InputAt.back(), leadInNs + 320 * ms) << "nothing after it moved";
    EXPECT_TRUE(waits().empty());
    EXPECT_EQ(fake().ScreenReadThreads.size(), size_t(lookMatchesNeeded));
}

TEST_F(SpotWait, ASpotDrawnLateIsWaitedForAndTheRestOfThePassShifts) {
    buttonDrawn = false;
    schedule({{3000 * ms, [] { buttonDrawn = true; }}});
    ASSERT_EQ(play({focusOnEditor(0), click(0), release(40), key(100, true), key(120, false)}), 0u);
    const std::vector<int64_t> at = buttonsAt();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[0], 3000 * ms);
    EXPECT_LE(at[0], 3000 * ms + 2 * stopCheckNs) << "two matching reads, a slice apart";
    EXPECT_EQ(at[1], at[0] + 40 * ms);
    EXPECT_EQ(fake().InputAt.back(), at[0] + 120 * ms);
    const auto w = waits();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].first, waitLook);
    EXPECT_EQ(w[1].first, 0u);
}

TEST_F(SpotWait, ASpotThatNeverLooksAsRecordedStopsAfterThirtySecondsWithNothingHeld) {
    buttonDrawn = false;
    EXPECT_EQ(play({focusOnEditor(0), key(0, true), click(10), release(40)}),
              WPARAM(StopReason::NoLook));
    for (const auto& m : fake().Posted)
        if (m.Message == msgDone) {
            EXPECT_GE(m.At, leadInNs + 30'000 * ms);
            EXPECT_LE(m.At, leadInNs + 30'000 * ms + 2 * stopCheckNs);
            EXPECT_EQ(m.LParam, 0) << "the focus event of the press";
        }
    EXPECT_TRUE(buttonsAt().empty());
    ASSERT_EQ(fake().Keys.size(), 2u) << "the key held is let go";
    EXPECT_TRUE(fake().Keys[1].Flags & KEYEVENTF_KEYUP);
}

// The window shows the user why: the look waited for and the screen as last read.
TEST_F(SpotWait, AStopAtASpotHandsOverItsLookAndItsLastReadAndNoOtherStopDoes) {
    buttonDrawn = false;
    schedule({{20'000 * ms, [] { fake().ScreenAt = [](int32_t, int32_t) { return 0x404040u; }; }}});
    ASSERT_EQ(play({focusOnEditor(0), click(10), release(40)}), WPARAM(StopReason::NoLook));
    std::optional<SpotPictures> shown = takeMissedSpot();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Recorded, buttonLook().Picture);
    const Patch& seen = shown->Seen;
    EXPECT_EQ(seen.Width, patchSideAt96);
    EXPECT_EQ(seen.Height, patchSideAt96);
    EXPECT_EQ(seen.AtX, shown->Recorded.AtX);
    EXPECT_EQ(seen.AtY, shown->Recorded.AtY);
    EXPECT_EQ(seen.Luma, std::vector<uint8_t>(size_t(patchSideAt96 * patchSideAt96), 0x40))
        << "the last read, not the first";
    EXPECT_FALSE(takeMissedSpot()) << "taken once";

    fake().Posted.clear();
    fake().StopAtNs = playClock.Now() + 2000 * ms;
    EXPECT_EQ(play({focusOnEditor(0), click(0), release(40)}), WPARAM(StopReason::User));
    EXPECT_FALSE(takeMissedSpot());
}

TEST_F(SpotWait, AStopDuringTheWaitIsSeenWithinASlice) {
    buttonDrawn = false;
    fake().StopAtNs = 2000 * ms;
    EXPECT_EQ(play({focusOnEditor(0), click(0), release(40)}), WPARAM(StopReason::User));
    for (const auto& m : fake().Posted) {
        if (m.Message == msgDone) {
            EXPECT_LE(m.At, 2000 * ms + stopCheckNs);
        }
    }
    EXPECT_TRUE(buttonsAt().empty());
}

// An auto-clicker's clicks on one spot, faster than the double-click time: the spot changes as
// it is clicked (a counter, a pressed look), and only the first click is compared.
TEST_F(SpotWait, RepeatedClicksOnOneSpotAreNotHeldBack) {
    EventList events = {focusOnEditor(0)};
    for (int i = 0; i < 10; ++i) {
        events.push_back(click(100 * i));
        events.push_back(release(100 * i + 20));
    }
    schedule({{leadInNs + 50 * ms, [] { buttonDrawn = false; }}});
    ASSERT_EQ(play(events), 0u);
    std::vector<int64_t> want;
    for (int i = 0; i < 10; ++i) {
        want.push_back(leadInNs + 100 * i * ms);
        want.push_back(leadInNs + (100 * i + 20) * ms);
    }
    EXPECT_EQ(buttonsAt(), want);
}

TEST_F(SpotWait, WithoutLooksOrWithTheOptionOffNothingIsReadAndEverythingIsOnTime) {
    buttonDrawn = false;  // it would never match
    const EventList events = {focusOnEditor(0), click(0), release(40)};
    const EventList withoutLooks = {focusOnEditor(0), click(0, 0), release(40)};
    struct Case {
        const char* name;
        EventList events;
        bool option;
        std::shared_ptr<const LookList> looks;
    } cases[] = {
        {"the option off", events, false, lookList()},
        {"a file without looks", withoutLooks, true, nullptr},
        {"a press without a look in a file with some", withoutLooks, true, lookList()},
    };
    for (const auto& c : cases) {
        test::resetFake();
        stopReq.exchange(0);
        test::addWindow(0x2000, 100, u"Notepad", u"C:\\Windows\\notepad.exe");
        fake().Foreground = fake().WindowUnderPoint = editor;
        fake().ScreenAt = screenPixel;
        ASSERT_EQ(play(c.events, c.option, c.looks), 0u) << c.name;
        EXPECT_EQ(fake().InputAt, (std::vector<int64_t>{leadInNs, leadInNs + 40 * ms})) << c.name;
        EXPECT_TRUE(fake().ScreenReadThreads.empty()) << c.name;
    }
}

}  // namespace
}  // namespace dubrik
