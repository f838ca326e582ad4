#pragma once
#include <windows.h>
#include <strmif.h>

// Bits of CopySampleProperties' mask.
enum SamplePropertyBits : DWORD
{
    SAMPLE_COPY_TIMES = 1,
    SAMPLE_COPY_MEDIA_TIMES = 2,
    SAMPLE_COPY_MEDIA_TYPE = 4,
    SAMPLE_COPY_PREROLL = 8,
    SAMPLE_COPY_DISCONTINUITY = 16,
    SAMPLE_COPY_SYNC_POINT = 32,
};
// Copies the properties the mask names from one media sample to another. A
// time the source does not have is cleared on the target; a source without
// a media type leaves the target's alone. E_POINTER for a missing sample; the
// first failing setter's result otherwise.
HRESULT CopySampleProperties(IMediaSample* source, IMediaSample* target, DWORD mask);

// Fills a picture of the video type with black: YUY2 as repeated bytes 0x10,
// 0x80; YV12, I420, IYUV and NV12 as a luma plane of width x |height| bytes of
// 0x10 followed by 2 x ((width + 1) / 2) x ((|height| + 1) / 2) bytes of 0x80
// (when that does not fit the length a warning is traced and the length is
// split as two thirds luma and two equal chroma parts); any other format with
// zeros. The sample form fills the sample's actual data length. E_POINTER for
// no sample, type or data.
HRESULT FillBlackFrame(const AM_MEDIA_TYPE* type, IMediaSample* sample);
HRESULT FillBlackFrame(const AM_MEDIA_TYPE* type, BYTE* data, LONG length);

// Copies rows rows of stride bytes from source to target in reverse order (a
// bottom-up picture becomes top-down). target may be source itself (the rows
// are then swapped in place); other overlaps are refused. E_POINTER for a
// null buffer, E_INVALIDARG for a stride that is not positive, a negative row
// count or overlapping buffers.
HRESULT FlipRows(BYTE* target, const BYTE* source, LONG stride, LONG rows);
