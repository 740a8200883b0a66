#include "testutil.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace dubrik::test {

std::filesystem::path fsPathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

// A folder in memory when the machine has one (under Wine it is reached through drive Z:),
// where a write that goes to the disk costs nothing; the system's temporary folder otherwise.
std::filesystem::path scratchBase(bool inMemory) {
    std::error_code ec;
    if (inMemory)
        for (const char* p : {"/dev/shm", "Z:/dev/shm"})
            if (std::filesystem::is_directory(p, ec)) return p;
    return std::filesystem::temp_directory_path();
}

}  // namespace

ScratchDir::ScratchDir(const std::string& leaf, bool inMemory) {
    static std::atomic<int> counter{0};
    auto unique = "dubrik-test-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  "-" + std::to_string(counter++);
    dir_ = scratchBase(inMemory) / unique / fsPathOf(leaf);
    std::filesystem::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_.parent_path(), ec);
}

std::string ScratchDir::path(const std::string& name) const {
    auto u8 = (dir_ / fsPathOf(name)).u8string();
    return std::string(u8.begin(), u8.end());
}

std::string readAll(const std::string& utf8Path) {
    std::ifstream in(fsPathOf(utf8Path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& utf8Path, const std::string& bytes) {
    std::ofstream out(fsPathOf(utf8Path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace dubrik::test
