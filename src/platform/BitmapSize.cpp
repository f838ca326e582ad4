// Stands in for the DirectShow base classes' bitmap-size rule (GetBitmapSize).
#include "BitmapSize.h"

DWORD GetBitmapSize(const BITMAPINFOHEADER* header)
{
    if (!header || header->biWidth < 0)
        return 0;
    ULONGLONG rowBits = (ULONGLONG)header->biWidth * header->biBitCount;
    // Five pixels of 24 bits take 120 bits, rounded up to 128, so 16 bytes.
    ULONGLONG rowBytes = ((rowBits + 31) & ~(ULONGLONG)31) / 8;
    if (rowBytes > 0xFFFFFFFFull)
        return 0;
    // Widened to 64 bits so that negating a height of -2^31 cannot overflow.
    LONGLONG height = header->biHeight;
    ULONGLONG size = rowBytes * (ULONGLONG)(height < 0 ? -height : height);
    return size > 0xFFFFFFFFull ? 0 : (DWORD)size;
}
