/*
 * Reads H.264 syntax elements from a payload, most significant bit first. The lower functions take
 * a buffer and a bit offset and return the bits used or a negative value; the element functions
 * add the reader's position and advance it only after a successful read. ReadUEv, ReadSEv and
 * ReadU wrap these for plain header fields and turn a failure into 0. MoreRbspData tells whether
 * syntax remains before the stop bit.
 */
#include "H264BitReader.h"
#include "H264Decoder.h"
#include "H264Nalu.h"
#include <cstring>

// The payload is not copied, so it must outlive the reader.
void SetUpBitReader(H264BitReader* reader, const uint8_t* payload, int32_t length)
{
    reader->streamBuffer = const_cast<uint8_t*>(payload);
    reader->payload_length = length;
    reader->code_length = length;
    reader->bit_offset = 0;
    reader->bytes_read = 0;
    reader->error_flag = 0;
}

// Writes the value only on success; n = 0 succeeds with 0. In B4 (10110100), three bits from
// offset 2 are 110, giving 6.
static bool ReadBits(const uint8_t* payload, int32_t bitOffset, int32_t length, int32_t n, uint32_t* value)
{
    if (n < 0 || n > 32 || bitOffset < 0)
        return false;
    uint32_t v = 0;
    int32_t byteIndex = bitOffset / 8;
    int32_t bitIndex = 7 - bitOffset % 8;
    for (int32_t i = 0; i < n; ++i) {
        if (byteIndex >= length)
            return false;
        v = (v << 1) | ((payload[byteIndex] >> bitIndex) & 1u);
        if (--bitIndex < 0) {
            bitIndex = 7;
            ++byteIndex;
        }
    }
    *value = v;
    return true;
}

int32_t ReadFixedBits(const uint8_t* payload, int32_t bitOffset, int32_t* value, int32_t length, int32_t n)
{
    uint32_t v;
    if (!ReadBits(payload, bitOffset, length, n, &v))
        return -1;
    *value = (int32_t)v;
    return n;
}

// Up to 31 bits the result is never negative, so -1 clearly means failure.
int32_t PeekFixedBits(const uint8_t* payload, int32_t bitOffset, int32_t length, int32_t n)
{
    uint32_t v;
    if (!ReadBits(payload, bitOffset, length, n, &v))
        return -1;
    return (int32_t)v;
}

int32_t ReadExpGolombCode(const uint8_t* payload, int32_t bitOffset, int32_t* info, int32_t length)
{
    if (bitOffset < 0)
        return -1;
    // Codes of up to 57 bits that lie 8 bytes before the end: from one
    // 64-bit window.
    if (bitOffset / 8 <= length - 8) {
        uint64_t w;
        memcpy(&w, payload + bitOffset / 8, 8);
        // The swap puts the first stream byte at the top on a little-endian host. The shift drops
        // up to 7 bits already read, which leaves 57 valid ones.
        w = __builtin_bswap64(w) << (bitOffset & 7);
        const int32_t zeros = w ? __builtin_clzll(w) : 64;
        // 28 zeros, the marker bit and 28 suffix bits make exactly 57. For 00101 zeros is 2, the
        // suffix 01 gives info 1, and the length is 5. No zeros is a separate case because a shift
        // by 64 is undefined.
        if (zeros <= 28) {
            *info = zeros ? (int32_t)((w << (zeros + 1)) >> (64 - zeros)) : 0;
            return 2 * zeros + 1;
        }
    }
    // Bit by bit near the end of the payload or for longer codes, with a bounds check before each
    // bit.
    int32_t byteIndex = bitOffset / 8;
    int32_t bitIndex = 7 - bitOffset % 8;
    int32_t k = 0;
    for (;;) {
        if (byteIndex >= length)
            return -1;
        int bit = (payload[byteIndex] >> bitIndex) & 1;
        if (--bitIndex < 0) {
            bitIndex = 7;
            ++byteIndex;
        }
        if (bit)
            break;
        // Codes this long lie outside every range the syntax allows.
        if (++k >= 32)
            return -1;
    }
    uint32_t v = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (byteIndex >= length)
            return -1;
        v = (v << 1) | ((payload[byteIndex] >> bitIndex) & 1u);
        if (--bitIndex < 0) {
            bitIndex = 7;
            ++byteIndex;
        }
    }
    *info = (int32_t)v;
    return 2 * k + 1;
}

// The value is 2^k - 1 + info: 00101 has k = 2 and info 1, giving 4. Values above the int32_t
// range come back through the unsigned cast in ReadUEv.
void MapUnsignedExpGolomb(int32_t len, int32_t info, int32_t* value1, int32_t*)
{
    uint32_t k = (uint32_t)(len / 2);
    uint32_t power = k < 32 ? (1u << k) : 0x80000000u;
    *value1 = (int32_t)(power - 1u + (uint32_t)info);
}

void MapSignedExpGolomb(int32_t len, int32_t info, int32_t* value1, int32_t*)
{
    uint32_t k = (uint32_t)(len / 2);
    uint32_t power = k < 32 ? (1u << k) : 0x80000000u;
    // m is the unsigned code number plus one; even values map to positive results, odd ones to
    // zero or negative. For 00101, m is 5 and the result -2.
    uint32_t m = power + (uint32_t)info;
    int32_t half = (int32_t)(m / 2);
    *value1 = (m & 1) ? -half : half;
}

// Here len is an input, the number of bits to read; in ReadExpGolombElement it is a result.
int32_t ReadFixedElement(SyntaxElementRec* element, H264BitReader* reader)
{
    int32_t bits;
    if (ReadFixedBits(reader->streamBuffer, reader->bit_offset, &bits, reader->payload_length, element->len) < 0)
        return -1;
    reader->bit_offset += element->len;
    element->info = bits;
    element->value1 = bits;
    return 1;
}

int32_t ReadExpGolombElement(SyntaxElementRec* element, H264BitReader* reader)
{
    int32_t info = 0;
    int32_t len = ReadExpGolombCode(reader->streamBuffer, reader->bit_offset, &info, reader->payload_length);
    if (len < 0)
        return -1;
    element->len = len;
    element->info = info;
    reader->bit_offset += len;
    // Without a mapping only len and info are filled in.
    if (element->mapping)
        element->mapping(len, info, &element->value1, &element->value2);
    return 1;
}

int32_t ReadElementCavlc(H264_DECODER*, SyntaxElementRec* element, DataPartition* partition)
{
    return ReadExpGolombElement(element, partition->bitstream);
}

// A failed read gives 0, just like a coded 0; a caller that must tell them apart uses
// ReadExpGolombElement.
uint32_t ReadUEv(H264BitReader* reader)
{
    SyntaxElementRec e = {};
    e.mapping = MapUnsignedExpGolomb;
    return ReadExpGolombElement(&e, reader) == 1 ? (uint32_t)e.value1 : 0;
}

int32_t ReadSEv(H264BitReader* reader)
{
    SyntaxElementRec e = {};
    e.mapping = MapSignedExpGolomb;
    return ReadExpGolombElement(&e, reader) == 1 ? e.value1 : 0;
}

uint32_t ReadU(int32_t n, H264BitReader* reader)
{
    SyntaxElementRec e = {};
    e.len = n;
    return ReadFixedElement(&e, reader) == 1 ? (uint32_t)e.value1 : 0;
}

uint32_t ReadU1(H264BitReader* reader)
{
    return ReadU(1, reader);
}

// The answer depends on the stop bit being in the last of the length bytes, since an earlier
// position reports more data without looking further.
int32_t MoreRbspData(const uint8_t* payload, int32_t bitOffset, int32_t length)
{
    if (bitOffset < 0)
        return -8;
    int32_t byteIndex = bitOffset / 8;
    int32_t bitIndex = 7 - bitOffset % 8;
    if (byteIndex >= length)
        return -8;
    if (byteIndex < length - 1)
        return 1;
    uint8_t b = payload[byteIndex];
    if (!((b >> bitIndex) & 1))
        return 1;
    // A set bit is the stop bit only if all bits below it are zero. In A8 (10101000), bit offset 4
    // gives 0, while offset 2 still has 08 below it and gives 1.
    uint8_t below = (uint8_t)(b & ((1u << bitIndex) - 1u));
    return below ? 1 : 0;
}

void ClearBitReader(H264BitReader* reader)
{
    memset(reader, 0, sizeof(*reader));
}

// The payload must begin at the slice header, whose first element is the address of the slice's
// first macroblock. The reader is left just after that element.
int32_t IsFirstSliceOfPicture(H264BitReader* reader, const uint8_t* payload, int32_t length)
{
    SetUpBitReader(reader, payload, RBSPtoSODB(payload, length));
    return ReadUEv(reader) == 0 ? 1 : 0;
}
