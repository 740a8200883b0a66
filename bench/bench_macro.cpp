// Saves and loads a macro of 1,000,000 events and measures, on the same bytes, three baselines:
// simdjson's DOM parse, nlohmann::json's DOM parse and a plain scan of the bytes; the ratio to
// simdjson both cold (each in memory touched for the first time) and warm (each reusing memory
// it has touched). Then the peak resident memory of one load, beside the file's size and the
// loaded events' own footprint, and the room for events that files of odd shapes get.
#include <malloc.h>
#include <rapidjson/reader.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "macro.h"

using namespace dubrik;

namespace {

EventList generate(size_t n) {
    std::mt19937_64 rng(42);
    EventList out;
    out.reserve(n);
    int64_t t = 0;
    int32_t x = -800, y = 300;
    while (out.size() < n) {
        t += int64_t(rng() % 12);
        unsigned roll = unsigned(rng() % 100);
        Event e;
        e.T = t;
        if (roll < 70) {
            x += int32_t(rng() % 41) - 20;
            y += int32_t(rng() % 41) - 20;
            e.Kind = EventKind::Move;
            e.X = x;
            e.Y = y;
        } else if (roll < 80) {
            e.Kind = roll < 75 ? EventKind::Down : EventKind::Up;
            e.X = x;
            e.Y = y;
            e.Btn = 1 + int64_t(rng() % 3);
        } else if (roll < 84) {
            e.Kind = EventKind::Wheel;
            e.X = x;
            e.Y = y;
            e.Delta = rng() % 2 ? 120 : -120;
        } else {
            e.Kind = roll < 92 ? EventKind::KDown : EventKind::KUp;
            e.Vk = uint16_t(0x41 + rng() % 26);
            e.Scan = uint16_t(16 + rng() % 40);
            e.Ext = rng() % 10 == 0;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Best of a few runs, in seconds.
double best(int runs, const std::function<void()>& f) {
    double bestSec = 1e100;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        if (s < bestSec) bestSec = s;
    }
    return bestSec;
}

void row(const char* name, double sec, size_t bytes) {
    std::printf("%-28s %9.1f ms %9.0f MB/s\n", name, sec * 1e3, double(bytes) / sec / 1e6);
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Peak resident memory that one LoadMacro adds, in a fresh process of this program, so that
// nothing else of this benchmark is counted; and the room of the loaded list, in events.
int printLoadPeak(const char* path) {
    long before = statusKb("VmRSS:");
    auto a = std::chrono::steady_clock::now();
    auto loaded = LoadMacro(path);
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    long peak = statusKb("VmHWM:") - before;
    const size_t room = loaded.M && loaded.M->Events ? loaded.M->Events->capacity() : 0;
    const size_t events = loaded.M && loaded.M->Events ? loaded.M->Events->size() : 0;
    std::printf("%ld %zu %zu %f\n", loaded.Err ? -1 : peak, room, events, sec);
    return 0;
}

struct LoadCost {
    long PeakKb = -1;
    size_t Room = 0, Events = 0;
    double Sec = 0;
};

LoadCost loadCost(const std::string& path) {
    std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --load-peak '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    LoadCost c;
    if (p && std::fscanf(p, "%ld %zu %zu %lf", &c.PeakKb, &c.Room, &c.Events, &c.Sec) != 4)
        c.PeakKb = -1;
    if (p) pclose(p);
    return c;
}

long loadPeakKb(const std::string& path) {
    return loadCost(path).PeakKb;
}

// Files of 200 MB whose braces are mostly no events, beside a recorded one of the same size:
// the room that the list gets, against the room that one event for every "{" of the file (the
// former rule) would have reserved, the peak resident memory of the load and its time (cold,
// one run). Key presses with times of three digits take less than 40 bytes of text an event,
// so their file takes the counting pass; with times of seven digits they do not.
void printShapes(const std::string& path) {
    constexpr size_t size = 200'000'000;
    Macro part;
    part.Version = 1;
    part.Events = std::make_shared<EventList>(generate(100'000));
    auto eventsText = [](const Macro& m) {
        std::string text;
        encodeMacro(m, text);
        text = text.substr(text.find("\"events\":[") + 10);
        text.resize(text.size() - 2);
        return text;
    };
    const std::string recorded = eventsText(part);
    Macro keys = part;
    auto keyEvents = std::make_shared<EventList>();
    for (const Event& e : *part.Events)
        if (e.Kind == EventKind::KDown || e.Kind == EventKind::KUp) keyEvents->push_back(e);
    keys.Events = keyEvents;
    const std::string pressed = eventsText(keys);
    // The same presses within the first second: three digits fewer, under 40 bytes an event.
    auto earlyEvents = std::make_shared<EventList>(*keyEvents);
    for (Event& e : *earlyEvents) e.T %= 1000;
    keys.Events = earlyEvents;
    const std::string early = eventsText(keys);
    struct Shape {
        const char* name;
        std::string head, fill, tail;
    } shapes[] = {
        {"a skipped string of \"{\"", R"({"version":1,"events":[{"t":0,"e":"move"}],"x":")", "{",
         "\"}"},
        {"a skipped array of {}", R"({"version":1,"events":[{"t":0,"e":"move"}],"x":[{})", ",{}",
         "]}"},
        {"recorded events", R"({"version":1,"events":[)" + recorded, "," + recorded, "]}"},
        {"key presses", R"({"version":1,"events":[)" + pressed, "," + pressed, "]}"},
        {"key presses, shorter times", R"({"version":1,"events":[)" + early, "," + early, "]}"},
    };
    std::printf("\nRoom for events, files of %zu MB (an event takes %zu bytes)\n", size / 1'000'000,
                sizeof(Event));
    std::printf("%-26s %10s %12s %12s %12s %9s\n", "file", "events", "room", "former room",
                "peak memory", "load");
    for (const auto& sh : shapes) {
        size_t written = 0, braces = 0;
        {
            std::ofstream out(path, std::ios::binary);
            auto put = [&](const std::string& t) {
                out << t;
                written += t.size();
                for (char c : t) braces += c == '{';
            };
            put(sh.head);
            while (written + sh.fill.size() + sh.tail.size() <= size) put(sh.fill);
            put(sh.tail);
        }
        const LoadCost c = loadCost(path);
        std::printf("%-26s %10zu %9.1f MB %9.1f MB %9.1f MB %6.0f ms (%.1f ns a byte)\n", sh.name,
                    c.Events, double(c.Room * sizeof(Event)) / 1e6,
                    double(braces * sizeof(Event)) / 1e6, double(c.PeakKb) * 1024 / 1e6,
                    c.Sec * 1e3, c.Sec * 1e9 / double(written));
        std::remove(path.c_str());
    }
}

// The largest file that LoadMacro reads: the benchmark's events, repeated until the next
// repetition would pass maxFileBytes. Its load time and the peak memory of loading it.
void printLargest(const std::string& path) {
    Macro part;
    part.Version = 1;
    part.Events = std::make_shared<EventList>(generate(100'000));
    std::string text;
    encodeMacro(part, text);
    const std::string head = text.substr(0, text.find("\"events\":[") + 10);
    const std::string body = text.substr(head.size(), text.size() - head.size() - 2);
    size_t size = head.size() + 2, events = 0;
    {
        std::ofstream out(path, std::ios::binary);
        out << head;
        for (; size + body.size() + 1 <= maxFileBytes; events += part.Events->size()) {
            if (events) out << ',';
            out << body;
            size += body.size() + (events ? 1 : 0);
        }
        out << "]}";
    }
    const long peakKb = loadPeakKb(path);
    double sec = best(2, [&] {
        if (LoadMacro(path).Err) std::printf("the largest file does not load\n");
    });
    const double fileMb = double(size) / 1e6;
    const double eventsMb = double(events * sizeof(Event)) / 1e6;
    std::printf("\nLargest loadable file (maxFileBytes %zu): %zu bytes, %zu events\n", maxFileBytes,
                size, events);
    std::printf(
        "  LoadMacro %.2f s; peak memory %.1f MB = file %.1f MB + events %.1f MB (x %.2f)\n", sec,
        double(peakKb) * 1024 / 1e6, fileMb, eventsMb,
        double(peakKb) * 1024 / 1e6 / (fileMb + eventsMb));
    std::remove(path.c_str());
}

}  // namespace

// Usage: bench_macro [kept-file], or bench_macro --shapes for the room of odd shapes alone
// (bench_macro --load-peak FILE is its own helper)
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load-peak") return printLoadPeak(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "--shapes") {
        printShapes("/tmp/dubrik-bench-" + std::to_string(getpid()) + ".shape");
        return 0;
    }
    constexpr size_t count = 1'000'000;
    const bool keep = argc == 2;
    const std::string path =
        keep ? argv[1] : "/tmp/dubrik-bench-" + std::to_string(getpid()) + ".dubrik";
    Macro m;
    m.Version = 1;
    m.Created = nowLocal();
    m.Screen = {-1920, 0, 3840, 1080};
    m.Events = std::make_shared<EventList>(generate(count));

    double saveSec = best(3, [&] {
        if (auto err = SaveMacro(path, m)) std::printf("save failed: %s\n", err->Text.c_str());
    });
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    const size_t size = bytes.size();

    // The loaded macro is dropped outside the timed part.
    size_t loadedEvents = 0;
    double loadSec = 1e100;
    for (int i = 0; i < 5; ++i) {
        auto a = std::chrono::steady_clock::now();
        auto loaded = LoadMacro(path);
        loadSec = std::min(
            loadSec, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
        loadedEvents = loaded.M && loaded.M->Events ? loaded.M->Events->size() : 0;
    }

    simdjson::dom::parser parser;
    simdjson::padded_string padded(bytes);
    size_t simdEvents = 0;
    double simdSec = best(5, [&] {
        simdjson::dom::element doc = parser.parse(padded);
        simdEvents = simdjson::dom::array(doc["events"]).size();
    });

    // RapidJSON's own share: the same in-place SAX parse with a handler that does nothing.
    double rapidSec = 1e100;
    for (int i = 0; i < 5; ++i) {
        std::string copy = bytes;
        copy.push_back('\0');
        auto a = std::chrono::steady_clock::now();
        rapidjson::InsituStringStream in(copy.data());
        rapidjson::BaseReaderHandler<> nothing;
        rapidjson::Reader().Parse<rapidjson::kParseInsituFlag>(in, nothing);
        rapidSec = std::min(
            rapidSec, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }

    // The same work as LoadMacro does around its parse: read the file, parse with a new parser.
    double simdLoadSec = best(5, [&] {
        simdjson::dom::parser fresh;
        auto text = simdjson::padded_string::load(path);
        simdjson::dom::element doc = fresh.parse(text.value());
        simdEvents = simdjson::dom::array(doc["events"]).size();
    });

    size_t nlohmannEvents = 0;
    double nlohmannSec =
        best(2, [&] { nlohmannEvents = nlohmann::json::parse(bytes)["events"].size(); });

    // Warm: every allocation of a load is served from memory that the previous load touched
    // and gave back (no fresh mappings from the system), and simdjson reads the file into one
    // buffer and parses with one parser, both reused.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    double warmLoadSec = best(5, [&] {
        if (LoadMacro(path).Err) std::printf("load failed\n");
    });
    std::vector<char> buffer(size + simdjson::SIMDJSON_PADDING);
    double warmSimdSec = best(5, [&] {
        FILE* f = std::fopen(path.c_str(), "rb");
        size_t got = f ? std::fread(buffer.data(), 1, size, f) : 0;
        if (f) std::fclose(f);
        simdjson::dom::element doc = parser.parse(buffer.data(), got, false);
        simdEvents = simdjson::dom::array(doc["events"]).size();
    });

    size_t braces = 0;
    double scanSec = best(5, [&] {
        size_t n = 0;
        for (char c : bytes) n += c == '{';
        braces = n;
    });

    std::printf("Macro of %zu events, file of %zu bytes (%.1f MB)\n\n", count, size,
                double(size) / 1e6);
    row("SaveMacro", saveSec, size);
    row("LoadMacro", loadSec, size);
    row("RapidJSON SAX, empty handler", rapidSec, size);
    row("simdjson DOM parse", simdSec, size);
    row("simdjson read + new parser", simdLoadSec, size);
    row("nlohmann::json DOM parse", nlohmannSec, size);
    row("plain scan of the bytes", scanSec, size);
    // Like with like only: a cold load against a cold read and parse, a warm one against a warm
    // one (a warm parse of text already in memory is no measure of a cold load).
    std::printf(
        "\nread and parse, cold (each in fresh memory):      LoadMacro %.1f ms, "
        "simdjson %.1f ms: ratio %.2f\n",
        loadSec * 1e3, simdLoadSec * 1e3, loadSec / simdLoadSec);
    std::printf(
        "read and parse, warm (each reusing its memory):   LoadMacro %.1f ms, "
        "simdjson %.1f ms: ratio %.2f\n",
        warmLoadSec * 1e3, warmSimdSec * 1e3, warmLoadSec / warmSimdSec);
    std::printf("nlohmann / LoadMacro     = %.2f   (target: at least 3)\n", nlohmannSec / loadSec);
    std::printf("events seen: LoadMacro %zu, simdjson %zu, nlohmann %zu, braces %zu\n\n",
                loadedEvents, simdEvents, nlohmannEvents, braces);

    long peakKb = loadPeakKb(path);
    const double fileMb = double(size) / 1e6;
    const double footprintMb = double(loadedEvents * sizeof(Event)) / 1e6;
    std::printf("Peak memory of one LoadMacro: %.1f MB\n", double(peakKb) * 1024 / 1e6);
    std::printf("  file %.1f MB + events %.1f MB (%zu x %zu bytes)\n", fileMb, footprintMb,
                loadedEvents, sizeof(Event));
    std::printf("  budget file + 1.5 x events = %.1f MB; peak / (file + events) = %.2f\n",
                fileMb + 1.5 * footprintMb, double(peakKb) * 1024 / 1e6 / (fileMb + footprintMb));
    if (!keep) std::remove(path.c_str());
    printShapes(path + ".shape");
    printLargest(path + ".largest");
    return 0;
}
