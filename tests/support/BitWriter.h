#pragma once
// Builds bit strings for the H.264 syntax tests: fixed-length fields and
// Exp-Golomb codes, most significant bit first.
#include <cstdint>
#include <vector>

class BitWriter
{
public:
    void U(int n, uint32_t value)
    {
        for (int i = n - 1; i >= 0; --i)
            Bit((value >> i) & 1u);
    }
    void UE(uint32_t value)
    {
        uint64_t code = (uint64_t)value + 1;
        int bits = 0;
        while ((code >> bits) > 1)
            ++bits;
        for (int i = 0; i < bits; ++i)
            Bit(0);
        for (int i = bits; i >= 0; --i)
            Bit((uint32_t)(code >> i) & 1u);
    }
    void SE(int32_t value) { UE(value > 0 ? (uint32_t)(2 * (int64_t)value - 1) : (uint32_t)(-2 * (int64_t)value)); }
    // rbsp_trailing_bits: the stop bit, then zero bits to the byte boundary.
    void Trailing()
    {
        Bit(1);
        while (m_nBits % 8)
            Bit(0);
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    size_t BitCount() const { return (size_t)m_nBits; }
    // As a NAL unit: an emulation-prevention byte after every two zero bytes
    // that a byte of 0 to 3 follows; the first byte is the header.
    std::vector<uint8_t> Escaped() const
    {
        std::vector<uint8_t> out;
        int zeros = 0;
        for (size_t i = 0; i < m_bytes.size(); ++i) {
            if (i > 0 && zeros == 2 && m_bytes[i] <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(m_bytes[i]);
            zeros = (i > 0 && m_bytes[i] == 0) ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void Bit(uint32_t b)
    {
        if (m_nBits % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= (uint8_t)(0x80u >> (m_nBits % 8));
        ++m_nBits;
    }
    std::vector<uint8_t> m_bytes;
    int m_nBits = 0;
};
