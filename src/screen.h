// What the screen looked like around a click: a small patch of brightness taken by the recorder
// just before the press, kept in the macro file as text, and compared by the playback with the
// screen as it is read then, so that a click waits until its spot looks as it did.
// Pure functions over pixel buffers that the caller read: no system call, no global state, so
// any thread may call them. lumaOf, and comparePatch in a room kept from look to look, ask for
// no memory (the playback's wait calls them at every look); the others do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dubrik {

// --- Where to read ---

// The side of a patch at 96 DPI, and the sides that other DPIs are kept within.
inline constexpr int32_t patchSideAt96 = 48;
inline constexpr int32_t minPatchSide = 16;
inline constexpr int32_t maxPatchSide = 192;

// The side of a patch on a monitor of `dpi` (96 when 0, unknown): 48 px scaled, rounded.
int32_t patchSide(uint32_t dpi);

// A rectangle of the screen in physical pixels, as GetSystemMetrics gives the virtual screen
// and BitBlt takes what it reads.
struct Area {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t Width = 0;
    int32_t Height = 0;

    bool operator==(const Area&) const = default;
};

// What to read around a point, and where the point lies inside it.
struct PatchArea {
    Area Read;  // Width 0: the point is off the screen, nothing to read
    int32_t AtX = 0;
    int32_t AtY = 0;

    bool operator==(const PatchArea&) const = default;
};

// The square of patchSide(dpi) centred on the point (the point on the pixel right and below
// the middle when the side is even), clipped to the virtual screen.
PatchArea patchArea(int32_t x, int32_t y, uint32_t dpi, const Area& screen);

// --- Patches ---

// Brightness only: 8-bit luma (Rec. 601 weights), row by row from the top, and a mask of the
// pixels to compare (1) or to ignore (0: they changed while the recorder looked).
struct Patch {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t AtX = 0;  // where the click's point lies in the patch
    int32_t AtY = 0;
    std::vector<uint8_t> Luma;
    std::vector<uint8_t> Mask;

    bool operator==(const Patch&) const = default;
};

// Two reads taken this far apart in luma are the same picture; more is a caret, a spinner or
// a clock. A pixel that changed masks those within maskGrowPx too: the next frame of an
// animation rarely stops at the pixels that the last one touched.
inline constexpr int32_t changeTolerance = 8;
inline constexpr int32_t maskGrowPx = 2;
// A patch with less than this share left to compare is not worth waiting for.
inline constexpr double minUnmaskedShare = 0.5;

// The luma of a 32-bit BGRA read (as BitBlt fills a top-down DIB section) into `luma`, one
// byte a pixel; false when the sizes do not agree.
bool lumaOf(std::span<const uint8_t> bgra, std::span<uint8_t> luma);

// A patch from two reads of `area` (BGRA, row stride Width * 4), the second taken a moment
// after the first; its luma is the second's. None when a read is the wrong size or all black
// (protected content reads black), or when too much of it changed.
std::optional<Patch> makePatch(const PatchArea& area, std::span<const uint8_t> first,
                               std::span<const uint8_t> second);

// A patch recorded on a monitor of fromDpi as it would look on one of toDpi: luma bilinear
// (from a wider tent when shrinking, so that no pixel is skipped), and a pixel compared only
// when every pixel it is made from was. The size and the point
// scale by the ratio; a side larger than maxPatchSide keeps the part around the point. A DPI
// of 0 (unknown) leaves the patch as it is.
Patch scalePatch(const Patch& p, uint32_t fromDpi, uint32_t toDpi);

// --- Comparing ---

// How the screen read now around the placed point compares with a patch, at the best shift.
struct PatchScores {
    int32_t ShiftX = 0;  // where the screen's picture lies from the patch's, in pixels
    int32_t ShiftY = 0;
    double Covered = 0;      // share of the patch's compared pixels that the read holds
    double Changed = 0;      // share of those that differ beyond what anti-aliasing explains
    double MeanDiff = 0;     // mean luma of the screen minus that of the patch
    double Texture = 0;      // the patch's standard deviation of luma
    double Correlation = 0;  // zero-mean normalised, 0 when either side is flat
    double Contrast = 0;     // the screen's standard deviation over the patch's
    bool Match = false;
};

// The rule. A pixel has changed when its luma lies outside the range of its counterpart's
// 3x3 neighbourhood, either way, by more than lumaTolerance plus edgeAllowancePercent of that
// range: an edge that anti-aliasing, a sub-pixel shift or scaling moved is no change, a face
// a shade lighter is. Every shift within maxShiftPx on each axis is tried; the screen matches
// when at one shift at most maxChanged of the pixels changed, and at least minCovered of the
// patch lies on the read.
inline constexpr int32_t maxShiftPx = 2;
inline constexpr int32_t lumaTolerance = 10;
inline constexpr int32_t edgeAllowancePercent = 50;
inline constexpr double maxChanged = 0.04;
inline constexpr double minCovered = 0.25;
// A patch with less texture than this is flat: its brightness alone decides. A textured one
// must also keep its structure (the correlation: not another picture, not the same one moved
// further) and its contrast (a greyed-out control has the shape of the enabled one).
inline constexpr double minTexture = 6.0;
inline constexpr double minCorrelation = 0.6;
inline constexpr double minContrast = 0.75;
inline constexpr double maxContrast = 1.33;

// The largest read that a patch is compared with: a patch's side and a little more.
inline constexpr int32_t maxReadSide = maxPatchSide + 2 * maxShiftPx;

// What a comparison works in: for each pixel of the read and of the patch, the luma that its
// counterpart may have and be no change. Kept by the caller from one look to the next, it stops
// growing at the largest read, and the comparisons after ask for no memory.
struct CompareRoom {
    std::vector<uint8_t> ReadLow, ReadHigh, PatchLow, PatchHigh, AcrossLow, AcrossHigh;
};

// Compares a patch, scaled to the screen's DPI, with the luma of `now` as read around the
// placed point (lumaOf; its size may differ from the patch's at the edges, the points are laid
// on each other). No match when either is empty, not whole or too large.
PatchScores comparePatch(const Patch& recorded, const PatchArea& now,
                         std::span<const uint8_t> nowLuma, CompareRoom& room);
// The same in a room of its own, for a single comparison.
PatchScores comparePatch(const Patch& recorded, const PatchArea& now,
                         std::span<const uint8_t> nowLuma);

// --- A spot that differs: is it ready all the same? ---

// A spot that does not look as recorded may still be the thing to click: a row with other text,
// a default button's frame gone, a face of another theme. It is ready once it is drawn (not flat
// where the recording had content), has kept its contrast (a greyed control has lost it) and
// holds still: reads at least stableNs apart agree, apart from pixels that keep changing on their
// own (a progress bar filling), which are left out as they are seen to move.
inline constexpr int64_t stableNs = 100'000'000;
// Drawn and contrast are judged on the middle of the spot, within spreadHalfShare of its side
// of the point: the control clicked, not what lies beside it. The share of its recorded spread
// of brightness that a spot must keep, which an empty spot (nothing drawn) has lost whole: less
// for a spot on a control that the system says is enabled, which tells a greyed look better
// than its pixels do (a row selected in the classic colours keeps about 0.6 of a plain one's, a
// greyed button about 0.3 to 0.45). A spot recorded with less spread than minContentSpread had
// nothing drawn to lose.
inline constexpr double spreadHalfShare = 0.25;
inline constexpr int32_t minContentSpread = 48;
inline constexpr double minSpreadKept = 0.55;
inline constexpr double minSpreadKeptOnControl = 0.4;
// A spot of which more than this share moved between two reads is still moving (a page sliding
// in): its reads start again.
inline constexpr double maxMovingShare = 0.3;

// The spread of brightness of the pixels of a picture (rows of `width`) within `half` of
// (atX, atY) on both axes, those marked in `use` alone: the distance between the darkest and
// the lightest after 2% at either end are left out, so that a speck is no content. Asks for no
// memory.
int32_t lumaSpreadAround(std::span<const uint8_t> luma, std::span<const uint8_t> use, int32_t width,
                         int32_t atX, int32_t atY, int32_t half);

// Marks in `moving` the pixels (grown by maskGrowPx) where `now` differs from `before` beyond
// changeTolerance; gives the share of pixels marked. The three are pictures of one size, rows of
// `width` pixels.
double markMoving(std::span<const uint8_t> before, std::span<const uint8_t> now,
                  std::span<uint8_t> moving, int32_t width);

// --- The window around a click ---

// A coarse picture of the window that a click was made on: the mean brightness of each cell of
// a grid laid over the whole window, and where the click's point lay in it. Compared cell by
// cell, it tells whether the program changed its window between two clicks (a wizard's next
// page) and whether the surroundings of a spot are those recorded (not another page). A few
// hundred bytes a click.
inline constexpr int32_t sceneMaxCells = 24;
inline constexpr int32_t sceneMinCellPx = 8;
// Samples a cell on each axis: the window is read at this many points a cell, not whole.
inline constexpr int32_t sceneSamples = 4;
struct Scene {
    int32_t Columns = 0;  // 0: none
    int32_t Rows = 0;
    int32_t Width = 0;  // the window's size in pixels
    int32_t Height = 0;
    int32_t AtX = 0;  // the point within the window
    int32_t AtY = 0;
    std::vector<uint8_t> Luma;  // Columns x Rows, row by row

    bool operator==(const Scene&) const = default;
};

// The grid of a window of w x h pixels: cells of at least sceneMinCellPx, at most sceneMaxCells
// a side; 0 x 0 for an empty window.
void sceneGrid(int32_t w, int32_t h, int32_t& columns, int32_t& rows);
// The cells' brightness from a read of Columns x Rows cells of sceneSamples x sceneSamples
// samples each (32-bit BGRA, rows from the top) into `out`, whose grid is set; false when the
// sizes do not agree or the read is all black (protected content). Asks for no memory once
// `out.Luma` has room.
bool sceneFromSamples(std::span<const uint8_t> bgra, Scene& out);

// Two cells differ when their brightness lies further apart than this: a caret's blink moves a
// cell's mean by less, a line of other text or another page by more.
inline constexpr int32_t cellTolerance = 12;
// A window has changed when at least this many cells differ, and this share of them.
inline constexpr int32_t minChangedCells = 3;
inline constexpr double minChangedShare = 0.01;
// The cells that a spot of `side` pixels around a window point covers; the caret and the
// pointer's hover show there, so they are left out when windows are compared.
struct CellRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // cells, Right and Bottom past the end
    bool holds(int32_t c, int32_t r) const {
        return c >= Left && c < Right && r >= Top && r < Bottom;
    }
};
CellRect spotCells(const Scene& s, int32_t x, int32_t y, int32_t side);
// How many cells of two scenes of one grid differ, leaving out those in `skip`; -1 when the
// grids differ. `within`, when given, limits the count to those cells (the others are neither
// compared nor counted) and `compared` gets how many were.
int32_t cellsChanged(const Scene& a, const Scene& b, std::span<const CellRect> skip,
                     const CellRect* within = nullptr, int32_t* compared = nullptr);
// Whether so many cells changed that the window has: minChangedCells and minChangedShare.
bool windowChanged(int32_t changed, int32_t cells);
// Whether `now` shows what a program brought between `before` and `after` (two scenes of one
// grid, in that order): of the cells where `after` holds content that `before` did not (further
// from the window's background, the middle brightness of `after`'s cells), at least half now
// look more as in `after`. A loading look, blank or with a spinner, lacks that content whatever
// it lacks of `before`; the next page with other data than recorded has it. Where the change
// only took content away, `now` must be nearer `after` than `before`. False when the grids
// differ.
bool answerShown(const Scene& now, const Scene& before, const Scene& after,
                 std::span<const CellRect> skip);

// The surroundings of a spot: the cells within surroundSpots spots of its point, on each side.
inline constexpr int32_t surroundSpots = 3;
// The surroundings still look as recorded when at most this share of their cells changed.
inline constexpr double maxSurroundChanged = 0.25;
CellRect surroundCells(const Scene& s, int32_t x, int32_t y, int32_t side);

// The scene as text: an 8-bit grey PNG of its cells in base64; empty when it is not whole. Its
// window size and point are kept beside it.
std::string encodeScene(const Scene& s);
// The scene of a file's text with the size and point kept beside it, checked whole before
// `out` is written.
std::optional<std::string> decodeScene(std::string_view text, int32_t width, int32_t height,
                                       int32_t atX, int32_t atY, Scene& out);

// --- Showing ---

// The patch as a side x side picture to show (32-bit BGRA, rows from the top): scaled to fit
// to the nearest pixel, centred, black around it and wholly black when the patch is empty.
// Empty when side is not positive or larger than maxShownSide.
inline constexpr int32_t maxShownSide = 1024;
std::vector<uint8_t> patchPicture(const Patch& p, int32_t side);

// --- In the macro file ---

// The patch as text: an 8-bit grey and alpha PNG (alpha 0 where masked) in base64. The point's
// place is not in it: the file keeps it beside. Empty when the patch is not whole (its sizes
// out of bounds or not those of its pixels) or memory ran out.
std::string encodePatch(const Patch& p);

// The patch of a file's text, with the point's place that the file keeps beside it. Everything
// is checked (base64, the PNG, its size, its channels, its mask, the point) before `out` is
// written; the error text says what is wrong.
std::optional<std::string> decodePatch(std::string_view text, int32_t atX, int32_t atY, Patch& out);

}  // namespace dubrik

namespace dubrik {

// --- Reading the screen ---

// Reads an area of the screen into `bgra` (resized to Width * Height * 4): GetDC of the screen,
// then BitBlt into a top-down 32-bit DIB section, without CAPTUREBLT (which makes the pointer
// flicker when reads repeat). The pointer is not in it; a window kept from capture, the secure
// desktop and protected video read black. False when the system refused. A read costs about a
// display frame under the desktop compositor: never from a hook. The playback's thread and the
// recorder's capture worker call it.
bool readScreenArea(const Area& area, std::vector<uint8_t>& bgra);

// Reads a window's scene: the samples of its rectangle `area` on the grid of `out` (set by the
// caller), taken with StretchBlt in the mode that keeps whole samples (COLORONCOLOR), so that a
// large window costs no more memory than its grid; `samples` holds the read. The same callers.
bool readScene(const Area& area, Scene& out, std::vector<uint8_t>& samples);
// The scene of a window whose rectangle is `window`: the part of it on the screen, with the point
// (x, y) placed in it, on the grid that `out` holds (Columns 0: the grid of the window's size).
// False, with no cells, when the point does not lie on that part or the read failed.
bool readWindowScene(const Area& window, const Area& screen, int32_t x, int32_t y, Scene& out,
                     std::vector<uint8_t>& samples);

}  // namespace dubrik
