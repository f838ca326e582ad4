/*
 * Serialises callbacks on the process thread pool through lanes, each a locked linked list with at
 * most one pool callback draining it. InvokeOnWorkThread links an item in and submits DrainLane
 * only when the lane has no drainer; DrainLane then runs items until TakeFront finds the list
 * empty and clears bDraining. Both sides decide under the lane's lock, so no item can be linked
 * unnoticed while the drainer is leaving.
 */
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

// One lane: its items run one at a time, in order.
struct Lane
{
    CCritSec cs;
    WorkItem* pHead = nullptr;
    WorkItem* pTail = nullptr;
    // The last urgent item still waiting, null when there is none. Urgent items form the front
    // part of the list, so with U1 and N1 waiting a new U2 gives U1, U2, N1.
    WorkItem* pLastUrgent = nullptr;
    // A pool callback is draining the lane.
    BOOL bDraining = FALSE;
};

Lane g_lanes[WORK_LANE_COUNT];

// Takes the front item; clears bDraining when there is none.
WorkItem* TakeFront(Lane* lane)
{
    CAutoLock lock(&lane->cs);
    WorkItem* item = lane->pHead;
    if (item) {
        lane->pHead = item->next;
        if (!lane->pHead)
            lane->pTail = nullptr;
        if (lane->pLastUrgent == item)
            lane->pLastUrgent = nullptr;
    } else {
        lane->bDraining = FALSE;
    }
    return item;
}

void CALLBACK DrainLane(PTP_CALLBACK_INSTANCE, PVOID context)
{
    Lane* lane = static_cast<Lane*>(context);
    while (WorkItem* item = TakeFront(lane)) {
        // Runs without the lane's lock, so other threads can queue items while the callback works.
        item->pCallback->Invoke(item->pResult);
        item->pResult->Release();
        item->pCallback->Release();
        delete item;
    }
}

} // namespace

HRESULT InvokeOnWorkThread(IMFAsyncCallback* callback, IMFAsyncResult* result, BOOL urgent, WorkLane which)
{
    if (!callback || !result)
        return E_POINTER;
    if (which < 0 || which >= WORK_LANE_COUNT)
        return E_INVALIDARG;
    Lane* lane = &g_lanes[which];
    WorkItem* item = new WorkItem;
    if (!item)
        return E_OUTOFMEMORY;
    item->next = nullptr;
    item->pCallback = callback;
    item->pResult = result;
    callback->AddRef();
    result->AddRef();

    CAutoLock lock(&lane->cs);
    if (!lane->bDraining) {
        if (!TrySubmitThreadpoolCallback(DrainLane, lane, nullptr)) {
            result->Release();
            callback->Release();
            delete item;
            return E_OUTOFMEMORY;
        }
        // The new drainer cannot miss the item: TakeFront waits for the lock, which is held here
        // until the item is linked.
        lane->bDraining = TRUE;
    }
    if (urgent) {
        // After the urgent items already waiting, before all others.
        WorkItem** link = lane->pLastUrgent ? &lane->pLastUrgent->next : &lane->pHead;
        item->next = *link;
        *link = item;
        lane->pLastUrgent = item;
        if (!item->next)
            lane->pTail = item;
        return S_OK;
    }
    if (lane->pTail)
        lane->pTail->next = item;
    else
        lane->pHead = item;
    lane->pTail = item;
    return S_OK;
}

HRESULT PutWorkItem(IMFAsyncCallback* callback, IUnknown* state, WorkLane which)
{
    if (!callback)
        return E_POINTER;
    IMFAsyncResult* result = nullptr;
    HRESULT hr = MFCreateAsyncResult(nullptr, callback, state, &result);
    if (FAILED(hr))
        return hr;
    hr = InvokeOnWorkThread(callback, result, FALSE, which);
    result->Release();
    return hr;
}
