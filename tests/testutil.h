// Helpers shared by the unit tests: scratch folders and file contents.
#pragma once

#include <filesystem>
#include <string>

namespace dubrik::test {

// A fresh, empty folder under the system's temporary folder, removed again by the destructor.
// Its name holds non-ASCII letters on purpose: every path of the program is UTF-8.
class ScratchDir {
   public:
    // With inMemory, the folder is made in memory where the machine offers it, for tests
    // that write files thousands of times.
    explicit ScratchDir(const std::string& leaf = "Masaüstü", bool inMemory = false);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The UTF-8 path of a name inside the folder.
    std::string path(const std::string& name) const;
    const std::filesystem::path& fsPath() const { return dir_; }

   private:
    std::filesystem::path dir_;
};

std::filesystem::path fsPathOf(const std::string& utf8);
std::string readAll(const std::string& utf8Path);
void writeAll(const std::string& utf8Path, const std::string& bytes);

}  // namespace dubrik::test
