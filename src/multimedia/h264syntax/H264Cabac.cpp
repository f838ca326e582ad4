/*
 * Prepares the arithmetic decoder and its contexts, and reads the codes made of several bins
 * through the header's inline bin decoders. InitContexts and StartArithmeticDecoding must both run
 * before a slice's first bin; a restart after raw samples needs only the latter, which leaves the
 * adapted contexts alone. A refused code sets the engine's error field, so CabacEngineFailed still
 * reports it later.
 */
#include "H264Cabac.h"

namespace {

inline uint32_t ByteAt(const uint8_t* data, int32_t end, int32_t index)
{
    return (index >= 0 && index < end) ? data[index] : 0u;
}

}  // namespace

uint32_t CabacTailBits(const uint8_t* data, int32_t end, int32_t position)
{
    return (ByteAt(data, end, position) << 8) | ByteAt(data, end, position + 1);
}

void StartArithmeticDecoding(CabacEngine* engine, const uint8_t* data, int32_t firstByte, int32_t end)
{
    engine->data = data;
    engine->end = end;
    // Three bytes give 24 bits: nine for codIOffset and the 15 loaded below it.
    engine->position = firstByte + 3;
    engine->range = 510;
    engine->value = (ByteAt(data, end, firstByte) << 16) | (ByteAt(data, end, firstByte + 1) << 8) |
                    ByteAt(data, end, firstByte + 2);
    engine->bitsLeft = 15;
    engine->error = (engine->value >> 15) >= 510;
}

void InitContext(CabacContext* context, int32_t m, int32_t n, int32_t sliceQP)
{
    const int32_t qp = sliceQP < 0 ? 0 : sliceQP > 51 ? 51 : sliceQP;
    // With m 20, n -15 and QP 26 this is (520 >> 4) - 15 = 17, so state 46 with MPS 0.
    int32_t pre = ((m * qp) >> 4) + n;
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    *context = pre <= 63 ? MakeCabacContext(63 - pre, 0) : MakeCabacContext(pre - 64, 1);
}

void InitContexts(CabacContext* contexts, int32_t count, bool intraSlice, int32_t cabacInitIdc, int32_t sliceQP)
{
    const int32_t table = intraSlice ? 0 : 1 + (cabacInitIdc < 0 ? 0 : cabacInitIdc > 2 ? 2 : cabacInitIdc);
    if (count > CABAC_CONTEXT_COUNT)
        count = CABAC_CONTEXT_COUNT;
    for (int32_t i = 0; i < count; ++i)
        InitContext(&contexts[i], CabacInitMN[table][i][0], CabacInitMN[table][i][1], sliceQP);
    if (count > CABAC_CTX_END_OF_SLICE) {
        contexts[CABAC_CTX_END_OF_SLICE] = MakeCabacContext(63, 0);
    }
}

int32_t DecodeUnaryBins(CabacEngine* engine, CabacContext* base, const uint8_t* ctxInc, int32_t incCount, int32_t cMax)
{
    int32_t ones = 0;
    // The cMax test comes first: a full prefix has no closing 0 bin, and reading one would take a
    // bin of the next code.
    while (ones < cMax && DecodeDecision(engine, base + ctxInc[ones < incCount ? ones : incCount - 1]))
        ++ones;
    return ones;
}

int32_t DecodeExpGolombBypass(CabacEngine* engine, int32_t k, int32_t maxPrefix, int32_t* value)
{
    uint32_t v = 0;
    int32_t ones = 0;
    while (DecodeBypass(engine)) {
        // The limit on k keeps the shift defined and the sum within 32 unsigned bits, so the later
        // range test sees the true value.
        if (++ones > maxPrefix || k >= 31) {
            engine->error = 1;
            return CABAC_FAILURE;
        }
        // For k 3, bins 1, 0, then 0101 give 8 + 5 = 13.
        v += 1u << k;
        ++k;
    }
    uint32_t suffix = 0;
    while (k-- > 0)
        suffix = (suffix << 1) | (uint32_t)DecodeBypass(engine);
    v += suffix;
    if (v > 0x7FFFFFFFu) {
        engine->error = 1;
        return CABAC_FAILURE;
    }
    *value = (int32_t)v;
    return CABAC_OK;
}

int32_t DecodeUEGk(CabacEngine* engine, CabacContext* base, const uint8_t* ctxInc, int32_t incCount, int32_t uCoff,
                   int32_t k, bool signedValue, int32_t maxPrefix, int32_t* value)
{
    int32_t v = DecodeUnaryBins(engine, base, ctxInc, incCount, uCoff);
    if (v == uCoff) {
        int32_t suffix;
        // Subtracting uCoff from the limit avoids signed overflow in the addition below.
        if (DecodeExpGolombBypass(engine, k, maxPrefix, &suffix) != CABAC_OK || suffix > 0x7FFFFFFF - uCoff) {
            engine->error = 1;
            return CABAC_FAILURE;
        }
        v += suffix;
    }
    if (signedValue && v != 0 && DecodeBypass(engine))
        v = -v;
    *value = v;
    return CABAC_OK;
}
