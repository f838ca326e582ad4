/*
 * Works on media samples and their picture data: copies selected properties between samples,
 * paints a frame black and reverses the row order of a picture. The property copy carries on after
 * a failing setter and reports the first failure through Keep. The sample form of the black fill
 * finds the buffer and its usable length, then hands over to the raw-buffer form, which picks the
 * byte pattern from the subtype. Nothing is kept between calls.
 */
#include "MediaSampleHelpers.h"
#include "MediaTypeFunctions.h"
#include "MissingGuids.h"
#include "Trace.h"
#include "VideoFormats.h"
#include <uuids.h>
#include <vfwmsgs.h>
#include <string.h>

namespace {

// The result of a setter, kept when no earlier one failed.
void Keep(HRESULT* result, HRESULT hr)
{
    if (FAILED(hr) && SUCCEEDED(*result))
        *result = hr;
}

bool IsPlanar420(const GUID& subtype)
{
    return subtype == MEDIASUBTYPE_YV12 || subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV ||
           subtype == MEDIASUBTYPE_NV12;
}

}  // namespace

HRESULT CopySampleProperties(IMediaSample* source, IMediaSample* target, DWORD mask)
{
    if (!source || !target)
        return E_POINTER;
    HRESULT result = S_OK;
    if (mask & SAMPLE_COPY_TIMES) {
        REFERENCE_TIME start = 0, stop = 0;
        HRESULT hr = source->GetTime(&start, &stop);
        // VFW_S_NO_STOP_TIME is a success code, so it needs its own branch. Without it the
        // placeholder stop of 0 would be set on the target as a real stop time.
        if (FAILED(hr))
            Keep(&result, target->SetTime(nullptr, nullptr));
        else if (hr == VFW_S_NO_STOP_TIME)
            Keep(&result, target->SetTime(&start, nullptr));
        else
            Keep(&result, target->SetTime(&start, &stop));
    }
    if (mask & SAMPLE_COPY_MEDIA_TIMES) {
        LONGLONG start = 0, stop = 0;
        if (SUCCEEDED(source->GetMediaTime(&start, &stop)))
            Keep(&result, target->SetMediaTime(&start, &stop));
        else
            Keep(&result, target->SetMediaTime(nullptr, nullptr));
    }
    if (mask & SAMPLE_COPY_MEDIA_TYPE) {
        AM_MEDIA_TYPE* type = nullptr;
        // GetMediaType answers S_FALSE when the type has not changed, so a plain SUCCEEDED test
        // would not do. The type it returns belongs to the caller and is freed after the target
        // has been given it.
        if (source->GetMediaType(&type) == S_OK && type) {
            Keep(&result, target->SetMediaType(type));
            DeleteMediaType(type);
        }
    }
    if (mask & SAMPLE_COPY_PREROLL)
        Keep(&result, target->SetPreroll(source->IsPreroll() == S_OK));
    if (mask & SAMPLE_COPY_DISCONTINUITY)
        Keep(&result, target->SetDiscontinuity(source->IsDiscontinuity() == S_OK));
    if (mask & SAMPLE_COPY_SYNC_POINT)
        Keep(&result, target->SetSyncPoint(source->IsSyncPoint() == S_OK));
    return result;
}

HRESULT FillBlackFrame(const AM_MEDIA_TYPE* type, BYTE* data, LONG length)
{
    if (!type || !data)
        return E_POINTER;
    if (length <= 0)
        return S_FALSE;
    const BITMAPINFOHEADER* header = GetBitmapHeaderOfFormat(type);
    if (type->subtype == MEDIASUBTYPE_YUY2) {
        // YUY2 stores luma in the even bytes and chroma in the odd ones. Luma 0x10 is video black
        // and chroma 0x80 is neutral.
        for (LONG i = 0; i < length; i++)
            data[i] = (i & 1) ? 0x80 : 0x10;
        return S_OK;
    }
    if (header && IsPlanar420(type->subtype) && header->biWidth > 0) {
        LONGLONG width = header->biWidth;
        LONGLONG height = header->biHeight < 0 ? -(LONGLONG)header->biHeight : header->biHeight;
        LONGLONG ySize = width * height;
        // Chroma is halved in both directions and rounded up. A 5 x 3 picture has 15 luma bytes
        // and 3 x 2 = 6 bytes for each chroma part, 27 in total.
        LONGLONG uvSize = ((width + 1) / 2) * ((height + 1) / 2);
        if (ySize + uvSize * 2 > length) {
            TracePrintf("\nVSync: warning! ActualLength=%d < (ySize=%d) + (uvSize=%d) * 2)", (int)length, (int)ySize,
                        (int)uvSize);
            // A length of 100 gives 66 luma bytes and 17 for each chroma part, which uses it up. A
            // length of 8 gives 5 and 1, so one byte is left for the zero fill below.
            ySize = (LONGLONG)length * 2 / 3;
            uvSize = (length - ySize) / 2;
        }
        memset(data, 0x10, (size_t)ySize);
        // One fill covers both layouts, because two separate chroma planes and NV12's interleaved
        // plane take the same number of bytes.
        memset(data + ySize, 0x80, (size_t)(uvSize * 2));
        // An odd split leaves a byte over.
        if (ySize + uvSize * 2 < length)
            memset(data + ySize + uvSize * 2, 0, (size_t)(length - ySize - uvSize * 2));
        return S_OK;
    }
    memset(data, 0, (size_t)length);
    return S_OK;
}

HRESULT FillBlackFrame(const AM_MEDIA_TYPE* type, IMediaSample* sample)
{
    if (!sample || !type)
        return E_POINTER;
    BYTE* data = nullptr;
    HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr))
        return hr;
    LONG length = sample->GetActualDataLength();
    LONG size = sample->GetSize();
    // The fill must not run past the sample's buffer, whatever data length the sample reports.
    if (length > size)
        length = size;
    return FillBlackFrame(type, data, length);
}

HRESULT FlipRows(BYTE* target, const BYTE* source, LONG stride, LONG rows)
{
    if (!target || !source)
        return E_POINTER;
    if (stride <= 0 || rows < 0)
        return E_INVALIDARG;
    size_t total = (size_t)stride * (size_t)rows;
    if (target == source) {
        BYTE tmp[256];
        // Rows are swapped from both ends towards the middle. With 5 rows, 0 and 4 then 1 and 3
        // change places, and row 2 stays.
        for (LONG top = 0, bottom = rows - 1; top < bottom; top++, bottom--) {
            BYTE* a = target + (size_t)top * stride;
            BYTE* b = target + (size_t)bottom * stride;
            for (LONG done = 0; done < stride;) {
                // A row is swapped in pieces so that the stack buffer can stay small: a stride of
                // 600 goes as 256, 256 and 88 bytes.
                LONG n = stride - done < (LONG)sizeof tmp ? stride - done : (LONG)sizeof tmp;
                memcpy(tmp, a + done, n);
                memcpy(a + done, b + done, n);
                memcpy(b + done, tmp, n);
                done += n;
            }
        }
        return S_OK;
    }
    // A partial overlap would overwrite source rows before they are read. With zero rows the
    // ranges are empty, so this test passes and nothing is copied.
    if (target < source + total && source < target + total)
        return E_INVALIDARG;
    for (LONG r = 0; r < rows; r++)
        memcpy(target + (size_t)(rows - 1 - r) * stride, source + (size_t)r * stride, stride);
    return S_OK;
}
