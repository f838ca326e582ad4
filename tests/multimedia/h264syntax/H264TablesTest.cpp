/*
 * Checks the decoder's constant tables against CSV files, cell by cell, and then against
 * properties that hold without the files: codes are prefix-free with known Kraft sums, mappings
 * are permutations, and thresholds do not fall as the index rises. The second kind of check
 * catches an error that a table and its file might share. Each test loads its files through Load;
 * VLC codes are compared as strings of 0 and 1, where an unused entry and an empty cell are both
 * the empty string.
 */
#include "H264Tables.h"
#include "H264Cabac.h"
#include "H264Sps.h"
#include "H264TablesCsv.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// Most significant bit first, so leading zeros are kept: length 3 with bits 1 gives "001". Length
// 0 gives an empty string, which is how an unused entry matches an empty cell.
std::string CodeString(const VlcCode& code)
{
    std::string s;
    for (int i = code.length - 1; i >= 0; --i)
        s += ((code.bits >> i) & 1) ? '1' : '0';
    return s;
}

CsvTable Load(const char* name)
{
    CsvTable t;
    // A fatal assertion cannot be used in a function that returns a value, so a failed load is
    // reported here and an empty table goes back; a row count assertion in the caller then ends
    // the test.
    EXPECT_TRUE(ReadCsv(name, &t)) << name;
    return t;
}

// Every code of a table as a string; empty entries left out.
std::vector<std::string> Codes(const VlcCode* codes, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        if (codes[i].length)
            out.push_back(CodeString(codes[i]));
    return out;
}

bool PrefixFree(const std::vector<std::string>& codes)
{
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j)
            if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0)
                return false;
    return true;
}

// Kraft sum in units of 2^-16.
uint32_t KraftSum(const std::vector<std::string>& codes)
{
    uint32_t sum = 0;
    for (const std::string& c : codes)
        sum += 1u << (16 - c.size());
    return sum;
}

bool IsPermutation(const uint8_t* values, int n)
{
    std::vector<uint8_t> v(values, values + n);
    // Sorted, a permutation of 0 to n - 1 has each value at its own index; a duplicate or a value
    // out of range breaks this at some position.
    std::sort(v.begin(), v.end());
    for (int i = 0; i < n; ++i)
        if (v[(size_t)i] != i)
            return false;
    return true;
}

// In the order of the first index of CoeffTokenCodes, which the tests use for both.
const char* const kCoeffTokenColumns[6] = {
    "nC_0_to_1", "nC_2_to_3", "nC_4_to_7", "nC_8_or_more", "nC_minus1_chromaDC420", "nC_minus2_chromaDC422"};

TEST(H264Tables, CoeffTokenEqualsCsv)
{
    CsvTable t = Load("coeff_token.csv");
    // Trailing ones run to 3 and cannot exceed the coefficient count of 0 to 16: 17 + 16 + 15 + 14
    // = 62 pairs.
    ASSERT_EQ(62u, t.rows.size());
    int filled[6] = {};
    for (size_t r = 0; r < t.rows.size(); ++r) {
        int t1 = t.Int(r, "TrailingOnes"), tc = t.Int(r, "TotalCoeff");
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(t.Cell(r, kCoeffTokenColumns[c]), CodeString(CoeffTokenCodes[c][t1][tc]))
                << kCoeffTokenColumns[c] << " T1 " << t1 << " TC " << tc;
            // Counts the cells that hold a code. The loop above visits only pairs listed in the
            // file, so a stray code at an impossible pair, such as three trailing ones with one
            // coefficient, shows only when the totals are compared.
            filled[c] += !t.Cell(r, kCoeffTokenColumns[c]).empty();
        }
    }
    // No code beyond those of the file.
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ((size_t)filled[c], Codes(&CoeffTokenCodes[c][0][0], 4 * 17).size()) << kCoeffTokenColumns[c];
}

TEST(H264Tables, TotalZerosAndRunBeforeEqualCsv)
{
    CsvTable tz = Load("total_zeros_4x4.csv");
    ASSERT_EQ(16u, tz.rows.size());
    // All 16 values are compared even where few are possible: with 15 coefficients only 0 and 1
    // can occur, and the other entries must be empty.
    for (int tc = 1; tc <= 15; ++tc)
        for (int z = 0; z < 16; ++z)
            EXPECT_EQ(tz.Cell((size_t)z, "TotalCoeff_" + std::to_string(tc)), CodeString(TotalZerosCodes[tc - 1][z]))
                << "TotalCoeff " << tc << " total_zeros " << z;

    CsvTable dc = Load("total_zeros_chroma_dc.csv");
    for (size_t r = 0; r < dc.rows.size(); ++r) {
        int z = dc.Int(r, "total_zeros");
        bool is420 = dc.Cell(r, "table") == "a_420";
        // A full block has no zeros to code, so the counts stop one short of its size: 3 of 4
        // coefficients for 4:2:0, 7 of 8 for 4:2:2.
        for (int tc = 1; tc <= (is420 ? 3 : 7); ++tc) {
            const VlcCode& code = is420 ? TotalZerosChromaDC420Codes[tc - 1][z] : TotalZerosChromaDC422Codes[tc - 1][z];
            EXPECT_EQ(dc.Cell(r, "TotalCoeff_" + std::to_string(tc)), CodeString(code))
                << dc.Cell(r, "table") << " TotalCoeff " << tc << " total_zeros " << z;
        }
    }

    CsvTable rb = Load("run_before.csv");
    ASSERT_EQ(15u, rb.rows.size());
    for (int zl = 1; zl <= 7; ++zl) {
        // More than six zeros left share one column, held in the table's last row, index 6.
        std::string column = zl < 7 ? "zerosLeft_" + std::to_string(zl) : "zerosLeft_gt6";
        for (int run = 0; run < 15; ++run)
            EXPECT_EQ(rb.Cell((size_t)run, column), CodeString(RunBeforeCodes[zl - 1][run]))
                << column << " run " << run;
    }
}

// The code tables' own structure: prefix-free, and complete (Kraft sum 1)
// or short of completeness by exactly the unused codes.
TEST(H264Tables, VlcTablesArePrefixFreeWithTheirKraftSums)
{
    const uint32_t full = 1u << 16;
    // What is missing from full is the unused code space: full - 8 leaves room for one 13-bit
    // code. The fourth table has 62 codes of 6 bits out of 64 possible, hence full / 64 * 62.
    const uint32_t coeffTokenSums[6] = {full - 2, full - 8, full - 64, full / 64 * 62, full, full - 56};
    for (int c = 0; c < 6; ++c) {
        std::vector<std::string> codes = Codes(&CoeffTokenCodes[c][0][0], 4 * 17);
        EXPECT_TRUE(PrefixFree(codes)) << kCoeffTokenColumns[c];
        EXPECT_EQ(coeffTokenSums[c], KraftSum(codes)) << kCoeffTokenColumns[c];
    }
    for (int tc = 1; tc <= 15; ++tc) {
        std::vector<std::string> codes = Codes(TotalZerosCodes[tc - 1], 16);
        // With tc coefficients in 16 places the zeros run from 0 to 16 - tc, which makes 17 - tc
        // codes.
        EXPECT_EQ((size_t)(17 - tc), codes.size()) << tc;
        EXPECT_TRUE(PrefixFree(codes)) << tc;
        // Only the first table is incomplete, by the space of one 9-bit code: 65536 / 512 = 128.
        EXPECT_EQ(tc == 1 ? full - full / 512 : full, KraftSum(codes)) << tc;
    }
    for (int tc = 1; tc <= 3; ++tc) {
        std::vector<std::string> codes = Codes(TotalZerosChromaDC420Codes[tc - 1], 4);
        EXPECT_EQ((size_t)(5 - tc), codes.size());
        EXPECT_TRUE(PrefixFree(codes));
        EXPECT_EQ(full, KraftSum(codes));
    }
    for (int tc = 1; tc <= 7; ++tc) {
        std::vector<std::string> codes = Codes(TotalZerosChromaDC422Codes[tc - 1], 8);
        EXPECT_EQ((size_t)(9 - tc), codes.size());
        EXPECT_TRUE(PrefixFree(codes));
        EXPECT_EQ(full, KraftSum(codes));
    }
    for (int zl = 1; zl <= 7; ++zl) {
        std::vector<std::string> codes = Codes(RunBeforeCodes[zl - 1], 15);
        // The run can be 0 to zl, so zl + 1 codes; the last table covers runs 0 to 14 and falls
        // short by the space of one 11-bit code.
        EXPECT_EQ((size_t)(zl < 7 ? zl + 1 : 15), codes.size());
        EXPECT_TRUE(PrefixFree(codes));
        EXPECT_EQ(zl < 7 ? full : full - full / 2048, KraftSum(codes)) << zl;
    }
}

TEST(H264Tables, CodedBlockPatternEqualsCsvAndIsAPermutation)
{
    CsvTable t = Load("coded_block_pattern.csv");
    // 16 luma patterns times 3 chroma states; the monochrome tables have only the 16 luma
    // patterns.
    ASSERT_EQ(48u, t.rows.size());
    for (size_t r = 0; r < 48; ++r) {
        int codeNum = t.Int(r, "codeNum");
        // Fatal, because r indexes the tables below in place of codeNum.
        ASSERT_EQ((int)r, codeNum);
        EXPECT_EQ(t.Int(r, "CAT12_Intra4x4_Intra8x8"), CodedBlockPatternIntra[r]) << r;
        EXPECT_EQ(t.Int(r, "CAT12_Inter"), CodedBlockPatternInter[r]) << r;
        if (r < 16) {
            EXPECT_EQ(t.Int(r, "CAT03_Intra4x4_Intra8x8"), CodedBlockPatternIntraMono[r]) << r;
            EXPECT_EQ(t.Int(r, "CAT03_Inter"), CodedBlockPatternInterMono[r]) << r;
        }
    }
    // Each pattern must be reachable through exactly one codeNum, or some macroblocks could not be
    // coded.
    EXPECT_TRUE(IsPermutation(CodedBlockPatternIntra, 48));
    EXPECT_TRUE(IsPermutation(CodedBlockPatternInter, 48));
    EXPECT_TRUE(IsPermutation(CodedBlockPatternIntraMono, 16));
    EXPECT_TRUE(IsPermutation(CodedBlockPatternInterMono, 16));
}

// Diagonal zig-zag of an n x n block, made independently of any table.
std::vector<int> DiagonalZigZag(int n)
{
    std::vector<int> order;
    // An n x n block has 2n - 1 diagonals, 7 for n = 4. Each is walked at its full length d + 1,
    // and positions outside the block are dropped. For n = 4 the order starts 0, 1, 4, 8, 5, 2.
    for (int d = 0; d < 2 * n - 1; ++d) {
        for (int i = 0; i <= d; ++i) {
            // Odd diagonals run down-left from the top, even ones up-right.
            int y = d % 2 ? i : d - i;
            int x = d - y;
            if (x < n && y < n)
                order.push_back(y * n + x);
        }
    }
    return order;
}

TEST(H264Tables, ScansEqualCsvAndTheDiagonalZigZag)
{
    CsvTable t = Load("scans.csv");
    // Frame and field scans of both sizes: 2 * 16 + 2 * 64.
    ASSERT_EQ(160u, t.rows.size());
    for (size_t r = 0; r < t.rows.size(); ++r) {
        bool small = t.Cell(r, "block") == "4x4";
        bool field = t.Cell(r, "scan") == "field";
        int idx = t.Int(r, "idx");
        int n = small ? 4 : 8;
        int raster = t.Int(r, "raster");
        // Checks the file against itself, before its raster position is used to judge the table.
        EXPECT_EQ(raster, t.Int(r, "y") * n + t.Int(r, "x"));
        const uint8_t* scan = small ? (field ? FieldScan4x4 : ZigZag4x4) : (field ? FieldScan8x8 : ZigZag8x8);
        EXPECT_EQ(raster, scan[idx]) << t.Cell(r, "block") << " " << t.Cell(r, "scan") << " " << idx;
    }
    // Only the field scans need this; equality with DiagonalZigZag already proves it for the other
    // two.
    EXPECT_TRUE(IsPermutation(FieldScan4x4, 16));
    EXPECT_TRUE(IsPermutation(FieldScan8x8, 64));
    EXPECT_EQ(DiagonalZigZag(4), std::vector<int>(ZigZag4x4, ZigZag4x4 + 16));
    EXPECT_EQ(DiagonalZigZag(8), std::vector<int>(ZigZag8x8, ZigZag8x8 + 64));
    // The field scan's second position lies below the first.
    EXPECT_EQ(4, FieldScan4x4[1]);
}

TEST(H264Tables, LevelScaleEqualsCsv)
{
    CsvTable t = Load("level_scale.csv");
    ASSERT_EQ(6u, t.rows.size());
    for (int m = 0; m < 6; ++m) {
        for (int pos = 0; pos < 16; ++pos) {
            int x = pos % 4, y = pos / 4;
            // The class depends on the parity of both coordinates: position 0 is v0, position 5
            // (1, 1) is v1, position 1 (1, 0) is v2.
            const char* column = (x % 2 == 0 && y % 2 == 0) ? "v0_pos_even_even"
                                 : (x % 2 && y % 2)         ? "v1_pos_odd_odd"
                                                            : "v2_other";
            EXPECT_EQ(t.Int((size_t)m, column), NormAdjust4x4[m][pos]) << m << " " << pos;
        }
    }
    CsvTable t8 = Load("level_scale_8x8.csv");
    ASSERT_EQ(6u, t8.rows.size());
    for (int m = 0; m < 6; ++m) {
        for (int pos = 0; pos < 64; ++pos) {
            int x = pos % 8, y = pos / 8;
            // The branches sort each position into one of six classes, tested in order with the
            // rest left to 5. As (x, y): (0, 0) is 0, (1, 1) is 1, (2, 2) is 2, (1, 0) is 3, (2,
            // 0) is 4 and (2, 1) is 5.
            int cls;
            if (x % 4 == 0 && y % 4 == 0)
                cls = 0;
            else if (x % 2 && y % 2)
                cls = 1;
            else if (x % 4 == 2 && y % 4 == 2)
                cls = 2;
            else if ((x % 4 == 0 && y % 2) || (x % 2 && y % 4 == 0))
                cls = 3;
            else if ((x % 4 == 0 && y % 4 == 2) || (x % 4 == 2 && y % 4 == 0))
                cls = 4;
            else
                cls = 5;
            EXPECT_EQ(t8.Int((size_t)m, "v" + std::to_string(cls)), NormAdjust8x8[m][pos]) << m << " " << pos;
        }
    }
    CsvTable d = Load("default_scaling_4x4.csv");
    for (size_t r = 0; r < d.rows.size(); ++r) {
        // The file lists the values in zig-zag order while the tables are in raster order: idx 2
        // is compared at raster position 4.
        int raster = ZigZag4x4[d.Int(r, "idx")];
        EXPECT_EQ(d.Int(r, "Default_4x4_Intra"), Default_4x4_Intra[raster]);
        EXPECT_EQ(d.Int(r, "Default_4x4_Inter"), Default_4x4_Inter[raster]);
    }
}

TEST(H264Tables, ChromaQpAndDeblockingEqualCsv)
{
    CsvTable q = Load("qpc.csv");
    ASSERT_EQ(52u, q.rows.size());
    for (size_t r = 0; r < 52; ++r) {
        ASSERT_EQ((int)r, q.Int(r, "qPI"));
        EXPECT_EQ(q.Int(r, "QPC"), ChromaQpTable[r]) << r;
        // Chroma QP equals the index below 30; above that only the file and the next check apply.
        EXPECT_TRUE(r >= 30 || ChromaQpTable[r] == r) << r;
        EXPECT_TRUE(r == 0 || ChromaQpTable[r - 1] <= ChromaQpTable[r]) << r;
    }
    CsvTable ab = Load("deblock_alpha_beta.csv");
    CsvTable tc = Load("deblock_tc0.csv");
    ASSERT_EQ(52u, ab.rows.size());
    ASSERT_EQ(52u, tc.rows.size());
    for (size_t r = 0; r < 52; ++r) {
        int i = ab.Int(r, "indexA_or_indexB");
        EXPECT_EQ(ab.Int(r, "alpha_prime"), DeblockAlpha[i]) << i;
        EXPECT_EQ(ab.Int(r, "beta_prime"), DeblockBeta[i]) << i;
        int a = tc.Int(r, "indexA");
        EXPECT_EQ(tc.Int(r, "tC0_prime_bS1"), DeblockTc0[a][0]) << a;
        EXPECT_EQ(tc.Int(r, "tC0_prime_bS2"), DeblockTc0[a][1]) << a;
        EXPECT_EQ(tc.Int(r, "tC0_prime_bS3"), DeblockTc0[a][2]) << a;
        if (r > 0) {
            EXPECT_LE(DeblockAlpha[r - 1], DeblockAlpha[r]);
            EXPECT_LE(DeblockBeta[r - 1], DeblockBeta[r]);
            for (int b = 0; b < 3; ++b)
                EXPECT_LE(DeblockTc0[r - 1][b], DeblockTc0[r][b]);
        }
        // A stronger boundary never gets a smaller clipping limit.
        EXPECT_LE(DeblockTc0[r][0], DeblockTc0[r][1]);
        EXPECT_LE(DeblockTc0[r][1], DeblockTc0[r][2]);
    }
    // Below indexA 16 the edge filter never acts.
    EXPECT_EQ(0, DeblockAlpha[15]);
    // Pins the first index with a nonzero alpha, so a table shifted by one entry fails here even
    // without the file.
    EXPECT_NE(0, DeblockAlpha[16]);
}

TEST(H264Tables, CabacInitialisationEqualsCsv)
{
    CsvTable t = Load("cabac_init_mn.csv");
    ASSERT_EQ(1024u, t.rows.size());
    const char* const m[4] = {"mI", "m0", "m1", "m2"};
    const char* const n[4] = {"nI", "n0", "n1", "n2"};
    for (size_t r = 0; r < 1024; ++r) {
        int ctx = t.Int(r, "ctxIdx");
        ASSERT_EQ((int)r, ctx);
        for (int k = 0; k < 4; ++k) {
            const std::string& mc = t.Cell(r, m[k]);
            const std::string& nc = t.Cell(r, n[k]);
            // A context without values for a slice type has both cells empty, and the table must
            // then hold 0 for both.
            EXPECT_EQ(mc.empty(), nc.empty());
            EXPECT_EQ(mc.empty() ? 0 : atoi(mc.c_str()), CabacInitMN[k][ctx][0]) << ctx << " " << m[k];
            EXPECT_EQ(nc.empty() ? 0 : atoi(nc.c_str()), CabacInitMN[k][ctx][1]) << ctx << " " << n[k];
        }
    }
}

TEST(H264Tables, ArithmeticTablesEqualCsv)
{
    CsvTable lps = Load("range_tab_lps.csv");
    CsvTable ti = Load("trans_idx.csv");
    ASSERT_EQ(64u, lps.rows.size());
    ASSERT_EQ(64u, ti.rows.size());
    for (size_t s = 0; s < 64; ++s) {
        ASSERT_EQ((int)s, lps.Int(s, "pStateIdx"));
        ASSERT_EQ((int)s, ti.Int(s, "pStateIdx"));
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(lps.Int(s, "qCodIRangeIdx_" + std::to_string(q)), RangeTabLPS[s][q]) << s << " " << q;
            // Rows grow with the range (the last state is 2 throughout);
            // columns do not grow with the state.
            EXPECT_TRUE(q == 0 || RangeTabLPS[s][q - 1] < RangeTabLPS[s][q] || s == 63) << s;
            EXPECT_TRUE(s == 0 || RangeTabLPS[s][q] <= RangeTabLPS[s - 1][q]) << s;
        }
        EXPECT_EQ(ti.Int(s, "transIdxLPS"), TransIdxLPS[s]) << s;
        EXPECT_EQ(ti.Int(s, "transIdxMPS"), TransIdxMPS[s]) << s;
        // A more probable symbol moves one state up and stops at 62; state 63 stays where it is.
        EXPECT_EQ(s < 62 ? s + 1 : s, TransIdxMPS[s]) << s;
        // A less probable symbol never raises the state, so state 0 stays at 0.
        EXPECT_LE(TransIdxLPS[s], s);
        // The engine's packed forms (2 pStateIdx + valMPS), against the
        // files too; an LPS in state 0 flips valMPS.
        for (int mps = 0; mps < 2; ++mps) {
            // State 5 with valMPS 1 packs to 11. The lps array holds 128 packed states for each
            // range index, so range index 2 puts that state at 2 * 128 + 11 = 267.
            const size_t p = 2 * s + (size_t)mps;
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(lps.Int(s, "qCodIRangeIdx_" + std::to_string(q)), CabacTables.lps[128 * q + p]) << p;
            EXPECT_EQ(2 * ti.Int(s, "transIdxMPS") + mps, CabacTables.next[0][p]) << p;
            // next[0] follows a more probable symbol and next[1] a less probable one. In state 0
            // the latter swaps packed values 0 and 1, since the state stays and only valMPS
            // changes.
            EXPECT_EQ(2 * ti.Int(s, "transIdxLPS") + (s == 0 ? 1 - mps : mps), CabacTables.next[1][p]) << p;
        }
    }
}

}  // namespace
