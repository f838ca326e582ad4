/*
 * Turns the bytes of a NAL unit payload into fixed-width and Exp-Golomb values, most significant
 * bit first. All reads funnel through ReadBit, which steps to the next byte only when a further
 * bit is asked for, so using up the last bit does not yet make AtEnd true.
 */
#include "HevcBitReader.h"

HevcBitReader::HevcBitReader(const BYTE* payload, const BYTE* end)
      : m_pBegin(payload), m_pCurrent(payload), m_pEnd(end), m_nBit(7), m_nZeroRun(0), m_sentinel(0)
{
    if (!payload || !end || payload >= end)
        m_pCurrent = &m_sentinel;
}

void HevcBitReader::MoveOn()
{
    if (m_pCurrent != &m_sentinel) {
        // Compared with what is left, so that no pointer runs past the end.
        if (m_pEnd - m_pCurrent <= 1) {
            m_pCurrent = &m_sentinel;
            m_nZeroRun = 0;
        } else {
            ++m_pCurrent;
            // m_nZeroRun is 256 after one zero byte and 512 after two, so one sum tests run and
            // byte together: 512 + 3 = 515.
            int32_t v = m_nZeroRun + *m_pCurrent;
            if (v == 0)
                m_nZeroRun = 256;
            else if (v == 256)
                m_nZeroRun = 512;
            else if (v == 515) {
                // emulation_prevention_three_byte
                if (m_pEnd - m_pCurrent <= 1) {
                    m_pCurrent = &m_sentinel;
                    m_nZeroRun = 0;
                } else {
                    ++m_pCurrent;
                    m_nZeroRun = *m_pCurrent == 0 ? 256 : 0;
                }
            } else
                m_nZeroRun = 0;
        }
    }
    m_nBit = 7;
}

uint32_t HevcBitReader::ReadBit()
{
    if (m_nBit < 0)
        MoveOn();
    uint32_t b = (*m_pCurrent >> m_nBit) & 1u;
    --m_nBit;
    return b;
}

uint32_t HevcBitReader::ReadBits(int n)
{
    if (n <= 0 || n > 32)
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 1) | ReadBit();
    return v;
}

uint32_t HevcBitReader::ReadUE()
{
    int zeros = 0;
    while (!ReadBit()) {
        if (AtEnd())
            break;
        if (++zeros >= 32) {
            m_pCurrent = &m_sentinel;
            m_nZeroRun = 0;
            return 0;
        }
    }
    if (zeros == 0)
        return 0;
    uint32_t info = ReadBits(zeros);
    // Bits 00101: two zeros, then 01 after the 1 bit, give 3 + 1 = 4.
    return ((1u << zeros) - 1u) + info;
}

int32_t HevcBitReader::ReadSE()
{
    // Odd codes are positive, even ones negative or zero: 3 gives 2, 4 gives -2.
    uint32_t k = ReadUE();
    if (k & 1)
        return (int32_t)((k + 1) / 2);
    return -(int32_t)(k / 2);
}
