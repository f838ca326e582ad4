#pragma once
// The CABAC arithmetic decoding engine and its context variables.
//
// The engine keeps codIOffset at a fixed place with the next stream bits
// already loaded below it: value = codIOffset << 15 | (the next bitsLeft
// bits, then zeros), so a decision compares value with codIRange << 15,
// renormalises value and codIRange with one shift count and loads two bytes
// at a time. It never reads outside data[0 .. end - 1]: past the end it
// loads zero bits, and CabacEngineFailed then reports that the decoding
// consumed bits the slice does not have.
#include "H264Tables.h"
#include <cstdint>

enum CabacResult
{
    CABAC_OK = 0,
    CABAC_FAILURE = -10,  // the library's decoding failure: the slice ends
};

// One context variable: pStateIdx (0 .. 63) and valMPS, packed as
// 2 x pStateIdx + valMPS. The byte is of its own type, not a character
// type, so that the compiler knows a context store leaves the engine's
// fields alone.
enum class CabacPacked : uint8_t
{};
struct CabacContext
{
    CabacPacked packed;
};

inline uint32_t PackedOf(const CabacContext* c)
{
    return static_cast<uint32_t>(c->packed);
}
inline int32_t CabacStateOf(CabacContext c)
{
    return static_cast<int32_t>(c.packed) >> 1;
}
inline int32_t CabacMpsOf(CabacContext c)
{
    return static_cast<int32_t>(c.packed) & 1;
}
inline CabacContext MakeCabacContext(int32_t state, int32_t mps)
{
    return {static_cast<CabacPacked>(2 * state + mps)};
}

// The engine's tables over packed contexts, derived at compile time:
// rangeTabLPS at 2 x (codIRange & 0xC0) + packed (qCodIRangeIdx x 128 +
// packed), and the next packed context by [the bin was the LPS][packed]
// (transIdxMPS and transIdxLPS, valMPS flipped by an LPS in state 0).
struct CabacEngineTables
{
    uint8_t lps[512];
    uint8_t next[2][128];
    constexpr CabacEngineTables() : lps(), next()
    {
        for (int32_t p = 0; p < 128; ++p) {
            const int32_t state = p >> 1, mps = p & 1;
            for (int32_t q = 0; q < 4; ++q)
                lps[q * 128 + p] = RangeTabLPS[state][q];
            next[0][p] = (uint8_t)(2 * TransIdxMPS[state] + mps);
            next[1][p] = (uint8_t)(2 * TransIdxLPS[state] + (state == 0 ? 1 - mps : mps));
        }
    }
};
inline constexpr CabacEngineTables CabacTables{};

// Where codIOffset lies in the engine's value.
const int32_t CABAC_OFFSET_SHIFT = 15;

struct CabacEngine
{
    uint32_t range;       // codIRange, 256 .. 510 between bins
    uint32_t value;       // codIOffset << 15, with the next bitsLeft bits below it
    int32_t bitsLeft;     // stream bits loaded below codIOffset (0 .. 15)
    int32_t position;     // next byte to load; may run past end (zeros loaded)
    int32_t end;          // bytes of data
    int32_t error;        // the first nine bits gave an offset the syntax forbids
    const uint8_t* data;  // slice data
};

// Contexts of a slice: ctxIdx 0 .. 1023.
const int32_t CABAC_CONTEXT_COUNT = 1024;
// ctxIdx of end_of_slice_flag (and of the I_PCM bin of mb_type), which has
// a fixed state and is decoded with DecodeTerminate.
const int32_t CABAC_CTX_END_OF_SLICE = 276;

// Starts the engine on data[firstByte ..] (the slice data, byte aligned, or
// the bytes after I_PCM samples) with end the bytes of the payload.
void StartArithmeticDecoding(CabacEngine* engine, const uint8_t* data, int32_t firstByte, int32_t end);

// Context initialisation from (m, n) with SliceQPY (clipped to 0 .. 51).
void InitContext(CabacContext* context, int32_t m, int32_t n, int32_t sliceQP);
// Contexts 0 .. count - 1 for an I or SI slice (intraSlice) or for
// cabac_init_idc 0 .. 2; ctxIdx 276 gets its fixed state.
void InitContexts(CabacContext* contexts, int32_t count, bool intraSlice, int32_t cabacInitIdc, int32_t sliceQP);

// Bits consumed from data[0] on: the bit position of the next bit the
// decoding reads. After DecodeTerminate returned 1 this is the position just
// past the last bit of the arithmetic code (the stop bit of a slice).
inline int32_t ArithmeticBitsRead(const CabacEngine* engine)
{
    return engine->position * 8 - engine->bitsLeft;
}

// The first byte of I_PCM samples after the terminating bin of mb_type.
inline int32_t CabacPcmStart(const CabacEngine* engine)
{
    return (ArithmeticBitsRead(engine) + 7) >> 3;
}

// True when the decoding has used bits past the end of the data, or started
// on a forbidden offset: the slice is damaged.
inline bool CabacEngineFailed(const CabacEngine* engine)
{
    return engine->error || ArithmeticBitsRead(engine) > engine->end * 8;
}

// The 16 bits of data[position], data[position + 1], zeros for bytes
// outside data[0 .. end - 1].
uint32_t CabacTailBits(const uint8_t* data, int32_t end, int32_t position);

// Loads the next 16 bits (zeros past the end) once renormalisation has
// used up the loaded ones: bitsLeft is -k (k from 1 to 8), so the lowest k
// bits of codIOffset are still missing. Inline, so that an engine copied
// into a local variable stays in registers.
inline void CabacRefill(CabacEngine* engine)
{
    const int32_t p = engine->position;
    const uint32_t bits = (p >= 0 && p <= engine->end - 2) ? ((uint32_t)engine->data[p] << 8) | engine->data[p + 1]
                                                           : CabacTailBits(engine->data, engine->end, p);
    engine->position = p + 2;
    engine->value |= bits << (-engine->bitsLeft - 1);
    engine->bitsLeft += 16;
}

// Both outcomes of a bin are computed without a branch on the bin itself
// (the bins of significance maps and signs are hard to predict): lpsMask
// is all ones for the least probable symbol.
inline int32_t DecodeDecision(CabacEngine* engine, CabacContext* context)
{
    const uint32_t p = PackedOf(context);
    const uint32_t lps = CabacTables.lps[((engine->range & 0xC0) << 1) + p];
    const uint32_t mpsRange = engine->range - lps;
    const uint32_t scaled = mpsRange << CABAC_OFFSET_SHIFT;
    const uint32_t lpsMask = (uint32_t)((int32_t)(scaled - engine->value - 1) >> 31);
    const uint32_t value = engine->value - (scaled & lpsMask);
    const uint32_t range = mpsRange ^ ((mpsRange ^ lps) & lpsMask);
    const uint32_t isLps = lpsMask & 1;
    context->packed = static_cast<CabacPacked>(CabacTables.next[isLps][p]);
    const int32_t shift = __builtin_clz(range) - 23;
    engine->range = range << shift;
    engine->value = value << shift;
    engine->bitsLeft -= shift;
    if (engine->bitsLeft < 0)
        CabacRefill(engine);
    return (int32_t)((p ^ isLps) & 1);
}

inline int32_t DecodeBypass(CabacEngine* engine)
{
    engine->value <<= 1;
    if (--engine->bitsLeft < 0)
        CabacRefill(engine);
    const uint32_t scaled = engine->range << CABAC_OFFSET_SHIFT;
    const uint32_t oneMask = (uint32_t)((int32_t)(scaled - engine->value - 1) >> 31);
    engine->value -= scaled & oneMask;
    return (int32_t)(oneMask & 1);
}

// 1 ends the arithmetic code (end_of_slice_flag, or mb_type I_PCM): the
// engine must then be started again before any further bin.
inline int32_t DecodeTerminate(CabacEngine* engine)
{
    engine->range -= 2;
    if (engine->value >= engine->range << CABAC_OFFSET_SHIFT)
        return 1;
    if (engine->range < 256) {
        engine->range <<= 1;
        engine->value <<= 1;
        if (--engine->bitsLeft < 0)
            CabacRefill(engine);
    }
    return 0;
}

// Unary bins: bin i uses context base[ctxInc[min(i, incCount - 1)]]; stops at
// the first 0 bin or after cMax 1 bins. The number of 1 bins.
int32_t DecodeUnaryBins(CabacEngine* engine, CabacContext* base, const uint8_t* ctxInc, int32_t incCount, int32_t cMax);

// k-th order Exp-Golomb code in bypass bins. A prefix of more than maxPrefix
// 1 bins (damaged data: the value would leave 32 bits) is refused with
// CABAC_FAILURE and marks the engine failed.
int32_t DecodeExpGolombBypass(CabacEngine* engine, int32_t k, int32_t maxPrefix, int32_t* value);

// UEGk (a truncated unary prefix of cMax uCoff in context bins, an Exp-Golomb
// suffix of order k in bypass bins, and a sign bin for signed values other
// than 0): mvd (uCoff 9, k 3, signed) and coeff_abs_level_minus1 (uCoff 14,
// k 0). maxPrefix caps the suffix prefix as above.
int32_t DecodeUEGk(CabacEngine* engine, CabacContext* base, const uint8_t* ctxInc, int32_t incCount, int32_t uCoff,
                   int32_t k, bool signedValue, int32_t maxPrefix, int32_t* value);
