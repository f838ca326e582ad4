#pragma once
#include <windows.h>
#include <mfobjects.h>

// The module's work queue: asynchronous callbacks run one at a time, in the
// order they were put, on a thread of the process thread pool, as on the
// platform's standard work queue. Each item holds a reference to its
// callback and result until it has run and leaves nothing behind: the
// platform's own queue keeps a record of every item it ever ran, so the
// source's per-sample callbacks go through here instead.

// Runs callback->Invoke(result) on the queue; an urgent item goes ahead of
// the waiting items that are not. E_POINTER for a null argument;
// E_OUTOFMEMORY when the item cannot be queued.
HRESULT InvokeOnWorkThread(IMFAsyncCallback* callback, IMFAsyncResult* result, BOOL urgent = FALSE);

// A new result for callback and state (status S_OK), invoked on the queue.
HRESULT PutWorkItem(IMFAsyncCallback* callback, IUnknown* state);
