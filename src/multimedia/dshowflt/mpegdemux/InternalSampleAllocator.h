#pragma once
#include <windows.h>
#include "CAMEvent.h"
#include "CCritSec.h"

class InternalSample;

// Records out at once, by default.
const LONG INTERNAL_SAMPLE_LIMIT = 1024;

// A bounded supply of owned InternalSample copies for a threaded output
// queue: Alloc waits while the limit of records is out, so that a producer
// cannot run ahead of the queue's worker by more than the limit.
class InternalSampleAllocator
{
public:
    explicit InternalSampleAllocator(LONG limit = INTERNAL_SAMPLE_LIMIT);
    ~InternalSampleAllocator();

    // A new record holding a copy of source and of its data; waits while the
    // limit is reached. Null when the record or its data cannot be allocated.
    InternalSample* Alloc(const InternalSample& source);
    // Frees a record from Alloc (and its data) and lets a waiting Alloc on.
    void Free(InternalSample* record);
    LONG GetOutstanding();
    LONG GetLimit() const { return m_nLimit; }

private:
    const LONG m_nLimit;
    CCritSec m_lock;
    LONG m_nOut;
    CAMEvent m_evFreed;  // auto reset: a record was freed

    InternalSampleAllocator(const InternalSampleAllocator&) = delete;
    InternalSampleAllocator& operator=(const InternalSampleAllocator&) = delete;
};
