#pragma once
#include <windows.h>

// The coding of one elementary stream: chosen by the demultiplexer and
// selecting the parser of the stream's output pin.
enum StreamKind
{
    MPEG_START_PACK_CODE = -2,
    MPEG_STREAM_UNKNOWN = -1,
    VIDEO_MPEG2 = 0,
    VIDEO_H264 = 1,
    VIDEO_H265 = 2,
    VIDEO_MPEG1 = 3,
    VIDEO_MPEG4 = 4,
    VIDEO_MPEG2_IPMP = 5,
    AUDIO_MPEG1 = 6,
    AUDIO_AAC = 7,
    AUDIO_AMR = 8,
    AUDIO_AC3_NO_HEADER = 9,
    AUDIO_AC3_WITH_HEADER = 10,
    AUDIO_LPCM_NO_HEADER = 11,
    AUDIO_LPCM_WITH_HEADER = 12,
    AUDIO_DTS = 13,
    PRIVATE_KLVA = 14,
    PRIVATE_KLVB = 15,
    PRIVATE_KLVC = 16,
    PRIVATE_KLVD = 17,
    PRIVATE_SECTIONS = 18,
    PRIVATE_PES = 19,
    PRIVATE_1 = 20,
    PRIVATE_2 = 21,
    PRIVATE_USER = 22,
    PRIVATE_STREAM_0x80 = 23,
    MPEG4_STREAM_PES = 24,
    MPEG4_STREAM_SECTIONS = 25,
};

const int STREAM_KIND_FIRST = MPEG_START_PACK_CODE;
const int STREAM_KIND_LAST = MPEG4_STREAM_SECTIONS;
