#pragma once
// An in-memory IMFByteStream for tests of inputs that are still being
// written: it holds the whole data but shows only its first Visible() bytes,
// which the test moves forward (growth) or back (a cut) from any thread.
// Every call is serialised by its own lock. Reads are counted.
#include <windows.h>
#include <mfidl.h>
#include <vector>

class GrowingByteStream : public IMFByteStream
{
public:
    // One reference; visible bytes of data are shown.
    GrowingByteStream(const std::vector<BYTE>& data, size_t visible);

    void SetVisible(size_t visible);
    size_t Visible();
    // Replaces the data (the visible length stays).
    void SetData(const std::vector<BYTE>& data);
    // A writer that appends this many bytes whenever the stream is read
    // (before the read), until the data is complete.
    void SetGrowthPerRead(size_t bytes);
    // GetLength answers (QWORD)-1.
    void SetUnknownLength(bool unknown);
    LONG Reads();
    void ResetReads();
    // Reads that ended at the visible end before the whole data.
    LONG ShortReads();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetCapabilities(DWORD* caps) override;
    STDMETHODIMP GetLength(QWORD* length) override;
    STDMETHODIMP SetLength(QWORD) override { return E_NOTIMPL; }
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
    STDMETHODIMP Flush() override { return S_OK; }
    STDMETHODIMP Close() override { return S_OK; }

private:
    virtual ~GrowingByteStream();
    CRITICAL_SECTION m_cs;
    std::vector<BYTE> m_data;
    size_t m_visible;
    bool m_bUnknownLength = false;
    size_t m_nGrowthPerRead = 0;
    QWORD m_position = 0;
    LONG m_nReads = 0;
    LONG m_nShortReads = 0;
    LONG m_cRef = 1;
};
