#pragma once
#include <windows.h>

struct ESEntry;

// Small stateless helpers of the demultiplexer.

// The first place in data[0 .. length) where the whole pattern starts; null
// when there is none, for a null or empty data or pattern, and when fewer
// than patternLength bytes remain.
const BYTE* FindBytePattern(const BYTE* data, int length, const BYTE* pattern, int patternLength);

// CRC checks of ISO/IEC 13818-1, most significant bit first, register
// initialised to all ones, no final inversion: CRC-16 with the polynomial
// 0x1021 (PES packets) and CRC-32/MPEG-2 with 0x04C11DB7 (program tables).
// The CRC of [begin, end) against expected: 0 match, 2 mismatch (traced
// "CRC error!"). An empty or inverted range has the CRC 0xFFFF / 0xFFFFFFFF.
WORD ComputeCRC16(const BYTE* begin, const BYTE* end);
DWORD ComputeCRC32(const BYTE* begin, const BYTE* end);
int CheckCRC16(const BYTE* begin, const BYTE* end, WORD expected);
int CheckCRC32(const BYTE* begin, const BYTE* end, DWORD expected);

// TRUE when a jump of delta ticks between two timestamps of one stream is too
// large to be the distance between neighbouring frames: forward beyond both
// 180000 ticks (2 s) and five frames, backward beyond both 45000 ticks and
// five frames. avgTimePerFrame is the frame duration in 100-ns units (0: the
// time limits alone decide).
BOOL IsPTSGapTooBig(LONGLONG delta, LONGLONG avgTimePerFrame);

// Reads one elementary-stream entry of a TS_program_map_section from bit
// bitPos (0 to 7) of the byte at cursor: stream_type (8), reserved (3),
// elementary_PID (13), reserved (4), ES_info_length (12); cursor, bitPos and
// bitsLeft advance past what was read. 0 when the entry is complete; 2 when
// fewer bits are left than the next field needs (the fields read so far are
// written, the rest untouched). The descriptors that follow are not consumed.
int ReadPMTStreamEntry(int& bitsLeft, const BYTE*& cursor, int& bitPos, int& streamType, int& pid, int& esInfoLength);

// A copy of length bytes in a new C-runtime block (free() it) into outData and
// outLength, S_OK. A null data, a length of 0 or less, or an allocation
// failure: outData null, outLength untouched, E_OUTOFMEMORY.
HRESULT CopyBlob(BYTE*& outData, int& outLength, const BYTE* data, int length);

// 1 when the lengths differ or exactly one block is null; 0 when both are
// null; otherwise the unsigned comparison of the blocks (-1, 0, 1 by the first
// differing byte; 0 for lengths of 0 or less).
int CompareBlobs(const BYTE* a, int lengthA, const BYTE* b, int lengthB);

// The first of count entries whose key (the PID) equals pid; null when none.
ESEntry* FindESEntryByPID(ESEntry* entries, int count, int pid);
