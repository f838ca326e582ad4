/*
 * Reads, measures and positions one input, which is the file handle when a usable one is held and
 * the byte stream otherwise. Both sources have a single current position, so a read sets the
 * position and fetches the data inside one hold of the critical section. ReadAtOffset is the path
 * for reading ahead: it checks the range, refreshes the cached lengths when the read reaches them,
 * then calls SyncReadCount, which picks the source. The object counts its references and, with the
 * last one, closes the handle and releases the stream.
 */
#include "MpegStreamReader.h"
#include "CBaseBuffer.h"
#include "Trace.h"

#include <mferror.h>
#include <cstdlib>
#include <cstring>

namespace {

const LONGLONG kMaxOffset = 0x7FFFFFFFFFFFFFFFLL;

BOOL IsUsableHandle(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Holds a critical section for the lifetime of the object.
class CsHold
{
public:
    // Leaving in the destructor covers the early returns of the methods that use it. The section
    // may be entered again by the thread that holds it, which RefreshLengths relies on.
    explicit CsHold(CRITICAL_SECTION* cs) : m_pCs(cs) { EnterCriticalSection(m_pCs); }
    ~CsHold() { LeaveCriticalSection(m_pCs); }

private:
    CRITICAL_SECTION* m_pCs;
    CsHold(const CsHold&) = delete;
    CsHold& operator=(const CsHold&) = delete;
};

}  // namespace

MpegStreamReader* MpegStreamReader::Create()
{
    return new MpegStreamReader();
}

MpegStreamReader::MpegStreamReader()
      : m_pByteStream(nullptr), m_nTotalLength(0), m_nAvailableLength(0), m_cRef(1), m_hFile(nullptr)
{
    m_props.cBuffers = 0;
    m_props.cbBuffer = 0;
    m_props.cbAlign = 0;
    m_props.cbPrefix = 0;
    InitializeCriticalSection(&m_cs);
}

MpegStreamReader::~MpegStreamReader()
{
    if (IsUsableHandle(m_hFile))
        CloseHandle(m_hFile);
    if (m_pByteStream)
        m_pByteStream->Release();
    DeleteCriticalSection(&m_cs);
}

HRESULT MpegStreamReader::OpenFile(const WCHAR* path)
{
    if (!path)
        return E_POINTER;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return FailureFromLastError();
    AttachFile(h);
    return S_OK;
}

void MpegStreamReader::AttachFile(HANDLE file)
{
    CsHold hold(&m_cs);
    // Attaching the handle already held must not close it, or the reader would keep a dead handle.
    if (IsUsableHandle(m_hFile) && m_hFile != file)
        CloseHandle(m_hFile);
    m_hFile = file;
}

void MpegStreamReader::SetByteStream(IMFByteStream* byteStream)
{
    CsHold hold(&m_cs);
    // The new reference is taken before the old one is dropped, so that setting the same stream
    // again cannot destroy it in between.
    if (byteStream)
        byteStream->AddRef();
    if (m_pByteStream)
        m_pByteStream->Release();
    m_pByteStream = byteStream;
}

BOOL MpegStreamReader::HasFile() const
{
    return IsUsableHandle(m_hFile);
}

STDMETHODIMP MpegStreamReader::QueryInterface(REFIID, void** ppv)
{
    if (ppv)
        *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) MpegStreamReader::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) MpegStreamReader::Release()
{
    // The count is kept in a local because the members are gone after the delete.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

STDMETHODIMP MpegStreamReader::RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**)
{
    return E_NOTIMPL;
}

STDMETHODIMP MpegStreamReader::Request(IMediaSample*, DWORD_PTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP MpegStreamReader::WaitForNext(DWORD, IMediaSample**, DWORD_PTR*)
{
    return E_NOTIMPL;
}

STDMETHODIMP MpegStreamReader::SyncReadAligned(IMediaSample*)
{
    return E_NOTIMPL;
}

STDMETHODIMP MpegStreamReader::SyncRead(LONGLONG position, LONG length, BYTE* buffer)
{
    LONG bytesRead;
    return SyncReadCount(position, length, buffer, &bytesRead);
}

HRESULT MpegStreamReader::SyncReadCount(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead)
{
    if (!bytesRead)
        return E_POINTER;
    *bytesRead = 0;
    // The end is tested by subtraction because position + length could overflow: 10 below
    // kMaxOffset with a length of 20 is refused.
    if (position < 0 || length < 0 || position > kMaxOffset - length)
        return E_INVALIDARG;
    // Tested before the buffer, so an empty read succeeds even with a null buffer or with no
    // source at all.
    if (length == 0)
        return S_OK;
    if (!buffer)
        return E_POINTER;
    CsHold hold(&m_cs);
    if (IsUsableHandle(m_hFile))
        return ReadFromFile(position, length, buffer, bytesRead);
    return ReadFromByteStream(position, length, buffer, bytesRead);
}

// Called with the critical section held, since the file pointer is shared with MovePointer and is
// left behind the bytes read. At position 900 of a 1000-byte file a request for 200 reads 100 and
// returns S_FALSE; from the end on it reads 0, also with S_FALSE.
HRESULT MpegStreamReader::ReadFromFile(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead)
{
    LARGE_INTEGER to;
    to.QuadPart = position;
    if (!SetFilePointerEx(m_hFile, to, nullptr, FILE_BEGIN))
        return FailureFromLastError();
    DWORD got = 0;
    if (!ReadFile(m_hFile, buffer, (DWORD)length, &got, nullptr))
        return FailureFromLastError();
    if (got > (DWORD)length)
        got = (DWORD)length;
    *bytesRead = (LONG)got;
    return got == (DWORD)length ? S_OK : S_FALSE;
}

HRESULT MpegStreamReader::ReadFromByteStream(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead)
{
    TracePrintf("\nSyncRead.. ByteStream");
    if (!m_pByteStream)
        return E_NOINTERFACE;
    HRESULT hr = m_pByteStream->SetCurrentPosition((QWORD)position);
    if (FAILED(hr))
        return hr;
    // A byte stream may hand out fewer bytes than asked for before its end
    // (network input): read on until the request is met or a read brings
    // nothing.
    ULONG got = 0;
    while (got < (ULONG)length) {
        ULONG n = 0;
        hr = m_pByteStream->Read(buffer + got, (ULONG)length - got, &n);
        // A failure after some chunks leaves *bytesRead at 0, although the buffer already holds
        // their bytes.
        if (FAILED(hr))
            return hr;
        if (n == 0)
            break;
        // Keeps got within length; beyond it the unsigned remainder would wrap to a huge size.
        if (n > (ULONG)length - got)
            n = (ULONG)length - got;
        got += n;
    }
    *bytesRead = (LONG)got;
    return got == (ULONG)length ? S_OK : S_FALSE;
}

STDMETHODIMP MpegStreamReader::Length(LONGLONG* total, LONGLONG* available)
{
    CsHold hold(&m_cs);
    LONGLONG length;
    if (IsUsableHandle(m_hFile)) {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(m_hFile, &size))
            return FailureFromLastError();
        length = size.QuadPart;
    } else {
        if (!m_pByteStream)
            return E_NOINTERFACE;
        QWORD size = 0;
        HRESULT hr = m_pByteStream->GetLength(&size);
        if (FAILED(hr))
            return hr;
        // (QWORD)-1 is a byte stream that cannot tell its length; it must
        // not turn into a negative count.
        if (size > (QWORD)kMaxOffset)
            return MF_E_BYTESTREAM_UNKNOWN_LENGTH;
        length = (LONGLONG)size;
    }
    // The outputs are written only here, after both sources' failure returns, so a failed call
    // leaves the caller's values alone.
    if (total)
        *total = length;
    if (available)
        *available = length;
    return S_OK;
}

STDMETHODIMP MpegStreamReader::BeginFlush()
{
    return Flush();
}

STDMETHODIMP MpegStreamReader::EndFlush()
{
    return E_NOTIMPL;
}

STDMETHODIMP MpegStreamReader::Flush()
{
    CsHold hold(&m_cs);
    // Only a byte stream can be flushed; a reader with a file answers E_NOINTERFACE even if it
    // also holds a stream.
    if (IsUsableHandle(m_hFile) || !m_pByteStream)
        return E_NOINTERFACE;
    return m_pByteStream->Flush();
}

STDMETHODIMP MpegStreamReader::Seek(DWORD origin, LONGLONG offset, DWORD flags, LONGLONG* newPosition)
{
    return MovePointer(origin, offset, flags, newPosition);
}

STDMETHODIMP MpegStreamReader::SetPointer(LONGLONG offset, DWORD origin, LONGLONG* newPosition)
{
    return MovePointer(origin, offset, 0, newPosition);
}

// Seek and SetPointer both end here, with their arguments in different order. FILE_BEGIN and
// FILE_CURRENT have the same values as the byte stream's two origins, so one origin serves either
// source; for a file, FILE_END is refused and flags are ignored.
HRESULT MpegStreamReader::MovePointer(DWORD origin, LONGLONG offset, DWORD flags, LONGLONG* newPosition)
{
    CsHold hold(&m_cs);
    if (IsUsableHandle(m_hFile)) {
        if (origin != FILE_BEGIN && origin != FILE_CURRENT)
            return E_INVALIDARG;
        LARGE_INTEGER by, now;
        by.QuadPart = offset;
        if (!SetFilePointerEx(m_hFile, by, &now, origin))
            return FailureFromLastError();
        if (newPosition)
            *newPosition = now.QuadPart;
        return S_OK;
    }
    if (!m_pByteStream)
        return E_NOINTERFACE;
    QWORD now = 0;
    HRESULT hr = m_pByteStream->Seek((MFBYTESTREAM_SEEK_ORIGIN)origin, offset, flags, &now);
    if (SUCCEEDED(hr) && newPosition)
        *newPosition = (LONGLONG)now;
    return hr;
}

HRESULT MpegStreamReader::RefreshLengths()
{
    CsHold hold(&m_cs);
    // When Length fails, both cached values keep their last state.
    return Length(&m_nTotalLength, &m_nAvailableLength);
}

LONGLONG MpegStreamReader::CachedAvailableLength()
{
    CsHold hold(&m_cs);
    return m_nAvailableLength;
}

void RefreshLengthsFor(MpegStreamReader* reader, LONGLONG readEnd)
{
    // With 1000 cached, a read ending at 1000 refreshes and one ending at 999 does not. The
    // initial 0 makes the first read refresh.
    if (reader && readEnd >= reader->CachedAvailableLength())
        reader->RefreshLengths();
}

HRESULT ReadAtOffset(MpegStreamReader* reader, LONGLONG* offset, BYTE* buffer, LONG* length)
{
    if (!reader || !offset || !length)
        return E_POINTER;
    // The request is saved first because *length is also the result, cleared so that the error
    // returns report 0 bytes.
    LONG wanted = *length;
    *length = 0;
    if (*offset < 0 || wanted < 0 || *offset > kMaxOffset - wanted)
        return E_INVALIDARG;
    // The sum cannot overflow after the range check above.
    RefreshLengthsFor(reader, *offset + wanted);
    return reader->SyncReadCount(*offset, wanted, buffer, length);
}
