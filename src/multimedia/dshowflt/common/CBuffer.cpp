/*
 * Implements a byte buffer that doubles as a builder of zero-terminated text on the C-runtime
 * heap. Appends check the new length for overflow, grow the block, write behind the used bytes and
 * raise m_nUsed last. Text appends first drop the counted terminator, write over it and end with a
 * new one, putting the old one back if the text cannot be written. An optional auxiliary buffer of
 * the same type is owned through m_pAux and takes part in Swap and Free.
 */
#include "CBuffer.h"
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

void CrtFree(void* block)
{
    free(block);
}

void* CrtRealloc(void* block, int size)
{
    if (size < 0)
        return nullptr;
    // realloc with size 0 may free the block and return null, which callers would take for a
    // failure that left the old block valid.
    return realloc(block, size ? (size_t)size : 1);
}

// used + n as an int; false when it does not fit.
bool SumFits(int used, int n, int* sum)
{
    // Subtracting keeps the test itself from overflowing, provided used is not negative: with used
    // 2147483640 there is room for 7 more, so n = 8 is refused.
    if (n > INT_MAX - used)
        return false;
    *sum = used + n;
    return true;
}

// A wide length as the text operations take it: -1 means the string's length
// plus its terminator; two bytes of room per character must fit an int.
HRESULT WideLength(const WCHAR* s, int* len)
{
    if (!s)
        return E_POINTER;
    if (*len == -1) {
        size_t n = wcslen(s);
        // Leaves room for the terminator added below, so the length stays within INT_MAX / 2 and
        // callers can double it without overflow.
        if (n >= (size_t)INT_MAX / 2)
            return E_INVALIDARG;
        *len = (int)n + 1;
    }
    if (*len < 0 || *len > INT_MAX / 2)
        return E_INVALIDARG;
    return S_OK;
}

}  // namespace

CBuffer::CBuffer() : CBaseBuffer(CrtFree, CrtRealloc), m_pAux(nullptr) {}

CBuffer::~CBuffer()
{
    // The base destructor calls Free once more, but finds a null pointer by then and frees
    // nothing.
    CBaseBuffer::Free();
    delete m_pAux;
    m_pAux = nullptr;
}

void CBuffer::Free()
{
    CBaseBuffer::Free();
    delete m_pAux;
    m_pAux = nullptr;
}

HRESULT CBuffer::GrowDirect(int size)
{
    if (m_nCapacity >= size)
        return S_OK;
    void* p = m_pfnRealloc ? m_pfnRealloc(m_pData, size) : nullptr;
    if (!p)
        return E_OUTOFMEMORY;
    m_pData = (BYTE*)p;
    m_nCapacity = size;
    return S_OK;
}

HRESULT CBuffer::Append(const BYTE* data, int len)
{
    if (len < 0)
        return E_INVALIDARG;
    if (len == 0)
        return S_OK;
    if (!data)
        return E_POINTER;
    int total;
    if (!SumFits(m_nUsed, len, &total))
        return E_OUTOFMEMORY;
    // The source may lie inside our own block, which growth can move.
    bool inside = m_pData && data >= m_pData && data < m_pData + m_nCapacity;
    ptrdiff_t offset = inside ? data - m_pData : 0;
    // A source that starts inside the block must also end within its capacity, or the copy would
    // read past the allocation.
    if (inside && offset + len > m_nCapacity)
        return E_INVALIDARG;
    HRESULT hr = GrowDirect(total);
    if (FAILED(hr))
        return hr;
    // With 8 bytes used of 8, appending 4 from offset 2 grows the block to 12, perhaps at a new
    // address; the saved offset finds the source again.
    if (inside)
        data = m_pData + offset;
    memmove(m_pData + m_nUsed, data, (size_t)len);
    m_nUsed = total;
    return S_OK;
}

HRESULT CBuffer::AppendAndGet(const BYTE** data, int* len)
{
    if (!data || !len)
        return E_POINTER;
    HRESULT hr = Append(*data, *len);
    if (FAILED(hr))
        return hr;
    *data = m_pData;
    *len = m_nUsed;
    return S_OK;
}

HRESULT CBuffer::Set(const BYTE* data, int len)
{
    if (len < 0)
        return E_INVALIDARG;
    bool inside = data && m_pData && data >= m_pData && data < m_pData + m_nCapacity;
    if (inside && (data - m_pData) + len > m_nCapacity)
        return E_INVALIDARG;
    // Reserve does not move the block when data lies inside it (len fits).
    if (!Reserve(len))
        return E_OUTOFMEMORY;
    if (len > 0) {
        if (data)
            memmove(m_pData, data, (size_t)len);
        else
            memset(m_pData, 0, (size_t)len);
    }
    m_nUsed = len;
    return S_OK;
}

void CBuffer::Clear()
{
    m_nUsed = 0;
}

HRESULT CBuffer::Extend(BYTE** end, int n)
{
    if (n < 0)
        return E_INVALIDARG;
    int total;
    if (!SumFits(m_nUsed, n, &total))
        return E_OUTOFMEMORY;
    if (!Reserve(total))
        return E_OUTOFMEMORY;
    // Computed after Reserve because growth can move the block. It is null when n is 0 and no
    // block exists yet.
    if (end)
        *end = m_pData ? m_pData + m_nUsed : nullptr;
    return S_OK;
}

HRESULT CBuffer::ReserveMore(int n)
{
    return Extend(nullptr, n);
}

HRESULT CBuffer::AppendByte(BYTE b)
{
    HRESULT hr = Extend(nullptr, 1);
    if (FAILED(hr))
        return hr;
    m_pData[m_nUsed++] = b;
    return S_OK;
}

HRESULT CBuffer::Swap(CBuffer* other)
{
    // This rejects a null other before its auxiliary pointer is read below.
    HRESULT hr = CBaseBuffer::Swap(other);
    if (FAILED(hr))
        return hr;
    CBuffer* aux = m_pAux;
    m_pAux = other->m_pAux;
    other->m_pAux = aux;
    return S_OK;
}

HRESULT CBuffer::SetAux(const BYTE* data, int len)
{
    if (len < 0)
        return E_INVALIDARG;
    if (!data || len == 0) {
        delete m_pAux;
        m_pAux = nullptr;
        return S_OK;
    }
    if (!m_pAux) {
        m_pAux = new CBuffer;
        if (!m_pAux)
            return E_OUTOFMEMORY;
    }
    return m_pAux->Set(data, len);
}

HRESULT CBuffer::GetAux(BYTE** data, int* len) const
{
    // The caller gets the auxiliary buffer's own block, not a copy, so a later SetAux or Free can
    // invalidate the pointer.
    if (data)
        *data = m_pAux ? m_pAux->m_pData : nullptr;
    if (len)
        *len = m_pAux ? m_pAux->m_nUsed : 0;
    return S_OK;
}

bool CBuffer::DropTerminator()
{
    // Only the length shrinks. RestoreTerminator can undo this as long as the byte has not been
    // overwritten and m_nUsed has not changed since.
    if (m_nUsed > 0 && m_pData[m_nUsed - 1] == 0) {
        m_nUsed--;
        return true;
    }
    return false;
}

void CBuffer::RestoreTerminator(bool dropped)
{
    if (dropped)
        m_nUsed++;  // the zero byte is still in place
}

void CBuffer::StripTerminator()
{
    DropTerminator();
}

int CBuffer::StripTerminators()
{
    while (DropTerminator()) {}
    return m_nUsed;
}

HRESULT CBuffer::EnsureTerminator()
{
    if (m_nUsed > 0 && m_pData[m_nUsed - 1] == 0)
        return S_OK;
    return AppendByte(0);
}

HRESULT CBuffer::AppendTextChar(char c)
{
    bool dropped = DropTerminator();
    // Room for both bytes is secured before either is written, so a failure can still restore the
    // old terminator.
    HRESULT hr = Extend(nullptr, 2);
    if (FAILED(hr)) {
        RestoreTerminator(dropped);
        return hr;
    }
    m_pData[m_nUsed++] = (BYTE)c;
    m_pData[m_nUsed++] = 0;
    return S_OK;
}

HRESULT CBuffer::AppendFormatted(const char* fmt, ...)
{
    if (!fmt)
        return E_POINTER;
    bool dropped = DropTerminator();
    va_list args;
    va_start(args, fmt);
    // A va_list cannot be read twice, so the measuring pass consumes a copy and the writing pass
    // the original.
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    HRESULT hr = S_OK;
    int total = 0;
    // n excludes the terminator, and INT_MAX is caught first because n + 1 would overflow.
    // Appending "17" to "ab" (3 bytes used, 2 after the drop) gives n = 2 and total = 5.
    if (n < 0)
        hr = E_FAIL;
    else if (n == INT_MAX)
        hr = E_INVALIDARG;
    else if (!SumFits(m_nUsed, n + 1, &total) || !Reserve(total))
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        vsnprintf((char*)m_pData + m_nUsed, (size_t)n + 1, fmt, args);
        m_nUsed = total;
    } else {
        RestoreTerminator(dropped);
    }
    va_end(args);
    return hr;
}

// Arguments must not point into this buffer, since Reserve may move the block and the output
// overwrites it from the front. A formatting error empties the buffer, while a failed growth keeps
// the old text.
HRESULT CBuffer::SetFormatted(const char* fmt, ...)
{
    if (!fmt)
        return E_POINTER;
    va_list args;
    va_start(args, fmt);
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    HRESULT hr = S_OK;
    if (n < 0) {
        m_nUsed = 0;
        hr = E_FAIL;
    } else if (n == INT_MAX || !Reserve(n + 1)) {
        hr = E_OUTOFMEMORY;
    } else {
        vsnprintf((char*)m_pData, (size_t)n + 1, fmt, args);
        m_nUsed = n + 1;
    }
    va_end(args);
    return hr;
}

HRESULT CBuffer::AppendText(const CBaseBuffer& other)
{
    bool dropped = DropTerminator();
    // Read after the terminator was dropped, because other may be this buffer: "ab" appended to
    // itself copies 2 bytes to offset 2, and EnsureTerminator then brings the length to 5.
    int len = other.m_nUsed;
    int total;
    if (len < 0 || !SumFits(m_nUsed, len, &total)) {
        RestoreTerminator(dropped);
        return len < 0 ? E_INVALIDARG : E_OUTOFMEMORY;
    }
    HRESULT hr = GrowDirect(total);
    if (FAILED(hr)) {
        RestoreTerminator(dropped);
        return hr;
    }
    if (len > 0)
        memmove(m_pData + m_nUsed, other.m_pData, (size_t)len);  // other may be *this
    m_nUsed = total;
    return EnsureTerminator();
}

HRESULT CBuffer::AppendWide(const WCHAR* s, int len, UINT codePage)
{
    HRESULT hr = WideLength(s, &len);
    if (FAILED(hr))
        return hr;
    bool dropped = DropTerminator();
    int total;
    if (!SumFits(m_nUsed, 2 * len, &total) || !Reserve(total)) {
        RestoreTerminator(dropped);
        return E_OUTOFMEMORY;
    }
    if (len > 0) {
        // The free capacity bounds the output, so a code page that needs more bytes than are left
        // makes the conversion fail instead of overrunning the block.
        int n =
            WideCharToMultiByte(codePage, 0, s, len, (char*)m_pData + m_nUsed, m_nCapacity - m_nUsed, nullptr, nullptr);
        if (n <= 0) {
            hr = FailureFromLastError();
            // The failed conversion may have written over the dropped zero, so it is stored again
            // before the length counts it.
            if (dropped)
                m_pData[m_nUsed] = 0;
            RestoreTerminator(dropped);
            return hr;
        }
        m_nUsed += n;
    }
    return EnsureTerminator();
}

HRESULT CBuffer::SetFromWide(const WCHAR* s, int len, UINT codePage)
{
    HRESULT hr = WideLength(s, &len);
    if (FAILED(hr))
        return hr;
    if (!Reserve(2 * len))
        return E_OUTOFMEMORY;
    int n = 0;
    if (len > 0) {
        n = WideCharToMultiByte(codePage, 0, s, len, (char*)m_pData, m_nCapacity, nullptr, nullptr);
        if (n <= 0) {
            // The old contents may be partly overwritten by now, so the buffer is emptied.
            m_nUsed = 0;
            return FailureFromLastError();
        }
    }
    m_nUsed = n;
    // With len 0 this leaves a lone terminator.
    return EnsureTerminator();
}

HRESULT CBuffer::ToWide(WCHAR* out, int outLen, UINT codePage) const
{
    if (!out)
        return E_POINTER;
    if (outLen < 0)
        return E_INVALIDARG;
    // An empty buffer leaves out untouched. Otherwise out receives a terminator only if m_nUsed
    // counts one.
    if (m_nUsed == 0)
        return S_OK;
    if (MultiByteToWideChar(codePage, 0, (const char*)m_pData, m_nUsed, out, outLen) <= 0)
        return FailureFromLastError();
    return S_OK;
}

HRESULT CBuffer::ToBSTR(BSTR* out, UINT codePage)
{
    if (!out)
        return E_POINTER;
    HRESULT hr = EnsureTerminator();
    if (FAILED(hr))
        return hr;
    int w = MultiByteToWideChar(codePage, 0, (const char*)m_pData, m_nUsed, nullptr, 0);
    if (w <= 0)
        return FailureFromLastError();
    // w includes the terminator, for which SysAllocStringLen adds its own room: "abc" gives w = 4,
    // a BSTR of 3 characters and space for all 4 in the second conversion.
    BSTR b = SysAllocStringLen(nullptr, (UINT)(w - 1));
    if (!b) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    if (MultiByteToWideChar(codePage, 0, (const char*)m_pData, m_nUsed, b, w) <= 0) {
        // Read before SysFreeString, which could change the last error.
        hr = FailureFromLastError();
        SysFreeString(b);
        *out = nullptr;
        return hr;
    }
    *out = b;
    return S_OK;
}
