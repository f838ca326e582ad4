#pragma once
#include <cstdint>

struct H264_DECODER;
struct DataPartition;

// Reading position in one payload. Bit 0 is the most significant bit of
// byte 0.
struct H264BitReader
{
    int32_t bytes_read;      // byte position of the arithmetic decoder and of PCM bytes
    int32_t code_length;     // limit of raw PCM byte reads
    int32_t bit_offset;      // bits consumed from the start of the payload
    int32_t payload_length;  // bytes of the payload that may be read
    uint8_t* streamBuffer;   // owned by a partition, or borrowed by a probe
    int32_t error_flag;
};

// One syntax element being read; the caller keeps it on its stack.
struct SyntaxElementRec
{
    int32_t kind;
    int32_t value1;
    int32_t value2;
    int32_t len;  // code length; for a fixed-length read the bits to read
    int32_t info;
    int32_t context;
    void (*mapping)(int32_t len, int32_t info, int32_t* value1, int32_t* value2);
    void (*reading)(H264_DECODER* decoder, SyntaxElementRec* element, void* engine);
};

// Sets a reader up on a payload of length bytes (already trimmed).
void SetUpBitReader(H264BitReader* reader, const uint8_t* payload, int32_t length);

// u(n): n, or -1 when the read needs a byte at or past the payload end (the
// out value is then not written). n from 0 to 32.
int32_t ReadFixedBits(const uint8_t* payload, int32_t bitOffset, int32_t* value, int32_t length, int32_t n);
int32_t PeekFixedBits(const uint8_t* payload, int32_t bitOffset, int32_t length, int32_t n);

// Exp-Golomb code: its length 2k+1, or -1 when it runs past the payload or
// has 32 or more zero bits before its first 1 bit.
int32_t ReadExpGolombCode(const uint8_t* payload, int32_t bitOffset, int32_t* info, int32_t length);

void MapUnsignedExpGolomb(int32_t len, int32_t info, int32_t* value1, int32_t* value2);
void MapSignedExpGolomb(int32_t len, int32_t info, int32_t* value1, int32_t* value2);

// 1, or -1 with bit_offset unchanged.
int32_t ReadFixedElement(SyntaxElementRec* element, H264BitReader* reader);
int32_t ReadExpGolombElement(SyntaxElementRec* element, H264BitReader* reader);
int32_t ReadElementCavlc(H264_DECODER* decoder, SyntaxElementRec* element, DataPartition* partition);

// Value forms: 0 when the read failed.
uint32_t ReadUEv(H264BitReader* reader);
int32_t ReadSEv(H264BitReader* reader);
uint32_t ReadU(int32_t n, H264BitReader* reader);
uint32_t ReadU1(H264BitReader* reader);

// 1 more data, 0 only the stop bit and alignment bits remain, -8 when the
// offset lies at or past the payload end.
int32_t MoreRbspData(const uint8_t* payload, int32_t bitOffset, int32_t length);

void ClearBitReader(H264BitReader* reader);

// 1 when the payload's first ue(v) (first_mb_in_slice) is 0, else 0.
int32_t IsFirstSliceOfPicture(H264BitReader* reader, const uint8_t* payload, int32_t length);
