// Feeds arbitrary bytes to the settings reader, which must never fail, and checks that what it
// took is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "macro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    dubrik::Settings s;
    dubrik::decodeSettings(text, s);
    std::string written = dubrik::encodeSettings(s);
    dubrik::Settings back{0, true, 0, 5, false, false};
    dubrik::decodeSettings(written, back);
    if (!(back == s)) std::abort();
    return 0;
}
