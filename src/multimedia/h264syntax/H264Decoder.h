#pragma once
#include "H264BitReader.h"
#include "H264Sps.h"
#include <cstdint>

// Bytes of each partition's payload buffer.
const int32_t H264_PARTITION_BUFFER_SIZE = 524288;
const int32_t H264_MAX_SPS = 32;

// One slice data partition with its own bit reader and payload buffer.
struct DataPartition
{
    H264BitReader* bitstream;
    int32_t (*readSyntaxElement)(H264_DECODER* decoder, SyntaxElementRec* element, DataPartition* partition);
};

// The library's context. This build carries the parameter-set road: the
// settings and the SPS table.
struct H264_DECODER
{
    int32_t nalMode;       // 0: byte-stream format
    int32_t secondSetting; // 10 once started
    H264_SPS SeqParSet[H264_MAX_SPS];
};

H264_DECODER* __stdcall Q264_CreateDecoderObject();
void __stdcall Q264_FreeDecoderObject(H264_DECODER* decoder);

// n partitions, each with a zero-filled reader and buffer; none on failure.
DataPartition* AllocPartition(int32_t n);
void ReleasePartition(DataPartition* partitions, int32_t n);

// Traces the formatted message; the caller goes on.
void TraceDecoderError(int32_t code, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void TraceAllocFailure(const char* text);
