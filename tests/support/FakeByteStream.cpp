/*
 * Serves a byte vector as a readable, seekable stream. Read and Seek share m_position. Each Read,
 * GetLength and Flush is counted before its failure switch is consulted, so failed calls show in
 * the counters too, while a failing Read leaves the position alone.
 */
#include "FakeByteStream.h"

#include <cstring>

FakeByteStream::FakeByteStream(const std::vector<BYTE>& bytes) : m_bytes(bytes) {}

STDMETHODIMP FakeByteStream::QueryInterface(REFIID riid, void** ppv)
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

STDMETHODIMP_(ULONG) FakeByteStream::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) FakeByteStream::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    // n is a local copy, since the object may already be gone here.
    return n;
}

STDMETHODIMP FakeByteStream::GetCapabilities(DWORD* caps)
{
    if (!caps)
        return E_POINTER;
    *caps = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
    return S_OK;
}

STDMETHODIMP FakeByteStream::GetLength(QWORD* length)
{
    ++m_nLengthCalls;
    if (FAILED(m_hrLength))
        return m_hrLength;
    *length = m_bUnknownLength ? (QWORD)-1 : m_bytes.size();
    return S_OK;
}

STDMETHODIMP FakeByteStream::SetLength(QWORD)
{
    return E_NOTIMPL;
}

STDMETHODIMP FakeByteStream::GetCurrentPosition(QWORD* position)
{
    *position = m_position;
    return S_OK;
}

STDMETHODIMP FakeByteStream::SetCurrentPosition(QWORD position)
{
    // Positions past the end are accepted; a later Read then hands out 0 bytes.
    m_position = position;
    return S_OK;
}

STDMETHODIMP FakeByteStream::IsEndOfStream(BOOL* end)
{
    *end = m_position >= m_bytes.size();
    return S_OK;
}

STDMETHODIMP FakeByteStream::Read(BYTE* buffer, ULONG length, ULONG* read)
{
    ++m_nReads;
    *read = 0;
    if (FAILED(m_hrRead))
        return m_hrRead;
    if (m_position >= m_bytes.size())
        return S_OK;
    // The check above keeps this unsigned subtraction from wrapping.
    QWORD left = m_bytes.size() - m_position;
    // Compared in 64 bits before narrowing: with 10 bytes, position 8 and length 4, left is 2 and
    // n becomes 2.
    ULONG n = length < left ? length : (ULONG)left;
    if (m_nMaxChunk && n > m_nMaxChunk)
        n = m_nMaxChunk;
    memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    *read = n;
    return S_OK;
}

STDMETHODIMP FakeByteStream::Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags, QWORD* position)
{
    // Recorded before validation, so a rejected seek is visible to the test as well.
    m_lastOrigin = origin;
    m_lastOffset = offset;
    m_lastFlags = flags;
    LONGLONG base = origin == msoCurrent ? (LONGLONG)m_position : 0;
    if (origin != msoBegin && origin != msoCurrent)
        return E_INVALIDARG;
    if (base + offset < 0)
        return E_INVALIDARG;
    m_position = (QWORD)(base + offset);
    if (position)
        *position = m_position;
    return S_OK;
}

STDMETHODIMP FakeByteStream::Flush()
{
    ++m_nFlushes;
    return m_hrFlush;
}
