#include "H264Interp.h"
#include "H264Cpu.h"
#include "H264InterpKernels.h"

namespace {

// Taps of the six-tap filter around a block: two before, three after.
const int32_t TAPS_BEFORE = 2;
const int32_t TAPS_AFTER = 3;
const int32_t PATCH_STRIDE = 32;
const int32_t PATCH_ROWS = H264_INTERP_MAX_BLOCK + TAPS_BEFORE + TAPS_AFTER;

int64_t Clip3(int64_t lo, int64_t hi, int64_t v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The samples a block reads, as a rectangle of picture coordinates.
struct Extent
{
    int64_t x0, y0;  // first column and row
    int32_t cols, rows;
};

// Whether the plane's memory holds every sample of the extent.
bool InsidePlane(const H264RefPlane& ref, const Extent& e)
{
    return e.x0 >= -(int64_t)ref.borderX && e.x0 + e.cols <= (int64_t)ref.width + ref.borderX &&
           e.y0 >= -(int64_t)ref.borderY && e.y0 + e.rows <= (int64_t)ref.height + ref.borderY;
}

// Copies the extent into patch (rows PATCH_STRIDE apart) with each coordinate
// clamped into the picture.
void CopyClamped(const H264RefPlane& ref, const Extent& e, uint8_t* patch)
{
    int32_t column[PATCH_STRIDE];
    for (int32_t c = 0; c < e.cols; ++c)
        column[c] = (int32_t)Clip3(0, ref.width - 1, e.x0 + c);
    for (int32_t r = 0; r < e.rows; ++r) {
        const uint8_t* row = ref.samples + Clip3(0, ref.height - 1, e.y0 + r) * ref.stride;
        uint8_t* out = patch + r * PATCH_STRIDE;
        for (int32_t c = 0; c < e.cols; ++c)
            out[c] = row[column[c]];
    }
}

// Where sample (xInt, yInt) of a block with the given extent is read from:
// the plane itself, or a clamped copy of the extent in patch.
const uint8_t* BlockSource(const H264RefPlane& ref, int32_t xInt, int32_t yInt, const Extent& e, uint8_t* patch,
                           int32_t* stride)
{
    if (InsidePlane(ref, e)) {
        *stride = ref.stride;
        return ref.samples + yInt * ref.stride + xInt;
    }
    CopyClamped(ref, e, patch);
    *stride = PATCH_STRIDE;
    return patch + (yInt - e.y0) * PATCH_STRIDE + (xInt - e.x0);
}

// One luma block of at most 16 x 16 samples; src is G, the sample at
// (xInt, yInt).
void LumaBlock(const H264InterpKernels* k, const uint8_t* src, int32_t s, int32_t dx, int32_t dy, int32_t w, int32_t h,
               uint8_t* dst, int32_t ds)
{
    uint8_t half[H264_INTERP_MAX_BLOCK * H264_INTERP_MAX_BLOCK];
    const int32_t hs = H264_INTERP_MAX_BLOCK;
    if (dx == 0 && dy == 0)
        k->copy(src, s, dst, ds, w, h);
    else if (dy == 0)  // a, b, c: b averaged with G or the sample right of it
        k->halfH(src, s, dst, ds, w, h, dx == 2 ? nullptr : src + (dx >> 1), s);
    else if (dx == 0)  // d, h, n: h averaged with G or the sample below it
        k->halfV(src, s, dst, ds, w, h, dy == 2 ? nullptr : src + (dy >> 1) * s, s);
    else if (dx == 2)  // f, j, q: j averaged with b of this row or the next
        k->centre(src, s, dst, ds, w, h, nullptr, 0, dy == 2 ? -1 : dy >> 1);
    else if (dy == 2)  // i, k: j averaged with h of this column or the next
    {
        k->halfV(src + (dx >> 1), s, half, hs, w, h, nullptr, 0);
        k->centre(src, s, dst, ds, w, h, half, hs, -1);
    } else  // e, g, p, r: b of this row or the next averaged with h of this column or the next
    {
        k->halfH(src + (dy >> 1) * s, s, half, hs, w, h, nullptr, 0);
        k->halfV(src + (dx >> 1), s, dst, ds, w, h, half, hs);
    }
}

void LumaTile(const H264InterpKernels* k, const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t dx, int32_t dy,
              int32_t w, int32_t h, uint8_t* dst, int32_t ds)
{
    Extent e;
    e.x0 = (int64_t)xInt - (dx ? TAPS_BEFORE : 0);
    e.y0 = (int64_t)yInt - (dy ? TAPS_BEFORE : 0);
    e.cols = w + (dx ? TAPS_BEFORE + TAPS_AFTER : 0);
    e.rows = h + (dy ? TAPS_BEFORE + TAPS_AFTER : 0);
    uint8_t patch[PATCH_ROWS * PATCH_STRIDE];
    int32_t s;
    const uint8_t* src = BlockSource(ref, xInt, yInt, e, patch, &s);
    LumaBlock(k, src, s, dx, dy, w, h, dst, ds);
}

void ChromaTile(const H264InterpKernels* k, const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t dx, int32_t dy,
                int32_t w, int32_t h, uint8_t* dst, int32_t ds)
{
    Extent e;
    e.x0 = xInt;
    e.y0 = yInt;
    e.cols = w + (dx ? 1 : 0);
    e.rows = h + (dy ? 1 : 0);
    uint8_t patch[PATCH_ROWS * PATCH_STRIDE];
    int32_t s;
    const uint8_t* src = BlockSource(ref, xInt, yInt, e, patch, &s);
    if (dx == 0 && dy == 0)
        k->copy(src, s, dst, ds, w, h);
    else
        k->chroma(src, s, dst, ds, w, h, dx, dy);
}

typedef void (*TileFunction)(const H264InterpKernels* k, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                             int32_t dx, int32_t dy, int32_t w, int32_t h, uint8_t* dst, int32_t ds);

// Splits blocks larger than the kernels take into tiles of 16 x 16.
void Tiles(TileFunction tile, const H264InterpKernels* k, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
           int32_t dx, int32_t dy, int32_t width, int32_t height, uint8_t* dst, int32_t ds)
{
    if (!k || !ref.samples || ref.width < 1 || ref.height < 1)
        return;
    for (int32_t y = 0; y < height; y += H264_INTERP_MAX_BLOCK) {
        const int32_t h = height - y < H264_INTERP_MAX_BLOCK ? height - y : H264_INTERP_MAX_BLOCK;
        for (int32_t x = 0; x < width; x += H264_INTERP_MAX_BLOCK) {
            const int32_t w = width - x < H264_INTERP_MAX_BLOCK ? width - x : H264_INTERP_MAX_BLOCK;
            tile(k, ref, xInt + x, yInt + y, dx, dy, w, h, dst + y * ds + x, ds);
        }
    }
}

}  // namespace

H264RefPlane FieldOfPlane(const H264RefPlane& frame, int32_t bottom)
{
    H264RefPlane field = frame;
    field.samples = frame.samples + (bottom ? frame.stride : 0);
    field.stride = frame.stride * 2;
    field.height = bottom ? frame.height / 2 : (frame.height + 1) / 2;
    field.borderY = 0;
    return field;
}

const H264InterpKernels* InterpKernelsPortable()
{
    return &g_interpKernelsPortable;
}

const H264InterpKernels* InterpKernelsSse2()
{
    return CpuHasSse2() ? &g_interpKernelsSse2 : nullptr;
}

const H264InterpKernels* InterpKernelsBest()
{
    return CpuHasSse2() ? &g_interpKernelsSse2 : &g_interpKernelsPortable;
}

void InterpolateLumaWith(const H264InterpKernels* kernels, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                         int32_t xFrac, int32_t yFrac, int32_t width, int32_t height, uint8_t* dst, int32_t dstStride)
{
    Tiles(LumaTile, kernels, ref, xInt, yInt, xFrac & 3, yFrac & 3, width, height, dst, dstStride);
}

void InterpolateChromaWith(const H264InterpKernels* kernels, const H264RefPlane& ref, int32_t xInt, int32_t yInt,
                           int32_t xFrac, int32_t yFrac, int32_t width, int32_t height, uint8_t* dst, int32_t dstStride)
{
    Tiles(ChromaTile, kernels, ref, xInt, yInt, xFrac & 7, yFrac & 7, width, height, dst, dstStride);
}

void InterpolateLuma(const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t xFrac, int32_t yFrac, int32_t width,
                     int32_t height, uint8_t* dst, int32_t dstStride)
{
    InterpolateLumaWith(InterpKernelsBest(), ref, xInt, yInt, xFrac, yFrac, width, height, dst, dstStride);
}

void InterpolateChroma(const H264RefPlane& ref, int32_t xInt, int32_t yInt, int32_t xFrac, int32_t yFrac, int32_t width,
                       int32_t height, uint8_t* dst, int32_t dstStride)
{
    InterpolateChromaWith(InterpKernelsBest(), ref, xInt, yInt, xFrac, yFrac, width, height, dst, dstStride);
}
