/*
 * Drives one slice through the macroblock layer. The active picture parameter set picks the CABAC
 * or CAVLC reader, and the loop then starts, parses, reconstructs and finishes one macroblock
 * after another. One context serves the whole slice; StartMacroblock refills its position, record
 * and neighbours for each macroblock.
 */
#include "H264MbDecoder.h"
#include "H264Deblock.h"
#include "H264Decoder.h"
#include "H264MbParse.h"
#include "H264MbReconstruct.h"

int32_t H264MbDecoder::DecodeSliceData(H264_DECODER* d)
{
    H264ImageState* img = &d->img;
    H264Picture* picture = d->dec_picture;
    if (!picture || !picture->buffer || !img->mb_data || !d->active_pps)
        return Q264_DECODE_FAILED;
    IH264SyntaxReader* reader = d->active_pps->entropy_coding_mode_flag ? static_cast<IH264SyntaxReader*>(&m_cabac)
                                                                        : static_cast<IH264SyntaxReader*>(&m_cavlc);
    if (reader->StartSlice(d) != Q264_OK)
        return Q264_DECODE_FAILED;
    H264MbContext c = {};
    c.decoder = d;
    c.img = img;
    c.picture = picture;
    c.sliceType = img->type;
    for (;;) {
        // Tested on each turn, before StartMacroblock uses the number to index mb_data: it covers
        // the slice's first macroblock as well as those FinishMacroblock chooses.
        if (img->current_mb_nr < 0 || img->current_mb_nr >= img->PicSizeInMbs)
            return Q264_DECODE_FAILED;
        StartMacroblock(c);
        if (ParseMacroblock(c, reader, m_pInter, &m_residual) != Q264_OK ||
            DecodeMacroblock(c, &m_residual, m_pInter) != Q264_OK)
            return Q264_DECODE_FAILED;
        const int32_t finished = FinishMacroblock(c, reader);
        if (finished != 0)
            return finished == 1 ? Q264_OK : Q264_DECODE_FAILED;
    }
}

void H264MbDecoder::DeblockPicture(H264_DECODER* d)
{
    ::DeblockPicture(d);
}
