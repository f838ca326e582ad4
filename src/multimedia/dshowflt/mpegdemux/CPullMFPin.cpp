/*
 * Pulls bytes from the reader and pushes them into the demultiplexer while a stream needs data.
 * Connect or Seek sets the window m_tStart to m_tStop; a Process that finds the position not
 * initialised turns it into byte positions, and later calls carry on at m_tCurrent. Process loops
 * over GetAndDeliverSample, which takes one unit from GetUnit and hands it to ReceiveUnit.
 * Flushing the reader and DropBlock go together, so that no bytes from before a jump are delivered
 * after it.
 */
#include "CPullMFPin.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "TraceText.h"
#include <mferror.h>
#include <cstdlib>

namespace {
const LONGLONG UNITS = 10000000;
// A read overtaken by the owner's shutdown or repositioning: the loop ends
// without delivering it.
const HRESULT READ_ABANDONED = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
}

CPullMFPin::CPullMFPin(CMpg2TSDmx* dmx)
      : m_tStart(0), m_tStop(0), m_tCurrent(0), m_tActiveStop(0), m_bDiscontinuity(FALSE), m_cRef(1), m_pDmx(dmx),
        m_bPositionInitialised(FALSE), m_pBlock(nullptr), m_nBlockPos(0), m_nBlockLength(0)
{}

CPullMFPin::~CPullMFPin()
{
    CAutoLock lock(&m_cs);
    m_bPositionInitialised = FALSE;
    free(m_pBlock);
}

// The count starts at 1 for the creator. The result comes from the local n, because the member is
// gone once delete has run.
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
        // The largest byte count that can still be multiplied by UNITS below without overflow.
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

// Only stores the window: Process takes m_tStart and m_tStop up while m_bPositionInitialised is
// FALSE, so on a running loop ResetPosition has to go with it for the new stop to count. A tStart
// of 50,000,000,000 is byte 5000.
void CPullMFPin::Seek(LONGLONG tStart, LONGLONG tStop)
{
    CAutoLock lock(&m_cs);
    m_tStart = tStart;
    m_tStop = tStop;
    m_tCurrent = tStart / UNITS;
    DropBlock();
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
    // Leaving the loop because no stream needs data is the normal pause: m_tCurrent stays, and the
    // next Process reads on from there.
    while (m_tCurrent < m_tActiveStop && m_pDmx->AnyStreamNeedsData()) {
        // A pending jump to the live end moves the read position first; the
        // unit read there starts a new stretch.
        if (m_pDmx->AdvanceToLiveIfNecessary(&m_tCurrent) == S_OK) {
            reader->Flush();
            DropBlock();
            m_bDiscontinuity = TRUE;
        }
        HRESULT r = GetAndDeliverSample(reader, &m_tCurrent, m_bDiscontinuity);
        m_bDiscontinuity = FALSE;
        // A unit cut short by the end of the input comes back as S_FALSE and ends here too;
        // GetAndDeliverSample has then already called EndOfStream.
        if (r != 0) {
            reader->Flush();
            DropBlock();
            return;
        }
    }
    TracePrintf("\nCPullMFPin::Process: Read loop finished. m_tCurrent=%s, m_tActiveStop=%s", Int64Text(m_tCurrent),
                Int64Text(m_tActiveStop));
    if (m_tCurrent >= m_tActiveStop) {
        reader->Flush();
        DropBlock();
        m_pDmx->EndOfStream();
    }
    m_bPositionInitialised = TRUE;
}

HRESULT CPullMFPin::GetUnit(MpegStreamReader* reader, LONGLONG position, LONG n, const BYTE** data, LONG* got)
{
    *data = nullptr;
    *got = 0;
    const BOOL inside =
        m_nBlockLength > 0 && position >= m_nBlockPos && position - m_nBlockPos <= (LONGLONG)m_nBlockLength;
    // With a block of 500 bytes at 1000, position 1400 has 100 bytes held; a unit of 200 is then
    // read afresh at 1400.
    LONG held = inside ? (LONG)(m_nBlockPos + m_nBlockLength - position) : 0;
    // A unit the block does not hold whole is read at its own position: the
    // end of the input may have moved on since the block was read.
    if (held < n) {
        if (!m_pBlock) {
            m_pBlock = static_cast<BYTE*>(malloc((size_t)PULL_BLOCK_SIZE));
            if (!m_pBlock)
                return E_OUTOFMEMORY;
        }
        // Whole units only, so that units line up with the block's end: n of 60,000 gives 240,000,
        // not 262,144.
        const LONG want = n > PULL_BLOCK_SIZE ? PULL_BLOCK_SIZE : (n > 0 ? PULL_BLOCK_SIZE - PULL_BLOCK_SIZE % n : 0);
        LONG read = 0;
        // Emptied before the read, so that a failed or abandoned one leaves no bytes that could
        // pass for valid.
        m_nBlockLength = 0;
        m_pDmx->BeginUnlockedRead();
        HRESULT hr = reader->SyncReadCount(position, want, m_pBlock, &read);
        if (m_pDmx->EndUnlockedRead() != S_OK)
            return READ_ABANDONED;
        if (FAILED(hr))
            return hr;
        m_nBlockPos = position;
        m_nBlockLength = read < 0 ? 0 : (read > want ? want : read);
        held = m_nBlockLength;
    }
    *data = m_pBlock + (position - m_nBlockPos);
    *got = held < n ? held : n;
    return *got == n ? S_OK : S_FALSE;
}

HRESULT CPullMFPin::GetAndDeliverSample(MpegStreamReader* reader, LONGLONG* position, BOOL bDiscontinuity)
{
    LONG n = reader->m_props.cbBuffer > 0 ? reader->m_props.cbBuffer : 8192;
    if (n > PULL_BLOCK_SIZE)
        n = PULL_BLOCK_SIZE;
    const BYTE* data = nullptr;
    LONG got = 0;
    HRESULT rr = GetUnit(reader, *position, n, &data, &got);
    if (rr == E_OUTOFMEMORY) {
        TracePrintf("\nGetAndDeliverSample: no memory for the read block");
        m_pDmx->EndOfStream();
        return rr;
    }
    if (FAILED(rr))
        return rr;
    // ReceiveUnit gets the unit's first byte position, SetReceivePosition the one after its last,
    // so the start is saved before *position moves.
    const LONGLONG at = *position;
    *position += got;
    m_pDmx->SetReceivePosition(*position);
    HRESULT r = m_pDmx->ReceiveUnit(data, got, at, bDiscontinuity);
    // A short last unit is still delivered before the stream ends. After a full unit, another
    // non-zero answer from ReceiveUnit is only traced and returned, which stops the loop in
    // Process without EndOfStream.
    if (r == DMX_STOP || r == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) || rr == S_FALSE || got == 0)
        m_pDmx->EndOfStream();
    else if (r != 0)
        TracePrintf("\nCPullMFPin::GetAndDeliverSample has failed %s\n", TraceHResult(r));
    if (r != 0)
        return r;
    return rr == S_FALSE || got == 0 ? S_FALSE : S_OK;
}
