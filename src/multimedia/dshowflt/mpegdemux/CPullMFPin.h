#pragma once
#include <windows.h>
#include "CCritSec.h"

class CMpg2TSDmx;
class MpegStreamReader;

// Bytes the pull loop reads at once.
const LONG PULL_BLOCK_SIZE = 256 * 1024;

// The demand-driven read loop: hands the input to the demultiplexer's
// ReceiveUnit in units of the reader's read size from the current byte
// position. The units come from one reused block that is read PULL_BLOCK_SIZE
// bytes at a time: a unit that the block does not hold whole is read again at
// its own position (the end of a growing input moves on). m_tStart and
// m_tStop are byte positions x 10,000,000; m_tCurrent and m_tActiveStop are
// plain byte positions.
class CPullMFPin
{
public:
    explicit CPullMFPin(CMpg2TSDmx* dmx);
    virtual ~CPullMFPin();

    ULONG AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }
    ULONG Release();

    // Spans the whole input. E_FAIL without a reader, or the reader's failure.
    HRESULT Connect();
    void Seek(LONGLONG tStart, LONGLONG tStop);
    void ResetPosition()
    {
        m_bPositionInitialised = FALSE;
        DropBlock();
    }
    LONGLONG GetCurrentPos() const { return m_tCurrent; }
    BOOL IsPositionInitialised() const { return m_bPositionInitialised; }
    // One data request: reads while a selected stream needs data.
    void Process();
    // Reads and delivers one unit at *position, which moves past the bytes read.
    HRESULT GetAndDeliverSample(MpegStreamReader* reader, LONGLONG* position, BOOL bDiscontinuity);

    LONGLONG m_tStart;
    LONGLONG m_tStop;
    LONGLONG m_tCurrent;
    LONGLONG m_tActiveStop;
    BOOL m_bDiscontinuity;

private:
    CPullMFPin(const CPullMFPin&) = delete;
    CPullMFPin& operator=(const CPullMFPin&) = delete;

    // Points *data at the n bytes at position, reading the block there when
    // it does not hold them; *got is the number there are (fewer at the end
    // of the input). The reader's result: S_OK, S_FALSE (the end), a failure.
    HRESULT GetUnit(MpegStreamReader* reader, LONGLONG position, LONG n, const BYTE** data, LONG* got);
    // Forgets the block's bytes (a jump, a flush of the reader).
    void DropBlock() { m_nBlockLength = 0; }

    volatile LONG m_cRef;
    CCritSec m_cs;
    CMpg2TSDmx* m_pDmx;
    BOOL m_bPositionInitialised;
    BYTE* m_pBlock;
    LONGLONG m_nBlockPos;
    LONG m_nBlockLength;
};
