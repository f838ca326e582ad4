#include "AmrFile.h"

#include <cstring>

bool IsAmrFile(const BYTE* data, int length)
{
    return data && length >= AMR_MAGIC_SIZE && memcmp(data, "#!AMR\n", AMR_MAGIC_SIZE) == 0;
}
