/*
 * Tests the CAVLC readers by three routes: a plain search of the code tables, bit strings worked
 * out by hand, and random blocks that an encoder in the tests writes and the readers take back.
 * The hand-written and random payloads lie in guarded memory, so a read past their end faults
 * instead of passing unnoticed. Besides the values, most checks compare the reader's bit offset,
 * since one wrong length would shift every later element.
 */
#include "H264Cavlc.h"
#include "H264Tables.h"
#include "BitWriter.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Characters other than 0 and 1 are skipped, so spaces can group the bits. The payload is whole
// bytes: 9 bits give 16.
Bytes FromBits(const std::string& bits)
{
    BitWriter w;
    for (char c : bits)
        if (c == '0' || c == '1')
            w.U(1, c == '1');
    return w.Bytes();
}

// A reader over bytes that end right before a no-access page.
struct GuardedReader
{
    explicit GuardedReader(const Bytes& bytes) : guarded(bytes)
    {
        SetUpBitReader(&reader, guarded.data(), guarded.size());
    }
    GuardedBytes guarded;
    H264BitReader reader{};
};

void WriteCode(BitWriter* w, const VlcCode& code)
{
    // A length of 0 marks a table entry without a code. The assertion leaves only this function;
    // the caller goes on, with the test marked as failed.
    ASSERT_NE(0, code.length);
    w->U(code.length, code.bits);
}

// The code of a table that the 32-bit window starts with, found by a plain
// search over the table (-1: none); its value is the table index.
int NaiveMatch(const VlcCode* codes, int count, uint32_t window, int* length)
{
    for (int i = 0; i < count; ++i) {
        // The length is tested first because a shift by 32 is undefined for a 32-bit value. A code
        // of length 3 with bits 010 matches the windows 0x40000000 to 0x5FFFFFFF, which shifted
        // right by 29 give 2.
        if (codes[i].length && (window >> (32 - codes[i].length)) == codes[i].bits) {
            *length = codes[i].length;
            return i;
        }
    }
    return -1;
}

// Every 16-bit start of the payload decodes as the plain search over the
// code table says: the same value and length, or a refusal where no code
// matches.
struct VlcCase
{
    const char* name;
    const VlcCode* codes;
    int count;
    int (*read)(H264BitReader* reader, int index, int* value);  // -10 or 0
    int index;                                                  // table parameter
};

// Folds both outputs into the index that NaiveMatch returns for a table of 17 entries per
// trailing-ones row: 3 trailing ones of 5 coefficients give 3 * 17 + 5 = 56.
int ReadToken(H264BitReader* r, int nC, int* value)
{
    int tc = 0, t1 = 0;
    int result = ReadCoeffToken(r, nC, &tc, &t1);
    *value = t1 * 17 + tc;
    return result;
}
// The third argument is the block size and picks the tables: 16 here, 4 and 8 in the chroma DC
// adapters below.
int ReadZeros(H264BitReader* r, int tc, int* value)
{
    return ReadTotalZeros(r, tc, 16, value);
}
int ReadZerosDc420(H264BitReader* r, int tc, int* value)
{
    return ReadTotalZeros(r, tc, 4, value);
}
int ReadZerosDc422(H264BitReader* r, int tc, int* value)
{
    return ReadTotalZeros(r, tc, 8, value);
}
int ReadRun(H264BitReader* r, int zerosLeft, int* value)
{
    return ReadRunBefore(r, zerosLeft, value);
}

TEST(H264Cavlc, EveryWindowDecodesAsThePlainTableSearch)
{
    std::vector<VlcCase> cases;
    const int nCs[6] = {0, 2, 4, 8, -1, -2};
    for (int c = 0; c < 6; ++c)
        cases.push_back({"coeff_token", &CoeffTokenCodes[c][0][0], 4 * 17, ReadToken, nCs[c]});
    for (int tc = 1; tc <= 15; ++tc)
        cases.push_back({"total_zeros", TotalZerosCodes[tc - 1], 16, ReadZeros, tc});
    for (int tc = 1; tc <= 3; ++tc)
        cases.push_back({"total_zeros 4:2:0", TotalZerosChromaDC420Codes[tc - 1], 4, ReadZerosDc420, tc});
    for (int tc = 1; tc <= 7; ++tc)
        cases.push_back({"total_zeros 4:2:2", TotalZerosChromaDC422Codes[tc - 1], 8, ReadZerosDc422, tc});
    // The seventh row serves every zerosLeft above 6. It is read with 14 so that each of its runs,
    // 0 to 14, fits the zeros left.
    for (int zl = 1; zl <= 7; ++zl)
        cases.push_back({"run_before", RunBeforeCodes[zl - 1], 15, ReadRun, zl < 7 ? zl : 14});

    for (const VlcCase& c : cases) {
        int mismatches = 0;
        for (uint32_t w = 0; w < 0x10000 && mismatches < 5; ++w) {
            // Sixteen zero bits follow the tested ones, matching w << 16 below. No code is longer
            // than 16 bits, so the payload end never cuts one here.
            Bytes bytes = {(uint8_t)(w >> 8), (uint8_t)w, 0, 0};
            H264BitReader r;
            SetUpBitReader(&r, bytes.data(), 4);
            int length = 0;
            int expected = NaiveMatch(c.codes, c.count, w << 16, &length);
            int value = -1;
            int result = c.read(&r, c.index, &value);
            if (expected < 0) {
                mismatches += result != CAVLC_FAILURE;
                EXPECT_EQ(CAVLC_FAILURE, result) << c.name << " " << c.index << " window " << w;
                continue;
            }
            bool same = result == CAVLC_FOUND && value == expected && r.bit_offset == length;
            mismatches += !same;
            EXPECT_TRUE(same) << c.name << " " << c.index << " window " << w << ": value " << value << " for "
                              << expected << ", offset " << r.bit_offset << " for " << length;
        }
    }
}

TEST(H264Cavlc, CoeffTokenCases)
{
    struct Case
    {
        const char* bits;
        int nC;
        int totalCoeff, trailingOnes, length;
    };
    // The nC values sit at the borders of the table classes, such as 1 and 2 or 7 and 8. From 8 on
    // the codes have 6 fixed bits: 111011 is 59, so 59 / 4 + 1 = 15 coefficients and 59 & 3 = 3
    // trailing ones. By that rule 000011 would be one coefficient with three trailing ones, which
    // cannot exist, so it stands for none.
    const Case cases[] = {
        {"1", 0, 0, 0, 1},      {"01", 1, 1, 1, 2},        {"0000 0000 0000 1000", 0, 16, 3, 16},  // the longest codes
        {"11", 2, 0, 0, 2},     {"1111", 7, 0, 0, 4},      {"000011", 8, 0, 0, 6},  // the 6-bit code of no coefficients
        {"000000", 8, 1, 0, 6}, {"111011", 100, 15, 3, 6},                          // (bits / 4) + 1 and bits & 3
        {"01", -1, 0, 0, 2},    {"0000000", -1, 4, 3, 7},  {"1", -2, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Bytes bytes = FromBits(c.bits);
        GuardedReader g(bytes);
        int tc = -1, t1 = -1;
        ASSERT_EQ(CAVLC_FOUND, ReadCoeffToken(&g.reader, c.nC, &tc, &t1)) << c.bits;
        EXPECT_EQ(c.totalCoeff, tc) << c.bits;
        EXPECT_EQ(c.trailingOnes, t1) << c.bits;
        EXPECT_EQ(c.length, g.reader.bit_offset) << c.bits;
    }
    // The 4:2:0 chroma DC reader is nC -1.
    GuardedReader g(FromBits("0000000"));
    int tc = 0, t1 = 0;
    ASSERT_EQ(CAVLC_FOUND, ReadCoeffTokenChromaDC(&g.reader, &tc, &t1));
    EXPECT_EQ(4, tc);
    EXPECT_EQ(3, t1);
}

TEST(H264Cavlc, NcFromTheNeighbours)
{
    // A count matters only when its flag is set: no neighbour gives 0, one gives its own count,
    // two give the average rounded up.
    EXPECT_EQ(0, CavlcNc(false, 7, false, 9));
    EXPECT_EQ(7, CavlcNc(true, 7, false, 9));
    EXPECT_EQ(9, CavlcNc(false, 7, true, 9));
    EXPECT_EQ(8, CavlcNc(true, 7, true, 9));  // (7 + 9 + 1) >> 1
    EXPECT_EQ(2, CavlcNc(true, 1, true, 2));
}

TEST(H264Cavlc, LevelCases)
{
    struct Case
    {
        std::string bits;
        int suffixLength;
        int level, length;
    };
    auto zeros = [](int n) { return std::string((size_t)n, '0'); };
    // Prefix and suffix form a code c; an even c is level c / 2 + 1, an odd one -(c + 1) / 2.
    // Twelve zeros give code 12, level 7. Prefix 14 with suffix 5 gives 19, level -10. Prefix 15
    // starts at 30, so the largest suffix, 4095, gives 4125, level -2063.
    const Case cases[] = {
        {"1", 0, 1, 1},
        {"01", 0, -1, 2},
        {zeros(12) + "1", 0, 7, 13},
        {zeros(13) + "1", 0, -7, 14},
        {zeros(14) + "1" + "0101", 0, -10, 19},  // prefix 14: a 4-bit suffix
        {zeros(14) + "1" + "0000", 0, 8, 19},
        {zeros(15) + "1" + "000000000010", 0, 17, 28},  // prefix 15: a 12-bit suffix
        {zeros(15) + "1" + "111111111111", 0, -2063, 28},
        {"1 0", 1, 1, 2},
        {"1 1", 1, -1, 2},
        {"001 1", 1, -3, 4},
        {"0001 010", 3, 14, 7},                         // (3 << 3) + 2 = 26
        {zeros(14) + "1" + "11", 2, -30, 17},           // (14 << 2) + 3 = 59
        {zeros(15) + "1" + "000000000000", 2, 31, 28},  // (15 << 2) = 60
        {"1 111111", 6, -32, 7},
    };
    for (const Case& c : cases) {
        Bytes bytes = FromBits(c.bits);
        GuardedReader g(bytes);
        int level = 0;
        int result =
            c.suffixLength ? ReadLevelVlcN(&g.reader, c.suffixLength, &level) : ReadLevelVlc0(&g.reader, &level);
        ASSERT_EQ(CAVLC_FOUND, result) << c.bits;
        EXPECT_EQ(c.level, level) << c.bits;
        EXPECT_EQ(c.length, g.reader.bit_offset) << c.bits;
    }
}

TEST(H264Cavlc, IntraPredModeAndCodedBlockPattern)
{
    // A set first bit means no explicit mode and is reported as -1; a clear one is followed by a
    // 3-bit mode. The string holds -1, 5 and 0 in 1 + 4 + 4 = 9 bits.
    GuardedReader g(FromBits("1 0101 0000"));
    int value = 0;
    ASSERT_EQ(CAVLC_FOUND, ReadIntraPredModeCavlc(&g.reader, &value));
    EXPECT_EQ(-1, value);
    ASSERT_EQ(CAVLC_FOUND, ReadIntraPredModeCavlc(&g.reader, &value));
    EXPECT_EQ(5, value);
    ASSERT_EQ(CAVLC_FOUND, ReadIntraPredModeCavlc(&g.reader, &value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(9, g.reader.bit_offset);
    // Seven bits are left in the payload; the next element needs only one.
    ASSERT_EQ(CAVLC_FOUND, ReadIntraPredModeCavlc(&g.reader, &value));
    GuardedReader end(FromBits("0000 000"));
    end.reader.bit_offset = 5;  // three bits left: too few for a remainder
    EXPECT_EQ(CAVLC_FAILURE, ReadIntraPredModeCavlc(&end.reader, &value));
    EXPECT_EQ(5, end.reader.bit_offset);

    int cbp = -1;
    // The bool selects one of two mappings of the same code number. The third argument sets how
    // many code numbers exist: 48 for 1 and 2, 16 for 0 and 3.
    ASSERT_EQ(CAVLC_FOUND, CodedBlockPatternFromCodeNum(0, true, 1, &cbp));
    EXPECT_EQ(47, cbp);
    ASSERT_EQ(CAVLC_FOUND, CodedBlockPatternFromCodeNum(47, false, 1, &cbp));
    EXPECT_EQ(41, cbp);
    ASSERT_EQ(CAVLC_FOUND, CodedBlockPatternFromCodeNum(15, false, 0, &cbp));
    EXPECT_EQ(9, cbp);
    // Code numbers past the table are refused, not wrapped.
    EXPECT_EQ(CAVLC_FAILURE, CodedBlockPatternFromCodeNum(48, true, 1, &cbp));
    EXPECT_EQ(CAVLC_FAILURE, CodedBlockPatternFromCodeNum(50, false, 2, &cbp));
    EXPECT_EQ(CAVLC_FAILURE, CodedBlockPatternFromCodeNum(16, true, 3, &cbp));
    EXPECT_EQ(CAVLC_FAILURE, CodedBlockPatternFromCodeNum(0x80000000u, true, 1, &cbp));
}

// A block written by hand: scan order 0, 3, -1, 0, 0, -1, 1, 0, 1 with nC 0.
TEST(H264Cavlc, HandBuiltBlock)
{
    // The coefficients sit at positions 1, 2, 5, 6 and 8, so 8 + 1 - 5 = 4 zeros lie below the
    // highest. After three trailing ones the level -1 is plain code 1. It raises suffixLength to
    // 1, and level 3, code 4, splits into prefix 2 and suffix 0.
    const char* bits = "0000100"  // coeff_token: TotalCoeff 5, TrailingOnes 3
                       "001"      // trailing ones, highest frequency first: +1 +1 -1
                       "01"       // -1, suffixLength 0
                       "0010"     // 3, suffixLength 1
                       "110"      // total_zeros 4 (TotalCoeff 5)
                       "10"       // run 1, zerosLeft 4
                       "11"       // run 0, zerosLeft 3
                       "01"       // run 2, zerosLeft 3
                       "1";       // run 0, zerosLeft 1; the last run (1) follows
    Bytes bytes = FromBits(bits);
    GuardedReader g(bytes);
    int coeff[16];
    int tc = 0;
    ASSERT_EQ(CAVLC_FOUND, ReadResidualBlockCavlc(&g.reader, 0, 16, coeff, &tc));
    const int expected[16] = {0, 3, -1, 0, 0, -1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(5, tc);
    EXPECT_EQ(std::vector<int>(expected, expected + 16), std::vector<int>(coeff, coeff + 16));
    EXPECT_EQ(26, g.reader.bit_offset);

    g.reader.bit_offset = 0;
    int levels[16], runs[16];
    ASSERT_EQ(CAVLC_FOUND, ReadCoeffLevelsAndRuns(&g.reader, 0, 16, levels, runs, &tc));
    // Levels and runs come in rising scan order, the reverse of the bits, and each run counts the
    // zeros right before its level. Run 1 puts 3 at position 1, and run 2 puts the second -1 at
    // position 5.
    const int expectedLevels[5] = {3, -1, -1, 1, 1};
    const int expectedRuns[5] = {1, 0, 2, 0, 1};
    EXPECT_EQ(std::vector<int>(expectedLevels, expectedLevels + 5), std::vector<int>(levels, levels + 5));
    EXPECT_EQ(std::vector<int>(expectedRuns, expectedRuns + 5), std::vector<int>(runs, runs + 5));
}

// An encoder of residual blocks written from the syntax: coeff_token, the
// trailing-ones signs, the levels with their suffix lengths, total_zeros and
// run_before.
class BlockEncoder
{
public:
    // Gives the first index of CoeffTokenCodes. The negative values are tested first, as they
    // would otherwise fall into the class of nC below 2.
    static int TableClass(int nC)
    {
        if (nC == -1)
            return 4;
        if (nC == -2)
            return 5;
        return nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    }

    static void Encode(BitWriter* w, const std::vector<int>& coeff, int nC, int maxNumCoeff)
    {
        // Non-zero coefficients from the highest frequency down.
        std::vector<int> levels, positions;
        for (int i = maxNumCoeff - 1; i >= 0; --i) {
            if (coeff[(size_t)i]) {
                levels.push_back(coeff[(size_t)i]);
                positions.push_back(i);
            }
        }
        int tc = (int)levels.size();
        int t1 = 0;
        while (t1 < tc && t1 < 3 && abs(levels[(size_t)t1]) == 1)
            ++t1;
        // An empty block is this code alone; the return below also keeps positions[0] from being
        // read when there is none.
        WriteCode(w, CoeffTokenCodes[TableClass(nC)][t1][tc]);
        if (tc == 0)
            return;
        for (int i = 0; i < t1; ++i)
            w->U(1, levels[(size_t)i] < 0);
        // The stream does not state this starting length. Writer and reader both derive it from
        // the two counts in coeff_token, so the rule has to be the same on both sides.
        int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
        for (int i = t1; i < tc; ++i) {
            int level = levels[(size_t)i];
            int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
            // With fewer than three trailing ones the next level cannot be 1 or -1, or it would
            // have been counted among them. Codes 0 and 1 are therefore free, and this level moves
            // down by two: level 2 becomes code 0.
            if (i == t1 && t1 < 3)
                code -= 2;
            WriteLevel(w, code, suffixLength);
            // The order matters: a length of 0 first becomes 1, and only then is the level
            // compared with the threshold. A first level of 4 thus takes the length from 0 to 2,
            // as 4 > 3, while 3 leaves it at 1.
            if (suffixLength == 0)
                suffixLength = 1;
            if (abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6)
                ++suffixLength;
        }
        // Counts the zeros below the highest coefficient. In a full block this is known to be 0,
        // so total_zeros is left out. Blocks of 15 share the tables of 16.
        int totalZeros = positions[0] + 1 - tc;
        if (tc < maxNumCoeff) {
            if (maxNumCoeff == 4)
                WriteCode(w, TotalZerosChromaDC420Codes[tc - 1][totalZeros]);
            else if (maxNumCoeff == 8)
                WriteCode(w, TotalZerosChromaDC422Codes[tc - 1][totalZeros]);
            else
                WriteCode(w, TotalZerosCodes[tc - 1][totalZeros]);
        }
        int zerosLeft = totalZeros;
        // The lowest coefficient gets no run, because the zeros still left all lie below it. Once
        // none are left, the other runs are 0 and are not written either.
        for (int i = 0; i < tc - 1 && zerosLeft > 0; ++i) {
            int run = positions[(size_t)i] - positions[(size_t)i + 1] - 1;
            WriteCode(w, RunBeforeCodes[(zerosLeft < 7 ? zerosLeft : 7) - 1][run]);
            zerosLeft -= run;
        }
    }

    // Writes prefix zeros, a one and size suffix bits for a code that must not be negative. With
    // suffixLength 0, codes up to 13 are prefix only; 19 becomes prefix 14 and suffix 5. With
    // suffixLength 3, code 26 becomes prefix 3 and suffix 2.
    static void WriteLevel(BitWriter* w, int code, int suffixLength)
    {
        int prefix, size, suffix;
        if (suffixLength == 0) {
            if (code < 14) {
                prefix = code;
                size = 0;
                suffix = 0;
            } else if (code < 30) {
                prefix = 14;
                size = 4;
                suffix = code - 14;
            } else {
                prefix = 15;
                size = 12;
                suffix = code - 30;
            }
        } else if (code < (15 << suffixLength)) {
            prefix = code >> suffixLength;
            size = suffixLength;
            suffix = code & ((1 << suffixLength) - 1);
        } else {
            prefix = 15;
            size = 12;
            suffix = code - (15 << suffixLength);
        }
        // The escape suffix has 12 bits. The random levels fit: -2000 has code 3999, and 3999 - 30
        // = 3969 is below 4096.
        ASSERT_LT(suffix, 1 << 12);
        for (int i = 0; i < prefix; ++i)
            w->U(1, 0);
        w->U(1, 1);
        if (size)
            w->U(size, (uint32_t)suffix);
    }
};

TEST(H264Cavlc, RandomBlocksRoundTrip)
{
    std::mt19937 rng(264);
    struct Shape
    {
        int maxNumCoeff;
        int nCLow, nCHigh;
    };
    // An nC from 0 to 16 reaches the first four coeff_token tables; blocks of 4 and 8 use the one
    // nC of their chroma DC table.
    const Shape shapes[] = {{16, 0, 16}, {15, 0, 16}, {4, -1, -1}, {8, -2, -2}};
    for (const Shape& shape : shapes) {
        for (int iteration = 0; iteration < 3000; ++iteration) {
            int nC = shape.nCLow + (int)(rng() % (uint32_t)(shape.nCHigh - shape.nCLow + 1));
            std::vector<int> coeff((size_t)shape.maxNumCoeff, 0);
            // A density of 0 leaves the block empty and 100 fills it, so blocks of a lone
            // coeff_token and blocks without total_zeros can both come up.
            int density = (int)(rng() % 101);
            for (int& c : coeff) {
                if ((int)(rng() % 100) >= density)
                    continue;
                // Half of the magnitudes are 1, for trailing ones; the larger ranges make
                // suffixLength grow and reach the 12-bit escape.
                uint32_t kind = rng() % 10;
                int magnitude = kind < 5   ? 1
                                : kind < 8 ? 2 + (int)(rng() % 6)
                                : kind < 9 ? 1 + (int)(rng() % 100)
                                           : 1 + (int)(rng() % 2000);
                c = (rng() & 1) ? -magnitude : magnitude;
            }
            BitWriter w;
            BlockEncoder::Encode(&w, coeff, nC, shape.maxNumCoeff);
            // Taken before the extra byte is added, so the offset check below shows that the
            // reader stops exactly where the block ends.
            size_t blockBits = w.BitCount();
            w.U(8, 0xA5);  // whatever follows the block
            GuardedReader g(w.Bytes());
            int decoded[16];
            int tc = -1;
            ASSERT_EQ(CAVLC_FOUND, ReadResidualBlockCavlc(&g.reader, nC, shape.maxNumCoeff, decoded, &tc))
                << "block " << iteration << " of " << shape.maxNumCoeff;
            int expectedCount = 0;
            for (int c : coeff)
                expectedCount += c != 0;
            EXPECT_EQ(expectedCount, tc);
            EXPECT_EQ(coeff, std::vector<int>(decoded, decoded + shape.maxNumCoeff)) << iteration;
            for (int i = shape.maxNumCoeff; i < 16; ++i)
                EXPECT_EQ(0, decoded[i]);
            EXPECT_EQ(blockBits, (size_t)g.reader.bit_offset) << iteration;
        }
    }
}

// Values that would place coefficients outside the block, codes of no table
// entry and codes cut by the payload end are refused; the reads stay inside
// the payload, which ends at a no-access page.
TEST(H264Cavlc, RefusesEveryOverrun)
{
    // The refused element follows the bits of `before`; the reader stops
    // right before it (a coeff_token refused for its TotalCoeff is read).
    struct Case
    {
        const char* name;
        std::string before, refused;
        int nC;
        int maxNumCoeff;
    };
    auto code = [](const VlcCode& c) {
        std::string s;
        for (int i = c.length - 1; i >= 0; --i)
            s += ((c.bits >> i) & 1) ? '1' : '0';
        return s;
    };
    // coeff_token of one coefficient that is not a trailing one and its
    // level 2; the same with two coefficients, levels 2 and 1.
    const std::string oneLevel = code(CoeffTokenCodes[0][0][1]) + "1";
    // Level 2 comes first after no trailing ones, so its code is 2 - 2 = 0, a single 1. It raises
    // suffixLength to 1, so level 1, also code 0, is written as 10.
    const std::string twoLevels = code(CoeffTokenCodes[0][0][2]) + "1" + "10";
    // The first six codes exist in their tables but do not fit the block: 15 zeros beside one
    // coefficient need 16 places of 15, and the row for zerosLeft above 6 holds a run of 9 even
    // when 7 zeros are left. The others have too long a prefix, match no code or end too early.
    const Case cases[] = {
        {"TotalCoeff 16 in a 15-coefficient block", code(CoeffTokenCodes[0][3][16]),
         "000"
         "1111111111111",
         0, 15},
        {"TotalCoeff 16 of a larger nC class", code(CoeffTokenCodes[2][3][16]),
         "000"
         "1111111111111",
         5, 15},
        {"total_zeros 15 beside one coefficient of 15", oneLevel, code(TotalZerosCodes[0][15]), 0, 15},
        {"total_zeros 14 beside two coefficients of 15", twoLevels, code(TotalZerosCodes[1][14]), 0, 15},
        {"run_before 9 with 7 zeros left", twoLevels + code(TotalZerosCodes[1][7]), code(RunBeforeCodes[6][9]), 0, 16},
        {"run_before 14 with 13 zeros left", twoLevels + code(TotalZerosCodes[1][13]), code(RunBeforeCodes[6][14]), 0,
         16},
        {"level_prefix 16", code(CoeffTokenCodes[0][0][1]), std::string(16, '0') + "1" + "000000000000", 0, 16},
        {"level_prefix of 32 zeros", code(CoeffTokenCodes[0][0][1]), std::string(40, '0'), 0, 16},
        {"coeff_token of no code", "", std::string(16, '0') + "1", 0, 16},
        {"coeff_token of no code, nC 8", "", "000010", 8, 16},
        {"coeff_token of no code, 4:2:2 DC", "", std::string(16, '0'), -2, 8},
        {"total_zeros of no code", oneLevel, "000000000", 0, 16},
        {"run_before of no code", twoLevels + code(TotalZerosCodes[1][13]), "00000000000", 0, 16},
        {"coeff_token cut by the end", "", "0000 0000 0000 1", 0, 16},  // 0000 0000 0000 1000
        {"trailing ones cut by the end", code(CoeffTokenCodes[0][3][3]), "", 0, 16},
        {"level suffix cut by the end", code(CoeffTokenCodes[0][0][1]), std::string(14, '0') + "1" + "01", 0, 16},
        {"total_zeros cut by the end", oneLevel, "0000001", 0, 16},                            // 0000 0010
        {"run_before cut by the end", twoLevels + code(TotalZerosCodes[1][13]), "01", 0, 16},  // 010
    };
    auto clean = [](const std::string& in) {
        std::string bits;
        for (char b : in)
            if (b == '0' || b == '1')
                bits += b;
        return bits;
    };
    for (const Case& c : cases) {
        // The payload ends right after the given bits: ones in front fill
        // the first byte and are skipped.
        std::string bits = clean(c.before) + clean(c.refused);
        // For 19 bits this is 5, for 16 it is 0. Filling at the front matters: padding behind the
        // bits could complete a code that is meant to be cut.
        size_t skip = (8 - bits.size() % 8) % 8;
        GuardedReader g(FromBits(std::string(skip, '1') + bits));
        g.reader.bit_offset = (int)skip;
        int coeff[16];
        int tc = 0;
        EXPECT_EQ(CAVLC_FAILURE, ReadResidualBlockCavlc(&g.reader, c.nC, c.maxNumCoeff, coeff, &tc)) << c.name;
        // Every refusal returns the same result, so only the offset shows that the intended
        // element was refused and not an earlier one.
        EXPECT_EQ(skip + clean(c.before).size(), (size_t)g.reader.bit_offset) << c.name;
    }
    // The same syntax, complete, decodes.
    const std::string whole[] = {code(CoeffTokenCodes[0][3][3]) + "000" + code(TotalZerosCodes[2][0]),
                                 oneLevel + code(TotalZerosCodes[0][12]),
                                 twoLevels + code(TotalZerosCodes[1][13]) + "010"};
    // A reader that refused everything would pass the cases above. The last string here completes
    // the run_before code that is cut there.
    for (const std::string& bits : whole) {
        GuardedReader g(FromBits(bits));
        int coeff[16];
        int tc = 0;
        EXPECT_EQ(CAVLC_FOUND, ReadResidualBlockCavlc(&g.reader, 0, 16, coeff, &tc)) << bits;
    }
}

TEST(H264Cavlc, ReadersRefuseMisuse)
{
    GuardedReader g(FromBits("1111 1111"));
    int v = 0, t = 0;
    EXPECT_EQ(CAVLC_FAILURE, ReadCoeffToken(&g.reader, -3, &v, &t));
    EXPECT_EQ(CAVLC_FAILURE, ReadTotalZeros(&g.reader, 0, 16, &v));
    // A full block carries no total_zeros, so a count equal to the block size is refused, here and
    // for 4 of 4.
    EXPECT_EQ(CAVLC_FAILURE, ReadTotalZeros(&g.reader, 16, 16, &v));
    EXPECT_EQ(CAVLC_FAILURE, ReadTotalZeros(&g.reader, 4, 4, &v));
    EXPECT_EQ(CAVLC_FAILURE, ReadTotalZeros(&g.reader, 1, 12, &v));
    EXPECT_EQ(CAVLC_FAILURE, ReadRunBefore(&g.reader, 0, &v));
    EXPECT_EQ(CAVLC_FAILURE, ReadLevelVlcN(&g.reader, 7, &v));
    EXPECT_EQ(0, g.reader.bit_offset);
    // A reader whose position lies past its payload reads nothing.
    g.reader.bit_offset = 9;
    EXPECT_EQ(CAVLC_FAILURE, ReadRunBefore(&g.reader, 1, &v));
    EXPECT_EQ(CAVLC_FAILURE, ReadTotalZerosChromaDC(&g.reader, 1, &v));
}

}  // namespace
