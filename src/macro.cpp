#include "macro.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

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
    int64_t clicks = 0, keys = 0, moves = 0;
    for (const Event& e : *Events) {
        if (e.Kind == EventKind::Down)
            ++clicks;
        else if (e.Kind == EventKind::KDown)
            ++keys;
        else if (e.Kind == EventKind::Move)
            ++moves;
    }
    return std::to_string(Events->size()) + " olay · " + std::to_string(clicks) + " tıklama · " +
           std::to_string(keys) + " tuş · " + std::to_string(moves) + " hareket · süre " +
           fmtDur(Duration());
}

// --- Event kinds ---

namespace {

constexpr std::string_view kindWords[] = {"",      "move",   "down",  "up",
                                          "wheel", "hwheel", "kdown", "kup"};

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
    if (e.OtherKind == 0 || e.OtherKind > m.KindTexts.size()) return {};
    return m.KindTexts[e.OtherKind - 1];
}

void setKind(Macro& m, Event& e, std::string_view text) {
    e.Kind = kindFromText(text);
    e.OtherKind = 0;
    if (e.Kind != EventKind::Other || text.empty()) return;
    m.KindTexts.emplace_back(text);
    e.OtherKind = uint32_t(m.KindTexts.size());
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
    if (e.Btn) {
        out += ",\"b\":";
        putInt(out, e.Btn);
    }
    if (e.Delta) {
        out += ",\"d\":";
        putInt(out, e.Delta);
    }
    if (e.Vk) {
        out += ",\"vk\":";
        putInt(out, e.Vk);
    }
    if (e.Scan) {
        out += ",\"sc\":";
        putInt(out, e.Scan);
    }
    if (e.Ext) out += ",\"ext\":true";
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
        if (ctx_ == Ctx::Event && field_ == fExt) {
            cur_->Ext = b;
            return true;
        }
        return unknownOrFail(Kind::Bool);
    }
    bool Int(int v) { return integer(v); }
    bool Int64(int64_t v) { return integer(v); }
    bool Uint(unsigned v) { return integer(int64_t(v)); }
    bool Uint64(uint64_t v) {
        if (skip_) return true;
        if (!wantsInteger()) return unknownOrFail(Kind::Number);
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) return rangeError();
        return integer(int64_t(v));
    }
    bool Double(double) {
        if (skip_) return true;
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
                return true;
            default: return unknownOrFail(Kind::Object, true);
        }
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (skip_) return true;
        static const std::string_view rootKeys[] = {"version", "created", "screen", "events"};
        static const std::string_view eventKeys[] = {"t", "e",  "x",  "y",  "b",
                                                     "d", "vk", "sc", "ext"};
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
    enum { fT = 0, fE = 1, fX = 2, fY = 3, fB = 4, fD = 5, fVk = 6, fSc = 7, fExt = 8 };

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
        return ctx_ == Ctx::Event && field_ >= fT && field_ != fE && field_ != fExt;
    }

    bool integer(int64_t v) {
        if (skip_) return true;
        constexpr int64_t i32min = std::numeric_limits<int32_t>::min();
        constexpr int64_t i32max = std::numeric_limits<int32_t>::max();
        if (ctx_ == Ctx::Screen) {
            if (v < i32min || v > i32max) return rangeError();
            if (screenIdx_ < 4) m_.Screen[size_t(screenIdx_)] = int32_t(v);
            ++screenIdx_;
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
        static const char* const ev[] = {"t", "e", "x", "y", "b", "d", "vk", "sc", "ext"};
        if (ctx_ == Ctx::Screen) return "screen";
        if (field_ < 0) return "value";
        return ctx_ == Ctx::Event ? std::string("events: ") + ev[field_] : root[field_];
    }

    Macro& m_;
    EventList* events_ = nullptr;
    Event* cur_ = nullptr;  // the event being read, in Ctx::Event
    Ctx ctx_ = Ctx::Start;
    int field_ = -1;
    int screenIdx_ = 0;
    int skip_ = 0;
};

// The list is sized once, before the parse, for one event every 32 bytes: the events that this
// program writes take 33 bytes and more, but for a few at the very origin of the desktop. The
// pages that stay unused are never touched and add nothing to the resident memory; a file of
// shorter events only makes the list grow.
constexpr size_t minEventBytes = 32;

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

std::optional<Error> decodeMacro(std::string& text, Macro& out) {
    Macro m;
    MacroReader handler(m);
    handler.expectedEvents = text.size() / minEventBytes + 1;
    if (auto err = parseWhole(text, handler)) return Error{*err};
    out = std::move(m);
    return std::nullopt;
}

std::string lastPath() {
    return joinPath(baseDir, "son_kayit.dubrik");
}

std::optional<Error> SaveMacro(const std::string& path, const Macro& m) {
    std::string text;
    if (auto err = encodeMacro(m, text)) return err;
    std::string tmp = path + ".tmp";
    if (auto err = writeFile(tmp, text, true)) return Error{*err};
    if (auto err = renameReplace(tmp, path)) return Error{*err};
    return std::nullopt;
}

LoadedMacro LoadMacro(const std::string& path) {
    std::string text;
    if (auto err = readFile(path, text)) return {std::nullopt, Error{*err}};
    Macro m;
    if (auto err = decodeMacro(text, m))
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
        static const std::string_view keys[] = {"repeat", "loop",  "speed",
                                                "pause",  "moves", "topmost"};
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
    enum { fRepeat, fLoop, fSpeed, fPause, fMoves, fTopmost };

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
           ",\n  \"topmost\": " + b(s.Topmost) + "\n}";
}

void decodeSettings(std::string& text, Settings& s) {
    Settings copy = s;
    SettingsReader handler(copy);
    if (!parseWhole(text, handler)) s = copy;
}

Settings LoadSettings(const std::string& path) {
    Settings s;
    std::string text;
    if (!readFile(path, text)) decodeSettings(text, s);
    return s;
}

void SaveSettings(const std::string& path, const Settings& s) {
    writeFile(path, encodeSettings(s));
}

}  // namespace dubrik
