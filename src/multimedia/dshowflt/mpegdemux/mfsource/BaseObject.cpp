/*
 * Keeps the module's object count in one interlocked counter; exchanging 0 for 0 reads it without
 * changing it.
 */
#include "BaseObject.h"

namespace MediaFoundationSamples {

static volatile LONG g_nModuleObjects = 0;

LONG GetModuleObjectCount()
{
    return InterlockedCompareExchange(&g_nModuleObjects, 0, 0);
}

void LockModule()
{
    InterlockedIncrement(&g_nModuleObjects);
}

void UnlockModule()
{
    InterlockedDecrement(&g_nModuleObjects);
}

}  // namespace MediaFoundationSamples
