#include "SharedTraceObject.h"
#include "CBaseBuffer.h"
#include "CHeapBuffer.h"
#include "Trace.h"
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

const DWORD kSignature = 0x43525453;  // "STRC"
const DWORD kFlushPeriodMs = 500;
// A timer flush this soon after the previous write leaves the text staged.
const LONGLONG kMinTimerWriteGapMs = 51;
const DWORD kOpenRetryMs = 1000;
const DWORD kLockWaitMs = 1000;
const DWORD kLockRetryMs = 100;
const DWORD kCallbackWaitMs = 1000;
const int kFirstStagingSize = 4096;
const BYTE kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

// Set once this module's TraceFilePath has been rewritten. Per module: each
// module has its own path, and each one whose path still names the directory
// that another module already turned into a folder must follow that rewrite.
volatile LONG s_bPathRewritten = 0;

// Bytes that text takes with its line ends normalised, or -1 beyond an int.
LONGLONG NormalisedLength(const char* text)
{
    LONGLONG n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r' && p[1] == '\n')
            ++p;
        n += (*p == '\r' || *p == '\n') ? 2 : 1;
        if (n > INT_MAX)
            return -1;
    }
    return n;
}

// Appends text with every lone CR and every lone LF turned into CR LF.
HRESULT AppendNormalised(CHeapBuffer* buffer, const char* text)
{
    LONGLONG n = NormalisedLength(text);
    if (n < 0 || n > INT_MAX - buffer->m_nUsed)
        return E_OUTOFMEMORY;
    int need = buffer->m_nUsed + (int)n;
    if (need > buffer->m_nCapacity) {
        // Lines arrive one by one: grow by doubling, so that a busy period
        // does not copy the staged text for every line.
        int want = buffer->m_nCapacity > INT_MAX / 2 ? INT_MAX : buffer->m_nCapacity * 2;
        if (want < kFirstStagingSize)
            want = kFirstStagingSize;
        if (want < need)
            want = need;
        if (!buffer->Reserve(want) && !buffer->Reserve(need))
            return E_OUTOFMEMORY;
    }
    BYTE* out = buffer->m_pData + buffer->m_nUsed;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            if (*p == '\r' && p[1] == '\n')
                ++p;
            *out++ = '\r';
            *out++ = '\n';
        } else {
            *out++ = (BYTE)*p;
        }
    }
    buffer->m_nUsed = need;
    return S_OK;
}

// out = path + '\' + the path's own file name and extension; FALSE when the
// path has no file name or the result does not fit MAX_PATH characters.
BOOL PathInsideItself(const WCHAR* path, WCHAR* out)
{
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':')
            name = p + 1;
    }
    size_t pathLen = wcslen(path);
    size_t nameLen = wcslen(name);
    if (nameLen == 0 || pathLen + 1 + nameLen >= MAX_PATH)
        return FALSE;
    memcpy(out, path, pathLen * sizeof(WCHAR));
    out[pathLen] = L'\\';
    memcpy(out + pathLen + 1, name, (nameLen + 1) * sizeof(WCHAR));
    return TRUE;
}

HRESULT WriteAll(HANDLE file, const BYTE* data, int len)
{
    while (len > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, (DWORD)len, &written, nullptr))
            return FailureFromLastError();
        if (written == 0)
            return E_FAIL;
        data += written;
        len -= (int)written;
    }
    return S_OK;
}

}  // namespace

BOOL SharedTraceObject::ProcessIsExiting()
{
    typedef BOOLEAN(NTAPI * PfnShutdownInProgress)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return FALSE;
    PfnShutdownInProgress pfn = reinterpret_cast<PfnShutdownInProgress>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    return pfn && pfn();
}

SharedTraceObject::SharedTraceObject(int layout)
      : m_nSignature(kSignature), m_nLayout(layout), m_pStaging(nullptr), m_nRefCount(0), m_hTimerQueue(nullptr),
        m_hTimer(nullptr), m_pTimerOwner(nullptr), m_nTimerBusy(0), m_bMayRewritePath(TRUE)
{}

SharedTraceObject::~SharedTraceObject()
{
    m_nSignature = 0;
    delete m_pStaging;
}

SharedTraceObject* SharedTraceObject::Create(int layout)
{
    void* p = HeapAlloc(GetProcessHeap(), 0, sizeof(SharedTraceObject));
    if (!p)
        return nullptr;
    return new (p) SharedTraceObject(layout);
}

BOOL SharedTraceObject::IsValid(const void* p, int layout)
{
    if (!p)
        return FALSE;
    HANDLE heap = GetProcessHeap();
    // Only a live block of the process heap is read at all.
    if (!HeapValidate(heap, 0, p) || HeapSize(heap, 0, p) != sizeof(SharedTraceObject))
        return FALSE;
    const SharedTraceObject* o = static_cast<const SharedTraceObject*>(p);
    return o->m_nSignature == kSignature && o->m_nLayout == layout;
}

LONG SharedTraceObject::AddRef()
{
    return InterlockedIncrement(&m_nRefCount);
}

void SharedTraceObject::AdoptStaging()
{
    if (m_pStaging && !m_pStaging->IsFromThisModule()) {
        CHeapBuffer* own = CHeapBuffer::TakeOver(m_pStaging);
        if (own)
            m_pStaging = own;
    }
}

HRESULT SharedTraceObject::Append(const char* text)
{
    if (!text)
        return E_POINTER;
    m_lock.Lock();
    AdoptStaging();
    if (!m_pStaging)
        m_pStaging = CHeapBuffer::Create();
    HRESULT hr = m_pStaging ? AppendNormalised(m_pStaging, text) : E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && !m_hTimerQueue)
        EnsureTimer();
    m_lock.Unlock();
    return hr;
}

HRESULT SharedTraceObject::EnsureTimer()
{
    if (m_hTimerQueue)
        return S_FALSE;
    HANDLE queue = CreateTimerQueue();
    if (!queue)
        return FailureFromLastError();
    if (InterlockedCompareExchangePointer((PVOID volatile*)&m_hTimerQueue, queue, nullptr) != nullptr) {
        // Another module's append put its queue in place first.
        DeleteTimerQueueEx(queue, nullptr);
        return S_FALSE;
    }
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, queue, FlushTimerProc, this, kFlushPeriodMs, kFlushPeriodMs,
                               WT_EXECUTEDEFAULT)) {
        HRESULT hr = FailureFromLastError();
        DeleteTimerQueueEx(queue, nullptr);
        InterlockedExchangePointer((PVOID volatile*)&m_hTimerQueue, nullptr);
        return hr;
    }
    m_hTimer = timer;
    m_pTimerOwner = &TraceFlags;
    return S_OK;
}

VOID CALLBACK SharedTraceObject::FlushTimerProc(PVOID context, BOOLEAN fired)
{
    (void)fired;
    SharedTraceObject* self = static_cast<SharedTraceObject*>(context);
    // Only when no other callback runs and the owner is not deleting the timer.
    if (InterlockedIncrement(&self->m_nTimerBusy) == 1)
        self->Flush(TRUE);
    InterlockedDecrement(&self->m_nTimerBusy);
}

HRESULT SharedTraceObject::Flush(BOOL fromTimer)
{
    HRESULT hr = S_OK;
    CHeapBuffer local;
    m_lock.Lock();
    AdoptStaging();
    if (m_pStaging && m_pStaging->m_nUsed > 0 && !(fromTimer && m_sinceLastWrite.ElapsedMs() < kMinTimerWriteGapMs))
        hr = m_pStaging->Swap(&local);
    m_lock.Unlock();
    // The file is written outside the lock, so appends never wait for the disk.
    if (local.m_nUsed > 0)
        hr = WriteAndClear(&local);
    return hr;
}

HRESULT SharedTraceObject::WriteAndClear(CHeapBuffer* buffer)
{
    HRESULT hr = WriteToFile(buffer->m_pData, buffer->m_nUsed);
    buffer->m_nUsed = 0;
    m_lock.Lock();
    m_sinceLastWrite.Restart();
    m_lock.Unlock();
    return hr;
}

HRESULT SharedTraceObject::WriteToFile(const BYTE* text, int len)
{
    if (!text || len < 0)
        return E_INVALIDARG;
    DWORD start = GetTickCount();
    HANDLE file;
    for (;;) {
        WCHAR path[MAX_PATH];
        lstrcpynW(path, TraceFilePath, MAX_PATH);
        file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            break;
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && s_bPathRewritten == 0) {
            // A path that names a directory, or that may not be created as a
            // file but as a directory, becomes that directory plus the path's
            // own file name ("c:\t.txt" -> "c:\t.txt\t.txt"), once per module.
            DWORD attributes = GetFileAttributesW(path);
            BOOL isDirectory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
            BOOL mayCreate = attributes == INVALID_FILE_ATTRIBUTES && m_bMayRewritePath;
            WCHAR inside[MAX_PATH];
            if ((isDirectory || mayCreate) && PathInsideItself(path, inside) &&
                InterlockedCompareExchange(&s_bPathRewritten, 1, 0) == 0) {
                if (isDirectory || CreateDirectoryW(path, nullptr)) {
                    lstrcpynW(TraceFilePath, inside, MAX_PATH);
                    m_bMayRewritePath = FALSE;
                    continue;
                }
                InterlockedExchange(&s_bPathRewritten, 0);
            } else if (s_bPathRewritten != 0) {
                continue;  // another thread of this module has just rewritten it
            }
        }
        // Another write holds the file (two modules, or the timer and an
        // unload, write at the same time): wait for it, within a bound. At
        // process exit the writer is a thread that no longer runs.
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
            GetTickCount() - start >= kOpenRetryMs || ProcessIsExiting())
            return HRESULT_FROM_WIN32(error);
        Sleep(1);
    }

    HRESULT hr = S_OK;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart == 0)
        hr = WriteAll(file, kByteOrderMark, sizeof kByteOrderMark);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (SUCCEEDED(hr) && !SetFilePointerEx(file, zero, nullptr, FILE_END))
        hr = FailureFromLastError();
    if (SUCCEEDED(hr))
        hr = WriteAll(file, text, len);
    CloseHandle(file);
    return hr;
}

BOOL SharedTraceObject::LockBounded(BOOL processExit)
{
    if (m_lock.TryLock())
        return TRUE;
    // At process exit a holder is a thread that no longer runs.
    if (processExit)
        return FALSE;
    for (DWORD waited = 0; waited < kLockWaitMs; waited += kLockRetryMs) {
        Sleep(kLockRetryMs);
        if (m_lock.TryLock())
            return TRUE;
    }
    return FALSE;
}

void SharedTraceObject::WriteAndDeleteStaging()
{
    AdoptStaging();
    if (!m_pStaging)
        return;
    if (m_pStaging->m_nUsed > 0)
        WriteAndClear(m_pStaging);
    // A buffer of another module that could not be taken over stays: its
    // module's code may be gone.
    if (m_pStaging->IsFromThisModule()) {
        delete m_pStaging;
        m_pStaging = nullptr;
    }
}

void SharedTraceObject::Shutdown(BOOL processExit)
{
    HANDLE queue = m_hTimerQueue;
    if (!queue)
        return;
    // Keeps callbacks that start from now on from flushing.
    InterlockedIncrement(&m_nTimerBusy);
    if (m_hTimer) {
        // Normally waits for a running callback, which runs this module's
        // code. At process exit a callback that ran has been cut off and
        // will never end.
        DeleteTimerQueueTimer(queue, m_hTimer, processExit ? nullptr : INVALID_HANDLE_VALUE);
    }
    BOOL callbackRan = m_nTimerBusy > 1;
    m_hTimer = nullptr;
    m_pTimerOwner = nullptr;
    // The queue's thread is never waited for: it may need the loader lock,
    // which a module unload holds.
    DeleteTimerQueueEx(queue, nullptr);
    // Cleared, so that a later append (of any module) starts a new timer.
    InterlockedCompareExchangePointer((PVOID volatile*)&m_hTimerQueue, nullptr, queue);
    if (callbackRan && !processExit) {
        for (DWORD waited = 0; m_nTimerBusy > 1 && waited < kCallbackWaitMs; waited += 10)
            Sleep(10);
    }
    InterlockedDecrement(&m_nTimerBusy);
}

LONG SharedTraceObject::Release()
{
    LONG count = InterlockedDecrement(&m_nRefCount);
    BOOL processExit = ProcessIsExiting();
    // The timer runs the calling module's code: it goes with the module, even
    // when the lock cannot be taken. It goes first, so that text appended
    // while it still ran is written below rather than left without a timer.
    if (m_pTimerOwner == &TraceFlags)
        Shutdown(processExit);
    BOOL locked = LockBounded(processExit);
    if (locked) {
        WriteAndDeleteStaging();
        m_lock.Unlock();
    }
    if (count == 0 && locked && LockBounded(processExit)) {
        WriteAndDeleteStaging();
        // Not freed while a timer may still run or a staging buffer remains.
        BOOL idle = !m_hTimerQueue && !m_pStaging;
        m_lock.Unlock();
        if (idle) {
            this->~SharedTraceObject();
            HeapFree(GetProcessHeap(), 0, this);
        }
    }
    return count;
}
