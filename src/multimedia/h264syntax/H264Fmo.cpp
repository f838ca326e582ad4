/*
 * Assigns each macroblock of a picture to a slice group and answers address queries from that
 * assignment. FmoInit fills a map with one entry per map unit, using a pattern function picked by
 * the active PPS, then spreads it to one entry per macroblock. The pattern functions index with
 * PPS values unchecked, so those must have passed FmoGroupsFit. Both maps live in the decoder, and
 * the address queries read only the macroblock map, so FmoInit must have succeeded first.
 */
#include "H264Fmo.h"
#include "H264Decoder.h"
#include <cstdlib>

namespace {

struct MapShape
{
    int32_t width;   // PicWidthInMbs
    int32_t height;  // PicHeightInMapUnits
    int32_t units;   // PicSizeInMapUnits
};

// Deals runs to the groups in turn, cutting the last at the map's end: two groups with
// run_length_minus1 1 and 2 over 7 units give 0 0 1 1 1 0 0.
void Interleaved(const H264_PPS* pps, const MapShape& s, int32_t* map)
{
    int32_t groups = (int32_t)pps->num_slice_groups_minus1 + 1;
    int32_t i = 0;
    do {
        for (int32_t g = 0; g < groups && i < s.units; i += (int32_t)pps->run_length_minus1[g++] + 1)
            for (int32_t j = 0; j <= (int32_t)pps->run_length_minus1[g] && i + j < s.units; ++j)
                map[i + j] = g;
    } while (i < s.units);
}

// Shifts each further row by half the group count, rounded down over the rows: two groups at width
// 4 give 0 1 0 1, then 1 0 1 0.
void Dispersed(const H264_PPS* pps, const MapShape& s, int32_t* map)
{
    int32_t groups = (int32_t)pps->num_slice_groups_minus1 + 1;
    for (int32_t i = 0; i < s.units; ++i)
        map[i] = ((i % s.width) + (((i / s.width) * groups) / 2)) % groups;
}

void Foreground(const H264_PPS* pps, const MapShape& s, int32_t* map)
{
    int32_t groups = (int32_t)pps->num_slice_groups_minus1 + 1;
    for (int32_t i = 0; i < s.units; ++i)
        map[i] = groups - 1;
    // Painted from the highest number down over the background group, so the lowest group wins
    // where boxes overlap.
    for (int32_t g = groups - 2; g >= 0; --g) {
        int32_t yTop = (int32_t)pps->top_left[g] / s.width, xTop = (int32_t)pps->top_left[g] % s.width;
        int32_t yBottom = (int32_t)pps->bottom_right[g] / s.width, xBottom = (int32_t)pps->bottom_right[g] % s.width;
        for (int32_t y = yTop; y <= yBottom; ++y)
            for (int32_t x = xTop; x <= xBottom; ++x)
                map[y * s.width + x] = g;
    }
}

// Grows group 0 as a spiral from the centre until it holds unitsInGroup0 units. In a 4x4 map with
// the direction flag 0 the walk takes (2, 2), (1, 2), (1, 1), then (2, 1).
void BoxOut(const H264_PPS* pps, const MapShape& s, int32_t unitsInGroup0, int32_t* map)
{
    int32_t dir = pps->slice_group_change_direction_flag;
    for (int32_t k = 0; k < s.units; ++k)
        map[k] = 1;
    int32_t x = (s.width - dir) / 2, y = (s.height - dir) / 2;
    int32_t left = x, top = y, right = x, bottom = y;
    int32_t xDir = dir - 1, yDir = dir;
    // The spiral visits every unit; the bound only guards the loop.
    int64_t steps = 0, maxSteps = 4 * (int64_t)s.units + 16;
    for (int32_t k = 0; k < unitsInGroup0 && steps < maxSteps; ++steps) {
        // At the picture edge the clamped bounds can bring the walk back to a unit already taken,
        // so only a vacant one counts towards k.
        bool vacant = map[y * s.width + x] == 1;
        if (vacant) {
            map[y * s.width + x] = 0;
            ++k;
        }
        if (xDir == -1 && x == left) {
            left = left - 1 > 0 ? left - 1 : 0;
            x = left;
            xDir = 0;
            yDir = 2 * dir - 1;
        } else if (xDir == 1 && x == right) {
            right = right + 1 < s.width - 1 ? right + 1 : s.width - 1;
            x = right;
            xDir = 0;
            yDir = 1 - 2 * dir;
        } else if (yDir == -1 && y == top) {
            top = top - 1 > 0 ? top - 1 : 0;
            y = top;
            xDir = 1 - 2 * dir;
            yDir = 0;
        } else if (yDir == 1 && y == bottom) {
            bottom = bottom + 1 < s.height - 1 ? bottom + 1 : s.height - 1;
            y = bottom;
            xDir = 2 * dir - 1;
            yDir = 0;
        } else {
            x += xDir;
            y += yDir;
        }
    }
}

void RasterScan(const H264_PPS* pps, const MapShape& s, int32_t unitsInGroup0, int32_t* map)
{
    int32_t dir = pps->slice_group_change_direction_flag;
    // Group 0 gets unitsInGroup0 units at either end: of 10 units with 3 in group 0, a flag of 1
    // puts units 0 to 6 in group 1 and 7 to 9 in group 0.
    int32_t upperLeft = dir ? s.units - unitsInGroup0 : unitsInGroup0;
    for (int32_t i = 0; i < s.units; ++i)
        map[i] = i < upperLeft ? dir : 1 - dir;
}

// Makes RasterScan's split down the columns: k counts in column order while the map stays raster
// indexed.
void Wipe(const H264_PPS* pps, const MapShape& s, int32_t unitsInGroup0, int32_t* map)
{
    int32_t dir = pps->slice_group_change_direction_flag;
    int32_t upperLeft = dir ? s.units - unitsInGroup0 : unitsInGroup0;
    int32_t k = 0;
    for (int32_t j = 0; j < s.width; ++j)
        for (int32_t i = 0; i < s.height; ++i)
            map[i * s.width + j] = k++ < upperLeft ? dir : 1 - dir;
}

}  // namespace

bool FmoGroupsFit(const H264_PPS* pps, int32_t width, int32_t mapUnits)
{
    if (pps->num_slice_groups_minus1 == 0)
        return true;
    uint32_t groups = pps->num_slice_groups_minus1 + 1;
    uint32_t units = (uint32_t)mapUnits;
    switch (pps->slice_group_map_type) {
    case 0:
        for (uint32_t g = 0; g < groups; ++g)
            if (pps->run_length_minus1[g] >= units)
                return false;
        return true;
    case 2:
        // The last group is the background and has no box. Ordered indices are not enough: at
        // width 4, top_left 6 and bottom_right 9 span columns 2 to 1, so they are refused.
        for (uint32_t g = 0; g + 1 < groups; ++g) {
            if (pps->bottom_right[g] >= units || pps->top_left[g] > pps->bottom_right[g] ||
                pps->top_left[g] % (uint32_t)width > pps->bottom_right[g] % (uint32_t)width)
                return false;
        }
        return true;
    case 3:
    case 4:
    case 5: return pps->slice_group_change_rate_minus1 < units;
    case 6: return pps->pic_size_in_map_units_minus1 + 1 == units;
    default: return pps->slice_group_map_type == 1;
    }
}

namespace {

// Only ever grows the maps. Growing discards their contents, which FmoInit then rewrites.
bool Reserve(H264_DECODER* d, int32_t entries)
{
    if (entries <= d->sliceGroupMapCapacity)
        return true;
    FmoFree(d);
    d->MapUnitToSliceGroupMap = static_cast<int32_t*>(calloc((size_t)entries, sizeof(int32_t)));
    if (!d->MapUnitToSliceGroupMap) {
        TraceDecoderError(-1, "cannot allocated %d bytes for pDec->MapUnitToSliceGroupMap, \n",
                          entries * (int32_t)sizeof(int32_t));
        return false;
    }
    d->MbToSliceGroupMap = static_cast<int32_t*>(calloc((size_t)entries, sizeof(int32_t)));
    if (!d->MbToSliceGroupMap) {
        TraceDecoderError(-1, "cannot allocated %d bytes for pDec->MbToSliceGroupMap,\n",
                          entries * (int32_t)sizeof(int32_t));
        FmoFree(d);
        return false;
    }
    // Set only once both allocations have succeeded, so after a failure the capacity is 0 and the
    // next call allocates again.
    d->sliceGroupMapCapacity = entries;
    return true;
}

}  // namespace

void FmoFree(H264_DECODER* d)
{
    free(d->MapUnitToSliceGroupMap);
    free(d->MbToSliceGroupMap);
    d->MapUnitToSliceGroupMap = nullptr;
    d->MbToSliceGroupMap = nullptr;
    d->sliceGroupMapCapacity = 0;
}

int32_t FmoInit(H264_DECODER* d)
{
    const H264_PPS* pps = d->active_pps;
    const H264ImageState* img = &d->img;
    const H264SliceHeader* h = &img->currentSlice->header;
    MapShape s = {img->PicWidthInMbs, img->PicHeightInMapUnits, img->PicSizeInMapUnits};
    // The maps share one capacity, so it has to cover the longer of the two.
    if (!Reserve(d, img->FrameSizeInMbs > s.units ? img->FrameSizeInMbs : s.units))
        return Q264_OUT_OF_MEMORY;
    int32_t* map = d->MapUnitToSliceGroupMap;
    d->numSliceGroups = (int32_t)pps->num_slice_groups_minus1 + 1;
    if (pps->num_slice_groups_minus1 == 0) {
        for (int32_t i = 0; i < s.units; ++i)
            map[i] = 0;
    } else {
        // The slice header has checked that the groups fit the picture.
        int64_t changed = (int64_t)h->slice_group_change_cycle * (pps->slice_group_change_rate_minus1 + 1);
        // The 64-bit product is clipped to the map: a cycle of 12 at 10 units each gives 120,
        // which becomes 99 in a map of 99 units.
        int32_t unitsInGroup0 = (int32_t)(changed < s.units ? changed : s.units);
        switch (pps->slice_group_map_type) {
        case 0: Interleaved(pps, s, map); break;
        case 1: Dispersed(pps, s, map); break;
        case 2: Foreground(pps, s, map); break;
        case 3: BoxOut(pps, s, unitsInGroup0, map); break;
        case 4: RasterScan(pps, s, unitsInGroup0, map); break;
        case 5: Wipe(pps, s, unitsInGroup0, map); break;
        // FmoGroupsFit accepts no type above 6, so this is the explicit map with one id per map
        // unit.
        default:
            for (int32_t i = 0; i < s.units; ++i)
                map[i] = (int32_t)pps->slice_group_id[i];
            break;
        }
    }
    // 8.2.2.8: macroblocks of frames in a field-capable sequence take the map
    // unit of their macroblock pair's row.
    const H264_SPS* sps = d->active_sps;
    // MBAFF addresses run through pairs, so macroblocks 6 and 7 share map unit 3. In the last case
    // a map unit spans two macroblock rows: at width 4, macroblocks 9 and 13 both take unit 1 * 4
    // + 1 = 5.
    for (int32_t i = 0; i < img->PicSizeInMbs; ++i) {
        if (sps->frame_mbs_only_flag || h->field_pic_flag)
            d->MbToSliceGroupMap[i] = map[i];
        else if (img->MbaffFrameFlag)
            d->MbToSliceGroupMap[i] = map[i / 2];
        else
            d->MbToSliceGroupMap[i] = map[(i / (2 * s.width)) * s.width + (i % s.width)];
    }
    return Q264_OK;
}

// Scans upwards from the address after mb. An mb outside the picture gives -1, just like the end
// of the group.
int32_t FmoNextMbInSliceGroup(const H264_DECODER* d, int32_t mb)
{
    int32_t size = d->img.PicSizeInMbs;
    if (mb < 0 || mb >= size)
        return -1;
    int32_t group = d->MbToSliceGroupMap[mb];
    for (int32_t i = mb + 1; i < size; ++i)
        if (d->MbToSliceGroupMap[i] == group)
            return i;
    return -1;
}

// Scans down from the picture's last address; a group without macroblocks gives -1.
int32_t FmoLastMbInSliceGroup(const H264_DECODER* d, int32_t group)
{
    for (int32_t i = d->img.PicSizeInMbs - 1; i >= 0; --i)
        if (d->MbToSliceGroupMap[i] == group)
            return i;
    return -1;
}

int32_t FmoSliceGroupOf(const H264_DECODER* d, int32_t mb)
{
    if (mb < 0 || mb >= d->img.PicSizeInMbs)
        return -1;
    return d->MbToSliceGroupMap[mb];
}

int32_t FmoNumberOfGroups(const H264_DECODER* d)
{
    return d->numSliceGroups;
}
