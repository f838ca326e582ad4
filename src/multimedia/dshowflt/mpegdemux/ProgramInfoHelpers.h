#pragma once
#include "CBuffer.h"
#include "CPESBuffer.h"
#include "DescriptorRecords.h"
#include "PacketInfo.h"
#include <windows.h>

class CParseDescriptors;
struct PROGRAM_INFO;

// Free functions of the program information tables (CProgramInfo): section
// assembly, the program-map readers and the stream summaries. Results of the
// readers: 0 done, 1 nothing to take yet (or, for the checks, a mismatch), 2
// short, damaged or failing its CRC, or a failure HRESULT.

// The layout of a program map's elementary-stream entries.
enum ProgramMapLayout
{
    // TS_program_map_section: stream_type (8), reserved (3), elementary_PID
    // (13), reserved (4), ES_info_length (12); the key is the PID.
    PROGRAM_MAP_PMT = 0,
    // program_stream_map: stream_type (8), elementary_stream_id (8),
    // elementary_stream_info_length (16); the key is 0x100 + the stream id.
    PROGRAM_MAP_PSM = 1,
};

// Assembles one PSI section of a transport PID in header and buffer. With
// payload_unit_start the packet's parsed section header is taken (the packet
// must have one: 2 otherwise); a section that fits the payload (data, bits
// after the header) is read in place (0, bits cut to the section), a longer
// one starts the buffer (1). Without it the payload is appended to a section
// being assembled (1 when there is none, or it was already complete) and 0
// once it is complete: header.pSection is then the buffer's data, data its
// read position (the bytes after the header) and bits the section's. A buffer
// failure is answered.
int AssembleSection(const PacketInfo& packet, PSISectionHeader& header, CPESBuffer& buffer, const BYTE*& data,
                    int& bits);

// CheckCRC32 of [begin, crcPos) against the big-endian 32-bit value at crcPos
// (4 bytes must be there): 0 match, 2 mismatch.
int CheckSectionCRC(const BYTE* begin, const BYTE* crcPos);

// StreamTypeToKind, and 0x86 (traced as a possible DTS stream) as
// PRIVATE_USER.
int StreamTypeFromPMT(int streamType);

// Entries with a key above 0 whose kind is one the demultiplexer plays
// (VIDEO_MPEG2 .. AUDIO_DTS, MPEG4_STREAM_PES).
int CountKnownStreams(const ESEntry* entries, int count);

// Appends " Streams=(...)" to the text: the kinds of the entries in kind
// order, "x N" for repeated ones, the rest as "Other Stream". 1 (nothing
// appended) when no entry has a key; otherwise the append's result.
HRESULT GetStreamsText(CBuffer& text, const ESEntry* entries, int count);

// Whether the program knows the stream (pid, streamType): 0 when it has an
// entry of that PID with the same stream_type (count is raised) or when the
// stream_type has no kind; 1 otherwise.
int CheckStreamEntry(const PROGRAM_INFO& program, int streamType, int pid, int& count);

// Whether the entries of a map (data, bits: the loop through its CRC_32) in
// the given layout still match the program's: 0 when every entry with a kind
// is known to the program and they cover its known streams, 1 when not, 2
// for short data or bad descriptors, E_OUTOFMEMORY.
int CheckProgramMapStreams(const PROGRAM_INFO& program, const BYTE* data, int bits, int layout);

// The program takes the parser's entries (its old ones are freed); then each
// entry with a key and an ES_ID takes over the descriptor data of another
// entry with the same ES_ID, which leaves the list. S_OK or E_OUTOFMEMORY.
HRESULT MergeStreamEntries(PROGRAM_INFO& program, CParseDescriptors& parser);

// A program map's stream loop (data, bits: from the first entry through the
// CRC_32, bitPos the bit position in the first byte) into the parser, each
// entry's descriptor bytes copied into it and parsed; then the CRC_32 over the
// section from header.pSection. 0, 2 (traced) or a failure.
int ReadProgramMapEntries(const BYTE* data, int bits, int bitPos, const PSISectionHeader& header,
                          CParseDescriptors& parser);

// The loop reader behind ReadProgramMapEntries and CheckProgramMapStreams:
// entries of layout while more than 32 bits are left, into the parser
// (descriptor bytes copied into the entries when keepDescriptors), each kind
// handed to program's CheckStreamEntry when program is set. On 0 the
// cursor (data, bits, bitPos) stands on the CRC_32; *matches counts the
// entries the program knows. 0, 1 (an entry the program does not know), 2 or
// a failure.
int ReadProgramMapLoop(const BYTE*& data, int& bits, int& bitPos, int layout, CParseDescriptors& parser,
                       BOOL keepDescriptors, const PROGRAM_INFO* program, int* matches);
