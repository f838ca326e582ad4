#pragma once
#include <windows.h>

namespace MediaFoundationSamples {

// The module's count of live objects: every BaseObject and every
// LockServer(TRUE) holds one. The module may unload only at 0.
LONG GetModuleObjectCount();
void LockModule();
void UnlockModule();

// Base of every COM object the module hands out (the byte-stream handler, the
// media source and its streams): counts the object in the module's count for
// as long as it lives.
class BaseObject
{
protected:
    BaseObject() { LockModule(); }
    virtual ~BaseObject() { UnlockModule(); }

private:
    BaseObject(const BaseObject&) = delete;
    BaseObject& operator=(const BaseObject&) = delete;
};

}  // namespace MediaFoundationSamples
