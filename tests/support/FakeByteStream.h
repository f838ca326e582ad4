#pragma once
// An in-memory IMFByteStream for tests, with switches for the behaviours a
// real byte stream may show: an unknown length, short reads, failing calls.
// A read at or past the end answers S_OK with 0 bytes, as Wine's file byte
// stream does.
#include <windows.h>
#include <mfidl.h>
#include <vector>

class FakeByteStream : public IMFByteStream
{
public:
    // One reference.
    explicit FakeByteStream(const std::vector<BYTE>& bytes = {});

    // Test switches and records.
    std::vector<BYTE> m_bytes;
    bool m_bUnknownLength = false;  // GetLength answers (QWORD)-1
    ULONG m_nMaxChunk = 0;          // most bytes one Read hands out (0: no limit)
    HRESULT m_hrRead = S_OK;        // failure of every Read
    HRESULT m_hrLength = S_OK;      // failure of GetLength
    HRESULT m_hrFlush = S_OK;
    int m_nReads = 0, m_nLengthCalls = 0, m_nFlushes = 0;
    MFBYTESTREAM_SEEK_ORIGIN m_lastOrigin = msoBegin;
    LONGLONG m_lastOffset = 0;
    DWORD m_lastFlags = 0;
    QWORD m_position = 0;

    ULONG RefCount() const { return (ULONG)m_cRef; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetCapabilities(DWORD* caps) override;
    STDMETHODIMP GetLength(QWORD* length) override;
    STDMETHODIMP SetLength(QWORD length) override;
    STDMETHODIMP GetCurrentPosition(QWORD* position) override;
    STDMETHODIMP SetCurrentPosition(QWORD position) override;
    STDMETHODIMP IsEndOfStream(BOOL* end) override;
    STDMETHODIMP Read(BYTE* buffer, ULONG length, ULONG* read) override;
    STDMETHODIMP BeginRead(BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP EndRead(IMFAsyncResult*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Write(const BYTE*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP BeginWrite(const BYTE*, ULONG, IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP EndWrite(IMFAsyncResult*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags, QWORD* position) override;
    STDMETHODIMP Flush() override;
    STDMETHODIMP Close() override { return S_OK; }

private:
    virtual ~FakeByteStream() = default;
    LONG m_cRef = 1;
};
