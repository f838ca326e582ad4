/*
 * Cleans NAL unit bytes: one function measures a payload without its trailing zeros, the others
 * drop emulation prevention bytes in place.
 */
#include "H264Nalu.h"
#include "Trace.h"

int32_t RBSPtoSODB(const uint8_t* payload, int32_t length)
{
    if (length < 1 || !payload) {
        TracePrintf(" Panic: All zero data sequence in RBSP \n");
        return 0;
    }
    int32_t last = length;
    while (last > 0 && payload[last - 1] == 0)
        --last;
    if (last == 0)
        TracePrintf("\nRBSPtoSODB: Panic: All zero data sequence in RBSP (%d bytes)", length);
    return last;
}

int32_t RemoveEmulationBytes(uint8_t* buffer, int32_t end, int32_t begin)
{
    if (end <= begin)
        return end < begin ? end : begin;
    int32_t zeros = 0;
    int32_t i = begin, j = begin;
    while (i < end) {
        // 00 00 03 01 becomes 00 00 01. The byte after a dropped 03 is copied untested, so 00 00
        // 03 03 keeps its second 03; a 03 at the very end is just dropped.
        if (zeros == 2 && buffer[i] == 0x03) {
            ++i;
            zeros = 0;
            if (i == end)
                break;
        }
        uint8_t b = buffer[i];
        buffer[j] = b;
        zeros = b == 0 ? zeros + 1 : 0;
        ++i;
        ++j;
    }
    return j;
}

void StripNaluEmulationBytes(NALU* nalu)
{
    if (!nalu || !nalu->buffer)
        return;
    nalu->length = RemoveEmulationBytes(nalu->buffer, nalu->length, 1);
}
