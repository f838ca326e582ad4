#pragma once
#include <cstdint>

// One NAL unit, header byte first. Created by the H.264 parser; the library
// only reads and cleans it.
struct NALU
{
    int32_t start_code_length;   // bytes of the start code in front of the unit
    int32_t length;              // bytes of the unit, header byte included
    int32_t capacity;            // bytes allocated for buffer
    int32_t nal_unit_type;       // header byte AND 0x1F
    int32_t nal_ref_idc;         // (header byte >> 5) AND 3
    int32_t forbidden_zero_bit;  // header byte >> 7
    uint8_t* buffer;             // owned
    uint8_t* bufferAlias;        // second pointer to buffer, not owned, never read here
};

// Length without the trailing zero bytes; 0 for an empty or all-zero payload.
int32_t RBSPtoSODB(const uint8_t* payload, int32_t length);

// Removes, in place between begin and end, every 0x03 that follows two zero
// bytes; returns the new end.
int32_t RemoveEmulationBytes(uint8_t* buffer, int32_t end, int32_t begin);

// Cleans the unit's payload (the header byte stays as it is).
void StripNaluEmulationBytes(NALU* nalu);
