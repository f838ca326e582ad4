#pragma once
#include <windows.h>
#include "CAMEvent.h"
#include "CBuffer.h"
#include "CCritSec.h"

// Reader/writer lock. Many threads may hold it shared at once, each one
// recursively; one thread at a time holds it exclusively, recursively too, and
// may take it exclusively while it is itself the only shared holder (upgrade).
// Shared holds are recorded per thread as {thread id, count} pairs sorted by
// thread id. No fairness: a steady flow of readers can hold off a writer.
//
// Lock order: writer section, then state section. A shared holder holds no
// section while it works; an exclusive holder holds the writer section.
class CCounter
{
public:
    CCounter();
    // The lock must be free.
    ~CCounter();

    // S_OK. A hold that cannot be recorded for lack of memory is taken as an
    // exclusive hold instead (waiting for the other readers to leave), so the
    // caller never runs unprotected; ReleaseShared ends it like any other.
    HRESULT AcquireShared();
    // S_OK; S_FALSE when the calling thread holds no shared hold.
    HRESULT ReleaseShared();
    // Returns once no other thread holds the lock, shared or exclusive.
    void AcquireExclusive();
    void ReleaseExclusive();

    // TRUE when a thread other than the caller holds the lock shared.
    BOOL IsSharedByOthers();
    // Returns a lock that is not in use to its initial state; the pair table's
    // block is freed.
    void ClearState();

protected:
    struct Pair
    {
        DWORD dwThreadId;
        LONG nCount;
    };

    int PairCount() const { return m_Pairs.m_nUsed / static_cast<int>(sizeof(Pair)); }
    Pair* Pairs() const { return reinterpret_cast<Pair*>(m_Pairs.m_pData); }
    // With the writer section entered once by the caller: returns, still
    // holding it, once no thread but the caller holds the lock shared.
    void WaitForOtherReaders();

    // Fields are protected so that tests can look at the pair table and make
    // its growth fail; the class has no other derived use.
    LONG m_nSharedHolds;  // +1 per shared acquisition, -1 per release; diagnosis only
    CCritSec m_csWriter;
    // Manual reset: set when a thread's last shared hold ends while a writer
    // waits. Readers touch it only then, so an uncontended lock makes no
    // kernel call.
    CAMEvent m_evReaderLeft;
    // Writers waiting for readers to leave; changed and read only inside the
    // writer section.
    int m_nWaitingWriters;
    CCritSec m_csState;  // guards the pair table
    CBuffer m_Pairs;
    // Shared holds taken exclusively for lack of memory. Only the thread that
    // holds the writer section can have any, so only it reads or writes this.
    int m_nFallbackHolds;

private:
    CCounter(const CCounter&) = delete;
    CCounter& operator=(const CCounter&) = delete;
};
