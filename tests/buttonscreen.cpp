#include "buttonscreen.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "screen.h"

namespace dubrik::test {

bool buttonDrawn = true;

uint32_t screenPixel(int32_t x, int32_t y) {
    constexpr uint32_t background = 0xF0F0F0, border = 0x303030, face = 0xD8D8D8, label = 0x101010;
    if (!buttonDrawn || x < 80 || x > 120 || y < 90 || y > 110) return background;
    if (x == 80 || x == 120 || y == 90 || y == 110) return border;
    if (y >= 98 && y <= 102 && x >= 90 && x <= 110 && (x % 4) != 0) return label;
    return face;
}

Look buttonLook() {
    const PatchArea area = patchArea(100, 100, 96, Area{0, 0, 1920, 1080});
    std::vector<uint8_t> bgra;
    const bool before = buttonDrawn;
    buttonDrawn = true;
    for (int32_t y = 0; y < area.Read.Height; ++y)
        for (int32_t x = 0; x < area.Read.Width; ++x) {
            const uint32_t p = screenPixel(area.Read.X + x, area.Read.Y + y);
            bgra.insert(bgra.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 0});
        }
    buttonDrawn = before;
    std::optional<Patch> patch = makePatch(area, bgra, bgra);
    EXPECT_TRUE(patch);
    return Look{patch ? *patch : Patch{}, 96};
}

Event make(int64_t t, EventKind kind, int32_t x, int32_t y, int64_t btn) {
    Event e;
    e.T = t;
    e.Kind = kind;
    e.X = x;
    e.Y = y;
    e.Btn = btn;
    return e;
}

Event focusOnEditor(int64_t t) {
    Event e = make(t, EventKind::Focus);
    e.Aside = 1;
    return e;
}

Event click(int64_t t, uint32_t look) {
    Event e = make(t, EventKind::Down, 100, 100, 1);
    e.Aside = look;
    return e;
}

Event release(int64_t t) {
    return make(t, EventKind::Up, 100, 100, 1);
}

Event key(int64_t t, bool press, uint16_t vk) {
    Event e = make(t, press ? EventKind::KDown : EventKind::KUp);
    e.Vk = vk;
    return e;
}

}  // namespace dubrik::test
