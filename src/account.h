// The playback's account: the steps of a playback that did not simply go on time (a press that
// waited or went late, one that went with a spot that looked different, the stop), so that the
// user sees where the time went and why a playback stopped.
// The playback thread notes the steps in an AccountDraft of its own and hands them to a store
// that the UI thread reads; the task never waits for the store's lock (it tries it, and keeps
// what it could not hand over for the next try), except once at its very end, after its last
// press. A press that went on time costs the task one counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macro.h"
#include "play.h"
#include "target.h"

namespace dubrik {

// The latest steps kept of one playback; the earlier ones are counted.
inline constexpr size_t accountSteps = 1000;
// A press that went at least this long after its deadline, or that was held this long by a
// wait, is a step of the account: less is nothing the user could tell.
inline constexpr int64_t stepShownNs = 10'000'000;

enum class StepKind : uint8_t {
    Pass,   // a pass began: noted before the first other step of that pass only
    Press,  // a press that waited, went late or went with a spot that looked different
    Stop,   // the playback stopped
};

// What a press waited for; the values are those of msgWaiting's causes.
enum class WaitFor : uint8_t {
    Nothing = 0,
    Window = uint8_t(waitWindow),
    OwnWindow = uint8_t(waitOwnWindow),
    Look = uint8_t(waitLook),
    Answer = uint8_t(waitAnswer),
    Busy = uint8_t(waitBusy),
    Control = uint8_t(waitControl),
};

enum class Outcome : uint8_t {
    OnTime,    // it went on its deadline, the wait having ended before it
    Late,      // it went LateNs after its deadline
    Differed,  // its spot looked different from the recording, but drawn and still
    Stopped,
};

struct Step {
    StepKind Kind = StepKind::Press;
    int64_t Pass = 0;
    int64_t AtNs = 0;      // since the playback began: the wait's start, the pass's, the stop's
    int64_t WaitedNs = 0;  // how long the press was held by its wait
    int64_t LateNs = 0;    // after its deadline as the pass had set it before the press
    size_t Event = 0;      // the press among the macro's events
    size_t Focus = 0;      // the "focus" event that names its window
    bool HasFocus = false;
    WaitFor For = WaitFor::Nothing;
    Outcome Result = Outcome::OnTime;
    StopReason Stop = StopReason::None;
    // For a wait on the spot's look (and a stop there): the look recorded and the last read,
    // brightness only. Shared, never changed: the window's copy of a step costs no pictures.
    std::shared_ptr<const SpotPictures> Pictures;
};

struct AccountTotals {
    int64_t Presses = 0;   // presses sent
    int64_t Passes = 0;    // passes begun
    int64_t Waits = 0;     // presses held by a wait of at least stepShownNs, the stop's included
    int64_t WaitedNs = 0;  // their waits together
    int64_t DurationNs = 0;
    StopReason Stop = StopReason::None;
};

// The task's side, private to one playback task. Made before the first press, with room for
// a few steps, so that a step costs no allocation unless it holds pictures.
struct AccountDraft {
    int64_t StartNs = 0;  // on playClock
    int64_t Pass = 0;     // the pass being played
    int64_t PassStartNs = 0;
    int64_t PassNoted = 0;      // the last pass whose boundary is a step
    std::vector<Step> Pending;  // noted, not yet handed over
    uint64_t Noted = 0;         // steps noted, handed over or not
    AccountTotals Totals;
};

// On the UI thread before a playback starts: the macro to be played, to say its presses.
void beginAccount(std::shared_ptr<const EventList> events,
                  std::shared_ptr<const TargetList> targets,
                  std::shared_ptr<const LookList> looks = nullptr);
// On the playback thread. startDraft, before the first press, makes the store forget the last
// playback's account.
void startDraft(AccountDraft& d, int64_t nowNs);
void notePassStart(AccountDraft& d, int64_t pass, int64_t nowNs);
// A step of the pass being played; its pass's boundary goes before it when it is the first.
void noteStep(AccountDraft& d, Step s);
// Hands what was noted to the store when its lock is free at once; with `last` (the end of the
// playback) it waits for the lock, and the account is whole.
void handOverAccount(AccountDraft& d, bool last);

// The UI thread's copy of an account.
struct Account {
    uint64_t Playback = 0;    // which playback it is of (0: none yet)
    std::vector<Step> Steps;  // the latest accountSteps, oldest first
    uint64_t Noted = 0;       // steps noted, the ones no longer kept included
    AccountTotals Totals;     // whole only once Ended
    bool Ended = false;
    // The macro played, to say its presses.
    std::shared_ptr<const EventList> Events;
    std::shared_ptr<const TargetList> Targets;
    std::shared_ptr<const LookList> Looks;

    uint64_t Dropped() const { return Noted - Steps.size(); }
};
// Brings the copy up to date with the store: the steps noted since it was last read are
// added (a copy of another playback's account starts again). True when anything changed.
bool readAccount(Account& a);

// --- Texts ---

// A span as "4,2 sn", rounded to tenths.
std::string secondsText(int64_t ns);
// The time of a step in the playback, "0:03,2".
std::string clockText(int64_t ns);
// The same in whole seconds, "0:03", for the scale of the report's strip.
std::string wholeClockText(int64_t ns);
// The press of a step as the user would say it: "Tık: Kaydet (Adsız - Not Defteri)" (the
// button's caption and the window), "Tuşlar: merhaba → Adsız - Not Defteri"; a pass's boundary
// and the stop as such.
std::string stepText(const Account& a, const Step& s);
std::string waitForText(WaitFor w);
std::string resultText(const Step& s);
// The sentence that the information panel adds after a playback: "3 bekleme, toplam 4,2 sn".
std::string accountSentence(const AccountTotals& t);
// A step as the cells of a row of the report: time, step, waited for, how long and result; and
// as a line of the file, the same cells separated by tabs under the same header.
inline constexpr size_t accountColumnCount = 5;
using StepCells = std::array<std::string, accountColumnCount>;
inline constexpr std::array<const char*, accountColumnCount> accountColumns = {
    "Zaman", "Adım", "Beklenen", "Süre", "Sonuç"};
StepCells stepCells(const Account& a, const Step& s);
std::string stepRow(const Account& a, const Step& s);

// The timeline strip of the report: the account's time across `width` pixels, each press's
// wait a span coloured by what it waited for, the stop marked in red.
struct StripSpan {
    int32_t Left = 0;
    int32_t Right = 0;   // past the last pixel
    uint32_t Color = 0;  // 0xRRGGBB
    size_t Step = 0;     // in the account's Steps
    bool Stop = false;
};
inline constexpr uint32_t stopColor = 0xD02020;
uint32_t waitColor(WaitFor w);
// The part of the playback that the strip shows, in ns since its start: from the start, or
// from the oldest step kept once an endless playback has given up older ones, to its end (or
// its latest moment while it runs).
struct StripRange {
    int64_t From = 0;
    int64_t To = 1;
};
StripRange stripRange(const Account& a);
// The pixel of a moment on a strip `width` pixels wide.
int32_t stripX(const StripRange& r, int32_t width, int64_t ns);
std::vector<StripSpan> stripSpans(const Account& a, int32_t width);
// The step whose span holds the pixel x, the latest on top.
std::optional<size_t> stepAt(const std::vector<StripSpan>& spans, int32_t x);

// The file son_oynatma.txt: UTF-8 with a byte-order mark, one line a step, CRLF.
std::string accountFileText(const Account& a);
inline constexpr const char* accountFileName = "son_oynatma.txt";
std::string accountPath();

}  // namespace dubrik
