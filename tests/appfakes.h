// A small window system for the window's unit: controls with their texts, styles and states,
// hotkeys, timers, message boxes and drops, enough to drive wndProc and the commands without
// a desktop. AppTest builds on Fakes and gives each test a scratch folder as `baseDir`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes.h"
#include "main.h"
#include "testutil.h"

namespace dubrik::test {

struct Control {
    std::string Class, Text;
    int Id = 0;
    HWND Parent = nullptr;
    DWORD Style = 0, ExStyle = 0;
    int X = 0, Y = 0, W = 0, H = 0;
    bool Enabled = true;
    LRESULT Checked = 0;
    std::vector<std::string> Items;  // a list-view's rows with their cells joined by tabs
    std::vector<std::string> Columns;
    std::vector<int> ColumnWidths;
    LRESULT Sel = -1;
    HFONT Font = nullptr;
    bool Shown = true;
};

// A picture that the window drew on itself: where, and its pixels (BGRA, rows from the top).
struct Drawn {
    int X = 0, Y = 0, W = 0, H = 0;
    std::vector<uint8_t> Bgra;
};
// A text that the window wrote on itself, at its reference point.
struct Written {
    int X = 0, Y = 0;
    std::string Text;
};

// The state of the fake window system; reset by AppTest::SetUp.
struct FakeWindows {
    std::map<HWND, Control> Controls;
    std::vector<int> FailingHotkeys;  // virtual keys that another program holds
    std::vector<std::string> Boxes;   // message boxes shown, as "caption: text"
    HWND TopmostOrder = nullptr;
    bool AcceptsDrops = false;
    std::vector<std::u16string> Dropped;  // the files of the drop being handled
    int DropsFinished = 0;
    std::vector<Drawn> Pictures;  // of the last paint
    std::vector<Written> Texts;   // of the last paint
    int Invalidated = 0;          // areas of the main window marked for painting
    std::map<HFONT, int> Fonts;   // the fonts alive, with their heights
    RECT Client{0, 0, 604, 381};  // the client area of every window: the report's at 96 DPI
    int CommonControlsLoaded = 0;
    // Runs while a message box is open, as the system's modal loop would.
    std::function<void()> WhileBoxOpen;
};

FakeWindows& wins();

// Every event of the window's tests is made here, so that a change of the kind's type
// touches one line.
inline Event ev(const char* kind, int64_t t, int32_t x = 0, int32_t y = 0, int64_t btn = 0,
                uint16_t vk = 0) {
    Event e;
    e.T = t;
    e.Kind = kindFromText(kind);
    e.X = x;
    e.Y = y;
    e.Btn = btn;
    e.Vk = vk;
    return e;
}

// A drop handle for the files in wins().Dropped.
inline HDROP fakeDrop() {
    return reinterpret_cast<HDROP>(uintptr_t(0xD0D0));
}

class AppTest : public Fakes {
   protected:
    void SetUp() override;
    void TearDown() override;

    void create() { wndProc(fake().OwnWindow, WM_CREATE, 0, 0); }
    Control& c(int id) { return wins().Controls[ctrl(id)]; }
    std::string status() { return wins().Controls[hwndStatus].Text; }
    std::string info() { return wins().Controls[hwndInfo].Text; }
    // '1' or '0' for each control from Record (101) to Clear (112).
    std::string enabledPattern();
    void giveMacro(size_t events, int32_t width = 1920, int32_t height = 1080);

    explicit AppTest(bool filesInMemory = false) : dir("Masaüstü", filesInMemory) {}

    ScratchDir dir;
    std::string savedBase;
    void (*savedAwait)(int64_t) = nullptr;
};

}  // namespace dubrik::test
