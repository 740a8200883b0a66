// Feeds arbitrary bytes to the macro file reader. Whatever it accepts must be written to a
// text that reads back to the same macro. Bytes that are not UTF-8 are written as U+FFFD
// escapes, so the text settles after one round and must stay the same from then on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "macro.h"

namespace {

std::string roundTrip(const std::string& text, dubrik::Macro& out) {
    std::string copy = text;
    if (dubrik::decodeMacro(copy, out)) std::abort();
    std::string again;
    if (dubrik::encodeMacro(out, again)) std::abort();
    return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    dubrik::Macro m;
    if (dubrik::decodeMacro(text, m)) return 0;
    std::string once;
    if (dubrik::encodeMacro(m, once)) return 0;  // a creation time the format cannot hold
    dubrik::Macro again, third;
    std::string twice = roundTrip(once, again);
    if (roundTrip(twice, third) != twice) std::abort();
    if (again.Version != m.Version || again.Created != m.Created || again.Screen != m.Screen ||
        bool(again.Events) != bool(m.Events))
        std::abort();
    if (m.Events && m.Events->size() != again.Events->size()) std::abort();
    return 0;
}
