#pragma once
// A macroblock layer for the slice-flow tests: it "decodes" each macroblock
// of a slice by painting it with values that tell its picture and address
// apart, and can be told to stop a slice after some macroblocks or to fail
// at one.
#include "H264Decoder.h"
#include "H264Fmo.h"
#include "H264MacroblockLayer.h"
#include <cstring>

class FakeMacroblockLayer : public IH264MacroblockLayer
{
public:
    int32_t mbsPerSlice = 0;  // 0: to the end of the picture
    int32_t failAtMb = -1;
    int slices = 0;
    int deblocked = 0;

    // Luma of a macroblock of the picture with this POC; chroma is 64 + mb
    // (Cb) and 192 - mb (Cr).
    static uint8_t Luma(int32_t mb, int32_t poc) { return (uint8_t)(16 + mb * 5 + poc * 3); }

    int32_t DecodeSliceData(H264_DECODER* d) override
    {
        ++slices;
        H264ImageState* img = &d->img;
        H264Picture* p = d->dec_picture;
        int32_t done = 0;
        for (int32_t mb = img->current_mb_nr; mb >= 0 && (mbsPerSlice == 0 || done < mbsPerSlice);
             mb = FmoNextMbInSliceGroup(d, mb)) {
            img->current_mb_nr = mb;
            img->mb_data[mb].slice_nr = img->current_slice_nr;
            if (mb == failAtMb)
                return Q264_DECODE_FAILED;
            int32_t x = img->mbPos[mb].x, y = img->mbPos[mb].y;
            for (int32_t row = 0; row < 16; ++row)
                memset(p->planes[0] + (int64_t)(y + row) * p->stride[0] + x, Luma(mb, p->poc), 16);
            for (int32_t row = 0; row < 8; ++row) {
                memset(p->planes[1] + (int64_t)(y / 2 + row) * p->stride[1] + x / 2, 64 + mb, 8);
                memset(p->planes[2] + (int64_t)(y / 2 + row) * p->stride[2] + x / 2, 192 - mb, 8);
            }
            ++img->num_dec_mb;
            ++done;
        }
        return Q264_OK;
    }
    void DeblockPicture(H264_DECODER*) override { ++deblocked; }
};
