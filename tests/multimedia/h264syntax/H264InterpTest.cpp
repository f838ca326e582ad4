// Luma and chroma interpolation against a sample-by-sample transcription of
// the standard's equations (every coordinate clamped into the picture), for
// every fractional position and partition size, through the portable and the
// SSE2 kernels; positions inside, at the edges and far outside the picture;
// planes with and without a border, fields of a frame, planes at the very
// edge of readable memory.
#include "GuardedBytes.h"
#include "H264Interp.h"
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- The standard's equations, one sample at a time -----------------------

struct Picture
{
    int32_t width, height;
    std::vector<uint8_t> samples;  // rows of width

    int32_t At(int64_t x, int64_t y) const
    {
        x = x < 0 ? 0 : x > width - 1 ? width - 1 : x;
        y = y < 0 ? 0 : y > height - 1 ? height - 1 : y;
        return samples[(size_t)(y * width + x)];
    }
};

int32_t Clip1(int32_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

int32_t Tap(int32_t e, int32_t f, int32_t g, int32_t h, int32_t i, int32_t j)
{
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// The luma sample at full-sample (xInt, yInt) plus (xFrac, yFrac) quarters.
int32_t StandardLuma(const Picture& p, int64_t xInt, int64_t yInt, int32_t xFrac, int32_t yFrac)
{
    auto G = [&](int32_t dx, int32_t dy) { return p.At(xInt + dx, yInt + dy); };
    auto row = [&](int32_t dy) { return Tap(G(-2, dy), G(-1, dy), G(0, dy), G(1, dy), G(2, dy), G(3, dy)); };
    auto column = [&](int32_t dx) { return Tap(G(dx, -2), G(dx, -1), G(dx, 0), G(dx, 1), G(dx, 2), G(dx, 3)); };
    const int32_t b1 = row(0), s1 = row(1), h1 = column(0), m1 = column(1);
    // j from the vertical intermediates cc, dd, h1, m1, ee, ff.
    const int32_t j1 = Tap(column(-2), column(-1), h1, m1, column(2), column(3));
    const int32_t b = Clip1((b1 + 16) >> 5), h = Clip1((h1 + 16) >> 5);
    const int32_t s = Clip1((s1 + 16) >> 5), m = Clip1((m1 + 16) >> 5);
    const int32_t j = Clip1((j1 + 512) >> 10);
    const int32_t g0 = G(0, 0), right = G(1, 0), below = G(0, 1);
    const int32_t table[4][4] = {
        // xFrac 0: G, d, h, n
        {g0, (g0 + h + 1) >> 1, h, (below + h + 1) >> 1},
        // xFrac 1: a, e, i, p
        {(g0 + b + 1) >> 1, (b + h + 1) >> 1, (h + j + 1) >> 1, (h + s + 1) >> 1},
        // xFrac 2: b, f, j, q
        {b, (b + j + 1) >> 1, j, (j + s + 1) >> 1},
        // xFrac 3: c, g, k, r
        {(right + b + 1) >> 1, (b + m + 1) >> 1, (j + m + 1) >> 1, (m + s + 1) >> 1},
    };
    return table[xFrac][yFrac];
}

int32_t StandardChroma(const Picture& p, int64_t xInt, int64_t yInt, int32_t xFrac, int32_t yFrac)
{
    const int32_t A = p.At(xInt, yInt), B = p.At(xInt + 1, yInt);
    const int32_t C = p.At(xInt, yInt + 1), D = p.At(xInt + 1, yInt + 1);
    return ((8 - xFrac) * (8 - yFrac) * A + xFrac * (8 - yFrac) * B + (8 - xFrac) * yFrac * C + xFrac * yFrac * D +
            32) >>
           6;
}

// ---- Planes ---------------------------------------------------------------

// A picture inside plane memory: a declared border of edge copies around
// it, then undeclared rows and columns (and row padding) of random filler,
// which a read outside the picture and its border would pick up.
struct Plane
{
    Picture picture;
    int32_t border = 0;
    std::vector<uint8_t> memory;
    int32_t stride = 0;
    int32_t origin = 0;  // offset of sample (0, 0)

    H264RefPlane View(const uint8_t* base) const
    {
        H264RefPlane ref = {base + origin, stride, picture.width, picture.height, border, border};
        return ref;
    }
    H264RefPlane View() const { return View(memory.data()); }
};

Picture RandomPicture(std::mt19937& rng, int32_t width, int32_t height)
{
    Picture p{width, height, std::vector<uint8_t>((size_t)(width * height))};
    // Noise with runs of the extremes, so that the filters overshoot and clip.
    for (auto& v : p.samples) {
        const uint32_t r = rng() % 8;
        v = r == 0 ? 0 : r == 1 ? 255 : (uint8_t)rng();
    }
    return p;
}

Plane MakePlane(const Picture& picture, int32_t border, int32_t filler, std::mt19937& rng)
{
    Plane plane;
    plane.picture = picture;
    plane.border = border;
    const int32_t outside = border + filler;
    plane.stride = picture.width + 2 * outside + 3;
    const int32_t rows = picture.height + 2 * outside;
    plane.memory.resize((size_t)(plane.stride * rows));
    for (auto& v : plane.memory)
        v = (uint8_t)rng();
    plane.origin = outside * plane.stride + outside;
    for (int32_t y = -border; y < picture.height + border; ++y)
        for (int32_t x = -border; x < picture.width + border; ++x)
            plane.memory[(size_t)(plane.origin + y * plane.stride + x)] = (uint8_t)picture.At(x, y);
    return plane;
}

// ---- Blocks and positions -------------------------------------------------

struct Size
{
    int32_t w, h;
};

const Size LUMA_SIZES[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
const Size CHROMA_SIZES[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};

struct Kernels
{
    const char* name;
    const H264InterpKernels* kernels;
};

std::vector<Kernels> AllKernels()
{
    std::vector<Kernels> all = {{"portable", InterpKernelsPortable()}};
    if (InterpKernelsSse2())
        all.push_back({"sse2", InterpKernelsSse2()});
    return all;
}

// A block position: inside, around the edges, beyond the edges, or far out
// (as damaged vectors give).
int32_t RandomPosition(std::mt19937& rng, int32_t size, int32_t block)
{
    const int32_t sign = rng() % 2 ? 1 : -1;
    switch (rng() % 5) {
    case 0:
    case 1: return size >= block ? (int32_t)(rng() % (uint32_t)(size - block + 1)) : 0;
    case 2: return -block - 6 + (int32_t)(rng() % (uint32_t)(size + block + 13));
    case 3: return sign > 0 ? size + 100 + (int32_t)(rng() % 5000) : -100 - (int32_t)(rng() % 5000);
    default: return sign * ((1 << (10 + rng() % 19)) + (int32_t)(rng() % 64));
    }
}

// A destination with room around the block, filled with a mark that shows
// stray writes.
const int32_t DST_STRIDE = 24;
const uint8_t MARK = 0xCD;

struct Destination
{
    std::vector<uint8_t> bytes = std::vector<uint8_t>(DST_STRIDE * 20, MARK);
    uint8_t* Block() { return bytes.data() + 2 * DST_STRIDE + 4; }
    uint8_t At(int32_t x, int32_t y) const { return bytes[(size_t)((y + 2) * DST_STRIDE + x + 4)]; }
    // Every byte outside the w x h block still holds the mark.
    bool UntouchedOutside(int32_t w, int32_t h) const
    {
        for (int32_t y = -2; y < 18; ++y)
            for (int32_t x = -4; x < DST_STRIDE - 4; ++x)
                if ((x < 0 || x >= w || y < 0 || y >= h) && At(x, y) != MARK)
                    return false;
        return true;
    }
};

typedef int32_t (*StandardSample)(const Picture& p, int64_t xInt, int64_t yInt, int32_t xFrac, int32_t yFrac);
typedef void (*Interpolation)(const H264InterpKernels* kernels, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                              int32_t xFrac, int32_t yFrac, int32_t width, int32_t height, uint8_t* dst,
                              int32_t dstStride);

// Interpolates one block and compares every sample with the standard's;
// the first mismatch is reported with everything needed to replay it.
::testing::AssertionResult BlockMatches(Interpolation interpolate, StandardSample standard, const Kernels& k,
                                        const H264RefPlane& ref, const Picture& truth, int32_t xInt, int32_t yInt,
                                        int32_t xFrac, int32_t yFrac, Size size)
{
    Destination dst;
    interpolate(k.kernels, ref, xInt, yInt, xFrac, yFrac, size.w, size.h, dst.Block(), DST_STRIDE);
    const std::string where = std::string(k.name) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                              " at (" + std::to_string(xInt) + "+" + std::to_string(xFrac) + ", " +
                              std::to_string(yInt) + "+" + std::to_string(yFrac) + ")";
    for (int32_t y = 0; y < size.h; ++y)
        for (int32_t x = 0; x < size.w; ++x) {
            const int32_t expected = standard(truth, (int64_t)xInt + x, (int64_t)yInt + y, xFrac, yFrac);
            if (dst.At(x, y) != expected)
                return ::testing::AssertionFailure() << where << " sample (" << x << ", " << y
                                                     << "): " << (int)dst.At(x, y) << " instead of " << expected;
        }
    if (!dst.UntouchedOutside(size.w, size.h))
        return ::testing::AssertionFailure() << where << ": wrote outside the block";
    return ::testing::AssertionSuccess();
}

struct Component
{
    const char* name;
    Interpolation interpolate;
    StandardSample standard;
    const Size* sizes;
    int32_t fractions;  // per dimension
};

const Component LUMA = {"luma", InterpolateLumaWith, StandardLuma, LUMA_SIZES, 4};
const Component CHROMA = {"chroma", InterpolateChromaWith, StandardChroma, CHROMA_SIZES, 8};

// Every fraction and size at random positions over the plane.
void CheckAllPositions(const Component& c, const H264RefPlane& ref, const Picture& truth, std::mt19937& rng,
                       int32_t positions)
{
    for (const Kernels& k : AllKernels())
        for (int32_t s = 0; s < 7; ++s)
            for (int32_t xFrac = 0; xFrac < c.fractions; ++xFrac)
                for (int32_t yFrac = 0; yFrac < c.fractions; ++yFrac)
                    for (int32_t i = 0; i < positions; ++i) {
                        const Size size = c.sizes[s];
                        const int32_t xInt = RandomPosition(rng, truth.width, size.w);
                        const int32_t yInt = RandomPosition(rng, truth.height, size.h);
                        ASSERT_TRUE(
                            BlockMatches(c.interpolate, c.standard, k, ref, truth, xInt, yInt, xFrac, yFrac, size))
                            << c.name;
                    }
}

TEST(H264Interp, EveryPositionAndSizeMatchesTheStandard)
{
    std::mt19937 rng(2101);
    // Without a border (everything around the picture is filler) and with one.
    for (int32_t border : {0, 24}) {
        const Picture luma = RandomPicture(rng, 48, 40);
        const Plane lumaPlane = MakePlane(luma, border, 8, rng);
        CheckAllPositions(LUMA, lumaPlane.View(), luma, rng, 24);
        const Picture chroma = RandomPicture(rng, 24, 20);
        const Plane chromaPlane = MakePlane(chroma, border, 8, rng);
        CheckAllPositions(CHROMA, chromaPlane.View(), chroma, rng, 6);
    }
}

// Pictures smaller than a block: every tap is clamped in at least one direction.
TEST(H264Interp, PicturesSmallerThanTheBlock)
{
    std::mt19937 rng(2102);
    for (Size picture : {Size{1, 1}, Size{3, 2}, Size{5, 17}}) {
        const Picture p = RandomPicture(rng, picture.w, picture.h);
        const Plane plane = MakePlane(p, 0, 4, rng);
        CheckAllPositions(LUMA, plane.View(), p, rng, 2);
        CheckAllPositions(CHROMA, plane.View(), p, rng, 1);
    }
}

// Each field of a frame read through the frame's plane (start row, doubled
// stride) equals the interpolation of the field as a picture of its own.
// The frame's border rows are copies of the frame's edge rows, which are
// wrong for one of the fields: they must not be read.
TEST(H264Interp, FieldsOfAFrame)
{
    std::mt19937 rng(2103);
    const Picture frame = RandomPicture(rng, 40, 32);
    const Plane plane = MakePlane(frame, 16, 4, rng);
    for (int32_t bottom = 0; bottom < 2; ++bottom) {
        Picture field{frame.width, frame.height / 2, {}};
        for (int32_t y = bottom; y < frame.height; y += 2)
            field.samples.insert(field.samples.end(), frame.samples.begin() + y * frame.width,
                                 frame.samples.begin() + (y + 1) * frame.width);
        const H264RefPlane view = FieldOfPlane(plane.View(), bottom);
        EXPECT_EQ(view.height, field.height);
        CheckAllPositions(LUMA, view, field, rng, 4);
        CheckAllPositions(CHROMA, view, field, rng, 1);
    }
}

// A picture that fills its memory exactly, right after or right before a
// no-access page: a read outside the picture's samples ends the test.
struct GuardedPicture
{
    Picture truth;
    GuardedBytes memory;
    H264RefPlane ref;

    GuardedPicture(const Picture& p, bool atFront) : truth(p), memory(p.samples.size())
    {
        const uint8_t* base = atFront ? memory.PlaceAtFront(p.samples.data(), p.samples.size())
                                      : memory.Place(p.samples.data(), p.samples.size());
        ref = {base, p.width, p.width, p.height, 0, 0};
    }
};

TEST(H264Interp, ReadsNothingOutsideAPictureWithoutBorder)
{
    std::mt19937 rng(2104);
    for (bool atFront : {false, true}) {
        GuardedPicture luma(RandomPicture(rng, 32, 24), atFront);
        ASSERT_NE(luma.ref.samples, nullptr);
        CheckAllPositions(LUMA, luma.ref, luma.truth, rng, 6);
        GuardedPicture chroma(RandomPicture(rng, 16, 12), atFront);
        ASSERT_NE(chroma.ref.samples, nullptr);
        CheckAllPositions(CHROMA, chroma.ref, chroma.truth, rng, 2);
    }
}

int32_t ClampPosition(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Far outside the picture every tap reads the same edge samples as at the
// nearest position from which all taps lie outside: the block equals the
// block interpolated there, for any position, on a guarded plane.
TEST(H264Interp, FarOutsideEqualsTheClampedPosition)
{
    std::mt19937 rng(2105);
    GuardedPicture plane(RandomPicture(rng, 32, 24), false);
    ASSERT_NE(plane.ref.samples, nullptr);
    const int32_t W = plane.truth.width, H = plane.truth.height;
    const int32_t distant[] = {INT32_MIN / 4, -(1 << 20), -5000, -600, -130, 150, 700, 6000, 1 << 20, INT32_MAX / 4};
    for (const Kernels& k : AllKernels())
        for (const Component* c : {&LUMA, &CHROMA}) {
            const bool luma = c == &LUMA;
            for (int32_t s = 0; s < 7; ++s)
                for (int32_t i = 0; i < 60; ++i) {
                    const Size size = c->sizes[s];
                    const int32_t xFrac = (int32_t)(rng() % (uint32_t)c->fractions);
                    const int32_t yFrac = (int32_t)(rng() % (uint32_t)c->fractions);
                    // One or both coordinates far out, the other anywhere.
                    const int32_t pick = (int32_t)(rng() % 3);
                    int32_t xInt = pick != 1 ? distant[rng() % 10] : RandomPosition(rng, W, size.w);
                    int32_t yInt = pick != 0 ? distant[rng() % 10] : RandomPosition(rng, H, size.h);
                    // Luma taps reach 2 before and 3 after the block, chroma 1 after.
                    const int32_t xLo = luma ? -(size.w + 3) : -size.w, xHi = luma ? W + 2 : W - 1;
                    const int32_t yLo = luma ? -(size.h + 3) : -size.h, yHi = luma ? H + 2 : H - 1;
                    Destination atFar, atClamped;
                    c->interpolate(k.kernels, plane.ref, xInt, yInt, xFrac, yFrac, size.w, size.h, atFar.Block(),
                                   DST_STRIDE);
                    c->interpolate(k.kernels, plane.ref, ClampPosition(xInt, xLo, xHi), ClampPosition(yInt, yLo, yHi),
                                   xFrac, yFrac, size.w, size.h, atClamped.Block(), DST_STRIDE);
                    ASSERT_EQ(atFar.bytes, atClamped.bytes)
                        << k.name << " " << c->name << " " << size.w << "x" << size.h << " at " << xInt << ", " << yInt;
                    ASSERT_TRUE(BlockMatches(c->interpolate, c->standard, k, plane.ref, plane.truth, xInt, yInt, xFrac,
                                             yFrac, size));
                }
        }
}

// Rows of 255 0 255 255 0 255 repeated, or of its inverse: the six-tap
// intermediates reach both ends of their range (10710 and -2550). The rows
// follow a binary de Bruijn sequence of order 6, so that down a column every
// order of six such rows occurs and the centre filter meets its largest and
// smallest sums.
TEST(H264Interp, ExtremeIntermediates)
{
    std::mt19937 rng(2107);
    const uint64_t deBruijn = 0xfdbabcb349c51840ull;  // each 6-bit window once (cyclic)
    Picture p{36, 64 + 5, {}};
    const uint8_t pattern[6] = {255, 0, 255, 255, 0, 255};
    for (int32_t y = 0; y < p.height; ++y) {
        const bool inverse = (deBruijn >> (y % 64)) & 1;
        for (int32_t x = 0; x < p.width; ++x)
            p.samples.push_back(inverse ? (uint8_t)(255 - pattern[x % 6]) : pattern[x % 6]);
    }
    const Plane plane = MakePlane(p, 0, 4, rng);
    for (const Kernels& k : AllKernels())
        for (Size size : LUMA_SIZES)
            for (int32_t yInt = -3; yInt + size.h <= p.height + 3; yInt += 1)
                for (int32_t xInt : {0, 2, 5})
                    // The positions j is part of: i, j, k, f and q.
                    for (Size frac : {Size{1, 2}, Size{2, 2}, Size{3, 2}, Size{2, 1}, Size{2, 3}})
                        ASSERT_TRUE(BlockMatches(InterpolateLumaWith, StandardLuma, k, plane.View(), p, xInt, yInt,
                                                 frac.w, frac.h, size));
}

// Known values that anchor the transcription above: a flat area stays flat,
// a ramp of 10 per sample has half samples at +5 and quarters rounded up,
// a step from 0 to 255 overshoots and clips.
TEST(H264Interp, KnownValues)
{
    Picture flat{16, 16, std::vector<uint8_t>(256, 100)};
    Picture ramp{24, 24, {}};
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
            ramp.samples.push_back((uint8_t)(10 * x));
    Picture step{16, 1, {}};
    for (int32_t x = 0; x < 16; ++x)
        step.samples.push_back(x < 8 ? 0 : 255);
    struct Case
    {
        const Picture* picture;
        int32_t xInt, yInt, xFrac, yFrac, expected;
    } cases[] = {
        {&flat, 3, 3, 2, 2, 100},  {&flat, -40, 70, 1, 3, 100}, {&ramp, 5, 5, 2, 0, 55},  {&ramp, 5, 5, 1, 0, 53},
        {&ramp, 5, 5, 3, 0, 58},   {&ramp, 5, 5, 2, 2, 55},     {&ramp, 5, 5, 0, 3, 50},  {&ramp, 5, 5, 2, 1, 55},
        {&step, 7, 0, 2, 0, 128},  {&step, 6, 0, 2, 0, 0},      {&step, 8, 0, 2, 0, 255}, {&ramp, -9, 2, 0, 0, 0},
        {&ramp, 40, 2, 0, 0, 230},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StandardLuma(*c.picture, c.xInt, c.yInt, c.xFrac, c.yFrac), c.expected)
            << c.xInt << "+" << c.xFrac << ", " << c.yInt << "+" << c.yFrac;
        const H264RefPlane ref = {
            c.picture->samples.data(), c.picture->width, c.picture->width, c.picture->height, 0, 0};
        for (const Kernels& k : AllKernels()) {
            uint8_t out[16];
            InterpolateLumaWith(k.kernels, ref, c.xInt, c.yInt, c.xFrac, c.yFrac, 4, 4, out, 4);
            EXPECT_EQ(out[0], c.expected)
                << k.name << " " << c.xInt << "+" << c.xFrac << ", " << c.yInt << "+" << c.yFrac;
        }
    }
    // Chroma: half way between a 0 and three 255s: (3 x 16 x 255 + 32) >> 6.
    Picture corner{2, 2, {0, 255, 255, 255}};
    EXPECT_EQ(StandardChroma(corner, 0, 0, 4, 4), 191);
    const H264RefPlane ref = {corner.samples.data(), 2, 2, 2, 0, 0};
    for (const Kernels& k : AllKernels()) {
        uint8_t out[4];
        InterpolateChromaWith(k.kernels, ref, 0, 0, 4, 4, 2, 2, out, 2);
        EXPECT_EQ(out[0], 191) << k.name;
    }
}

// Blocks larger than 16 x 16 are interpolated as tiles.
TEST(H264Interp, LargeBlocksAsTiles)
{
    std::mt19937 rng(2106);
    const Picture p = RandomPicture(rng, 64, 48);
    const Plane plane = MakePlane(p, 0, 4, rng);
    const H264RefPlane ref = plane.View();
    for (const Kernels& k : AllKernels()) {
        std::vector<uint8_t> out(40 * 36);
        InterpolateLumaWith(k.kernels, ref, 7, -3, 3, 1, 40, 36, out.data(), 40);
        for (int32_t y = 0; y < 36; ++y)
            for (int32_t x = 0; x < 40; ++x)
                ASSERT_EQ(out[(size_t)(y * 40 + x)], StandardLuma(p, 7 + x, -3 + y, 3, 1))
                    << k.name << " " << x << ", " << y;
    }
}

}  // namespace
