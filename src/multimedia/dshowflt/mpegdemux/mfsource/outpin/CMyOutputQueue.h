#pragma once
#include <windows.h>
#include <mfobjects.h>
#include "CCritSec.h"

class CBaseDmxOutputPin;

// The output queue of a pin, in direct mode: no worker thread and no list;
// every call goes straight to the pin on the caller's thread. While m_hr is
// non-zero (a failed delivery, or between BeginFlush and EndFlush) samples
// are dropped.
class CMyOutputQueue
{
public:
    // bAuto and bQueue select the threaded mode, which is not built: with
    // either set the result is E_NOTIMPL.
    CMyOutputQueue(CBaseDmxOutputPin* pin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG listSize, int priority,
                   BOOL flushingOption);
    ~CMyOutputQueue();

    // Hands the sample to the pin and releases the caller's reference.
    HRESULT Receive(IMFSample* sample, LONGLONG pts, LONGLONG offset);
    void EOS();
    void NewSegment(LONGLONG tStart, LONGLONG tStop, double rate);
    void BeginFlush();
    void EndFlush();
    void Reset();
    void SetReturnValue(HRESULT hr);
    void FreeSamples() {}
    void DecodeEOS();
    BOOL IsIdle() { return TRUE; }
    BOOL IsFlushing() const { return m_bFlushing; }
    HRESULT GetResult() const { return m_hr; }
    // Entries waiting: none in direct mode.
    int GetQueueCount() const { return 0; }

private:
    CCritSec m_lock;
    CBaseDmxOutputPin* m_pPin;
    BOOL m_bFlushing;
    BOOL m_bFlushed;
    HRESULT m_hr;

    CMyOutputQueue(const CMyOutputQueue&) = delete;
    CMyOutputQueue& operator=(const CMyOutputQueue&) = delete;
};
