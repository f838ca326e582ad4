#pragma once
#include "CBuffer.h"
#include "IParserHost.h"
#include <windows.h>

// AC-3 (ATSC A/52) frame headers, frame splitting and the AC-3 media type,
// shared by the AC-3 parser and the private stream 1 parser.

// The bit stream information of one sync frame, as ParseAc3Bsi reads it.
// cmixlev, surmixlev and dsurmod are 0xFFFFFFFF when the syntax leaves them out.
struct Ac3Header
{
    DWORD fscod;
    DWORD frmsizecod;
    DWORD bsid;
    DWORD bsmod;
    DWORD acmod;
    DWORD cmixlev;
    DWORD surmixlev;
    DWORD dsurmod;
    DWORD lfeon;
};

// Reads the header of the sync frame at data (the sync word 0B 77 first; it is
// not checked). 0, or 2 for too few bytes or a value the syntax does not allow
// (fscod 3, frmsizecod 38 and up, bsid above 8 - E-AC-3 among them - and the
// reserved mixing levels and surround mode 3).
int ParseAc3Bsi(Ac3Header* header, const BYTE* data, LONG length);

// From *data on, the first 0B 77 pair: 0 with *data / *length moved to it when
// its header decodes; otherwise 2 with them moved to the candidate that failed,
// to a lone 0x0B in the last byte, or to the end when there is no candidate.
int GetAc3Header(Ac3Header* header, const BYTE** data, LONG* length);

// Sampling frequency in Hz by fscod (0 for fscod 3 and above).
DWORD Ac3SampleRate(DWORD fscod);
// Sync frame size in bytes (0 for values outside the table).
LONG Ac3FrameBytes(DWORD fscod, DWORD frmsizecod);
// Channels by acmod, plus the LFE channel.
WORD Ac3Channels(const Ac3Header& header);

// One sync frame from the front of buffer: its size (bytes skipped in front of
// the sync word are dropped and not counted), its duration in 90 kHz ticks
// (1536 samples, rounded) and key TRUE; 0. Result 2 when no whole frame is
// there: the buffer keeps the bytes from the last candidate on.
int GetAc3Frame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer);
// The whole AC-3 frame at the front of data, without taking it: its size
// with the bytes in front of its sync word, and its duration (90 kHz). 0, or
// 2 while no frame is whole.
int MeasureAc3Frame(const BYTE* data, LONG length, LONG* size, LONG* duration);

// Appends data to frames and sums the durations of the whole frames found
// there; the bytes of an unfinished frame stay for the next call. 0 or the
// append's failure.
int GetAc3Duration(CBuffer* frames, LONGLONG* duration, const BYTE* data, LONG length);

// Builds the AC-3 type from the first sync frame whose header decodes and hands
// it to the pin of that substream (pin itself, or the pin FindSubstreamPin
// gives) with SetStreamFormat(kind, ...). *data / *length move to the sync
// word. 2 when there are fewer than 8 bytes or no header decodes; otherwise
// the pin's result (0 or 5) or a failure.
int SetAc3MediaType(IParserHost* pin, int kind, LONG substream, const BYTE** data, LONG* length);
