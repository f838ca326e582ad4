/*
 * Reads the syntax of one macroblock into its record and tells the slice loop whether to go on.
 * StartMacroblock has to run first, since it resets the record and finds the neighbours that
 * parsing predicts from. ParseMacroblock then follows the bitstream order: skip flag, mb_type,
 * sub-macroblock types, intra modes or motion, and last the coefficients, with skipped and I_PCM
 * macroblocks leaving early. FinishMacroblock closes the cycle by moving current_mb_nr on.
 */
#include "H264MbParse.h"
#include "H264Decoder.h"
#include "H264Fmo.h"
#include "H264InterPrediction.h"
#include "H264Neighbours.h"
#include "H264Residual.h"
#include "H264SyntaxReader.h"
#include "Trace.h"
#include <cstring>

namespace {

const uint32_t kMaxMbTypeI = 25;
const uint32_t kMaxMbTypeP = 30;
const uint32_t kMaxMbTypeB = 48;
const uint32_t kMaxMbTypeSI = 26;
const uint32_t kMaxSubMbTypeP = 3;
const uint32_t kMaxSubMbTypeB = 12;
const uint32_t kMaxChromaPredMode = 3;

void SetQuadrants(H264_MACROBLOCK* mb, int32_t mode, int32_t dir)
{
    for (int32_t q = 0; q < 4; ++q) {
        mb->b8mode[q] = (int8_t)mode;
        mb->b8pdir[q] = (int8_t)dir;
    }
}

bool IsInterSlice(int32_t sliceType)
{
    return sliceType == P_SLICE || sliceType == SP_SLICE || sliceType == B_SLICE;
}

// The type's interpretation; false when the slice's table has no such type.
bool InterpretMbType(H264MbContext& c, uint32_t mbType)
{
    // P and SP slices share the default branch, the only one that can set allRefZero.
    switch (c.sliceType) {
    case I_SLICE: return InterpretMbTypeI(c.mb, mbType);
    case SI_SLICE: return InterpretMbTypeSI(c.mb, mbType);
    case B_SLICE: return InterpretMbTypeB(c.mb, mbType);
    default: return InterpretMbTypeP(c.mb, mbType, &c.allRefZero);
    }
}

int32_t ParsePcm(H264MbContext& c, IH264SyntaxReader* reader, H264MbResidual* res)
{
    H264_MACROBLOCK* mb = c.mb;
    if (reader->ReadPcmSamples(c, res->pcm) != Q264_OK)
        return Q264_DECODE_FAILED;
    // The deblocking filter takes QP 0 for I_PCM, later CAVLC blocks take
    // 16 coefficients for each of its blocks; the slice's QP stays.
    mb->qp = 0;
    mb->cbp = -1;
    // (1 << 24) - 1 sets one bit for each of the 16 luma and 8 chroma blocks.
    mb->cbp_blk = (1u << H264_MB_BLOCKS) - 1;
    memset(mb->nz, 16, sizeof(mb->nz));
    return Q264_OK;
}

// A skipped macroblock has no mb_type and no coefficients to read, so its type and quadrants are
// set here and only the motion is left to derive.
int32_t ParseSkipped(H264MbContext& c, IH264SyntaxReader* reader, IH264InterPrediction* inter)
{
    H264_MACROBLOCK* mb = c.mb;
    mb->mb_type = H264_MB_SKIP;
    mb->skip_flag = 1;
    SetQuadrants(mb, H264_SUB_DIRECT, c.sliceType == B_SLICE ? H264_PRED_BI : H264_PRED_L0);
    // StartMacroblock consults this entry for later neighbours: under constrained intra prediction
    // they must not predict from an inter macroblock.
    c.img->intra_block[c.mbAddr] = 0;
    // P_Skip of an SP slice is decoded in the SP form too (no levels).
    c.spForm = c.sliceType == SP_SLICE;
    if (!inter) {
        TraceDecoderError(-1, "inter prediction is not decoded: skipped mb %d", c.mbAddr);
        return Q264_DECODE_FAILED;
    }
    return inter->ReadMotionInfo(c, reader);
}

}  // namespace

void StartMacroblock(H264MbContext& c)
{
    H264ImageState* img = c.img;
    const int32_t addr = img->current_mb_nr;
    H264_MACROBLOCK* mb = &img->mb_data[addr];
    c.mbAddr = addr;
    c.mb = mb;
    // Addresses run in raster order: with 20 macroblocks per row, address 45 is column 5 of row 2,
    // at luma position (80, 32).
    c.mbX = addr % img->PicWidthInMbs;
    c.mbY = addr / img->PicWidthInMbs;
    c.pixX = 16 * c.mbX;
    c.pixY = 16 * c.mbY;
    c.allRefZero = false;
    c.spForm = false;
    c.fieldScan = img->structure != FRAME;

    const H264SliceHeader* h = &img->currentSlice->header;
    mb->qp = img->qp;
    mb->slice_nr = img->current_slice_nr;
    mb->slice_type = img->type;
    mb->delta_quant = 0;
    mb->mb_type = H264_MB_SKIP;
    mb->cbp = 0;
    mb->cbp_blk = 0;
    mb->cbp_bits = 0;
    mb->i16mode = 0;
    SetQuadrants(mb, 0, 0);
    mb->ei_flag = 0;
    mb->LFDisableIdc = (int32_t)h->disable_deblocking_filter_idc;
    mb->LFAlphaC0Offset = h->slice_alpha_c0_offset;
    mb->LFBetaOffset = h->slice_beta_offset;
    mb->c_ipred_mode = 0;
    mb->mb_field = img->structure != FRAME;
    c.picture->mb_field[addr] = (uint8_t)mb->mb_field;
    mb->skip_flag = 0;
    memset(mb->nz, 0, sizeof(mb->nz));
    // Mode 2 is DC. It stays in place unless the macroblock is Intra_4x4, so a neighbour can read
    // ipred without checking the macroblock's type.
    memset(mb->ipred, 2, sizeof(mb->ipred));
    memset(mb->mvd, 0, sizeof(mb->mvd));

    // Has to come before the pointers below, which are taken from the record's mbAvail and mbAddr
    // fields.
    CheckAvailabilityOfNeighbors(img, addr);
    c.mbA = mb->mbAvailA ? &img->mb_data[mb->mbAddrA] : nullptr;
    c.mbB = mb->mbAvailB ? &img->mb_data[mb->mbAddrB] : nullptr;
    c.mbC = mb->mbAvailC ? &img->mb_data[mb->mbAddrC] : nullptr;
    c.mbD = mb->mbAvailD ? &img->mb_data[mb->mbAddrD] : nullptr;
    const bool constrained = img->constrained_intra_pred_flag != 0;
    // An available neighbour is enough when the constraint is off. When it is on, the neighbour's
    // intra_block entry, stored while that macroblock was parsed, decides.
    c.intraA = c.mbA && (!constrained || img->intra_block[mb->mbAddrA]);
    c.intraB = c.mbB && (!constrained || img->intra_block[mb->mbAddrB]);
    c.intraC = c.mbC && (!constrained || img->intra_block[mb->mbAddrC]);
    c.intraD = c.mbD && (!constrained || img->intra_block[mb->mbAddrD]);
}

bool InterpretMbTypeI(H264_MACROBLOCK* mb, uint32_t t)
{
    if (t > kMaxMbTypeI)
        return false;
    if (t == 0) {
        mb->mb_type = H264_MB_I4x4;
        SetQuadrants(mb, H264_SUB_INTRA4x4, H264_PRED_INTRA);
        return true;
    }
    SetQuadrants(mb, 0, H264_PRED_INTRA);
    if (t == kMaxMbTypeI) {
        mb->mb_type = H264_MB_IPCM;
        mb->cbp = -1;
        return true;
    }
    // Types 1 to 24 pack two values: (t - 1) / 4 selects the coded block pattern and (t - 1) % 4
    // the prediction mode. For t = 18, 17 / 4 = 4 gives 31 (luma 15, chroma 1) and 17 % 4 = 1 is
    // horizontal prediction.
    static const int32_t kCbp[6] = {0, 16, 32, 15, 31, 47};
    mb->mb_type = H264_MB_I16x16;
    mb->cbp = kCbp[(t - 1) / 4];
    mb->i16mode = (int32_t)((t - 1) % 4);
    return true;
}

bool InterpretMbTypeP(H264_MACROBLOCK* mb, uint32_t t, bool* allRefZero)
{
    *allRefZero = false;
    if (t > kMaxMbTypeP)
        return false;
    static const int8_t kModes[5] = {H264_MB_16x16, H264_MB_16x8, H264_MB_8x16, H264_MB_8x8, H264_MB_8x8};
    if (t >= 5)
        return InterpretMbTypeI(mb, t - 5);
    mb->mb_type = kModes[t];
    // Types 0, 1 and 2 become sub modes 1, 2 and 3 (16x16, 16x8, 8x16). Types 3 and 4 get 0 as a
    // placeholder until SetSubMbMode fills each quadrant.
    SetQuadrants(mb, t < 3 ? (int32_t)t + 1 : 0, H264_PRED_L0);
    *allRefZero = t == 4;
    return true;
}

bool InterpretMbTypeB(H264_MACROBLOCK* mb, uint32_t t)
{
    if (t > kMaxMbTypeB)
        return false;
    if (t >= 23)
        return InterpretMbTypeI(mb, t - 23);
    // Direct_16x16 shares the skip mode, but skip_flag stays 0 and ParseMacroblock still goes on
    // to its coefficients.
    if (t == 0) {
        mb->mb_type = H264_MB_SKIP;
        SetQuadrants(mb, H264_SUB_DIRECT, H264_PRED_BI);
        return true;
    }
    // t - 1 is the direction itself: 1 gives list 0, 2 gives list 1 and 3 gives both.
    if (t <= 3) {
        mb->mb_type = H264_MB_16x16;
        SetQuadrants(mb, H264_SUB_16x16, (int32_t)t - 1);
        return true;
    }
    // Placeholders here too; the four sub_mb_type values that follow replace them.
    if (t == 22) {
        mb->mb_type = H264_MB_8x8;
        SetQuadrants(mb, 0, 0);
        return true;
    }
    // Directions of the two partitions of B_x_y_16x8 / 8x16, by (t - 4) / 2.
    static const int8_t kPairs[9][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    // For t = 13, (13 - 4) / 2 = 4 selects {0, 2}, and the odd type means 8x16: quadrants 0 and 2
    // on the left use list 0, quadrants 1 and 3 on the right are bi-predicted. With 16x8, q >> 1
    // separates the upper from the lower half instead.
    const int8_t* pair = kPairs[(t - 4) / 2];
    const bool horizontal = (t & 1) == 0;  // 16x8
    mb->mb_type = horizontal ? H264_MB_16x8 : H264_MB_8x16;
    for (int32_t q = 0; q < 4; ++q) {
        const int32_t second = horizontal ? q >> 1 : q & 1;
        mb->b8mode[q] = (int8_t)(horizontal ? H264_SUB_16x8 : H264_SUB_8x16);
        mb->b8pdir[q] = pair[second];
    }
    return true;
}

bool InterpretMbTypeSI(H264_MACROBLOCK* mb, uint32_t t)
{
    if (t == 0 || t > kMaxMbTypeSI) {
        TracePrintf("\n h264 error: we don't support SI ");
        return false;
    }
    return InterpretMbTypeI(mb, t - 1);
}

bool SetSubMbMode(H264_MACROBLOCK* mb, uint32_t value, int32_t q, bool bSlice)
{
    if (!bSlice) {
        if (value > kMaxSubMbTypeP)
            return false;
        // Relies on the enum's order: 8x8, 8x4, 4x8 and 4x4 are the consecutive values 4 to 7,
        // matching sub_mb_type 0 to 3.
        mb->b8mode[q] = (int8_t)(H264_SUB_8x8 + value);
        mb->b8pdir[q] = H264_PRED_L0;
        return true;
    }
    // Indexed by sub_mb_type, each row holding the mode and the H264PredDir value: 5 is 4x8 from
    // list 0, 8 is 8x4 from both lists.
    static const int8_t kModes[13][2] = {
        {H264_SUB_DIRECT, 2}, {H264_SUB_8x8, 0}, {H264_SUB_8x8, 1}, {H264_SUB_8x8, 2}, {H264_SUB_8x4, 0},
        {H264_SUB_4x8, 0},    {H264_SUB_8x4, 1}, {H264_SUB_4x8, 1}, {H264_SUB_8x4, 2}, {H264_SUB_4x8, 2},
        {H264_SUB_4x4, 0},    {H264_SUB_4x4, 1}, {H264_SUB_4x4, 2},
    };
    if (value > kMaxSubMbTypeB)
        return false;
    mb->b8mode[q] = kModes[value][0];
    mb->b8pdir[q] = kModes[value][1];
    return true;
}

int32_t ReadIntraPredModes(H264MbContext& c, IH264SyntaxReader* reader)
{
    H264_MACROBLOCK* mb = c.mb;
    if (mb->mb_type == H264_MB_I4x4) {
        // Decoding order matters: a block's prediction uses the modes to its left and above, which
        // must already be stored in ipred.
        for (int32_t i = 0; i < 16; ++i) {
            const int32_t b = H264_LUMA_DECODING_ORDER[i];
            int32_t remainder;
            if (reader->ReadIntraPredMode(c, b, &remainder) != Q264_OK)
                return Q264_DECODE_FAILED;
            const int32_t x = b & 3, y = b >> 2;
            // A neighbour that is missing (or inter coded under constrained
            // intra prediction) makes the prediction DC; one that is not
            // Intra_4x4 counts as DC.
            const bool haveA = x > 0 || c.intraA;
            const bool haveB = y > 0 || c.intraB;
            int32_t predicted = 2;
            if (haveA && haveB) {
                // At the macroblock's edge the mode comes from the facing block of the neighbour:
                // block 4 takes block 7 of A, and block 1 takes block 13 of B. haveA and haveB
                // guarantee that the pointers used here are set.
                const int32_t a = x > 0 ? mb->ipred[b - 1] : c.mbA->ipred[b + 3];
                const int32_t u = y > 0 ? mb->ipred[b - 4] : c.mbB->ipred[b + 12];
                predicted = a < u ? a : u;
            }
            // A negative remainder means the predicted mode is used as it is. Otherwise the
            // remainder counts the modes with the predicted one left out: with 4 predicted, 3
            // stays 3 but 4 becomes 5.
            mb->ipred[b] = (int8_t)(remainder < 0 ? predicted : remainder + (remainder >= predicted ? 1 : 0));
        }
    }
    uint32_t chroma;
    if (reader->ReadIntraChromaPredMode(c, &chroma) != Q264_OK)
        return Q264_DECODE_FAILED;
    if (chroma > kMaxChromaPredMode) {
        TraceDecoderError(600, "illegal chroma intra pred mode!\n");
        return Q264_DECODE_FAILED;
    }
    mb->c_ipred_mode = (int32_t)chroma;
    return Q264_OK;
}

int32_t ParseMacroblock(H264MbContext& c, IH264SyntaxReader* reader, IH264InterPrediction* inter, H264MbResidual* res)
{
    H264_MACROBLOCK* mb = c.mb;
    // The slice's macroblocks share one residual object. Resetting it ahead of the early returns
    // keeps the previous macroblock's data from reaching a skipped one.
    ResetResidual(res);
    if (IsInterSlice(c.sliceType)) {
        bool skipped;
        if (reader->ReadMbSkip(c, &skipped) != Q264_OK)
            return Q264_DECODE_FAILED;
        if (skipped)
            return ParseSkipped(c, reader, inter);
    }
    uint32_t mbType;
    if (reader->ReadMbType(c, &mbType) != Q264_OK)
        return Q264_DECODE_FAILED;
    if (!InterpretMbType(c, mbType)) {
        TraceDecoderError(-1, "mb_type %u refused at mb %d", mbType, c.mbAddr);
        return Q264_DECODE_FAILED;
    }
    const bool intra = IsIntraMbMode(mb->mb_type);
    c.img->intra_block[c.mbAddr] = intra ? 1 : 0;
    c.spForm = !intra && c.sliceType == SP_SLICE;
    // Intra macroblocks never get to ReadMotionInfo, so their motion entries in the picture have
    // to be cleared here.
    if (intra)
        ClearMacroblockMotion(c.picture, c.mbAddr);
    // I_PCM carries raw samples in place of prediction modes and coefficients. It leaves only now
    // because intra_block and the motion data must be updated for it as well.
    if (mb->mb_type == H264_MB_IPCM)
        return ParsePcm(c, reader, res);
    // The bitstream sends all four sub types before the first reference index or motion vector, so
    // they are complete when ReadMotionInfo runs.
    if (mb->mb_type == H264_MB_8x8) {
        for (int32_t q = 0; q < 4; ++q) {
            uint32_t subMbType;
            if (reader->ReadSubMbType(c, q, &subMbType) != Q264_OK ||
                !SetSubMbMode(mb, subMbType, q, c.sliceType == B_SLICE))
                return Q264_DECODE_FAILED;
        }
    }
    if (intra) {
        if (ReadIntraPredModes(c, reader) != Q264_OK)
            return Q264_DECODE_FAILED;
    } else {
        if (!inter) {
            TraceDecoderError(-1, "inter prediction is not decoded: mb %d", c.mbAddr);
            return Q264_DECODE_FAILED;
        }
        if (inter->ReadMotionInfo(c, reader) != Q264_OK)
            return Q264_DECODE_FAILED;
    }
    return ReadCbpAndCoefficients(c, reader, res);
}

int32_t FinishMacroblock(H264MbContext& c, IH264SyntaxReader* reader)
{
    H264ImageState* img = c.img;
    // Counted before the end of the slice is read, so a failure there still leaves this macroblock
    // counted as decoded.
    ++img->num_dec_mb;
    bool end;
    if (reader->ReadEndOfSlice(c, &end) != Q264_OK)
        return Q264_DECODE_FAILED;
    if (end)
        return 1;
    // Data beyond the last macroblock of the slice group is left unread.
    const int32_t next = FmoNextMbInSliceGroup(c.decoder, img->current_mb_nr);
    if (next < 0)
        return 1;
    // Moved only when the slice goes on. On the other returns current_mb_nr stays at the
    // macroblock just decoded.
    img->current_mb_nr = next;
    return 0;
}
