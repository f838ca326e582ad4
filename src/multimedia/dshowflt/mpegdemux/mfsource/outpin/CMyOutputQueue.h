#pragma once
#include <windows.h>
#include <mfobjects.h>
#include <strmif.h>
#include "CCritSec.h"
#include "CGenericList.h"

class IOutputQueueTarget;
class InternalSample;
class InternalSampleAllocator;
struct OutputQueueEntry;

// What an entry of a threaded queue carries.
enum OutputQueueEntryKind
{
    Q_SAMPLE,           // a platform sample with its position
    Q_NEW_SEGMENT,      // tStart, tStop, rate
    Q_INTERNAL_SAMPLE,  // a record from the sample allocator
    Q_EOS,              // end of stream, for a downstream pin
    Q_INTERNAL_EOS,     // the pin's own end of stream
    Q_RESET,            // the delivery result goes back to S_OK
};

// The output queue of a pin. In direct mode (the pin's) there is no worker
// thread and no list: every call goes straight to the pin on the caller's
// thread. In threaded mode the calls append entries to a list that a worker
// thread, with COM initialised on it, hands to the pin in order. While m_hr
// is non-zero (a failed delivery, or between BeginFlush and EndFlush)
// samples are dropped.
class CMyOutputQueue
{
public:
    // bQueue selects the threaded mode; so would bAuto with a downstream pin
    // whose ReceiveCanBlock answers S_OK, but none is given at construction,
    // so bAuto alone leaves the queue direct. Threaded: a semaphore, the list
    // (keeping up to listSize freed nodes) and the worker at priority;
    // *phr becomes E_OUTOFMEMORY or the Windows error when one cannot be
    // made (unless it already holds a failure). flushingOption is kept only.
    CMyOutputQueue(IOutputQueueTarget* pin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG listSize, int priority,
                   BOOL flushingOption);
    // Threaded: ends the worker and frees what is still queued.
    ~CMyOutputQueue();

    // Hands the sample on and takes over the caller's reference.
    HRESULT Receive(IMFSample* sample, LONGLONG pts, LONGLONG offset);
    // Direct: the record goes to the pin's Deliver. Threaded: a copy from the
    // sample allocator is queued (E_UNEXPECTED without one); the copy may
    // wait while the allocator's limit is out.
    HRESULT ReceiveInternalSample(InternalSample* s);
    // End of stream and new segment for a downstream pin (queued when
    // threaded).
    void EOS();
    void NewSegment(LONGLONG tStart, LONGLONG tStop, double rate);
    // Samples are refused from BeginFlush on; EndFlush (threaded: once the
    // worker has emptied the list) accepts them again.
    void BeginFlush();
    void EndFlush();
    // m_hr back to S_OK; threaded: once the worker has come to this point of
    // the list. Not on the worker's thread.
    void Reset();
    void SetReturnValue(HRESULT hr);
    // Threaded: frees what is queued and waits for a delivery in progress.
    void FreeSamples();
    // The pin's end of stream, delivered from inside the queue.
    void DecodeEOS();
    // TRUE when nothing is queued and the worker waits (always when direct).
    BOOL IsIdle();
    // The downstream pin (one reference) with its memory-input interface;
    // null: none.
    void SetInputPin(IPin* pin);
    // Set whenever the worker takes an entry; borrowed.
    void SetPopEvent(HANDLE event);
    // Where threaded mode takes its records; borrowed.
    void SetSampleAllocator(InternalSampleAllocator* allocator);
    BOOL IsThreaded() const { return m_pList != nullptr; }
    BOOL IsFlushing() const { return m_bFlushing; }
    HRESULT GetResult() const { return m_hr; }
    // Entries waiting: none in direct mode.
    int GetQueueCount();

private:
    // Threaded mode (CMyOutputQueueWorker.cpp).
    HRESULT StartWorker(LONG listSize, int priority);
    void StopWorker();
    static DWORD WINAPI WorkerProc(LPVOID pv);
    void RunWorker();
    // Delivers one entry under the worker lock (while m_hr is S_OK).
    void DeliverEntry(OutputQueueEntry* entry);
    // Under the queue lock: appends the entry and wakes the worker; an entry
    // the list cannot take is freed (E_OUTOFMEMORY).
    HRESULT AppendEntry(OutputQueueEntry* entry);
    // Under the queue lock: lets every waiting worker turn go.
    void WakeWorker();
    // Releases the entry's sample, gives its record back, deletes it.
    void FreeEntry(OutputQueueEntry* entry);
    // Under the queue lock.
    void FreeQueuedEntries();
    HRESULT QueueSample(IMFSample* sample, LONGLONG pts, LONGLONG offset);
    HRESULT QueueInternalSample(InternalSample* s);
    void QueueNewSegment(LONGLONG tStart, LONGLONG tStop, double rate);
    void QueueMarker(OutputQueueEntryKind kind);
    void QueuedEndFlush();
    void QueuedReset();

    // The queue lock: taken around the list, the delivery result, the
    // flushing state and the worker's turns.
    CCritSec m_lock;
    // The downstream pin and its memory-input interface (one reference
    // each); null: none.
    IPin* m_pInputPin;
    IMemInputPin* m_pMemInputPin;
    // The pin the queue delivers to; borrowed.
    IOutputQueueTarget* m_pPin;
    CGenericList<OutputQueueEntry>* m_pList;  // threaded mode only
    LONG m_nListSize;                         // freed list nodes kept for reuse
    HANDLE m_hSemaphore;                      // the worker waits on it while the list is empty
    HANDLE m_hFlushComplete;                  // auto reset: the worker emptied the list, or passed a reset
    HANDLE m_hThread;                         // the worker; null in direct mode
    LONG m_nWaiting;                          // worker turns waiting on the semaphore
    BOOL m_bFlushing;                         // between BeginFlush and EndFlush
    BOOL m_bFlushed;                          // TRUE from EndFlush until something passes (written only)
    BOOL m_bFlushingOption;                   // kept only
    BOOL m_bTerminate;                        // the worker is to end at its next turn
    // The delivery result: S_OK delivers; otherwise (a failed delivery, a
    // flush, the end of the worker) samples are dropped.
    HRESULT m_hr;
    HANDLE m_hPopEvent;                     // set whenever the worker takes an entry; borrowed
    CCritSec m_workerLock;                  // held while the worker delivers one entry
    InternalSampleAllocator* m_pAllocator;  // threaded mode's records; borrowed

    CMyOutputQueue(const CMyOutputQueue&) = delete;
    CMyOutputQueue& operator=(const CMyOutputQueue&) = delete;
};
