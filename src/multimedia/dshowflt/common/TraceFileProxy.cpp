#include "TraceFileProxy.h"
#include "SharedTraceObject.h"

TraceFileProxy g_traceFileProxy;

TraceFileProxy::TraceFileProxy() : m_hMapping(nullptr), m_pObject(nullptr), m_bClosing(FALSE)
{
    InitializeCriticalSection(&m_lock);
}

TraceFileProxy::~TraceFileProxy()
{
    m_bClosing = TRUE;
    Close();
    DeleteCriticalSection(&m_lock);
}

// The trace file is not shared yet: no object is found, so the file output
// writes nothing.
SharedTraceObject* TraceFileProxy::GetSharedObject(const WCHAR* path, int layout)
{
    (void)path;
    (void)layout;
    return nullptr;
}

HRESULT TraceFileProxy::Close()
{
    if (m_pObject)
        m_pObject->Release();
    m_pObject = nullptr;
    if (m_hMapping)
        CloseHandle(m_hMapping);
    m_hMapping = nullptr;
    return S_OK;
}
