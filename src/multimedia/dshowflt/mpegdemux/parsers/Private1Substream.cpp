#include "Private1Substream.h"

LONG GetPrivate1SubstreamId(BYTE firstByte)
{
    if ((firstByte & 0xF8) == 0x80 || (firstByte & 0xF8) == 0xA0)
        return firstByte;
    if (firstByte == 0x0B)
        return 0x80;
    return -1;
}
