#include "CPullMFPin.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "TraceText.h"
#include <mfapi.h>
#include <mferror.h>

namespace {
const LONGLONG UNITS = 10000000;
}

CPullMFPin::CPullMFPin(CMpg2TSDmx* dmx)
    : m_tStart(0), m_tStop(0), m_tCurrent(0), m_tActiveStop(0), m_bDiscontinuity(FALSE), m_cRef(1), m_pDmx(dmx),
      m_bPositionInitialised(FALSE)
{
}

CPullMFPin::~CPullMFPin()
{
    CAutoLock lock(&m_cs);
    m_bPositionInitialised = FALSE;
}

ULONG CPullMFPin::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

HRESULT CPullMFPin::Connect()
{
    CAutoLock lock(&m_cs);
    SharedExclusiveGuard guard(m_pDmx->GetReaderLock(), FALSE);
    MpegStreamReader* reader = m_pDmx->GetReader();
    if (!reader)
        return E_FAIL;
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (hr == MF_E_BYTESTREAM_UNKNOWN_LENGTH) {
        // An input that cannot tell its length (still being written) is read
        // until its data ends.
        hr = S_OK;
        total = MAX_INT64 / UNITS;
    }
    if (FAILED(hr)) {
        m_bPositionInitialised = FALSE;
        return hr;
    }
    m_tStop = total * UNITS;
    m_tStart = 0;
    m_tCurrent = 0;
    return S_OK;
}

void CPullMFPin::Seek(LONGLONG tStart, LONGLONG tStop)
{
    CAutoLock lock(&m_cs);
    m_tStart = tStart;
    m_tStop = tStop;
    m_tCurrent = tStart / UNITS;
}

void CPullMFPin::Process()
{
    SharedExclusiveGuard guard(m_pDmx->GetReaderLock(), FALSE);
    MpegStreamReader* reader = m_pDmx->GetReader();
    if (!reader) {
        m_pDmx->EndOfStream();
        return;
    }
    if (!m_bPositionInitialised) {
        if (m_tStop <= m_tStart) {
            TracePrintf("\nCPullMFPin::Process: m_tStop(%s) <= m_tStart(%s)", Int64Text(m_tStop / UNITS),
                        Int64Text(m_tStart / UNITS));
            m_pDmx->EndOfStream();
            return;
        }
        LONGLONG start = m_tStart / UNITS;
        m_tActiveStop = m_tStop / UNITS;
        // A growing input played to its end is read as far as it grows.
        if (m_pDmx->IsDVRMode() && m_pDmx->IsPlayingToEnd())
            m_tActiveStop = 0x1FFFFFFFFFFFFFFFLL;
        TracePrintf("\nCPullMFPin::Process: tStart=%s, m_tActiveStop=%s, Available=%s", Int64Text(start),
                    Int64Text(m_tActiveStop), Int64Text(reader->CachedAvailableLength()));
        m_bDiscontinuity = TRUE;
        m_tCurrent = start;
    }
    while (m_tCurrent < m_tActiveStop && m_pDmx->AnyStreamNeedsData()) {
        // A pending jump to the live end moves the read position first; the
        // unit read there starts a new stretch.
        if (m_pDmx->AdvanceToLiveIfNecessary(&m_tCurrent) == S_OK) {
            reader->Flush();
            m_bDiscontinuity = TRUE;
        }
        HRESULT r = GetAndDeliverSample(reader, &m_tCurrent, m_bDiscontinuity);
        m_bDiscontinuity = FALSE;
        if (r != 0) {
            reader->Flush();
            return;
        }
    }
    TracePrintf("\nCPullMFPin::Process: Read loop finished. m_tCurrent=%s, m_tActiveStop=%s", Int64Text(m_tCurrent),
                Int64Text(m_tActiveStop));
    if (m_tCurrent >= m_tActiveStop) {
        reader->Flush();
        m_pDmx->EndOfStream();
    }
    m_bPositionInitialised = TRUE;
}

HRESULT CPullMFPin::GetAndDeliverSample(MpegStreamReader* reader, LONGLONG* position, BOOL bDiscontinuity)
{
    LONG n = reader->m_props.cbBuffer > 0 ? reader->m_props.cbBuffer : 8192;
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = MFCreateMemoryBuffer((DWORD)n, &buffer);
    if (FAILED(hr)) {
        TracePrintf("\nGetAndDeliverSample: MFCreateMemoryBuffer failed: 0x%08X", (unsigned)hr);
        m_pDmx->EndOfStream();
        return hr;
    }
    BYTE* p = nullptr;
    hr = buffer->Lock(&p, nullptr, nullptr);
    if (FAILED(hr)) {
        buffer->Release();
        return hr;
    }
    LONG got = 0;
    HRESULT rr = reader->SyncReadCount(*position, n, p, &got);
    buffer->Unlock();
    if (FAILED(rr)) {
        buffer->Release();
        return rr;
    }
    // A short last unit carries the bytes actually read.
    if (got < 0)
        got = 0;
    if (got > n)
        got = n;
    if (rr == S_OK)
        got = n;
    hr = buffer->SetCurrentLength((DWORD)got);
    if (FAILED(hr)) {
        buffer->Release();
        return hr;
    }
    IMFSample* sample = nullptr;
    hr = MFCreateSample(&sample);
    if (FAILED(hr)) {
        TracePrintf("\nCPullMFPin::GetAndDeliverSample: MFCreateSample failed: 0x%08X", (unsigned)hr);
        buffer->Release();
        m_pDmx->EndOfStream();
        return hr;
    }
    hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr))
        hr = sample->SetSampleTime(*position * UNITS);
    if (SUCCEEDED(hr))
        hr = sample->SetSampleDuration((LONGLONG)got * UNITS);
    if (SUCCEEDED(hr) && bDiscontinuity)
        hr = sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
    if (FAILED(hr)) {
        sample->Release();
        buffer->Release();
        m_pDmx->EndOfStream();
        return hr;
    }
    *position += got;
    m_pDmx->SetReceivePosition(*position);
    HRESULT r = m_pDmx->ReceiveSample(0, sample);
    sample->Release();
    buffer->Release();
    if (r == DMX_STOP || r == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || rr == S_FALSE || got == 0)
        m_pDmx->EndOfStream();
    else if (r != 0)
        TracePrintf("\nCPullMFPin::GetAndDeliverSample has failed %s\n", TraceHResult(r));
    if (r != 0)
        return r;
    return rr == S_FALSE || got == 0 ? S_FALSE : S_OK;
}
