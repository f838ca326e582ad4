#pragma once
#include <windows.h>
#include <mfapi.h>
#include "AsyncCallback.h"
#include "CAutoLock.h"
#include "CCritSec.h"
#include "ComPtrList.h"

// The owner's queue of operations: each queued operation schedules one work
// item on the platform's standard work queue; the work item takes the front
// operation under the owner's lock and the queue lock, asks the owner whether
// it may run now and hands it to the owner's dispatch. The owner supplies
// IUnknown, DispatchOperation and ValidateOperation, and sets its lock with
// SetOwnerLock before it queues anything.
//
// Lock order: the owner's lock, then the queue lock.
template <class Op> class OpQueue
{
public:
    virtual STDMETHODIMP QueryInterface(REFIID riid, void** ppv) = 0;
    virtual STDMETHODIMP_(ULONG) AddRef() = 0;
    virtual STDMETHODIMP_(ULONG) Release() = 0;
    virtual HRESULT DispatchOperation(Op* op) = 0;
    // MF_E_NOTACCEPTING leaves the operation at the front of the queue.
    virtual HRESULT ValidateOperation(Op* op) = 0;

    OpQueue() : m_pOwnerLock(nullptr), m_OnProcessQueue(this, &OpQueue::ProcessQueueAsync) {}
    virtual ~OpQueue() { m_Ops.Clear(); }

    // Appends op (the queue takes a reference) and schedules a work item.
    HRESULT QueueOperation(Op* op)
    {
        CAutoLock lock(&m_csQueue);
        HRESULT hr = m_Ops.InsertBack(op);
        if (SUCCEEDED(hr))
            hr = PutWorkItem();
        return hr;
    }

    // Schedules a work item when operations wait.
    HRESULT ProcessQueue()
    {
        CAutoLock lock(&m_csQueue);
        return m_Ops.IsEmpty() ? S_OK : PutWorkItem();
    }

    // The work item: one operation, if any may run now.
    HRESULT ProcessQueueAsync(IMFAsyncResult*)
    {
        CAutoLock ownerLock(m_pOwnerLock);
        Op* op = nullptr;
        {
            CAutoLock lock(&m_csQueue);
            if (m_Ops.IsEmpty())
                return E_FAIL;
            HRESULT hr = m_Ops.GetFront(&op);
            if (FAILED(hr))
                return hr;
            if (FAILED(ValidateOperation(op))) {
                op->Release();
                return S_OK;
            }
            Op* removed = nullptr;
            m_Ops.RemoveFront(&removed);
            if (removed)
                removed->Release();
        }
        DispatchOperation(op);
        op->Release();
        return S_OK;
    }

    DWORD GetQueuedCount()
    {
        CAutoLock lock(&m_csQueue);
        return m_Ops.GetCount();
    }

protected:
    void SetOwnerLock(CCritSec* lock) { m_pOwnerLock = lock; }
    void ClearQueue()
    {
        CAutoLock lock(&m_csQueue);
        m_Ops.Clear();
    }

private:
    HRESULT PutWorkItem() { return MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &m_OnProcessQueue, nullptr); }

    MediaFoundationSamples::ComPtrList<Op> m_Ops;
    CCritSec m_csQueue;
    CCritSec* m_pOwnerLock;
    MediaFoundationSamples::AsyncCallback<OpQueue<Op>> m_OnProcessQueue;

    OpQueue(const OpQueue&) = delete;
    OpQueue& operator=(const OpQueue&) = delete;
};
