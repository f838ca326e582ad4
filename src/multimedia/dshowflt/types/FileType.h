#pragma once
#include <windows.h>
#include "StreamKind.h"
#include "Trace.h"

// What the input is. The demultiplexer's file-type field is
// FILETYPE_UNDECIDED until detected.
enum FileType
{
    FILETYPE_UNDECIDED = -1,
    FILETYPE_TS192 = 0,  // transport stream, 4-byte prefix before each 188-byte packet
    FILETYPE_TS188 = 1,  // transport stream, 188-byte packets
    FILETYPE_H264 = 2,
    FILETYPE_H265 = 3,
    FILETYPE_MPEG_VIDEO = 4,  // MPEG-1 or MPEG-2 video
    FILETYPE_MPEG_AUDIO = 5,  // layers I-III, ADTS
    FILETYPE_PROGRAM = 6,     // program stream or MPEG-1 system stream
    FILETYPE_MPEG4 = 7,       // MPEG-4 Part 2 video
    FILETYPE_AC3 = 8,
    FILETYPE_AMR = 9,
};

// The kind and the stream-type code of an elementary file's single pin
// (MPEG_STREAM_UNKNOWN and 0 for FILETYPE_UNDECIDED). For any other value
// both trace "Unknown stream type!: %d" and answer -1 and 0.
inline int FileTypeToKind(int fileType)
{
    switch (fileType) {
    case FILETYPE_UNDECIDED: return MPEG_STREAM_UNKNOWN;
    case FILETYPE_H264: return VIDEO_H264;
    case FILETYPE_H265: return VIDEO_H265;
    case FILETYPE_MPEG_VIDEO: return VIDEO_MPEG2;
    case FILETYPE_MPEG_AUDIO: return AUDIO_MPEG1;
    case FILETYPE_MPEG4: return VIDEO_MPEG4;
    case FILETYPE_AC3: return AUDIO_AC3_NO_HEADER;
    case FILETYPE_AMR: return AUDIO_AMR;
    default: TracePrintf("Unknown stream type!: %d", fileType); return -1;
    }
}

inline int FileTypeToStreamType(int fileType)
{
    switch (fileType) {
    case FILETYPE_UNDECIDED: return 0;
    case FILETYPE_H264: return 0x1B;
    case FILETYPE_H265: return 0x24;
    case FILETYPE_MPEG_VIDEO: return 0x02;
    case FILETYPE_MPEG_AUDIO: return 0x03;
    case FILETYPE_MPEG4: return 0x10;
    case FILETYPE_AC3: return 0x81;
    case FILETYPE_AMR: return 0x2000;
    default: TracePrintf("Unknown stream type!: %d", fileType); return 0;
    }
}

// Every type except the transport streams and the program stream, so also
// FILETYPE_UNDECIDED.
inline BOOL IsElementaryFileType(int fileType)
{
    return fileType != FILETYPE_TS192 && fileType != FILETYPE_TS188 && fileType != FILETYPE_PROGRAM;
}
