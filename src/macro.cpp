#include "macro.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "win32.h"

namespace dubrik {

std::string baseDir;
Settings cfg;

// --- Durations and the summary ---

std::string fmtDur(int64_t ns) {
    constexpr int64_t tenth = 100'000'000;
    constexpr int64_t maxI = std::numeric_limits<int64_t>::max();
    constexpr int64_t minI = std::numeric_limits<int64_t>::min();
    int64_t rem = ns % tenth;
    int64_t c = ns / tenth;  // truncated toward zero
    if (2 * (rem < 0 ? -rem : rem) >= tenth) {
        // Halves go away from zero; where that leaves the range, the rounded span is the limit.
        bool overflow = rem > 0 ? ns - rem > maxI - tenth : ns - rem < minI + tenth;
        c = overflow ? (rem > 0 ? maxI : minI) / tenth : c + (rem > 0 ? 1 : -1);
    }
    std::string sign = c < 0 ? "-" : "";
    uint64_t mag = c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c);
    if (c < 600) return sign + std::to_string(mag / 10) + "." + std::to_string(mag % 10) + " sn";
    return std::to_string(mag / 600) + " dk " + std::to_string(mag % 600 / 10) + " sn";
}

int64_t Macro::Duration() const {
    if (!Events || Events->empty()) return 0;
    int64_t t = Events->back().T;
    constexpr int64_t perMs = 1'000'000;
    constexpr int64_t maxI = std::numeric_limits<int64_t>::max();
    if (t > maxI / perMs) return maxI;
    if (t < -(maxI / perMs)) return -maxI;
    return t * perMs;
}

std::string Macro::Summary() const {
    if (!Events || Events->empty()) return "Kayıt yok";
    int64_t clicks = 0, keys = 0, moves = 0, focus = 0;
    for (const Event& e : *Events) {
        if (e.Kind == EventKind::Down)
            ++clicks;
        else if (e.Kind == EventKind::KDown)
            ++keys;
        else if (e.Kind == EventKind::Move)
            ++moves;
        else if (!countable(e))
            ++focus;
    }
    return std::to_string(Events->size() - size_t(focus)) + " olay · " + std::to_string(clicks) +
           " tıklama · " + std::to_string(keys) + " tuş · " + std::to_string(moves) +
           " hareket · süre " + fmtDur(Duration());
}

size_t countableEvents(const EventList& events) {
    return size_t(std::count_if(events.begin(), events.end(), countable));
}

// --- Event kinds ---

namespace {

constexpr std::string_view kindWords[] = {"",       "move",  "down", "up",   "wheel",
                                          "hwheel", "kdown", "kup",  "focus"};

}  // namespace

EventKind kindFromText(std::string_view text) {
    for (size_t i = 1; i < std::size(kindWords); ++i)
        if (kindWords[i] == text) return EventKind(i);
    return EventKind::Other;
}

std::string_view textFromKind(EventKind kind) {
    const auto i = size_t(kind);
    return i < std::size(kindWords) ? kindWords[i] : std::string_view();
}

std::string_view kindText(const Macro& m, const Event& e) {
    if (e.Kind != EventKind::Other) return textFromKind(e.Kind);
    if (e.Aside == 0 || e.Aside > m.KindTexts.size()) return {};
    return m.KindTexts[e.Aside - 1];
}

void setKind(Macro& m, Event& e, std::string_view text) {
    e.Kind = kindFromText(text);
    e.Aside = 0;
    if (e.Kind != EventKind::Other || text.empty()) return;
    m.KindTexts.emplace_back(text);
    e.Aside = uint32_t(m.KindTexts.size());
}

namespace {
const Target emptyTarget;
}  // namespace

const Look* pressLook(const LookList* looks, const Event& e) {
    if (e.Kind != EventKind::Down || !looks || e.Aside == 0 || e.Aside > looks->size())
        return nullptr;
    return &(*looks)[e.Aside - 1];
}

const Target& focusTarget(const TargetList* targets, const Event& e) {
    if (e.Kind != EventKind::Focus || !targets || e.Aside == 0 || e.Aside > targets->size())
        return emptyTarget;
    return (*targets)[e.Aside - 1];
}

std::string_view focusExe(const Macro& m, const Event& e) {
    return focusTarget(m.Targets.get(), e).Exe;
}

std::string_view focusClass(const Macro& m, const Event& e) {
    return focusTarget(m.Targets.get(), e).Class;
}

std::string_view shownName(const Target& t) {
    return !t.Title.empty() ? t.Title : !t.Exe.empty() ? t.Exe : t.Class;
}

// --- Date and time ---

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

void put2(std::string& out, int v) {
    out += char('0' + v / 10 % 10);
    out += char('0' + v % 10);
}

}  // namespace

DateTime nowLocal() {
    using namespace std::chrono;
    auto now = system_clock::now();
    int64_t ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm lt{};
#if defined(_WIN32)
    localtime_s(&lt, &t);
#else
    localtime_r(&t, &lt);
#endif
    DateTime d;
    d.Year = lt.tm_year + 1900;
    d.Month = lt.tm_mon + 1;
    d.Day = lt.tm_mday;
    d.Hour = lt.tm_hour;
    d.Minute = lt.tm_min;
    d.Second = lt.tm_sec;
    d.Nano = static_cast<int32_t>(frac);
    int64_t localSecs =
        daysFromCivil(d.Year, d.Month, d.Day) * 86400 + d.Hour * 3600 + d.Minute * 60 + d.Second;
    d.OffsetSec = static_cast<int32_t>(localSecs - secs);
    return d;
}

namespace {

std::optional<Error> formatDateTime(const DateTime& d, std::string& out) {
    if (d.Year < 0 || d.Year > 9999) return Error{"creation time: year outside 0 to 9999"};
    int off = d.OffsetSec / 60;
    if (off <= -24 * 60 || off >= 24 * 60)
        return Error{"creation time: offset from UTC of 24 hours or more"};
    put2(out, d.Year / 100);
    put2(out, d.Year % 100);
    out += '-';
    put2(out, d.Month);
    out += '-';
    put2(out, d.Day);
    out += 'T';
    put2(out, d.Hour);
    out += ':';
    put2(out, d.Minute);
    out += ':';
    put2(out, d.Second);
    if (d.Nano != 0) {
        char digits[10];
        int v = d.Nano;
        for (int i = 8; i >= 0; --i, v /= 10) digits[i] = char('0' + v % 10);
        int n = 9;
        while (digits[n - 1] == '0') --n;
        out += '.';
        out.append(digits, size_t(n));
    }
    if (off == 0) {
        out += 'Z';
    } else {
        out += off < 0 ? '-' : '+';
        int a = off < 0 ? -off : off;
        put2(out, a / 60);
        out += ':';
        put2(out, a % 60);
    }
    return std::nullopt;
}

// Reads "YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|+HH:MM|-HH:MM)"; lower-case 't' and 'z' are taken too.
bool parseDateTime(std::string_view s, DateTime& d) {
    size_t i = 0;
    auto num = [&](int width, int32_t& v) {
        if (i + size_t(width) > s.size()) return false;
        v = 0;
        for (int k = 0; k < width; ++k, ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    auto lit = [&](char a, char b) {
        if (i >= s.size() || (s[i] != a && s[i] != b)) return false;
        ++i;
        return true;
    };
    DateTime r;
    if (!num(4, r.Year) || !lit('-', '-') || !num(2, r.Month) || !lit('-', '-') || !num(2, r.Day) ||
        !lit('T', 't') || !num(2, r.Hour) || !lit(':', ':') || !num(2, r.Minute) ||
        !lit(':', ':') || !num(2, r.Second))
        return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        r.Nano = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) {
            r.Nano = r.Nano * 10 + (s[i++] - '0');
            ++digits;
        }
        if (digits == 0 || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return false;
        for (int k = digits; k < 9; ++k) r.Nano *= 10;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i++] == '-' ? -1 : 1;
        int32_t oh = 0, om = 0;
        if (!num(2, oh) || !lit(':', ':') || !num(2, om) || oh > 23 || om > 59) return false;
        r.OffsetSec = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (i != s.size()) return false;
    if (r.Month < 1 || r.Month > 12 || r.Day < 1 || r.Day > daysInMonth(r.Year, r.Month) ||
        r.Hour > 23 || r.Minute > 59 || r.Second > 59)
        return false;
    d = r;
    return true;
}

// --- Writing JSON ---

void putInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// A JSON string with the escapes that keep it safe inside HTML too; every byte that is not
// valid UTF-8 becomes \ufffd.
void putString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
            }
            ++i;
            continue;
        }
        size_t start = i;
        char32_t cp = decodeUtf8(s, i);
        if (i - start == 1) {  // a lone byte of 0x80 or more is never valid UTF-8
            out += "\\ufffd";
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data() + start, i - start);
        }
    }
    out += '"';
}

// A patch that cannot be made into text (memory ran out) is left out: the press plays as one
// recorded without a look.
void putLook(std::string& out, const Look& look) {
    const std::string text = encodePatch(look.Picture);
    if (text.empty()) return;
    out += ",\"img\":\"";
    out += text;  // base64: nothing to escape
    out += "\",\"ix\":";
    putInt(out, look.Picture.AtX);
    out += ",\"iy\":";
    putInt(out, look.Picture.AtY);
    if (look.Dpi) {
        out += ",\"idpi\":";
        putInt(out, look.Dpi);
    }
    if (!look.ControlClass.empty()) {
        out += ",\"ic\":";
        putString(out, look.ControlClass);
        out += ",\"iid\":";
        putInt(out, look.ControlId);
        if (!look.ControlText.empty()) {
            out += ",\"it\":";
            putString(out, look.ControlText);
        }
    }
    const std::string scene = encodeScene(look.Window);
    if (scene.empty()) return;
    out += ",\"scn\":\"";
    out += scene;
    out += "\",\"scw\":";
    putInt(out, look.Window.Width);
    out += ",\"sch\":";
    putInt(out, look.Window.Height);
    out += ",\"scx\":";
    putInt(out, look.Window.AtX);
    out += ",\"scy\":";
    putInt(out, look.Window.AtY);
}

// The control that a "focus" event names inside its window.
void putControl(std::string& out, const Target& target) {
    out += ",\"fc\":";
    putString(out, target.ControlClass);
    if (target.ControlId) {
        out += ",\"fid\":";
        putInt(out, target.ControlId);
    }
    if (target.ControlPlace >= 0) {
        out += ",\"fi\":";
        putInt(out, target.ControlPlace);
    }
}

void putEvent(std::string& out, const Macro& m, const Event& e) {
    out += "{\"t\":";
    putInt(out, e.T);
    out += ",\"e\":";
    putString(out, kindText(m, e));
    if (e.X) {
        out += ",\"x\":";
        putInt(out, e.X);
    }
    if (e.Y) {
        out += ",\"y\":";
        putInt(out, e.Y);
    }
    const bool focus = e.Kind == EventKind::Focus;
    if (e.Btn && !focus) {
        out += ",\"b\":";
        putInt(out, e.Btn);
    }
    if (e.Delta && !focus) {
        out += ",\"d\":";
        putInt(out, e.Delta);
    }
    if (e.Vk && !focus) {
        out += ",\"vk\":";
        putInt(out, e.Vk);
    }
    if (e.Scan && !focus) {
        out += ",\"sc\":";
        putInt(out, e.Scan);
    }
    if (e.Ext && !focus) out += ",\"ext\":true";
    // After every member that older readers know, which skip these.
    const Target& target = focusTarget(m.Targets.get(), e);
    if (!target.Exe.empty()) {
        out += ",\"p\":";
        putString(out, target.Exe);
    }
    if (!target.Class.empty()) {
        out += ",\"w\":";
        putString(out, target.Class);
    }
    if (!target.Title.empty()) {
        out += ",\"n\":";
        putString(out, target.Title);
    }
    if (focus && hasPlace(e)) {
        out += ",\"cx\":";
        putInt(out, e.Delta);
        out += ",\"cy\":";
        putInt(out, e.Btn);
        if (e.Scan) {
            out += ",\"dpi\":";
            putInt(out, e.Scan);
        }
        if (e.Vk) {
            out += ",\"mdpi\":";
            putInt(out, e.Vk);
        }
    }
    if (focus && e.Ext) out += ",\"same\":true";
    if (focus && e.After) out += ",\"after\":true";
    if (!target.ControlClass.empty()) putControl(out, target);
    if (const Look* look = pressLook(m.Looks.get(), e)) putLook(out, *look);
    out += '}';
}

}  // namespace

std::optional<Error> encodeMacro(const Macro& m, std::string& out) {
    out.clear();
    out.reserve(128 + (m.Events ? m.Events->size() * 48 : 0));
    out += "{\"version\":";
    putInt(out, m.Version);
    out += ",\"created\":\"";
    if (auto err = formatDateTime(m.Created, out)) return err;
    out += "\",\"screen\":[";
    for (size_t i = 0; i < 4; ++i) {
        if (i) out += ',';
        putInt(out, m.Screen[i]);
    }
    out += "],\"events\":";
    if (!m.Events) {
        out += "null";
    } else {
        out += '[';
        bool first = true;
        for (const Event& e : *m.Events) {
            if (!first) out += ',';
            first = false;
            putEvent(out, m, e);
        }
        out += ']';
    }
    out += '}';
    return std::nullopt;
}

// --- Reading JSON ---

namespace {

// Exact match first, then one that ignores ASCII letter case; -1 for an unknown key.
template <size_t N>
int matchKey(const char* s, size_t n, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (names[i].size() == n && std::memcmp(names[i].data(), s, n) == 0) return int(i);
    for (size_t i = 0; i < N; ++i) {
        if (names[i].size() != n) continue;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) {
            char a = s[k];
            if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
            same = a == names[i][k];
        }
        if (same) return int(i);
    }
    return -1;
}

constexpr int maxDepth = 256;

// The kinds of JSON value, for error descriptions.
enum class Kind { Null, Bool, Number, String, Array, Object };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "a value";
}

// Streams a macro file into a Macro. Any value of the wrong type or range stops the parse.
class MacroReader {
   public:
    explicit MacroReader(Macro& m) : m_(m) {}

    std::string error;

    bool Null() {
        if (skip_) return true;
        switch (ctx_) {
            case Ctx::Start: ctx_ = Ctx::Done; return true;
            case Ctx::Root: return true;  // leaves the field zero; "events": null means no list
            case Ctx::Screen: ++screenIdx_; return true;
            case Ctx::Events: events_->emplace_back(); return true;
            case Ctx::Event: return true;
            default: return fail(Kind::Null);
        }
    }
    bool Bool(bool b) {
        if (skip_) return true;
        if (ctx_ == Ctx::Event && (field_ == fExt || field_ == fSame || field_ == fAfter)) {
            (field_ == fExt ? cur_->Ext : field_ == fSame ? place_.Same : place_.After) = b;
            return true;
        }
        return unknownOrFail(Kind::Bool);
    }
    bool Int(int v) { return integer(v); }
    bool Int64(int64_t v) { return integer(v); }
    bool Uint(unsigned v) { return integer(int64_t(v)); }
    bool Uint64(uint64_t v) {
        if (skip_ || beyondScreen()) return true;
        if (!wantsInteger()) return unknownOrFail(Kind::Number);
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) return rangeError();
        return integer(int64_t(v));
    }
    bool Double(double) {
        if (skip_ || beyondScreen()) return true;
        if (!wantsInteger()) return unknownOrFail(Kind::Number);
        error = fieldName() + ": number is not an integer in range";
        return false;
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (skip_) return true;
        if (ctx_ == Ctx::Event && field_ == fE) {
            setKind(m_, *cur_, std::string_view(s, n));
            return true;
        }
        if (ctx_ == Ctx::Event && (field_ == fP || field_ == fW || field_ == fN)) {
            (field_ == fP ? exe_ : field_ == fW ? class_ : title_).assign(s, n);
            return true;
        }
        if (ctx_ == Ctx::Event && field_ == fFc) {
            control_.Class.assign(s, n);
            return true;
        }
        if (ctx_ == Ctx::Event && field_ == fImg) {
            look_.Text.assign(s, n);
            look_.Given = true;
            return true;
        }
        if (ctx_ == Ctx::Event && field_ == fIc) {
            if (n > maxControlClassBytes) {
                error = "events: ic: a class name longer than " +
                        std::to_string(maxControlClassBytes) + " bytes";
                return false;
            }
            look_.Control.assign(s, n);
            return true;
        }
        if (ctx_ == Ctx::Event && field_ == fIt) {
            if (n > maxControlTextBytes) {
                error = "events: it: a caption longer than " + std::to_string(maxControlTextBytes) +
                        " bytes";
                return false;
            }
            look_.ControlText.assign(s, n);
            return true;
        }
        if (ctx_ == Ctx::Event && field_ == fScn) {
            look_.Scene.assign(s, n);
            look_.SceneGiven = true;
            return true;
        }
        if (ctx_ == Ctx::Root && field_ == fCreated) {
            if (parseDateTime(std::string_view(s, n), m_.Created)) return true;
            error = "created: \"" + std::string(s, std::min<size_t>(n, 64)) +
                    "\" is not an RFC 3339 date and time";
            return false;
        }
        return unknownOrFail(Kind::String);
    }
    bool StartObject() {
        if (skip_) return enterSkip();
        switch (ctx_) {
            case Ctx::Start: ctx_ = Ctx::Root; return true;
            case Ctx::Events:
                cur_ = &events_->emplace_back();
                ctx_ = Ctx::Event;
                exe_.clear();
                class_.clear();
                title_.clear();
                place_ = Place{};
                look_ = LookText{};
                control_ = Control{};
                return true;
            default: return unknownOrFail(Kind::Object, true);
        }
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (skip_) return true;
        static const std::string_view rootKeys[] = {"version", "created", "screen", "events"};
        static const std::string_view eventKeys[] = {
            "t",  "e",   "x",   "y",   "b",    "d",    "vk",    "sc",  "ext", "p",  "w",
            "n",  "cx",  "cy",  "dpi", "same", "mdpi", "after", "img", "ix",  "iy", "idpi",
            "ic", "iid", "scn", "scw", "sch",  "scx",  "scy",   "fc",  "fid", "fi", "it"};
        if (ctx_ == Ctx::Root) {
            field_ = matchKey(s, n, rootKeys);
        } else {
            field_ = exactEventKey(s, n);
            if (field_ < 0) field_ = matchKey(s, n, eventKeys);
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        if (skip_) return leaveSkip();
        if (ctx_ == Ctx::Event) {
            keepTarget();
            if (!keepLook()) return false;
        }
        ctx_ = ctx_ == Ctx::Event ? Ctx::Events : Ctx::Done;
        field_ = -1;
        return true;
    }
    bool StartArray() {
        if (skip_) return enterSkip();
        if (ctx_ == Ctx::Root && field_ == fScreen) {
            ctx_ = Ctx::Screen;
            screenIdx_ = 0;
            m_.Screen = {};
            return true;
        }
        if (ctx_ == Ctx::Root && field_ == fEvents) {
            auto list = std::make_shared<EventList>();
            list->reserve(expectedEvents);
            events_ = list.get();
            m_.Events = std::move(list);
            ctx_ = Ctx::Events;
            return true;
        }
        return unknownOrFail(Kind::Array, true);
    }
    bool EndArray(rapidjson::SizeType) {
        if (skip_) return leaveSkip();
        ctx_ = Ctx::Root;
        field_ = -1;
        return true;
    }

    size_t expectedEvents = 0;

   private:
    enum class Ctx { Start, Root, Screen, Events, Event, Done };
    // Root fields and event fields share the index space of their own key table.
    enum { fVersion = 0, fCreated = 1, fScreen = 2, fEvents = 3 };
    // clang-format off
    enum {
        fT, fE, fX, fY, fB, fD, fVk, fSc, fExt, fP, fW, fN, fCx, fCy, fDpi, fSame, fMdpi, fAfter,
        fImg, fIx, fIy, fIdpi, fIc, fIid, fScn, fScw, fSch, fScx, fScy, fFc, fFid, fFi, fIt
    };
    // clang-format on

    // The names of a "focus" event go aside once the whole event is read, since its kind may
    // come after them; on any other kind they are skipped like unknown members.
    void keepTarget() {
        if (cur_->Kind != EventKind::Focus) return;
        // A "focus" event's place is its own; the members of other kinds mean nothing on it.
        cur_->Delta = place_.Width;
        cur_->Btn = place_.Height;
        cur_->Scan = place_.Dpi;
        cur_->Vk = place_.MonitorDpi;
        cur_->Ext = place_.Same;
        cur_->After = place_.After;
        if (exe_.empty() && class_.empty() && title_.empty() && control_.Class.empty()) return;
        if (!targets_) {
            targets_ = std::make_shared<TargetList>();
            m_.Targets = targets_;
        }
        targets_->push_back(Target{exe_, class_, title_});
        if (!control_.Class.empty()) {
            Target& named = targets_->back();
            named.ControlClass = control_.Class;
            named.ControlId = control_.Id;
            named.ControlPlace = control_.Place;
        }
        cur_->Aside = uint32_t(targets_->size());
    }

    // The look of a "down" event goes aside once the whole event is read, checked whole: a
    // damaged one fails the file, which is never half loaded. On any other kind it is skipped.
    bool keepLook() {
        if (!look_.Given || cur_->Kind != EventKind::Down) return true;
        Look look;
        look.Dpi = look_.Dpi;
        if (auto err =
                decodePatch(look_.Text, int32_t(look_.AtX), int32_t(look_.AtY), look.Picture)) {
            error = "events: img: " + *err;
            return false;
        }
        look.ControlClass = std::move(look_.Control);
        look.ControlId = look.ControlClass.empty() ? 0 : look_.ControlId;
        if (!look.ControlClass.empty()) look.ControlText = std::move(look_.ControlText);
        if (look_.SceneGiven) {
            if (auto err = decodeScene(look_.Scene, look_.SceneWidth, look_.SceneHeight,
                                       look_.SceneX, look_.SceneY, look.Window)) {
                error = "events: scn: " + *err;
                return false;
            }
        }
        if (!looks_) {
            looks_ = std::make_shared<LookList>();
            m_.Looks = looks_;
        }
        looks_->push_back(std::move(look));
        cur_->Aside = uint32_t(looks_->size());
        return true;
    }

    // The keys that the writer produces, matched without a loop: this runs for every member.
    static int exactEventKey(const char* s, size_t n) {
        if (n == 1) {
            switch (s[0]) {
                case 't': return fT;
                case 'e': return fE;
                case 'x': return fX;
                case 'y': return fY;
                case 'b': return fB;
                case 'd': return fD;
                case 'p': return fP;
                case 'w': return fW;
                case 'n': return fN;
                default: return -1;
            }
        }
        if (n == 2 && s[0] == 'v' && s[1] == 'k') return fVk;
        if (n == 2 && s[0] == 's' && s[1] == 'c') return fSc;
        if (n == 3 && s[0] == 'e' && s[1] == 'x' && s[2] == 't') return fExt;
        return -1;
    }

    bool wantsInteger() const {
        if (ctx_ == Ctx::Screen) return true;
        if (ctx_ == Ctx::Root) return field_ == fVersion;
        return ctx_ == Ctx::Event &&
               ((field_ >= fT && field_ <= fSc && field_ != fE) ||
                (field_ >= fCx && field_ <= fDpi) || field_ == fMdpi ||
                (field_ >= fIx && field_ <= fIdpi) || field_ == fIid ||
                (field_ >= fScw && field_ <= fScy) || field_ == fFid || field_ == fFi);
    }

    // Numbers after the fourth of "screen" are ignored, whatever they are.
    bool beyondScreen() {
        if (ctx_ != Ctx::Screen || screenIdx_ < 4) return false;
        ++screenIdx_;
        return true;
    }

    bool integer(int64_t v) {
        if (skip_ || beyondScreen()) return true;
        constexpr int64_t i32min = std::numeric_limits<int32_t>::min();
        constexpr int64_t i32max = std::numeric_limits<int32_t>::max();
        if (ctx_ == Ctx::Screen) {
            if (v < i32min || v > i32max) return rangeError();
            m_.Screen[size_t(screenIdx_++)] = int32_t(v);
            return true;
        }
        if (ctx_ == Ctx::Root && field_ == fVersion) {
            m_.Version = v;
            return true;
        }
        if (ctx_ != Ctx::Event || !wantsInteger()) return unknownOrFail(Kind::Number);
        Event& e = *cur_;
        switch (field_) {
            case fT: e.T = v; return true;
            case fB: e.Btn = v; return true;
            case fVk:
            case fSc:
                if (v < 0 || v > 65535) return rangeError();
                (field_ == fVk ? e.Vk : e.Scan) = uint16_t(v);
                return true;
            case fCx:
            case fCy:
                if (v < 0 || v > i32max) return rangeError();
                if (field_ == fCx)
                    place_.Width = int32_t(v);
                else
                    place_.Height = v;
                return true;
            case fDpi:
            case fMdpi:
                if (v < 0 || v > 65535) return rangeError();
                (field_ == fDpi ? place_.Dpi : place_.MonitorDpi) = uint16_t(v);
                return true;
            case fFid:
                if (v < i32min || v > i32max) return rangeError();
                control_.Id = int32_t(v);
                return true;
            case fFi:
                if (v < 0 || v > maxControlPlace) return rangeError();
                control_.Place = int32_t(v);
                return true;
            case fIx:
            case fIy:
            case fIdpi:
                if (v < 0 || v > 65535) return rangeError();
                (field_ == fIx ? look_.AtX : field_ == fIy ? look_.AtY : look_.Dpi) = uint32_t(v);
                return true;
            case fIid:
                if (v < i32min || v > i32max) return rangeError();
                look_.ControlId = int32_t(v);
                return true;
            case fScw:
            case fSch:
            case fScx:
            case fScy:
                if (v < 0 || v > i32max) return rangeError();
                (field_ == fScw   ? look_.SceneWidth
                 : field_ == fSch ? look_.SceneHeight
                 : field_ == fScx ? look_.SceneX
                                  : look_.SceneY) = int32_t(v);
                return true;
            default:
                if (v < i32min || v > i32max) return rangeError();
                (field_ == fX ? e.X : field_ == fY ? e.Y : e.Delta) = int32_t(v);
                return true;
        }
    }

    // A value for an unknown key is skipped whole; for a known key it is a type error.
    bool unknownOrFail(Kind k, bool composite = false) {
        bool unknown = (ctx_ == Ctx::Root || ctx_ == Ctx::Event) && field_ < 0;
        if (!unknown) return fail(k);
        if (composite) return enterSkip();
        return true;
    }
    bool enterSkip() {
        if (++skip_ > maxDepth) {
            error = "values nested too deeply";
            return false;
        }
        return true;
    }
    bool leaveSkip() {
        --skip_;
        return true;
    }
    bool fail(Kind k) {
        if (ctx_ == Ctx::Start) {
            error = std::string("the file holds ") + kindName(k) + ", not an object";
        } else if (ctx_ == Ctx::Events) {
            error = std::string("events: an element is ") + kindName(k) + ", not an object";
        } else if (ctx_ == Ctx::Screen) {
            error = std::string("screen: an element is ") + kindName(k) + ", not a number";
        } else {
            error = fieldName() + ": unexpected " + kindName(k);
        }
        return false;
    }
    bool rangeError() {
        error = fieldName() + ": number out of range";
        return false;
    }
    std::string fieldName() const {
        static const char* const root[] = {"version", "created", "screen", "events"};
        static const char* const ev[] = {
            "t",  "e",   "x",   "y",   "b",    "d",    "vk",    "sc",  "ext", "p",  "w",
            "n",  "cx",  "cy",  "dpi", "same", "mdpi", "after", "img", "ix",  "iy", "idpi",
            "ic", "iid", "scn", "scw", "sch",  "scx",  "scy",   "fc",  "fid", "fi", "it"};
        if (ctx_ == Ctx::Screen) return "screen";
        if (field_ < 0) return "value";
        return ctx_ == Ctx::Event ? std::string("events: ") + ev[field_] : root[field_];
    }

    Macro& m_;
    EventList* events_ = nullptr;
    Event* cur_ = nullptr;  // the event being read, in Ctx::Event
    std::shared_ptr<TargetList> targets_;
    std::string exe_, class_, title_;  // "p", "w" and "n" of the event being read
    // "cx", "cy", "dpi", "mdpi", "same" and "after" of the event being read: a "focus" event's
    // own.
    struct Place {
        int32_t Width = 0;
        int64_t Height = 0;
        uint16_t Dpi = 0;
        uint16_t MonitorDpi = 0;
        bool Same = false;
        bool After = false;
    } place_;
    // "img", "ix", "iy", "idpi", "ic", "iid", "it" and the scene's members of the event being
    // read.
    struct LookText {
        std::string Text;
        uint32_t AtX = 0;
        uint32_t AtY = 0;
        uint32_t Dpi = 0;
        bool Given = false;
        std::string Control;
        int32_t ControlId = 0;
        std::string ControlText;
        std::string Scene;
        int32_t SceneWidth = 0, SceneHeight = 0, SceneX = 0, SceneY = 0;
        bool SceneGiven = false;
    } look_;
    std::shared_ptr<LookList> looks_;
    // "fc", "fid" and "fi" of the event being read: the control a "focus" event names.
    struct Control {
        std::string Class;
        int32_t Id = 0;
        int32_t Place = -1;
    } control_;
    Ctx ctx_ = Ctx::Start;
    int field_ = -1;
    int screenIdx_ = 0;
    int skip_ = 0;
};

// The number of "{" in a text, in blocks whose byte counters cannot overflow, which the compiler
// turns into whole-register compares.
size_t countBraces(std::string_view s) {
    constexpr size_t lanes = 32, rounds = 255;
    size_t total = 0, i = 0;
    while (s.size() - i >= lanes) {
        uint8_t acc[lanes] = {};
        const size_t end = i + std::min((s.size() - i) / lanes, rounds) * lanes;
        for (; i < end; i += lanes)
            for (size_t k = 0; k < lanes; ++k) acc[k] += s[i + k] == '{';
        for (size_t k = 0; k < lanes; ++k) total += acc[k];
    }
    for (; i < s.size(); ++i) total += s[i] == '{';
    return total;
}

// RapidJSON refuses two kinds of valid JSON whatever its flags: numbers beyond the range of a
// double (some 309 digits, or a large exponent) and escapes of half a surrogate pair. A member
// that is only skipped may hold either, so before the parse a lexical pass rewrites them in
// place, never longer, into what is read the same way: such an escape into \ufffd, the
// character it stands for; a number with an exponent or with more than `longDigits` digits in
// its integer part into its sign, at most 21 of those digits, ".0" where it had a fraction,
// "e0" where it had an exponent, and blanks. A field that Dubrik reads gets the same verdict from
// either (not an integer in range); a skipped member is skipped.
//
// Files hold none of these as a rule, so the pass runs only when a quick look, made piece by
// piece as the file arrives and each piece is in the processor's cache, finds a byte pattern
// that it would rewrite: a backslash, a digit followed by "e" or "E", or a run of digits longer
// than `longDigits`. The same look counts the opening braces: every event is one, so they bound
// the events that the text can hold.
class TextPass {
   public:
    size_t Braces = 0;
    bool Needed = false;  // a pattern that the rewrite would change was found

    // Looks at what has arrived since the last call. A run of digits that a seam between two
    // pieces cuts is measured again from the later piece, back to its start; one that is still
    // seen shorter than it is, at most 95 digits long, RapidJSON reads itself (as a double, with
    // the verdict that the rewrite would give).
    void look(const std::string& text) {
        const char* s = text.data();
        const size_t size = text.size();
        if (size <= looked_) return;
        const std::string_view part(s + looked_, size - looked_);
        Braces += countBraces(part);
        if (!Needed) {
            Needed = part.find('\\') != std::string_view::npos ||
                     hasExponent(s, looked_ == 0 ? 1 : looked_, size) || hasLongRun(s, size);
        }
        looked_ = size;
    }

    // Rewrites the whole text when the look found a reason to.
    void rewrite(std::string& text) const {
        if (!Needed) return;
        char* const s = text.data();
        const size_t size = text.size();
        size_t i = 0;
        while (i < size) {
            // Outside strings.
            while (i < size && s[i] != '"' && s[i] != '-' && (s[i] < '0' || s[i] > '9')) ++i;
            if (i == size) break;
            if (s[i] != '"') {
                i = number(s, size, i);
                continue;
            }
            // Inside a string.
            for (++i; i < size && s[i] != '"';) i = s[i] == '\\' ? escape(s, size, i) : i + 1;
            ++i;
        }
    }

   private:
    static constexpr size_t longDigits = 64;
    static constexpr size_t block = 32;  // a run longer than longDigits covers a whole block

    static bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

    static bool hasExponent(const char* s, size_t from, size_t to) {
        uint8_t found = 0;  // bytes, so that the compiler compares a register of them at once
        for (size_t k = from; k < to; ++k)
            found |= uint8_t(digit(s[k - 1]) & ((s[k] | 0x20) == 'e'));
        return found != 0;
    }

    // Blocks of digits from the one where the last look stopped, each measured as a run.
    bool hasLongRun(const char* s, size_t size) {
        for (size_t b = looked_ / block * block; b + block <= size; b += block) {
            uint8_t n = 0;
            for (size_t k = 0; k < block; ++k) n = uint8_t(n + digit(s[b + k]));
            if (n < block) continue;
            size_t first = b, end = b + block;
            while (first > 0 && digit(s[first - 1])) --first;
            while (end < size && digit(s[end])) ++end;
            if (end - first > longDigits) return true;
        }
        return false;
    }

    static bool hex4(const char* at, char32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = at[k];
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0) return false;
            cp = cp * 16 + char32_t(v);
        }
        return true;
    }

    // The escape at s[i]; gives where the next byte of the string is.
    static size_t escape(char* s, size_t size, size_t i) {
        char32_t cp = 0, low = 0;
        if (size - i < 6 || s[i + 1] != 'u' || !hex4(s + i + 2, cp)) return i + 2;
        if (cp >= 0xD800 && cp <= 0xDBFF && size - i >= 12 && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            hex4(s + i + 8, low) && low >= 0xDC00 && low <= 0xDFFF)
            return i + 12;  // a whole pair
        if (cp >= 0xD800 && cp <= 0xDFFF) std::memcpy(s + i + 2, "fffd", 4);
        return i + 6;
    }

    // The number at s[i]; gives where it ends. What is not a number is left to RapidJSON.
    static size_t number(char* s, size_t size, size_t i) {
        auto digits = [&](size_t k) {
            while (k < size && digit(s[k])) ++k;
            return k;
        };
        const size_t intStart = i + (s[i] == '-' ? 1 : 0);
        if (intStart == size || !digit(s[intStart])) return intStart == i ? i + 1 : intStart;
        size_t j = s[intStart] == '0' ? intStart + 1 : digits(intStart);
        const size_t intDigits = j - intStart;
        bool fraction = false, exponent = false;
        if (j < size && s[j] == '.') {
            const size_t k = digits(j + 1);
            if (k == j + 1) return k;
            fraction = true;
            j = k;
        }
        if (j < size && (s[j] == 'e' || s[j] == 'E')) {
            size_t k = j + 1;
            if (k < size && (s[k] == '+' || s[k] == '-')) ++k;
            const size_t end = digits(k);
            if (end == k) return end;
            exponent = true;
            j = end;
        }
        if (!exponent && intDigits <= longDigits) return j;
        // 21 digits are always beyond the signed and unsigned 64-bit ranges.
        size_t w = intStart + std::min<size_t>(intDigits, 21);
        if (fraction) s[w++] = '.', s[w++] = '0';
        if (exponent) s[w++] = 'e', s[w++] = '0';
        std::memset(s + w, ' ', j - w);
        return j;
    }

    size_t looked_ = 0;
};

// Parses the whole text in place as exactly one JSON value. Gives the description of what is
// wrong, or nothing. The in-place stream stops at the NUL that a string keeps after its last
// byte, and writes decoded strings over their own text, never past it.
template <class Handler>
std::optional<std::string> parseWhole(std::string& text, Handler& handler) {
    rapidjson::Reader reader;
    rapidjson::InsituStringStream in(text.data());
    reader.Parse<rapidjson::kParseInsituFlag>(in, handler);
    if (reader.HasParseError()) {
        const bool byHandler = reader.GetParseErrorCode() == rapidjson::kParseErrorTermination;
        return (byHandler ? handler.error
                          : rapidjson::GetParseError_En(reader.GetParseErrorCode())) +
               std::string(" (offset ") + std::to_string(reader.GetErrorOffset()) + ")";
    }
    // JSON has no place for a NUL byte; one after the value ended the stream early.
    if (in.Tell() != text.size())
        return "invalid character NUL (offset " + std::to_string(in.Tell()) + ")";
    return std::nullopt;
}

}  // namespace

namespace {

// The objects that can become events: those that open directly inside an array that is the
// value of a top-level key "events" (in any letter case, or written with escapes), outside
// strings. Slower than counting every "{", so it runs only when that count is suspect.
size_t countEventObjects(std::string_view s) {
    size_t count = 0;
    int depth = 0;
    bool lastKeyIsEvents = false, inEvents = false;
    for (size_t i = 0; i < s.size(); ++i) {
        switch (s[i]) {
            case '"': {
                const size_t start = ++i;
                bool escaped = false;
                for (; i < s.size() && s[i] != '"'; ++i)
                    if (s[i] == '\\') escaped = true, ++i;
                if (depth == 1) {
                    static const std::string_view events[] = {"events"};
                    const std::string_view key = s.substr(start, std::min(i, s.size()) - start);
                    lastKeyIsEvents = escaped || matchKey(key.data(), key.size(), events) == 0;
                }
                break;
            }
            case '{':
                count += depth == 2 && inEvents;
                if (depth == 1) inEvents = false;
                ++depth;
                break;
            case '[':
                if (depth == 1) inEvents = lastKeyIsEvents;
                ++depth;
                break;
            case '}':
            case ']': --depth; break;
            default: break;
        }
    }
    return count;
}

// Room for the events, reserved before the parse so that the list never grows by copying.
// Every event is a "{", so their count bounds the events; but braces in strings and in skipped
// members count too, and a text of little but those would reserve up to 40 times its size (an
// event takes 40 bytes in memory, a brace 1 in the text). Where the braces would reserve more
// than the text's size, the events are counted by their place instead: the room is then what
// they need. A recording of moves and clicks stays on the quick count; one of mostly key
// presses (fewer than 40 bytes of text an event) takes the exact count, which gives it the
// same room.
size_t roomForEvents(std::string_view text, size_t braces) {
    if (braces <= text.size() / sizeof(Event)) return braces;
    return countEventObjects(text);
}

// Decodes a text that the pass has looked at and rewritten.
std::optional<Error> decodePassed(std::string& text, const TextPass& pass, Macro& out) try {
    Macro m;
    MacroReader handler(m);
    handler.expectedEvents = roomForEvents(text, pass.Braces);
    if (auto err = parseWhole(text, handler)) return Error{*err};
    out = std::move(m);
    return std::nullopt;
} catch (const std::bad_alloc&) {
    return Error{"not enough memory for the events of a file of " + std::to_string(text.size()) +
                 " bytes"};
}

}  // namespace

std::optional<Error> decodeMacro(std::string& text, Macro& out) {
    TextPass pass;
    pass.look(text);
    pass.rewrite(text);
    return decodePassed(text, pass, out);
}

std::string lastPath() {
    return joinPath(baseDir, "son_kayit.dubrik");
}

// Writes the text to the path with ".tmp" appended, flushed to the disk, and renames it over the
// target: whenever the process ends, a reader finds the whole old file or the whole new one,
// and once this has returned, a power cut keeps the new one. A write that fails takes its
// partial file away; after a failed rename the complete temporary file stays.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text) {
    std::string tmp = path + ".tmp";
    if (auto err = writeFile(tmp, text, true)) return err;
    return renameReplace(tmp, path);
}

std::optional<Error> SaveMacro(const std::string& path, const Macro& m) {
    std::string text;
    if (auto err = encodeMacro(m, text)) return err;
    if (auto err = replaceFile(path, text)) return Error{*err};
    return std::nullopt;
}

LoadedMacro LoadMacro(const std::string& path) {
    std::string text;
    // The pass sees each piece as it arrives, while it is in the processor's cache: a pass of
    // its own over the whole text would cost as much again as reading it from memory.
    TextPass pass;
    if (auto err = readFile(path, text, maxFileBytes, [&] { pass.look(text); }))
        return {std::nullopt, Error{*err}};
    pass.rewrite(text);
    Macro m;
    if (auto err = decodePassed(text, pass, m))
        return {std::nullopt, Error{"dosya okunamadı: " + err->Text}};
    if (m.Version != 1)
        return {std::nullopt, Error{"desteklenmeyen kayıt sürümü: " + std::to_string(m.Version)}};
    return {std::move(m), std::nullopt};
}

// --- Settings ---

namespace {

// Streams a settings file over a copy of the current values. A member of the wrong type is
// skipped and leaves its field; only a syntax error (a failed parse) discards the copy.
class SettingsReader {
   public:
    explicit SettingsReader(Settings& s) : s_(s) {}

    std::string error = "values nested too deeply";  // the only way it stops a parse

    bool Null() { return scalar(); }
    bool Bool(bool b) {
        if (active()) {
            if (field_ == fLoop) s_.Loop = b;
            if (field_ == fMoves) s_.RecMoves = b;
            if (field_ == fTopmost) s_.Topmost = b;
            if (field_ == fWaitScreen) s_.WaitScreen = b;
        }
        return scalar();
    }
    bool Int(int v) { return integer(v); }
    bool Int64(int64_t v) { return integer(v); }
    bool Uint(unsigned v) { return integer(int64_t(v)); }
    bool Uint64(uint64_t v) {
        return v > uint64_t(std::numeric_limits<int64_t>::max()) ? scalar() : integer(int64_t(v));
    }
    bool Double(double) { return scalar(); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char*, rapidjson::SizeType, bool) { return scalar(); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        static const std::string_view keys[] = {"repeat", "loop",    "speed",     "pause",
                                                "moves",  "topmost", "waitscreen"};
        field_ = depth_ == 1 && topIsObject_ ? matchKey(s, n, keys) : -1;
        return true;
    }
    bool StartObject() {
        if (depth_ == 0) topIsObject_ = true;
        return enter();
    }
    bool EndObject(rapidjson::SizeType) { return leave(); }
    bool StartArray() { return enter(); }
    bool EndArray(rapidjson::SizeType) { return leave(); }

   private:
    enum { fRepeat, fLoop, fSpeed, fPause, fMoves, fTopmost, fWaitScreen };

    bool active() const { return depth_ == 1 && topIsObject_ && field_ >= 0; }
    bool scalar() {
        if (depth_ == 1) field_ = -1;
        return true;
    }
    bool integer(int64_t v) {
        if (active()) {
            if (field_ == fRepeat) s_.Repeat = v;
            if (field_ == fSpeed) s_.SpeedIdx = v;
            if (field_ == fPause) s_.PauseSec = v;
        }
        return scalar();
    }
    bool enter() {
        field_ = -1;
        return ++depth_ <= maxDepth;
    }
    bool leave() {
        --depth_;
        field_ = -1;
        return true;
    }

    Settings& s_;
    int depth_ = 0;
    int field_ = -1;
    bool topIsObject_ = false;
};

}  // namespace

std::string settingsPath() {
    return joinPath(baseDir, "dubrik_ayar.json");
}

std::string encodeSettings(const Settings& s) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return "{\n  \"repeat\": " + std::to_string(s.Repeat) + ",\n  \"loop\": " + b(s.Loop) +
           ",\n  \"speed\": " + std::to_string(s.SpeedIdx) +
           ",\n  \"pause\": " + std::to_string(s.PauseSec) + ",\n  \"moves\": " + b(s.RecMoves) +
           ",\n  \"topmost\": " + b(s.Topmost) + ",\n  \"waitscreen\": " + b(s.WaitScreen) + "\n}";
}

void decodeSettings(std::string& text, Settings& s) {
    TextPass pass;
    pass.look(text);
    pass.rewrite(text);
    Settings copy = s;
    SettingsReader handler(copy);
    if (!parseWhole(text, handler)) s = copy;
}

Settings LoadSettings(const std::string& path) {
    Settings s;
    std::string text;
    try {
        if (!readFile(path, text, maxFileBytes)) decodeSettings(text, s);
    } catch (const std::bad_alloc&) {
        s = Settings{};
    }
    return s;
}

void SaveSettings(const std::string& path, const Settings& s) {
    replaceFile(path, encodeSettings(s));
}

}  // namespace dubrik
