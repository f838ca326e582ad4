#pragma once
// Bins of CABAC syntax elements written with the standard's encoder on
// contexts of random states, and the reader of a CABAC slice started on
// them with the same contexts: after the reader has decoded what the script
// wrote, its contexts must have gone through exactly the script's bins.
#include "H264CabacEncoder.h"
#include "H264CabacReader.h"
#include "H264Results.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

class CabacScript
{
public:
    explicit CabacScript(uint32_t seed) : m_contexts(CABAC_CONTEXT_COUNT)
    {
        std::mt19937 rng(seed);
        // Skewed states of both MPS values make a bin decoded with another
        // context come out differently, or leave that context changed.
        for (CabacContext& c : m_contexts) {
            c = MakeCabacContext((int)(rng() % 63), (int)(rng() & 1));
        }
        m_initial = m_contexts;
        m_encoder.Start();
    }

    void Decision(int ctxIdx, int bin) { m_encoder.Decision(&m_contexts[(size_t)ctxIdx], bin); }
    void Bypass(int bin) { m_encoder.Bypass(bin); }
    void Terminate(int bin) { m_encoder.Terminate(bin); }
    // A bin string ("0110") whose bin i uses context ctxOf(i, bins so far).
    template <class CtxOf> void Bins(const std::string& bins, CtxOf ctxOf)
    {
        for (size_t i = 0; i < bins.size(); ++i)
            Decision(ctxOf((int)i, bins.substr(0, i)), bins[i] == '1');
    }
    // Unary code of value with the context of each bin index.
    template <class CtxOf> void Unary(int value, CtxOf ctxOf)
    {
        for (int i = 0; i < value; ++i)
            Decision(ctxOf(i), 1);
        Decision(ctxOf(value), 0);
    }
    // Raw bytes after the arithmetic code (I_PCM): the code ends with a
    // terminating 1, the bytes start at the next byte, a new code follows.
    void RawBytes(const std::vector<uint8_t>& bytes)
    {
        m_encoder.Terminate(1);
        m_encoder.AlignWithZeros();
        m_rawStart = (int)(m_encoder.BitCount() / 8);
        for (uint8_t b : bytes)
            for (int i = 7; i >= 0; --i)
                m_encoder.WriteBit((b >> i) & 1);
        m_encoder.Start();
    }
    int RawStart() const { return m_rawStart; }

    // Ends the code with end_of_slice_flag 1 and starts reader on it, its
    // contexts set to the script's initial ones.
    void Start(H264CabacReader* reader, bool intraSlice = true)
    {
        m_encoder.Terminate(1);
        m_codeEnd = m_encoder.BitCount();
        m_encoder.AlignWithZeros();
        m_data.reset(new GuardedBytes(m_encoder.Data()));
        reader->StartData(m_data->data(), 0, (int32_t)m_data->size(), intraSlice, 0, 26);
        ASSERT_FALSE(reader->Engine()->error);
        for (int i = 0; i < CABAC_CONTEXT_COUNT; ++i)
            reader->Contexts()[i] = m_initial[(size_t)i];
    }
    const uint8_t* Data() const { return m_data->data(); }
    size_t Size() const { return m_data->size(); }

    // The reader is at the end of the code: end_of_slice_flag is 1, no bit
    // past the data was used, and every context is where the script left it.
    void ExpectEnd(H264CabacReader* reader, const H264MbContext& c)
    {
        bool end = false;
        EXPECT_EQ(Q264_OK, reader->ReadEndOfSlice(c, &end));
        EXPECT_TRUE(end);
        EXPECT_EQ(m_codeEnd, (size_t)ArithmeticBitsRead(reader->Engine()));
        int differing = 0;
        for (int i = 0; i < CABAC_CONTEXT_COUNT; ++i) {
            const CabacContext& a = m_contexts[(size_t)i];
            const CabacContext& b = reader->Contexts()[i];
            if (a.packed != b.packed) {
                if (differing++ < 5)
                    ADD_FAILURE() << "context " << i << " differs";
            }
        }
        EXPECT_EQ(0, differing);
    }

private:
    std::vector<CabacContext> m_contexts;
    std::vector<CabacContext> m_initial;
    ArithmeticEncoder m_encoder;
    std::unique_ptr<GuardedBytes> m_data;
    int m_rawStart = -1;
    size_t m_codeEnd = 0;
};
