/*
 * Each copy handed out is counted against the limit under one lock: Alloc reserves a place before
 * it allocates, Free gives the place back, and the event only tells a blocked Alloc to check the
 * count again.
 */
#include "InternalSampleAllocator.h"
#include "CAutoLock.h"
#include "InternalSample.h"

#include <new>

InternalSampleAllocator::InternalSampleAllocator(LONG limit) : m_nLimit(limit > 0 ? limit : 1), m_nOut(0) {}

InternalSampleAllocator::~InternalSampleAllocator() = default;

InternalSample* InternalSampleAllocator::Alloc(const InternalSample& source)
{
    // A place among the records out is taken first, outside the wait.
    for (;;) {
        {
            CAutoLock lock(&m_lock);
            if (m_nOut < m_nLimit) {
                ++m_nOut;
                break;
            }
        }
        m_evFreed.Wait();
    }
    InternalSample* record = new (std::nothrow) InternalSample;
    if (record && !record->CopyFrom(source, TRUE)) {
        delete record;
        record = nullptr;
    }
    // A failed allocation or copy returns its reserved place, otherwise each failure would lower
    // the usable limit for good.
    if (!record) {
        CAutoLock lock(&m_lock);
        --m_nOut;
        m_evFreed.Set();
    }
    return record;
}

void InternalSampleAllocator::Free(InternalSample* record)
{
    if (!record)
        return;
    CAutoLock lock(&m_lock);
    delete record;
    --m_nOut;
    m_evFreed.Set();
}

LONG InternalSampleAllocator::GetOutstanding()
{
    CAutoLock lock(&m_lock);
    return m_nOut;
}
