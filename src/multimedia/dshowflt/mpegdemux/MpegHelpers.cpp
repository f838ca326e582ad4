/*
 * Searches bytes, checks CRCs, judges timestamp jumps, unpacks program map entries and handles
 * small memory blocks. The functions keep no state between calls; the only shared data are the CRC
 * tables, which are constant. Both CRC checks compute the value and pass the comparison to
 * Verdict, and the map entry reader takes its fields one after another through TakeBits, which
 * moves the caller's cursor.
 */
#include "MpegHelpers.h"
#include "DescriptorRecords.h"
#include "Trace.h"

#include <cstdlib>
#include <cstring>

namespace {

// Table-driven CRCs, most significant bit first.
struct CrcTables
{
    WORD crc16[256];
    DWORD crc32[256];

    // Entry i is the register after the byte i has been shifted through eight bit steps, so the
    // CRC loops need one lookup per byte. Entry 1 reaches the top bit after seven shifts and
    // becomes the polynomial itself: 0x1021 and 0x04C11DB7.
    constexpr CrcTables() : crc16(), crc32()
    {
        for (int i = 0; i < 256; ++i) {
            DWORD c16 = (DWORD)i << 8;
            DWORD c32 = (DWORD)i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                c16 = (c16 & 0x8000) ? (c16 << 1) ^ 0x1021 : c16 << 1;
                c32 = (c32 & 0x80000000u) ? (c32 << 1) ^ 0x04C11DB7u : c32 << 1;
            }
            // Bits shifted above bit 15 stay in the DWORD but are never tested; the cast drops
            // them.
            crc16[i] = (WORD)c16;
            crc32[i] = c32;
        }
    }
};

constexpr CrcTables kCrc;

int Verdict(bool match)
{
    if (match)
        return 0;
    TracePrintf("CRC error!");
    return 2;
}

}  // namespace

const BYTE* FindBytePattern(const BYTE* data, int length, const BYTE* pattern, int patternLength)
{
    if (!data || !pattern || length <= 0 || patternLength <= 0 || patternLength > length)
        return nullptr;
    // Candidates are the first byte's places with the whole pattern before the end.
    const BYTE* last = data + (length - patternLength);
    const BYTE* p = data;
    while (p <= last) {
        const BYTE* hit = (const BYTE*)memchr(p, pattern[0], (size_t)(last - p) + 1);
        if (!hit)
            return nullptr;
        if (memcmp(hit + 1, pattern + 1, (size_t)patternLength - 1) == 0)
            return hit;
        // Moving on by one byte, not by the pattern length, keeps overlapping candidates.
        p = hit + 1;
    }
    return nullptr;
}

WORD ComputeCRC16(const BYTE* begin, const BYTE* end)
{
    WORD crc = 0xFFFF;
    for (const BYTE* p = begin; p && p < end; ++p)
        crc = (WORD)((crc << 8) ^ kCrc.crc16[((crc >> 8) ^ *p) & 0xFF]);
    return crc;
}

DWORD ComputeCRC32(const BYTE* begin, const BYTE* end)
{
    DWORD crc = 0xFFFFFFFFu;
    for (const BYTE* p = begin; p && p < end; ++p)
        crc = (crc << 8) ^ kCrc.crc32[((crc >> 24) ^ *p) & 0xFF];
    return crc;
}

int CheckCRC16(const BYTE* begin, const BYTE* end, WORD expected)
{
    return Verdict(ComputeCRC16(begin, end) == expected);
}

int CheckCRC32(const BYTE* begin, const BYTE* end, DWORD expected)
{
    return Verdict(ComputeCRC32(begin, end) == expected);
}

// The factor 9 / 1000 turns 100-ns units into 90 kHz ticks: 333667 gives 2997 + 6 = 3003. Five
// such frames are below both time limits, so those decide; at 20000000 (2 s a frame) five frames
// are 900000 ticks and a jump of 200000 is accepted.
BOOL IsPTSGapTooBig(LONGLONG delta, LONGLONG avgTimePerFrame)
{
    // avgTimePerFrame * 9 / 1000 without the overflow of the product.
    LONGLONG frame = avgTimePerFrame / 1000 * 9 + avgTimePerFrame % 1000 * 9 / 1000;
    if (delta > 180000)
        return delta > 5 * frame;
    if (delta < -45000)
        return delta < -5 * frame;
    return FALSE;
}

namespace {

// n bits (n <= 16) most significant first from bit bitPos of *cursor; false
// without moving when fewer than n bits are left.
bool TakeBits(int& bitsLeft, const BYTE*& cursor, int& bitPos, int n, int* value)
{
    if (bitsLeft < n)
        return false;
    int v = 0;
    int left = n;
    while (left > 0) {
        int avail = 8 - bitPos;
        int take = left < avail ? left : avail;
        // Takes the part of the field that lies in this byte: 13 bits from bitPos 3 are the low 5
        // bits of one byte, then all 8 of the next.
        v = (v << take) | ((*cursor >> (avail - take)) & ((1 << take) - 1));
        left -= take;
        bitPos += take;
        if (bitPos == 8) {
            bitPos = 0;
            ++cursor;
        }
    }
    bitsLeft -= n;
    if (value)
        *value = v;
    return true;
}

}  // namespace

// The five fields make 40 bits, so bitPos ends where it began. The bytes 1B E1 00 F0 06 from bit 0
// give streamType 0x1B, pid 0x100 and esInfoLength 6.
int ReadPMTStreamEntry(int& bitsLeft, const BYTE*& cursor, int& bitPos, int& streamType, int& pid, int& esInfoLength)
{
    if (!cursor || bitPos < 0 || bitPos > 7)
        return 2;
    if (!TakeBits(bitsLeft, cursor, bitPos, 8, &streamType))
        return 2;
    if (!TakeBits(bitsLeft, cursor, bitPos, 3, nullptr))
        return 2;
    if (!TakeBits(bitsLeft, cursor, bitPos, 13, &pid))
        return 2;
    if (!TakeBits(bitsLeft, cursor, bitPos, 4, nullptr))
        return 2;
    if (!TakeBits(bitsLeft, cursor, bitPos, 12, &esInfoLength))
        return 2;
    return 0;
}

HRESULT CopyBlob(BYTE*& outData, int& outLength, const BYTE* data, int length)
{
    // The old pointer is overwritten, not freed; a block it held remains the caller's to release.
    outData = nullptr;
    if (!data || length <= 0)
        return E_OUTOFMEMORY;
    BYTE* block = (BYTE*)malloc((size_t)length);
    if (!block)
        return E_OUTOFMEMORY;
    memcpy(block, data, (size_t)length);
    outData = block;
    outLength = length;
    return S_OK;
}

// A length mismatch gives 1 whichever block is longer, so the result tells equality but cannot
// serve as a sort order.
int CompareBlobs(const BYTE* a, int lengthA, const BYTE* b, int lengthB)
{
    if (lengthA != lengthB || (!a) != (!b))
        return 1;
    if (!a || lengthA <= 0)
        return 0;
    int r = memcmp(a, b, (size_t)lengthA);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

ESEntry* FindESEntryByPID(ESEntry* entries, int count, int pid)
{
    for (int i = 0; entries && i < count; ++i) {
        if (entries[i].key == pid)
            return &entries[i];
    }
    return nullptr;
}
