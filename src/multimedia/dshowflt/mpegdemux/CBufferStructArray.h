#pragma once
#include "CBuffer.h"
#include "CCounter.h"
#include "SharedExclusiveGuard.h"
#include <cstring>
#include <new>

// A growable array of fixed-size records held contiguously in the buffer's
// block (count = used length / record size), guarded by the shared/exclusive
// lock of the second base. Look-ups and reads hold the lock shared, appends,
// swaps and clears hold it exclusive; both holds are recursive, so a caller
// may hold the lock around several calls (a pointer to a record stays valid
// only while the list does not change).
//
// Records are constructed in place (value-initialised: every scalar 0) and
// destroyed in place; growing the block moves them bytewise, so a record type
// must not point into itself (CBuffer members are fine: they point to their
// own heap blocks).
template <class TBuffer, class TRecord> class CBufferStructArray : public TBuffer, public CCounter
{
public:
    CBufferStructArray() {}
    ~CBufferStructArray() override { DestroyAll(); }

    // Destroys the records before the block goes, so that what they own is
    // not lost.
    void Free() override
    {
        AcquireExclusive();
        DestroyAll();
        TBuffer::Free();
        ReleaseExclusive();
    }

    int GetCount()
    {
        SharedExclusiveGuard guard(this, FALSE);
        return CountUnlocked();
    }

    // The record at index, null outside the list. The caller holds the lock
    // for as long as it uses the record.
    TRecord* GetAt(int index)
    {
        SharedExclusiveGuard guard(this, FALSE);
        if (index < 0 || index >= CountUnlocked())
            return nullptr;
        return Records() + index;
    }

    // The first record, in list order, for which match(record) is true; null
    // when none.
    template <class F> TRecord* FindFirst(F match)
    {
        SharedExclusiveGuard guard(this, FALSE);
        const int n = CountUnlocked();
        for (int i = 0; i < n; ++i) {
            if (match(Records()[i]))
                return Records() + i;
        }
        return nullptr;
    }

    // Appends a value-initialised record and returns it; null (the list
    // unchanged) when the block cannot grow.
    TRecord* AppendNew()
    {
        SharedExclusiveGuard guard(this, TRUE);
        const int n = CountUnlocked();
        const int size = (int)sizeof(TRecord);
        if (n > (0x7FFFFFFF / size) - 1)
            return nullptr;
        if (!this->Reserve((n + 1) * size))
            return nullptr;
        TRecord* record = new (Records() + n) TRecord();
        this->m_nUsed = (n + 1) * size;
        return record;
    }

    // Destroys the record at index; the following records move up.
    void RemoveAt(int index)
    {
        SharedExclusiveGuard guard(this, TRUE);
        const int n = CountUnlocked();
        if (index < 0 || index >= n)
            return;
        Records()[index].~TRecord();
        BYTE* at = this->m_pData + (size_t)index * sizeof(TRecord);
        memmove(at, at + sizeof(TRecord), (size_t)(n - 1 - index) * sizeof(TRecord));
        this->m_nUsed -= (int)sizeof(TRecord);
    }

    // Destroys every record; the block stays for reuse.
    void Clear()
    {
        SharedExclusiveGuard guard(this, TRUE);
        DestroyAll();
    }

    // Exchanges the records of two lists.
    HRESULT SwapRecords(CBufferStructArray* other)
    {
        if (!other)
            return E_POINTER;
        if (other == this)
            return S_OK;
        SharedExclusiveGuard guard(this, TRUE);
        SharedExclusiveGuard otherGuard(other, TRUE);
        return TBuffer::Swap(other);
    }

private:
    int CountUnlocked() const { return this->m_nUsed / (int)sizeof(TRecord); }
    TRecord* Records() const { return reinterpret_cast<TRecord*>(this->m_pData); }
    void DestroyAll()
    {
        const int n = CountUnlocked();
        for (int i = 0; i < n; ++i)
            Records()[i].~TRecord();
        this->m_nUsed = 0;
    }
};
