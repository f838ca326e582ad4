/*
 * Turns binary decisions into a CABAC bitstream held in a growing byte vector. Coding steps narrow
 * an interval, kept as its low end and width, and settled leading bits move out through PutBit to
 * WriteBit. Start resets the interval but keeps the bytes, so after a Terminate(1) raw bits can
 * follow and a new code can be appended.
 */
#pragma once
// The arithmetic encoder of the standard for the CABAC tests.
#include "H264Cabac.h"
#include "H264Tables.h"
#include <cstdint>
#include <vector>

// The arithmetic encoder of the standard, written from its flowcharts:
// codILow of 10 bits, outstanding bits, the first bit not written.
class ArithmeticEncoder
{
public:
    void Start()
    {
        m_low = 0;
        m_range = 510;
        m_firstBit = true;
        m_outstanding = 0;
    }
    void Decision(CabacContext* c, int bin)
    {
        int state = CabacStateOf(*c), mps = CabacMpsOf(*c);
        // The width is 256 to 510 here, so bits 6 and 7 pick one of four columns: 510 >> 6 is 7,
        // column 3.
        uint32_t lps = RangeTabLPS[state][(m_range >> 6) & 3];
        m_range -= lps;
        if (bin != mps) {
            m_low += m_range;
            m_range = lps;
            if (state == 0)
                mps = 1 - mps;
            state = TransIdxLPS[state];
        } else {
            state = TransIdxMPS[state];
        }
        *c = MakeCabacContext(state, mps);
        Renormalise();
    }
    void Bypass(int bin)
    {
        // Doubling low instead of halving the width: low 300, width 400 and bin 1 give 1000, which
        // leaves low 488 and one outstanding bit.
        m_low <<= 1;
        if (bin)
            m_low += m_range;
        if (m_low >= 1024) {
            PutBit(1);
            m_low -= 1024;
        } else if (m_low < 512) {
            PutBit(0);
        } else {
            m_low -= 512;
            ++m_outstanding;
        }
    }
    void Terminate(int bin)
    {
        m_range -= 2;
        if (bin) {
            m_low += m_range;
            // Flush.
            m_range = 2;
            // A width of 2 takes seven doublings to reach 256.
            Renormalise();
            PutBit((m_low >> 9) & 1);
            WriteBit((m_low >> 8) & 1);
            WriteBit(1);
        } else {
            Renormalise();
        }
    }
    // k-th order Exp-Golomb code in bypass bins.
    void ExpGolombBypass(int k, uint32_t value)
    {
        // With k 0, value 4 gives prefix 110, then 01 in two bits.
        while (value >= (1u << k)) {
            Bypass(1);
            value -= 1u << k;
            ++k;
        }
        Bypass(0);
        while (k--)
            Bypass((value >> k) & 1);
    }
    // Raw bits between arithmetic codes (alignment and PCM bytes).
    void WriteBit(int b)
    {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= (uint8_t)(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    void AlignWithZeros()
    {
        while (m_bits % 8)
            WriteBit(0);
    }
    const std::vector<uint8_t>& Data() const { return m_bytes; }
    size_t BitCount() const { return m_bits; }

private:
    void Renormalise()
    {
        while (m_range < 256) {
            if (m_low < 256) {
                PutBit(0);
            } else if (m_low >= 512) {
                m_low -= 512;
                PutBit(1);
            } else {
                // The interval straddles 512, so this bit waits for the next settled one.
                m_low -= 256;
                ++m_outstanding;
            }
            m_range <<= 1;
            m_low <<= 1;
        }
    }
    void PutBit(int b)
    {
        if (m_firstBit)
            m_firstBit = false;
        else
            WriteBit(b);
        // Waiting bits are the inverse of the settled one: 1 with two outstanding gives 100.
        for (; m_outstanding > 0; --m_outstanding)
            WriteBit(1 - b);
    }

    uint32_t m_low = 0, m_range = 510;
    bool m_firstBit = true;
    int m_outstanding = 0;
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};
