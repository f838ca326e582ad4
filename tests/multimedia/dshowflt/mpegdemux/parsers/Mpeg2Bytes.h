#pragma once
// Hand-made MPEG-1/2 video syntax for parser tests: headers with chosen
// fields, and pictures with a little slice data.
#include <windows.h>
#include <vector>

namespace mpeg2bytes {

typedef std::vector<BYTE> Bytes;

// Most significant bit first.
class BitWriter
{
public:
    void Put(DWORD value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_nBit == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() |= (BYTE)(0x80 >> m_nBit);
            m_nBit = (m_nBit + 1) & 7;
        }
    }
    // Pads with zero bits to the next byte.
    Bytes Take()
    {
        m_nBit = 0;
        Bytes out;
        out.swap(m_bytes);
        return out;
    }

private:
    Bytes m_bytes;
    int m_nBit = 0;
};

inline void Append(Bytes* to, const Bytes& bytes)
{
    to->insert(to->end(), bytes.begin(), bytes.end());
}

inline Bytes StartCode(BYTE code)
{
    return Bytes{0, 0, 1, code};
}

struct SequenceFields
{
    DWORD width = 720, height = 576;
    DWORD aspect = 2;  // aspect_ratio_information / pel_aspect_ratio
    DWORD frameRateCode = 3;
    DWORD bitRateValue = 0x3FFFF;
    DWORD vbvSize = 112;
    bool intraMatrix = false, nonIntraMatrix = false;
};

inline Bytes SequenceHeader(const SequenceFields& f = SequenceFields())
{
    BitWriter w;
    w.Put(0x000001B3, 32);
    w.Put(f.width, 12);
    w.Put(f.height, 12);
    w.Put(f.aspect, 4);
    w.Put(f.frameRateCode, 4);
    w.Put(f.bitRateValue, 18);
    w.Put(1, 1);
    w.Put(f.vbvSize, 10);
    w.Put(0, 1);
    w.Put(f.intraMatrix, 1);
    for (int i = 0; f.intraMatrix && i < 64; ++i)
        w.Put(16 + i, 8);
    w.Put(f.nonIntraMatrix, 1);
    for (int i = 0; f.nonIntraMatrix && i < 64; ++i)
        w.Put(16, 8);
    return w.Take();
}

struct ExtensionFields
{
    DWORD profileLevel = 0x48;  // Main profile, Main level
    DWORD progressive = 1;
    DWORD hExt = 0, vExt = 0;
    DWORD bitRateExt = 0;
    DWORD frameRateN = 0, frameRateD = 0;
};

inline Bytes SequenceExtension(const ExtensionFields& f = ExtensionFields())
{
    BitWriter w;
    w.Put(0x000001B5, 32);
    w.Put(1, 4);
    w.Put(f.profileLevel, 8);
    w.Put(f.progressive, 1);
    w.Put(1, 2);  // 4:2:0
    w.Put(f.hExt, 2);
    w.Put(f.vExt, 2);
    w.Put(f.bitRateExt, 12);
    w.Put(1, 1);
    w.Put(0, 8);
    w.Put(0, 1);
    w.Put(f.frameRateN, 2);
    w.Put(f.frameRateD, 5);
    return w.Take();
}

inline Bytes DisplayExtension(DWORD width, DWORD height, bool colour = true)
{
    BitWriter w;
    w.Put(0x000001B5, 32);
    w.Put(2, 4);
    w.Put(5, 3);
    w.Put(colour, 1);
    if (colour)
        w.Put(0x010101, 24);
    w.Put(width, 14);
    w.Put(1, 1);
    w.Put(height, 14);
    return w.Take();
}

// An extension of another identifier (5: sequence scalable extension).
inline Bytes OtherExtension(DWORD id)
{
    BitWriter w;
    w.Put(0x000001B5, 32);
    w.Put(id, 4);
    w.Put(0x123, 12);
    return w.Take();
}

inline Bytes UserData(const char* text)
{
    Bytes b = StartCode(0xB2);
    for (const char* p = text; *p; ++p)
        b.push_back((BYTE)*p);
    return b;
}

inline Bytes Gop()
{
    return Bytes{0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
}

// A picture header of type 1 (I), 2 (P) or 3 (B) with its temporal
// reference, then (after the extension, when one is given) one slice of some
// non-zero bytes.
inline Bytes Picture(int type, int sliceBytes = 40, DWORD temporalReference = 0, const Bytes& extension = Bytes())
{
    BitWriter w;
    w.Put(0x00000100, 32);
    w.Put(temporalReference, 10);
    w.Put((DWORD)type, 3);
    w.Put(0xFFFF, 16);
    w.Put(0, 3);
    Bytes b = w.Take();
    Append(&b, extension);
    Append(&b, StartCode(0x01));
    for (int i = 0; i < sliceBytes; ++i)
        b.push_back((BYTE)(0x11 + i % 200));
    return b;
}

// A picture coding extension with picture_structure 1 (top field), 2
// (bottom field) or 3 (frame).
inline Bytes PictureCodingExtension(DWORD structure)
{
    BitWriter w;
    w.Put(0x000001B5, 32);
    w.Put(8, 4);
    w.Put(0xFFFF, 16);  // f_codes
    w.Put(0, 2);        // intra_dc_precision
    w.Put(structure, 2);
    w.Put(0, 10);  // top_field_first .. composite_display_flag
    return w.Take();
}

// A whole MPEG-2 sequence start: header, extension, GOP.
inline Bytes Mpeg2Start(const SequenceFields& s = SequenceFields(), const ExtensionFields& e = ExtensionFields())
{
    Bytes b = SequenceHeader(s);
    Append(&b, SequenceExtension(e));
    return b;
}

}  // namespace mpeg2bytes
