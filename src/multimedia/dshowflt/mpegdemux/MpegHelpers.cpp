#include "MpegHelpers.h"

#include <cstring>

const BYTE* FindBytePattern(const BYTE* data, int length, const BYTE* pattern, int patternLength)
{
    if (!data || !pattern || length <= 0 || patternLength <= 0 || patternLength > length)
        return nullptr;
    // Candidates are the first byte's places with the whole pattern before the end.
    const BYTE* last = data + (length - patternLength);
    const BYTE* p = data;
    while (p <= last)
    {
        const BYTE* hit = (const BYTE*)memchr(p, pattern[0], (size_t)(last - p) + 1);
        if (!hit)
            return nullptr;
        if (memcmp(hit + 1, pattern + 1, (size_t)patternLength - 1) == 0)
            return hit;
        p = hit + 1;
    }
    return nullptr;
}
