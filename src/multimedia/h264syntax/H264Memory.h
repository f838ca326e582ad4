#pragma once
#include <cstdint>

// Multi-dimensional arrays of the decoder. A 2D array is one block of
// rows x columns elements plus an array of row pointers into it; a 3D array
// is an array of 2D arrays, a 4D array an array of 3D arrays. Each get_mem
// function returns the bytes of elements allocated, or -2 (out of memory,
// or a size beyond 2^31 bytes) with the output set to none.
int32_t get_mem2D(uint8_t*** array2D, int32_t rows, int32_t columns);
int32_t get_mem2Dint(int32_t*** array2D, int32_t rows, int32_t columns);
int32_t get_mem2Dint64(int64_t*** array2D, int32_t rows, int32_t columns);
int32_t get_mem3D(uint8_t**** array3D, int32_t planes, int32_t rows, int32_t columns);
int32_t get_mem3Dint(int32_t**** array3D, int32_t planes, int32_t rows, int32_t columns);
int32_t get_mem3Dint64(int64_t**** array3D, int32_t planes, int32_t rows, int32_t columns);
int32_t get_mem4Dint(int32_t***** array4D, int32_t count1, int32_t count2, int32_t rows, int32_t columns);

void free_mem2D(uint8_t** array2D);
void free_mem2Dint(int32_t** array2D);
void free_mem2Dint64(int64_t** array2D);
void free_mem3D(uint8_t*** array3D, int32_t planes);
void free_mem3Dint(int32_t*** array3D, int32_t planes);
void free_mem3Dint64(int64_t*** array3D, int32_t planes);
void free_mem4Dint(int32_t**** array4D, int32_t count1, int32_t count2);
