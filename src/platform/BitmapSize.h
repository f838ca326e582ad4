// Stands in for the DirectShow base classes' bitmap-size rule (GetBitmapSize).
#pragma once
#include <windows.h>

// Bytes of the picture a bitmap header describes: rows of biWidth x biBitCount
// bits padded to a multiple of 4 bytes, times |biHeight|. 0 for a null header,
// a negative width, or a size that does not fit 32 bits.
DWORD GetBitmapSize(const BITMAPINFOHEADER* header);
