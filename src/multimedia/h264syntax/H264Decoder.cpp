/*
 * Runs the life of an H.264 decoder context: creation, start, dispatch of the units that are not
 * slices, status, flushing and teardown, plus the partition buffers from which payload bits are
 * read. All state hangs off one H264_DECODER, and its started flag gates unit dispatch and
 * flushing. Parameter sets go into slots of the context, while slices take another road through
 * Q264_ReadSliceHeader and Q264_ProcessNaluSlice. The calls run create, start, units, end, stop,
 * free; Q264_EndDecoder has to come before Q264_StopDecoder if the last pictures are wanted.
 */
#include "H264Decoder.h"
#include "H264Activation.h"
#include "H264Fmo.h"
#include "H264MbDecoder.h"
#include "H264Nalu.h"
#include "H264SliceFlow.h"
#include "Trace.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum NalUnitType
{
    NALU_SLICE = 1,
    NALU_DPA = 2,
    NALU_DPB = 3,
    NALU_DPC = 4,
    NALU_IDR = 5,
    NALU_SEI = 6,
    NALU_SPS = 7,
    NALU_PPS = 8,
    NALU_AUD = 9,
    NALU_EOSEQ = 10,
    NALU_EOSTREAM = 11,
    NALU_FILL = 12,
};

// The decoder's SPS road: a set it cannot decode is refused and leaves its
// slot not valid, so that no slice decodes with an earlier or empty one.
int32_t ProcessSps(H264_DECODER* d, NALU* nalu)
{
    // Stays -1 if parsing ends before the identifier is known; the id >= 0 test below then keeps a
    // refusal from indexing the array. Results other than OK and refused, such as out of memory,
    // leave the slots as the parser left them.
    int32_t id = -1;
    int32_t result = ParseSPSNaluWholeVui(d, nalu, &id);
    if (result == Q264_OK) {
        result = CheckSpsForDecoding(&d->SeqParSet[id]);
        if (result != Q264_OK)
            d->SeqParSet[id].valid = 0;
    } else if (result == Q264_REFUSED && id >= 0) {
        d->SeqParSet[id].valid = 0;
    }
    return result;
}

// Relies on max_part_nr being the count partArr was allocated with. Clearing the pointer makes a
// second call harmless and lets the next start allocate afresh.
void FreeSliceRecord(H264_DECODER* d)
{
    H264Slice* slice = d->img.currentSlice;
    if (!slice)
        return;
    ReleasePartition(slice->partArr, slice->max_part_nr);
    free(slice);
    d->img.currentSlice = nullptr;
}

// Needs img.currentSlice to exist, so the start calls it only after allocating the slice. It drops
// dec_picture without freeing it; a restart has already freed the picture in Q264_StopDecoder. The
// -1 identifiers match no real parameter set, so nothing from an earlier run passes for current.
void ResetPictureState(H264_DECODER* d)
{
    d->pictureStart = 1;
    d->dec_picture = nullptr;
    d->img.current_mb_nr = -4711;
    d->img.num_dec_mb = 0;
    d->img.current_slice_nr = 0;
    d->img.type = I_SLICE;
    memset(&d->img.poc, 0, sizeof(d->img.poc));
    d->img.currentSlice->next_header = H264_NEXT_HEADER_NONE;
    d->previousPpsId = -1;
    d->previousStructure = -1;
    d->activeSpsId = -1;
    d->activePpsId = -1;
    d->active_sps = nullptr;
    d->active_pps = nullptr;
    d->headerReady = 0;
}

}  // namespace

H264_DECODER* __stdcall Q264_CreateDecoderObject()
{
    TracePrintf("\nH264StaticLib.Q264_CreateDecoderObject() ");
    // The zero fill matters: started is 0 and the owned pointers are null, which the start, stop
    // and free calls test. Returns null when memory runs out.
    return static_cast<H264_DECODER*>(calloc(1, sizeof(H264_DECODER)));
}

void __stdcall Q264_FreeDecoderObject(H264_DECODER* decoder)
{
    TracePrintf("\nH264StaticLib.Q264_FreeDecoderObject() ");
    if (decoder && decoder->started)
        Q264_StopDecoder(decoder);
    if (decoder) {
        // After a stop this pointer is already null and the delete does nothing; it counts for a
        // decoder whose start did not complete.
        delete decoder->ownMacroblockLayer;
        EmptyFramePool(&decoder->framePool);
    }
    free(decoder);
}

int32_t __stdcall Q264_StartDecoder(H264_DECODER* d)
{
    TracePrintf("\nH264Lib.Q264_StartDecoder() ");
    if (!d)
        return Q264_DECODE_FAILED;
    if (d->started)
        Q264_StopDecoder(d);
    d->nalMode = 0;
    d->secondSetting = 10;
    // A start that failed further down leaves the slice with started still 0, so the next attempt
    // reuses it instead of allocating another.
    if (!d->img.currentSlice) {
        d->img.currentSlice = static_cast<H264Slice*>(calloc(1, sizeof(H264Slice)));
        if (!d->img.currentSlice) {
            TraceDecoderError(100, "Memory allocation for Slice datastruct in NAL-mode %d failed", d->nalMode);
            return Q264_OUT_OF_MEMORY;
        }
    }
    H264Slice* slice = d->img.currentSlice;
    slice->max_part_nr = 1;
    slice->dp_mode = 0;
    if (!slice->partArr) {
        slice->partArr = AllocPartition(1);
        if (!slice->partArr) {
            FreeSliceRecord(d);
            return Q264_OUT_OF_MEMORY;
        }
    }
    if (!d->ownMacroblockLayer) {
        // The nothrow form turns a failed allocation into a null that can be reported as a result
        // code, with no exception crossing the interface.
        d->ownMacroblockLayer = new (std::nothrow) H264MbDecoder;
        if (!d->ownMacroblockLayer) {
            TraceAllocFailure("macroblock layer");
            return Q264_OUT_OF_MEMORY;
        }
    }
    // Only a borrowed pointer: ownMacroblockLayer is the one that gets deleted, and the stop
    // clears both.
    d->macroblockLayer = d->ownMacroblockLayer;
    ResetPictureState(d);
    d->dpb.init_done = 0;
    // Set last, so a start that failed halfway still has its units refused.
    d->started = 1;
    return Q264_OK;
}

int32_t __stdcall Q264_ProcessNalu(H264_DECODER* d, NALU* nalu)
{
    if (!d || !d->started || !nalu || !nalu->buffer || nalu->length < 1)
        return Q264_DECODE_FAILED;
    int32_t type = nalu->nal_unit_type;
    // These units begin a new access unit: the picture in progress is
    // complete.
    if ((type >= NALU_SEI && type <= NALU_EOSTREAM) && d->dec_picture)
        ExitPicture(d);
    // Types 6 to 11 have closed an open picture by now, while filler (12) leaves it open. The
    // result of that closing is not passed on: the caller gets only the result of the unit itself.
    switch (type) {
    case NALU_DPA:
        TracePrintf("\n h264 error: data partition A without B and C is not decoded ");
        return Q264_DECODE_FAILED;
    case NALU_DPB:
    case NALU_DPC:
        TracePrintf("\n h264 error: this is a multi-partition streams..disabel USE_ONE_PARTITION ");
        return Q264_DECODE_FAILED;
    case NALU_SEI: return Q264_OK;
    case NALU_SPS: return ProcessSps(d, nalu);
    case NALU_PPS: return ParsePPSNalu(d, nalu);
    case NALU_AUD:
        TracePrintf("\n Found 'Access Unit Delimiter' NAL unit, len %d, ignored\n", nalu->length);
        return Q264_OK;
    case NALU_EOSEQ:
        TracePrintf("\n Found 'End of Sequence' NAL unit, len %d, ignored\n", nalu->length);
        return Q264_OK;
    case NALU_EOSTREAM:
        TracePrintf("\n Found 'End of Stream' NAL unit, len %d, ignored\n", nalu->length);
        return Q264_OK;
    case NALU_FILL:
        TracePrintf("\n Found NALU_TYPE_FILL, len %d\n", nalu->length);
        TracePrintf("\n Skipping these filling bits, proceeding w/ next NALU\n");
        return Q264_OK;
    default:
        // Slices (1, 5) go through Q264_ReadSliceHeader; a subset SPS (15)
        // is no SPS of this decoder.
        TracePrintf("\n Found NALU type %d, len %d undefined, ignore NALU, moving on\n", type, nalu->length);
        return Q264_OK;
    }
}

// Either output pointer may be null. Both results point into the decoder and are not copies; the
// queue head is not removed here, so repeated calls give the same frame until the queue changes.
void __stdcall Q264_GetDecodedFrame(H264_DECODER* d, H264ImageState** image, H264PictureInfo** info)
{
    if (image)
        *image = d ? &d->img : nullptr;
    if (info)
        *info = d && d->output.head ? &d->output.head->info : nullptr;
}

// The first two bits look at slot 0 alone, so a stream using only identifier 1 never sets them.
// With both slots valid and both sets active the result is 1 + 2 + 4 + 8 = 15, and 31 once the
// current picture has a decoded macroblock.
int32_t __stdcall Q264_GetStatus(H264_DECODER* d)
{
    if (!d)
        return 0;
    int32_t status = 0;
    if (d->SeqParSet[0].valid)
        status |= H264_STATUS_SPS0;
    if (d->PicParSet[0].valid)
        status |= H264_STATUS_PPS0;
    if (d->active_sps)
        status |= H264_STATUS_SPS_ACTIVE;
    if (d->active_pps)
        status |= H264_STATUS_PPS_ACTIVE;
    if (d->dec_picture && d->img.num_dec_mb > 0)
        status |= H264_STATUS_MB_DECODED;
    return status;
}

int32_t __stdcall Q264_SetOptions(H264_DECODER* d, int32_t doNotReconstruct, int32_t flag)
{
    if (!d)
        return Q264_DECODE_FAILED;
    // A reference, so both assignments write straight to the stored options. Each call sets or
    // clears both bits; a caller changing one must pass the other's present value again.
    int32_t& options = d->img.info.options;
    options = doNotReconstruct ? options | H264_OPTION_NO_RECONSTRUCTION : options & ~H264_OPTION_NO_RECONSTRUCTION;
    options = flag ? options | H264_OPTION_FLAG : options & ~H264_OPTION_FLAG;
    return Q264_OK;
}

int32_t __stdcall Q264_StopDecoder(H264_DECODER* d)
{
    TracePrintf("\nH264Lib.Q264_StopDecoder()");
    if (!d)
        return Q264_DECODE_FAILED;
    // Discards the picture in progress without finishing or queueing it. The frame pool is emptied
    // only after the picture, the picture buffer and the output queue are released, so frames
    // handed back to it on the way are freed too.
    free_picture(d->dec_picture);
    d->dec_picture = nullptr;
    release_dpb(d);
    FreeOutputQueue(&d->output);
    FreeSliceRecord(d);
    FmoFree(d);
    free_global_buffers(d);
    EmptyFramePool(&d->framePool);
    delete d->ownMacroblockLayer;
    d->ownMacroblockLayer = nullptr;
    d->macroblockLayer = nullptr;
    free(d->img.mbPos);
    d->img.mbPos = nullptr;
    // Reset together with the pointer, so that the capacity never describes freed memory.
    d->img.mbPosCapacity = 0;
    ClearPPS(&d->activePps);
    for (int32_t i = 0; i < H264_MAX_PPS; ++i) {
        // Saved across ClearPPS and written back one higher: a slot at generation 4 comes out at
        // 5, so its earlier contents can be told from a set stored later.
        uint32_t generation = d->PicParSet[i].generation;
        ClearPPS(&d->PicParSet[i]);
        d->PicParSet[i].generation = generation + 1;
    }
    d->active_sps = nullptr;
    d->active_pps = nullptr;
    d->activeSpsId = -1;
    d->activePpsId = -1;
    d->headerReady = 0;
    d->started = 0;
    return Q264_OK;
}

int32_t __stdcall Q264_EndDecoder(H264_DECODER* d)
{
    TracePrintf("\nH264Lib.Q264_EndDecoder()");
    if (!d || !d->started)
        return Q264_OK;
    int32_t result = ExitPicture(d);
    // The flush runs even when finishing the picture failed, so waiting frames still reach the
    // output; the earlier error takes precedence in the result.
    int32_t flushed = empty_dpb(d);
    return result == Q264_OK ? flushed : result;
}

DataPartition* AllocPartition(int32_t n)
{
    if (n < 1)
        return nullptr;
    DataPartition* parts = static_cast<DataPartition*>(calloc((size_t)n, sizeof(DataPartition)));
    if (!parts) {
        TraceDecoderError(100, "AllocPartition: Memory allocation for Data Partition failed");
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i) {
        H264BitReader* reader = static_cast<H264BitReader*>(calloc(1, sizeof(H264BitReader)));
        if (!reader) {
            TraceDecoderError(100, "AllocPartition: Memory allocation for Bitstream failed");
            ReleasePartition(parts, i);
            return nullptr;
        }
        reader->streamBuffer = static_cast<uint8_t*>(calloc(1, H264_PARTITION_BUFFER_SIZE));
        if (!reader->streamBuffer) {
            TraceDecoderError(100, "AllocPartition: Memory allocation for streamBuffer failed");
            // This reader is not yet in parts[i], so it is freed by hand. If the buffer for i = 1
            // fails, ReleasePartition(parts, 1) then frees entry 0 and the array.
            free(reader);
            ReleasePartition(parts, i);
            return nullptr;
        }
        parts[i].bitstream = reader;
    }
    return parts;
}

// n must not exceed the allocated count; entries without a reader are skipped.
void ReleasePartition(DataPartition* partitions, int32_t n)
{
    if (!partitions)
        return;
    for (int32_t i = 0; i < n; ++i) {
        if (partitions[i].bitstream) {
            free(partitions[i].bitstream->streamBuffer);
            free(partitions[i].bitstream);
        }
    }
    free(partitions);
}

bool LoadNaluPayload(DataPartition* partition, const NALU* nalu)
{
    // Leaves out the header byte: a unit of length 1 has an empty payload and skips the copy, and
    // the longest accepted length is 524289, which fills the buffer exactly.
    int32_t payloadLength = nalu->length - 1;
    if (payloadLength < 0 || payloadLength > H264_PARTITION_BUFFER_SIZE)
        return false;
    H264BitReader* reader = partition->bitstream;
    uint8_t* buffer = reader->streamBuffer;
    if (payloadLength > 0)
        memcpy(buffer, nalu->buffer + 1, (size_t)payloadLength);
    // Trailing bits are trimmed on the copy, so the caller's unit stays unchanged.
    SetUpBitReader(reader, buffer, RBSPtoSODB(buffer, payloadLength));
    return true;
}

DataPartition* LoadParameterSetPartition(const NALU* nalu, int32_t* result)
{
    *result = Q264_REFUSED;
    if (!nalu || !nalu->buffer || nalu->length < 1)
        return nullptr;
    DataPartition* partition = AllocPartition(1);
    if (!partition) {
        *result = Q264_OUT_OF_MEMORY;
        return nullptr;
    }
    if (!LoadNaluPayload(partition, nalu)) {
        ReleasePartition(partition, 1);
        return nullptr;
    }
    *result = Q264_OK;
    // Ownership passes to the caller, who frees it with ReleasePartition and a count of 1.
    return partition;
}

// The code argument is ignored. Text beyond 1023 characters is cut off.
void TraceDecoderError(int32_t, const char* format, ...)
{
    char message[1024];
    if (!format) {
        snprintf(message, sizeof(message), "szFormat is NULL!!!\n");
    } else {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    // The finished text goes in as an argument, so percent signs in it are not read as formats.
    TracePrintf("---------------------- %s\n", message);
}

void TraceAllocFailure(const char* text)
{
    // A null for %s would be undefined behaviour, hence the empty string.
    TraceDecoderError(100, "Could not allocate memory: %s", text ? text : "");
}
