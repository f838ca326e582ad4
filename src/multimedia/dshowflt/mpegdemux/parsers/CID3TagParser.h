#pragma once
#include "CCritSec.h"
#include <windows.h>
#include <oleauto.h>

// A counted list of frame ids: four-character ids for ID3v2.3, three for
// ID3v2.2.
struct ID3FrameIdList
{
    LONG nCount;
    const char* const* ppIds;
};

// The ID3 tag of an MPEG audio file and the reading of its text fields: ID3v1
// and ID3v1.1 (the 128 bytes at the end of the file), ID3v2.2 and ID3v2.3. An
// ID3v2.4 tag is kept, but none of its fields can be read (E_NOTIMPL).
//
// The streaming thread rewrites the store while the automation getters read
// it from application threads: every member takes the store's lock (a
// recursive critical section, also offered through Lock / Unlock).
// Size of an ID3v1 tag.
const LONG ID3V1_TAG_BYTES = 128;

class CID3TagParser
{
public:
    CID3TagParser();
    ~CID3TagParser();

    // Store.

    // data begins with a 10-byte ID3v2 header. Keeps version, revision, flags
    // and size, then a copy of the size body bytes: S_OK. When fewer than
    // 10 + size bytes are given the store is cleared: S_FALSE (more data
    // needed); also S_FALSE, the store untouched, for fewer than 10 bytes.
    // E_INVALIDARG when the data does not begin with "ID3", E_OUTOFMEMORY
    // (store cleared) when the copy cannot be made.
    HRESULT SetID3v2Tag(const BYTE* data, LONG length);
    // tag: the last 128 bytes of the file. Only while the store holds no tag:
    // S_FALSE when it does, E_INVALIDARG when the bytes do not begin with
    // "TAG". Keeps version 1, the ID3v1.1 flag, size 125 and a copy of the 125
    // bytes after "TAG"; when the copy cannot be made the size stays 125 with
    // no bytes, and the result is E_OUTOFMEMORY.
    HRESULT SetID3v1Tag(const BYTE* tag, LONG length);
    // Clears all five fields.
    void ClearTag();
    // 0 no tag, 1 ID3v1, else the ID3v2 major version (2, 3, 4 ...).
    LONG GetVersion();
    // The body size: ID3v2 the size from the header, ID3v1 125.
    DWORD GetSize();

    // Reading. The id lists may be null (no ids).

    // Locates one field: *data points into the store's body and stays valid
    // only while the caller holds the lock (Lock / Unlock). S_OK or E_NOTIMPL.
    HRESULT FindFrame(const BYTE** data, LONG* length, int v1Field, const ID3FrameIdList* ids22,
                      const ID3FrameIdList* ids23);
    // FindFrame and the text of what it found: S_OK, E_NOTIMPL, E_OUTOFMEMORY.
    HRESULT GetFrameText(BSTR* text, int v1Field, const ID3FrameIdList* ids22, const ID3FrameIdList* ids23);
    // The text of a comment frame (or of the ID3v1 comment field) located
    // with FindFrame.
    HRESULT GetCommentText(BSTR* text, const BYTE* data, LONG length);
    // FindFrame and GetCommentText under one hold of the lock.
    HRESULT GetCommentFrameText(BSTR* text, int v1Field, const ID3FrameIdList* ids22, const ID3FrameIdList* ids23);

    // The text decoder: encoding 0 ANSI code page, 1 UTF-16 with an optional
    // byte-order mark, 2 UTF-16 big-endian, 3 UTF-8. The caller frees the
    // string (SysFreeString). *text is written only by the allocation.
    static HRESULT TextToBSTR(BSTR* text, int encoding, const BYTE* data, LONG length);
    // 3 when the ID3v1 field reads as UTF-8 (plain ASCII does), else 0.
    static int GetV1TextEncoding(const BYTE* data, LONG length);
    // TRUE when every byte is zero (an empty range is).
    static BOOL IsAllZero(const BYTE* data, LONG length);
    // The body size of the ID3v2 header at header (at least 10 bytes): the
    // four 7-bit bytes from byte 6 on.
    static DWORD ID3v2BodySize(const BYTE* header);

    void Lock();
    void Unlock();

protected:
    LONG m_nID3Version;
    // ID3v2: the header's revision byte; ID3v1: 1 when the tag carries a track
    // number (ID3v1.1).
    LONG m_nID3Revision;
    LONG m_nID3Flags;
    DWORD m_nID3Size;
    BYTE* m_pID3Body;

private:
    HRESULT FindFrameLocked(const BYTE** data, LONG* length, int v1Field, const ID3FrameIdList* ids22,
                            const ID3FrameIdList* ids23);
    HRESULT CommentTextLocked(BSTR* text, const BYTE* data, LONG length);

    CCritSec m_csTag;

    CID3TagParser(const CID3TagParser&) = delete;
    CID3TagParser& operator=(const CID3TagParser&) = delete;
};
