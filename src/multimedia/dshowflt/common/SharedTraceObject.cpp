#include "SharedTraceObject.h"

// Nothing creates an object yet (TraceFileProxy::GetSharedObject finds none),
// so these are never reached with a real object.

HRESULT SharedTraceObject::Append(const char* text)
{
    (void)text;
    return S_OK;
}

HRESULT SharedTraceObject::Flush(BOOL fromTimer)
{
    (void)fromTimer;
    return S_OK;
}

LONG SharedTraceObject::Release()
{
    return 0;
}
