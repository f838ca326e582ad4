/*
 * Allocates and frees zero-filled arrays of two to four dimensions that callers index as a[i][j].
 * The public functions are typed fronts for templates, and each dimension is built from the one
 * below: the 4D array calls the 3D template, which calls the 2D one. Sizes are checked before
 * anything is allocated, and a failure half way frees what was already built, so a caller gets a
 * complete array or a null pointer. The free functions are given the outer counts again, because
 * the arrays do not store them.
 */
#include "H264Memory.h"
#include "H264Decoder.h"
#include <cstdlib>

namespace {

// Largest byte count that fits the int32_t return value; beyond it a size could not be told from a
// negative error code.
const int64_t kMaxBytes = 0x7FFFFFFF;

template <class T> int32_t GetMem2D(T*** out, int32_t rows, int32_t columns, const char* what)
{
    *out = nullptr;
    // Multiplied in 64 bits, so 65536 x 65536 reaches the limit check as 4294967296 instead of
    // overflowing 32 bits.
    int64_t count = (int64_t)rows * columns;
    if (rows < 1 || columns < 1 || count * (int64_t)sizeof(T) > kMaxBytes) {
        TraceAllocFailure(what);
        return Q264_OUT_OF_MEMORY;
    }
    T** rowPointers = static_cast<T**>(calloc((size_t)rows, sizeof(T*)));
    // If the pointer array failed, the block is not tried; either failure leaves block null, so
    // one test covers both and free accepts a null rowPointers.
    T* block = rowPointers ? static_cast<T*>(calloc((size_t)count, sizeof(T))) : nullptr;
    if (!block) {
        free(rowPointers);
        TraceAllocFailure(what);
        return Q264_OUT_OF_MEMORY;
    }
    // Rows lie back to back: with 5 columns, row 2 starts at element 10, and the whole array can
    // be walked from row 0.
    for (int32_t i = 0; i < rows; ++i)
        rowPointers[i] = block + (int64_t)i * columns;
    *out = rowPointers;
    // Only element bytes are counted, not the row pointers: 3 rows of 5 int32_t give 60.
    return (int32_t)(count * (int64_t)sizeof(T));
}

template <class T> void FreeMem2D(T** array2D, const char* what)
{
    if (!array2D) {
        TraceDecoderError(100, "%s", what);
        return;
    }
    // Row 0 points to the start of the element block, so this one call frees all rows. The pointer
    // in array2D[0] must therefore be the one set at allocation.
    if (array2D[0])
        free(array2D[0]);
    else
        TraceDecoderError(100, "%s", what);
    free(array2D);
}

template <class T> int32_t GetMem3D(T**** out, int32_t planes, int32_t rows, int32_t columns, const char* what)
{
    *out = nullptr;
    // The limit applies to the sum of all planes, although each plane is a separate block;
    // elements are contiguous within a plane only.
    int64_t bytes = (int64_t)planes * rows * columns * (int64_t)sizeof(T);
    if (planes < 1 || rows < 1 || columns < 1 || bytes > kMaxBytes) {
        TraceAllocFailure(what);
        return Q264_OUT_OF_MEMORY;
    }
    T*** planeArray = static_cast<T***>(calloc((size_t)planes, sizeof(T**)));
    if (!planeArray) {
        TraceAllocFailure(what);
        return Q264_OUT_OF_MEMORY;
    }
    for (int32_t p = 0; p < planes; ++p) {
        if (GetMem2D(&planeArray[p], rows, columns, what) < 0) {
            // Plane p has already cleaned up after itself, so only planes 0 to p - 1 are freed.
            for (int32_t q = 0; q < p; ++q)
                FreeMem2D(planeArray[q], what);
            free(planeArray);
            return Q264_OUT_OF_MEMORY;
        }
    }
    *out = planeArray;
    return (int32_t)bytes;
}

// planes must equal the count given at allocation: a smaller one leaks planes, a larger one reads
// past the pointer array.
template <class T> void FreeMem3D(T*** array3D, int32_t planes, const char* what)
{
    if (!array3D) {
        TraceDecoderError(100, "%s", what);
        return;
    }
    for (int32_t p = 0; p < planes; ++p)
        FreeMem2D(array3D[p], what);
    free(array3D);
}

}  // namespace

int32_t get_mem2D(uint8_t*** array2D, int32_t rows, int32_t columns)
{
    return GetMem2D(array2D, rows, columns, "get_mem2D: array2D");
}

int32_t get_mem2Dint(int32_t*** array2D, int32_t rows, int32_t columns)
{
    return GetMem2D(array2D, rows, columns, "get_mem2Dint: array2D");
}

int32_t get_mem2Dint64(int64_t*** array2D, int32_t rows, int32_t columns)
{
    return GetMem2D(array2D, rows, columns, "get_mem2Dint64: array2D");
}

int32_t get_mem3D(uint8_t**** array3D, int32_t planes, int32_t rows, int32_t columns)
{
    return GetMem3D(array3D, planes, rows, columns, "get_mem3D: array3D");
}

int32_t get_mem3Dint(int32_t**** array3D, int32_t planes, int32_t rows, int32_t columns)
{
    return GetMem3D(array3D, planes, rows, columns, "get_mem3Dint: array3D");
}

int32_t get_mem3Dint64(int64_t**** array3D, int32_t planes, int32_t rows, int32_t columns)
{
    return GetMem3D(array3D, planes, rows, columns, "get_mem3Dint64: array3D");
}

int32_t get_mem4Dint(int32_t***** array4D, int32_t count1, int32_t count2, int32_t rows, int32_t columns)
{
    *array4D = nullptr;
    int64_t bytes = (int64_t)count1 * count2 * rows * columns * (int64_t)sizeof(int32_t);
    if (count1 < 1 || count2 < 1 || rows < 1 || columns < 1 || bytes > kMaxBytes) {
        TraceAllocFailure("get_mem4Dint: array4D");
        return Q264_OUT_OF_MEMORY;
    }
    int32_t**** top = static_cast<int32_t****>(calloc((size_t)count1, sizeof(int32_t***)));
    if (!top) {
        TraceAllocFailure("get_mem4Dint: array4D");
        return Q264_OUT_OF_MEMORY;
    }
    for (int32_t i = 0; i < count1; ++i) {
        if (GetMem3D(&top[i], count2, rows, columns, "get_mem4Dint: array4D") < 0) {
            // The entry that failed holds nothing, so the unwinding stops before i.
            for (int32_t j = 0; j < i; ++j)
                FreeMem3D(top[j], count2, "free_mem3Dint: trying to free unused memory");
            free(top);
            return Q264_OUT_OF_MEMORY;
        }
    }
    *array4D = top;
    return (int32_t)bytes;
}

void free_mem2D(uint8_t** array2D)
{
    FreeMem2D(array2D, "free_mem2D: trying to free unused memory");
}

void free_mem2Dint(int32_t** array2D)
{
    FreeMem2D(array2D, "free_mem2Dint: trying to free unused memory");
}

void free_mem2Dint64(int64_t** array2D)
{
    FreeMem2D(array2D, "free_mem2Dint64: trying to free unused memory");
}

void free_mem3D(uint8_t*** array3D, int32_t planes)
{
    FreeMem3D(array3D, planes, "free_mem2D: trying to free unused memory");
}

void free_mem3Dint(int32_t*** array3D, int32_t planes)
{
    FreeMem3D(array3D, planes, "free_mem2Dint: trying to free unused memory");
}

void free_mem3Dint64(int64_t*** array3D, int32_t planes)
{
    FreeMem3D(array3D, planes, "free_mem2Dint64: trying to free unused memory");
}

void free_mem4Dint(int32_t**** array4D, int32_t count1, int32_t count2)
{
    if (!array4D) {
        TraceDecoderError(100, "free_mem2Dint: trying to free unused memory");
        return;
    }
    // Inner arrays go first, since their pointers are stored in the top array.
    for (int32_t i = 0; i < count1; ++i)
        free_mem3Dint(array4D[i], count2);
    free(array4D);
}
