/*
 * Checks the DirectShow media type helpers: building video types, accepting or refusing types,
 * reading sizes, palettes and frame times, and changing a type in place. Most tests get a finished
 * type from Built, then read its format block directly or pass the type to the function under
 * test. Types the builder can't produce, such as MPEG-2, wave or empty ones, are put together by
 * hand. Several tests change one type step by step, so later expectations depend on the calls
 * before them. ASSERT guards the steps whose failure would make later reads of a block or result
 * meaningless.
 */
#include "MediaType.h"
#include "MediaTypeFunctions.h"
#include "VideoMediaTypes.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <mmreg.h>
#include <vfwmsgs.h>
#include <string.h>
#include <vector>

namespace {

// The default frame time is in 100 ns units, so 400000 means 25 pictures a second. The null
// subtype lets the builder choose one from the colour space. EXPECT is used because a gtest ASSERT
// can only return from a void function. Pointers taken from the result's pbFormat last only as
// long as that MediaType and its current block.
MediaType Built(const GUID& format, ColorSpace space, LONG width, LONG height, REFERENCE_TIME frameTime = 400000)
{
    MediaType mt;
    mt.SetFormatType(&format);
    EXPECT_EQ(S_OK, BuildVideoMediaType(&mt, nullptr, width, height, frameTime, space));
    return mt;
}

TEST(BuildVideoMediaType, VideoInfoFields)
{
    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_RGB24, 320, -240);
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_RGB24, mt.subtype);
    EXPECT_FALSE(mt.bTemporalCompression);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    // A row is 320 * 3 = 960 bytes, already a multiple of four, and 240 rows make 230400. The
    // negative height must not make the size negative.
    EXPECT_EQ(320u * 3 * 240, mt.lSampleSize);
    ASSERT_EQ(sizeof(VIDEOINFOHEADER), mt.cbFormat);
    const VIDEOINFOHEADER* vih = (const VIDEOINFOHEADER*)mt.pbFormat;
    // The rectangles use the absolute height; only biHeight carries the sign that marks a top-down
    // picture.
    RECT full = {0, 0, 320, 240};
    EXPECT_TRUE(EqualRect(&full, &vih->rcSource));
    EXPECT_TRUE(EqualRect(&full, &vih->rcTarget));
    EXPECT_EQ(400000, vih->AvgTimePerFrame);
    EXPECT_EQ(230400u * 8 * 25, vih->dwBitRate);  // 25 pictures of 230400 bytes a second
    EXPECT_EQ(40u, vih->bmiHeader.biSize);
    EXPECT_EQ(320, vih->bmiHeader.biWidth);
    EXPECT_EQ(-240, vih->bmiHeader.biHeight);  // top-down stays top-down
    EXPECT_EQ(1, vih->bmiHeader.biPlanes);
    EXPECT_EQ(24, vih->bmiHeader.biBitCount);
    EXPECT_EQ((DWORD)BI_RGB, vih->bmiHeader.biCompression);
    EXPECT_EQ(230400u, vih->bmiHeader.biSizeImage);

    // No frame time: no bit rate (and no division by zero).
    MediaType still = Built(FORMAT_VideoInfo, COLORSPACE_RGB24, 8, 8, 0);
    EXPECT_EQ(0u, ((const VIDEOINFOHEADER*)still.pbFormat)->dwBitRate);
}

TEST(BuildVideoMediaType, VideoInfo2MasksAndPalettes)
{
    MediaType mt = Built(FORMAT_VideoInfo2, COLORSPACE_RGB565, 720, 576);
    // The 12 extra bytes are three DWORD colour masks placed right after the header, in the order
    // red, green, blue.
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2) + 12, mt.cbFormat);
    const VIDEOINFOHEADER2* v2 = (const VIDEOINFOHEADER2*)mt.pbFormat;
    // Without a given aspect the builder stores the plain picture size, not reduced: 720:576
    // rather than 5:4.
    EXPECT_EQ(720u, v2->dwPictAspectRatioX);
    EXPECT_EQ(576u, v2->dwPictAspectRatioY);
    EXPECT_EQ((DWORD)BI_BITFIELDS, v2->bmiHeader.biCompression);
    ULONG length = 0;
    const DWORD* masks = (const DWORD*)PaletteOrMasksOfFormat(&mt, &length);
    ASSERT_NE(nullptr, masks);
    EXPECT_EQ(12u, length);
    EXPECT_EQ(0xF800u, masks[0]);
    EXPECT_EQ(0x07E0u, masks[1]);
    EXPECT_EQ(0x001Fu, masks[2]);

    MediaType m555 = Built(FORMAT_VideoInfo, COLORSPACE_RGB555, 16, 16);
    masks = (const DWORD*)PaletteOrMasksOfFormat(&m555, &length);
    ASSERT_NE(nullptr, masks);
    // Red sits in bits 10 to 14 here, against bits 11 to 15 for RGB565. Both formats have 16 bits,
    // so the masks tell them apart.
    EXPECT_EQ(0x7C00u, masks[0]);

    MediaType grey4 = Built(FORMAT_VideoInfo, COLORSPACE_RGB4_GREY, 16, 16);
    const RGBQUAD* palette = (const RGBQUAD*)PaletteOrMasksOfFormat(&grey4, &length);
    ASSERT_NE(nullptr, palette);
    // Sixteen RGBQUAD entries of 4 bytes. The grey step is 255 / 15 = 17, so entry 5 is 85 and
    // entry 15 reaches 255.
    EXPECT_EQ(64u, length);
    EXPECT_EQ(17 * 5, palette[5].rgbGreen);
    EXPECT_EQ(255, palette[15].rgbRed);
    EXPECT_TRUE(HasFullPalette(&grey4));

    MediaType colour8 = Built(FORMAT_VideoInfo2, COLORSPACE_RGB8, 16, 16);
    EXPECT_TRUE(HasFullPalette(&colour8));
    // A palette can be full without being grey; the two checks are independent.
    EXPECT_FALSE(PaletteIsGreyRamp(&colour8));
    MediaType yuy2 = Built(FORMAT_VideoInfo, COLORSPACE_YUY2, 16, 16);
    // With neither palette nor masks the length must be written as 0, since the variable still
    // holds 64 from the grey4 call.
    EXPECT_EQ(nullptr, PaletteOrMasksOfFormat(&yuy2, &length));
    EXPECT_EQ(0u, length);
    EXPECT_FALSE(HasFullPalette(&yuy2));
}

TEST(BuildVideoMediaType, Refusals)
{
    MediaType mt;
    mt.SetFormatType(&FORMAT_MPEG2Video);
    // The format type must be set before building, and only some are accepted. Each refusal has
    // its own code: format type, colour space, zero dimension, null pointer.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, BuildVideoMediaType(&mt, nullptr, 16, 16, 0, COLORSPACE_RGB24));
    mt.SetFormatType(&FORMAT_VideoInfo);
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, BuildVideoMediaType(&mt, nullptr, 16, 16, 0, COLORSPACE_UNKNOWN));
    EXPECT_EQ(E_INVALIDARG, BuildVideoMediaType(&mt, nullptr, 0, 16, 0, COLORSPACE_RGB24));
    EXPECT_EQ(E_INVALIDARG, BuildVideoMediaType(&mt, nullptr, 16, 0, 0, COLORSPACE_RGB24));
    EXPECT_EQ(E_POINTER, BuildVideoMediaType(nullptr, nullptr, 16, 16, 0, COLORSPACE_RGB24));
    // None of the refused calls may leave a format block behind.
    EXPECT_EQ(0u, mt.cbFormat);
    // An explicit subtype wins over the table's.
    EXPECT_EQ(S_OK, BuildVideoMediaType(&mt, &MEDIASUBTYPE_ARGB32, 16, 16, 0, COLORSPACE_RGB32));
    EXPECT_EQ(MEDIASUBTYPE_ARGB32, mt.subtype);
}

TEST(PaletteIsGreyRamp, Table)
{
    RGBQUAD ramp[256];
    for (int i = 0; i < 256; i++)
        ramp[i] = RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
    EXPECT_TRUE(PaletteIsGreyRamp(ramp, 256));
    // A 16-entry ramp has to climb in steps of 17 to reach 255, so the first 16 entries of a
    // 256-entry ramp end far too dark.
    EXPECT_FALSE(PaletteIsGreyRamp(ramp, 16));  // 0..15 is no 16-entry ramp
    EXPECT_FALSE(PaletteIsGreyRamp(nullptr, 256));
    EXPECT_FALSE(PaletteIsGreyRamp(ramp, 0));
    EXPECT_FALSE(PaletteIsGreyRamp(ramp, 1));  // no ramp, and no division by zero
    EXPECT_FALSE(PaletteIsGreyRamp(ramp, -3));
    // Entries may differ from the ideal ramp by 2: for two entries the ideal is 0 and 255, so 2
    // and 253 pass, while 252 is off by 3 and fails.
    RGBQUAD bw[2] = {{2, 2, 2, 0}, {253, 253, 253, 0}};
    EXPECT_TRUE(PaletteIsGreyRamp(bw, 2));
    bw[1] = RGBQUAD{252, 252, 252, 0};
    EXPECT_FALSE(PaletteIsGreyRamp(bw, 2));

    // The block forms read no further than the block.
    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_RGB8_GREY, 16, 16);
    EXPECT_TRUE(PaletteIsGreyRamp((const VIDEOINFOHEADER*)mt.pbFormat, mt.cbFormat));
    // One byte less cuts into the last palette entry, so the full 256 entries no longer fit in the
    // stated length.
    EXPECT_FALSE(PaletteIsGreyRamp((const VIDEOINFOHEADER*)mt.pbFormat, mt.cbFormat - 1));
    MediaType mt2 = Built(FORMAT_VideoInfo2, COLORSPACE_RGB8_GREY, 16, 16);
    EXPECT_TRUE(PaletteIsGreyRamp((const VIDEOINFOHEADER2*)mt2.pbFormat, mt2.cbFormat));
    // 100 bytes is shorter than the 112-byte VIDEOINFOHEADER2 itself, so there is no room for a
    // palette.
    EXPECT_FALSE(PaletteIsGreyRamp((const VIDEOINFOHEADER2*)mt2.pbFormat, 100));
}

// One header is reused, so biClrUsed and biBitCount carry over between steps. Zero biClrUsed means
// the full table for the depth, and larger counts are capped: 300 becomes 256 at 8 bits and 16 at
// 4 bits. At 32 bits the leftover 300 yields no entries, yet a count of 2 is honoured.
TEST(PaletteEntryCount, Table)
{
    BITMAPINFOHEADER h = {};
    h.biBitCount = 8;
    EXPECT_EQ(256u, PaletteEntryCount(h));
    h.biClrUsed = 17;
    EXPECT_EQ(17u, PaletteEntryCount(h));
    h.biClrUsed = 300;
    EXPECT_EQ(256u, PaletteEntryCount(h));
    h.biBitCount = 4;
    EXPECT_EQ(16u, PaletteEntryCount(h));
    h.biBitCount = 32;
    EXPECT_EQ(0u, PaletteEntryCount(h));
    h.biClrUsed = 2;
    EXPECT_EQ(2u, PaletteEntryCount(h));
}

TEST(FrameTimeOfMediaType, Table)
{
    struct Case
    {
        // A stored 333667 is read back as 333666, while 333333 and 400000 come back unchanged.
        // Zero and negative times fall back to 333333, about 30 pictures a second.
        REFERENCE_TIME stored, expected;
    } cases[] = {{333667, 333666}, {333333, 333333}, {400000, 400000}, {0, 333333}, {-5, 333333}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        MediaType mt = Built(FORMAT_VideoInfo2, COLORSPACE_NV12, 16, 16, c.stored);
        double rate = 0;
        EXPECT_EQ(c.expected, FrameTimeOfMediaType(&mt, &rate));
        // The rate is derived from the returned time, not the stored one, so the fallback cases
        // report about 30 rather than dividing by zero.
        EXPECT_DOUBLE_EQ(10000000.0 / (double)c.expected, rate);
    }
    MediaType none;
    // The rate pointer is optional, and a type without a block, or no type at all, gives the same
    // fallback time.
    EXPECT_EQ(333333, FrameTimeOfMediaType(&none));
    EXPECT_EQ(333333, FrameTimeOfMediaType(nullptr));

    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_RGB32, 16, 16);
    EXPECT_EQ(S_OK, SetFrameTime(&mt, 417083));
    EXPECT_EQ(417083, FrameTimeOfMediaType(&mt));
    // 80 bytes is less than the 88-byte VIDEOINFOHEADER, so the setter must refuse instead of
    // writing into a truncated header.
    mt.ReallocFormatBuffer(80);
    EXPECT_EQ(E_INVALIDARG, SetFrameTime(&mt, 1));
    EXPECT_EQ(E_INVALIDARG, SetFrameTime(&none, 1));
}

TEST(AcceptVideoMediaType, MasksAndShapes)
{
    // The mask selects formats, and the shape must suit the chroma sampling. YUY2 and UYVY share
    // chroma between two neighbouring pixels, so only the width must be even; YV12 also shares it
    // between rows, so both must be. ARGB32 passes under the RGB32 bit, and either of two bits
    // admits 8-bit grey. QGRY16 passes with an empty mask, whereas NV12 is refused even with every
    // bit set.
    struct Case
    {
        ColorSpace space;
        LONG width, height;
        DWORD mask;
        HRESULT hr;
    } cases[] = {
        {COLORSPACE_YUY2, 720, 576, ACCEPT_YUY2, S_OK},
        {COLORSPACE_YUY2, 721, 576, ACCEPT_YUY2, VFW_E_TYPE_NOT_ACCEPTED},  // odd width
        {COLORSPACE_YUY2, 720, 576, ACCEPT_UYVY, VFW_E_TYPE_NOT_ACCEPTED},  // not in the mask
        {COLORSPACE_UYVY, 720, 575, ACCEPT_UYVY, S_OK},
        {COLORSPACE_YV12, 720, 576, ACCEPT_YV12, S_OK},
        {COLORSPACE_YV12, 720, 575, ACCEPT_YV12, VFW_E_TYPE_NOT_ACCEPTED},  // odd height
        {COLORSPACE_YV12, 719, 576, ACCEPT_YV12, VFW_E_TYPE_NOT_ACCEPTED},
        {COLORSPACE_RGB32, 5, 5, ACCEPT_RGB32, S_OK},
        {COLORSPACE_ARGB32, 5, 5, ACCEPT_RGB32, S_OK},
        {COLORSPACE_RGB24, 5, 5, ACCEPT_RGB24, S_OK},
        {COLORSPACE_RGB24, 5, 5, ACCEPT_RGB32, VFW_E_TYPE_NOT_ACCEPTED},
        {COLORSPACE_RGB565, 5, 5, ACCEPT_RGB565, S_OK},
        {COLORSPACE_RGB555, 5, 5, ACCEPT_RGB555, S_OK},
        {COLORSPACE_RGB555, 5, 5, ACCEPT_RGB565, VFW_E_TYPE_NOT_ACCEPTED},
        {COLORSPACE_RGB8_GREY, 5, 5, 0x01, S_OK},
        {COLORSPACE_RGB8_GREY, 5, 5, 0x02, S_OK},
        {COLORSPACE_RGB8, 5, 5, ACCEPT_RGB8_GREY, VFW_E_TYPE_NOT_ACCEPTED},  // colour palette
        {COLORSPACE_IYU2, 5, 5, ACCEPT_IYU2, S_OK},
        {COLORSPACE_QGRY16, 5, 5, 0, S_OK},
        {COLORSPACE_NV12, 16, 16, 0xFFFFFFFF, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "space " << (int)c.space << " " << c.width << "x" << c.height << " mask 0x"
                                        << std::hex << c.mask);
        MediaType mt = Built(FORMAT_VideoInfo, c.space, c.width, c.height);
        EXPECT_EQ(c.hr, AcceptVideoMediaType(&mt, c.mask));
    }
    // The bit count must be the format's.
    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_RGB565, 16, 16);
    ((VIDEOINFOHEADER*)mt.pbFormat)->bmiHeader.biCompression = BI_RGB;
    // A 16-bit header with BI_RGB means 5-5-5 by the bitmap convention, which contradicts the
    // RGB565 subtype that is still set.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptVideoMediaType(&mt, ACCEPT_RGB565));
    MediaType yuy2 = Built(FORMAT_VideoInfo, COLORSPACE_YUY2, 16, 16);
    ((VIDEOINFOHEADER*)yuy2.pbFormat)->bmiHeader.biBitCount = 12;
    // YUY2 takes 16 bits a pixel, so a header claiming 12 is refused although the subtype and mask
    // match.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptVideoMediaType(&yuy2, ACCEPT_YUY2));
    MediaType audio;
    audio.SetType(&MEDIATYPE_Audio);
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptVideoMediaType(&audio, 0xFFFFFFFF));
    // A null type gets the ordinary refusal, not E_POINTER as in BuildVideoMediaType.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptVideoMediaType(nullptr, 0xFFFFFFFF));
}

TEST(AcceptAudioMediaType, Flags)
{
    // The fields agree with each other: 2 channels of 16 bits make 4-byte blocks, and 48000 of
    // them a second make 192000 bytes.
    WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    MediaType mt;
    ASSERT_EQ(S_OK, CreateAudioMediaType(&pcm, &mt, TRUE));
    EXPECT_EQ(S_OK, AcceptAudioMediaType(&mt, ACCEPT_AUDIO_ANY_WAVEFORMAT));
    EXPECT_EQ(S_OK, AcceptAudioMediaType(&mt, ACCEPT_AUDIO_PCM));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptAudioMediaType(&mt, 0));
    mt.SetSubtype(&MEDIASUBTYPE_WAVE);
    // The subtype is now the generic wave one while the block still carries the PCM tag, and that
    // is enough for the PCM flag.
    EXPECT_EQ(S_OK, AcceptAudioMediaType(&mt, ACCEPT_AUDIO_PCM));

    WAVEFORMATEX mp3 = {0x55, 2, 48000, 16000, 1, 0, 0};
    MediaType m2;
    ASSERT_EQ(S_OK, CreateAudioMediaType(&mp3, &m2, TRUE));
    EXPECT_EQ(S_OK, AcceptAudioMediaType(&m2, ACCEPT_AUDIO_ANY_WAVEFORMAT));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptAudioMediaType(&m2, ACCEPT_AUDIO_PCM));
    // 16 bytes is shorter than the 18-byte WAVEFORMATEX, so even the flag for any wave format must
    // refuse.
    m2.ReallocFormatBuffer(16);
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, AcceptAudioMediaType(&m2, ACCEPT_AUDIO_ANY_WAVEFORMAT));
}

TEST(VideoInfoOfMediaType, EveryVideoFormatType)
{
    MediaType vih = Built(FORMAT_VideoInfo, COLORSPACE_RGB8_GREY, 64, 48);
    VIDEOINFOHEADER out;
    BYTE palette[1024];
    ULONG copied = 0;
    ASSERT_EQ(S_OK, VideoInfoOfMediaType(&vih, &out, palette, sizeof palette, &copied));
    EXPECT_EQ(0, memcmp(&out, vih.pbFormat, sizeof out));
    EXPECT_EQ(1024u, copied);
    EXPECT_EQ(0, memcmp(palette, vih.pbFormat + sizeof(VIDEOINFOHEADER), 1024));
    // A short target gets what fits.
    ASSERT_EQ(S_OK, VideoInfoOfMediaType(&vih, &out, palette, 40, &copied));
    // Truncating the palette still counts as success; the copied count is how the caller learns
    // that only 40 of 1024 bytes arrived.
    EXPECT_EQ(40u, copied);

    MediaType v2 = Built(FORMAT_VideoInfo2, COLORSPACE_NV12, 64, 48, 333667);
    ASSERT_EQ(S_OK, VideoInfoOfMediaType(&v2, &out));
    // The stored time is copied untouched here, unlike FrameTimeOfMediaType, which turns 333667
    // into 333666.
    EXPECT_EQ(333667, out.AvgTimePerFrame);
    EXPECT_EQ(0, memcmp(&out.bmiHeader, &((VIDEOINFOHEADER2*)v2.pbFormat)->bmiHeader, sizeof out.bmiHeader));

    // MPEG2VIDEOINFO: its VIDEOINFOHEADER2 part.
    MediaType m2;
    m2.SetType(&MEDIATYPE_Video);
    m2.SetFormatType(&FORMAT_MPEG2Video);
    // An MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so copying v2's header over a zeroed block
    // gives a usable type.
    BYTE* block = m2.AllocFormatBuffer(MPEG2VIDEOINFO_MIN_SIZE + 8);
    ASSERT_NE(nullptr, block);
    memset(block, 0, m2.cbFormat);
    memcpy(block, v2.pbFormat, sizeof(VIDEOINFOHEADER2));
    VIDEOINFOHEADER2 out2;
    ASSERT_EQ(S_OK, VideoInfo2OfMediaType(&m2, &out2));
    EXPECT_EQ(0, memcmp(&out2, v2.pbFormat, sizeof out2));
    ASSERT_EQ(S_OK, VideoInfoOfMediaType(&m2, &out));
    EXPECT_EQ(64, out.bmiHeader.biWidth);

    // VIDEOINFOHEADER to VIDEOINFOHEADER2: picture aspect from the picture.
    ASSERT_EQ(S_OK, VideoInfo2OfMediaType(&vih, &out2, palette, sizeof palette, &copied));
    EXPECT_EQ(64u, out2.dwPictAspectRatioX);
    EXPECT_EQ(48u, out2.dwPictAspectRatioY);
    EXPECT_EQ(1024u, copied);

    // One byte under the minimum is refused as a bad size, even though the format type is still
    // right.
    m2.ReallocFormatBuffer(MPEG2VIDEOINFO_MIN_SIZE - 1);
    EXPECT_EQ(E_INVALIDARG, VideoInfoOfMediaType(&m2, &out));
    MediaType wave;
    wave.SetFormatType(&FORMAT_WaveFormatEx);
    // The block is large enough for either header, so the refusal comes from the format type and
    // not from the length.
    wave.AllocFormatBuffer(200);
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, VideoInfoOfMediaType(&wave, &out));
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, VideoInfo2OfMediaType(&wave, &out2));
    MediaType empty;
    empty.SetFormatType(&FORMAT_VideoInfo);
    EXPECT_EQ(E_INVALIDARG, VideoInfoOfMediaType(&empty, &out));
}

TEST(VideoSizeOfMediaType, PictureTargetAndAspect)
{
    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_YUY2, 720, -576);
    LONG w = 0, h = 0, tw = 0, th = 0;
    ASSERT_EQ(S_OK, VideoSizeOfMediaType(&mt, &w, &h, &tw, &th));
    EXPECT_EQ(720, w);
    // The height is returned without its sign, although the header holds -576.
    EXPECT_EQ(576, h);
    EXPECT_EQ(720, tw);
    EXPECT_EQ(576, th);
    LONG x = 0, y = 0;
    ASSERT_EQ(S_OK, DisplayAspectOfMediaType(&mt, &x, &y));
    // The aspect is that of one sample, not of the picture: a 720x576 target over a 720x576 image
    // gives 1:1, not 5:4.
    EXPECT_EQ(1, x);
    EXPECT_EQ(1, y);

    // Shown 1024 wide: samples of 64:45.
    SetRect(&((VIDEOINFOHEADER*)mt.pbFormat)->rcTarget, 0, 0, 1024, 576);
    ASSERT_EQ(S_OK, VideoSizeOfMediaType(&mt, &w, &h, &tw, &th));
    EXPECT_EQ(1024, tw);
    ASSERT_EQ(S_OK, DisplayAspectOfMediaType(&mt, &x, &y));
    EXPECT_EQ(64, x);
    EXPECT_EQ(45, y);

    MediaType none;
    none.SetFormatType(&FORMAT_VideoInfo);
    // A video type with no block and a type of another format are told apart by their error codes.
    EXPECT_EQ(E_UNEXPECTED, VideoSizeOfMediaType(&none, &w, &h, &tw, &th));
    MediaType wave;
    wave.SetFormatType(&FORMAT_WaveFormatEx);
    wave.AllocFormatBuffer(100);
    EXPECT_EQ(E_INVALIDARG, VideoSizeOfMediaType(&wave, &w, &h, &tw, &th));

    LONG stride = 0;
    // mt still has the widened target, which shows the two sources: the visible width comes from
    // rcTarget, 1024, while the stride comes from the stored width, 720 * 2 = 1440.
    ASSERT_EQ(S_OK, VisibleSizeAndStride(&mt, &w, &h, &stride));
    EXPECT_EQ(1024, w);
    EXPECT_EQ(1440, stride);
}

TEST(SetPictureAspect, ConvertsVideoInfoKeepingThePalette)
{
    MediaType mt = Built(FORMAT_VideoInfo, COLORSPACE_RGB8_GREY, 720, 576);
    // The palette is copied out first, because the conversion replaces the block it lives in and
    // moves it behind the longer header.
    std::vector<BYTE> palette(mt.pbFormat + sizeof(VIDEOINFOHEADER), mt.pbFormat + mt.cbFormat);
    ASSERT_EQ(S_OK, SetPictureAspect(&mt, 16, 9));
    EXPECT_EQ(FORMAT_VideoInfo2, mt.formattype);
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2) + 1024, mt.cbFormat);
    const VIDEOINFOHEADER2* v2 = (const VIDEOINFOHEADER2*)mt.pbFormat;
    EXPECT_EQ(16u, v2->dwPictAspectRatioX);
    EXPECT_EQ(9u, v2->dwPictAspectRatioY);
    EXPECT_EQ(720, v2->bmiHeader.biWidth);
    EXPECT_EQ(0, memcmp(palette.data(), mt.pbFormat + sizeof(VIDEOINFOHEADER2), palette.size()));
    EXPECT_EQ(COLORSPACE_RGB8_GREY, ColorSpaceOfMediaType(&mt));
    // 32:18 is the same ratio as the 16:9 already set, so the result is S_FALSE rather than S_OK.
    EXPECT_EQ(S_FALSE, SetPictureAspect(&mt, 32, 18));
    EXPECT_EQ(E_INVALIDARG, SetPictureAspect(&mt, 0, 9));
    MediaType wave;
    wave.SetFormatType(&FORMAT_WaveFormatEx);
    EXPECT_EQ(E_INVALIDARG, SetPictureAspect(&wave, 4, 3));
}

TEST(SetVideoSize, RectanglesHeaderAndSampleSize)
{
    MediaType mt = Built(FORMAT_VideoInfo2, COLORSPACE_RGB24, 16, 16);
    ASSERT_EQ(S_OK, SetVideoSize(&mt, 5, -3));
    const VIDEOINFOHEADER2* v2 = (const VIDEOINFOHEADER2*)mt.pbFormat;
    RECT r = {0, 0, 5, 3};
    EXPECT_TRUE(EqualRect(&r, &v2->rcSource));
    EXPECT_TRUE(EqualRect(&r, &v2->rcTarget));
    EXPECT_EQ(5, v2->bmiHeader.biWidth);
    EXPECT_EQ(-3, v2->bmiHeader.biHeight);
    // Five pixels of 3 bytes are 15, padded to a DWORD boundary of 16, times 3 rows: 48.
    // lSampleSize has to follow biSizeImage.
    EXPECT_EQ(16u * 3, v2->bmiHeader.biSizeImage);
    EXPECT_EQ(48u, mt.lSampleSize);
    EXPECT_EQ(E_INVALIDARG, SetVideoSize(&mt, 0, 3));
    MediaType none;
    EXPECT_EQ(E_INVALIDARG, SetVideoSize(&none, 5, 3));
}

TEST(SetVideoSize, ResizedTypeEqualsOneBuiltAtThatSize)
{
    // The image size follows the colour space, as a type built at the new
    // size has it: chroma planes, V210 rows, palettes all alike.
    const struct
    {
        LONG width;
        LONG height;
    } sizes[] = {{720, 481}, {1920, 1080}, {721, -577}, {6, 1}, {5, -3}};
    const GUID* formats[] = {&FORMAT_VideoInfo, &FORMAT_VideoInfo2};
    for (const GUID* format : formats) {
        // The loop relies on the colour spaces being consecutive with COLORSPACE_UNKNOWN after
        // them; a new one added in between is covered automatically.
        for (int space = COLORSPACE_RGB32; space < COLORSPACE_UNKNOWN; space++) {
            for (const auto& size : sizes) {
                SCOPED_TRACE(testing::Message()
                             << (format == &FORMAT_VideoInfo ? "VIDEOINFOHEADER" : "VIDEOINFOHEADER2") << " space "
                             << space << " " << size.width << "x" << size.height);
                // A frame time of 0 keeps the bit rate at 0 in both types, so the byte comparison
                // doesn't depend on how a resize treats it.
                MediaType expected = Built(*format, (ColorSpace)space, size.width, size.height, 0);
                MediaType resized = Built(*format, (ColorSpace)space, 16, 16, 0);
                ASSERT_EQ(S_OK, SetVideoSize(&resized, size.width, size.height));
                EXPECT_EQ(expected.lSampleSize, resized.lSampleSize);
                // The memcmp below reads this many bytes from both blocks, so unequal lengths must
                // stop the test first.
                ASSERT_EQ(expected.cbFormat, resized.cbFormat);
                if (format == &FORMAT_VideoInfo2) {
                    // The picture aspect is the caller's to set.
                    VIDEOINFOHEADER2* v2 = (VIDEOINFOHEADER2*)resized.pbFormat;
                    const VIDEOINFOHEADER2* e2 = (const VIDEOINFOHEADER2*)expected.pbFormat;
                    // The resize must leave the aspect at the original 16; it is then overwritten
                    // so that the comparison covers the remaining fields.
                    EXPECT_EQ(16u, v2->dwPictAspectRatioX);
                    v2->dwPictAspectRatioX = e2->dwPictAspectRatioX;
                    v2->dwPictAspectRatioY = e2->dwPictAspectRatioY;
                }
                EXPECT_EQ(0, memcmp(expected.pbFormat, resized.pbFormat, expected.cbFormat));
            }
        }
    }
    // Two sizes the bitmap rule gets wrong.
    MediaType yv12 = Built(FORMAT_VideoInfo, COLORSPACE_YV12, 16, 16, 0);
    ASSERT_EQ(S_OK, SetVideoSize(&yv12, 720, 481));
    // Luma is 720 * 481 = 346320 bytes. Each chroma plane is 360 * 241 = 86760, the odd height
    // rounded up, so the total is 519840. Plain 12 bits a pixel would give 519480, one chroma row
    // short.
    EXPECT_EQ(519840u, ((const VIDEOINFOHEADER*)yv12.pbFormat)->bmiHeader.biSizeImage);
    MediaType v210 = Built(FORMAT_VideoInfo, COLORSPACE_V210, 16, 16, 0);
    ASSERT_EQ(S_OK, SetVideoSize(&v210, 1920, 1080));
    // V210 packs 48 pixels into 128 bytes, so 1920 pixels are 40 groups, or 5120 bytes a row.
    EXPECT_EQ(5120u * 1080, ((const VIDEOINFOHEADER*)v210.pbFormat)->bmiHeader.biSizeImage);
}

TEST(SetVideoSize, CompressedTypeKeepsTheBitmapRule)
{
    MediaType mt;
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER* vih = (VIDEOINFOHEADER*)mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
    ASSERT_NE(nullptr, vih);
    memset(vih, 0, sizeof *vih);
    mt.SetType(&MEDIATYPE_Video);
    // An MPEG-2 subtype has no colour space to size by, so the calculation falls back to the
    // header's bit count.
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biPlanes = 1;
    ASSERT_EQ(S_OK, SetVideoSize(&mt, 10, 4));
    // Ten pixels of 24 bits are 30 bytes, padded to 32. Reading through vih again also requires
    // that the resize leaves the block where it is.
    EXPECT_EQ(32u * 4, vih->bmiHeader.biSizeImage);
}

TEST(ConvertToVideoInfoInPlace, Formats)
{
    MediaType mt = Built(FORMAT_VideoInfo2, COLORSPACE_RGB565, 16, 16);
    ASSERT_EQ(S_OK, ConvertToVideoInfoInPlace(&mt));
    EXPECT_EQ(FORMAT_VideoInfo, mt.formattype);
    // The three masks must move along with the change to the shorter header: 88 + 12 = 100 bytes.
    EXPECT_EQ(sizeof(VIDEOINFOHEADER) + 12, mt.cbFormat);
    EXPECT_EQ(COLORSPACE_RGB565, ColorSpaceOfMediaType(&mt));
    // The type already has the wanted format, so a repeated call reports S_FALSE; callers should
    // test with SUCCEEDED rather than compare with S_OK.
    EXPECT_EQ(S_FALSE, ConvertToVideoInfoInPlace(&mt));
    MediaType wave;
    wave.SetFormatType(&FORMAT_WaveFormatEx);
    EXPECT_EQ(E_INVALIDARG, ConvertToVideoInfoInPlace(&wave));
}

}  // namespace
