#include "account.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace dubrik {

namespace {

// Made once and never freed, as the hand-over of held keys: a task still ending while the
// process exits must not find it torn down. The ring holds the step of number n at n %
// accountSteps.
struct AccountStore {
    std::mutex Lock;
    std::vector<Step> Ring = std::vector<Step>(accountSteps);
    uint64_t Noted = 0;
    uint64_t Playback = 0;
    AccountTotals Totals;
    bool Ended = false;
    std::shared_ptr<const EventList> Events;
    std::shared_ptr<const TargetList> Targets;
    std::shared_ptr<const LookList> Looks;
};
AccountStore& store() {
    static AccountStore* const s = new AccountStore;
    return *s;
}

// Moves the pending steps into the store's ring; the lock is held. Steps that the draft gave up
// were noted all the same; the draft gives up steps only once it holds accountSteps of them,
// which then fill the whole ring.
void moveInto(AccountStore& s, AccountDraft& d) {
    s.Noted = d.Noted - d.Pending.size();
    for (Step& step : d.Pending) s.Ring[s.Noted++ % accountSteps] = std::move(step);
    d.Pending.clear();
    s.Totals = d.Totals;
}

}  // namespace

void beginAccount(std::shared_ptr<const EventList> events,
                  std::shared_ptr<const TargetList> targets,
                  std::shared_ptr<const LookList> looks) {
    AccountStore& s = store();
    std::lock_guard lock(s.Lock);
    s.Events = std::move(events);
    s.Targets = std::move(targets);
    s.Looks = std::move(looks);
}

// Before the lead-in, so that waiting for the lock here delays no press.
void startDraft(AccountDraft& d, int64_t nowNs) {
    d = AccountDraft{};
    d.StartNs = nowNs;
    // Room for the steps of a few waits between two hand-overs.
    d.Pending.reserve(16);
    AccountStore& s = store();
    std::lock_guard lock(s.Lock);
    ++s.Playback;
    s.Noted = 0;
    s.Totals = AccountTotals{};
    s.Ended = false;
    for (Step& step : s.Ring) step.Pictures.reset();
}

void notePassStart(AccountDraft& d, int64_t pass, int64_t nowNs) {
    d.Pass = pass;
    d.PassStartNs = nowNs - d.StartNs;
    d.Totals.Passes = pass;
}

void noteStep(AccountDraft& d, Step s) {
    // The UI thread may hold the store while it copies it: what the task could not hand over
    // waits here, the oldest given up first, as the store itself would.
    auto push = [&d](Step&& step) {
        if (d.Pending.size() >= accountSteps) d.Pending.erase(d.Pending.begin());
        d.Pending.push_back(std::move(step));
        ++d.Noted;
    };
    if (d.PassNoted != d.Pass) {
        d.PassNoted = d.Pass;
        Step boundary;
        boundary.Kind = StepKind::Pass;
        boundary.Pass = d.Pass;
        boundary.AtNs = d.PassStartNs;
        push(std::move(boundary));
    }
    s.Pass = d.Pass;
    if (s.WaitedNs >= stepShownNs) {
        ++d.Totals.Waits;
        d.Totals.WaitedNs += s.WaitedNs;
    }
    push(std::move(s));
    handOverAccount(d, false);
}

void handOverAccount(AccountDraft& d, bool last) {
    AccountStore& s = store();
    if (last) {
        std::lock_guard lock(s.Lock);
        moveInto(s, d);
        s.Ended = true;
        return;
    }
    std::unique_lock lock(s.Lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    moveInto(s, d);
}

bool readAccount(Account& a) {
    AccountStore& s = store();
    std::lock_guard lock(s.Lock);
    if (a.Playback != s.Playback) {
        a = Account{};
        a.Playback = s.Playback;
        a.Events = s.Events;
        a.Targets = s.Targets;
        a.Looks = s.Looks;
    } else if (a.Noted == s.Noted && a.Ended == s.Ended) {
        return false;
    }
    const uint64_t kept = std::min<uint64_t>(s.Noted, accountSteps);
    const uint64_t from = std::max(a.Noted, s.Noted - kept);
    for (uint64_t n = from; n < s.Noted; ++n) a.Steps.push_back(s.Ring[n % accountSteps]);
    if (a.Steps.size() > accountSteps)
        a.Steps.erase(a.Steps.begin(), a.Steps.end() - ptrdiff_t(accountSteps));
    a.Noted = s.Noted;
    a.Totals = s.Totals;
    a.Ended = s.Ended;
    return true;
}

// --- Texts ---

std::string secondsText(int64_t ns) {
    const int64_t tenths = (std::max<int64_t>(ns, 0) + 50'000'000) / 100'000'000;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " sn";
}

std::string clockText(int64_t ns) {
    const int64_t tenths = std::max<int64_t>(ns, 0) / 100'000'000;
    const int64_t sec = tenths / 10;
    return std::to_string(sec / 60) + ":" + char('0' + sec % 60 / 10) + char('0' + sec % 10) + "," +
           char('0' + tenths % 10);
}

std::string wholeClockText(int64_t ns) {
    const int64_t sec = std::max<int64_t>(ns, 0) / 1'000'000'000;
    return std::to_string(sec / 60) + ":" + char('0' + sec % 60 / 10) + char('0' + sec % 10);
}

namespace {

// What a key types, as far as a name can say it without the keyboard's layout; empty for a
// key that types nothing of its own (a modifier, a function key).
std::string keyChars(const Event& k) {
    const uint16_t vk = k.Vk;
    if (vk >= 'A' && vk <= 'Z') return std::string(1, char(vk - 'A' + 'a'));
    if (vk >= '0' && vk <= '9') return std::string(1, char(vk));
    if (vk >= 0x60 && vk <= 0x69) return std::string(1, char('0' + vk - 0x60));  // the keypad
    // The virtual-key codes of the space bar, Enter, Tab and Backspace.
    switch (vk) {
        case 0x20: return " ";
        case 0x0D: return "⏎";
        case 0x09: return "⇥";
        case 0x08: return "⌫";
        default: return "";
    }
}

bool isKey(EventKind k) {
    return k == EventKind::KDown || k == EventKind::KUp;
}

std::string windowName(const Step& s, const EventList* events, const TargetList* targets) {
    if (!s.HasFocus || !events || s.Focus >= events->size()) return "";
    return std::string(shownName(focusTarget(targets, (*events)[s.Focus])));
}

std::string stopText(StopReason r) {
    switch (r) {
        case StopReason::User: return "kullanıcı durdurdu";
        case StopReason::Refused: return "Windows girdiyi kabul etmedi";
        case StopReason::NoWindow: return "pencere gelmedi";
        case StopReason::OwnWindow: return "Dubrik penceresi önündeydi";
        case StopReason::Elevated: return "pencere yönetici olarak çalışıyor";
        case StopReason::NotInFront: return "pencere öne gelmedi";
        case StopReason::NoLook: return "yer kayıttaki gibi görünmedi";
        case StopReason::NoAnswer: return "program yanıt vermedi";
        case StopReason::Busy: return "program meşgul kaldı";
        case StopReason::NoControl: return "kutu seçili değildi";
        case StopReason::Locked: return "ekran kilitlendi";
        default: return "";
    }
}

}  // namespace

namespace {

// The press of a step as the user would say it; empty for a step of no press.
std::string pressText(const Account& a, const Step& s) {
    const EventList* events = a.Events.get();
    if (!events || s.Event >= events->size()) return "";
    const Event& e = (*events)[s.Event];
    std::string press, button;
    if (e.Kind == EventKind::KDown) {
        // The run of keys from this one to the next press of the pointer or window.
        std::string typed;
        for (size_t i = s.Event; i < events->size() && isKey((*events)[i].Kind); ++i)
            if ((*events)[i].Kind == EventKind::KDown) typed += keyChars((*events)[i]);
        press = typed.empty() ? "Tuş" : "Tuşlar: " + typed;
    } else if (e.Kind == EventKind::Wheel || e.Kind == EventKind::HWheel) {
        press = "Tekerlek";
    } else {
        press = "Tık";
        if (const Look* look = pressLook(a.Looks.get(), e)) button = look->ControlText;
    }
    const std::string name = windowName(s, events, a.Targets.get());
    if (!button.empty()) return press + ": " + (name.empty() ? button : button + " (" + name + ")");
    if (name.empty()) return press;
    return press.rfind("Tuşlar: ", 0) == 0 ? press + " → " + name : press + ": " + name;
}

// A stop that a press's check made names that press; a stop between presses (Esc while the
// playback slept, refused input) has none.
bool stopAtPress(const Step& s) {
    return s.Kind == StepKind::Stop && s.HasFocus;
}

}  // namespace

std::string stepText(const Account& a, const Step& s) {
    if (s.Kind == StepKind::Pass) return "Tekrar " + std::to_string(s.Pass) + " başladı";
    if (s.Kind == StepKind::Press || stopAtPress(s)) return pressText(a, s);
    return "Durdu: " + stopText(s.Stop);
}

std::string waitForText(WaitFor w) {
    switch (w) {
        case WaitFor::Window: return "pencere";
        case WaitFor::OwnWindow: return "Dubrik penceresi";
        case WaitFor::Look: return "yerin görüntüsü";
        case WaitFor::Answer: return "programın yanıtı";
        case WaitFor::Busy: return "meşgul program";
        case WaitFor::Control: return "kutu";
        default: return "";
    }
}

std::string resultText(const Step& s) {
    if (s.Kind == StepKind::Pass) return "";
    switch (s.Result) {
        case Outcome::OnTime: return "zamanında";
        case Outcome::Late: return secondsText(s.LateNs) + " geç";
        case Outcome::Differed: return "görüntü farklıydı";
        case Outcome::Stopped: return stopAtPress(s) ? "durdu: " + stopText(s.Stop) : "durdu";
    }
    return "";
}

std::string accountSentence(const AccountTotals& t) {
    return std::to_string(t.Waits) + " bekleme, toplam " + secondsText(t.WaitedNs);
}

namespace {

// A row of the file.
template <class Cells>
std::string joinedByTabs(const Cells& cells) {
    std::string out;
    for (const auto& cell : cells) {
        if (&cell != &cells[0]) out += '\t';
        out += cell;
    }
    return out;
}

}  // namespace

std::string accountFileText(const Account& a) {
    std::string out = "\xEF\xBB\xBF";
    auto line = [&out](const std::string& text) { out += text + "\r\n"; };
    line("Dubrik — son oynatma");
    line("Süre " + secondsText(a.Totals.DurationNs) + " · " + std::to_string(a.Totals.Passes) +
         " tekrar · " + std::to_string(a.Totals.Presses) + " basış · " + accountSentence(a.Totals));
    if (a.Dropped() > 0)
        line("(ilk " + std::to_string(a.Dropped()) + " adım yazılmadı; son " +
             std::to_string(a.Steps.size()) + " adım aşağıda)");
    line(joinedByTabs(accountColumns));
    for (const Step& s : a.Steps) line(stepRow(a, s));
    return out;
}

StepCells stepCells(const Account& a, const Step& s) {
    const bool press = s.Kind != StepKind::Pass;
    return {clockText(s.AtNs), stepText(a, s), waitForText(s.For),
            press && s.WaitedNs > 0 ? secondsText(s.WaitedNs) : "", resultText(s)};
}

std::string stepRow(const Account& a, const Step& s) {
    return joinedByTabs(stepCells(a, s));
}

uint32_t waitColor(WaitFor w) {
    switch (w) {
        case WaitFor::Window: return 0x3070D0;     // blue
        case WaitFor::OwnWindow: return 0x8050C0;  // violet
        case WaitFor::Look: return 0xE09020;       // orange
        case WaitFor::Answer: return 0x20A0A0;     // teal
        case WaitFor::Busy: return 0xA06030;       // brown
        case WaitFor::Control: return 0x40A040;    // green
        default: return 0x909090;                  // grey: late or different, no wait
    }
}

StripRange stripRange(const Account& a) {
    StripRange r;
    if (a.Dropped() > 0 && !a.Steps.empty()) r.From = a.Steps.front().AtNs;
    r.To = r.From + 1;
    for (const Step& s : a.Steps) r.To = std::max(r.To, s.AtNs + s.WaitedNs);
    if (a.Ended) r.To = std::max(r.To, a.Totals.DurationNs);
    return r;
}

int32_t stripX(const StripRange& r, int32_t width, int64_t ns) {
    return int32_t(double(ns - r.From) * double(width - 1) / double(r.To - r.From));
}

std::vector<StripSpan> stripSpans(const Account& a, int32_t width) {
    std::vector<StripSpan> out;
    if (width <= 0 || a.Steps.empty()) return out;
    const StripRange range = stripRange(a);
    auto x = [&](int64_t ns) { return stripX(range, width, ns); };
    for (size_t i = 0; i < a.Steps.size(); ++i) {
        const Step& s = a.Steps[i];
        if (s.Kind == StepKind::Pass) continue;
        StripSpan span;
        span.Left = x(s.AtNs);
        // Each span is wide enough to be seen and clicked.
        span.Right = std::max(x(s.AtNs + s.WaitedNs), span.Left + 3);
        span.Color = s.Kind == StepKind::Stop ? stopColor : waitColor(s.For);
        span.Step = i;
        span.Stop = s.Kind == StepKind::Stop;
        out.push_back(span);
    }
    return out;
}

std::optional<size_t> stepAt(const std::vector<StripSpan>& spans, int32_t x) {
    // The last one drawn lies on top.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        if (x >= it->Left && x < it->Right) return it->Step;
    return std::nullopt;
}

std::string accountPath() {
    return joinPath(baseDir, accountFileName);
}

}  // namespace dubrik
