#pragma once
#include "IStreamReader.h"
#include <mfidl.h>

// Random-access synchronous reads from a local file or, when the reader holds
// no file handle, from a Media Foundation byte stream. Every data operation
// holds the reader's critical section for its whole duration.
//
// Lengths and positions are checked before anything is read: a negative
// position or length is refused with E_INVALIDARG, a zero length reads
// nothing and succeeds. A failing Win32 call is always a failure, also when
// its last error is 0 (E_FAIL then).
class MpegStreamReader final : public IStreamReader
{
public:
    // One reference, no file and no byte stream; null when out of memory.
    static MpegStreamReader* Create();

    // Opens path for sequential reading (shared for reading) and keeps the
    // handle; a handle held before is closed.
    HRESULT OpenFile(const WCHAR* path);
    // Takes ownership of a file handle; 0 and INVALID_HANDLE_VALUE mean none.
    void AttachFile(HANDLE file);
    // Keeps one reference to the byte stream (null releases it). Used for
    // every operation while the reader holds no file handle.
    void SetByteStream(IMFByteStream* byteStream);
    BOOL HasFile() const;

    // IUnknown: the reader hands out no interfaces.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IAsyncReader. Only SyncRead, Length and BeginFlush are served.
    STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                  IMemAllocator** actual) override;
    STDMETHODIMP Request(IMediaSample* sample, DWORD_PTR user) override;
    STDMETHODIMP WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) override;
    STDMETHODIMP SyncReadAligned(IMediaSample* sample) override;
    // S_OK when length bytes were read, S_FALSE when fewer (end of input);
    // buffer bytes beyond those read are left untouched.
    STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
    // The input's length into each output that is given (both get the same
    // value). A byte stream of unknown length answers
    // MF_E_BYTESTREAM_UNKNOWN_LENGTH and writes nothing.
    STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IStreamReader.
    STDMETHODIMP Flush() override;
    STDMETHODIMP Seek(DWORD origin, LONGLONG offset, DWORD flags, LONGLONG* newPosition) override;
    STDMETHODIMP SetPointer(LONGLONG offset, DWORD origin, LONGLONG* newPosition) override;

    // SyncRead that also reports how many bytes it read (0 on failure).
    HRESULT SyncReadCount(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead);

    // Refreshes the cached lengths (Length into m_nTotalLength and
    // m_nAvailableLength) and returns Length's result.
    HRESULT RefreshLengths();
    // The cached available length, read under the reader's lock.
    LONGLONG CachedAvailableLength();

    IMFByteStream* m_pByteStream;
    // Cached lengths, refreshed by the callers that read ahead (see
    // RefreshLengthsFor); 0 until the first successful refresh.
    LONGLONG m_nTotalLength;
    LONGLONG m_nAvailableLength;
    // Set by the open: cbBuffer is the read size of the pull loop and of the
    // multiplexed and audio header reads.
    ALLOCATOR_PROPERTIES m_props;

private:
    MpegStreamReader();
    ~MpegStreamReader();
    MpegStreamReader(const MpegStreamReader&) = delete;
    MpegStreamReader& operator=(const MpegStreamReader&) = delete;

    HRESULT ReadFromFile(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead);
    HRESULT ReadFromByteStream(LONGLONG position, LONG length, BYTE* buffer, LONG* bytesRead);
    HRESULT MovePointer(DWORD origin, LONGLONG offset, DWORD flags, LONGLONG* newPosition);

    volatile LONG m_cRef;
    HANDLE m_hFile;
    CRITICAL_SECTION m_cs;
};

// Reads ahead through the reader: when a read ending at readEnd reaches or
// passes the cached available length, the cached lengths are refreshed first
// (a failing refresh is ignored: the read itself tells).
void RefreshLengthsFor(MpegStreamReader* reader, LONGLONG readEnd);

// The demultiplexer's read-at: the refresh above, then a read of *length bytes
// at *offset into buffer. *length becomes the number of bytes actually read
// (0 on failure); *offset is left as it is. Results as SyncRead; a negative
// offset or length, or an end beyond the largest offset, is E_INVALIDARG.
HRESULT ReadAtOffset(MpegStreamReader* reader, LONGLONG* offset, BYTE* buffer, LONG* length);
