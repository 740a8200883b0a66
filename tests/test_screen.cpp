// What a click's surroundings looked like: the area read around a point, patches made from two
// reads, scaled between DPIs, compared with the screen as read later, and kept as text.
// The pictures are drawn here from shapes, at any scale and shift, with or without
// anti-aliasing, so that every row of the comparison's table is a screen that could be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "screen.h"

namespace dubrik {
namespace {

// --- Drawing ---

struct Rgb {
    uint8_t R = 0;
    uint8_t G = 0;
    uint8_t B = 0;
};
constexpr Rgb grey(uint8_t v) {
    return {v, v, v};
}

enum class ShapeKind : uint8_t { Box, Line };

// In the units of a 96 DPI screen; painted in order, the later over the earlier.
struct Shape {
    ShapeKind Kind = ShapeKind::Box;
    double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // a box's corners, a line's ends
    double Width = 0;                       // a line's thickness
    Rgb Colour;
};
using Scene = std::vector<Shape>;

Shape box(double x0, double y0, double x1, double y1, Rgb c) {
    return {ShapeKind::Box, x0, y0, x1, y1, 0, c};
}
Shape line(double x0, double y0, double x1, double y1, double width, Rgb c) {
    return {ShapeKind::Line, x0, y0, x1, y1, width, c};
}

bool covers(const Shape& s, double x, double y) {
    if (s.Kind == ShapeKind::Box) return x >= s.X0 && x < s.X1 && y >= s.Y0 && y < s.Y1;
    const double dx = s.X1 - s.X0, dy = s.Y1 - s.Y0;
    const double len2 = dx * dx + dy * dy;
    const double t =
        len2 > 0 ? std::clamp(((x - s.X0) * dx + (y - s.Y0) * dy) / len2, 0.0, 1.0) : 0;
    const double ex = x - (s.X0 + t * dx), ey = y - (s.Y0 + t * dy);
    return ex * ex + ey * ey <= s.Width * s.Width / 4;
}

// A small deterministic generator: the same pictures on every compiler.
struct Rng {
    uint64_t State;
    uint32_t next() {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(State >> 33);
    }
    int32_t below(int32_t n) { return int32_t(next() % uint32_t(n)); }
};

// How the screen shows a scene: its scale (DPI / 96), where it lies moved to, in screen
// pixels, whether its edges are anti-aliased, and grey noise over it.
struct View {
    double Scale = 1;
    double ShiftX = 0;
    double ShiftY = 0;
    bool Crisp = false;
    uint32_t NoiseSeed = 0;
    int32_t Noise = 0;  // each pixel moved by up to this much, up or down
};

// The BGRA bytes that BitBlt would give for `read`: a screen pixel i covers [i, i + 1), and
// an anti-aliased one is the mean of 4x4 samples.
std::vector<uint8_t> render(const Scene& scene, const Area& read, const View& v) {
    const int32_t ss = v.Crisp ? 1 : 4;
    const int32_t sw = read.Width * ss, sh = read.Height * ss;
    std::vector<Rgb> samples(size_t(sw) * size_t(sh));
    for (const Shape& s : scene) {
        const double pad = s.Kind == ShapeKind::Line ? s.Width / 2 : 0;
        const double u0 = (std::min(s.X0, s.X1) - pad) * v.Scale + v.ShiftX - read.X;
        const double u1 = (std::max(s.X0, s.X1) + pad) * v.Scale + v.ShiftX - read.X;
        const double w0 = (std::min(s.Y0, s.Y1) - pad) * v.Scale + v.ShiftY - read.Y;
        const double w1 = (std::max(s.Y0, s.Y1) + pad) * v.Scale + v.ShiftY - read.Y;
        const int32_t i0 = std::max(0, int32_t(std::floor(u0 * ss - 0.5)));
        const int32_t i1 = std::min(sw - 1, int32_t(std::ceil(u1 * ss - 0.5)));
        const int32_t j0 = std::max(0, int32_t(std::floor(w0 * ss - 0.5)));
        const int32_t j1 = std::min(sh - 1, int32_t(std::ceil(w1 * ss - 0.5)));
        for (int32_t j = j0; j <= j1; ++j)
            for (int32_t i = i0; i <= i1; ++i) {
                const double x = (read.X + (i + 0.5) / ss - v.ShiftX) / v.Scale;
                const double y = (read.Y + (j + 0.5) / ss - v.ShiftY) / v.Scale;
                if (covers(s, x, y)) samples[size_t(j) * size_t(sw) + size_t(i)] = s.Colour;
            }
    }
    std::vector<uint8_t> bgra(size_t(read.Width) * size_t(read.Height) * 4);
    Rng noise{v.NoiseSeed};
    for (int32_t y = 0; y < read.Height; ++y)
        for (int32_t x = 0; x < read.Width; ++x) {
            int32_t r = 0, g = 0, b = 0;
            for (int32_t j = 0; j < ss; ++j)
                for (int32_t i = 0; i < ss; ++i) {
                    const Rgb& c = samples[size_t(y * ss + j) * size_t(sw) + size_t(x * ss + i)];
                    r += c.R;
                    g += c.G;
                    b += c.B;
                }
            const int32_t n = ss * ss;
            const int32_t d = v.Noise ? noise.below(2 * v.Noise + 1) - v.Noise : 0;
            uint8_t* p = &bgra[(size_t(y) * size_t(read.Width) + size_t(x)) * 4];
            p[0] = uint8_t(std::clamp((b + n / 2) / n + d, 0, 255));
            p[1] = uint8_t(std::clamp((g + n / 2) / n + d, 0, 255));
            p[2] = uint8_t(std::clamp((r + n / 2) / n + d, 0, 255));
            p[3] = 0;  // BitBlt leaves it so
        }
    return bgra;
}

std::vector<uint8_t> lumaRead(const Scene& scene, const Area& read, const View& v) {
    std::vector<uint8_t> luma(size_t(read.Width) * size_t(read.Height));
    EXPECT_TRUE(lumaOf(render(scene, read, v), luma));
    return luma;
}

// --- Scenes, around the click at (200, 150) on a 96 DPI screen ---

constexpr double clickX = 200, clickY = 150;
constexpr Rgb dialogGrey = grey(240);

Scene backdrop(Rgb c) {
    return {box(-1000, -1000, 3000, 3000, c)};
}

// Letter-like strokes on a grid, lines of words across the patch.
void appendText(Scene& s, uint32_t seed, Rgb ink, double left, double top, double right,
                double bottom, double lineStep = 14) {
    Rng rng{seed};
    for (double y = top; y + 10 <= bottom; y += lineStep)
        for (double x = left; x + 6 <= right;) {
            const int32_t letters = 2 + rng.below(5);
            for (int32_t k = 0; k < letters && x + 6 <= right; ++k, x += 7) {
                const int32_t strokes = 2 + rng.below(2);
                for (int32_t m = 0; m < strokes; ++m) {
                    const double ax = x + 2.5 * rng.below(3), ay = y + 3.3 * rng.below(4);
                    const double bx = x + 2.5 * rng.below(3), by = y + 3.3 * rng.below(4);
                    s.push_back(line(ax, ay, bx, by, 1.3, ink));
                }
            }
            x += 5;
        }
}

Scene textScene(uint32_t seed) {
    Scene s = backdrop(grey(255));
    appendText(s, seed, grey(0), 150, 122, 250, 180);
    return s;
}

struct ButtonLook {
    Rgb Face;
    Rgb Border;
    Rgb Label;
};
// Windows 10's push button, enabled, disabled and under the pointer; the classic one, whose
// face stays when it is disabled; coloured ones, two of them of the same brightness.
constexpr ButtonLook enabledButton{grey(225), grey(173), grey(0)};
constexpr ButtonLook disabledButton{grey(204), grey(191), grey(131)};
constexpr ButtonLook hoveredButton{{229, 241, 251}, {0, 120, 215}, grey(0)};
constexpr ButtonLook classicButton{grey(240), grey(100), grey(0)};
constexpr ButtonLook classicDisabled{grey(240), grey(100), grey(128)};
constexpr ButtonLook redButton{{220, 53, 69}, {200, 35, 51}, grey(255)};
constexpr ButtonLook greenButton{{40, 167, 69}, {30, 126, 52}, grey(255)};
constexpr ButtonLook pureRedButton{{255, 0, 0}, {200, 0, 0}, grey(255)};
constexpr ButtonLook sameLumaGreen{{0, 131, 0}, {0, 102, 0}, grey(255)};

// A 75x23 button centred on the click, labelled with two letters.
void appendButton(Scene& s, const ButtonLook& look) {
    const double w = 1.3;
    s.push_back(box(clickX - 37, clickY - 11, clickX + 38, clickY + 12, look.Border));
    s.push_back(box(clickX - 36, clickY - 10, clickX + 37, clickY + 11, look.Face));
    const Rgb ink = look.Label;
    const double y0 = clickY - 5, y1 = clickY + 5, o = clickX - 8, k = clickX + 3;
    for (const Shape& l :
         {line(o, y0, o + 6, y0, w, ink), line(o + 6, y0, o + 6, y1, w, ink),
          line(o + 6, y1, o, y1, w, ink), line(o, y1, o, y0, w, ink), line(k, y0, k, y1, w, ink),
          line(k + 6, y0, k, clickY, w, ink), line(k + 2, clickY - 1, k + 6, y1, w, ink)})
        s.push_back(l);
}

Scene buttonScene(const ButtonLook& look) {
    Scene s = backdrop(dialogGrey);
    appendButton(s, look);
    return s;
}

// A text field with a blinking caret right of the click.
Scene fieldScene(bool caretOn, uint32_t textSeed = 5) {
    Scene s = backdrop(dialogGrey);
    s.push_back(box(140, clickY - 12, 260, clickY + 12, grey(122)));
    s.push_back(box(141, clickY - 11, 259, clickY + 11, grey(255)));
    appendText(s, textSeed, grey(0), 160, clickY - 5, clickX + 2, clickY + 6);
    if (caretOn) s.push_back(box(clickX + 3, clickY - 8, clickX + 4, clickY + 8, grey(0)));
    return s;
}

// Seven-segment digits, as a counter or a clock draws them.
void appendDigit(Scene& s, int32_t digit, double x, double y, Rgb ink) {
    static constexpr std::array<uint8_t, 10> segments = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                                         0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const std::array<Shape, 7> all = {line(x, y, x + 6, y, 1.5, ink),
                                      line(x + 6, y, x + 6, y + 5, 1.5, ink),
                                      line(x + 6, y + 5, x + 6, y + 10, 1.5, ink),
                                      line(x, y + 10, x + 6, y + 10, 1.5, ink),
                                      line(x, y + 5, x, y + 10, 1.5, ink),
                                      line(x, y, x, y + 5, 1.5, ink),
                                      line(x, y + 5, x + 6, y + 5, 1.5, ink)};
    for (size_t i = 0; i < all.size(); ++i)
        if (segments[size_t(digit)] >> i & 1) s.push_back(all[i]);
}

Scene counterScene(int32_t value) {
    Scene s = buttonScene(enabledButton);
    appendDigit(s, value / 10 % 10, 204, 128, grey(0));
    appendDigit(s, value % 10, 213, 128, grey(0));
    return s;
}

// A picture that is another in every frame (a video, an animated image) beside the button.
Scene animationScene(uint32_t frame) {
    Scene s = buttonScene(enabledButton);
    Rng rng{frame * 7919u + 1};
    for (double y = 128; y < 148; y += 2)
        for (double x = 178; x < 198; x += 2)
            s.push_back(box(x, y, x + 2, y + 2, grey(uint8_t(rng.below(256)))));
    return s;
}

// A checkbox under the click, its label to the right.
Scene checkboxScene(bool ticked, Rgb labelInk = grey(0)) {
    Scene s = backdrop(dialogGrey);
    s.push_back(box(clickX - 6, clickY - 6, clickX + 7, clickY + 7, grey(51)));
    s.push_back(box(clickX - 5, clickY - 5, clickX + 6, clickY + 6, grey(255)));
    if (ticked) {
        s.push_back(line(clickX - 3, clickY, clickX, clickY + 3, 1.6, grey(0)));
        s.push_back(line(clickX, clickY + 3, clickX + 4, clickY - 3, 1.6, grey(0)));
    }
    appendText(s, 11, labelInk, clickX + 11, clickY - 5, clickX + 60, clickY + 6);
    return s;
}

Scene withBox(Scene s, double x0, double y0, double x1, double y1, Rgb c) {
    s.push_back(box(x0, y0, x1, y1, c));
    return s;
}

Scene iconScene(Rgb icon) {
    Scene s = buttonScene(enabledButton);
    s.push_back(box(216, 164, 222, 170, icon));
    return s;
}

// --- The comparison's table ---

struct LookCase {
    const char* Name;
    Scene Then;       // the recorder's first read
    Scene ThenLater;  // its second read; empty: the same as the first
    Scene Now;
    bool Want;
    double ShiftX = 0;  // where the picture lies now, moved by so many screen pixels
    double ShiftY = 0;
    bool CrispThen = false;
    bool CrispNow = false;
    uint32_t DpiThen = 96;
    uint32_t DpiNow = 96;
    int32_t Grow = 0;        // the read now larger (> 0) or smaller at every edge
    int32_t ScreenLeft = 0;  // the virtual screen's left edge now
    uint32_t NoiseThen = 0;  // a seed, with NoiseAmp
    uint32_t NoiseNow = 0;
    int32_t NoiseAmp = 0;
};

std::string describe(const PatchScores& s) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << "shift " << s.ShiftX << "," << s.ShiftY << " covered " << s.Covered << " changed "
      << s.Changed << " meandiff " << s.MeanDiff << " texture " << s.Texture << " corr "
      << s.Correlation << " contrast " << s.Contrast << (s.Match ? " MATCH" : " no match");
    return o.str();
}

// The recorder's two reads at DpiThen, the patch scaled to DpiNow, the screen read now,
// compared in a room of its own or in the one given.
PatchScores judge(const LookCase& c, CompareRoom* room = nullptr) {
    const double scaleThen = c.DpiThen / 96.0, scaleNow = c.DpiNow / 96.0;
    const Area screenThen{0, 0, int32_t(1024 * scaleThen), int32_t(768 * scaleThen)};
    const PatchArea then =
        patchArea(int32_t(std::lround(clickX * scaleThen)),
                  int32_t(std::lround(clickY * scaleThen)), c.DpiThen, screenThen);
    View v{scaleThen, 0, 0, c.CrispThen, c.NoiseThen, c.NoiseThen ? c.NoiseAmp : 0};
    const std::vector<uint8_t> first = render(c.Then, then.Read, v);
    const std::vector<uint8_t> second =
        render(c.ThenLater.empty() ? c.Then : c.ThenLater, then.Read, v);
    const std::optional<Patch> made = makePatch(then, first, second);
    if (!made) {
        ADD_FAILURE() << c.Name << ": no patch made";
        return {};
    }
    const Patch recorded = scalePatch(*made, c.DpiThen, c.DpiNow);

    const Area screenNow{c.ScreenLeft, 0, int32_t(1024 * scaleNow) - c.ScreenLeft,
                         int32_t(768 * scaleNow)};
    PatchArea now = patchArea(int32_t(std::lround(clickX * scaleNow)),
                              int32_t(std::lround(clickY * scaleNow)), c.DpiNow, screenNow);
    now.Read = {now.Read.X - c.Grow, now.Read.Y - c.Grow, now.Read.Width + 2 * c.Grow,
                now.Read.Height + 2 * c.Grow};
    now.AtX += c.Grow;
    now.AtY += c.Grow;
    const View nowView{scaleNow,   c.ShiftX,   c.ShiftY,
                       c.CrispNow, c.NoiseNow, c.NoiseNow ? c.NoiseAmp : 0};
    const std::vector<uint8_t> luma = lumaRead(c.Now, now.Read, nowView);
    return room ? comparePatch(recorded, now, luma, *room) : comparePatch(recorded, now, luma);
}

bool operator==(const PatchScores& a, const PatchScores& b) {
    return a.ShiftX == b.ShiftX && a.ShiftY == b.ShiftY && a.Covered == b.Covered &&
           a.Changed == b.Changed && a.MeanDiff == b.MeanDiff && a.Texture == b.Texture &&
           a.Correlation == b.Correlation && a.Contrast == b.Contrast && a.Match == b.Match;
}

std::vector<LookCase> lookCases() {
    Scene flat = backdrop(dialogGrey);
    Scene classic = backdrop(dialogGrey), classicGreyed = backdrop(dialogGrey);
    appendButton(classic, classicButton);
    appendButton(classicGreyed, classicDisabled);
    const Scene button = buttonScene(enabledButton), text = textScene(1);
    return {
        // The same picture, drawn a little differently.
        {"the same button", button, {}, button, true},
        {"the same text", text, {}, text, true},
        {"text: crisp then, anti-aliased now", text, {}, text, true, 0, 0, true, false},
        {"button: crisp then, anti-aliased now", button, {}, button, true, 0, 0, true, false},
        {"text half a pixel to the right", text, {}, text, true, 0.5, 0},
        {"button 1 px to the right", button, {}, button, true, 1, 0},
        {"button 2 px left and 2 up", button, {}, button, true, -2, -2},
        {"text 1 px down", text, {}, text, true, 0, 1},
        {"text 2 px right and 1 down", text, {}, text, true, 2, 1},
        {"button 4 px to the right", button, {}, button, false, 4, 0},
        {"text 4 px down", text, {}, text, false, 0, 4},
        {"text 3 px right and 3 up", text, {}, text, false, 3, -3},
        // What changes by itself.
        {"a caret blinking in the reads, off now", fieldScene(true), fieldScene(false),
         fieldScene(false), true},
        {"a caret blinking in the reads, on now", fieldScene(true), fieldScene(false),
         fieldScene(true), true},
        {"a caret that did not blink in the reads, off now",
         fieldScene(true),
         {},
         fieldScene(false),
         true},
        {"a counter at 18 and 19 in the reads, 27 now", counterScene(18), counterScene(19),
         counterScene(27), true},
        {"an animation beside the button, another frame now", animationScene(1), animationScene(2),
         animationScene(3), true},
        {"a small icon changed its colour",
         iconScene({0, 0, 200}),
         {},
         iconScene({255, 140, 0}),
         true},
        {"light noise over the button",
         button,
         {},
         button,
         true,
         0,
         0,
         false,
         false,
         96,
         96,
         0,
         0,
         0,
         9,
         5},
        // Another picture.
        {"another text", text, {}, textScene(2), false},
        {"empty where the button was", button, {}, flat, false},
        {"the button where it was empty", flat, {}, button, false},
        {"disabled where the enabled button was", button, {}, buttonScene(disabledButton), false},
        {"enabled where the disabled button was", buttonScene(disabledButton), {}, button, false},
        {"a classic button's label greyed, its face the same", classic, {}, classicGreyed, false},
        {"a classic button's label enabled where it was greyed", classicGreyed, {}, classic, false},
        {"a checkbox's label greyed",
         checkboxScene(false),
         {},
         checkboxScene(false, grey(160)),
         false},
        {"a checkbox's label enabled where it was greyed",
         checkboxScene(false, grey(160)),
         {},
         checkboxScene(false),
         false},
        {"under the pointer now, not then", button, {}, buttonScene(hoveredButton), false},
        {"red where a green button was",
         buttonScene(greenButton),
         {},
         buttonScene(redButton),
         false},
        {"red where a green button of the same luma was (brightness alone cannot tell)",
         buttonScene(sameLumaGreen),
         {},
         buttonScene(pureRedButton),
         true},
        {"the button where text was", text, {}, button, false},
        {"text where the page was blank", backdrop(grey(255)), {}, text, false},
        {"a badge over the text",
         text,
         {},
         withBox(text, 210, 128, 222, 140, {200, 30, 30}),
         false},
        // What the rule does not see: a change of a smaller share than maxChanged, in a patch
        // whose contrast it hardly moves.
        {"a tick in the checkbox now (a limit: 1.4% of the patch)",
         checkboxScene(false),
         {},
         checkboxScene(true),
         true},
        // Flat.
        {"flat, the same", flat, {}, flat, true},
        {"flat, a shade darker now", flat, {}, backdrop(grey(228)), false},
        {"flat, light noise now", flat, {}, flat, true, 0, 0, false, false, 96, 96, 0, 0, 0, 9, 5},
        // Noise.
        {"a noisy picture, the same",
         backdrop(grey(128)),
         {},
         backdrop(grey(128)),
         true,
         0,
         0,
         false,
         false,
         96,
         96,
         0,
         0,
         3,
         3,
         100},
        {"a noisy picture, another",
         backdrop(grey(128)),
         {},
         backdrop(grey(128)),
         false,
         0,
         0,
         false,
         false,
         96,
         96,
         0,
         0,
         3,
         4,
         100},
        // The read now of another size, or at another DPI.
        {"the read 2 px larger at every edge", text, {}, text, true, 0, 0, false, false, 96, 96, 2},
        {"the read 2 px smaller at every edge",
         text,
         {},
         text,
         true,
         0,
         0,
         false,
         false,
         96,
         96,
         -2},
        {"the screen's edge now 10 px left of the click",
         button,
         {},
         button,
         true,
         0,
         0,
         false,
         false,
         96,
         96,
         0,
         190},
        {"text: 96 DPI then, 144 now", text, {}, text, true, 0, 0, false, false, 96, 144},
        {"button: 96 DPI then, 144 now", button, {}, button, true, 0, 0, false, false, 96, 144},
        {"text: 144 DPI then, 96 now", text, {}, text, true, 0, 0, false, false, 144, 96},
        {"button: 96 DPI then, 120 now", button, {}, button, true, 0, 0, false, false, 96, 120},
        {"another text: 96 DPI then, 144 now",
         text,
         {},
         textScene(2),
         false,
         0,
         0,
         false,
         false,
         96,
         144},
        {"disabled where enabled was: 96 DPI then, 144 now",
         button,
         {},
         buttonScene(disabledButton),
         false,
         0,
         0,
         false,
         false,
         96,
         144},
    };
}

TEST(ComparePatch, EachRowOfTheTableMatchesOrNotAsAPersonWould) {
    // One room for every row, as the playback keeps one: reads of other sizes before leave
    // nothing behind in it.
    CompareRoom room;
    for (const LookCase& c : lookCases()) {
        const PatchScores s = judge(c, &room);
        EXPECT_EQ(s.Match, c.Want) << c.Name << ": " << describe(s);
        EXPECT_TRUE(s == judge(c)) << c.Name << ": another room, other scores";
    }
}

TEST(ComparePatch, ReportsTheShiftThatLaysThePicturesOnEachOther) {
    const Scene text = textScene(1);
    struct Case {
        double dx, dy;
    } cases[] = {{0, 0}, {1, 0}, {-2, 1}, {2, -2}, {0, -1}};
    for (const auto& c : cases) {
        const PatchScores s = judge({"shifted", text, {}, text, true, c.dx, c.dy});
        EXPECT_TRUE(s.Match) << describe(s);
        EXPECT_EQ(s.ShiftX, int32_t(c.dx)) << describe(s);
        EXPECT_EQ(s.ShiftY, int32_t(c.dy)) << describe(s);
        EXPECT_EQ(s.Changed, 0.0) << describe(s);
        EXPECT_NEAR(s.Correlation, 1.0, 1e-9) << describe(s);
    }
}

TEST(ComparePatch, NothingToCompareIsNoMatch) {
    const Scene text = textScene(1);
    const PatchArea area = patchArea(200, 150, 96, {0, 0, 1024, 768});
    const std::vector<uint8_t> read = render(text, area.Read, {});
    const std::optional<Patch> p = makePatch(area, read, read);
    ASSERT_TRUE(p);
    std::vector<uint8_t> luma(size_t(area.Read.Width) * size_t(area.Read.Height));
    ASSERT_TRUE(lumaOf(read, luma));
    EXPECT_TRUE(comparePatch(*p, area, luma).Match);
    // A read of the wrong size, an empty one, an empty patch.
    EXPECT_FALSE(comparePatch(*p, area, std::span(luma).first(luma.size() - 1)).Match);
    EXPECT_FALSE(comparePatch(*p, PatchArea{}, {}).Match);
    EXPECT_FALSE(comparePatch(Patch{}, area, luma).Match);
    // The same picture read larger: up to maxReadSide, not beyond.
    for (const int32_t side : {maxReadSide, maxReadSide + 1}) {
        const PatchArea large{{200 - side / 2, 150 - side / 2, side, side}, side / 2, side / 2};
        const PatchScores s = comparePatch(*p, large, lumaRead(text, large.Read, {}));
        EXPECT_EQ(s.Match, side <= maxReadSide) << side << ": " << describe(s);
    }
    // The points far apart: less than a quarter of the patch lies on the read.
    Patch corner = *p;
    corner.AtX = corner.AtY = 0;
    PatchArea far = area;
    far.AtX = far.AtY = 47;
    const PatchScores s = comparePatch(corner, far, luma);
    EXPECT_FALSE(s.Match) << describe(s);
    EXPECT_LT(s.Covered, minCovered) << describe(s);
    // The same for two flat pictures, alike where they meet.
    const PatchArea flatArea{{0, 0, 48, 48}, 0, 0};
    const std::vector<uint8_t> flatRead = render(backdrop(dialogGrey), flatArea.Read, {});
    const std::optional<Patch> flat = makePatch(flatArea, flatRead, flatRead);
    ASSERT_TRUE(flat);
    std::vector<uint8_t> flatLuma(48 * 48);
    ASSERT_TRUE(lumaOf(flatRead, flatLuma));
    EXPECT_TRUE(comparePatch(*flat, flatArea, flatLuma).Match);
    const PatchScores apart = comparePatch(*flat, {{0, 0, 48, 48}, 47, 47}, flatLuma);
    EXPECT_FALSE(apart.Match) << describe(apart);
}

// --- Where to read ---

TEST(PatchArea, TheSideFollowsTheDpiWithinItsLimits) {
    struct Case {
        uint32_t dpi;
        int32_t side;
    } cases[] = {{0, 48},   {96, 48},   {97, 49},   {120, 60},  {144, 72}, {168, 84},
                 {192, 96}, {288, 144}, {384, 192}, {480, 192}, {24, 16},  {40, 20}};
    for (const auto& c : cases) EXPECT_EQ(patchSide(c.dpi), c.side) << c.dpi;
}

TEST(PatchArea, CentredOnThePointAndClippedToTheVirtualScreen) {
    const Area screen{0, 0, 1920, 1080};
    const Area twoMonitors{-1920, -200, 3840, 1280};  // one left of the primary, higher
    struct Case {
        const char* name;
        int32_t x, y;
        uint32_t dpi;
        Area screen;
        PatchArea want;
    } cases[] = {
        {"in the middle", 500, 400, 96, screen, {{476, 376, 48, 48}, 24, 24}},
        {"144 DPI", 500, 400, 144, screen, {{464, 364, 72, 72}, 36, 36}},
        {"an odd side", 500, 400, 97, screen, {{476, 376, 49, 49}, 24, 24}},
        {"near the left edge", 10, 400, 96, screen, {{0, 376, 34, 48}, 10, 24}},
        {"on the left edge", 0, 400, 96, screen, {{0, 376, 24, 48}, 0, 24}},
        {"on the last column", 1919, 400, 96, screen, {{1895, 376, 25, 48}, 24, 24}},
        {"in the bottom right corner", 1915, 1079, 96, screen, {{1891, 1055, 29, 25}, 24, 24}},
        {"in the top left corner", 3, 5, 96, screen, {{0, 0, 27, 29}, 3, 5}},
        {"on the monitor left of the primary",
         -1910,
         -190,
         96,
         twoMonitors,
         {{-1920, -200, 34, 34}, 10, 10}},
        {"across two monitors", -5, 100, 96, twoMonitors, {{-29, 76, 48, 48}, 24, 24}},
        {"off the screen to the right", 1920, 400, 96, screen, {}},
        {"off the screen above", 500, -1, 96, screen, {}},
        {"no screen at all", 0, 0, 96, {}, {}},
    };
    for (const auto& c : cases) {
        const PatchArea got = patchArea(c.x, c.y, c.dpi, c.screen);
        EXPECT_EQ(got, c.want) << c.name << ": got " << got.Read.X << "," << got.Read.Y << " "
                               << got.Read.Width << "x" << got.Read.Height << " at " << got.AtX
                               << "," << got.AtY;
    }
}

// --- Making ---

// A read of one colour everywhere, with some pixels of another.
std::vector<uint8_t> solidRead(int32_t w, int32_t h, Rgb c) {
    std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = c.B;
        bgra[i + 1] = c.G;
        bgra[i + 2] = c.R;
        bgra[i + 3] = 255;
    }
    return bgra;
}
void setPixel(std::vector<uint8_t>& bgra, int32_t w, int32_t x, int32_t y, Rgb c) {
    uint8_t* p = &bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
    p[0] = c.B;
    p[1] = c.G;
    p[2] = c.R;
}

TEST(MakePatch, LumaByRec601Weights) {
    struct Case {
        Rgb in;
        uint8_t luma;
    } cases[] = {{grey(0), 0},         {grey(255), 255},    {grey(128), 128},  {{255, 0, 0}, 77},
                 {{0, 255, 0}, 149},   {{0, 0, 255}, 29},   {{0, 131, 0}, 77}, {{220, 53, 69}, 105},
                 {{40, 167, 69}, 118}, {{255, 255, 0}, 226}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> bgra = solidRead(1, 1, c.in);
        std::array<uint8_t, 1> luma{};
        ASSERT_TRUE(lumaOf(bgra, luma));
        EXPECT_EQ(luma[0], c.luma) << int(c.in.R) << "," << int(c.in.G) << "," << int(c.in.B);
    }
    std::array<uint8_t, 2> two{};
    EXPECT_FALSE(lumaOf(solidRead(1, 1, grey(9)), two));
}

TEST(MakePatch, MasksWhatChangedBetweenTheReadsAndItsSurroundings) {
    const PatchArea area{{100, 100, 48, 48}, 24, 24};
    struct Case {
        const char* name;
        Rgb before, after;  // of the pixel at (10, 20)
        bool masked;
    } cases[] = {
        {"unchanged", grey(200), grey(200), false},
        {"by the tolerance", grey(200), grey(200 - changeTolerance), false},
        {"by one more", grey(200), grey(200 - changeTolerance - 1), true},
        {"a caret, black to white", grey(0), grey(255), true},
        {"red to green of the same luma: not seen", {255, 0, 0}, {0, 131, 0}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> first = solidRead(48, 48, grey(200)), second = first;
        setPixel(first, 48, 10, 20, c.before);
        setPixel(second, 48, 10, 20, c.after);
        const std::optional<Patch> p = makePatch(area, first, second);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->Width, 48);
        EXPECT_EQ(p->Height, 48);
        EXPECT_EQ(p->AtX, 24);
        EXPECT_EQ(p->AtY, 24);
        std::array<uint8_t, 1> luma{};
        lumaOf(std::span(second).subspan((20 * 48 + 10) * 4, 4), luma);
        EXPECT_EQ(p->Luma[20 * 48 + 10], luma[0]) << c.name << ": the second read's luma";
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 48; ++x) {
                const bool near = std::abs(x - 10) <= maskGrowPx && std::abs(y - 20) <= maskGrowPx;
                EXPECT_EQ(p->Mask[size_t(y) * 48 + size_t(x)], c.masked && near ? 0 : 1)
                    << c.name << " at " << x << "," << y;
            }
    }
}

TEST(MakePatch, RefusesBlackReadsMostlyChangedReadsAndReadsOfTheWrongSize) {
    const PatchArea area{{0, 0, 48, 48}, 24, 24};
    const std::vector<uint8_t> grey200 = solidRead(48, 48, grey(200));
    std::vector<uint8_t> black = solidRead(48, 48, grey(0));
    std::vector<uint8_t> nearlyBlack = black;
    setPixel(nearlyBlack, 48, 47, 47, {0, 0, 1});
    // Half the rows changed, and the band around them that is masked with them.
    std::vector<uint8_t> halfChanged = grey200;
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 48; ++x) setPixel(halfChanged, 48, x, y, grey(100));
    std::vector<uint8_t> thirdChanged = grey200;
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 48; ++x) setPixel(thirdChanged, 48, x, y, grey(100));
    struct Case {
        const char* name;
        PatchArea area;
        const std::vector<uint8_t>* first;
        const std::vector<uint8_t>* second;
        bool made;
    } cases[] = {
        {"the same twice", area, &grey200, &grey200, true},
        {"black twice (protected content)", area, &black, &black, false},
        {"black, then drawn", area, &black, &grey200, false},
        {"drawn, then black", area, &grey200, &black, false},
        {"black but one pixel, twice", area, &nearlyBlack, &nearlyBlack, true},
        {"half changed", area, &grey200, &halfChanged, false},
        {"a third changed, and its border", area, &grey200, &thirdChanged, true},
        {"a read of another size", {{0, 0, 47, 48}, 24, 24}, &grey200, &grey200, false},
        {"nothing to read", {}, &grey200, &grey200, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makePatch(c.area, *c.first, *c.second).has_value(), c.made) << c.name;
}

// --- Scaling ---

// A patch from one read of a scene at a DPI, around the click.
Patch patchOf(const Scene& scene, uint32_t dpi, const Scene& later = {}) {
    const double scale = dpi / 96.0;
    const PatchArea area =
        patchArea(int32_t(std::lround(clickX * scale)), int32_t(std::lround(clickY * scale)), dpi,
                  {0, 0, int32_t(1024 * scale), int32_t(768 * scale)});
    const std::vector<uint8_t> first = render(scene, area.Read, {scale});
    const std::optional<Patch> p =
        makePatch(area, first, later.empty() ? first : render(later, area.Read, {scale}));
    EXPECT_TRUE(p);
    return p.value_or(Patch{});
}

TEST(ScalePatch, From96To144AndBackKeepsThePictureAndThePoint) {
    const Patch at96 = patchOf(fieldScene(true), 96, fieldScene(false));
    const Patch at144 = scalePatch(at96, 96, 144);
    EXPECT_EQ(at144.Width, 72);
    EXPECT_EQ(at144.Height, 72);
    EXPECT_EQ(at144.AtX, 36);
    EXPECT_EQ(at144.AtY, 36);
    // Against the same field drawn at 144 DPI: a flat pixel keeps its luma, an edge is within
    // a pixel of where the drawing puts it.
    const Patch drawn144 = patchOf(fieldScene(false), 144);
    int32_t far = 0, compared = 0;
    for (size_t i = 0; i < at144.Luma.size(); ++i) {
        if (!at144.Mask[i]) continue;
        ++compared;
        if (std::abs(at144.Luma[i] - drawn144.Luma[i]) > 128) ++far;
    }
    EXPECT_GT(compared, 72 * 72 * 3 / 4);
    EXPECT_LT(far, compared / 50) << "pixels far from the 144 DPI drawing";

    const Patch back = scalePatch(at144, 144, 96);
    ASSERT_EQ(back.Width, 48);
    ASSERT_EQ(back.Height, 48);
    EXPECT_EQ(back.AtX, 24);
    EXPECT_EQ(back.AtY, 24);
    int32_t changed = 0;
    for (size_t i = 0; i < back.Luma.size(); ++i) {
        EXPECT_FALSE(back.Mask[i] && !at96.Mask[i]) << "compared again at " << i;
        if (back.Mask[i] && std::abs(back.Luma[i] - at96.Luma[i]) > 48) ++changed;
    }
    EXPECT_LT(changed, 48 * 48 / 50);
}

TEST(ScalePatch, APixelIsComparedOnlyWhenAllItIsMadeOfWas) {
    // One masked pixel in a flat patch: the pixels made from it are masked, no others.
    Patch p{48, 48, 24, 24, std::vector<uint8_t>(48 * 48, 200), std::vector<uint8_t>(48 * 48, 1)};
    p.Mask[20 * 48 + 10] = 0;
    p.Luma[20 * 48 + 10] = 0;
    struct Case {
        uint32_t from, to;
        int32_t side;
        int32_t lowX, highX, lowY, highY;  // the masked pixels, inclusive
    } cases[] = {
        // 1.5 times: source 10 reaches destination pixels whose centres lie within one
        // source pixel of it: (d + 0.5) / 1.5 - 0.5 in (9, 11), d from 14 to 16.
        {96, 144, 72, 14, 16, 29, 31},
        {96, 192, 96, 19, 22, 39, 42},
        // Two-thirds: the tent is 1.5 source pixels wide.
        {144, 96, 32, 6, 7, 13, 14},
    };
    for (const auto& c : cases) {
        const Patch s = scalePatch(p, c.from, c.to);
        ASSERT_EQ(s.Width, c.side) << c.from << " to " << c.to;
        for (int32_t y = 0; y < s.Height; ++y)
            for (int32_t x = 0; x < s.Width; ++x) {
                const bool want = x >= c.lowX && x <= c.highX && y >= c.lowY && y <= c.highY;
                const size_t at = size_t(y) * size_t(s.Width) + size_t(x);
                EXPECT_EQ(s.Mask[at] == 0, want)
                    << c.from << " to " << c.to << " at " << x << "," << y;
                if (!want) {
                    EXPECT_EQ(s.Luma[at], 200) << c.from << " to " << c.to;
                }
            }
    }
}

TEST(ScalePatch, LargerThanAPatchKeepsThePartAroundThePoint) {
    const Patch at96 = patchOf(textScene(1), 96);
    struct Case {
        uint32_t from, to;
        int32_t side, at;
    } cases[] = {
        {96, 96, 48, 24},    {96, 0, 48, 24},    {0, 144, 48, 24},
        {96, 384, 192, 96},  {96, 480, 192, 96},  // 240 wide scaled, the middle 192 kept
        {96, 9600, 192, 96},
    };
    for (const auto& c : cases) {
        const Patch s = scalePatch(at96, c.from, c.to);
        EXPECT_EQ(s.Width, c.side) << c.from << " to " << c.to;
        EXPECT_EQ(s.Height, c.side) << c.from << " to " << c.to;
        EXPECT_EQ(s.AtX, c.at) << c.from << " to " << c.to;
        EXPECT_EQ(s.AtY, c.at) << c.from << " to " << c.to;
        EXPECT_EQ(s.Luma.size(), size_t(c.side) * size_t(c.side));
    }
    // A clipped patch keeps its point where it was on the picture.
    const Patch clipped = patchOf(textScene(1), 96);
    Patch left{24, 48, 0, 24, {}, {}};
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 24; x < 48; ++x) {
            left.Luma.push_back(clipped.Luma[size_t(y) * 48 + size_t(x)]);
            left.Mask.push_back(1);
        }
    const Patch s = scalePatch(left, 96, 144);
    EXPECT_EQ(s.Width, 36);
    EXPECT_EQ(s.AtX, 0);
    EXPECT_EQ(s.AtY, 36);
}

// --- Showing ---

// The grey of the shown picture at (x, y), or -1 where it is not grey.
int greyAt(const std::vector<uint8_t>& bgra, int32_t side, int32_t x, int32_t y) {
    const uint8_t* p = &bgra[(size_t(y) * size_t(side) + size_t(x)) * 4];
    return p[0] == p[1] && p[1] == p[2] ? p[0] : -1;
}

TEST(PatchPicture, FitsThePatchCentredToTheNearestPixelBlackAround) {
    // 4 x 2, each pixel its own grey: shown in 8 x 8 as 2 x 2 blocks, two rows of black
    // blocks above and below.
    const Patch wide{4, 2, 0, 0, {10, 20, 30, 40, 50, 60, 70, 80}, std::vector<uint8_t>(8, 1)};
    const std::vector<uint8_t> shown = patchPicture(wide, 8);
    ASSERT_EQ(shown.size(), size_t(8 * 8 * 4));
    std::vector<int> rows[8];
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; x += 2) rows[y].push_back(greyAt(shown, 8, x, y));
    const std::vector<int> black(4, 0), top{10, 20, 30, 40}, bottom{50, 60, 70, 80};
    for (int32_t y : {0, 1, 6, 7}) EXPECT_EQ(rows[y], black) << y;
    for (int32_t y : {2, 3}) EXPECT_EQ(rows[y], top) << y;
    for (int32_t y : {4, 5}) EXPECT_EQ(rows[y], bottom) << y;
    EXPECT_EQ(greyAt(shown, 8, 3, 2), 20) << "the right half of a block is its pixel too";

    // Shrunk: 48 x 48 in 24 x 24 takes every second pixel.
    const Patch big = patchOf(textScene(1), 96);
    const std::vector<uint8_t> half = patchPicture(big, 24);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
            ASSERT_EQ(greyAt(half, 24, x, y), big.Luma[size_t(2 * y) * 48 + size_t(2 * x)]);

    // Nothing to show is black; no room to show it in is nothing.
    const std::vector<uint8_t> none = patchPicture(Patch{}, 8);
    EXPECT_EQ(none, std::vector<uint8_t>(8 * 8 * 4, 0));
    Patch torn = wide;
    torn.Luma.pop_back();
    EXPECT_EQ(patchPicture(torn, 8), none);
    EXPECT_TRUE(patchPicture(wide, 0).empty());
    EXPECT_TRUE(patchPicture(wide, maxShownSide + 1).empty());
}

// --- In the macro file ---

std::string base64(const std::string& bytes) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += letters[v >> 18 & 63];
        out += letters[v >> 12 & 63];
        out += i + 1 < bytes.size() ? letters[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? letters[v & 63] : '=';
    }
    return out;
}

uint32_t crcOf(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) {
        c ^= uint8_t(ch);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

std::string bigEndian(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

std::string chunk(const std::string& type, const std::string& data) {
    return bigEndian(uint32_t(data.size())) + type + data + bigEndian(crcOf(type + data));
}

// A PNG written here, not by the library under test: rows unfiltered, deflate's blocks stored.
std::string handmadePng(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth,
                        const std::string& samples) {
    const size_t rowBytes = samples.size() / h;
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) raw += '\0' + samples.substr(y * rowBytes, rowBytes);
    std::string z = "\x78\x01";
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += char(at + n >= raw.size() ? 1 : 0);
        z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char(~n >> 8 & 0xFF)};
        z += raw.substr(at, n);
    }
    uint32_t a = 1, b = 0;
    for (char c : raw) {
        a = (a + uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    z += bigEndian(b << 16 | a);
    const std::string header =
        bigEndian(w) + bigEndian(h) + std::string{char(depth), char(colourType), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) +
           chunk("IEND", "");
}

// Grey and alpha samples of a w x h picture: a gradient, alpha as given.
std::string greyAlpha(uint32_t w, uint32_t h, uint8_t alpha, uint32_t channels = 2) {
    std::string s;
    for (uint32_t i = 0; i < w * h; ++i) {
        for (uint32_t c = 0; c + 1 < channels; ++c) s += char(i % 251);
        s += char(alpha);
    }
    return s;
}

TEST(PatchFile, WhatIsWrittenIsReadBackByteForByte) {
    Patch clipped = patchOf(textScene(3), 96);
    Patch left{24, 48, 0, 24, {}, {}};
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 24; x < 48; ++x) {
            left.Luma.push_back(clipped.Luma[size_t(y) * 48 + size_t(x)]);
            left.Mask.push_back(x % 7 != 0);
        }
    const std::vector<Patch> patches = {
        patchOf(buttonScene(enabledButton), 96),
        patchOf(fieldScene(true), 96, fieldScene(false)),
        patchOf(counterScene(18), 144, counterScene(19)),
        patchOf(textScene(1), 384),
        left,
    };
    for (const Patch& p : patches) {
        const std::string text = encodePatch(p);
        ASSERT_FALSE(text.empty());
        Patch back;
        const std::optional<std::string> err = decodePatch(text, p.AtX, p.AtY, back);
        ASSERT_FALSE(err) << *err;
        EXPECT_TRUE(back == p) << p.Width << "x" << p.Height;
        EXPECT_EQ(encodePatch(back), text);
    }
    // Not whole: nothing written.
    EXPECT_EQ(encodePatch(Patch{}), "");
    Patch bad = patches[0];
    bad.Mask.pop_back();
    EXPECT_EQ(encodePatch(bad), "");
}

TEST(PatchFile, ATypicalPatchTakesAboutTwoKilobytes) {
    struct Case {
        const char* name;
        Patch p;
        size_t most;  // characters
    } cases[] = {
        {"a button", patchOf(buttonScene(enabledButton), 96), 1200},
        {"a text field with a caret", patchOf(fieldScene(true), 96, fieldScene(false)), 2000},
        {"dense text", patchOf(textScene(1), 96), 2800},
        {"flat", patchOf(backdrop(dialogGrey), 96), 200},
        {"a button at 144 DPI", patchOf(buttonScene(enabledButton), 144), 2000},
    };
    for (const auto& c : cases) {
        const size_t size = encodePatch(c.p).size();
        EXPECT_LE(size, c.most) << c.name;
        RecordProperty(c.name, int(size));
    }
}

TEST(PatchFile, ADamagedMemberIsRefusedWithItsReason) {
    const std::string good = handmadePng(48, 48, 4, 8, greyAlpha(48, 48, 255));
    Patch p;
    ASSERT_FALSE(decodePatch(base64(good), 24, 24, p)) << "another writer's PNG is read too";
    EXPECT_EQ(p.Width, 48);
    EXPECT_EQ(p.Luma[300], 300 % 251);

    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    const std::string written = encodePatch(patchOf(buttonScene(enabledButton), 96));
    std::string letterChanged = written;
    letterChanged[written.size() / 2] = letterChanged[written.size() / 2] == 'A' ? 'B' : 'A';
    std::string bits = base64("\x89P");  // "iVA=": its last letter carries one bit past the end
    bits[2] = 'B';
    struct Case {
        const char* name;
        std::string text;
        int32_t atX = 24, atY = 24;
        const char* why;
    } cases[] = {
        {"empty", "", 24, 24, "empty"},
        {"a letter outside base64", "iVBO!w0KGgo=", 24, 24, "not base64 at 4"},
        {"a space inside", written.substr(0, 8) + " " + written.substr(9), 24, 24, "not base64"},
        {"a letter missing", written.substr(1), 24, 24, "multiple of 4"},
        {"padding in the middle", "iVA=iVA=", 24, 24, "padding before the end"},
        {"bits past the end", bits, 24, 24, "bits past its end"},
        {"longer than any patch", std::string(200000, 'A'), 24, 24, "longer than any patch"},
        {"not a PNG", base64("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), 24, 24, "not a PNG"},
        {"a PNG cut short", base64(good.substr(0, good.size() * 3 / 5)), 24, 24, "cut short"},
        {"a PNG without its end", base64(good.substr(0, good.size() - 12)), 24, 24, "cut short"},
        {"a PNG with a byte changed", base64(flipped), 24, 24, "checksum"},
        {"a letter changed in the file", letterChanged, 24, 24, "checksum"},
        {"bytes after the PNG", base64(good + "more"), 24, 24, "after"},
        {"grey without alpha", base64(handmadePng(48, 48, 0, 8, std::string(48 * 48, 'x'))), 24, 24,
         "1 channels"},
        {"RGB", base64(handmadePng(48, 48, 2, 8, std::string(48 * 48 * 3, 'x'))), 24, 24,
         "3 channels"},
        {"RGBA", base64(handmadePng(48, 48, 6, 8, greyAlpha(48, 48, 255, 4))), 24, 24,
         "4 channels"},
        {"16 bits", base64(handmadePng(48, 48, 4, 16, std::string(48 * 48 * 4, '\xff'))), 24, 24,
         "8-bit"},
        {"wider than a patch", base64(handmadePng(193, 48, 4, 8, greyAlpha(193, 48, 255))), 24, 24,
         "at most 192x192"},
        {"far larger", base64(handmadePng(4000, 4000, 4, 8, greyAlpha(4000, 1, 255))), 24, 24,
         "at most 192x192"},
        {"a half-transparent mask", base64(handmadePng(48, 48, 4, 8, greyAlpha(48, 48, 128))), 24,
         24, "mask value"},
        {"all masked", base64(handmadePng(48, 48, 4, 8, greyAlpha(48, 48, 0))), 24, 24,
         "too little"},
        {"the point outside", base64(good), 48, 24, "outside"},
        {"the point above", base64(good), 24, -1, "outside"},
    };
    for (const auto& c : cases) {
        Patch out{1, 1, 0, 0, {7}, {1}};
        const Patch before = out;
        const std::optional<std::string> err = decodePatch(c.text, c.atX, c.atY, out);
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err->find(c.why), std::string::npos) << c.name << ": " << *err;
        EXPECT_EQ(err->rfind("patch: ", 0), 0u) << *err;
        EXPECT_TRUE(out == before) << c.name << ": written though refused";
    }
}

}  // namespace
}  // namespace dubrik
