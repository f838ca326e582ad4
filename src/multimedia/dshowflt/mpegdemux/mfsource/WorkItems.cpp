#include "WorkItems.h"
#include "CAutoLock.h"
#include "CCritSec.h"
#include <mfapi.h>

namespace {

struct WorkItem
{
    WorkItem* next;
    IMFAsyncCallback* pCallback;
    IMFAsyncResult* pResult;
};

CCritSec g_csQueue;
WorkItem* g_pHead = nullptr;
WorkItem* g_pTail = nullptr;
WorkItem* g_pLastUrgent = nullptr;
// A pool callback is draining the queue.
BOOL g_bDraining = FALSE;

// Takes the front item; clears g_bDraining when there is none.
WorkItem* TakeFront()
{
    CAutoLock lock(&g_csQueue);
    WorkItem* item = g_pHead;
    if (item) {
        g_pHead = item->next;
        if (!g_pHead)
            g_pTail = nullptr;
        if (g_pLastUrgent == item)
            g_pLastUrgent = nullptr;
    } else {
        g_bDraining = FALSE;
    }
    return item;
}

void CALLBACK DrainQueue(PTP_CALLBACK_INSTANCE, PVOID)
{
    while (WorkItem* item = TakeFront()) {
        item->pCallback->Invoke(item->pResult);
        item->pResult->Release();
        item->pCallback->Release();
        delete item;
    }
}

} // namespace

HRESULT InvokeOnWorkThread(IMFAsyncCallback* callback, IMFAsyncResult* result, BOOL urgent)
{
    if (!callback || !result)
        return E_POINTER;
    WorkItem* item = new WorkItem;
    if (!item)
        return E_OUTOFMEMORY;
    item->next = nullptr;
    item->pCallback = callback;
    item->pResult = result;
    callback->AddRef();
    result->AddRef();

    CAutoLock lock(&g_csQueue);
    if (!g_bDraining) {
        if (!TrySubmitThreadpoolCallback(DrainQueue, nullptr, nullptr)) {
            result->Release();
            callback->Release();
            delete item;
            return E_OUTOFMEMORY;
        }
        g_bDraining = TRUE;
    }
    if (urgent) {
        // After the urgent items already waiting, before all others.
        WorkItem** link = g_pLastUrgent ? &g_pLastUrgent->next : &g_pHead;
        item->next = *link;
        *link = item;
        g_pLastUrgent = item;
        if (!item->next)
            g_pTail = item;
        return S_OK;
    }
    if (g_pTail)
        g_pTail->next = item;
    else
        g_pHead = item;
    g_pTail = item;
    return S_OK;
}

HRESULT PutWorkItem(IMFAsyncCallback* callback, IUnknown* state)
{
    if (!callback)
        return E_POINTER;
    IMFAsyncResult* result = nullptr;
    HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, &result);
    if (FAILED(hr))
        return hr;
    hr = InvokeOnWorkThread(callback, result);
    result->Release();
    return hr;
}
