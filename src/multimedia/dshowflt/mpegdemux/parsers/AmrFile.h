#pragma once
#include <windows.h>

// Size of the AMR file magic "#!AMR\n" (RFC 4867 section 5).
const int AMR_MAGIC_SIZE = 6;

// True when data begins with the AMR file magic.
bool IsAmrFile(const BYTE* data, int length);
