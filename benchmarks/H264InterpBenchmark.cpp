// Throughput of partition interpolation and weighted prediction, portable
// and SSE2 kernels side by side, in million predicted samples per second:
// luma blocks near their raster places in a 1920x1088 frame with a
// 128-sample border (every fraction equally often), the same far outside the
// picture (the clamped copy), chroma at eighth-sample positions in its
// 960x544 plane, and the combination of two 16x16 predictions.
//
//   cmake/wine-run.sh build/benchmarks/h264interp_benchmark.exe
#include "H264Interp.h"
#include "H264WeightedPred.h"
#include "Stopwatch.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// The stride, the plane's origin and the border sizes stored in ref all derive from this. For the
// 1920-wide plane the stride is 1920 + 256 = 2176.
const int32_t BORDER = 128;
// Predictions per pass between two clock readings; a pass of 16x16 blocks makes 4096 * 256 =
// 1048576 samples.
const int32_t POSITIONS = 4096;
const LONGLONG RUN_MS = 100;
const int32_t RUNS = 5;  // the best run counts: the machine is shared

// ref points into memory, so a copied Frame would still refer to the original's samples; the rows
// in main therefore hold pointers.
struct Frame
{
    std::vector<uint8_t> memory;
    H264RefPlane ref;

    Frame(int32_t width, int32_t height, std::mt19937& rng)
    {
        const int32_t stride = width + 2 * BORDER;
        memory.resize((size_t)(stride * (height + 2 * BORDER)));
        uint8_t* origin = memory.data() + BORDER * stride + BORDER;
        // Noise of -32 to 31 around 128 plus a diagonal ramp of 0 to 31 stays within 96 to 190, so
        // the cast to a byte never wraps.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                origin[y * stride + x] = (uint8_t)(128 + (int32_t)(rng() % 64) - 32 + (x + y) % 32);
        // Runs after the picture is filled, since each border sample copies the nearest picture
        // sample: in the luma frame (-5, 1090) takes (0, 1087). Inside the picture a sample is
        // copied onto itself.
        for (int32_t y = -BORDER; y < height + BORDER; ++y)
            for (int32_t x = -BORDER; x < width + BORDER; ++x) {
                const int32_t cx = x < 0 ? 0 : x >= width ? width - 1 : x;
                const int32_t cy = y < 0 ? 0 : y >= height ? height - 1 : y;
                origin[y * stride + x] = origin[cy * stride + cx];
            }
        ref = {origin, stride, width, height, BORDER, BORDER};
    }
};

struct Position
{
    int32_t x, y, xFrac, yFrac;
};

std::vector<Position> RandomPositions(std::mt19937& rng, const H264RefPlane& ref, int32_t block, int32_t fractions,
                                      bool outside)
{
    // Blocks in raster order over the top of the picture, each displaced by
    // up to 24 samples, as neighbouring blocks of a picture mostly are.
    std::vector<Position> positions;
    // Four block columns are left out and the raster starts at column 2, which leaves room for the
    // displacement. Luma 16x16 gets 116 columns, so i = 120 lands in column 6, row 3, at (96, 48)
    // before displacement.
    const int32_t columns = ref.width / block - 4;
    for (int32_t i = 0; i < POSITIONS; ++i) {
        Position p;
        p.x = (2 + i % columns) * block + (int32_t)(rng() % 49) - 24;
        p.y = (2 + i / columns) * block + (int32_t)(rng() % 49) - 24;
        // Moves the block left of the picture: a start at 500 becomes -1500, far beyond the
        // 128-sample border.
        if (outside)
            p.x -= 2000;
        // The two fractions are drawn independently, so luma covers 16 combinations and chroma 64.
        p.xFrac = (int32_t)(rng() % (uint32_t)fractions);
        p.yFrac = (int32_t)(rng() % (uint32_t)fractions);
        positions.push_back(p);
    }
    return positions;
}

typedef void (*Interpolation)(const H264InterpKernels*, const H264RefPlane&, int32_t, int32_t, int32_t, int32_t,
                              int32_t, int32_t, uint8_t*, int32_t);

// Returns the fastest of RUNS runs. Samples divided by ms * 1000 are millions per second: 52428800
// samples in 100 ms give 524.3.
double MegaSamplesPerSecond(Interpolation interpolate, const H264InterpKernels* kernels, const H264RefPlane& ref,
                            const std::vector<Position>& positions, int32_t size)
{
    uint8_t out[16 * 16];
    double best = 0;
    for (int32_t run = 0; run < RUNS; ++run) {
        long long samples = 0;
        Stopwatch watch;
        LONGLONG ms;
        // The clock is read only after a whole pass, and the loop ends no earlier than RUN_MS, so
        // the divisor below cannot be zero.
        do {
            for (const Position& p : positions)
                interpolate(kernels, ref, p.x, p.y, p.xFrac, p.yFrac, size, size, out, 16);
            samples += (long long)positions.size() * size * size;
            ms = watch.ElapsedMs();
        } while (ms < RUN_MS);
        best = std::max(best, samples / (ms * 1000.0));
    }
    return best;
}

double WeightedMegaSamplesPerSecond(const H264WeightKernels* kernels, bool pair)
{
    uint8_t p0[16 * 16], p1[16 * 16], out[16 * 16];
    // Both factors are odd, so each array holds every byte value exactly once, in a different
    // order.
    for (int32_t i = 0; i < 256; ++i) {
        p0[i] = (uint8_t)(i * 7);
        p1[i] = (uint8_t)(i * 13);
    }
    const H264Weights weights = {6, 70, -10, 3, -1};
    double best = 0;
    for (int32_t run = 0; run < RUNS; ++run) {
        long long samples = 0;
        Stopwatch watch;
        LONGLONG ms;
        do {
            for (int32_t i = 0; i < POSITIONS; ++i) {
                if (pair)
                    kernels->pair(p0, 16, p1, 16, out, 16, 16, 16, weights);
                else
                    kernels->average(p0, 16, p1, 16, out, 16, 16, 16);
                // Feeds one output sample back into the input, so successive calls do not work on
                // identical data; at i = 60, out[44] goes to p0[60].
                p0[i & 255] = out[(i * 5) & 255];
            }
            samples += (long long)POSITIONS * 256;
            ms = watch.ElapsedMs();
        } while (ms < RUN_MS);
        best = std::max(best, samples / (ms * 1000.0));
    }
    return best;
}

}  // namespace

int main()
{
    // The fixed seed repeats the same pictures and positions on each start. Frames and rows draw
    // from this one generator in turn, so inserting a row changes the positions of those after it.
    std::mt19937 rng(1);
    Frame luma(1920, 1088, rng), chroma(960, 544, rng);
    const H264InterpKernels* sse2 = InterpKernelsSse2();
    printf("Msamples/s            portable      sse2\n");
    struct Row
    {
        const char* name;
        Interpolation interpolate;
        const Frame* frame;
        int32_t size, fractions;
        bool outside;
    } rows[] = {
        {"luma 16x16", InterpolateLumaWith, &luma, 16, 4, false},
        {"luma 8x8", InterpolateLumaWith, &luma, 8, 4, false},
        {"luma 4x4", InterpolateLumaWith, &luma, 4, 4, false},
        {"luma 16x16 outside", InterpolateLumaWith, &luma, 16, 4, true},
        {"chroma 8x8", InterpolateChromaWith, &chroma, 8, 8, false},
        {"chroma 4x4", InterpolateChromaWith, &chroma, 4, 8, false},
        {"chroma 2x2", InterpolateChromaWith, &chroma, 2, 8, false},
    };
    for (const Row& row : rows) {
        // Drawn once per row, so that both kernels predict exactly the same blocks.
        const std::vector<Position> positions =
            RandomPositions(rng, row.frame->ref, row.size, row.fractions, row.outside);
        const double portable =
            MegaSamplesPerSecond(row.interpolate, InterpKernelsPortable(), row.frame->ref, positions, row.size);
        // A null kernel table skips the measurement and prints 0 in the sse2 column.
        const double fast = sse2 ? MegaSamplesPerSecond(row.interpolate, sse2, row.frame->ref, positions, row.size) : 0;
        printf("%-20s %10.1f %10.1f\n", row.name, portable, fast);
    }
    const H264WeightKernels* wsse2 = WeightKernelsSse2();
    for (bool pair : {false, true})
        printf("%-20s %10.1f %10.1f\n", pair ? "weighted pair 16x16" : "average 16x16",
               WeightedMegaSamplesPerSecond(WeightKernelsPortable(), pair),
               wsse2 ? WeightedMegaSamplesPerSecond(wsse2, pair) : 0.0);
    return 0;
}
