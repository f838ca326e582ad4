#pragma once
#include <windows.h>
#include "CCritSec.h"

class CMpg2TSDmx;
class MpegStreamReader;

// The demand-driven read loop: reads the input in units of the reader's read
// size from the current byte position, wraps each unit in a platform sample
// whose time is position x 10,000,000 and whose duration is the unit's size x
// 10,000,000, and hands it to the demultiplexer's ReceiveSample. m_tStart and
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
    void ResetPosition() { m_bPositionInitialised = FALSE; }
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

    volatile LONG m_cRef;
    CCritSec m_cs;
    CMpg2TSDmx* m_pDmx;
    BOOL m_bPositionInitialised;
};
