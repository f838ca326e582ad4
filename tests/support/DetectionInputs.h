#pragma once
// Inputs for the detection tests: random bytes, and real audio with bytes in
// front of its first frame (junk, an ID3v2 tag).
#include <windows.h>
#include <cstdint>
#include <vector>

namespace detection {

// Bytes of a xorshift32 generator; the same seed gives the same bytes.
inline std::vector<BYTE> RandomBytes(uint32_t seed, size_t length)
{
    std::vector<BYTE> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = (BYTE)(x >> 24);
    }
    return bytes;
}

// junk in front of audio.
inline std::vector<BYTE> Prepended(const std::vector<BYTE>& junk, const std::vector<BYTE>& audio)
{
    std::vector<BYTE> bytes = junk;
    bytes.insert(bytes.end(), audio.begin(), audio.end());
    return bytes;
}

// An ID3v2.3 tag whose body is bodySize bytes (a title frame, then zero
// padding; bodySize at least 32), in front of audio.
inline std::vector<BYTE> WithID3v2Tag(const std::vector<BYTE>& audio, uint32_t bodySize)
{
    std::vector<BYTE> tag = {'I',
                             'D',
                             '3',
                             3,
                             0,
                             0,
                             (BYTE)((bodySize >> 21) & 0x7F),
                             (BYTE)((bodySize >> 14) & 0x7F),
                             (BYTE)((bodySize >> 7) & 0x7F),
                             (BYTE)(bodySize & 0x7F)};
    const BYTE title[] = {'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0, 'T', 'i', 't', 'l', 'e'};
    tag.insert(tag.end(), title, title + sizeof(title));
    tag.resize(10 + bodySize, 0);
    return Prepended(tag, audio);
}

}  // namespace detection
