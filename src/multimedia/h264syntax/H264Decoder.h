#pragma once
#include "H264BitReader.h"
#include "H264Dpb.h"
#include "H264ImageState.h"
#include "H264Output.h"
#include "H264Pps.h"
#include "H264Sps.h"
#include <cstdint>

class IH264MacroblockLayer;
class H264MbDecoder;
struct NALU;

// Bytes of each partition's payload buffer.
const int32_t H264_PARTITION_BUFFER_SIZE = 524288;
const int32_t H264_MAX_SPS = 32;

// One slice data partition with its own bit reader and payload buffer.
struct DataPartition
{
    H264BitReader* bitstream;
    int32_t (*readSyntaxElement)(H264_DECODER* decoder, SyntaxElementRec* element, DataPartition* partition);
};

// The values of a slice that tell the first slice of a new picture from a
// further slice of the picture in progress.
struct H264PictureKey
{
    uint32_t frame_num;
    uint32_t pic_parameter_set_id;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t nal_ref_idc;
    uint32_t pic_order_cnt_type;
    uint32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    int32_t idr_flag;
    uint32_t idr_pic_id;
    int32_t has_mmco5;
};

// The library's context.
struct H264_DECODER
{
    int32_t nalMode;        // 0: byte-stream format
    int32_t secondSetting;  // 10 once started
    H264ImageState img;
    H264Dpb dpb;
    H264Picture* listX[2][H264_MAX_LIST_SIZE + 1];
    int32_t listXsize[2];
    H264Picture* dec_picture;  // the picture being decoded
    H264_PPS* active_pps;      // the decoder's copies of the active parameter sets
    H264_SPS* active_sps;
    int32_t pictureStart;  // set at start and after each finished picture
    int32_t globalBuffersAllocated;
    int32_t globalBufferMbs;  // macroblocks the global buffers were made for
    int32_t* MbToSliceGroupMap;
    int32_t* MapUnitToSliceGroupMap;
    int32_t sliceGroupMapCapacity;  // entries of each map
    int32_t numSliceGroups;
    H264_SPS SeqParSet[H264_MAX_SPS];
    H264_PPS PicParSet[H264_MAX_PPS];
    H264_OUTPUT_DESC* outputDesc;  // the last description handed in
    int32_t setupResult;           // 2 the slice began a picture, 3 it continued one
    int32_t changeFlag;            // the parameter set or the structure changed from the previous slice
    // Copies of the active parameter sets: a set sent again under the same
    // identifier takes effect at the next IDR picture (SPS) or slice (PPS).
    H264_SPS activeSps;
    H264_PPS activePps;
    int32_t activeSpsId;  // -1 when none is active
    int32_t activePpsId;
    uint32_t activePpsGeneration;
    H264SliceHeader parsedHeader;  // the header being read
    int32_t headerReady;           // a header was read and its slice not processed yet
    int32_t headerStartsPicture;
    H264PictureKey pictureKey;  // of the picture being decoded
    int32_t previousPpsId;
    int32_t previousStructure;
    H264OutputQueue output;
    H264FramePool framePool;
    int64_t storeCounter;
    IH264MacroblockLayer* macroblockLayer;  // none: slices with reconstruction fail
    H264MbDecoder* ownMacroblockLayer;      // the decoder's own, set as macroblockLayer at start
    int32_t started;
};

H264_DECODER* __stdcall Q264_CreateDecoderObject();
void __stdcall Q264_FreeDecoderObject(H264_DECODER* decoder);

// 1 started; -2 out of memory.
int32_t __stdcall Q264_StartDecoder(H264_DECODER* decoder);
// Dispatches a NAL unit other than a slice (emulation bytes removed).
int32_t __stdcall Q264_ProcessNalu(H264_DECODER* decoder, NALU* nalu);
// Reads the header of a slice NAL unit (type 1 or 5) and activates its
// parameter sets; finishes the picture in progress when the slice begins a
// new one. 1, -2, -10 or -12. newPicture := 1 when the slice begins a
// picture; codingType := H264CodingType.
int32_t __stdcall Q264_ReadSliceHeader(H264_DECODER* decoder, NALU* nalu, int32_t* codingType, int32_t* newPicture);
// Decodes the slice whose header was read last: 1, -2 or -10.
int32_t __stdcall Q264_ProcessNaluSlice(H264_DECODER* decoder);
// image := the image state; info := the information block of the next
// frame in output order, or none.
void __stdcall Q264_GetDecodedFrame(H264_DECODER* decoder, H264ImageState** image, H264PictureInfo** info);
int32_t __stdcall Q264_GetStatus(H264_DECODER* decoder);
int32_t __stdcall Q264_SetOptions(H264_DECODER* decoder, int32_t doNotReconstruct, int32_t flag);
// Frees everything the decoder allocated; it can be started again.
int32_t __stdcall Q264_StopDecoder(H264_DECODER* decoder);
// Finishes the picture in progress and queues every frame still waiting
// for output, in POC order.
int32_t __stdcall Q264_EndDecoder(H264_DECODER* decoder);

// Q264_GetStatus bits.
enum H264StatusBits
{
    H264_STATUS_SPS0 = 1,
    H264_STATUS_PPS0 = 2,
    H264_STATUS_SPS_ACTIVE = 4,
    H264_STATUS_PPS_ACTIVE = 8,
    H264_STATUS_MB_DECODED = 16,
};

// n partitions, each with a zero-filled reader and buffer; none on failure.
DataPartition* AllocPartition(int32_t n);
void ReleasePartition(DataPartition* partitions, int32_t n);
// Copies the payload of a NAL unit (the bytes after its header byte) into the
// partition's buffer and sets the partition's reader up on it, trailing zero
// bytes removed; false when the payload does not fit the buffer.
bool LoadNaluPayload(DataPartition* partition, const NALU* nalu);
// A new partition holding the payload of a parameter-set NAL unit; none with
// *result := -2 (out of memory) or -3 (no unit, or one beyond the buffer).
DataPartition* LoadParameterSetPartition(const NALU* nalu, int32_t* result);

// Traces the formatted message; the caller goes on.
void TraceDecoderError(int32_t code, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void TraceAllocFailure(const char* text);
