#pragma once
#include "CBaseBuffer.h"
#include <oleauto.h>

// The growable byte buffer on the C-runtime heap, with byte and text
// operations. Capacity grows to exactly what is asked for and never shrinks
// except through Free. A text is narrow characters followed by exactly one
// terminating zero byte that counts in m_nUsed.
//
// Lengths may come from outside input: a negative length is refused with
// E_INVALIDARG and a used + length that does not fit an int with
// E_OUTOFMEMORY; every failure leaves the buffer as it was.
class CBuffer : public CBaseBuffer
{
public:
    CBuffer();
    ~CBuffer() override;

    // The base's Free, then deletes the auxiliary buffer.
    void Free() override;

    // Bytes. Append, AppendAndGet and AppendText grow through the realloc
    // callback directly; every other operation through the virtual Reserve.
    HRESULT Append(const BYTE* data, int len);
    // Appends *len bytes from *data, then hands back the whole buffer through
    // the same parameters; on failure both stay as they were.
    HRESULT AppendAndGet(const BYTE** data, int* len);
    // Replaces the contents with len bytes (zeros when data is null); data may
    // point into the buffer's own block.
    HRESULT Set(const BYTE* data, int len);
    void Clear();
    // Reserves room for n more bytes and reports where they start; m_nUsed is
    // left for the caller to raise.
    HRESULT Extend(BYTE** end, int n);
    HRESULT ReserveMore(int n);
    HRESULT AppendByte(BYTE b);
    // Exchanges blocks and auxiliary buffers.
    HRESULT Swap(CBuffer* other);
    // With data and len both non-zero: the auxiliary buffer holds a copy;
    // otherwise it is deleted.
    HRESULT SetAux(const BYTE* data, int len);
    HRESULT GetAux(BYTE** data, int* len) const;

    // Text.
    void StripTerminator();
    int StripTerminators();
    HRESULT EnsureTerminator();
    HRESULT AppendTextChar(char c);
    HRESULT AppendFormatted(const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
    HRESULT SetFormatted(const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
    HRESULT AppendText(const CBaseBuffer& other);
    // len -1: the string's length plus its terminator. Two bytes of room are
    // reserved per wide character.
    HRESULT AppendWide(const WCHAR* s, int len, UINT codePage);
    HRESULT SetFromWide(const WCHAR* s, int len, UINT codePage);
    HRESULT ToWide(WCHAR* out, int outLen, UINT codePage) const;
    HRESULT ToBSTR(BSTR* out, UINT codePage);

    CBuffer* m_pAux;

private:
    HRESULT GrowDirect(int size);
    bool DropTerminator();
    void RestoreTerminator(bool dropped);
};
