// Stands in for the header that widl would generate from AutomationBase.idl: the platform's own declarations.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oaidl.h>
