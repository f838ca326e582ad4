#include "H264CabacReader.h"
#include "H264CabacResidual.h"
#include "H264Decoder.h"
#include "H264Macroblock.h"
#include "H264Picture.h"
#include <cstring>

namespace {

// ctxIdxOffset of the syntax elements.
enum CabacCtxOffset
{
    CTX_MB_TYPE_SI_PREFIX = 0,
    CTX_MB_TYPE_I = 3,
    CTX_MB_SKIP_P = 11,
    CTX_MB_TYPE_P_PREFIX = 14,
    CTX_MB_TYPE_P_SUFFIX = 17,
    CTX_SUB_MB_TYPE_P = 21,
    CTX_MB_SKIP_B = 24,
    CTX_MB_TYPE_B_PREFIX = 27,
    CTX_MB_TYPE_B_SUFFIX = 32,
    CTX_SUB_MB_TYPE_B = 36,
    CTX_MVD_X = 40,
    CTX_MVD_Y = 47,
    CTX_REF_IDX = 54,
    CTX_QP_DELTA = 60,
    CTX_CHROMA_PRED_MODE = 64,
    CTX_PREV_INTRA_PRED_FLAG = 68,
    CTX_REM_INTRA_PRED_MODE = 69,
    CTX_CBP_LUMA = 73,
    CTX_CBP_CHROMA = 77,
};

// Contexts a slice of these profiles uses (ctxIdx 0 .. 459: up to the 8x8
// residual contexts).
const int32_t CABAC_CONTEXTS_IN_USE = 460;

// mb_qp_delta for 8-bit samples lies in -26 .. 25: its unary code number
// (2|delta| - 1 or 2|delta|) at most 52.
const int32_t MAX_QP_DELTA_CODE = 52;
// mvd: the UEG3 suffix prefix beyond which no value fits 16 bits, and the
// range of the value.
const int32_t MVD_MAX_SUFFIX_PREFIX = 16;
const int32_t MVD_MIN = -32768;
const int32_t MVD_MAX = 32767;
const int32_t MVD_CONTEXT_CAP = 255;

inline bool IsIntraSlice(int32_t sliceType)
{
    return sliceType == I_SLICE || sliceType == SI_SLICE;
}

// The partition of the macroblock's mode that holds 4x4 block (x, y), in
// 4x4 blocks: its first block and its size.
struct PartitionRect
{
    int32_t x, y, w, h;
};

PartitionRect PartitionOf(const H264_MACROBLOCK* mb, int32_t x, int32_t y)
{
    switch (mb->mb_type) {
    case H264_MB_16x16: return {0, 0, 4, 4};
    case H264_MB_16x8: return {0, y & 2, 4, 2};
    case H264_MB_8x16: return {x & 2, 0, 2, 4};
    default: break;
    }
    const int32_t mode = mb->b8mode[(y >> 1) * 2 + (x >> 1)];
    const int32_t w = (mode == H264_SUB_4x8 || mode == H264_SUB_4x4) ? 1 : 2;
    const int32_t h = (mode == H264_SUB_8x4 || mode == H264_SUB_4x4) ? 1 : 2;
    return {x & ~(w - 1), y & ~(h - 1), w, h};
}

// coded_block_pattern: the luma bit of 8x8 block b8 of neighbour n counts
// when n is available, not I_PCM and has that block without coefficients.
inline int32_t CbpLumaTerm(const H264_MACROBLOCK* n, int32_t b8)
{
    return n && n->mb_type != H264_MB_IPCM && !((n->cbp >> b8) & 1);
}

// CodedBlockPatternChroma of an available neighbour (2 for I_PCM); -1 for
// none.
inline int32_t CbpChromaOf(const H264_MACROBLOCK* n)
{
    if (!n)
        return -1;
    return n->mb_type == H264_MB_IPCM ? 2 : (n->cbp >> 4) & 3;
}

// coded_block_flag of the block at bit of neighbour n: 1 for I_PCM, its own
// flag otherwise (0 for blocks not read); an unavailable neighbour counts
// as coded for intra macroblocks and as not coded for inter ones.
inline int32_t CodedBlockFlagTerm(const H264_MACROBLOCK* n, int32_t bit, bool intra)
{
    if (!n)
        return intra ? 1 : 0;
    if (n->mb_type == H264_MB_IPCM)
        return 1;
    return (n->cbp_bits >> bit) & 1;
}

}  // namespace

void H264CabacReader::StartData(const uint8_t* data, int32_t firstByte, int32_t end, bool intraSlice,
                                int32_t cabacInitIdc, int32_t sliceQP)
{
    InitContexts(m_contexts, CABAC_CONTEXTS_IN_USE, intraSlice, cabacInitIdc, sliceQP);
    StartArithmeticDecoding(&m_engine, data, firstByte, end);
    m_mbAddr = -1;
    m_qpDelta = 0;
    m_prevQpDelta = 0;
    memset(m_refAboveZero, 0, sizeof(m_refAboveZero));
}

int32_t H264CabacReader::StartSlice(H264_DECODER* decoder)
{
    H264Slice* slice = decoder->img.currentSlice;
    const H264SliceHeader* h = &slice->header;
    const H264BitReader* r = slice->partArr[0].bitstream;
    const int32_t headerBits = h->header_bits;
    if (headerBits < 0 || headerBits > r->payload_length * 8)
        return Q264_DECODE_FAILED;
    // cabac_alignment_one_bit up to the byte boundary: a 0 among them means
    // the header or the data is damaged.
    const int32_t alignment = (8 - (headerBits & 7)) & 7;
    if (alignment) {
        const uint32_t ones = (1u << alignment) - 1;
        if ((r->streamBuffer[headerBits >> 3] & ones) != ones)
            return Q264_DECODE_FAILED;
    }
    StartData(r->streamBuffer, (headerBits + 7) >> 3, r->payload_length, IsIntraSlice(h->slice_type),
              (int32_t)h->cabac_init_idc, h->qp);
    return m_engine.error ? Q264_DECODE_FAILED : Q264_OK;
}

void H264CabacReader::BeginMacroblock(int32_t mbAddr)
{
    if (mbAddr == m_mbAddr)
        return;
    m_mbAddr = mbAddr;
    m_prevQpDelta = m_qpDelta;
    m_qpDelta = 0;
    memset(m_refAboveZero, 0, sizeof(m_refAboveZero));
}

int32_t H264CabacReader::ReadMbSkip(const H264MbContext& c, bool* skipped)
{
    BeginMacroblock(c.mbAddr);
    const int32_t inc = (c.mbA && !c.mbA->skip_flag) + (c.mbB && !c.mbB->skip_flag);
    const int32_t offset = c.sliceType == B_SLICE ? CTX_MB_SKIP_B : CTX_MB_SKIP_P;
    *skipped = DecodeDecision(&m_engine, m_contexts + offset + inc) != 0;
    return Q264_OK;
}

int32_t H264CabacReader::ReadEndOfSlice(const H264MbContext&, bool* end)
{
    *end = DecodeTerminate(&m_engine) != 0;
    // Bits consumed past the data, or a level or vector refused: the slice
    // is damaged.
    return CabacEngineFailed(&m_engine) ? Q264_DECODE_FAILED : Q264_OK;
}

// The Intra mb_type (0 I_NxN, 1 .. 24 Intra_16x16, 25 I_PCM) from its bin 0
// context: in I slices the bins after bin 0 use ctxIdxOffset 3 + 3 .. 3 + 7,
// in the suffixes of P and B slices their own offset + 1 .. + 3.
uint32_t H264CabacReader::DecodeIntraMbType(CabacContext* bin0, CabacContext* rest, bool intraSlice)
{
    if (!DecodeDecision(&m_engine, bin0))
        return 0;  // I_NxN
    if (DecodeTerminate(&m_engine))
        return 25;  // I_PCM
    // rest[0]: the luma bin; rest[1]: chroma != 0; then chroma == 2 and the
    // two prediction-mode bins.
    const int32_t luma = DecodeDecision(&m_engine, rest);
    int32_t chroma = DecodeDecision(&m_engine, rest + 1);
    CabacContext* modeCtx;
    if (intraSlice) {
        if (chroma)
            chroma += DecodeDecision(&m_engine, rest + 2);
        modeCtx = rest + 3;
        const int32_t high = DecodeDecision(&m_engine, modeCtx);
        const int32_t low = DecodeDecision(&m_engine, modeCtx + 1);
        return (uint32_t)(1 + 2 * high + low + 4 * chroma + 12 * luma);
    }
    if (chroma)
        chroma += DecodeDecision(&m_engine, rest + 1);
    modeCtx = rest + 2;
    const int32_t high = DecodeDecision(&m_engine, modeCtx);
    const int32_t low = DecodeDecision(&m_engine, modeCtx);
    return (uint32_t)(1 + 2 * high + low + 4 * chroma + 12 * luma);
}

int32_t H264CabacReader::ReadMbType(const H264MbContext& c, uint32_t* mbType)
{
    BeginMacroblock(c.mbAddr);
    CabacContext* ctx = m_contexts;
    switch (c.sliceType) {
    case I_SLICE: {
        const int32_t inc = (c.mbA && c.mbA->mb_type != H264_MB_I4x4) + (c.mbB && c.mbB->mb_type != H264_MB_I4x4);
        *mbType = DecodeIntraMbType(ctx + CTX_MB_TYPE_I + inc, ctx + CTX_MB_TYPE_I + 3, true);
        return Q264_OK;
    }
    case SI_SLICE: {
        // Prefix: 0 for the SI type; no decoded neighbour is of that type.
        const int32_t inc = (c.mbA != nullptr) + (c.mbB != nullptr);
        if (!DecodeDecision(&m_engine, ctx + CTX_MB_TYPE_SI_PREFIX + inc)) {
            *mbType = 0;
            return Q264_OK;
        }
        const int32_t incI = (c.mbA && c.mbA->mb_type != H264_MB_I4x4) + (c.mbB && c.mbB->mb_type != H264_MB_I4x4);
        *mbType = 1 + DecodeIntraMbType(ctx + CTX_MB_TYPE_I + incI, ctx + CTX_MB_TYPE_I + 3, true);
        return Q264_OK;
    }
    case B_SLICE: {
        CabacContext* p = ctx + CTX_MB_TYPE_B_PREFIX;
        const int32_t inc = (c.mbA && c.mbA->mb_type != H264_MB_SKIP) + (c.mbB && c.mbB->mb_type != H264_MB_SKIP);
        if (!DecodeDecision(&m_engine, p + inc)) {
            *mbType = 0;  // B_Direct_16x16
            return Q264_OK;
        }
        // Bin 2 has its own context after a 1 in bin 1, the one of the
        // later bins after a 0.
        if (!DecodeDecision(&m_engine, p + 3)) {
            *mbType = 1 + (uint32_t)DecodeDecision(&m_engine, p + 5);
            return Q264_OK;
        }
        int32_t bits = DecodeDecision(&m_engine, p + 4) << 3;
        bits |= DecodeDecision(&m_engine, p + 5) << 2;
        bits |= DecodeDecision(&m_engine, p + 5) << 1;
        bits |= DecodeDecision(&m_engine, p + 5);
        if (bits < 8) {
            *mbType = (uint32_t)bits + 3;
            return Q264_OK;
        }
        if (bits == 13) {
            CabacContext* s = ctx + CTX_MB_TYPE_B_SUFFIX;
            *mbType = 23 + DecodeIntraMbType(s, s + 1, false);
            return Q264_OK;
        }
        if (bits == 14) {
            *mbType = 11;
            return Q264_OK;
        }
        if (bits == 15) {
            *mbType = 22;  // B_8x8
            return Q264_OK;
        }
        *mbType = 12 + (uint32_t)(((bits - 8) << 1) | DecodeDecision(&m_engine, p + 5));
        return Q264_OK;
    }
    default:  // P and SP
    {
        CabacContext* p = ctx + CTX_MB_TYPE_P_PREFIX;
        if (DecodeDecision(&m_engine, p)) {
            CabacContext* s = ctx + CTX_MB_TYPE_P_SUFFIX;
            *mbType = 5 + DecodeIntraMbType(s, s + 1, false);
            return Q264_OK;
        }
        if (!DecodeDecision(&m_engine, p + 1))
            *mbType = DecodeDecision(&m_engine, p + 2) ? 3 : 0;  // P_8x8, P_L0_16x16
        else
            *mbType = DecodeDecision(&m_engine, p + 3) ? 1 : 2;  // 16x8, 8x16
        return Q264_OK;
    }
    }
}

int32_t H264CabacReader::ReadSubMbType(const H264MbContext& c, int32_t, uint32_t* subMbType)
{
    if (c.sliceType != B_SLICE) {
        CabacContext* p = m_contexts + CTX_SUB_MB_TYPE_P;
        if (DecodeDecision(&m_engine, p))
            *subMbType = 0;  // P_L0_8x8
        else if (!DecodeDecision(&m_engine, p + 1))
            *subMbType = 1;  // 8x4
        else
            *subMbType = DecodeDecision(&m_engine, p + 2) ? 2 : 3;  // 4x8, 4x4
        return Q264_OK;
    }
    CabacContext* p = m_contexts + CTX_SUB_MB_TYPE_B;
    if (!DecodeDecision(&m_engine, p)) {
        *subMbType = 0;  // B_Direct_8x8
        return Q264_OK;
    }
    if (!DecodeDecision(&m_engine, p + 1)) {
        *subMbType = 1 + (uint32_t)DecodeDecision(&m_engine, p + 3);
        return Q264_OK;
    }
    if (DecodeDecision(&m_engine, p + 2)) {
        if (DecodeDecision(&m_engine, p + 3)) {
            *subMbType = 11 + (uint32_t)DecodeDecision(&m_engine, p + 3);
            return Q264_OK;
        }
        int32_t bits = DecodeDecision(&m_engine, p + 3) << 1;
        bits |= DecodeDecision(&m_engine, p + 3);
        *subMbType = 7 + (uint32_t)bits;
        return Q264_OK;
    }
    int32_t bits = DecodeDecision(&m_engine, p + 3) << 1;
    bits |= DecodeDecision(&m_engine, p + 3);
    *subMbType = 3 + (uint32_t)bits;
    return Q264_OK;
}

int32_t H264CabacReader::ReadIntraPredMode(const H264MbContext&, int32_t, int32_t* remainder)
{
    if (DecodeDecision(&m_engine, m_contexts + CTX_PREV_INTRA_PRED_FLAG)) {
        *remainder = -1;
        return Q264_OK;
    }
    // Three bins, least significant first.
    CabacContext* rem = m_contexts + CTX_REM_INTRA_PRED_MODE;
    int32_t v = DecodeDecision(&m_engine, rem);
    v |= DecodeDecision(&m_engine, rem) << 1;
    v |= DecodeDecision(&m_engine, rem) << 2;
    *remainder = v;
    return Q264_OK;
}

int32_t H264CabacReader::ReadIntraChromaPredMode(const H264MbContext& c, uint32_t* mode)
{
    // A neighbour counts when it is intra (not I_PCM) with a mode other
    // than DC; inter macroblocks keep mode 0.
    const int32_t inc = (c.mbA && c.mbA->mb_type != H264_MB_IPCM && c.mbA->c_ipred_mode != 0) +
                        (c.mbB && c.mbB->mb_type != H264_MB_IPCM && c.mbB->c_ipred_mode != 0);
    CabacContext* p = m_contexts + CTX_CHROMA_PRED_MODE;
    uint32_t v = 0;
    if (DecodeDecision(&m_engine, p + inc)) {
        v = 1;
        while (v < 3 && DecodeDecision(&m_engine, p + 3))
            ++v;
    }
    *mode = v;
    return Q264_OK;
}

int32_t H264CabacReader::RefIdxAboveZero(const H264MbContext& c, int32_t list, int32_t x, int32_t y) const
{
    if (x >= 0 && y >= 0)
        return m_refAboveZero[list][(y >> 1) * 2 + (x >> 1)];
    const bool left = x < 0;
    const H264_MACROBLOCK* n = left ? c.mbA : c.mbB;
    if (!n || !c.picture || !c.picture->ref_idx[list])
        return 0;
    const int32_t q = left ? (y >> 1) * 2 + 1 : 2 + (x >> 1);
    // Skipped, direct and intra partitions count as 0, as do those not
    // using the list (index -1).
    if (n->b8mode[q] == H264_SUB_DIRECT || n->b8pdir[q] == H264_PRED_INTRA)
        return 0;
    const int32_t addr = left ? c.mb->mbAddrA : c.mb->mbAddrB;
    return c.picture->ref_idx[list][4 * addr + q] > 0;
}

int32_t H264CabacReader::ReadRefIdx(const H264MbContext& c, int32_t list, int32_t blk, int32_t numActive,
                                    uint32_t* refIdx)
{
    if (list < 0 || list > 1 || blk < 0 || blk > 15 || numActive < 1)
        return Q264_DECODE_FAILED;
    BeginMacroblock(c.mbAddr);
    const int32_t x = blk & 3, y = blk >> 2;
    const int32_t inc = RefIdxAboveZero(c, list, x - 1, y) + 2 * RefIdxAboveZero(c, list, x, y - 1);
    CabacContext* p = m_contexts + CTX_REF_IDX;
    // Unary bins: bin 0 with the neighbours' increment, bin 1 with 4, the
    // rest with 5; at most numActive ones, which is already out of range.
    int32_t v = 0;
    while (v < numActive && DecodeDecision(&m_engine, p + (v == 0 ? inc : v == 1 ? 4 : 5)))
        ++v;
    if (v >= numActive)
        return Q264_DECODE_FAILED;
    *refIdx = (uint32_t)v;
    if (v > 0) {
        const PartitionRect r = PartitionOf(c.mb, x, y);
        for (int32_t qy = r.y >> 1; qy <= (r.y + r.h - 1) >> 1; ++qy)
            for (int32_t qx = r.x >> 1; qx <= (r.x + r.w - 1) >> 1; ++qx)
                m_refAboveZero[list][2 * qy + qx] = 1;
    }
    return Q264_OK;
}

int32_t H264CabacReader::ReadMvd(const H264MbContext& c, int32_t list, int32_t blk, int32_t component, int32_t* mvd)
{
    if (list < 0 || list > 1 || blk < 0 || blk > 15 || component < 0 || component > 1)
        return Q264_DECODE_FAILED;
    H264_MACROBLOCK* mb = c.mb;
    const int32_t x = blk & 3, y = blk >> 2;
    // The neighbours' |mvd| (0 for skipped, intra and direct partitions and
    // for those not using the list, which keep none).
    const int32_t a = x > 0 ? mb->mvd[list][blk - 1][component] : c.mbA ? c.mbA->mvd[list][blk + 3][component] : 0;
    const int32_t b = y > 0 ? mb->mvd[list][blk - 4][component] : c.mbB ? c.mbB->mvd[list][blk + 12][component] : 0;
    const int32_t sum = a + b;
    const uint8_t inc[5] = {(uint8_t)(sum < 3 ? 0 : sum <= 32 ? 1 : 2), 3, 4, 5, 6};
    CabacContext* base = m_contexts + (component ? CTX_MVD_Y : CTX_MVD_X);
    int32_t v;
    if (DecodeUEGk(&m_engine, base, inc, 5, 9, 3, true, MVD_MAX_SUFFIX_PREFIX, &v) != CABAC_OK || v < MVD_MIN ||
        v > MVD_MAX) {
        m_engine.error = 1;
        return Q264_DECODE_FAILED;
    }
    *mvd = v;
    const uint8_t stored =
        (uint8_t)(v < 0 ? (-v < MVD_CONTEXT_CAP ? -v : MVD_CONTEXT_CAP) : (v < MVD_CONTEXT_CAP ? v : MVD_CONTEXT_CAP));
    const PartitionRect r = PartitionOf(mb, x, y);
    for (int32_t j = y; j < r.y + r.h; ++j)
        for (int32_t i = x; i < r.x + r.w; ++i)
            mb->mvd[list][4 * j + i][component] = stored;
    return Q264_OK;
}

int32_t H264CabacReader::ReadCodedBlockPattern(const H264MbContext& c, int32_t* cbp)
{
    CabacContext* luma = m_contexts + CTX_CBP_LUMA;
    int32_t v = 0;
    for (int32_t b8 = 0; b8 < 4; ++b8) {
        const int32_t condA = (b8 & 1) ? !((v >> (b8 - 1)) & 1) : CbpLumaTerm(c.mbA, b8 + 1);
        const int32_t condB = (b8 & 2) ? !((v >> (b8 - 2)) & 1) : CbpLumaTerm(c.mbB, b8 + 2);
        v |= DecodeDecision(&m_engine, luma + condA + 2 * condB) << b8;
    }
    const int32_t chromaA = CbpChromaOf(c.mbA), chromaB = CbpChromaOf(c.mbB);
    CabacContext* chroma = m_contexts + CTX_CBP_CHROMA;
    if (DecodeDecision(&m_engine, chroma + (chromaA > 0) + 2 * (chromaB > 0))) {
        const int32_t two = DecodeDecision(&m_engine, chroma + 4 + (chromaA == 2) + 2 * (chromaB == 2));
        v |= (1 + two) << 4;
    }
    *cbp = v;
    return Q264_OK;
}

int32_t H264CabacReader::ReadQpDelta(const H264MbContext& c, int32_t* delta)
{
    BeginMacroblock(c.mbAddr);
    CabacContext* p = m_contexts + CTX_QP_DELTA;
    int32_t k = 0;
    if (DecodeDecision(&m_engine, p + (m_prevQpDelta != 0))) {
        k = 1;
        while (k <= MAX_QP_DELTA_CODE && DecodeDecision(&m_engine, p + (k == 1 ? 2 : 3)))
            ++k;
        if (k > MAX_QP_DELTA_CODE) {
            m_engine.error = 1;
            return Q264_DECODE_FAILED;
        }
    }
    // Code numbers 1, 2, 3, 4 ... are 1, -1, 2, -2 ...
    const int32_t v = (k + 1) >> 1;
    *delta = (k & 1) ? v : -v;
    m_qpDelta = *delta;
    return Q264_OK;
}

int32_t H264CabacReader::ReadResidualBlock(const H264MbContext& c, int32_t category, int32_t blk,
                                           H264CoeffList* coefficients)
{
    static const int8_t kMaxCoeff[5] = {16, 15, 16, 4, 15};
    coefficients->count = 0;
    if (category < H264_CAT_LUMA_DC || category > H264_CAT_CHROMA_AC || blk < 0 || blk >= H264_MB_BLOCKS)
        return Q264_DECODE_FAILED;
    H264_MACROBLOCK* mb = c.mb;
    const bool intra = IsIntraMbMode(mb->mb_type);
    // The flag's bit in cbp_bits and the neighbouring blocks' bits.
    int32_t bit, condA, condB;
    if (category == H264_CAT_LUMA_DC) {
        bit = H264_CBF_LUMA_DC;
        condA = CodedBlockFlagTerm(c.mbA, bit, intra);
        condB = CodedBlockFlagTerm(c.mbB, bit, intra);
    } else if (category == H264_CAT_CHROMA_DC) {
        bit = blk < H264_BLK_CR ? H264_CBF_CB_DC : H264_CBF_CR_DC;
        condA = CodedBlockFlagTerm(c.mbA, bit, intra);
        condB = CodedBlockFlagTerm(c.mbB, bit, intra);
    } else {
        // Luma blocks form a 4x4 grid, each chroma component a 2x2 one.
        bit = blk;
        const bool luma = blk < H264_BLK_CB;
        const int32_t x = luma ? blk & 3 : blk & 1;
        const int32_t y = luma ? blk >> 2 : (blk >> 1) & 1;
        const int32_t row = luma ? 4 : 2;
        condA = x > 0 ? (mb->cbp_bits >> (blk - 1)) & 1 : CodedBlockFlagTerm(c.mbA, blk + row - 1, intra);
        condB = y > 0 ? (mb->cbp_bits >> (blk - row)) & 1 : CodedBlockFlagTerm(c.mbB, blk + row * (row - 1), intra);
    }
    if (!DecodeDecision(&m_engine, m_contexts + CodedBlockFlagCtxIdx(category, condA + 2 * condB)))
        return Q264_OK;
    mb->cbp_bits |= 1u << bit;
    int32_t count;
    if (ReadResidualBlockCabac(&m_engine, m_contexts, category, c.fieldScan, kMaxCoeff[category], coefficients->pos,
                               coefficients->level, &count) != CABAC_OK)
        return Q264_DECODE_FAILED;
    coefficients->count = count;
    return Q264_OK;
}

int32_t H264CabacReader::ReadPcmSamples(const H264MbContext&, uint8_t samples[384])
{
    // The samples start at the byte after the terminating bin of mb_type
    // (pcm_alignment_zero_bits before them); the arithmetic decoding starts
    // again after them.
    const int32_t start = CabacPcmStart(&m_engine);
    if (CabacEngineFailed(&m_engine) || start < 0 || start > m_engine.end - 384)
        return Q264_DECODE_FAILED;
    memcpy(samples, m_engine.data + start, 384);
    StartArithmeticDecoding(&m_engine, m_engine.data, start + 384, m_engine.end);
    return m_engine.error ? Q264_DECODE_FAILED : Q264_OK;
}
