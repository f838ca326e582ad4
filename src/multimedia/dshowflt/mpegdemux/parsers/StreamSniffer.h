#pragma once
#include <windows.h>
#include <cstdint>

// Detection codes of DetectStreamType: the file types of the elementary
// codings and of program streams (FileType values).
enum SniffCode
{
    SNIFF_UNKNOWN = -1,
    SNIFF_H264 = 2,
    SNIFF_H265 = 3,
    SNIFF_MPEG_VIDEO = 4,
    SNIFF_MPEG_AUDIO = 5,
    SNIFF_PROGRAM_STREAM = 6,
    SNIFF_MPEG4 = 7,
    SNIFF_AC3 = 8,
};

// The sniffer's flag word. The SNIFF_BEGINS_* bits say how the data begins;
// the others are gathered while scanning (the transient ones only link one
// start code to the next).
enum SniffFlags : uint32_t
{
    SNIFF_PACK_OR_SYSTEM = 0x1,          // 00 00 01 BA or BB
    SNIFF_SEQUENCE_HEADER = 0x2,         // 00 00 01 B3
    SNIFF_H264_PARAMETER_SET = 0x4,      // start code + H.264 SPS or PPS header
    SNIFF_CODE_B5 = 0x8,                 // 00 00 01 B5
    SNIFF_CODE_B6 = 0x10,                // 00 00 01 B6
    SNIFF_CODE_2X = 0x20,                // a start code 0x20 to 0x2F
    SNIFF_AUDIO_SYNC = 0x40,             // FF Fx outside a start code
    SNIFF_AC3_SYNC = 0x80,               // 0B 77
    SNIFF_BEGINS_MPEG_AUDIO = 0x100,     // "ID3", or FF Fx
    SNIFF_BEGINS_AC3 = 0x200,            // 0B 77
    SNIFF_BEGINS_SEQUENCE = 0x400,       // 00 00 01 B3
    SNIFF_BEGINS_H264 = 0x800,           // H.264 parameter sets, in order
    SNIFF_BEGINS_MPEG4 = 0x1000,         // 00 00 01 B5 or B6
    SNIFF_BEGINS_PROGRAM = 0x2000,       // 00 00 01 BA or BB
    SNIFF_BEGINS_H265 = 0x4000,          // an H.265 parameter set
    SNIFF_H265_PARAMETER_SET = 0x8000,   // start code + H.265 VPS, SPS or PPS
    SNIFF_AFTER_H264_SPS = 0x10000,      // transient
    SNIFF_H264_SPS_PPS = 0x20000,        // SPS, then PPS at the next start code
    SNIFF_AFTER_H265_VPS = 0x40000,      // transient
    SNIFF_AFTER_H265_VPS_SPS = 0x80000,  // transient
    SNIFF_H265_VPS_SPS_PPS = 0x100000,   // at three consecutive start codes
    SNIFF_BEGINS_H264_AUD = 0x200000,    // an H.264 access unit delimiter
    SNIFF_H264_AUD = 0x400000,           // start code + 09
    SNIFF_H264_SEI = 0x800000,           // start code + 06
    SNIFF_H264_SLICE = 0x1000000,        // start code + slice header byte
};

// The bits that describe how the data begins.
const uint32_t SNIFF_BEGIN_MASK = 0x7F00 | SNIFF_BEGINS_H264_AUD;

// Names the coding of an elementary stream from its first bytes (the whole
// buffer is scanned once), or SNIFF_PROGRAM_STREAM, or SNIFF_UNKNOWN. Always
// writes the flag word when flags is given (0 for a cabinet archive). Never
// reads outside data[0 .. length); a null data or a length below 1 is
// SNIFF_UNKNOWN with flags 0.
int DetectStreamType(const BYTE* data, int length, uint32_t* flags);
