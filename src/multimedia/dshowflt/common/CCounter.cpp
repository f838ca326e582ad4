#include "CCounter.h"
#include <cstring>

CCounter::CCounter() : m_nSharedHolds(0), m_evReaderLeft(TRUE), m_nWaitingWriters(0), m_nFallbackHolds(0) {}

CCounter::~CCounter() {}

HRESULT CCounter::AcquireShared()
{
    // Waits while another thread holds the lock exclusively.
    m_csWriter.Lock();
    ++m_nSharedHolds;
    m_csState.Lock();
    DWORD dwId = GetCurrentThreadId();
    int n = PairCount();
    int at = 0;
    for (; at < n; ++at) {
        Pair& pair = Pairs()[at];
        if (pair.dwThreadId == dwId) {
            ++pair.nCount;
            m_csState.Unlock();
            m_csWriter.Unlock();
            return S_OK;
        }
        if (pair.dwThreadId > dwId)
            break;
    }

    if (SUCCEEDED(m_Pairs.Extend(nullptr, static_cast<int>(sizeof(Pair))))) {
        m_Pairs.m_nUsed += sizeof(Pair);
        Pair* pairs = Pairs();
        memmove(pairs + at + 1, pairs + at, (n - at) * sizeof(Pair));
        pairs[at].dwThreadId = dwId;
        pairs[at].nCount = 1;
        m_csState.Unlock();
        m_csWriter.Unlock();
        return S_OK;
    }

    // The hold cannot be recorded, so an exclusive acquirer would not wait for
    // it: hold the lock exclusively instead, keeping the writer section.
    m_csState.Unlock();
    WaitForOtherReaders();
    ++m_nFallbackHolds;
    return S_OK;
}

HRESULT CCounter::ReleaseShared()
{
    m_csWriter.Lock();
    m_csState.Lock();
    DWORD dwId = GetCurrentThreadId();
    int n = PairCount();
    int at = 0;
    while (at < n && Pairs()[at].dwThreadId < dwId)
        ++at;
    if (at == n || Pairs()[at].dwThreadId != dwId) {
        m_csState.Unlock();
        if (m_nFallbackHolds > 0) {
            // Entering the writer section proves the fallback holds are ours.
            --m_nFallbackHolds;
            --m_nSharedHolds;
            m_csWriter.Unlock();
            m_csWriter.Unlock();
            return S_OK;
        }
        m_csWriter.Unlock();
        return S_FALSE;
    }

    --m_nSharedHolds;
    Pair* pairs = Pairs();
    if (--pairs[at].nCount == 0) {
        memmove(pairs + at, pairs + at + 1, (n - at - 1) * sizeof(Pair));
        m_Pairs.m_nUsed -= sizeof(Pair);
        if (m_nWaitingWriters > 0)
            m_evReaderLeft.Set();
    }
    m_csState.Unlock();
    m_csWriter.Unlock();
    return S_OK;
}

void CCounter::AcquireExclusive()
{
    m_csWriter.Lock();
    WaitForOtherReaders();
}

void CCounter::WaitForOtherReaders()
{
    DWORD dwId = GetCurrentThreadId();
    for (;;) {
        m_csState.Lock();
        int n = PairCount();
        BOOL bMine = n == 0 || (n == 1 && Pairs()[0].dwThreadId == dwId);
        m_csState.Unlock();
        if (bMine)
            return;
        // Every shared release passes through the writer section, which is
        // held from the check until after the reset: no signal is lost. A
        // caller that already held the writer section cannot get here: while
        // it holds it, no other thread can have taken a shared hold.
        m_evReaderLeft.Reset();
        ++m_nWaitingWriters;
        m_csWriter.Unlock();
        m_evReaderLeft.Wait(INFINITE);
        m_csWriter.Lock();
        --m_nWaitingWriters;
    }
}

void CCounter::ReleaseExclusive()
{
    m_csWriter.Unlock();
}

BOOL CCounter::IsSharedByOthers()
{
    m_csState.Lock();
    int n = PairCount();
    BOOL bOthers = n >= 2 || (n == 1 && Pairs()[0].dwThreadId != GetCurrentThreadId());
    m_csState.Unlock();
    return bOthers;
}

void CCounter::ClearState()
{
    m_nSharedHolds = 0;
    m_Pairs.Free();
    m_evReaderLeft.Reset();
    m_nWaitingWriters = 0;
    m_nFallbackHolds = 0;
}
