#pragma once
#include <windows.h>
#include <strmif.h>

// A media type that owns its format block (CoTaskMemAlloc) and holds one
// reference on pUnk. It adds no data and no virtual operations to
// AM_MEDIA_TYPE, so a MediaType is usable wherever an AM_MEDIA_TYPE is.
// Invariant: pbFormat is null exactly when cbFormat is 0.
class MediaType : public AM_MEDIA_TYPE
{
public:
    // Every field zero, then bFixedSizeSamples TRUE and lSampleSize 1.
    MediaType();
    // As the default constructor, with majortype set.
    explicit MediaType(const GUID* majorType);
    // A copy of source (CopyMediaType); a failure goes to *phr when phr is set.
    explicit MediaType(const AM_MEDIA_TYPE& source, HRESULT* phr = nullptr);
    MediaType(const MediaType& source, HRESULT* phr = nullptr);
    // Frees the format block and releases pUnk.
    ~MediaType();

    // Replace this type by a copy of source; nothing for itself. A format block
    // that cannot be copied is not reported: the type then has none.
    MediaType& operator=(const MediaType& source);
    MediaType& operator=(const AM_MEDIA_TYPE& source);
    // As assignment, but E_OUTOFMEMORY when the format block cannot be copied.
    HRESULT Set(const MediaType& source);

    // Same major type and subtype, and formats that describe the same thing:
    // identical blocks, or video formats that are equivalent
    // (VideoFormatsEquivalent) even when their format types or lengths differ.
    bool operator==(const MediaType& other) const;
    bool operator!=(const MediaType& other) const { return !(*this == other); }

    void SetType(const GUID* majorType);
    void SetSubtype(const GUID* subType);
    void SetFormatType(const GUID* formatType);
    void SetTemporalCompression(BOOL compressed);
    // bFixedSizeSamples FALSE; lSampleSize stays as it is.
    void SetVariableSize();
    // Non-zero: fixed samples of that size. Zero: variable size, lSampleSize kept.
    void SetSampleSize(ULONG size);

    // A format block of len bytes whose contents are undefined. The current
    // block when it already has that length. On allocation failure: null when
    // len is more than cbFormat, else the old block (cbFormat unchanged).
    // len 0 frees the block and returns null.
    BYTE* AllocFormatBuffer(ULONG len);
    // As AllocFormatBuffer, but a new block starts with the first
    // min(len, cbFormat) bytes of the old one.
    BYTE* ReallocFormatBuffer(ULONG len);
    // Makes the block a copy of len bytes of data. When a new block cannot be
    // allocated, FALSE if len exceeds the old block, else data goes into the old
    // block (cbFormat unchanged). FALSE when no block results (len 0, no data).
    BOOL SetFormat(const BYTE* data, ULONG len);
    // Frees the block: cbFormat 0, pbFormat null.
    void ResetFormatBuffer();

    // Back to the default-constructed state (block freed, pUnk released).
    void InitMediaType();
    // lSampleSize for fixed-size samples, else 0.
    ULONG GetSampleSize() const;
    // TRUE when the major type is set.
    BOOL IsValid() const;

private:
    void Clear();
    void TakeFrom(AM_MEDIA_TYPE& other);
    BYTE* ReplaceFormatBuffer(ULONG len, bool keepContents);
};
