#include "screen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "win32.h"

// stb's PNG reader and writer, built here alone. The reader is built for PNG only, and refuses
// an image larger than a patch while it reads the header, before it asks for any memory.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 192
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace dubrik {

static_assert(STBI_MAX_DIMENSIONS == maxPatchSide);

int32_t patchSide(uint32_t dpi) {
    if (dpi == 0) dpi = 96;
    const int64_t side = (int64_t(patchSideAt96) * dpi + 48) / 96;
    return int32_t(std::clamp<int64_t>(side, minPatchSide, maxPatchSide));
}

PatchArea patchArea(int32_t x, int32_t y, uint32_t dpi, const Area& screen) {
    const int64_t right = int64_t(screen.X) + screen.Width;
    const int64_t bottom = int64_t(screen.Y) + screen.Height;
    if (x < screen.X || x >= right || y < screen.Y || y >= bottom) return {};
    const int32_t side = patchSide(dpi);
    const int64_t left = std::max<int64_t>(int64_t(x) - side / 2, screen.X);
    const int64_t top = std::max<int64_t>(int64_t(y) - side / 2, screen.Y);
    const int64_t endX = std::min<int64_t>(int64_t(x) - side / 2 + side, right);
    const int64_t endY = std::min<int64_t>(int64_t(y) - side / 2 + side, bottom);
    return {{int32_t(left), int32_t(top), int32_t(endX - left), int32_t(endY - top)},
            int32_t(x - left),
            int32_t(y - top)};
}

bool lumaOf(std::span<const uint8_t> bgra, std::span<uint8_t> luma) {
    if (bgra.size() != luma.size() * 4) return false;
    for (size_t i = 0; i < luma.size(); ++i) {
        const uint8_t* p = &bgra[i * 4];
        luma[i] = uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
    }
    return true;
}

namespace {

// Protected content (a DRM video, a secure window) reads as black, alpha aside.
bool allBlack(std::span<const uint8_t> bgra) {
    for (size_t i = 0; i < bgra.size(); i += 4)
        if (bgra[i] | bgra[i + 1] | bgra[i + 2]) return false;
    return true;
}

// Every pixel within maskGrowPx of a changed one, on both axes: a square around each.
std::vector<uint8_t> grownChanges(const std::vector<uint8_t>& changed, int32_t w, int32_t h) {
    std::vector<uint8_t> across(changed.size()), grown(changed.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t any = 0;
            for (int32_t k = std::max(0, x - maskGrowPx); k <= std::min(w - 1, x + maskGrowPx); ++k)
                any |= changed[size_t(y) * w + k];
            across[size_t(y) * w + x] = any;
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t any = 0;
            for (int32_t k = std::max(0, y - maskGrowPx); k <= std::min(h - 1, y + maskGrowPx); ++k)
                any |= across[size_t(k) * w + x];
            grown[size_t(y) * w + x] = any;
        }
    return grown;
}

size_t countSet(const std::vector<uint8_t>& mask) {
    return size_t(std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; }));
}

// Sizes within bounds and pixels to fill them: all that the other functions read.
bool whole(const Patch& p) {
    if (p.Width <= 0 || p.Height <= 0 || p.Width > maxPatchSide || p.Height > maxPatchSide)
        return false;
    const size_t n = size_t(p.Width) * size_t(p.Height);
    return p.Luma.size() == n && p.Mask.size() == n && p.AtX >= 0 && p.AtX < p.Width &&
           p.AtY >= 0 && p.AtY < p.Height;
}

}  // namespace

std::optional<Patch> makePatch(const PatchArea& area, std::span<const uint8_t> first,
                               std::span<const uint8_t> second) {
    const int32_t w = area.Read.Width, h = area.Read.Height;
    if (w <= 0 || h <= 0 || w > maxPatchSide || h > maxPatchSide) return std::nullopt;
    if (area.AtX < 0 || area.AtX >= w || area.AtY < 0 || area.AtY >= h) return std::nullopt;
    const size_t n = size_t(w) * size_t(h);
    if (first.size() != n * 4 || second.size() != n * 4) return std::nullopt;
    if (allBlack(first) || allBlack(second)) return std::nullopt;

    Patch p{w, h, area.AtX, area.AtY, std::vector<uint8_t>(n), std::vector<uint8_t>(n)};
    std::vector<uint8_t> before(n), changed(n);
    lumaOf(first, before);
    lumaOf(second, p.Luma);
    for (size_t i = 0; i < n; ++i) changed[i] = std::abs(before[i] - p.Luma[i]) > changeTolerance;
    const std::vector<uint8_t> grown = grownChanges(changed, w, h);
    for (size_t i = 0; i < n; ++i) p.Mask[i] = !grown[i];
    if (double(countSet(p.Mask)) < minUnmaskedShare * double(n)) return std::nullopt;
    return p;
}

namespace {

// The source pixels that one destination pixel is made of on one axis, with their weights:
// a tent as wide as a source pixel when enlarging (bilinear), as wide as the destination pixel
// when shrinking, so that no source pixel is skipped.
struct Taps {
    int32_t From = 0;
    std::vector<double> Weights;  // of From, From + 1, ...; summing to 1
};

std::vector<Taps> axisTaps(int32_t srcLen, int32_t fullLen, int32_t start, int32_t outLen) {
    const double step = double(srcLen) / double(fullLen);
    const double radius = std::max(1.0, step);
    std::vector<Taps> taps(static_cast<size_t>(outLen));
    for (int32_t i = 0; i < outLen; ++i) {
        const double centre = (double(start + i) + 0.5) * step - 0.5;
        const int32_t lo = std::max(0, int32_t(std::ceil(centre - radius)));
        const int32_t hi = std::min(srcLen - 1, int32_t(std::floor(centre + radius)));
        Taps& t = taps[size_t(i)];
        t.From = lo;
        double sum = 0;
        for (int32_t j = lo; j <= hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(double(j) - centre) / radius);
            t.Weights.push_back(w);
            sum += w;
        }
        if (sum <= 0) {  // only at an edge, when the tent falls between pixels
            t.From = std::clamp(int32_t(std::lround(centre)), 0, srcLen - 1);
            t.Weights.assign(1, 1.0);
            continue;
        }
        for (double& w : t.Weights) w /= sum;
    }
    return taps;
}

// One axis of the scaled patch: its whole length, the point on it, and the part kept.
struct ScaledAxis {
    int32_t Full = 1;
    int32_t At = 0;
    int32_t Start = 0;
    int32_t Length = 1;
};

ScaledAxis scaledAxis(int32_t len, int32_t at, double ratio) {
    ScaledAxis a;
    a.Full = int32_t(std::clamp<double>(std::round(len * ratio), 1, 1 << 20));
    // The point scales as placePoint scales a click's distance from a window's corner.
    const int32_t atFull =
        std::clamp(int32_t(std::lround(double(at) * a.Full / len)), int32_t(0), a.Full - 1);
    a.Length = std::min(a.Full, maxPatchSide);
    a.Start = std::clamp(atFull - a.Length / 2, int32_t(0), a.Full - a.Length);
    a.At = atFull - a.Start;
    return a;
}

}  // namespace

Patch scalePatch(const Patch& p, uint32_t fromDpi, uint32_t toDpi) {
    if (fromDpi == 0 || toDpi == 0 || fromDpi == toDpi || !whole(p)) return p;
    const double ratio = double(toDpi) / double(fromDpi);
    const ScaledAxis ax = scaledAxis(p.Width, p.AtX, ratio);
    const ScaledAxis ay = scaledAxis(p.Height, p.AtY, ratio);
    const std::vector<Taps> across = axisTaps(p.Width, ax.Full, ax.Start, ax.Length);
    const std::vector<Taps> down = axisTaps(p.Height, ay.Full, ay.Start, ay.Length);

    const size_t n = size_t(ax.Length) * size_t(ay.Length);
    Patch out{ax.Length, ay.Length, ax.At, ay.At, std::vector<uint8_t>(n), std::vector<uint8_t>(n)};
    for (int32_t y = 0; y < ay.Length; ++y) {
        const Taps& ty = down[size_t(y)];
        for (int32_t x = 0; x < ax.Length; ++x) {
            const Taps& tx = across[size_t(x)];
            double sum = 0;
            bool compared = true;
            for (size_t j = 0; j < ty.Weights.size(); ++j)
                for (size_t i = 0; i < tx.Weights.size(); ++i) {
                    const double w = ty.Weights[j] * tx.Weights[i];
                    if (w <= 0) continue;
                    const size_t at = (size_t(ty.From) + j) * size_t(p.Width) + size_t(tx.From) + i;
                    sum += w * p.Luma[at];
                    compared = compared && p.Mask[at];
                }
            const size_t to = size_t(y) * size_t(ax.Length) + size_t(x);
            out.Luma[to] = uint8_t(std::clamp(std::lround(sum), 0L, 255L));
            out.Mask[to] = compared;
        }
    }
    return out;
}

namespace {

// At an edge, anti-aliasing may give any luma between the two sides, where a crisp drawing
// gives one side: the allowance grows with the edge's contrast.
int32_t allowance(int32_t low, int32_t high) {
    return lumaTolerance + (high - low) * edgeAllowancePercent / 100;
}

// The luma that each pixel's counterpart may have and be no change: the range of the pixel's
// 3x3 neighbourhood (within the picture and, when a mask is given, among the pixels that it
// compares), widened by the allowance, within 0 to 255. Across the rows first, then down; a
// masked pixel is left out by counting it as white for the lowest and black for the highest.
void boundsOf(const uint8_t* luma, const uint8_t* mask, int32_t w, int32_t h, CompareRoom& room,
              std::vector<uint8_t>& low, std::vector<uint8_t>& high) {
    const size_t n = size_t(w) * size_t(h);
    room.AcrossLow.resize(n);
    room.AcrossHigh.resize(n);
    low.resize(n);
    high.resize(n);
    for (int32_t y = 0; y < h; ++y) {
        const size_t row = size_t(y) * size_t(w);
        for (int32_t x = 0; x < w; ++x) {
            uint8_t lo = 255, hi = 0;
            for (int32_t k = std::max(0, x - 1); k <= std::min(w - 1, x + 1); ++k) {
                const bool kept = !mask || mask[row + size_t(k)];
                lo = std::min<uint8_t>(lo, kept ? luma[row + size_t(k)] : 255);
                hi = std::max<uint8_t>(hi, kept ? luma[row + size_t(k)] : 0);
            }
            room.AcrossLow[row + size_t(x)] = lo;
            room.AcrossHigh[row + size_t(x)] = hi;
        }
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t lo = 255, hi = 0;
            for (int32_t k = std::max(0, y - 1); k <= std::min(h - 1, y + 1); ++k) {
                lo = std::min<int32_t>(lo, room.AcrossLow[size_t(k) * size_t(w) + size_t(x)]);
                hi = std::max<int32_t>(hi, room.AcrossHigh[size_t(k) * size_t(w) + size_t(x)]);
            }
            const int32_t allow = lo <= hi ? allowance(lo, hi) : 0;
            low[size_t(y) * size_t(w) + size_t(x)] = uint8_t(std::max(0, lo - allow));
            high[size_t(y) * size_t(w) + size_t(x)] = uint8_t(std::min(255, hi + allow));
        }
}

// The sums of one shift, and the scores they give.
struct ShiftSums {
    int64_t N = 0;
    int64_t Changed = 0;
    int64_t A = 0, B = 0, AA = 0, BB = 0, AB = 0;  // a: the patch, b: the screen
};

PatchScores scoresOf(const ShiftSums& s, int64_t compared, int32_t dx, int32_t dy) {
    PatchScores r;
    r.ShiftX = dx;
    r.ShiftY = dy;
    if (s.N == 0 || compared == 0) return r;
    const double n = double(s.N);
    r.Covered = n / double(compared);
    r.Changed = double(s.Changed) / n;
    r.MeanDiff = double(s.B - s.A) / n;
    // n times the variances and the covariance, exact in integers.
    const double varA = double(s.N * s.AA - s.A * s.A);
    const double varB = double(s.N * s.BB - s.B * s.B);
    const double cov = double(s.N * s.AB - s.A * s.B);
    r.Texture = std::sqrt(varA) / n;
    if (varA > 0 && varB > 0) r.Correlation = cov / std::sqrt(varA * varB);
    if (varA > 0) r.Contrast = std::sqrt(varB / varA);
    const bool textured = r.Texture >= minTexture;
    r.Match = r.Covered >= minCovered && r.Changed <= maxChanged &&
              (!textured || (r.Correlation >= minCorrelation && r.Contrast >= minContrast &&
                             r.Contrast <= maxContrast));
    return r;
}

// Every shift to try, the nearest first, so that equal scores keep the nearer one.
using Shifts = std::array<std::array<int32_t, 2>, (2 * maxShiftPx + 1) * (2 * maxShiftPx + 1)>;
constexpr Shifts shiftsNearestFirst = [] {
    Shifts s{};
    size_t count = 0;
    for (int32_t ring = 0; ring <= maxShiftPx; ++ring)
        for (int32_t dy = -ring; dy <= ring; ++dy)
            for (int32_t dx = -ring; dx <= ring; ++dx)
                if (std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy) == ring) s[count++] = {dx, dy};
    return s;
}();

// Whether a is the better of two shifts: a match before none, then fewer changed pixels, then
// the higher correlation; the nearer shift when all are equal (tried first).
bool better(const PatchScores& a, const PatchScores& b) {
    if (a.Match != b.Match) return a.Match;
    if (a.Changed != b.Changed) return a.Changed < b.Changed;
    return a.Correlation > b.Correlation;
}

// The patch's pixels laid on the read's, the patch's (x, y) on the read's (x + ox, y + oy).
// Without a branch on the pixels, so that the compiler may take several at a time.
ShiftSums sumsAt(const Patch& p, const PatchArea& now, const uint8_t* b, const CompareRoom& room,
                 int32_t ox, int32_t oy) {
    const int32_t w = p.Width, h = p.Height, nw = now.Read.Width, nh = now.Read.Height;
    const int32_t x0 = std::max(0, -ox), x1 = std::min(w, nw - ox);
    const int32_t y0 = std::max(0, -oy), y1 = std::min(h, nh - oy);
    ShiftSums s;
    for (int32_t y = y0; y < y1; ++y) {
        // Both rows from the first column that they share.
        const size_t row = size_t(y) * size_t(w) + size_t(x0);
        const size_t nowRow = size_t(y + oy) * size_t(nw) + size_t(x0 + ox);
        const uint8_t* a = p.Luma.data() + row;
        const uint8_t* m = p.Mask.data() + row;
        const uint8_t* aLow = room.PatchLow.data() + row;
        const uint8_t* aHigh = room.PatchHigh.data() + row;
        const uint8_t* bRow = b + nowRow;
        const uint8_t* bLow = room.ReadLow.data() + nowRow;
        const uint8_t* bHigh = room.ReadHigh.data() + nowRow;
        // A row's sums fit 32 bits: at most maxPatchSide products of 255 by 255.
        int32_t n = 0, changed = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (int32_t x = 0; x < x1 - x0; ++x) {
            const int32_t k = m[x] != 0, va = a[x], vb = bRow[x];
            const bool outside =
                (va < bLow[x]) | (va > bHigh[x]) | (vb < aLow[x]) | (vb > aHigh[x]);
            n += k;
            changed += k & int32_t(outside);
            sa += k * va;
            sb += k * vb;
            saa += k * va * va;
            sbb += k * vb * vb;
            sab += k * va * vb;
        }
        s.N += n;
        s.Changed += changed;
        s.A += sa;
        s.B += sb;
        s.AA += saa;
        s.BB += sbb;
        s.AB += sab;
    }
    return s;
}

}  // namespace

PatchScores comparePatch(const Patch& recorded, const PatchArea& now,
                         std::span<const uint8_t> nowLuma, CompareRoom& room) {
    const int32_t w = recorded.Width, h = recorded.Height;
    const int32_t nw = now.Read.Width, nh = now.Read.Height;
    if (!whole(recorded) || nw <= 0 || nh <= 0 || nw > maxReadSide || nh > maxReadSide ||
        nowLuma.size() != size_t(nw) * size_t(nh))
        return {};
    boundsOf(nowLuma.data(), nullptr, nw, nh, room, room.ReadLow, room.ReadHigh);
    boundsOf(recorded.Luma.data(), recorded.Mask.data(), w, h, room, room.PatchLow, room.PatchHigh);
    const int64_t compared = int64_t(countSet(recorded.Mask));

    PatchScores best;
    bool first = true;
    for (const auto& [dx, dy] : shiftsNearestFirst) {
        const int32_t ox = now.AtX - recorded.AtX + dx, oy = now.AtY - recorded.AtY + dy;
        const PatchScores scores =
            scoresOf(sumsAt(recorded, now, nowLuma.data(), room, ox, oy), compared, dx, dy);
        if (first || better(scores, best)) best = scores;
        first = false;
    }
    return best;
}

PatchScores comparePatch(const Patch& recorded, const PatchArea& now,
                         std::span<const uint8_t> nowLuma) {
    CompareRoom room;
    return comparePatch(recorded, now, nowLuma, room);
}

namespace {

constexpr char base64Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (left > 1) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (left > 2) v |= uint8_t(bytes[i + 2]);
        out += base64Letters[(v >> 18) & 63];
        out += base64Letters[(v >> 12) & 63];
        out += left > 1 ? base64Letters[(v >> 6) & 63] : '=';
        out += left > 2 ? base64Letters[v & 63] : '=';
    }
    return out;
}

int32_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Only the one text that toBase64 gives for some bytes: padded, no other letter, no bits left
// over in the last letter.
std::optional<std::string> fromBase64(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return "base64 of a length that is not a multiple of 4";
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int32_t held = 0;
    for (size_t i = 0; i < text.size() - pad; ++i) {
        const int32_t v = base64Value(text[i]);
        if (v < 0)
            return "a character that is not base64 at " + std::to_string(i) +
                   (text[i] == '=' ? " (padding before the end)" : "");
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += char((bits >> held) & 0xFF);
        }
    }
    if (held > 0 && (bits & ((1u << held) - 1)) != 0) return "base64 with bits past its end";
    return std::nullopt;
}

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t crc32(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// stb's reader trusts the PNG's checksums, so a letter changed in the file would give another
// picture: every chunk's CRC is checked here, up to the image's end.
std::optional<std::string> checkChunks(const std::string& png) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data());
    size_t at = 8;  // past the signature, which stb checks
    while (true) {
        if (png.size() - at < 12) return "a PNG cut short";
        const size_t length = bigEndian32(p + at);
        if (length > png.size() - at - 12) return "a PNG cut short";
        if (crc32(p + at + 4, length + 4) != bigEndian32(p + at + 8 + length))
            return "a damaged PNG (a chunk's checksum is wrong)";
        const bool end = std::string_view(png.data() + at + 4, 4) == "IEND";
        at += length + 12;
        if (end)
            return at == png.size() ? std::nullopt
                                    : std::optional<std::string>("bytes after the PNG's end");
    }
}

// The largest PNG that a patch can give: its rows with their filter bytes, stored as stb's
// compressor may (at most 9 bits a byte), and the chunks around them.
constexpr size_t maxPngBytes = size_t(maxPatchSide) * (maxPatchSide * 2 + 1) * 9 / 8 + 1024;

void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

std::string failureReason() {
    const char* why = stbi_failure_reason();
    return why ? why : "no reason given";
}

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

std::string sizeText(int32_t w, int32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

namespace {

int32_t spreadOf(const std::array<uint32_t, 256>& counts, uint32_t total) {
    if (total == 0) return 0;
    const uint32_t cut = total / 50;
    int32_t low = 0, high = 255;
    for (uint32_t seen = 0; low < 255 && seen + counts[size_t(low)] <= cut; ++low)
        seen += counts[size_t(low)];
    for (uint32_t seen = 0; high > 0 && seen + counts[size_t(high)] <= cut; --high)
        seen += counts[size_t(high)];
    return std::max(0, high - low);
}

}  // namespace

int32_t lumaSpreadAround(std::span<const uint8_t> luma, std::span<const uint8_t> use, int32_t width,
                         int32_t atX, int32_t atY, int32_t half) {
    if (width <= 0 || use.size() != luma.size()) return 0;
    const int32_t height = int32_t(luma.size() / size_t(width));
    std::array<uint32_t, 256> counts{};
    uint32_t total = 0;
    for (int32_t y = std::max(0, atY - half); y <= std::min(height - 1, atY + half); ++y)
        for (int32_t x = std::max(0, atX - half); x <= std::min(width - 1, atX + half); ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            if (!use[i]) continue;
            ++counts[luma[i]];
            ++total;
        }
    return spreadOf(counts, total);
}

double markMoving(std::span<const uint8_t> before, std::span<const uint8_t> now,
                  std::span<uint8_t> moving, int32_t width) {
    if (before.size() != now.size() || moving.size() != now.size() || now.empty() || width <= 0 ||
        now.size() % size_t(width) != 0)
        return 0;
    size_t marked = 0;
    // Marked in place (bit 2 the changes, bit 1 their squares), so that nothing is allocated.
    for (size_t i = 0; i < now.size(); ++i)
        if (std::abs(int(before[i]) - int(now[i])) > changeTolerance) moving[i] |= 2;
    const int32_t w = width, h = int32_t(now.size() / size_t(width));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if (!(moving[size_t(y) * w + x] & 2)) continue;
            for (int32_t ky = std::max(0, y - maskGrowPx); ky <= std::min(h - 1, y + maskGrowPx);
                 ++ky)
                for (int32_t kx = std::max(0, x - maskGrowPx);
                     kx <= std::min(w - 1, x + maskGrowPx); ++kx)
                    moving[size_t(ky) * w + kx] |= 1;
        }
    for (uint8_t& m : moving) {
        m &= 1;
        marked += m;
    }
    return double(marked) / double(now.size());
}

void sceneGrid(int32_t w, int32_t h, int32_t& columns, int32_t& rows) {
    columns = w > 0 ? std::clamp(w / sceneMinCellPx, 1, sceneMaxCells) : 0;
    rows = h > 0 ? std::clamp(h / sceneMinCellPx, 1, sceneMaxCells) : 0;
    if (!columns || !rows) columns = rows = 0;
}

bool sceneFromSamples(std::span<const uint8_t> bgra, Scene& out) {
    const size_t w = size_t(out.Columns) * sceneSamples, h = size_t(out.Rows) * sceneSamples;
    if (out.Columns <= 0 || out.Rows <= 0 || bgra.size() != w * h * 4 || allBlack(bgra))
        return false;
    out.Luma.resize(size_t(out.Columns) * size_t(out.Rows));
    constexpr uint32_t perCell = sceneSamples * sceneSamples;
    for (int32_t r = 0; r < out.Rows; ++r)
        for (int32_t c = 0; c < out.Columns; ++c) {
            uint32_t sum = 0;
            for (int32_t y = 0; y < sceneSamples; ++y) {
                const uint8_t* p =
                    &bgra[((size_t(r) * sceneSamples + y) * w + size_t(c) * sceneSamples) * 4];
                for (int32_t x = 0; x < sceneSamples; ++x, p += 4)
                    sum += (29u * p[0] + 150u * p[1] + 77u * p[2] + 128u) >> 8;
            }
            out.Luma[size_t(r) * size_t(out.Columns) + size_t(c)] =
                uint8_t((sum + perCell / 2) / perCell);
        }
    return true;
}

namespace {

// The cells that the pixels [from, to) of a window's axis of `length` pixels fall in, on a grid
// of `cells`.
std::pair<int32_t, int32_t> cellSpan(int64_t from, int64_t to, int32_t length, int32_t cells) {
    if (length <= 0 || cells <= 0) return {0, 0};
    from = std::clamp<int64_t>(from, 0, length);
    to = std::clamp<int64_t>(to, 0, length);
    if (to <= from) return {0, 0};
    return {int32_t(from * cells / length), int32_t(((to - 1) * cells / length) + 1)};
}

CellRect cellsAround(const Scene& s, int32_t x, int32_t y, int32_t half) {
    const auto [left, right] =
        cellSpan(int64_t(x) - half, int64_t(x) + half + 1, s.Width, s.Columns);
    const auto [top, bottom] = cellSpan(int64_t(y) - half, int64_t(y) + half + 1, s.Height, s.Rows);
    return {left, top, right, bottom};
}

bool inAny(std::span<const CellRect> rects, int32_t c, int32_t r) {
    return std::any_of(rects.begin(), rects.end(),
                       [&](const CellRect& k) { return k.holds(c, r); });
}

bool wholeScene(const Scene& s) {
    return s.Columns > 0 && s.Rows > 0 && s.Columns <= sceneMaxCells && s.Rows <= sceneMaxCells &&
           s.Width > 0 && s.Height > 0 && s.Luma.size() == size_t(s.Columns) * size_t(s.Rows);
}

}  // namespace

CellRect spotCells(const Scene& s, int32_t x, int32_t y, int32_t side) {
    return cellsAround(s, x, y, side / 2);
}

CellRect surroundCells(const Scene& s, int32_t x, int32_t y, int32_t side) {
    return cellsAround(s, x, y, side * surroundSpots);
}

int32_t cellsChanged(const Scene& a, const Scene& b, std::span<const CellRect> skip,
                     const CellRect* within, int32_t* compared) {
    if (compared) *compared = 0;
    if (!wholeScene(a) || !wholeScene(b) || a.Columns != b.Columns || a.Rows != b.Rows) return -1;
    int32_t changed = 0, seen = 0;
    for (int32_t r = 0; r < a.Rows; ++r)
        for (int32_t c = 0; c < a.Columns; ++c) {
            if ((within && !within->holds(c, r)) || inAny(skip, c, r)) continue;
            const size_t i = size_t(r) * size_t(a.Columns) + size_t(c);
            ++seen;
            changed += std::abs(int(a.Luma[i]) - int(b.Luma[i])) > cellTolerance;
        }
    if (compared) *compared = seen;
    return changed;
}

bool answerShown(const Scene& now, const Scene& before, const Scene& after,
                 std::span<const CellRect> skip) {
    if (!wholeScene(now) || !wholeScene(before) || !wholeScene(after) ||
        now.Columns != after.Columns || now.Rows != after.Rows || before.Columns != after.Columns ||
        before.Rows != after.Rows)
        return false;
    std::array<uint32_t, 256> counts{};
    for (uint8_t v : after.Luma) ++counts[v];
    int background = 0;
    for (uint32_t seen = 0; seen + counts[size_t(background)] <= after.Luma.size() / 2;)
        seen += counts[size_t(background++)];
    int32_t brought = 0, shown = 0, nearerAfter = 0, nearerBefore = 0;
    for (int32_t r = 0; r < after.Rows; ++r)
        for (int32_t c = 0; c < after.Columns; ++c) {
            if (inAny(skip, c, r)) continue;
            const size_t i = size_t(r) * size_t(after.Columns) + size_t(c);
            const int a = before.Luma[i], b = after.Luma[i], n = now.Luma[i];
            if (std::abs(a - b) <= cellTolerance) continue;
            const bool closerToAfter = std::abs(n - b) < std::abs(n - a);
            nearerAfter += closerToAfter;
            nearerBefore += std::abs(n - a) < std::abs(n - b);
            if (std::abs(b - background) > std::abs(a - background) + cellTolerance) {
                ++brought;
                shown += closerToAfter;
            }
        }
    return brought > 0 ? 2 * shown >= brought : nearerAfter > nearerBefore;
}

bool windowChanged(int32_t changed, int32_t cells) {
    return changed >= minChangedCells && double(changed) >= minChangedShare * double(cells);
}

std::vector<uint8_t> patchPicture(const Patch& p, int32_t side) {
    if (side <= 0 || side > maxShownSide) return {};
    std::vector<uint8_t> out(size_t(side) * size_t(side) * 4, 0);
    if (p.Width <= 0 || p.Height <= 0 || p.Luma.size() != size_t(p.Width) * size_t(p.Height))
        return out;
    const int64_t longer = std::max(p.Width, p.Height);
    const int32_t w = std::max<int32_t>(1, int32_t(p.Width * int64_t(side) / longer));
    const int32_t h = std::max<int32_t>(1, int32_t(p.Height * int64_t(side) / longer));
    const int32_t left = (side - w) / 2, top = (side - h) / 2;
    for (int32_t y = 0; y < h; ++y) {
        const size_t row = size_t(y * int64_t(p.Height) / h) * size_t(p.Width);
        uint8_t* to = &out[(size_t(top + y) * size_t(side) + size_t(left)) * 4];
        for (int32_t x = 0; x < w; ++x, to += 4) {
            const uint8_t v = p.Luma[row + size_t(x * int64_t(p.Width) / w)];
            to[0] = to[1] = to[2] = v;
        }
    }
    return out;
}

std::string encodePatch(const Patch& p) {
    if (!whole(p)) return {};
    const size_t n = size_t(p.Width) * size_t(p.Height);
    std::vector<uint8_t> greyAlpha(n * 2);
    for (size_t i = 0; i < n; ++i) {
        greyAlpha[2 * i] = p.Luma[i];
        greyAlpha[2 * i + 1] = p.Mask[i] ? 255 : 0;
    }
    std::string png;
    if (!stbi_write_png_to_func(appendBytes, &png, p.Width, p.Height, 2, greyAlpha.data(),
                                p.Width * 2))
        return {};
    return toBase64(png);
}

namespace {

// A PNG of the file's text, decoded whole: base64, at most `maxSide` a side, 8 bits, `channels`
// channels, every chunk's checksum right. The error says what is wrong.
struct Png {
    int Width = 0;
    int Height = 0;
    std::unique_ptr<unsigned char, StbFree> Pixels;
};
std::optional<std::string> decodePng(std::string_view text, int maxSide, int channels,
                                     const char* kind, Png& out) {
    if (text.empty()) return "empty";
    if (text.size() > (maxPngBytes + 2) / 3 * 4)
        return "longer than any " + std::string(kind) + " (" + std::to_string(text.size()) +
               " characters)";
    std::string png;
    if (auto err = fromBase64(text, png)) return err;
    const auto* bytes = reinterpret_cast<const stbi_uc*>(png.data());
    const int length = int(png.size());
    int w = 0, h = 0, got = 0;
    // The header alone: a picture of the wrong size or kind is refused before stb decodes it.
    if (!stbi_info_from_memory(bytes, length, &w, &h, &got) || w > maxSide || h > maxSide)
        return "not a PNG of at most " + sizeText(maxSide, maxSide) + " pixels (" +
               failureReason() + ")";
    if (got != channels || stbi_is_16_bit_from_memory(bytes, length))
        return std::string("not an 8-bit ") + (channels == 1 ? "grey" : "grey and alpha") +
               " PNG (" + std::to_string(got) + " channels)";
    if (auto err = checkChunks(png)) return err;
    int dw = 0, dh = 0, dc = 0;
    out.Pixels.reset(stbi_load_from_memory(bytes, length, &dw, &dh, &dc, 0));
    if (!out.Pixels) return "the PNG does not decode (" + failureReason() + ")";
    if (dw != w || dh != h || dc != channels)
        return "the PNG decodes to " + sizeText(dw, dh) + " with " + std::to_string(dc) +
               " channels, its header says " + sizeText(w, h) + " with " + std::to_string(channels);
    out.Width = w;
    out.Height = h;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decodePatch(std::string_view text, int32_t atX, int32_t atY,
                                       Patch& out) {
    const auto fail = [](const std::string& why) { return "patch: " + why; };
    Png png;
    if (auto err = decodePng(text, maxPatchSide, 2, "patch", png)) return fail(*err);
    const int w = png.Width, h = png.Height;
    if (atX < 0 || atX >= w || atY < 0 || atY >= h)
        return fail("the point " + std::to_string(atX) + "," + std::to_string(atY) +
                    " lies outside the " + sizeText(w, h) + " picture");
    const size_t n = size_t(w) * size_t(h);
    Patch p{w, h, atX, atY, std::vector<uint8_t>(n), std::vector<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t alpha = png.Pixels.get()[2 * i + 1];
        if (alpha != 0 && alpha != 255) return fail("a mask value other than 0 and 255");
        p.Luma[i] = png.Pixels.get()[2 * i];
        p.Mask[i] = alpha != 0;
    }
    if (double(countSet(p.Mask)) < minUnmaskedShare * double(n))
        return fail("too little of it is compared");
    out = std::move(p);
    return std::nullopt;
}

std::string encodeScene(const Scene& s) {
    if (!wholeScene(s)) return {};
    std::string png;
    if (!stbi_write_png_to_func(appendBytes, &png, s.Columns, s.Rows, 1, s.Luma.data(), s.Columns))
        return {};
    return toBase64(png);
}

std::optional<std::string> decodeScene(std::string_view text, int32_t width, int32_t height,
                                       int32_t atX, int32_t atY, Scene& out) {
    const auto fail = [](const std::string& why) { return "scene: " + why; };
    Png png;
    if (auto err = decodePng(text, sceneMaxCells, 1, "scene", png)) return fail(*err);
    const int w = png.Width, h = png.Height;
    if (width < w || height < h)
        return fail("a window of " + sizeText(width, height) + " cannot hold " + sizeText(w, h) +
                    " cells");
    if (atX < 0 || atX >= width || atY < 0 || atY >= height)
        return fail("the point " + std::to_string(atX) + "," + std::to_string(atY) +
                    " lies outside the " + sizeText(width, height) + " window");
    out = Scene{w,
                h,
                width,
                height,
                atX,
                atY,
                std::vector<uint8_t>(png.Pixels.get(), png.Pixels.get() + size_t(w) * size_t(h))};
    return std::nullopt;
}

}  // namespace dubrik

// --- Reading the screen ---

namespace dubrik {

namespace {

// Gives back every GDI object a read took, on every way out.
struct ScreenRead {
    HDC Screen = sys::GetDC(nullptr);
    HDC Memory = Screen ? sys::CreateCompatibleDC(Screen) : nullptr;
    HBITMAP Bitmap = nullptr;
    HGDIOBJ Before = nullptr;

    ScreenRead() = default;
    ScreenRead(const ScreenRead&) = delete;
    ScreenRead& operator=(const ScreenRead&) = delete;
    ~ScreenRead() {
        if (Before) sys::SelectObject(Memory, Before);
        if (Bitmap) sys::DeleteObject(Bitmap);
        if (Memory) sys::DeleteDC(Memory);
        if (Screen) sys::ReleaseDC(nullptr, Screen);
    }
};

// Selects into the read's memory DC a top-down 32-bit DIB section of w x h; its pixels, null when
// the system refused.
void* selectDib(ScreenRead& read, int32_t w, int32_t h) {
    if (!read.Memory) return nullptr;
    BITMAPINFOHEADER header{};
    header.Size = sizeof header;
    header.Width = w;
    header.Height = -h;  // rows from the top
    header.Planes = 1;
    header.BitCount = 32;
    header.Compression = BI_RGB;
    void* bits = nullptr;
    read.Bitmap = sys::CreateDIBSection(read.Memory, &header, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!read.Bitmap || !bits) return nullptr;
    read.Before = sys::SelectObject(read.Memory, read.Bitmap);
    return read.Before ? bits : nullptr;
}

}  // namespace

bool readScreenArea(const Area& area, std::vector<uint8_t>& bgra) {
    if (area.Width <= 0 || area.Height <= 0 || area.Width > maxReadSide ||
        area.Height > maxReadSide || !sys::GetDC || !sys::BitBlt)
        return false;
    ScreenRead read;
    void* bits = selectDib(read, area.Width, area.Height);
    if (!bits || !sys::BitBlt(read.Memory, 0, 0, area.Width, area.Height, read.Screen, area.X,
                              area.Y, SRCCOPY))
        return false;
    const size_t bytes = size_t(area.Width) * size_t(area.Height) * 4;
    bgra.resize(bytes);
    std::memcpy(bgra.data(), bits, bytes);
    return true;
}

bool readScene(const Area& area, Scene& out, std::vector<uint8_t>& samples) {
    const int32_t w = out.Columns * sceneSamples, h = out.Rows * sceneSamples;
    if (area.Width <= 0 || area.Height <= 0 || out.Columns <= 0 || out.Rows <= 0 ||
        out.Columns > sceneMaxCells || out.Rows > sceneMaxCells || !sys::GetDC ||
        !sys::StretchBlt || !sys::SetStretchBltMode)
        return false;
    ScreenRead read;
    void* bits = selectDib(read, w, h);
    if (!bits || !sys::SetStretchBltMode(read.Memory, COLORONCOLOR) ||
        !sys::StretchBlt(read.Memory, 0, 0, w, h, read.Screen, area.X, area.Y, area.Width,
                         area.Height, SRCCOPY))
        return false;
    const size_t bytes = size_t(w) * size_t(h) * 4;
    samples.resize(bytes);
    std::memcpy(samples.data(), bits, bytes);
    return sceneFromSamples(samples, out);
}

bool readWindowScene(const Area& window, const Area& screen, int32_t x, int32_t y, Scene& out,
                     std::vector<uint8_t>& samples) {
    const int64_t left = std::max(window.X, screen.X), top = std::max(window.Y, screen.Y);
    const int64_t right =
        std::min(int64_t(window.X) + window.Width, int64_t(screen.X) + screen.Width);
    const int64_t bottom =
        std::min(int64_t(window.Y) + window.Height, int64_t(screen.Y) + screen.Height);
    out.Luma.clear();
    if (right <= left || bottom <= top || x < left || x >= right || y < top || y >= bottom)
        return false;
    out.Width = int32_t(right - left);
    out.Height = int32_t(bottom - top);
    out.AtX = int32_t(x - left);
    out.AtY = int32_t(y - top);
    if (out.Columns == 0) sceneGrid(out.Width, out.Height, out.Columns, out.Rows);
    if (readScene({int32_t(left), int32_t(top), out.Width, out.Height}, out, samples)) return true;
    out.Luma.clear();
    return false;
}

}  // namespace dubrik
