#include "TraceFileProxy.h"
#include "CBuffer.h"
#include "SharedTraceObject.h"

namespace {

// The named mapping's contents.
struct SharedTraceMapping
{
    SharedTraceObject* volatile pObject;  // the process's object, or null
    volatile LONG nSpin;                  // interlocked counter; 1 = held
};

// The spin word is held for a few steps only, but another program may have
// created the mapping with any value in it: the wait is bounded.
const DWORD kSpinBoundMs = 1000;

BOOL TakeSpinWord(volatile LONG* word, DWORD boundMs = kSpinBoundMs)
{
    DWORD start = GetTickCount();
    while (InterlockedIncrement(word) > 1) {
        InterlockedDecrement(word);
        if (GetTickCount() - start >= boundMs)
            return FALSE;
        Sleep(10);
    }
    return TRUE;
}

}  // namespace

// Constant-initialised (no constructor code runs), so that a trace line from
// any static constructor of the module finds a valid proxy.
__constinit TraceFileProxy g_traceFileProxy;

TraceFileProxy::~TraceFileProxy()
{
    m_bClosing = TRUE;
    if (SharedTraceObject::ProcessIsExiting()) {
        // Without a lock there never was a lookup, so nothing to give back.
        if (m_nLockState == 2 && TryEnterCriticalSection(&m_lock)) {
            CloseLocked(0);
            LeaveCriticalSection(&m_lock);
        }
        return;
    }
    Close();
    if (m_nLockState == 2)
        DeleteCriticalSection(&m_lock);
    m_nLockState = 0;
}

void TraceFileProxy::EnterLock()
{
    if (m_nLockState != 2) {
        if (InterlockedCompareExchange(&m_nLockState, 1, 0) == 0) {
            InitializeCriticalSection(&m_lock);
            InterlockedExchange(&m_nLockState, 2);
        } else {
            while (m_nLockState != 2)
                Sleep(0);
        }
    }
    EnterCriticalSection(&m_lock);
}

void TraceFileProxy::LeaveLock()
{
    LeaveCriticalSection(&m_lock);
}

SharedTraceObject* TraceFileProxy::GetSharedObject(const WCHAR* path, int layout)
{
    SharedTraceObject* object = m_pObject;
    if (object)
        return object;
    if (m_bClosing || m_bRefused || !path)
        return nullptr;
    EnterLock();
    object = m_pObject;
    if (!object && !m_bClosing && !m_bRefused)
        object = Lookup(path, layout);
    LeaveLock();
    return object;
}

SharedTraceObject* TraceFileProxy::Lookup(const WCHAR* path, int layout)
{
    CBuffer name;
    if (FAILED(name.SetFormatted("%08X.%d.%S", (unsigned)GetCurrentProcessId(), layout, path)))
        return nullptr;
    // Object names may hold no '\' (it separates namespaces).
    for (char* p = (char*)name.m_pData; *p; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedTraceMapping),
                                        (const char*)name.m_pData);
    if (!mapping)
        return nullptr;
    SharedTraceMapping* view =
        (SharedTraceMapping*)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedTraceMapping));
    if (!view) {
        CloseHandle(mapping);
        return nullptr;
    }

    SharedTraceObject* object = nullptr;
    if (TakeSpinWord(&view->nSpin)) {
        void* found = view->pObject;
        if (!found) {
            object = SharedTraceObject::Create(layout);
            view->pObject = object;
        } else if (SharedTraceObject::IsValid(found, layout)) {
            object = static_cast<SharedTraceObject*>(found);
        } else {
            m_bRefused = TRUE;
        }
        if (object)
            object->AddRef();
        InterlockedDecrement(&view->nSpin);
    }
    UnmapViewOfFile(view);

    if (object) {
        // The open handle keeps the mapping alive for the other modules.
        m_hMapping = mapping;
        m_pObject = object;
    } else {
        CloseHandle(mapping);
    }
    return object;
}

HRESULT TraceFileProxy::Close()
{
    EnterLock();
    CloseLocked(kSpinBoundMs);
    LeaveLock();
    return S_OK;
}

void TraceFileProxy::CloseLocked(DWORD spinBoundMs)
{
    SharedTraceObject* object = m_pObject;
    if (object) {
        SharedTraceMapping* view = nullptr;
        if (m_hMapping)
            view =
                (SharedTraceMapping*)MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedTraceMapping));
        // Without the spin word after its bound: the reference is given back
        // in any case.
        BOOL spinHeld = view && TakeSpinWord(&view->nSpin, spinBoundMs);
        LONG count = object->Release();
        if (view && count == 0)
            InterlockedCompareExchangePointer((PVOID volatile*)&view->pObject, nullptr, object);
        if (spinHeld)
            InterlockedDecrement(&view->nSpin);
        if (view)
            UnmapViewOfFile(view);
    }
    m_pObject = nullptr;
    if (m_hMapping)
        CloseHandle(m_hMapping);
    m_hMapping = nullptr;
    m_bRefused = FALSE;
}
