#pragma once
#include <windows.h>
#include <cstdint>

// Bit reader over the payload of one H.265 NAL unit that skips
// emulation-prevention bytes while it reads. Past the end every bit is 0.
class HevcBitReader
{
public:
    // payload: the first byte after the 2-byte NAL unit header.
    HevcBitReader(const BYTE* payload, const BYTE* end);

    uint32_t ReadBit();
    // n from 0 to 32; any other n reads nothing and gives 0.
    uint32_t ReadBits(int n);
    // A code with 32 or more zero bits before its first 1 bit is a failed
    // read: it gives 0 and the reader moves to its end.
    uint32_t ReadUE();
    int32_t ReadSE();
    bool AtEnd() const { return m_pCurrent == &m_sentinel; }

private:
    void MoveOn();

    const BYTE* m_pBegin;
    const BYTE* m_pCurrent;
    const BYTE* m_pEnd;
    int32_t m_nBit;
    int32_t m_nZeroRun;
    BYTE m_sentinel;
};
