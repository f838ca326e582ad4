#include "H264Decoder.h"
#include "Trace.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

H264_DECODER* __stdcall Q264_CreateDecoderObject()
{
    TracePrintf("\nH264StaticLib.Q264_CreateDecoderObject() ");
    return static_cast<H264_DECODER*>(calloc(1, sizeof(H264_DECODER)));
}

void __stdcall Q264_FreeDecoderObject(H264_DECODER* decoder)
{
    TracePrintf("\nH264StaticLib.Q264_FreeDecoderObject() ");
    free(decoder);
}

DataPartition* AllocPartition(int32_t n)
{
    if (n < 1)
        return nullptr;
    DataPartition* parts = static_cast<DataPartition*>(calloc((size_t)n, sizeof(DataPartition)));
    if (!parts)
    {
        TraceDecoderError(100, "AllocPartition: Memory allocation for Data Partition failed");
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i)
    {
        H264BitReader* reader = static_cast<H264BitReader*>(calloc(1, sizeof(H264BitReader)));
        if (!reader)
        {
            TraceDecoderError(100, "AllocPartition: Memory allocation for Bitstream failed");
            ReleasePartition(parts, i);
            return nullptr;
        }
        reader->streamBuffer = static_cast<uint8_t*>(calloc(1, H264_PARTITION_BUFFER_SIZE));
        if (!reader->streamBuffer)
        {
            TraceDecoderError(100, "AllocPartition: Memory allocation for streamBuffer failed");
            free(reader);
            ReleasePartition(parts, i);
            return nullptr;
        }
        parts[i].bitstream = reader;
    }
    return parts;
}

void ReleasePartition(DataPartition* partitions, int32_t n)
{
    if (!partitions)
        return;
    for (int32_t i = 0; i < n; ++i)
    {
        if (partitions[i].bitstream)
        {
            free(partitions[i].bitstream->streamBuffer);
            free(partitions[i].bitstream);
        }
    }
    free(partitions);
}

void TraceDecoderError(int32_t, const char* format, ...)
{
    char message[1024];
    if (!format)
    {
        snprintf(message, sizeof(message), "szFormat is NULL!!!\n");
    }
    else
    {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    TracePrintf("---------------------- %s\n", message);
}

void TraceAllocFailure(const char* text)
{
    TraceDecoderError(100, "Could not allocate memory: %s", text ? text : "");
}
