#include "AmrFile.h"

#include <cstring>

bool IsAmrFile(const BYTE* data, int length)
{
    return data && length >= AMR_MAGIC_SIZE && memcmp(data, "#!AMR\n", AMR_MAGIC_SIZE) == 0;
}

LONG AmrFrameSize(BYTE toc)
{
    // Speech frames of the eight AMR-NB modes, 4.75 to 12.2 kbit/s.
    static const BYTE kSizes[8] = {13, 14, 16, 18, 20, 21, 27, 32};
    int type = (toc >> 3) & 15;
    return type < 8 ? kSizes[type] : 0;
}
