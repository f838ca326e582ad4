#include "CMyOutputQueue.h"
#include "CAutoLock.h"
#include "CBaseDmxOutputPin.h"
#include "Trace.h"
#include "TraceText.h"

CMyOutputQueue::CMyOutputQueue(CBaseDmxOutputPin* pin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG, int, BOOL)
    : m_pPin(pin), m_bFlushing(FALSE), m_bFlushed(TRUE), m_hr(S_OK)
{
    if ((bAuto || bQueue) && phr && SUCCEEDED(*phr))
        *phr = E_NOTIMPL;
}

CMyOutputQueue::~CMyOutputQueue() = default;

HRESULT CMyOutputQueue::Receive(IMFSample* sample, LONGLONG pts, LONGLONG offset)
{
    CAutoLock lock(&m_lock);
    if (m_hr == S_OK) {
        m_bFlushed = FALSE;
        m_hr = m_pPin->DeliverDirectShowSample(sample, pts, offset);
    }
    if (sample)
        sample->Release();
    return m_hr;
}

void CMyOutputQueue::EOS()
{
    CAutoLock lock(&m_lock);
    m_bFlushed = FALSE;
}

void CMyOutputQueue::NewSegment(LONGLONG, LONGLONG, double)
{
    CAutoLock lock(&m_lock);
    m_bFlushed = FALSE;
}

void CMyOutputQueue::BeginFlush()
{
    CAutoLock lock(&m_lock);
    m_bFlushing = TRUE;
    if (m_hr == S_OK)
        m_hr = S_FALSE;
}

void CMyOutputQueue::EndFlush()
{
    CAutoLock lock(&m_lock);
    m_bFlushing = FALSE;
    m_bFlushed = TRUE;
    m_hr = S_OK;
}

void CMyOutputQueue::Reset()
{
    CAutoLock lock(&m_lock);
    if (m_hr != S_OK)
        TracePrintf("\nCMyOutputQueue:Reset changed m_hr from %s to S_OK", HResultText(m_hr));
    m_hr = S_OK;
}

void CMyOutputQueue::SetReturnValue(HRESULT hr)
{
    CAutoLock lock(&m_lock);
    if (m_hr == S_OK) {
        m_hr = hr;
        if (hr != S_OK)
            TracePrintf("\nCMyOutputQueue::SetReturnValue(%s)", HResultText(hr));
    }
}

void CMyOutputQueue::DecodeEOS()
{
    CAutoLock lock(&m_lock);
    if (m_hr == S_OK) {
        m_hr = m_pPin->DeliverEndOfStreamInQueue();
        if (m_hr != S_OK) {
            TracePrintf("\nCMyOutputQueue:DecodeEOS: changed m_hr from %s to S_OK", HResultText(m_hr));
            m_hr = S_OK;
        }
    }
}
