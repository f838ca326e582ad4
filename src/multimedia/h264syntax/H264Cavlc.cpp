/*
 * Decodes the CAVLC syntax elements of a residual block, plus intra prediction modes and the coded
 * block pattern mapping. The code tables are turned at compile time into one read-only lookup
 * pool, which serves coeff_token, total_zeros and run_before; levels are computed from their
 * prefix and suffix instead. Public readers copy the H264BitReader position into a Cursor, decode
 * through it and write the bit position back, so the helpers never touch the reader while a block
 * is in progress. Within a block the order is fixed: coeff_token, trailing-one signs, levels,
 * total_zeros, then the runs, because each step picks its table or suffix length from results
 * before it.
 */
#include "H264Cavlc.h"
#include "H264Tables.h"
#include <cstring>

namespace {

// Decoding lookups, built at compile time from the code tables.
//
// A code of a prefix-free table is z zero bits, a one bit and a suffix. The
// lookup counts the zero bits at the reading position (one count of leading
// zeros of a 32-bit window), and then indexes the row of z by the next m_z
// bits, where m_z is the longest suffix in that row; shorter suffixes fill
// all the entries they prefix. A table may hold one code of zero bits only;
// it is then the longest run of zeros the table knows and gets a row of its
// own, the last one. Windows with more zeros than any row reads land in that
// last row, which holds the all-zero code or no code.

struct CodeIn
{
    // Bits in the code, leading zeros included; bits holds the code right-aligned.
    uint8_t length;
    uint16_t bits;
    uint16_t value;
};

// Capacities of the build-time arrays. Layout writes rows 0 up to and including the last one, so a
// table's last row may be at most 17. The build runs in constant evaluation, where an index beyond
// either array stops compilation.
const int MAX_CODES = 64;
const int MAX_ROWS = 18;

struct CodeList
{
    CodeIn codes[MAX_CODES];
    int count;
};

// Table numbers in the lookup set.
enum VlcTableIndex
{
    VLC_COEFF_TOKEN = 0,         // 6 nC classes
    VLC_TOTAL_ZEROS = 6,         // 15, by TotalCoeff - 1
    VLC_TOTAL_ZEROS_DC420 = 21,  // 3
    VLC_TOTAL_ZEROS_DC422 = 24,  // 7
    VLC_RUN_BEFORE = 31,         // 7, by min(zerosLeft, 7) - 1
    VLC_TABLE_COUNT = 38,
};

// Locates one table inside the shared pool. Row z occupies 1 << suffixBits[z] entries from
// offset[z], and the offsets count from the start of the pool, not of the table.
struct VlcHeader
{
    uint8_t zeroRows;              // index of the last row
    uint8_t suffixBits[MAX_ROWS];  // m_z
    uint16_t offset[MAX_ROWS];     // first entry of each row in the pool
};

struct AllLists
{
    CodeList list[VLC_TABLE_COUNT];
};

// Entries: value << 5 | code length; 0 = no code.
const int ENTRY_LENGTH_BITS = 5;

// A length of 0 marks a combination that has no code, which is left out so that its lookup entries
// stay 0.
constexpr void Add(CodeList& list, const VlcCode& code, int value)
{
    if (code.length == 0)
        return;
    list.codes[list.count].length = code.length;
    list.codes[list.count].bits = code.bits;
    list.codes[list.count].value = (uint16_t)value;
    ++list.count;
}

// Flattens the source tables into one list per VlcTableIndex. A coeff_token value packs trailing
// ones above five bits of TotalCoeff, so 2 trailing ones with 5 coefficients is (2 << 5) | 5 = 69;
// CoeffTokenAt unpacks it the same way.
constexpr AllLists MakeLists()
{
    AllLists all{};
    for (int c = 0; c < 6; ++c)
        for (int t1 = 0; t1 < 4; ++t1)
            for (int tc = 0; tc < 17; ++tc)
                Add(all.list[VLC_COEFF_TOKEN + c], CoeffTokenCodes[c][t1][tc], (t1 << 5) | tc);
    for (int t = 0; t < 15; ++t)
        for (int z = 0; z < 16; ++z)
            Add(all.list[VLC_TOTAL_ZEROS + t], TotalZerosCodes[t][z], z);
    for (int t = 0; t < 3; ++t)
        for (int z = 0; z < 4; ++z)
            Add(all.list[VLC_TOTAL_ZEROS_DC420 + t], TotalZerosChromaDC420Codes[t][z], z);
    for (int t = 0; t < 7; ++t)
        for (int z = 0; z < 8; ++z)
            Add(all.list[VLC_TOTAL_ZEROS_DC422 + t], TotalZerosChromaDC422Codes[t][z], z);
    for (int t = 0; t < 7; ++t)
        for (int r = 0; r < 15; ++r)
            Add(all.list[VLC_RUN_BEFORE + t], RunBeforeCodes[t][r], r);
    return all;
}

// Returns the code's full length when it has no one bit, which is how callers recognise the
// all-zero code.
constexpr int LeadingZeros(const CodeIn& code)
{
    int z = 0;
    while (z < code.length && !((code.bits >> (code.length - 1 - z)) & 1))
        ++z;
    return z;
}

// Row layout of one table; returns the number of entries it needs.
constexpr int Layout(const CodeList& list, VlcHeader& header, int firstEntry)
{
    int allZeroLength = 0;
    int maxZeros = 0;
    for (int i = 0; i < list.count; ++i) {
        int z = LeadingZeros(list.codes[i]);
        if (z == list.codes[i].length)
            allZeroLength = z;
        else if (z + 1 > maxZeros)
            maxZeros = z + 1;
    }
    // With codes 1, 01 and 00 the all-zero length is 2, so rows 0 to 2 exist and row 2 holds 00.
    // With only 1 and 01, maxZeros is also 2, but row 2 then stays empty and catches invalid
    // windows. Either way the last row has no suffix bits and exactly one entry.
    int last = allZeroLength ? allZeroLength : maxZeros;
    header.zeroRows = (uint8_t)last;
    for (int z = 0; z <= last; ++z)
        header.suffixBits[z] = 0;
    for (int i = 0; i < list.count; ++i) {
        int z = LeadingZeros(list.codes[i]);
        if (z < list.codes[i].length && list.codes[i].length - z - 1 > header.suffixBits[z])
            header.suffixBits[z] = (uint8_t)(list.codes[i].length - z - 1);
    }
    int size = 0;
    for (int z = 0; z <= last; ++z) {
        header.offset[z] = (uint16_t)(firstEntry + size);
        size += 1 << header.suffixBits[z];
    }
    return size;
}

// Runs the same layout as BuildSet, in the same table order, just to learn the total: the size
// must be a constant before VlcSet can be instantiated. Offsets are 16-bit, which bounds the pool.
constexpr int PoolSize(const AllLists& all)
{
    int total = 0;
    for (int t = 0; t < VLC_TABLE_COUNT; ++t) {
        VlcHeader header{};
        total += Layout(all.list[t], header, total);
    }
    return total;
}

template <int POOL> struct VlcSet
{
    VlcHeader header[VLC_TABLE_COUNT];
    uint16_t entry[POOL];
};

template <int POOL> constexpr VlcSet<POOL> BuildSet(const AllLists& all)
{
    VlcSet<POOL> set{};
    int total = 0;
    for (int t = 0; t < VLC_TABLE_COUNT; ++t) {
        VlcHeader& header = set.header[t];
        total += Layout(all.list[t], header, total);
        const CodeList& list = all.list[t];
        for (int i = 0; i < list.count; ++i) {
            const CodeIn& code = list.codes[i];
            uint16_t entry = (uint16_t)((code.value << ENTRY_LENGTH_BITS) | code.length);
            int z = LeadingZeros(code);
            // The all-zero code has no one bit and no suffix; the suffix length below would come
            // out as -1.
            if (z == code.length) {
                set.entry[header.offset[z]] = entry;
                continue;
            }
            // A short suffix is repeated over every value of the bits it leaves unused. With 3
            // suffix bits in the row and a code whose suffix is the single bit 1, spare is 2 and
            // entries 4 to 7 of the row all get this code. The mask drops the leading one bit.
            int suffixLength = code.length - z - 1;
            int spare = header.suffixBits[z] - suffixLength;
            int suffix = code.bits & ((1 << suffixLength) - 1);
            for (int k = 0; k < (1 << spare); ++k)
                set.entry[header.offset[z] + (suffix << spare) + k] = entry;
        }
    }
    return set;
}

constexpr AllLists kLists = MakeLists();
constexpr int kPoolSize = PoolSize(kLists);
constexpr VlcSet<kPoolSize> kVlc = BuildSet<kPoolSize>(kLists);

// A reading position over a payload, kept in locals while a block is read.
struct Cursor
{
    const uint8_t* data;
    int32_t length;  // bytes
    int32_t pos;     // bits
};

inline Cursor CursorOf(const H264BitReader* reader)
{
    return {reader->streamBuffer, reader->payload_length, reader->bit_offset};
}

// The 32 bits at the reading position, zeros past the payload.
inline uint32_t Window32(const Cursor& c)
{
    // Eight bytes are loaded so that 32 valid bits remain after shifting out up to 7 bits of the
    // first byte. Near the payload end, or when it is shorter than 8 bytes, the bytes are gathered
    // singly to avoid reading outside the buffer.
    const int32_t bit = c.pos;
    const int32_t byte = bit >> 3;
    uint64_t w = 0;
    if (byte >= 0 && byte <= c.length - 8) {
        memcpy(&w, c.data + byte, 8);
        w = __builtin_bswap64(w);
    } else {
        for (int32_t i = 0; i < 8; ++i) {
            int32_t b = byte + i;
            w = (w << 8) | ((b >= 0 && b < c.length) ? c.data[b] : 0u);
        }
    }
    return (uint32_t)((w << (bit & 7)) >> 32);
}

// Advances past a code of len bits; false when it would pass the payload end.
inline bool Consume(Cursor& c, int32_t len)
{
    // The window pads with zeros, so a code can seem to match beyond the data; this check rejects
    // it. The sum and product are 64-bit because the bit count of a large payload can overflow 32
    // bits. The position is unchanged on failure.
    if (c.pos < 0 || (int64_t)c.pos + len > (int64_t)c.length * 8)
        return false;
    c.pos += len;
    return true;
}

// The builtin is undefined for 0, hence the separate case.
inline int32_t LeadingZeros32(uint32_t w)
{
    return w ? __builtin_clz(w) : 32;
}

// Looks up one code in the given table and advances past it; on failure neither the cursor nor
// value changes. For the window 00101... in a row with 2 suffix bits, z is 2, the shift drops 001,
// and the next bits 01 select the row's entry 1.
inline __attribute__((always_inline)) int32_t DecodeVlc(Cursor& c, int32_t table, int32_t* value)
{
    const uint32_t w = Window32(c);
    const VlcHeader& header = kVlc.header[table];
    int32_t z = LeadingZeros32(w);
    // Keeps longer zero runs inside the table; they land in the last row.
    if (z > header.zeroRows)
        z = header.zeroRows;
    const int32_t m = header.suffixBits[z];
    uint32_t index = header.offset[z];
    // Skipped for m = 0, where the shift by 32 would be undefined.
    if (m)
        index += (w << (z + 1)) >> (32 - m);
    const uint16_t entry = kVlc.entry[index];
    const int32_t len = entry & ((1 << ENTRY_LENGTH_BITS) - 1);
    if (!len || !Consume(c, len))
        return CAVLC_FAILURE;
    *value = entry >> ENTRY_LENGTH_BITS;
    return CAVLC_FOUND;
}

// levelCode of one level_prefix / level_suffix pair (prefix at most 15).
inline __attribute__((always_inline)) int32_t ReadLevelCode(Cursor& c, int32_t suffixLength, int32_t* levelCode)
{
    const uint32_t w = Window32(c);
    const int32_t prefix = LeadingZeros32(w);
    // The longest accepted form is 15 + 1 + 12 = 28 bits, so one 32-bit window always covers
    // prefix and suffix.
    if (prefix > 15)
        return CAVLC_FAILURE;
    // The suffix normally has suffixLength bits, with two escapes. With suffixLength 0, prefix 14
    // takes 4 bits and gives codes 14 to 29; prefix 15 takes 12 bits and, with the extra 15 added
    // below, continues from 30.
    int32_t size = suffixLength;
    if (prefix == 14 && suffixLength == 0)
        size = 4;
    else if (prefix == 15)
        size = 12;
    const uint32_t suffix = size ? (w << (prefix + 1)) >> (32 - size) : 0;
    if (!Consume(c, prefix + 1 + size))
        return CAVLC_FAILURE;
    // With suffixLength 2, the bits 0001 01 have prefix 3 and suffix 1, giving (3 << 2) + 1 = 13,
    // which LevelFromCode turns into -7.
    int32_t code = (prefix << suffixLength) + (int32_t)suffix;
    if (prefix == 15 && suffixLength == 0)
        code += 15;
    *levelCode = code;
    return CAVLC_FOUND;
}

// Even codes are positive and odd ones negative, by rising magnitude: 0, 1, 2, 3 become 1, -1, 2,
// -2. An odd code makes -code - 1 even, so the shift loses nothing.
inline int32_t LevelFromCode(int32_t code)
{
    return (code & 1) ? (-code - 1) >> 1 : (code + 2) >> 1;
}

inline int32_t CoeffTokenAt(Cursor& c, int32_t nC, int32_t* totalCoeff, int32_t* trailingOnes)
{
    int32_t table;
    // The chroma DC markers are matched before the test that refuses other negative values.
    // Otherwise nC selects by range: 0 to 1, 2 to 3, 4 to 7, and 8 or more.
    if (nC == CAVLC_NC_CHROMA_DC_420)
        table = 4;
    else if (nC == CAVLC_NC_CHROMA_DC_422)
        table = 5;
    else if (nC < 0)
        return CAVLC_FAILURE;
    else
        table = nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    int32_t value;
    if (DecodeVlc(c, VLC_COEFF_TOKEN + table, &value) != CAVLC_FOUND)
        return CAVLC_FAILURE;
    *totalCoeff = value & 31;
    *trailingOnes = value >> 5;
    return CAVLC_FOUND;
}

// Valid only while at least one coefficient is present and the block is not full; a full block
// carries no total_zeros and callers must skip the call.
inline int32_t TotalZerosAt(Cursor& c, int32_t totalCoeff, int32_t maxNumCoeff, int32_t* totalZeros)
{
    int32_t table;
    if (maxNumCoeff == 4 && totalCoeff >= 1 && totalCoeff <= 3)
        table = VLC_TOTAL_ZEROS_DC420 + totalCoeff - 1;
    else if (maxNumCoeff == 8 && totalCoeff >= 1 && totalCoeff <= 7)
        table = VLC_TOTAL_ZEROS_DC422 + totalCoeff - 1;
    else if ((maxNumCoeff == 15 || maxNumCoeff == 16) && totalCoeff >= 1 && totalCoeff < maxNumCoeff)
        table = VLC_TOTAL_ZEROS + totalCoeff - 1;
    else
        return CAVLC_FAILURE;
    const int32_t start = c.pos;
    int32_t value;
    if (DecodeVlc(c, table, &value) != CAVLC_FOUND)
        return CAVLC_FAILURE;
    // Blocks of 15 and 16 share tables, so a code can be valid in the table yet too large here:
    // one coefficient in a 15-coefficient block leaves room for 14 zeros, not 15. The cursor goes
    // back to the start of the element.
    if (value > maxNumCoeff - totalCoeff) {
        c.pos = start;
        return CAVLC_FAILURE;
    }
    *totalZeros = value;
    return CAVLC_FOUND;
}

inline int32_t RunBeforeAt(Cursor& c, int32_t zerosLeft, int32_t* runBefore)
{
    if (zerosLeft < 1)
        return CAVLC_FAILURE;
    const int32_t start = c.pos;
    int32_t value;
    if (DecodeVlc(c, VLC_RUN_BEFORE + (zerosLeft < 7 ? zerosLeft : 7) - 1, &value) != CAVLC_FOUND)
        return CAVLC_FAILURE;
    // Keeps the caller's remaining zero count from going negative; the refused code is given back
    // to the cursor.
    if (value > zerosLeft) {
        c.pos = start;
        return CAVLC_FAILURE;
    }
    *runBefore = value;
    return CAVLC_FOUND;
}

// The reader's position after a read through a cursor.
inline int32_t Done(H264BitReader* reader, const Cursor& c, int32_t result)
{
    reader->bit_offset = c.pos;
    return result;
}

}  // namespace

int32_t ReadCoeffToken(H264BitReader* reader, int32_t nC, int32_t* totalCoeff, int32_t* trailingOnes)
{
    Cursor c = CursorOf(reader);
    // The cursor is passed to Done by reference, and its position is read only after the decoding
    // argument has been evaluated, so the advanced position is what gets stored.
    return Done(reader, c, CoeffTokenAt(c, nC, totalCoeff, trailingOnes));
}

int32_t ReadCoeffTokenChromaDC(H264BitReader* reader, int32_t* totalCoeff, int32_t* trailingOnes)
{
    return ReadCoeffToken(reader, CAVLC_NC_CHROMA_DC_420, totalCoeff, trailingOnes);
}

int32_t ReadTotalZeros(H264BitReader* reader, int32_t totalCoeff, int32_t maxNumCoeff, int32_t* totalZeros)
{
    Cursor c = CursorOf(reader);
    return Done(reader, c, TotalZerosAt(c, totalCoeff, maxNumCoeff, totalZeros));
}

int32_t ReadTotalZerosChromaDC(H264BitReader* reader, int32_t totalCoeff, int32_t* totalZeros)
{
    return ReadTotalZeros(reader, totalCoeff, 4, totalZeros);
}

int32_t ReadRunBefore(H264BitReader* reader, int32_t zerosLeft, int32_t* runBefore)
{
    Cursor c = CursorOf(reader);
    return Done(reader, c, RunBeforeAt(c, zerosLeft, runBefore));
}

int32_t ReadLevelVlc0(H264BitReader* reader, int32_t* level)
{
    return ReadLevelVlcN(reader, 0, level);
}

// Reads a single level with suffix length n. The +2 correction for the first level after the
// trailing ones and the adaptation of the suffix length belong to ReadCoeffLevelsAndRuns and are
// not applied here.
int32_t ReadLevelVlcN(H264BitReader* reader, int32_t n, int32_t* level)
{
    if (n < 0 || n > 6)
        return CAVLC_FAILURE;
    Cursor c = CursorOf(reader);
    int32_t code;
    if (ReadLevelCode(c, n, &code) != CAVLC_FOUND)
        return CAVLC_FAILURE;
    *level = LevelFromCode(code);
    return Done(reader, c, CAVLC_FOUND);
}

int32_t ReadIntraPredModeCavlc(H264BitReader* reader, int32_t* value)
{
    Cursor c = CursorOf(reader);
    const uint32_t w = Window32(c);
    const bool predicted = w >> 31;
    // A leading 1 is the whole element and yields -1. Otherwise three bits follow the 0, so 0101
    // yields 5.
    if (!Consume(c, predicted ? 1 : 4))
        return CAVLC_FAILURE;
    *value = predicted ? -1 : (int32_t)((w >> 28) & 7);
    return Done(reader, c, CAVLC_FOUND);
}

// Maps an already decoded codeNum, reading no bits. Formats 1 and 2 use the 48-entry tables, 0 and
// 3 the 16-entry ones; the range checks guard the table index.
int32_t CodedBlockPatternFromCodeNum(uint32_t codeNum, bool intra, int32_t chromaArrayType, int32_t* cbp)
{
    if (chromaArrayType == 1 || chromaArrayType == 2) {
        if (codeNum >= 48)
            return CAVLC_FAILURE;
        *cbp = intra ? CodedBlockPatternIntra[codeNum] : CodedBlockPatternInter[codeNum];
        return CAVLC_FOUND;
    }
    if ((chromaArrayType != 0 && chromaArrayType != 3) || codeNum >= 16)
        return CAVLC_FAILURE;
    *cbp = intra ? CodedBlockPatternIntraMono[codeNum] : CodedBlockPatternInterMono[codeNum];
    return CAVLC_FOUND;
}

// Returns levels and runs with the lowest frequency first, runs[n] being the zeros directly before
// coefficient n. The arrays are filled only once the whole block has decoded, and totalCoeff stays
// 0 on failure.
int32_t ReadCoeffLevelsAndRuns(H264BitReader* reader, int32_t nC, int32_t maxNumCoeff, int32_t levels[16],
                               int32_t runs[16], int32_t* totalCoeff)
{
    *totalCoeff = 0;
    if (maxNumCoeff < 1 || maxNumCoeff > 16)
        return CAVLC_FAILURE;
    // One cursor for the whole block; on a refusal the reader stays where
    // the refused element begins.
    Cursor c = CursorOf(reader);
    int32_t tc, t1;
    if (CoeffTokenAt(c, nC, &tc, &t1) != CAVLC_FOUND || tc > maxNumCoeff)
        return Done(reader, c, CAVLC_FAILURE);
    if (tc == 0)
        return Done(reader, c, CAVLC_FOUND);

    // Levels in reading order: index 0 is the highest frequency.
    int32_t levelVal[16];
    if (t1) {
        const uint32_t w = Window32(c);
        if (!Consume(c, t1))
            return Done(reader, c, CAVLC_FAILURE);
        for (int32_t i = 0; i < t1; ++i)
            levelVal[i] = 1 - (int32_t)((w >> (30 - i)) & 2u);
    }
    // Blocks with many coefficients and fewer than three trailing ones start with a one-bit
    // suffix, as larger levels are likely.
    int32_t suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
    for (int32_t i = t1; i < tc; ++i) {
        int32_t code;
        if (ReadLevelCode(c, suffixLength, &code) != CAVLC_FOUND)
            return Done(reader, c, CAVLC_FAILURE);
        // With fewer than three trailing ones this level cannot be 1 or -1, since it would have
        // been coded as a trailing one. The codes therefore start two later: code 0 becomes 2,
        // which is level 2.
        if (i == t1 && t1 < 3)
            code += 2;
        const int32_t level = LevelFromCode(code);
        levelVal[i] = level;
        // Both steps can apply to one level: starting from 0, a magnitude of 4 first sets the
        // length to 1 and then, exceeding 3, raises it to 2. The later thresholds are 6, 12, 24
        // and 48, and the length stops at 6.
        if (suffixLength == 0)
            suffixLength = 1;
        const int32_t magnitude = level < 0 ? -level : level;
        if (magnitude > (3 << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }

    // When the block is full there are no zeros to place, and nothing is read for them.
    int32_t zerosLeft = 0;
    if (tc < maxNumCoeff && TotalZerosAt(c, tc, maxNumCoeff, &zerosLeft) != CAVLC_FOUND)
        return Done(reader, c, CAVLC_FAILURE);
    int32_t runVal[16];
    // Once no zeros remain, the other runs are 0 without any bits being read. The last
    // coefficient's run is not coded and takes what is left.
    for (int32_t i = 0; i < tc - 1; ++i) {
        int32_t run = 0;
        if (zerosLeft > 0 && RunBeforeAt(c, zerosLeft, &run) != CAVLC_FOUND)
            return Done(reader, c, CAVLC_FAILURE);
        runVal[i] = run;
        zerosLeft -= run;
    }
    runVal[tc - 1] = zerosLeft;

    // Turns reading order round. With 3 coefficients, 3 zeros and runs read as 1 and 0, runVal is
    // 1, 0, 2 and runs becomes 2, 0, 1.
    for (int32_t n = 0; n < tc; ++n) {
        levels[n] = levelVal[tc - 1 - n];
        runs[n] = runVal[tc - 1 - n];
    }
    *totalCoeff = tc;
    return Done(reader, c, CAVLC_FOUND);
}

// Expands the block into coefficient positions. The output is cleared first, so it is all zeros
// when decoding fails or the block is empty.
int32_t ReadResidualBlockCavlc(H264BitReader* reader, int32_t nC, int32_t maxNumCoeff, int32_t coeffLevel[16],
                               int32_t* totalCoeff)
{
    int32_t levels[16], runs[16];
    memset(coeffLevel, 0, 16 * sizeof(int32_t));
    const int32_t result = ReadCoeffLevelsAndRuns(reader, nC, maxNumCoeff, levels, runs, totalCoeff);
    if (result != CAVLC_FOUND)
        return result;
    // Starting at -1 puts a first coefficient with run 0 at index 0. Runs of 2, 0, 1 give
    // positions 2, 3 and 5. The checks on total_zeros and run_before keep k below maxNumCoeff.
    int32_t k = -1;
    for (int32_t n = 0; n < *totalCoeff; ++n) {
        k += runs[n] + 1;
        coeffLevel[k] = levels[n];
    }
    return CAVLC_FOUND;
}
