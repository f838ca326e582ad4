#include "StartCodes.h"
#include <cstring>

const BYTE* FindStartCode(const BYTE* data, LONG length)
{
    if (!data || length < 4)
        return nullptr;
    const BYTE* p = data;
    const BYTE* end = data + length;
    // Candidates are zero bytes; a prefix needs four bytes from its first zero.
    while (end - p >= 4) {
        p = static_cast<const BYTE*>(memchr(p, 0, (size_t)(end - p)));
        if (!p || end - p < 4)
            return nullptr;
        if (p[1] == 0 && p[2] == 1)
            return p + 3;
        ++p;
    }
    return nullptr;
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

} // namespace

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
    if (!data || length < 4)
        return nullptr;
    const BYTE* p = data;
    const BYTE* end = data + length;
    while (end - p >= 4) {
        const BYTE* z = static_cast<const BYTE*>(memchr(p, 0, (size_t)(end - p)));
        if (!z || end - z < 5)
            return nullptr;
        if (z[1] == 0 && z[2] == 1)
            return z + 3;
        p = z + 1;
    }
    return nullptr;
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
