#pragma once
#include <windows.h>
#include <mfobjects.h>

// The module's work queue: asynchronous callbacks run on threads of the
// process thread pool, one at a time and in the order they were put within
// each lane: the event callbacks in one, the source's operations in another,
// so that a long read does not hold back the samples it delivers. Each item
// holds a reference to its callback and result until it has run and leaves
// nothing behind: the platform's own queue keeps a record of every item it
// ever ran, so the source's per-sample callbacks go through here instead.

enum WorkLane
{
    WORK_LANE_EVENTS = 0,
    WORK_LANE_OPERATIONS = 1,
    WORK_LANE_COUNT = 2,
};

// Runs callback->Invoke(result) on the lane; an urgent item goes ahead of
// the waiting items that are not. E_POINTER for a null argument;
// E_OUTOFMEMORY when the item cannot be queued.
HRESULT InvokeOnWorkThread(IMFAsyncCallback* callback, IMFAsyncResult* result, BOOL urgent = FALSE,
                           WorkLane lane = WORK_LANE_EVENTS);

// A new result for callback and state (status S_OK), invoked on the lane.
HRESULT PutWorkItem(IMFAsyncCallback* callback, IUnknown* state, WorkLane lane = WORK_LANE_EVENTS);
