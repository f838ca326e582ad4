#pragma once
#include <windows.h>
#include <oleauto.h>
#include <string>
#include <vector>

// Builders for ID3 tag fixtures.
namespace id3 {

typedef std::vector<BYTE> Bytes;

inline Bytes Str(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// An encoding byte of 0 followed by the text.
inline Bytes T(const std::string& s)
{
    Bytes out(1, 0);
    for (char c : s)
        out.push_back((BYTE)c);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An ID3v2.3 frame: four-character id, 32-bit size (the body's unless given),
// two flag bytes, body.
inline Bytes Frame23(const char* id, const Bytes& body, long long size = -1)
{
    unsigned n = size < 0 ? (unsigned)body.size() : (unsigned)size;
    Bytes out(id, id + 4);
    out.push_back((BYTE)(n >> 24));
    out.push_back((BYTE)(n >> 16));
    out.push_back((BYTE)(n >> 8));
    out.push_back((BYTE)n);
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An ID3v2.2 frame: three-character id, 24-bit size, body.
inline Bytes Frame22(const char* id, const Bytes& body)
{
    unsigned n = (unsigned)body.size();
    Bytes out(id, id + 3);
    out.push_back((BYTE)(n >> 16));
    out.push_back((BYTE)(n >> 8));
    out.push_back((BYTE)n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A whole ID3v2 tag: header (major version, size in four 7-bit bytes) and
// body, padded with zeros to the given body size.
inline Bytes Tag(BYTE major, const Bytes& frames, size_t padding = 0)
{
    size_t n = frames.size() + padding;
    Bytes out = {'I',
                 'D',
                 '3',
                 major,
                 0,
                 0,
                 (BYTE)((n >> 21) & 0x7F),
                 (BYTE)((n >> 14) & 0x7F),
                 (BYTE)((n >> 7) & 0x7F),
                 (BYTE)(n & 0x7F)};
    out.insert(out.end(), frames.begin(), frames.end());
    out.resize(out.size() + padding, 0);
    return out;
}

// A 128-byte ID3v1 tag; a track above 0 makes it ID3v1.1.
inline Bytes V1(const Bytes& title, const Bytes& artist, const Bytes& album, const Bytes& year, const Bytes& comment,
                int track, BYTE genre)
{
    Bytes t(128, 0);
    t[0] = 'T';
    t[1] = 'A';
    t[2] = 'G';
    auto put = [&](size_t at, const Bytes& b, size_t max) {
        for (size_t i = 0; i < b.size() && i < max; ++i)
            t[at + i] = b[i];
    };
    put(3, title, 30);
    put(33, artist, 30);
    put(63, album, 30);
    put(93, year, 4);
    put(97, comment, track > 0 ? 28 : 30);
    if (track > 0) {
        t[125] = 0;
        t[126] = (BYTE)track;
    }
    t[127] = genre;
    return t;
}

inline std::wstring Text(BSTR b)
{
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// The text up to its first NUL: the zero bytes that end ID3 strings become
// NUL characters at the end of the strings the store answers.
inline std::wstring Trimmed(BSTR b)
{
    std::wstring s = Text(b);
    size_t nul = s.find(L'\0');
    return nul == std::wstring::npos ? s : s.substr(0, nul);
}

}  // namespace id3
