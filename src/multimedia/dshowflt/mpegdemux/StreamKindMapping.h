#pragma once
#include <windows.h>
#include "StreamKind.h"

// Where the demultiplexer gets a stream's kind from: start codes, stream
// types, registration descriptors; and the kinds' trace names.

// The kind's trace name ("VIDEO_H264"); "?" for a value outside the enumeration.
const char* StreamKindName(int kind);

// Program streams: the kind of a 32-bit start code 0x000001xx. Pack header:
// MPEG_START_PACK_CODE; private_stream_1: PRIVATE_1; 0x1C0-0x1DF: AUDIO_MPEG1;
// 0x1E0-0x1EF: VIDEO_MPEG1 (the parser tells MPEG-2 and other codings later);
// anything else MPEG_STREAM_UNKNOWN.
int StreamIdToKind(DWORD startCode);

// The kind of an ISO/IEC 13818-1 stream_type byte; MPEG_STREAM_UNKNOWN (no
// pin) for a type without one.
int StreamTypeToKind(int streamType);

// A registration descriptor's format identifier refines the kinds
// PRIVATE_PES and 26 only; any other kind, and identifiers of 2 bytes or
// fewer, come back unchanged.
int RefineKindByRegistration(int kind, const BYTE* formatId, int length);
