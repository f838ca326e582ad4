#pragma once
#include <windows.h>

// Size of the AMR file magic "#!AMR\n" (RFC 4867 section 5).
const int AMR_MAGIC_SIZE = 6;

// True when data begins with the AMR file magic.
bool IsAmrFile(const BYTE* data, int length);

// The size in bytes, table-of-contents byte included, of the AMR-NB frame
// that begins with toc (frame type FT = (toc >> 3) & 15); 0 for the frame
// types 8 to 15 (SID, reserved, no data), which are not taken as frames.
LONG AmrFrameSize(BYTE toc);
