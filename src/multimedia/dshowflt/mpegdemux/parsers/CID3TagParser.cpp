/*
 * Keeps one ID3 tag as a heap copy of its body plus the header fields, and turns its fields into
 * BSTRs. A Set call fills the store. The getters then pick a lookup by version: a fixed offset
 * table for ID3v1, a walk over the frames for ID3v2.2 and 2.3. What is found is a pointer into the
 * stored body, not a copy, so lookup and decoding have to happen under one hold of the lock.
 * Methods ending in Locked expect the caller to hold it already.
 */
#include "CID3TagParser.h"
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct V1Field
{
    LONG offset;
    LONG length;
};

// Offsets into the 125 bytes after "TAG", by field number 1 to 7.
const V1Field kV1Fields[8] = {
    {0, 0},    // no ID3v1 equivalent
    {0, 30},   // title
    {30, 30},  // artist
    {60, 30},  // album
    {90, 4},   // year
    {94, 30},  // comment (28 bytes with the ID3v1.1 flag)
    {123, 1},  // track number, ID3v1.1 only
    {124, 1},  // genre
};

const DWORD kV1BodySize = 125;

// The lengths are compared before the bytes, so memcmp stays inside a short id string and a
// four-character id cannot match a three-byte ID3v2.2 frame id. Null entries in the list are
// skipped.
bool IdMatches(const BYTE* id, LONG idLength, const ID3FrameIdList* ids)
{
    if (!ids || !ids->ppIds)
        return false;
    for (LONG i = 0; i < ids->nCount; ++i) {
        const char* want = ids->ppIds[i];
        if (want && strlen(want) == (size_t)idLength && memcmp(id, want, (size_t)idLength) == 0)
            return true;
    }
    return false;
}

// Walks ID3v2 frames of headerSize-byte headers (id of idLength bytes, then a
// big-endian size of sizeBytes bytes) over body[0 .. size).
HRESULT WalkFrames(const BYTE* body, DWORD size, LONG headerSize, LONG idLength, LONG sizeBytes,
                   const ID3FrameIdList* ids, const BYTE** data, LONG* length)
{
    if (size <= (DWORD)headerSize)
        return E_NOTIMPL;
    DWORD pos = 0;
    // pos never exceeds size, so the unsigned difference cannot wrap. A header with no byte after
    // it is not examined. With 10-byte headers, a frame of size 5 at pos 0 has its data at 10 and
    // the next frame at 15.
    while (size - pos > (DWORD)headerSize) {
        const BYTE* frame = body + pos;
        // The size is built from the most significant byte down: 00 00 01 02 gives 258. The check
        // below adds in 64 bits because a size near 0xFFFFFFFF plus the header would wrap in a
        // DWORD and pass.
        DWORD frameSize = 0;
        for (LONG i = 0; i < sizeBytes; ++i)
            frameSize = (frameSize << 8) | frame[idLength + i];
        // Padding, or a size that leaves the tag, ends the walk.
        if (frameSize == 0 || (ULONGLONG)frameSize + (ULONGLONG)headerSize > (ULONGLONG)(size - pos))
            return E_NOTIMPL;
        if (IdMatches(frame, idLength, ids)) {
            *data = frame + headerSize;
            *length = (LONG)frameSize;
            return S_OK;
        }
        pos += (DWORD)headerSize + frameSize;
    }
    return E_NOTIMPL;
}

}  // namespace

CID3TagParser::CID3TagParser() : m_nID3Version(0), m_nID3Revision(0), m_nID3Flags(0), m_nID3Size(0), m_pID3Body(nullptr)
{}

CID3TagParser::~CID3TagParser()
{
    free(m_pID3Body);
}

void CID3TagParser::Lock()
{
    m_csTag.Lock();
}

void CID3TagParser::Unlock()
{
    m_csTag.Unlock();
}

void CID3TagParser::ClearTag()
{
    Lock();
    free(m_pID3Body);
    m_pID3Body = nullptr;
    m_nID3Version = 0;
    m_nID3Revision = 0;
    m_nID3Flags = 0;
    m_nID3Size = 0;
    Unlock();
}

LONG CID3TagParser::GetVersion()
{
    Lock();
    LONG v = m_nID3Version;
    Unlock();
    return v;
}

DWORD CID3TagParser::GetSize()
{
    Lock();
    DWORD n = m_nID3Size;
    Unlock();
    return n;
}

DWORD CID3TagParser::ID3v2BodySize(const BYTE* header)
{
    // Each byte carries seven bits and its top bit is masked off: 00 00 02 01 gives 2 * 128 + 1 =
    // 257. The 10 header bytes are not part of the result.
    return ((DWORD)(header[6] & 0x7F) << 21) | ((DWORD)(header[7] & 0x7F) << 14) | ((DWORD)(header[8] & 0x7F) << 7) |
           (DWORD)(header[9] & 0x7F);
}

HRESULT CID3TagParser::SetID3v2Tag(const BYTE* data, LONG length)
{
    if (!data)
        return E_POINTER;
    if (length < 10)
        return S_FALSE;
    if (memcmp(data, "ID3", 3) != 0)
        return E_INVALIDARG;
    DWORD size = ID3v2BodySize(data);
    // The old tag is dropped before the length check, so while a new tag is still incomplete the
    // getters find nothing instead of fields of the previous one.
    ClearTag();
    if ((ULONGLONG)size + 10 > (ULONGLONG)length)
        return S_FALSE;
    BYTE* body = nullptr;
    if (size > 0) {
        body = (BYTE*)malloc(size);
        if (!body)
            return E_OUTOFMEMORY;
        memcpy(body, data + 10, size);
    }
    Lock();
    // The lock was free between ClearTag and here, so another thread may have stored an ID3v1 tag
    // meanwhile. Its body is released before the pointer is replaced.
    free(m_pID3Body);
    m_pID3Body = body;
    m_nID3Version = data[3];
    m_nID3Revision = data[4];
    m_nID3Flags = data[5];
    m_nID3Size = size;
    Unlock();
    return S_OK;
}

HRESULT CID3TagParser::SetID3v1Tag(const BYTE* tag, LONG length)
{
    if (!tag)
        return E_POINTER;
    if (length != 128 || memcmp(tag, "TAG", 3) != 0)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    Lock();
    // A tag that is already stored wins. ID3v1 data never replaces an ID3v2 tag unless ClearTag
    // runs first.
    if (m_nID3Version != 0) {
        Unlock();
        return S_FALSE;
    }
    m_nID3Version = 1;
    // The comment field covers bytes 97 to 126 of the tag. A zero at 125 followed by a nonzero
    // byte at 126 marks ID3v1.1, where 126 is the track number. Less the three bytes of "TAG",
    // that is offset 123 in the field table.
    m_nID3Revision = (tag[125] == 0 && tag[126] != 0) ? 1 : 0;
    m_nID3Flags = 0;
    m_nID3Size = kV1BodySize;
    m_pID3Body = (BYTE*)malloc(kV1BodySize);
    if (m_pID3Body)
        memcpy(m_pID3Body, tag + 3, kV1BodySize);
    else
        hr = E_OUTOFMEMORY;
    Unlock();
    return hr;
}

HRESULT CID3TagParser::FindFrame(const BYTE** data, LONG* length, int v1Field, const ID3FrameIdList* ids22,
                                 const ID3FrameIdList* ids23)
{
    if (!data || !length)
        return E_POINTER;
    Lock();
    HRESULT hr = FindFrameLocked(data, length, v1Field, ids22, ids23);
    Unlock();
    return hr;
}

// The caller holds the lock and keeps it for as long as it uses *data. Neither output is written
// unless the result is S_OK.
HRESULT CID3TagParser::FindFrameLocked(const BYTE** data, LONG* length, int v1Field, const ID3FrameIdList* ids22,
                                       const ID3FrameIdList* ids23)
{
    if (!m_pID3Body || m_nID3Size == 0)
        return E_NOTIMPL;
    switch (m_nID3Version) {
    case 3: return WalkFrames(m_pID3Body, m_nID3Size, 10, 4, 4, ids23, data, length);
    case 2: return WalkFrames(m_pID3Body, m_nID3Size, 6, 3, 3, ids22, data, length);
    case 1: {
        if (v1Field < 1 || v1Field > 7 || m_nID3Size < kV1BodySize)
            return E_NOTIMPL;
        // In ID3v1.1 the comment ends at 94 + 28 = 122, which leaves out the zero marker and the
        // track number. Without the flag those two bytes are comment text, so field 6 does not
        // exist.
        bool v11 = m_nID3Revision != 0;
        if (v1Field == 6 && !v11)
            return E_NOTIMPL;
        *data = m_pID3Body + kV1Fields[v1Field].offset;
        *length = (v1Field == 5 && v11) ? 28 : kV1Fields[v1Field].length;
        return S_OK;
    }
    default:
        // ID3v2.4 and anything unknown.
        return E_NOTIMPL;
    }
}

HRESULT CID3TagParser::GetFrameText(BSTR* text, int v1Field, const ID3FrameIdList* ids22, const ID3FrameIdList* ids23)
{
    if (!text)
        return E_POINTER;
    Lock();
    const BYTE* data = nullptr;
    LONG length = 0;
    HRESULT hr = FindFrameLocked(&data, &length, v1Field, ids22, ids23);
    if (SUCCEEDED(hr)) {
        // ID3v1 fields have no encoding byte, so the encoding is detected from the bytes. In an
        // ID3v2 frame a first byte of 0 or 1 is the encoding and is removed; any other first byte
        // is decoded as text in the ANSI code page.
        if (m_nID3Version == 1)
            hr = TextToBSTR(text, GetV1TextEncoding(data, length), data, length);
        else if (length > 1 && data[0] < 2)
            hr = TextToBSTR(text, data[0], data + 1, length - 1);
        else
            hr = TextToBSTR(text, 0, data, length);
    }
    Unlock();
    return hr;
}

HRESULT CID3TagParser::GetCommentText(BSTR* text, const BYTE* data, LONG length)
{
    if (!text)
        return E_POINTER;
    Lock();
    HRESULT hr = CommentTextLocked(text, data, length);
    Unlock();
    return hr;
}

HRESULT CID3TagParser::GetCommentFrameText(BSTR* text, int v1Field, const ID3FrameIdList* ids22,
                                           const ID3FrameIdList* ids23)
{
    if (!text)
        return E_POINTER;
    Lock();
    const BYTE* data = nullptr;
    LONG length = 0;
    HRESULT hr = FindFrameLocked(&data, &length, v1Field, ids22, ids23);
    if (SUCCEEDED(hr))
        hr = CommentTextLocked(text, data, length);
    Unlock();
    return hr;
}

HRESULT CID3TagParser::CommentTextLocked(BSTR* text, const BYTE* data, LONG length)
{
    if (!m_pID3Body || m_nID3Version == 0 || !data || length <= 0)
        return E_NOTIMPL;
    if (m_nID3Version == 1)
        return TextToBSTR(text, GetV1TextEncoding(data, length), data, length);
    int encoding = 0;
    if (data[0] < 2) {
        encoding = data[0];
        ++data;
        --length;
    }
    // Three bytes are the language code, so at least one more is needed. This also keeps last from
    // pointing in front of rest.
    if (length <= 3)
        return E_NOTIMPL;
    // Language code, then the short content description and its terminator.
    const BYTE* rest = data + 3;
    LONG n = length - 3;
    const BYTE* last = rest + n - 1;
    const BYTE* textStart = rest;
    // Stepping by two keeps to whole characters: in 41 00 00 01 the zeros at offsets 1 and 2
    // belong to different characters and do not end the description.
    if (encoding == 1) {
        // A UTF-16 description ends at an aligned pair of zero bytes.
        for (const BYTE* p = rest; p + 1 <= last; p += 2) {
            if (p[0] == 0 && p[1] == 0) {
                if (p + 2 <= last)
                    textStart = p + 2;
                break;
            }
        }
    } else {
        const BYTE* z = static_cast<const BYTE*>(memchr(rest, 0, (size_t)n));
        // For "a", 0, "Hi" the zero is at offset 1 and the text starts at 2. Further zeros are
        // skipped, but never past the last byte, so at least one byte remains. Without a
        // terminator the whole rest is the text.
        if (z && z != last) {
            const BYTE* p = z + 1;
            while (p < last && *p == 0)
                ++p;
            textStart = p;
        }
    }
    return TextToBSTR(text, encoding, textStart, (LONG)(rest + n - textStart));
}

HRESULT CID3TagParser::TextToBSTR(BSTR* text, int encoding, const BYTE* data, LONG length)
{
    if (!text)
        return E_POINTER;
    if (!data || length <= 0)
        return E_NOTIMPL;
    if (encoding == 0 || encoding == 3) {
        // Only leading zeros are removed, and a field of nothing but zeros counts as absent. Zeros
        // behind the text are converted too, so a padded ID3v1 title gives a BSTR whose length
        // includes them.
        while (length > 0 && *data == 0) {
            ++data;
            --length;
        }
        if (length == 0)
            return E_NOTIMPL;
        UINT cp = encoding == 0 ? CP_ACP : CP_UTF8;
        int n = MultiByteToWideChar(cp, 0, (LPCSTR)data, length, nullptr, 0);
        if (n <= 0)
            return E_NOTIMPL;
        BSTR b = SysAllocStringLen(nullptr, (UINT)n);
        if (!b)
            return E_OUTOFMEMORY;
        MultiByteToWideChar(cp, 0, (LPCSTR)data, length, b, n);
        *text = b;
        return S_OK;
    }
    bool bigEndian = encoding == 2;
    // A byte-order mark overrides the byte order implied by encoding and is left out of the
    // string.
    if (length > 2 && data[0] == 0xFF && data[1] == 0xFE) {
        bigEndian = false;
        data += 2;
        length -= 2;
    } else if (length > 2 && data[0] == 0xFE && data[1] == 0xFF) {
        bigEndian = true;
        data += 2;
        length -= 2;
    }
    if (length < 2)
        return E_NOTIMPL;
    // An odd last byte is dropped: 5 bytes give 2 characters.
    UINT n = (UINT)length / 2;
    BSTR b = SysAllocStringLen(nullptr, n);
    if (!b)
        return E_OUTOFMEMORY;
    for (UINT i = 0; i < n; ++i) {
        BYTE lo = bigEndian ? data[2 * i + 1] : data[2 * i];
        BYTE hi = bigEndian ? data[2 * i] : data[2 * i + 1];
        b[i] = (WCHAR)(lo | (hi << 8));
    }
    *text = b;
    return S_OK;
}

// Decodes the field as UTF-8, encodes it again and compares. Malformed input comes back as the
// replacement character, so it differs: "A", E9 returns as 41 EF BF BD, and the result is 0.
// Failed allocations also give 0, the ANSI code page.
int CID3TagParser::GetV1TextEncoding(const BYTE* data, LONG length)
{
    if (!data || length <= 0 || length > INT_MAX / 4)
        return 0;
    WCHAR* wide = (WCHAR*)malloc((size_t)length * sizeof(WCHAR));
    if (!wide)
        return 0;
    int result = 0;
    // One WCHAR per input byte is enough, since UTF-8 never decodes to more UTF-16 units than it
    // has bytes.
    int n = MultiByteToWideChar(CP_UTF8, 0, (LPCSTR)data, length, wide, length);
    if (n > 0) {
        // The length limit above keeps this product within int. Many replacement characters, three
        // bytes each, may not fit; the conversion then returns 0 and the field is treated as ANSI.
        int capacity = 2 * length;
        char* back = (char*)malloc((size_t)capacity);
        if (back) {
            int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, back, capacity, nullptr, nullptr);
            if (m > 0) {
                LONG common = m < length ? m : length;
                if (memcmp(back, data, (size_t)common) == 0) {
                    // The sides may differ in length only by zero bytes. With equal lengths the
                    // range is empty, which IsAllZero accepts.
                    bool surplusZero = m > length ? IsAllZero((const BYTE*)back + length, m - length)
                                                  : IsAllZero(data + m, length - m);
                    if (surplusZero)
                        result = 3;
                }
            }
            free(back);
        }
    }
    free(wide);
    return result;
}

BOOL CID3TagParser::IsAllZero(const BYTE* data, LONG length)
{
    for (LONG i = 0; i < length; ++i) {
        if (data[i] != 0)
            return FALSE;
    }
    return TRUE;
}
