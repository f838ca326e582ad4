#pragma once
#include "Stopwatch.h"
#include "TraceLock.h"
#include <windows.h>

class CHeapBuffer;

// Layout number of SharedTraceObject, part of the shared mapping's name: a
// module built with another layout of the object must use another number, so
// that it never shares an object it cannot read.
const int SHARED_TRACE_LAYOUT = 322;

// The process-wide owner of the trace file, shared by every module of the
// process that traces to the same path. Modules reach it through their
// TraceFileProxy. It lives on the process heap, so that whichever module
// releases it last can free it; it has no virtual functions, so each module
// runs its own copy of the code on it.
//
// Lines are staged in a heap buffer under the object's lock; a timer of the
// queue that the first append creates writes them to the file every 500 ms.
// The file is opened, appended to and closed at each write.
class SharedTraceObject
{
public:
    // A new object on the process heap with a reference count of 0; null when
    // out of memory.
    static SharedTraceObject* Create(int layout);
    // TRUE when p is a live block of this process's heap of exactly the
    // object's size that carries the object's signature and the given layout.
    // A pointer found in a named mapping is used only then: any program can
    // create the mapping first and store anything in it.
    static BOOL IsValid(const void* p, int layout);

    // Stages text (line ends normalised to CR LF) and makes sure the periodic
    // flush runs.
    HRESULT Append(const char* text);
    // Writes the staged text to the file; fromTimer: called by the flush timer,
    // which skips a write within 51 ms of the previous one.
    HRESULT Flush(BOOL fromTimer);
    LONG AddRef();
    // Drops one module's reference: deletes the flush timer when the calling
    // module runs it, writes the staged text, and frees the object when the
    // count reaches 0 (not when its lock stayed held for 1 s: the object then
    // stays allocated). Returns the new count.
    LONG Release();

    // Appends text to the calling module's TraceFilePath, with the UTF-8
    // byte-order mark first when the file is empty. A file that another
    // write holds is waited for within 1 s, but not at process exit.
    HRESULT WriteToFile(const BYTE* text, int len);

    // TRUE while the process is ending (ExitProcess): the other threads are
    // gone, what they held stays held and module clean-up runs under the
    // loader lock, so nothing may be waited for.
    static BOOL ProcessIsExiting();

    // --- Access for tests --------------------------------------------------
    TraceLock& GetLock() { return m_lock; }
    LONG RefCount() const { return m_nRefCount; }
    // Timer callbacks in progress (plus one while the owner deletes the timer).
    LONG TimerBusy() const { return m_nTimerBusy; }
    // TRUE while a flush timer exists.
    BOOL HasTimer() const { return m_hTimerQueue != nullptr; }

private:
    explicit SharedTraceObject(int layout);
    ~SharedTraceObject();
    SharedTraceObject(const SharedTraceObject&) = delete;
    SharedTraceObject& operator=(const SharedTraceObject&) = delete;

    static VOID CALLBACK FlushTimerProc(PVOID context, BOOLEAN fired);

    // Under the lock: creates the flush timer when none runs.
    HRESULT EnsureTimer();
    // Deletes the flush timer that the calling module runs and clears its
    // fields, so that a later append starts a new one. processExit: the
    // process is ending, other threads are gone and the loader lock is held,
    // so nothing is waited for.
    void Shutdown(BOOL processExit);
    // Under the lock: makes a staging buffer made by another module this
    // module's, so that no other module's code runs on it.
    void AdoptStaging();
    // The lock within 1 s (at process exit: only when it is free now).
    BOOL LockBounded(BOOL processExit);
    // Under the lock: writes the staged text and deletes the staging buffer.
    void WriteAndDeleteStaging();
    // Writes a buffer (the text is dropped when the file cannot be written),
    // clears it and restarts the time since the last write.
    HRESULT WriteAndClear(CHeapBuffer* buffer);

    DWORD m_nSignature;               // kSignature while the object lives
    int m_nLayout;                    // layout number it was created for
    TraceLock m_lock;                 // guards the staging buffer
    CHeapBuffer* m_pStaging;          // lines not yet written; created on first use
    Stopwatch m_sinceLastWrite;       // restarted after each write
    volatile LONG m_nRefCount;        // one per module that holds the object
    HANDLE volatile m_hTimerQueue;    // created by the first append
    HANDLE m_hTimer;                  // periodic flush timer
    DWORD* volatile m_pTimerOwner;    // TraceFlags of the module whose code the timer runs
    volatile LONG m_nTimerBusy;       // callbacks in progress
    volatile BOOL m_bMayRewritePath;  // the file path may still be rewritten once
};
