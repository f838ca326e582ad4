/*
 * Tests three helpers: copying chosen properties from one media sample to another, filling a frame
 * with black, and reversing the order of rows. FakeSample stands in for a real sample and keeps
 * each property in a public member, so a test can set the source up, run the helper and look
 * straight at what reached the target. The black frame tests build a small video type and pre-fill
 * the buffer with 0xEE, which makes untouched bytes visible.
 */
#include "MediaSampleHelpers.h"
#include "MediaType.h"
#include "MediaTypeFunctions.h"
#include "TraceCapture.h"
#include "VideoMediaTypes.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <string.h>
#include <vector>

namespace {

// A media sample over a vector, with the properties the helpers copy.
class FakeSample : public IMediaSample
{
public:
    explicit FakeSample(LONG size = 0) : m_data(size), m_nActual(size) {}
    // The sample owns the format block inside m_type, so a FakeSample must not be copied: both
    // copies would free the same block.
    ~FakeSample() { FreeMediaType(m_type); }

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        // Asking for another interface, such as IMediaSample2, fails, so a helper has to manage
        // with the plain IMediaSample methods.
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *out = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    // Does not delete at zero, because the tests hold their samples as local variables.
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    STDMETHODIMP GetPointer(BYTE** p) override
    {
        *p = m_data.data();
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return (LONG)m_data.size(); }
    STDMETHODIMP GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override
    {
        if (!m_bTime)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *start = m_tStart;
        *stop = m_tStop;
        // Three outcomes are possible: no time at all is an error, a start alone is the success
        // code VFW_S_NO_STOP_TIME with a stop of 0, and both times give S_OK.
        return m_bStop ? S_OK : VFW_S_NO_STOP_TIME;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override
    {
        m_nSetTimeCalls++;
        // A null start clears the time, while a null stop only marks the stop as missing.
        m_bTime = start != nullptr;
        m_bStop = stop != nullptr;
        m_tStart = start ? *start : 0;
        m_tStop = stop ? *stop : 0;
        return S_OK;
    }
    // S_FALSE is a success code, so callers have to compare with S_OK instead of using SUCCEEDED.
    STDMETHODIMP IsSyncPoint() override { return m_bSync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        m_bSync = b;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return m_bPreroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override
    {
        m_bPreroll = b;
        // The value is stored even when a failure is returned.
        return m_hrSetPreroll;
    }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_nActual; }
    STDMETHODIMP SetActualDataLength(LONG n) override
    {
        // Takes any length, even one beyond m_data, which the last FillBlackFrame test depends on.
        m_nActual = n;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** type) override
    {
        // Having no type is reported as S_FALSE with a null pointer; otherwise the caller gets a
        // copy that it must free.
        if (!m_bHasType) {
            *type = nullptr;
            return S_FALSE;
        }
        *type = CreateMediaType(&m_type);
        return *type ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* type) override
    {
        // The old block goes first, or the copy below would overwrite the only pointer to it. With
        // a null type m_type stays as FreeMediaType left it and the destructor frees it again, so
        // that call must reset the pointers.
        FreeMediaType(m_type);
        m_bHasType = type != nullptr;
        if (type)
            return CopyMediaType(&m_type, type);
        return S_OK;
    }
    STDMETHODIMP IsDiscontinuity() override { return m_bDiscontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override
    {
        m_bDiscontinuity = b;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG* start, LONGLONG* stop) override
    {
        if (!m_bMediaTime)
            return VFW_E_MEDIA_TIME_NOT_SET;
        *start = m_nMediaStart;
        *stop = m_nMediaStop;
        return S_OK;
    }
    STDMETHODIMP SetMediaTime(LONGLONG* start, LONGLONG* stop) override
    {
        m_bMediaTime = start != nullptr;
        m_nMediaStart = start ? *start : 0;
        m_nMediaStop = stop ? *stop : 0;
        return S_OK;
    }

    std::vector<BYTE> m_data;
    LONG m_nActual;
    ULONG m_nRefs = 1;
    bool m_bTime = false, m_bStop = false;
    REFERENCE_TIME m_tStart = 0, m_tStop = 0;
    int m_nSetTimeCalls = 0;
    bool m_bMediaTime = false;
    LONGLONG m_nMediaStart = 0, m_nMediaStop = 0;
    BOOL m_bSync = FALSE, m_bPreroll = FALSE, m_bDiscontinuity = FALSE;
    // Lets a test make SetPreroll fail in the middle of a copy.
    HRESULT m_hrSetPreroll = S_OK;
    bool m_bHasType = false;
    AM_MEDIA_TYPE m_type = {};
};

TEST(CopySampleProperties, EachBitCopiesItsProperty)
{
    FakeSample source;
    REFERENCE_TIME start = 100, stop = 200;
    source.SetTime(&start, &stop);
    LONGLONG mstart = 7, mstop = 8;
    source.SetMediaTime(&mstart, &mstop);
    source.m_bSync = TRUE;
    source.m_bPreroll = TRUE;
    source.m_bDiscontinuity = TRUE;
    MediaType type;
    type.SetType(&MEDIATYPE_Video);
    type.SetSubtype(&MEDIASUBTYPE_YUY2);
    source.SetMediaType(&type);

    struct Case
    {
        DWORD mask;
        bool times, mediaTimes, mediaType, preroll, discontinuity, sync;
    } cases[] = {
        {0, false, false, false, false, false, false},
        {SAMPLE_COPY_TIMES, true, false, false, false, false, false},
        {SAMPLE_COPY_MEDIA_TIMES, false, true, false, false, false, false},
        {SAMPLE_COPY_MEDIA_TYPE, false, false, true, false, false, false},
        {SAMPLE_COPY_PREROLL, false, false, false, true, false, false},
        {SAMPLE_COPY_DISCONTINUITY, false, false, false, false, true, false},
        {SAMPLE_COPY_SYNC_POINT, false, false, false, false, false, true},
        {63, true, true, true, true, true, true},
    };
    // The source carries all six properties, so a property that arrives without its bit, or stays
    // away despite it, fails its row. The last mask, 63, has the six low bits set and expects
    // everything.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // A fresh target for each mask, so nothing copied in an earlier round can satisfy a check.
        FakeSample target;
        EXPECT_EQ(S_OK, CopySampleProperties(&source, &target, c.mask));
        EXPECT_EQ(c.times, target.m_bTime && target.m_tStart == 100 && target.m_tStop == 200);
        EXPECT_EQ(c.mediaTimes, target.m_bMediaTime && target.m_nMediaStart == 7 && target.m_nMediaStop == 8);
        EXPECT_EQ(c.mediaType, target.m_bHasType && target.m_type.subtype == MEDIASUBTYPE_YUY2);
        EXPECT_EQ(c.preroll, target.m_bPreroll == TRUE);
        EXPECT_EQ(c.discontinuity, target.m_bDiscontinuity == TRUE);
        EXPECT_EQ(c.sync, target.m_bSync == TRUE);
    }
}

TEST(CopySampleProperties, MissingTimesAndFailures)
{
    FakeSample source;
    REFERENCE_TIME start = 5;
    source.SetTime(&start, nullptr);  // a start without a stop
    FakeSample target;
    REFERENCE_TIME old = 1, oldStop = 2;
    // The target starts with a stop time, so a copy that passed on only the start would leave the
    // old stop visible.
    target.SetTime(&old, &oldStop);
    EXPECT_EQ(S_OK, CopySampleProperties(&source, &target, SAMPLE_COPY_TIMES));
    EXPECT_TRUE(target.m_bTime);
    EXPECT_EQ(5, target.m_tStart);
    EXPECT_FALSE(target.m_bStop);

    FakeSample untimed;
    // A source without times clears those of the target and still counts as success; the missing
    // media type is no error either.
    EXPECT_EQ(S_OK, CopySampleProperties(&untimed, &target, SAMPLE_COPY_TIMES | SAMPLE_COPY_MEDIA_TYPE));
    EXPECT_FALSE(target.m_bTime);
    EXPECT_FALSE(target.m_bHasType);

    target.m_hrSetPreroll = E_FAIL;
    source.m_bSync = TRUE;
    // The failure of SetPreroll is remembered and returned, but does not end the copy.
    EXPECT_EQ(E_FAIL, CopySampleProperties(&source, &target, SAMPLE_COPY_PREROLL | SAMPLE_COPY_SYNC_POINT));
    EXPECT_TRUE(target.m_bSync);  // later properties are still copied
    EXPECT_EQ(E_POINTER, CopySampleProperties(nullptr, &target, 63));
    EXPECT_EQ(E_POINTER, CopySampleProperties(&source, nullptr, 63));
}

class FillBlackFrameTest : public TraceCapture
{};

MediaType VideoType(const GUID& subtype, LONG width, LONG height)
{
    MediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    BYTE* block = mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
    // Cleared so that the header fields not set below are 0.
    memset(block, 0, sizeof(VIDEOINFOHEADER));
    VIDEOINFOHEADER* vih = (VIDEOINFOHEADER*)block;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    return mt;
}

TEST_F(FillBlackFrameTest, PlanarFormatsFillLumaThenChroma)
{
    for (const GUID* subtype : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV, &MEDIASUBTYPE_NV12}) {
        // The negative height means a top-down picture and counts as 3 rows. Odd sizes round up
        // for chroma: (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2.
        MediaType mt = VideoType(*subtype, 5, -3);
        // 15 luma bytes, 2 x (3 x 2) chroma bytes, and one byte past them.
        FakeSample sample(40);
        memset(sample.m_data.data(), 0xEE, 40);
        // The planes need 15 + 12 = 27 bytes, so byte 27 lies inside the actual length but after
        // the picture and is expected to be 0.
        sample.SetActualDataLength(28);
        ASSERT_EQ(S_OK, FillBlackFrame(&mt, &sample));
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(0x10, sample.m_data[i]) << i;
        for (int i = 15; i < 27; i++)
            EXPECT_EQ(0x80, sample.m_data[i]) << i;
        EXPECT_EQ(0, sample.m_data[27]);
        EXPECT_EQ(0xEE, sample.m_data[28]);  // beyond the actual length
    }
    EXPECT_EQ(std::string::npos, All().find("VSync"));
}

TEST_F(FillBlackFrameTest, ShortBufferIsSplitAndWarned)
{
    TraceFlags = TRACE_FLAG_ON;
    MediaType mt = VideoType(MEDIASUBTYPE_YV12, 720, 576);
    std::vector<BYTE> data(300, 0xEE);
    // A whole frame needs 414720 + 2 x 103680 = 622080 bytes. The 300 given are divided in the
    // same 2:1 proportion, 200 luma and 100 chroma.
    ASSERT_EQ(S_OK, FillBlackFrame(&mt, data.data(), 300));
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(0x10, data[i]) << i;
    for (int i = 200; i < 300; i++)
        ASSERT_EQ(0x80, data[i]) << i;
    EXPECT_NE(std::string::npos,
              All().find("VSync: warning! ActualLength=300 < (ySize=414720) + (uvSize=103680) * 2)"));
}

TEST_F(FillBlackFrameTest, PackedAndOtherFormats)
{
    MediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2, 4, 2);
    std::vector<BYTE> data(7, 0xEE);
    // Packed YUY2 alternates luma and chroma bytes, so an odd length of 7 ends on a luma byte.
    ASSERT_EQ(S_OK, FillBlackFrame(&yuy2, data.data(), 7));
    EXPECT_EQ((std::vector<BYTE>{0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}), data);

    MediaType rgb = VideoType(MEDIASUBTYPE_RGB24, 4, 2);
    std::fill(data.begin(), data.end(), 0xEE);
    ASSERT_EQ(S_OK, FillBlackFrame(&rgb, data.data(), 7));
    EXPECT_EQ(std::vector<BYTE>(7, 0), data);

    // A sample whose actual length claims more than its buffer.
    FakeSample sample(8);
    sample.SetActualDataLength(1000);
    // The fill must stop at the 8 bytes of GetSize, whatever the actual length says. Index 7 is
    // odd and so holds chroma.
    EXPECT_EQ(S_OK, FillBlackFrame(&yuy2, &sample));
    EXPECT_EQ(0x80, sample.m_data[7]);
    // The cast picks the overload that takes a sample; the next line reaches the one with pointer
    // and length.
    EXPECT_EQ(E_POINTER, FillBlackFrame(&yuy2, (IMediaSample*)nullptr));
    EXPECT_EQ(E_POINTER, FillBlackFrame(&yuy2, nullptr, 7));
}

TEST(FlipRows, ReversesRows)
{
    const BYTE source[] = {1, 1, 2, 2, 3, 3};
    BYTE target[6] = {};
    ASSERT_EQ(S_OK, FlipRows(target, source, 2, 3));
    EXPECT_EQ(0, memcmp(target, (const BYTE[]){3, 3, 2, 2, 1, 1}, 6));

    // In place, with rows wider than the swap buffer.
    std::vector<BYTE> big(3 * 1000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (BYTE)(i / 1000 + 1);
    // Source and target are the same here: the outer rows trade places and the middle row keeps
    // its 2s.
    ASSERT_EQ(S_OK, FlipRows(big.data(), big.data(), 1000, 3));
    EXPECT_EQ(3, big[0]);
    EXPECT_EQ(3, big[999]);
    EXPECT_EQ(2, big[1000]);
    EXPECT_EQ(1, big[2999]);

    BYTE overlap[8] = {};
    // The source covers bytes 0 to 5 and the target 2 to 7. Such a partial overlap is refused,
    // unlike identical pointers.
    EXPECT_EQ(E_INVALIDARG, FlipRows(overlap + 2, overlap, 2, 3));
    EXPECT_EQ(E_INVALIDARG, FlipRows(target, source, 0, 3));
    EXPECT_EQ(E_POINTER, FlipRows(nullptr, source, 2, 3));
    // Zero rows is a valid request with nothing to do, while a row length of zero is an error.
    EXPECT_EQ(S_OK, FlipRows(target, source, 2, 0));
}

}  // namespace
