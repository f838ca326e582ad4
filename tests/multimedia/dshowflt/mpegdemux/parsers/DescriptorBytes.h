/*
 * Builds MPEG-2 and MPEG-4 descriptors as byte vectors. BitWriter packs the bit fields, and Mpeg4
 * and Mpeg2 put tag and length before a finished body. Nested descriptors are therefore built from
 * the inside out, each result being passed as the inner part of the next.
 */
#pragma once
#include <windows.h>
#include <vector>

// Builders for descriptor fixtures.
typedef std::vector<BYTE> Bytes;

// Most-significant-bit-first bit writer.
class BitWriter
{
public:
    // n may exceed 64: the value then supplies the low 64 bits, zeros above.
    BitWriter& Put(unsigned long long value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            // Shifting a 64-bit value by 64 or more is undefined, hence the test on i.
            int bit = i < 64 ? (int)((value >> i) & 1) : 0;
            if (m_nBit == 0)
                m_bytes.push_back(0);
            if (bit)
                m_bytes.back() |= (BYTE)(0x80 >> m_nBit);
            m_nBit = (m_nBit + 1) & 7;
        }
        return *this;
    }
    BitWriter& Append(const Bytes& b)
    {
        for (BYTE x : b)
            Put(x, 8);
        return *this;
    }
    // With two bytes and m_nBit 3, five bits are still free: 16 - 5 = 11.
    int BitCount() const { return (int)m_bytes.size() * 8 - (m_nBit ? 8 - m_nBit : 0); }
    const Bytes& Data() const { return m_bytes; }

private:
    Bytes m_bytes;
    // Bits used in the last byte; 0 means the next bit starts a new one.
    int m_nBit = 0;
};

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An MPEG-4 descriptor: tag, expandable size (in sizeBytes bytes, 0 for the
// shortest), body.
inline Bytes Mpeg4(BYTE tag, const Bytes& body, int sizeBytes = 0)
{
    size_t size = body.size();
    if (sizeBytes == 0) {
        sizeBytes = 1;
        while (sizeBytes < 4 && (size >> (7 * sizeBytes)) != 0)
            ++sizeBytes;
    }
    Bytes out = {tag};
    // Seven bits per byte, the top bit set on all but the last: size 200 gives 0x81 0x48. Size 5
    // forced to four bytes gives 0x80 0x80 0x80 0x05.
    for (int i = sizeBytes - 1; i >= 0; --i)
        out.push_back((BYTE)(((size >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An MPEG-2 descriptor: tag, 8-bit length, body.
inline Bytes Mpeg2(BYTE tag, const Bytes& body)
{
    // The body may have at most 255 bytes.
    Bytes out = {tag, (BYTE)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes DecoderSpecificInfo(const Bytes& info)
{
    return Mpeg4(5, info);
}

inline Bytes DecoderConfig(BYTE objectType, BYTE streamType, const Bytes& inner)
{
    BitWriter w;
    // The fields add up to 104 bits, so inner starts on a byte boundary.
    w.Put(objectType, 8).Put(streamType, 6).Put(0, 1).Put(1, 1).Put(0x1000, 24).Put(128000, 32).Put(96000, 32);
    return Mpeg4(4, Cat({w.Data(), inner}));
}

inline Bytes SLConfigPredefined(BYTE predefined, const Bytes& tail = {})
{
    return Mpeg4(6, Cat({{predefined}, tail}));
}

inline Bytes ESDescriptor(WORD esId, const Bytes& inner)
{
    Bytes body = {(BYTE)(esId >> 8), (BYTE)esId, 0x00};
    return Mpeg4(3, Cat({body, inner}));
}

// InitialObjectDescriptor without URL, five profile-level bytes.
inline Bytes InitialObjectDescriptor(const Bytes& inner)
{
    Bytes body = {0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF};
    return Mpeg4(2, Cat({body, inner}));
}

inline Bytes ObjectDescriptor(WORD id, const Bytes& inner)
{
    BitWriter w;
    // Put keeps the low ten bits of id: 1 gives 0x00 0x5F.
    w.Put(id, 10).Put(0, 1).Put(0x1F, 5);
    return Mpeg4(1, Cat({w.Data(), inner}));
}

// IOD_descriptor (MPEG-2 tag 29): Scope_of_IOD_label, IOD_label, the IOD.
inline Bytes IODDescriptor(const Bytes& iod)
{
    return Mpeg2(29, Cat({{0x10, 0x01}, iod}));
}
