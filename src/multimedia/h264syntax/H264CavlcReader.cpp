/*
 * Decodes the syntax elements of a CAVLC slice from the bit reader of its first partition, where
 * the methods share one position, bit_offset, and a successful read moves it on. StartSlice has to
 * run first: it fetches the reader and resets the skip-run state that ReadMbSkip and
 * ReadEndOfSlice share. Residual blocks go through readCoeff4x4_CAVLC, which picks nC from the
 * counts of neighbouring blocks, and ReadResidualBlock turns the runs into scan positions.
 * Failures of the lower readers come out as Q264_DECODE_FAILED.
 */
#include "H264CavlcReader.h"
#include "H264BitReader.h"
#include "H264Cavlc.h"
#include "H264Decoder.h"
#include "H264Macroblock.h"
#include <cstring>

namespace {

// mb->nz must already hold the counts of the blocks to the left and above in the same macroblock,
// so blocks have to be read in an order that fills them first.
int32_t PredictNonZeroCount(const H264MbContext& c, int32_t blk)
{
    // Luma blocks form a 4x4 grid, each chroma component a 2x2 one: the
    // neighbour inside the macroblock, or the one across its edge.
    const bool luma = blk < H264_BLK_CB;
    const int32_t x = luma ? blk & 3 : blk & 1;
    const int32_t y = luma ? blk >> 2 : (blk >> 1) & 1;
    const int32_t row = luma ? 4 : 2;
    const H264_MACROBLOCK* mb = c.mb;
    // A null mbA or mbB means no neighbour there; it matters only for blocks in the first column
    // or row.
    const bool haveA = x > 0 || c.mbA;
    const bool haveB = y > 0 || c.mbB;
    // Across the edge, the left neighbour is the last block of the same row: luma block 4 takes
    // block 7 of mbA. The upper one is in the bottom row: luma block 1 takes block 13 of mbB,
    // chroma block 16 takes block 18.
    const int32_t nA = !haveA ? 0 : x > 0 ? mb->nz[blk - 1] : c.mbA->nz[blk + row - 1];
    const int32_t nB = !haveB ? 0 : y > 0 ? mb->nz[blk - row] : c.mbB->nz[blk + row * (row - 1)];
    return CavlcNc(haveA, nA, haveB, nB);
}

}  // namespace

int32_t PredictNonZeroLuma(const H264MbContext& c, int32_t blk)
{
    return PredictNonZeroCount(c, blk);
}

int32_t PredictNonZeroChroma(const H264MbContext& c, int32_t blk)
{
    return PredictNonZeroCount(c, blk);
}

int32_t readCoeff4x4_CAVLC(const H264MbContext& c, H264BitReader* reader, int32_t category, int32_t blk,
                           int32_t levels[16], int32_t runs[16], int32_t* count)
{
    // Indexed by category, so the range check has to come before the lookup. The entries of 15 are
    // AC blocks, which carry no DC coefficient.
    static const int8_t kMaxCoeff[5] = {16, 15, 16, 4, 15};
    *count = 0;
    if (category < H264_CAT_LUMA_DC || category > H264_CAT_CHROMA_AC)
        return Q264_DECODE_FAILED;
    // Chroma DC has a fixed nC and looks at no neighbour, so blk has no effect for it.
    const int32_t nC = category == H264_CAT_CHROMA_DC   ? CAVLC_NC_CHROMA_DC_420
                       : category == H264_CAT_CHROMA_AC ? PredictNonZeroChroma(c, blk)
                                                        : PredictNonZeroLuma(c, blk);
    return ReadCoeffLevelsAndRuns(reader, nC, kMaxCoeff[category], levels, runs, count) == CAVLC_FOUND
               ? Q264_OK
               : Q264_DECODE_FAILED;
}

int32_t SliceDataEndsCavlc(const H264_DECODER* decoder)
{
    const H264BitReader* r = decoder->img.currentSlice->partArr[0].bitstream;
    const int32_t more = MoreRbspData(r->streamBuffer, r->bit_offset, r->payload_length);
    // A negative result is passed on unchanged, so callers must test for it before they compare
    // with 1.
    return more < 0 ? more : more ? 0 : 1;
}

int32_t H264CavlcReader::ReadCode(void (*mapping)(int32_t, int32_t, int32_t*, int32_t*), int32_t* value)
{
    int32_t info = 0;
    const int32_t len =
        ReadExpGolombCode(m_pReader->streamBuffer, m_pReader->bit_offset, &info, m_pReader->payload_length);
    if (len < 0)
        return Q264_DECODE_FAILED;
    // The position moves only after a complete code; on failure both bit_offset and *value stay as
    // they were.
    m_pReader->bit_offset += len;
    mapping(len, info, value, nullptr);
    return Q264_OK;
}

int32_t H264CavlcReader::ReadUe(uint32_t* value)
{
    // Starts at 0 because *value is written even when the read fails.
    int32_t v = 0;
    const int32_t result = ReadCode(MapUnsignedExpGolomb, &v);
    *value = (uint32_t)v;
    return result;
}

int32_t H264CavlcReader::ReadSe(int32_t* value)
{
    return ReadCode(MapSignedExpGolomb, value);
}

int32_t H264CavlcReader::StartSlice(H264_DECODER* decoder)
{
    H264Slice* slice = decoder->img.currentSlice;
    m_pReader = slice->partArr[0].bitstream;
    m_pReader->bit_offset = slice->header.header_bits;
    m_nSkipRun = -1;
    m_bLastSkipped = false;
    return Q264_OK;
}

int32_t H264CavlcReader::ReadMbSkip(const H264MbContext& c, bool* skipped)
{
    // With a run of 2, two calls report a skipped macroblock and leave 0; the third reads nothing,
    // reports a coded macroblock and sets -1, so the fourth reads the next run.
    if (m_nSkipRun < 0) {
        uint32_t run;
        // A run cannot pass the end of the picture.
        if (ReadUe(&run) != Q264_OK || run > (uint32_t)c.img->PicSizeInMbs)
            return Q264_DECODE_FAILED;
        m_nSkipRun = (int32_t)run;
    }
    m_bLastSkipped = m_nSkipRun > 0;
    if (m_bLastSkipped)
        --m_nSkipRun;
    else
        m_nSkipRun = -1;
    *skipped = m_bLastSkipped;
    return Q264_OK;
}

int32_t H264CavlcReader::ReadEndOfSlice(const H264MbContext& c, bool* end)
{
    // Inside a run the slice must go on, so the data is not looked at. After the last skipped
    // macroblock it is, since a slice may end with a skip run.
    if (m_bLastSkipped && m_nSkipRun > 0) {
        *end = false;
        return Q264_OK;
    }
    const int32_t ends = SliceDataEndsCavlc(c.decoder);
    if (ends < 0)
        return Q264_DECODE_FAILED;
    *end = ends == 1;
    return Q264_OK;
}

int32_t H264CavlcReader::ReadMbType(const H264MbContext&, uint32_t* mbType)
{
    return ReadUe(mbType);
}

int32_t H264CavlcReader::ReadSubMbType(const H264MbContext&, int32_t, uint32_t* subMbType)
{
    return ReadUe(subMbType);
}

int32_t H264CavlcReader::ReadIntraPredMode(const H264MbContext&, int32_t, int32_t* remainder)
{
    return ReadIntraPredModeCavlc(m_pReader, remainder) == CAVLC_FOUND ? Q264_OK : Q264_DECODE_FAILED;
}

int32_t H264CavlcReader::ReadIntraChromaPredMode(const H264MbContext&, uint32_t* mode)
{
    return ReadUe(mode);
}

int32_t H264CavlcReader::ReadRefIdx(const H264MbContext&, int32_t, int32_t, int32_t numActive, uint32_t* refIdx)
{
    if (numActive != 2)
        return ReadUe(refIdx);
    // te(v) with the range 1: one inverted bit.
    int32_t bit;
    if (ReadFixedBits(m_pReader->streamBuffer, m_pReader->bit_offset, &bit, m_pReader->payload_length, 1) < 0)
        return Q264_DECODE_FAILED;
    // ReadFixedBits gets the position by value, so it is advanced here.
    ++m_pReader->bit_offset;
    *refIdx = bit ? 0u : 1u;
    return Q264_OK;
}

int32_t H264CavlcReader::ReadMvd(const H264MbContext&, int32_t, int32_t, int32_t, int32_t* mvd)
{
    return ReadSe(mvd);
}

int32_t H264CavlcReader::ReadCodedBlockPattern(const H264MbContext& c, int32_t* cbp)
{
    uint32_t code;
    if (ReadUe(&code) != Q264_OK)
        return Q264_DECODE_FAILED;
    // mb_type has to be stored before this call, since it selects the table. The 1 stands for
    // 4:2:0 chroma.
    return CodedBlockPatternFromCodeNum(code, c.mb->mb_type == H264_MB_I4x4, 1, cbp) == CAVLC_FOUND
               ? Q264_OK
               : Q264_DECODE_FAILED;
}

int32_t H264CavlcReader::ReadQpDelta(const H264MbContext&, int32_t* delta)
{
    return ReadSe(delta);
}

int32_t H264CavlcReader::ReadResidualBlock(const H264MbContext& c, int32_t category, int32_t blk,
                                           H264CoeffList* coefficients)
{
    int32_t levels[16], runs[16], total;
    if (readCoeff4x4_CAVLC(c, m_pReader, category, blk, levels, runs, &total) != Q264_OK)
        return Q264_DECODE_FAILED;
    // Starting at -1 makes a first run of 0 land on position 0: runs 1, 0, 2 give positions 1, 2,
    // 5.
    int32_t k = -1;
    for (int32_t n = 0; n < total; ++n) {
        k += runs[n] + 1;
        coefficients->pos[n] = (uint8_t)k;
        coefficients->level[n] = levels[n];
    }
    coefficients->count = total;
    return Q264_OK;
}

int32_t H264CavlcReader::ReadPcmSamples(const H264MbContext&, uint8_t samples[384])
{
    // pcm_alignment_zero_bits up to the byte boundary, then whole bytes.
    const int32_t start = (m_pReader->bit_offset + 7) >> 3;
    // A payload shorter than 384 bytes makes the right side negative and is refused too. From bit
    // 13, start is 2 and reading resumes at bit 3088.
    if (m_pReader->bit_offset < 0 || start > m_pReader->payload_length - 384)
        return Q264_DECODE_FAILED;
    memcpy(samples, m_pReader->streamBuffer + start, 384);
    m_pReader->bit_offset = (start + 384) * 8;
    return Q264_OK;
}
