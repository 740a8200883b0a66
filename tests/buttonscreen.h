// A fake screen of one button for the tests of clicks that wait for their spot, and the events
// of a macro that clicks it in the editor's window (0x2000, named by the macro's first target)
// and types there.
#pragma once

#include <cstdint>

#include "macro.h"

namespace dubrik::test {

// A light background and, while buttonDrawn, a button of a dark border, a light face and a
// dark label stroke around (100, 100). For fake().ScreenAt.
extern bool buttonDrawn;
uint32_t screenPixel(int32_t x, int32_t y);
// The look of (100, 100) with the button drawn, as the recorder would keep it.
Look buttonLook();

Event make(int64_t t, EventKind kind, int32_t x = 0, int32_t y = 0, int64_t btn = 0);
Event focusOnEditor(int64_t t);
// A click at (100, 100) with the look of index `look` (0: none).
Event click(int64_t t, uint32_t look = 1);
Event release(int64_t t);
// A key pressed (or let go) in whatever window has the focus.
Event key(int64_t t, bool press, uint16_t vk = 'A');

}  // namespace dubrik::test
