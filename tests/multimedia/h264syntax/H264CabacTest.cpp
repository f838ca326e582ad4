/*
 * Tests the arithmetic decoding engine bin by bin against a separate encoder. Random lists of Op
 * are written by Encode and replayed by Decode, which asks the engine for the same kinds of bins
 * in the same order and compares the values. Both take the contexts by value, so one initial set
 * serves both sides and repeated runs. Further tests cover the restart after raw bytes, reading
 * past the data, the limits of the start offset, context initialisation and the binarisations
 * built on the engine.
 */
#include "H264Cabac.h"
#include "H264CabacEncoder.h"
#include "H264Tables.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum OpKind
{
    OP_DECISION,
    OP_BYPASS,
    OP_TERMINATE,
};

struct Op
{
    OpKind kind;
    // Used by OP_DECISION alone; the other kinds leave it at 0.
    int context;
    int bin;
};

// A run of bins: skewed decisions on a handful of contexts (each with its own
// probability of a 1), bypass bins and terminating bins of 0; the last one a
// terminating 1.
std::vector<Op> RandomOps(std::mt19937* rng, int count, int contexts)
{
    // Thresholds from 0 to 1000 against a draw of 0 to 999, so a context at 0 gets no 1 bins and
    // one at 1000 gets nothing else. This drives states to both extremes.
    std::vector<int> oneIn1000((size_t)contexts);
    for (int& p : oneIn1000)
        p = (int)((*rng)() % 1001);
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i) {
        // Out of 20 draws, 15 values choose a decision, 4 a bypass bin and 1 a terminating bin.
        uint32_t kind = (*rng)() % 20;
        Op op{};
        if (kind < 15) {
            op.kind = OP_DECISION;
            op.context = (int)((*rng)() % (uint32_t)contexts);
            op.bin = (int)((*rng)() % 1000) < oneIn1000[(size_t)op.context];
        } else if (kind < 19) {
            op.kind = OP_BYPASS;
            op.bin = (int)((*rng)() & 1);
        } else {
            op.kind = OP_TERMINATE;
            // A 1 here would end the arithmetic code in the middle of the run.
            op.bin = 0;
        }
        ops.push_back(op);
    }
    // Added even when count is 0, so a list is never empty and its code is always ended. A test
    // that wants a cut code has to remove this entry.
    ops.push_back({OP_TERMINATE, 0, 1});
    return ops;
}

// Draws m from -100 to 99 and n from -50 to 149, wide enough for the initial state to be clipped
// at either end.
void InitRandomContexts(std::mt19937* rng, std::vector<CabacContext>* contexts, int qp)
{
    for (CabacContext& c : *contexts)
        InitContext(&c, (int)((*rng)() % 200) - 100, (int)((*rng)() % 200) - 50, qp);
}

void Encode(ArithmeticEncoder* enc, const std::vector<Op>& ops, std::vector<CabacContext> contexts)
{
    // Callers may have written header or sample bits already, and the new code goes after them. No
    // alignment is done at the end, so a caller can still take the exact bit position where the
    // code stops.
    enc->Start();
    for (const Op& op : ops) {
        if (op.kind == OP_DECISION)
            enc->Decision(&contexts[(size_t)op.context], op.bin);
        else if (op.kind == OP_BYPASS)
            enc->Bypass(op.bin);
        else
            enc->Terminate(op.bin);
    }
}

// Decodes the ops' bins; the number of the first that differs, or -1.
int Decode(CabacEngine* engine, const std::vector<Op>& ops, std::vector<CabacContext> contexts)
{
    // The caller must have started the engine at the code's first byte. Comparison stops at the
    // first wrong bin, because from there on the engine and the contexts no longer match the
    // encoder's and later differences mean nothing.
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        int bin = op.kind == OP_DECISION ? DecodeDecision(engine, &contexts[(size_t)op.context])
                  : op.kind == OP_BYPASS ? DecodeBypass(engine)
                                         : DecodeTerminate(engine);
        if (bin != op.bin)
            return (int)i;
    }
    return -1;
}

TEST(H264Cabac, DecodesWhatTheStandardEncoderWrote)
{
    std::mt19937 rng(9344);
    for (int run = 0; run < 300; ++run) {
        // Runs from -4 to 55, past both ends of the 0 to 51 range, so the clipping of QP is
        // exercised too.
        int qp = (int)(rng() % 60) - 4;
        std::vector<CabacContext> contexts(1 + rng() % 12);
        InitRandomContexts(&rng, &contexts, qp);
        std::vector<Op> ops = RandomOps(&rng, 1 + (int)(rng() % 3000), (int)contexts.size());

        // A slice header's bytes before the slice data.
        ArithmeticEncoder enc;
        int headerBytes = (int)(rng() % 4);
        for (int i = 0; i < headerBytes * 8; ++i)
            enc.WriteBit((int)(rng() & 1));
        Encode(&enc, ops, contexts);
        // Taken before the alignment, whose zero bits are not part of the code. It includes the
        // header bits, so ArithmeticBitsRead has to count from the start of the data and not from
        // the start of the code.
        size_t codeEnd = enc.BitCount();
        enc.AlignWithZeros();

        GuardedBytes data(enc.Data());
        CabacEngine engine;
        StartArithmeticDecoding(&engine, data.data(), headerBytes, data.size());
        ASSERT_FALSE(engine.error) << run;
        EXPECT_EQ(-1, Decode(&engine, ops, contexts)) << "run " << run;
        EXPECT_EQ(codeEnd, (size_t)ArithmeticBitsRead(&engine)) << run;
        EXPECT_FALSE(CabacEngineFailed(&engine)) << run;
    }
}

// I_PCM: the arithmetic code ends with a terminating 1, the samples follow
// at the next byte, and a new arithmetic code starts after them.
TEST(H264Cabac, RestartsAfterPcmBytes)
{
    std::mt19937 rng(7);
    for (int run = 0; run < 100; ++run) {
        std::vector<CabacContext> contexts(5);
        InitRandomContexts(&rng, &contexts, 30);
        std::vector<Op> first = RandomOps(&rng, (int)(rng() % 500), 5);
        std::vector<Op> second = RandomOps(&rng, (int)(rng() % 500), 5);
        // At most 384 bytes, the samples of one 4:2:0 macroblock: 256 luma and 64 for each chroma
        // plane.
        Bytes pcm((size_t)(1 + rng() % 384));
        for (uint8_t& b : pcm)
            b = (uint8_t)rng();

        ArithmeticEncoder enc;
        Encode(&enc, first, contexts);
        enc.AlignWithZeros();
        // Exact only because the encoder has just been aligned to a byte.
        size_t pcmStart = enc.BitCount() / 8;
        for (uint8_t b : pcm)
            for (int i = 7; i >= 0; --i)
                enc.WriteBit((b >> i) & 1);
        Encode(&enc, second, contexts);
        enc.AlignWithZeros();

        GuardedBytes data(enc.Data());
        CabacEngine engine;
        StartArithmeticDecoding(&engine, data.data(), 0, data.size());
        ASSERT_EQ(-1, Decode(&engine, first, contexts)) << run;
        // Asked right after the terminating 1 was decoded, while the engine still stands at the
        // end of the first code.
        ASSERT_EQ(pcmStart, (size_t)CabacPcmStart(&engine)) << run;
        EXPECT_EQ(0, memcmp(pcm.data(), data.data() + pcmStart, pcm.size()));
        // The engine knows nothing of the number of raw bytes, so the caller works out where the
        // second code starts.
        StartArithmeticDecoding(&engine, data.data(), (int)(pcmStart + pcm.size()), data.size());
        EXPECT_EQ(-1, Decode(&engine, second, contexts)) << run;
        EXPECT_FALSE(CabacEngineFailed(&engine));
    }
}

// Decoding on past the data reads zeros, stays inside the data (which ends
// at a no-access page) and reports the damage.
TEST(H264Cabac, PastTheEndReadsZerosAndFails)
{
    std::mt19937 rng(3);
    std::vector<CabacContext> contexts(4);
    InitRandomContexts(&rng, &contexts, 26);
    std::vector<Op> ops = RandomOps(&rng, 200, 4);
    ops.pop_back();  // no terminating bin: the code is cut
    ArithmeticEncoder enc;
    Encode(&enc, ops, contexts);
    Bytes cut = enc.Data();
    cut.resize(cut.size() / 2);
    // The start offset alone takes 9 bits, so lengths 1 and 0 already run out while starting, and
    // 2 soon after.
    for (size_t length : {cut.size(), (size_t)2, (size_t)1, (size_t)0}) {
        GuardedBytes data(cut.data(), length);
        CabacEngine engine;
        StartArithmeticDecoding(&engine, data.data(), 0, data.size());
        std::vector<CabacContext> work = contexts;
        // Each round takes at least the one bit of its bypass bin, so the reading goes thousands
        // of bits past the end.
        for (int i = 0; i < 5000; ++i) {
            DecodeDecision(&engine, &work[(size_t)(i % 4)]);
            DecodeBypass(&engine);
        }
        EXPECT_TRUE(CabacEngineFailed(&engine)) << length;
        // A start past the data reads zeros as well.
        StartArithmeticDecoding(&engine, data.data(), (int)length + 5, data.size());
        DecodeBypass(&engine);
        EXPECT_TRUE(CabacEngineFailed(&engine)) << length;
    }
}

TEST(H264Cabac, ForbiddenStartOffsetAndTerminate)
{
    // Offset 511: forbidden, and the terminating bin reads 1.
    const uint8_t ff[2] = {0xFF, 0xFF};
    GuardedBytes data(ff, 2);
    CabacEngine engine;
    StartArithmeticDecoding(&engine, data.data(), 0, 2);
    // The range starts at 510 and the terminating bin lowers it to 508; an offset of 511 is not
    // below that, so the bin is 1.
    EXPECT_EQ(1, DecodeTerminate(&engine));
    EXPECT_TRUE(CabacEngineFailed(&engine));
    // Offset 509 is allowed.
    const uint8_t fe[2] = {0xFE, 0x80};
    // The first nine bits, 1111 1110 1, make 509: below the starting range of 510, yet not below
    // 508, so the terminating bin is 1 here too.
    GuardedBytes ok(fe, 2);
    StartArithmeticDecoding(&engine, ok.data(), 0, 2);
    EXPECT_FALSE(CabacEngineFailed(&engine));
    EXPECT_EQ(1, DecodeTerminate(&engine));
    // These are the nine bits of the start offset; the terminating 1 adds none.
    EXPECT_EQ(9, ArithmeticBitsRead(&engine));
}

// Checks three ways against each other: the expected numbers in the table, the formula worked out
// in the test, and InitContext. A slip in the table therefore shows up apart from an error in the
// code.
TEST(H264Cabac, ContextInitialisation)
{
    struct Case
    {
        int m, n, qp;
        int state, mps;
    };
    const Case cases[] = {
        {0, 64, 26, 0, 1},      // preCtxState 64
        {0, 63, 26, 0, 0},      // 63
        {0, 0, 26, 62, 0},      // clipped up to 1
        {0, 127, 26, 62, 1},    // clipped down to 126
        {20, -15, 26, 46, 0},   // (520 >> 4) - 15 = 17
        {-28, 127, 51, 26, 0},  // floor(-1428 / 16) + 127 = 37
        {23, 33, 60, 42, 1},    // QP clipped to 51: (1173 >> 4) + 33 = 106
        {23, 33, -5, 30, 0},    // QP clipped to 0: 33
    };
    for (const Case& c : cases) {
        // The standard's formula, computed here apart from the code.
        int qp = c.qp < 0 ? 0 : c.qp > 51 ? 51 : c.qp;
        // The floor matters for negative products: -1428 / 16 is -89.25 and must become -90,
        // giving 37, while integer division would stop at -89 and give 38.
        int pre = (int)std::floor(c.m * qp / 16.0) + c.n;
        pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
        // Values 1 to 63 map to states 62 down to 0 with MPS 0, and 64 to 126 to states 0 up to 62
        // with MPS 1.
        int state = pre <= 63 ? 63 - pre : pre - 64;
        int mps = pre <= 63 ? 0 : 1;
        EXPECT_EQ(c.state, state);
        EXPECT_EQ(c.mps, mps);
        CabacContext ctx;
        InitContext(&ctx, c.m, c.n, c.qp);
        EXPECT_EQ(c.state, CabacStateOf(ctx)) << c.m << " " << c.n << " " << c.qp;
        EXPECT_EQ(c.mps, CabacMpsOf(ctx)) << c.m << " " << c.n << " " << c.qp;
    }

    // Whole sets follow the tables of their slice kind.
    std::vector<CabacContext> set(CABAC_CONTEXT_COUNT);
    // Kind 0 is the intra set and kinds 1 to 3 the sets numbered 0 to 2. Kind 0 passes -1 as the
    // number, so the intra choice must not depend on it.
    for (int kind = 0; kind < 4; ++kind) {
        InitContexts(set.data(), CABAC_CONTEXT_COUNT, kind == 0, kind - 1, 33);
        for (int i = 0; i < CABAC_CONTEXT_COUNT; ++i) {
            // State 63 cannot come from the formula, which ends at 62, so this context is checked
            // apart from the table.
            if (i == CABAC_CTX_END_OF_SLICE) {
                EXPECT_EQ(63, CabacStateOf(set[(size_t)i]));
                EXPECT_EQ(0, CabacMpsOf(set[(size_t)i]));
                continue;
            }
            CabacContext one;
            InitContext(&one, CabacInitMN[kind][i][0], CabacInitMN[kind][i][1], 33);
            ASSERT_EQ(one.packed, set[(size_t)i].packed) << kind << " " << i;
        }
    }
}

// Binarisations over the engine: unary prefixes with per-bin contexts,
// Exp-Golomb suffixes and UEGk, encoded with the encoder above.
TEST(H264Cabac, UnaryExpGolombAndUEGk)
{
    std::mt19937 rng(12);
    const uint8_t mvdInc[5] = {1, 3, 4, 5, 6};
    for (int run = 0; run < 200; ++run) {
        std::vector<CabacContext> contexts(8);
        InitRandomContexts(&rng, &contexts, 20);
        std::vector<int> values;
        for (int i = 0; i < 50; ++i) {
            // Three in four magnitudes are below 20, falling on both sides of the prefix limit of
            // 9; the rest reach 69999 and give long suffixes.
            int magnitude = (rng() % 4) ? (int)(rng() % 20) : (int)(rng() % 70000);
            values.push_back((rng() & 1) ? -magnitude : magnitude);
        }
        ArithmeticEncoder enc;
        enc.Start();
        std::vector<CabacContext> e = contexts;
        for (int v : values) {
            int a = v < 0 ? -v : v;
            // Prefix: min(a, 9) ones in context bins, a 0 when below 9.
            int prefix = a < 9 ? a : 9;
            for (int b = 0; b < prefix; ++b)
                enc.Decision(&e[mvdInc[b < 5 ? b : 4]], 1);
            // A magnitude of 4 is four 1s and a 0. A magnitude of 12 is nine 1s with no closing 0,
            // then 12 - 9 = 3 as the suffix, and 9 itself has a suffix of 0.
            if (a < 9)
                enc.Decision(&e[mvdInc[prefix < 5 ? prefix : 4]], 0);
            else
                enc.ExpGolombBypass(3, (uint32_t)(a - 9));
            // Zero has no sign bin; writing one would shift every value after it.
            if (a)
                enc.Bypass(v < 0);
        }
        enc.Terminate(1);
        GuardedBytes data(enc.Data());
        CabacEngine engine;
        StartArithmeticDecoding(&engine, data.data(), 0, data.size());
        std::vector<CabacContext> d = contexts;
        for (int v : values) {
            int decoded = 0;
            ASSERT_EQ(CABAC_OK, DecodeUEGk(&engine, d.data(), mvdInc, 5, 9, 3, true, 16, &decoded));
            ASSERT_EQ(v, decoded) << run;
        }
        EXPECT_EQ(1, DecodeTerminate(&engine));
        EXPECT_FALSE(CabacEngineFailed(&engine));
    }

    // Capped prefixes: unary bins stop at cMax; an Exp-Golomb prefix longer
    // than its cap is refused and fails the engine.
    ArithmeticEncoder enc;
    enc.Start();
    std::vector<CabacContext> contexts(2);
    InitRandomContexts(&rng, &contexts, 20);
    std::vector<CabacContext> e = contexts;
    const uint8_t inc[2] = {0, 1};
    // The first 1 uses context 0 and the other six use context 1, the order in which the two unary
    // reads below pick their contexts.
    for (int i = 0; i < 7; ++i)
        enc.Decision(&e[i ? 1 : 0], 1);
    for (int i = 0; i < 40; ++i)
        enc.Bypass(1);
    enc.Terminate(1);
    GuardedBytes data(enc.Data());
    CabacEngine engine;
    StartArithmeticDecoding(&engine, data.data(), 0, data.size());
    std::vector<CabacContext> d = contexts;
    // Stops after five 1s without reading a closing 0, leaving two of the seven for the next call.
    EXPECT_EQ(5, DecodeUnaryBins(&engine, d.data(), inc, 2, 5));
    // Moving the contexts on by one makes increment 0 select context 1, the one these two bins
    // were written with.
    EXPECT_EQ(2, DecodeUnaryBins(&engine, d.data() + 1, inc, 1, 10 - 8));  // two more ones, capped
    int value = 0;
    // The 40 bypass 1s go past the limit of 16, so no value is accepted.
    EXPECT_EQ(CABAC_FAILURE, DecodeExpGolombBypass(&engine, 0, 16, &value));
    EXPECT_TRUE(CabacEngineFailed(&engine));
}

}  // namespace
