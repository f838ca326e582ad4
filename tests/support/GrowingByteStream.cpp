/*
 * Hands out bytes of m_data from m_position up to m_visible, the end that a test moves. Read lets
 * the simulated writer advance first, then clips the request to that end and moves the position
 * on. Position, visible end and counters are shared between threads, so the methods that touch
 * them hold m_cs through a Hold. The setters keep m_visible within m_data.size(), the bound the
 * copy in Read relies on.
 */
#include "GrowingByteStream.h"

#include <cstring>

namespace {
// Enters on construction and leaves on destruction, so the early returns in Read and Seek release
// the lock too.
struct Hold
{
    CRITICAL_SECTION* cs;
    explicit Hold(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
    ~Hold() { LeaveCriticalSection(cs); }
};
}  // namespace

GrowingByteStream::GrowingByteStream(const std::vector<BYTE>& data, size_t visible)
      : m_data(data), m_visible(visible < data.size() ? visible : data.size())
{
    InitializeCriticalSection(&m_cs);
}

GrowingByteStream::~GrowingByteStream()
{
    DeleteCriticalSection(&m_cs);
}

void GrowingByteStream::SetVisible(size_t visible)
{
    // m_position is left alone: after a cut it may lie past the visible end, where Read gives 0
    // bytes and IsEndOfStream answers TRUE.
    Hold h(&m_cs);
    m_visible = visible < m_data.size() ? visible : m_data.size();
}

size_t GrowingByteStream::Visible()
{
    Hold h(&m_cs);
    return m_visible;
}

void GrowingByteStream::SetData(const std::vector<BYTE>& data)
{
    Hold h(&m_cs);
    m_data = data;
    if (m_visible > m_data.size())
        m_visible = m_data.size();
}

void GrowingByteStream::SetGrowthPerRead(size_t bytes)
{
    Hold h(&m_cs);
    m_nGrowthPerRead = bytes;
}

void GrowingByteStream::SetUnknownLength(bool unknown)
{
    Hold h(&m_cs);
    m_bUnknownLength = unknown;
}

LONG GrowingByteStream::Reads()
{
    Hold h(&m_cs);
    return m_nReads;
}

void GrowingByteStream::ResetReads()
{
    Hold h(&m_cs);
    m_nReads = 0;
}

LONG GrowingByteStream::ShortReads()
{
    Hold h(&m_cs);
    return m_nShortReads;
}

STDMETHODIMP GrowingByteStream::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFByteStream)) {
        *ppv = static_cast<IMFByteStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) GrowingByteStream::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) GrowingByteStream::Release()
{
    // The count is kept in a local because the object is gone by the return once it reaches 0.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

STDMETHODIMP GrowingByteStream::GetCapabilities(DWORD* caps)
{
    if (!caps)
        return E_POINTER;
    *caps = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::GetLength(QWORD* length)
{
    if (!length)
        return E_POINTER;
    Hold h(&m_cs);
    *length = m_bUnknownLength ? (QWORD)-1 : (QWORD)m_visible;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::GetCurrentPosition(QWORD* position)
{
    Hold h(&m_cs);
    *position = m_position;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::SetCurrentPosition(QWORD position)
{
    Hold h(&m_cs);
    m_position = position;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::IsEndOfStream(BOOL* end)
{
    Hold h(&m_cs);
    *end = m_position >= m_visible;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::Read(BYTE* buffer, ULONG length, ULONG* read)
{
    Hold h(&m_cs);
    ++m_nReads;
    *read = 0;
    // With 100 bytes of data, 40 visible and a growth of 50, two reads see 90 and then 100 bytes.
    if (m_nGrowthPerRead) {
        m_visible += m_nGrowthPerRead;
        if (m_visible > m_data.size())
            m_visible = m_data.size();
    }
    if (m_position >= m_visible) {
        if (m_visible < m_data.size())
            ++m_nShortReads;
        return S_OK;
    }
    const QWORD left = m_visible - m_position;
    const ULONG n = length < left ? length : (ULONG)left;
    // At position 30 with 40 bytes visible, a request for 20 yields 10; it counts as short if the
    // data holds 100 bytes, but not if it ends at 40.
    if (n < length && m_visible < m_data.size())
        ++m_nShortReads;
    memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    *read = n;
    return S_OK;
}

STDMETHODIMP GrowingByteStream::Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD, QWORD* position)
{
    Hold h(&m_cs);
    if (origin != msoBegin && origin != msoCurrent)
        return E_INVALIDARG;
    const LONGLONG base = origin == msoCurrent ? (LONGLONG)m_position : 0;
    // From position 30 an offset of -40 fails and leaves the position as it was; a target past the
    // visible end is accepted.
    if (base + offset < 0)
        return E_INVALIDARG;
    m_position = (QWORD)(base + offset);
    if (position)
        *position = m_position;
    return S_OK;
}
