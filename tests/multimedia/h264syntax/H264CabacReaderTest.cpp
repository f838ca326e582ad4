// The CABAC syntax-element readers over bins that the standard's encoder
// wrote: the binarisations of mb_type, sub_mb_type, the intra modes,
// coded_block_pattern and mb_qp_delta as the standard's tables give them,
// each bin with the context the standard assigns (from the neighbouring
// macroblocks and the bins before it), I_PCM with the engine's restart, and
// refusals of values outside their ranges.
#include "H264CabacScript.h"
#include "H264Macroblock.h"
#include "H264Slice.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A neighbouring macroblock as the contexts see it.
enum NeighbourKind
{
    N_NONE,  // unavailable
    N_I4x4,  // Intra_4x4, cbp 0x2F, chroma mode 1
    N_I16,   // Intra_16x16, cbp 0x0F, chroma mode 0
    N_IPCM,
    N_SKIP,    // P_Skip / B_Skip
    N_DIRECT,  // B_Direct_16x16, cbp 0x12
    N_INTER,   // P_L0_16x16, cbp 0x25
};

void MakeNeighbour(H264_MACROBLOCK* mb, NeighbourKind kind)
{
    memset(mb, 0, sizeof(*mb));
    switch (kind) {
    case N_I4x4:
        mb->mb_type = H264_MB_I4x4;
        mb->cbp = 0x2F;
        mb->c_ipred_mode = 1;
        break;
    case N_I16:
        mb->mb_type = H264_MB_I16x16;
        mb->cbp = 0x0F;
        break;
    case N_IPCM:
        mb->mb_type = H264_MB_IPCM;
        mb->cbp = -1;
        break;
    case N_SKIP:
        mb->mb_type = H264_MB_SKIP;
        mb->skip_flag = 1;
        break;
    case N_DIRECT:
        mb->mb_type = H264_MB_SKIP;
        mb->cbp = 0x12;
        break;
    default:
        mb->mb_type = H264_MB_16x16;
        mb->cbp = 0x25;
        break;
    }
}

// The current macroblock (address 5) with its left (4) and upper (1)
// neighbours.
struct Mb
{
    H264_MACROBLOCK cur = {}, left = {}, up = {};
    H264MbContext c = {};
    NeighbourKind kindA = N_NONE, kindB = N_NONE;

    Mb(int32_t sliceType, NeighbourKind a, NeighbourKind b) : kindA(a), kindB(b)
    {
        c.sliceType = sliceType;
        c.mb = &cur;
        c.mbAddr = 5;
        cur.mbAddrA = 4;
        cur.mbAddrB = 1;
        MakeNeighbour(&left, a);
        MakeNeighbour(&up, b);
        c.mbA = a == N_NONE ? nullptr : &left;
        c.mbB = b == N_NONE ? nullptr : &up;
    }
    // The next macroblock in the slice (the neighbours stay).
    void Next()
    {
        ++c.mbAddr;
        memset(&cur, 0, sizeof(cur));
    }
};

// Table 9-36: the bins of the I mb_types 0 .. 25.
const char* const kIntraBins[26] = {
    "0",       "100000",  "100001",  "100010",  "100011",  "1001000", "1001001", "1001010", "1001011",
    "1001100", "1001101", "1001110", "1001111", "101000",  "101001",  "101010",  "101011",  "1011000",
    "1011001", "1011010", "1011011", "1011100", "1011101", "1011110", "1011111", "11",
};

// The samples of the I_PCM macroblocks the scripts write.
std::vector<uint8_t> PcmSamples()
{
    std::vector<uint8_t> pcm(384);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (uint8_t)(i * 7 + 3);
    return pcm;
}

// The I-type bins at ctxIdxOffset offset (3 in I slices, 17 and 32 as the
// suffix in P and B slices), bin 1 being the terminating bin; I_PCM is
// followed by its samples. Table 9-39: I slices bin 0 by the neighbours,
// then 3 + 3, 3 + 4, 3 + (b3 ? 5 : 6), 3 + (b3 ? 6 : 7), 3 + 7; suffixes 0,
// -, 1, 2, b3 ? 2 : 3, 3, 3.
void IntraTypeBins(CabacScript* s, int offset, int bin0Inc, int type)
{
    const std::string bins = kIntraBins[type];
    const bool suffix = offset != 3;
    for (size_t i = 0; i < bins.size(); ++i) {
        const int bin = bins[i] == '1';
        if (i == 1) {
            if (bin)
                s->RawBytes(PcmSamples());  // the terminating 1 ends the code
            else
                s->Terminate(0);
            continue;
        }
        const bool b3 = bins.size() > 3 && bins[3] == '1';
        int inc;
        if (!suffix) {
            static const int kInc[7] = {0, 0, 3, 4, 0, 0, 7};
            inc = i == 0 ? bin0Inc : i == 4 ? (b3 ? 5 : 6) : i == 5 ? (b3 ? 6 : 7) : kInc[i];
        } else {
            inc = i == 0 ? 0 : i == 2 ? 1 : i == 3 ? 2 : i == 4 ? (b3 ? 2 : 3) : 3;
        }
        s->Decision(offset + inc, bin);
    }
}

// mb_type through the reader, and the samples of an I_PCM macroblock (type
// 25 in I slices, 30 in P, 48 in B slices).
uint32_t ReadType(H264CabacReader* r, const H264MbContext& c)
{
    uint32_t t = 99;
    EXPECT_EQ(Q264_OK, r->ReadMbType(c, &t));
    const uint32_t pcm = c.sliceType == P_SLICE ? 30 : c.sliceType == B_SLICE ? 48 : 25;
    if (t == pcm) {
        uint8_t samples[384];
        EXPECT_EQ(Q264_OK, r->ReadPcmSamples(c, samples));
        EXPECT_EQ(PcmSamples(), std::vector<uint8_t>(samples, samples + 384));
    }
    return t;
}

const NeighbourKind kIntraPairs[][2] = {
    {N_NONE, N_NONE}, {N_I4x4, N_I4x4}, {N_I16, N_NONE}, {N_I4x4, N_IPCM}, {N_I16, N_I16}, {N_NONE, N_IPCM},
};

// Standard condTermFlag of an I-slice neighbour for mb_type: available and
// not I_NxN.
int IntraTypeTerm(NeighbourKind k)
{
    return k != N_NONE && k != N_I4x4;
}

TEST(H264CabacReader, MbTypeOfISlices)
{
    uint32_t seed = 1;
    for (const auto& pair : kIntraPairs) {
        Mb m(I_SLICE, pair[0], pair[1]);
        CabacScript s(seed++);
        const int inc = IntraTypeTerm(pair[0]) + IntraTypeTerm(pair[1]);
        for (int t = 0; t < 26; ++t)
            IntraTypeBins(&s, 3, inc, t);
        // Twice more, in another order.
        for (int t = 25; t >= 0; --t)
            IntraTypeBins(&s, 3, inc, t);
        H264CabacReader r;
        s.Start(&r);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 26; ++i) {
                const uint32_t expected = round ? 25 - i : i;
                ASSERT_EQ(expected, ReadType(&r, m.c)) << pair[0] << " " << pair[1];
            }
        }
        s.ExpectEnd(&r, m.c);
    }
}

// Table 9-37: P mb_types 0 .. 3 (P_8x8ref0 has no CABAC code), the intra
// prefix 1 and the suffix at ctxIdxOffset 17; bins 14, 15, then 16 after a
// 0 and 17 after a 1.
TEST(H264CabacReader, MbTypeOfPSlices)
{
    const char* const kPBins[4] = {"000", "011", "010", "001"};
    CabacScript s(7);
    std::vector<uint32_t> types;
    for (int t = 0; t < 4; ++t) {
        s.Bins(kPBins[t], [](int i, const std::string& before) {
            return i == 0 ? 14 : i == 1 ? 15 : before[1] == '1' ? 17 : 16;
        });
        types.push_back((uint32_t)t);
    }
    for (int t = 0; t < 26; ++t) {
        s.Decision(14, 1);
        IntraTypeBins(&s, 17, 0, t);
        types.push_back(5 + (uint32_t)t);
    }
    H264CabacReader r;
    s.Start(&r, false);
    // The neighbours do not matter in P slices.
    Mb m(P_SLICE, N_I16, N_INTER);
    for (uint32_t expected : types)
        ASSERT_EQ(expected, ReadType(&r, m.c));
    s.ExpectEnd(&r, m.c);
}

// Table 9-37: B mb_types 0 .. 22, the intra prefix 111101 and the suffix at
// ctxIdxOffset 32. Bin 0 by the neighbours that are neither B_Skip nor
// B_Direct_16x16, bin 1 at 27 + 3, bin 2 at 27 + 4 after a 1 in bin 1 and at
// 27 + 5 after a 0, later bins at 27 + 5.
TEST(H264CabacReader, MbTypeOfBSlices)
{
    const char* const kBBins[23] = {
        "0",       "100",     "101",     "110000",  "110001",  "110010",  "110011",  "110100",
        "110101",  "110110",  "110111",  "111110",  "1110000", "1110001", "1110010", "1110011",
        "1110100", "1110101", "1110110", "1110111", "1111000", "1111001", "111111",
    };
    const NeighbourKind pairs[][2] = {{N_NONE, N_NONE}, {N_SKIP, N_DIRECT}, {N_INTER, N_SKIP}, {N_I4x4, N_INTER}};
    uint32_t seed = 40;
    for (const auto& pair : pairs) {
        auto term = [](NeighbourKind k) { return k != N_NONE && k != N_SKIP && k != N_DIRECT; };
        const int inc = term(pair[0]) + term(pair[1]);
        auto ctx = [inc](int i, const std::string& before) {
            return i == 0 ? 27 + inc : i == 1 ? 27 + 3 : i == 2 ? (before[1] == '1' ? 27 + 4 : 27 + 5) : 27 + 5;
        };
        CabacScript s(seed++);
        std::vector<uint32_t> types;
        for (int t = 0; t < 23; ++t) {
            s.Bins(kBBins[t], ctx);
            types.push_back((uint32_t)t);
        }
        for (int t = 0; t < 26; ++t) {
            s.Bins("111101", ctx);
            IntraTypeBins(&s, 32, 0, t);
            types.push_back(23 + (uint32_t)t);
        }
        H264CabacReader r;
        s.Start(&r, false);
        Mb m(B_SLICE, pair[0], pair[1]);
        for (uint32_t expected : types)
            ASSERT_EQ(expected, ReadType(&r, m.c)) << pair[0] << " " << pair[1];
        s.ExpectEnd(&r, m.c);
    }
}

// Table 9-38: sub_mb_type in P slices (contexts 21, 22, 23) and B slices
// (36, 37, then 38 after a 1 in bin 1 and 39 after a 0, later bins 39).
TEST(H264CabacReader, SubMbTypes)
{
    const char* const kPSub[4] = {"1", "00", "011", "010"};
    const char* const kBSub[13] = {"0",      "100",    "101",    "11000",  "11001", "11010", "11011",
                                   "111000", "111001", "111010", "111011", "11110", "11111"};
    CabacScript s(77);
    for (int t = 0; t < 4; ++t)
        s.Bins(kPSub[t], [](int i, const std::string&) { return 21 + i; });
    for (int t = 0; t < 13; ++t)
        s.Bins(kBSub[t], [](int i, const std::string& before) {
            return i == 0 ? 36 : i == 1 ? 37 : i == 2 ? (before[1] == '1' ? 38 : 39) : 39;
        });
    H264CabacReader r;
    s.Start(&r, false);
    Mb p(P_SLICE, N_NONE, N_NONE), b(B_SLICE, N_NONE, N_NONE);
    for (uint32_t t = 0; t < 4; ++t) {
        uint32_t v = 99;
        ASSERT_EQ(Q264_OK, r.ReadSubMbType(p.c, (int32_t)t, &v));
        EXPECT_EQ(t, v);
    }
    for (uint32_t t = 0; t < 13; ++t) {
        uint32_t v = 99;
        ASSERT_EQ(Q264_OK, r.ReadSubMbType(b.c, (int32_t)(t % 4), &v));
        EXPECT_EQ(t, v);
    }
    s.ExpectEnd(&r, b.c);
}

// mb_skip_flag: contexts 11 .. 13 (P) and 24 .. 26 (B) by the neighbours
// that are available and not skipped.
TEST(H264CabacReader, SkipFlags)
{
    const NeighbourKind kinds[] = {N_NONE, N_SKIP, N_INTER, N_I4x4, N_DIRECT};
    uint32_t seed = 90;
    for (int32_t sliceType : {P_SLICE, B_SLICE})
        for (NeighbourKind a : kinds)
            for (NeighbourKind b : kinds) {
                auto term = [](NeighbourKind k) { return k != N_NONE && k != N_SKIP; };
                const int ctx = (sliceType == B_SLICE ? 24 : 11) + term(a) + term(b);
                CabacScript s(seed++);
                const int flags[] = {1, 0, 0, 1, 1};
                for (int f : flags)
                    s.Decision(ctx, f);
                H264CabacReader r;
                s.Start(&r, false);
                Mb m(sliceType, a, b);
                for (int f : flags) {
                    bool skipped = !f;
                    ASSERT_EQ(Q264_OK, r.ReadMbSkip(m.c, &skipped));
                    EXPECT_EQ(f != 0, skipped);
                }
                s.ExpectEnd(&r, m.c);
            }
}

// prev_intra4x4_pred_mode_flag (context 68) and rem_intra4x4_pred_mode (three
// bins at 69, least significant first); intra_chroma_pred_mode (truncated
// unary to 3, bin 0 at 64 + the neighbours that are intra, not I_PCM, with a
// mode other than DC, bins 1 and 2 at 67).
TEST(H264CabacReader, IntraPredictionModes)
{
    const NeighbourKind kinds[] = {N_NONE, N_I4x4, N_I16, N_IPCM, N_INTER};
    uint32_t seed = 300;
    for (NeighbourKind a : kinds)
        for (NeighbourKind b : kinds) {
            CabacScript s(seed++);
            for (int mode = -1; mode < 8; ++mode) {
                s.Decision(68, mode < 0);
                if (mode >= 0)
                    for (int bit = 0; bit < 3; ++bit)
                        s.Decision(69, (mode >> bit) & 1);
            }
            auto term = [](NeighbourKind k) { return k == N_I4x4; };  // the only one with a mode other than DC
            const int inc = term(a) + term(b);
            const char* const chroma[4] = {"0", "10", "110", "111"};
            for (int mode = 0; mode < 4; ++mode)
                s.Bins(chroma[mode], [inc](int i, const std::string&) { return i == 0 ? 64 + inc : 67; });
            H264CabacReader r;
            s.Start(&r);
            Mb m(I_SLICE, a, b);
            for (int mode = -1; mode < 8; ++mode) {
                int32_t v = 99;
                ASSERT_EQ(Q264_OK, r.ReadIntraPredMode(m.c, mode & 15, &v));
                EXPECT_EQ(mode, v);
            }
            for (uint32_t mode = 0; mode < 4; ++mode) {
                uint32_t v = 99;
                ASSERT_EQ(Q264_OK, r.ReadIntraChromaPredMode(m.c, &v));
                EXPECT_EQ(mode, v);
            }
            s.ExpectEnd(&r, m.c);
        }
}

// condTermFlagN of the coded_block_pattern bins, written from the standard:
// luma bin b8: 0 for an unavailable or I_PCM neighbour and for one whose
// 8x8 block b8N has coefficients (skipped ones have none); chroma: 0 for an
// unavailable or skipped neighbour and for one whose chroma pattern is 0
// (bin 0) or not 2 (bin 1), I_PCM counting as 2.
int CbpLumaCond(NeighbourKind k, const H264_MACROBLOCK& n, int b8N)
{
    if (k == N_NONE || k == N_IPCM)
        return 0;
    if (k == N_SKIP)
        return 1;
    return ((n.cbp >> b8N) & 1) ? 0 : 1;
}

int CbpChromaCond(NeighbourKind k, const H264_MACROBLOCK& n, int bin)
{
    if (k == N_NONE || k == N_SKIP)
        return 0;
    const int chroma = k == N_IPCM ? 2 : n.cbp >> 4;
    return bin == 0 ? chroma != 0 : chroma == 2;
}

TEST(H264CabacReader, CodedBlockPatterns)
{
    const NeighbourKind kinds[] = {N_NONE, N_SKIP, N_IPCM, N_I4x4, N_I16, N_INTER, N_DIRECT};
    uint32_t seed = 500;
    for (NeighbourKind a : kinds)
        for (NeighbourKind b : kinds) {
            Mb m(P_SLICE, a, b);
            CabacScript s(seed++);
            std::vector<int> values;
            for (int cbp = 0; cbp < 48; cbp += (a == b ? 1 : 5))
                values.push_back(cbp);
            for (int cbp : values) {
                for (int b8 = 0; b8 < 4; ++b8) {
                    // The 8x8 blocks left of and above b8: inside the
                    // macroblock (their bins are read first) or across its
                    // edge (block b8 + 1 of A, b8 + 2 of B).
                    const int condA = (b8 & 1) ? !((cbp >> (b8 - 1)) & 1) : CbpLumaCond(a, m.left, b8 + 1);
                    const int condB = (b8 & 2) ? !((cbp >> (b8 - 2)) & 1) : CbpLumaCond(b, m.up, b8 + 2);
                    s.Decision(73 + condA + 2 * condB, (cbp >> b8) & 1);
                }
                const int chroma = cbp >> 4;
                s.Decision(77 + CbpChromaCond(a, m.left, 0) + 2 * CbpChromaCond(b, m.up, 0), chroma != 0);
                if (chroma)
                    s.Decision(77 + 4 + CbpChromaCond(a, m.left, 1) + 2 * CbpChromaCond(b, m.up, 1), chroma == 2);
            }
            H264CabacReader r;
            s.Start(&r, false);
            for (int cbp : values) {
                int32_t v = -5;
                ASSERT_EQ(Q264_OK, r.ReadCodedBlockPattern(m.c, &v));
                ASSERT_EQ(cbp, v) << a << " " << b;
            }
            s.ExpectEnd(&r, m.c);
        }
}

// mb_qp_delta: unary code numbers 0, 1, 2, 3 ... for 0, 1, -1, 2 ...; bin 0
// at 60 + (the previous macroblock's mb_qp_delta != 0), bin 1 at 62, later
// bins at 63. A macroblock without mb_qp_delta (skipped, or one that reads
// none) counts as 0.
TEST(H264CabacReader, QpDeltas)
{
    struct Step
    {
        bool skipBefore;  // a skipped macroblock comes before this one
        bool read;        // this macroblock reads mb_qp_delta
        int delta;
    };
    const Step steps[] = {{false, true, 0},   {false, true, 1}, {false, true, -1}, {false, true, 25},
                          {false, true, -26}, {true, true, 3},  {false, true, -7}, {false, false, 0},
                          {false, true, 2},   {false, true, 0}, {false, true, 0},  {false, true, 12}};
    CabacScript s(900);
    int prev = 0;
    for (const Step& st : steps) {
        // mb_skip_flag with both neighbours coded: context 11 + 2.
        if (st.skipBefore) {
            s.Decision(13, 1);
            prev = 0;
        }
        s.Decision(13, 0);
        if (!st.read) {
            prev = 0;
            continue;
        }
        const int k = st.delta > 0 ? 2 * st.delta - 1 : -2 * st.delta;
        const int first = 60 + (prev != 0);
        s.Unary(k, [first](int i) { return i == 0 ? first : i == 1 ? 62 : 63; });
        prev = st.delta;
    }
    H264CabacReader r;
    s.Start(&r, false);
    Mb m(P_SLICE, N_INTER, N_INTER);
    for (const Step& st : steps) {
        bool skipped = false;
        if (st.skipBefore) {
            m.Next();
            ASSERT_EQ(Q264_OK, r.ReadMbSkip(m.c, &skipped));
            ASSERT_TRUE(skipped);
        }
        m.Next();
        ASSERT_EQ(Q264_OK, r.ReadMbSkip(m.c, &skipped));
        ASSERT_FALSE(skipped);
        if (!st.read)
            continue;
        int32_t v = 99;
        ASSERT_EQ(Q264_OK, r.ReadQpDelta(m.c, &v));
        EXPECT_EQ(st.delta, v);
    }
    s.ExpectEnd(&r, m.c);
}

// A code number beyond 52 (mb_qp_delta beyond -26) is refused and fails the
// engine, which the slice's end test reports.
TEST(H264CabacReader, RefusesQpDeltasOutOfRange)
{
    for (int k : {52, 53, 200}) {
        CabacScript s(1000 + (uint32_t)k);
        s.Unary(k, [](int i) { return i == 0 ? 60 : i == 1 ? 62 : 63; });
        H264CabacReader r;
        s.Start(&r);
        Mb m(I_SLICE, N_NONE, N_NONE);
        int32_t v = 0;
        if (k == 52) {
            EXPECT_EQ(Q264_OK, r.ReadQpDelta(m.c, &v));
            EXPECT_EQ(-26, v);
            s.ExpectEnd(&r, m.c);
            continue;
        }
        EXPECT_EQ(Q264_DECODE_FAILED, r.ReadQpDelta(m.c, &v));
        bool end = false;
        EXPECT_EQ(Q264_DECODE_FAILED, r.ReadEndOfSlice(m.c, &end));
    }
}

// I_PCM: the terminating bin of mb_type ends the arithmetic code; the
// samples start at the next byte (pcm_alignment_zero_bits before them); the
// engine starts again after them.
TEST(H264CabacReader, PcmSamplesAndRestart)
{
    const std::vector<uint8_t> pcm = PcmSamples();
    for (int before = 0; before < 3; ++before) {
        CabacScript s(1200 + (uint32_t)before);
        for (int i = 0; i < before * 5; ++i)
            IntraTypeBins(&s, 3, 0, 1 + i % 24);
        IntraTypeBins(&s, 3, 0, 25);
        IntraTypeBins(&s, 3, 1, 0);  // the next macroblock, I_NxN, its neighbour A the I_PCM one
        H264CabacReader r;
        s.Start(&r);
        Mb m(I_SLICE, N_NONE, N_NONE);
        uint32_t t = 0;
        for (int i = 0; i < before * 5; ++i) {
            ASSERT_EQ(Q264_OK, r.ReadMbType(m.c, &t));
            ASSERT_EQ((uint32_t)(1 + i % 24), t);
        }
        ASSERT_EQ(Q264_OK, r.ReadMbType(m.c, &t));
        ASSERT_EQ(25u, t);
        uint8_t samples[384];
        ASSERT_EQ(Q264_OK, r.ReadPcmSamples(m.c, samples));
        EXPECT_EQ(0, memcmp(pcm.data(), samples, sizeof(samples)));
        Mb next(I_SLICE, N_IPCM, N_NONE);
        ASSERT_EQ(Q264_OK, r.ReadMbType(next.c, &t));
        EXPECT_EQ(0u, t);
        s.ExpectEnd(&r, next.c);
    }

    // Samples cut by the end of the data are refused without a read past it.
    CabacScript cut(1300);
    cut.Decision(3, 1);
    cut.RawBytes(std::vector<uint8_t>(100, 0x55));
    H264CabacReader r;
    cut.Start(&r);
    Mb m(I_SLICE, N_NONE, N_NONE);
    uint32_t t = 0;
    ASSERT_EQ(Q264_OK, r.ReadMbType(m.c, &t));
    ASSERT_EQ(25u, t);
    uint8_t samples[384];
    EXPECT_EQ(Q264_DECODE_FAILED, r.ReadPcmSamples(m.c, samples));
}

// Decoding on past the slice's data: zeros are read, nothing outside the
// data, and the end-of-slice test fails.
TEST(H264CabacReader, EndOfSliceAfterTheDataFails)
{
    CabacScript s(1400);
    for (int i = 0; i < 48; ++i) {
        IntraTypeBins(&s, 3, 0, 1 + i % 24);
        s.Terminate(0);
    }
    H264CabacReader whole;
    s.Start(&whole);
    const std::vector<uint8_t> bytes(s.Data(), s.Data() + s.Size());
    for (size_t length : {bytes.size() / 2, bytes.size() - 1, (size_t)1, (size_t)0}) {
        GuardedBytes cut(bytes.data(), length);
        H264CabacReader r;
        r.StartData(cut.data(), 0, (int32_t)length, true, 0, 26);
        std::memcpy(r.Contexts(), whole.Contexts(), sizeof(CabacContext) * CABAC_CONTEXT_COUNT);
        Mb m(I_SLICE, N_NONE, N_NONE);
        bool end = false;
        int32_t result = Q264_OK;
        int macroblocks = 0;
        for (; macroblocks < 1000 && result == Q264_OK && !end; ++macroblocks) {
            uint32_t t;
            uint8_t samples[384];
            r.ReadMbType(m.c, &t);
            result = t == 25 ? r.ReadPcmSamples(m.c, samples) : Q264_OK;
            if (result == Q264_OK)
                result = r.ReadEndOfSlice(m.c, &end);
        }
        EXPECT_EQ(Q264_DECODE_FAILED, result) << length;
        EXPECT_LT(macroblocks, 1000);
    }
}

}  // namespace
