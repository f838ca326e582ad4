#include "StartCodes.h"
#include <cstring>
#include <emmintrin.h>

namespace {

// The offset of the first 00 00 01 prefix that begins among the first
// candidates bytes of p, or candidates when there is none; the two bytes
// after the last candidate are read. Sixteen candidates at a time: a byte
// begins a prefix when it and the next are zero and the one after is 1.
// Candidates whose two following bytes are zero and one, as mask bits.
__attribute__((target("sse2"), always_inline)) inline int PrefixMask(const BYTE* p)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b0, b1), zero), _mm_cmpeq_epi8(b2, _mm_set1_epi8(1)));
    return _mm_movemask_epi8(hit);
}

// The offset of the first 00 00 01 prefix that begins among the first
// candidates bytes of p, or candidates when there is none; the two bytes
// after the last candidate are read. Sixteen candidates at a time (32 while
// there are): a byte begins a prefix when it and the next are zero and the
// one after is 1.
__attribute__((target("sse2"), force_align_arg_pointer)) LONG FirstPrefix(const BYTE* p, LONG candidates)
{
    LONG i = 0;
    for (; candidates - i >= 32; i += 32) {
        const int low = PrefixMask(p + i);
        const int high = PrefixMask(p + i + 16);
        if (low | high)
            return i + (low ? __builtin_ctz((unsigned)low) : 16 + __builtin_ctz((unsigned)high));
    }
    for (; candidates - i >= 16; i += 16) {
        const int mask = PrefixMask(p + i);
        if (mask)
            return i + __builtin_ctz((unsigned)mask);
    }
    for (; i < candidates; ++i) {
        if (p[i + 2] == 1 && p[i + 1] == 0 && p[i] == 0)
            return i;
    }
    return candidates;
}

}  // namespace

const BYTE* FindStartCode(const BYTE* data, LONG length)
{
    if (!data || length < 4)
        return nullptr;
    // A prefix needs its code byte inside the range.
    const LONG candidates = length - 3;
    const LONG at = FirstPrefix(data, candidates);
    return at < candidates ? data + at + 3 : nullptr;
}

const BYTE* FindPartialStartCode(const BYTE* data, LONG length)
{
    if (!data || length <= 0)
        return nullptr;
    const BYTE* end = data + length;
    if (length >= 3 && end[-3] == 0 && end[-2] == 0 && end[-1] == 1)
        return end - 3;
    if (length >= 2 && end[-2] == 0 && end[-1] == 0)
        return end - 2;
    if (end[-1] == 0)
        return end - 1;
    return nullptr;
}

namespace {

int FindCodes(const BYTE** data, LONG* length, BYTE code1, BYTE code2)
{
    if (!data || !length)
        return E_POINTER;
    const BYTE* p = *data;
    LONG n = *length;
    if (!p || n <= 0) {
        *data = nullptr;
        *length = 0;
        return 2;
    }
    const BYTE* end = p + n;
    for (;;) {
        const BYTE* code = FindStartCode(p, (LONG)(end - p));
        if (!code) {
            const BYTE* tail = FindPartialStartCode(p, (LONG)(end - p));
            *data = tail;
            *length = tail ? (LONG)(end - tail) : 0;
            return 2;
        }
        if (*code == code1 || *code == code2) {
            *data = code - 3;
            *length = (LONG)(end - (code - 3));
            return 0;
        }
        if (end - (code + 1) < 1) {
            *data = nullptr;
            *length = 0;
            return 2;
        }
        // The code byte itself may be the first zero of the next prefix.
        p = code;
    }
}

}  // namespace

int FindStartCodeOf(const BYTE** data, LONG* length, BYTE code)
{
    return FindCodes(data, length, code, code);
}

int FindStartCodeOf(BYTE** data, LONG* length, BYTE code)
{
    return FindCodes(const_cast<const BYTE**>(data), length, code, code);
}

int FindStartCodeOf2(const BYTE** data, LONG* length, BYTE code1, BYTE code2)
{
    return FindCodes(data, length, code1, code2);
}

int FindStartCodeOf2(BYTE** data, LONG* length, BYTE code1, BYTE code2)
{
    return FindCodes(const_cast<const BYTE**>(data), length, code1, code2);
}

const BYTE* FindNextStartCode(const BYTE* data, LONG length)
{
    if (!data || length < 5)
        return nullptr;
    // Two bytes must follow the code byte.
    const LONG candidates = length - 4;
    const LONG at = FirstPrefix(data, candidates);
    return at < candidates ? data + at + 3 : nullptr;
}

const BYTE* BackOverLeadingZeros(const BYTE* from, const BYTE* prefix)
{
    if (!from || !prefix)
        return prefix;
    const BYTE* p = prefix;
    while (p > from && prefix - p < 64 && p[-1] == 0)
        --p;
    return p;
}
