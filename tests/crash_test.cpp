// Hard kills in the middle of saves. A child process saves two different macros and two
// different settings alternately, without end; it is killed at random moments, and after each
// kill the macro file must load as the whole of one of the two macros and the settings file as
// one of the two settings, never as anything else (and so never as the defaults).
//
//   crash_test KILLS DIR   natively: forks the child KILLS times, kills it with SIGKILL
//   crash_test child DIR   the child: first judges what the last kill left (one line appended
//                          to DIR/verdicts.txt), then creates DIR/running and saves for ever
//   crash_test check DIR   judges the files once (exit code 1 when they are wrong)
//
// Under Wine, tests/crash_wine.sh plays the parent: it starts the child with Wine and kills the
// Wine process with SIGKILL.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "macro.h"
#include "win32.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace dubrik;

namespace {

Event eventOf(Macro& m, int64_t t, std::string_view kind) {
    Event e;
    e.T = t;
    setKind(m, e, kind);
    return e;
}

// Big enough that a save takes a while, so that many kills land inside one.
Macro macroOf(int which) {
    Macro m;
    auto events = std::make_shared<EventList>();
    const int count = which == 0 ? 2000 : 3000;
    for (int i = 0; i < count; ++i) {
        Event e = eventOf(m, i, which == 0 ? "move" : "kdown");
        e.X = which == 0 ? i : 0;
        e.Vk = which == 0 ? 0 : uint16_t(65 + i % 26);
        events->push_back(e);
    }
    m.Version = 1;
    m.Screen = {0, 0, 1024 + which, 768};
    m.Events = std::move(events);
    return m;
}

// Both differ from the defaults in every field.
const Settings settingsOf[2] = {{3, true, 0, 7, false, false}, {9, true, 5, 2, false, false}};

struct Paths {
    std::string Macro, Settings;
    explicit Paths(const std::string& dir)
        : Macro(dir + "/son_kayit.dubrik"), Settings(dir + "/dubrik_ayar.json") {}
};

bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
}

// 0 or 1 for the macro and the settings found, or a description of what is wrong.
struct Verdict {
    int MacroWhich = -1, SettingsWhich = -1;
    bool InSave = false;  // a temporary file was left: the kill landed between write and rename
    std::string Problem;
};

Verdict judge(const Paths& p, const Macro (&macros)[2]) {
    Verdict v;
    v.InSave = exists(p.Macro + ".tmp") || exists(p.Settings + ".tmp");
    auto loaded = LoadMacro(p.Macro);
    if (loaded.Err) {
        v.Problem = "macro does not load: " + loaded.Err->Text;
    } else {
        for (int w = 0; w < 2; ++w)
            if (loaded.M->Screen == macros[w].Screen && loaded.M->Events &&
                *loaded.M->Events == *macros[w].Events)
                v.MacroWhich = w;
        if (v.MacroWhich < 0) v.Problem = "macro is neither of the two";
    }
    Settings s = LoadSettings(p.Settings);
    for (int w = 0; w < 2; ++w)
        if (s == settingsOf[w]) v.SettingsWhich = w;
    if (v.SettingsWhich < 0)
        v.Problem += std::string(v.Problem.empty() ? "" : "; ") +
                     "settings are neither of the two" + (s == Settings{} ? " (the defaults)" : "");
    return v;
}

std::string line(const Verdict& v) {
    if (!v.Problem.empty()) return "BAD " + v.Problem;
    return "ok macro=" + std::to_string(v.MacroWhich) +
           " settings=" + std::to_string(v.SettingsWhich) + " insave=" + (v.InSave ? "1" : "0");
}

void saveInitial(const Paths& p, const Macro (&macros)[2]) {
    SaveMacro(p.Macro, macros[0]);
    SaveSettings(p.Settings, settingsOf[0]);
}

[[noreturn]] void saveForEver(const Paths& p, const Macro (&macros)[2]) {
    for (int i = 1;; ++i) {
        SaveMacro(p.Macro, macros[i % 2]);
        SaveSettings(p.Settings, settingsOf[i % 2]);
    }
}

int child(const std::string& dir, const Macro (&macros)[2]) {
    Paths p(dir);
    if (!exists(p.Macro)) {
        saveInitial(p, macros);
    } else {
        std::ofstream(dir + "/verdicts.txt", std::ios::app) << line(judge(p, macros)) << "\n";
    }
    std::ofstream(dir + "/running").put('1');
    saveForEver(p, macros);
}

#if !defined(_WIN32)
int parent(int kills, const std::string& dir, const Macro (&macros)[2]) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Paths p(dir);
    saveInitial(p, macros);
    std::mt19937 rng(std::random_device{}());
    int bad = 0, inSave = 0, seen[2][2] = {};
    for (int k = 0; k < kills; ++k) {
        pid_t pid = fork();
        if (pid == 0) saveForEver(p, macros);
        // A round of four saves takes some tens of milliseconds here; the kill lands anywhere in
        // it.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        Verdict v = judge(p, macros);
        if (!v.Problem.empty()) {
            ++bad;
            std::printf("kill %d: %s\n", k + 1, v.Problem.c_str());
            saveInitial(p, macros);
            continue;
        }
        inSave += v.InSave;
        ++seen[v.MacroWhich][v.SettingsWhich];
    }
    std::printf(
        "crash consistency: %d hard kills, %d inside a save (a temporary file left), %d bad; "
        "found macro/settings A/A %d, A/B %d, B/A %d, B/B %d\n",
        kills, inSave, bad, seen[0][0], seen[0][1], seen[1][0], seen[1][1]);
    return bad == 0 ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_test KILLS|child|check DIR\n");
        return 2;
    }
    bindSystem();  // the file procedures, under Wine
    const std::string mode = argv[1], dir = argv[2];
    const Macro macros[2] = {macroOf(0), macroOf(1)};
    if (mode == "child") return child(dir, macros);
    if (mode == "check") {
        std::string l = line(judge(Paths(dir), macros));
        std::printf("%s\n", l.c_str());
        return l.rfind("ok", 0) == 0 ? 0 : 1;
    }
#if !defined(_WIN32)
    return parent(std::atoi(mode.c_str()), dir, macros);
#else
    return 2;
#endif
}
