#pragma once
#include <windows.h>

// Small stateless helpers of the demultiplexer.

// The first place in data[0 .. length) where the whole pattern starts; null
// when there is none, for a null or empty data or pattern, and when fewer
// than patternLength bytes remain.
const BYTE* FindBytePattern(const BYTE* data, int length, const BYTE* pattern, int patternLength);
