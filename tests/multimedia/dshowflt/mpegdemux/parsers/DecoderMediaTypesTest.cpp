/*
 * Checks how stream parameters become the media types given to decoders: parameter sets copied out
 * of a start-code stream, the two-byte AAC configuration, the AAC type and the Annex B video type.
 * Input streams are joined with Cat from the units and start codes below, so the expected bytes
 * can be built from the same pieces. The video type test uses the same parameter-set predicate as
 * the copy test and expects the same filtering inside the finished format block.
 */
#include "DecoderMediaTypes.h"
#include "DescriptorBytes.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <dvdmedia.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <cstring>
#include <vector>

namespace {

// Both start code lengths are mixed in the input streams, while the expected output has just the
// four-byte one.
const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};

// H.264 units: header byte first.
const Bytes kAud = {0x09, 0xF0};
// The unit type is the low five bits of the header byte: 0x67 & 0x1F = 7 is a sequence parameter
// set, 0x68 gives 8, a picture parameter set. SEI (6) and the IDR picture (5) have to be dropped.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};

// H.265 units: two header bytes.
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};
// Here the type is (first byte >> 1) & 0x3F: 0x40, 0x42 and 0x44 give 32, 33 and 34, the three
// parameter sets, while 0x4E gives 39 (SEI) and 0x26 gives 19 (picture).
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x73};
const Bytes kPrefixSei = {0x4E, 0x01, 0x05, 0x10};
const Bytes kIdrWRadl = {0x26, 0x01, 0xAF, 0x09};

}  // namespace

// Only the parameter sets, in their order, each after a four-byte start
// code, whatever start codes and zero bytes surround them in the stream.
TEST(DecoderMediaTypes, CopyParameterSetsKeepsOnlyTheParameterSets)
{
    struct Case
    {
        const char* name;
        Bytes stream;
        PfnIsParameterSet isParameterSet;
        Bytes expected;
    };
    // Also expected for the stream with trailing zeros: zero bytes before a start code or at the
    // end of the stream belong to no unit.
    const Bytes h264Sets = Cat({kStart4, kSps, kStart4, kPps});
    const Case cases[] = {
        {"H.264 with delimiter, SEI and picture",
         Cat({kStart4, kAud, kStart3, kSps, kStart4, kPps, kStart3, kSei, kStart4, kIdr}), IsH264ParameterSet,
         h264Sets},
        {"H.264 with trailing zero bytes", Cat({kStart3, kSps, {0, 0}, kStart3, kPps, {0}}), IsH264ParameterSet,
         h264Sets},
        {"H.264 without parameter sets", Cat({kStart4, kSei, kStart4, kIdr}), IsH264ParameterSet, {}},
        {"H.265 with SEI and picture",
         Cat({kStart4, kVps, kStart4, kHevcSps, kStart3, kHevcPps, kStart4, kPrefixSei, kStart4, kIdrWRadl}),
         IsHevcParameterSet, Cat({kStart4, kVps, kStart4, kHevcSps, kStart4, kHevcPps})},
        {"no start code", kSps, IsH264ParameterSet, {}},
    };
    for (const Case& c : cases) {
        CBuffer out;
        // The earlier content must be gone afterwards: the copy replaces what the buffer holds. A
        // stream without parameter sets still returns S_OK and leaves the buffer empty.
        out.Append((const BYTE*)"old", 3);
        ASSERT_EQ(S_OK, CopyParameterSets(c.stream.data(), (LONG)c.stream.size(), c.isParameterSet, &out)) << c.name;
        EXPECT_EQ(c.expected, Bytes(out.m_pData, out.m_pData + out.m_nUsed)) << c.name;
    }
}

// audioObjectType = profile + 1 (5 bits), sampling frequency index (4),
// channel configuration (4), three zero bits.
TEST(DecoderMediaTypes, AdtsAudioSpecificConfig)
{
    struct Case
    {
        int profile, frequencyIndex, channels;
        BYTE expected[2];
    };
    // First case: type 2, index 4, one channel is 00010 0100 0001 000, regrouped as 0001 0010 0000
    // 1000 = 0x12 0x08. The lowest bit of the index falls into the second byte, so odd indexes
    // such as 3 and 11 set its top bit.
    const Case cases[] = {
        {1, 4, 1, {0x12, 0x08}},   // AAC-LC, 44.1 kHz, mono
        {1, 3, 2, {0x11, 0x90}},   // AAC-LC, 48 kHz, stereo
        {1, 3, 1, {0x11, 0x88}},   // AAC-LC, 48 kHz, mono
        {0, 8, 2, {0x0C, 0x10}},   // AAC Main, 16 kHz, stereo
        {3, 11, 6, {0x25, 0xB0}},  // AAC LTP, 8 kHz, 5.1
    };
    for (const Case& c : cases) {
        // The non-zero fill exposes output bits that are merged into old content instead of being
        // written.
        BYTE out[2] = {0xAA, 0xAA};
        AdtsAudioSpecificConfig(c.profile, c.frequencyIndex, c.channels, out);
        EXPECT_EQ(c.expected[0], out[0]) << c.profile << " " << c.frequencyIndex << " " << c.channels;
        EXPECT_EQ(c.expected[1], out[1]) << c.profile << " " << c.frequencyIndex << " " << c.channels;
    }
}

TEST(DecoderMediaTypes, AacTypeCarriesTheWaveInfoAndTheConfiguration)
{
    const WAVEFORMATEX native = {0x00FF, 2, 44100, 14700, 2, 16, 0};
    const BYTE config[2] = {0x12, 0x10};
    for (AacPayloadType payload : {AAC_PAYLOAD_ADTS, AAC_PAYLOAD_RAW}) {
        MediaType t;
        ASSERT_EQ(S_OK, BuildAacDecoderType(native, payload, config, 2, &t));
        EXPECT_EQ(MEDIATYPE_Audio, t.majortype);
        EXPECT_EQ(MEDIASUBTYPE_MPEG_HEAAC, t.subtype);
        EXPECT_EQ(FORMAT_WaveFormatEx, t.formattype);
        EXPECT_FALSE(t.bFixedSizeSamples);
        EXPECT_FALSE(t.bTemporalCompression);
        // 18 bytes of WAVEFORMATEX, 12 more fixed bytes of HEAACWAVEINFO and the 2 configuration
        // bytes. cbSize counts what follows the WAVEFORMATEX: 12 + 2 = 14.
        ASSERT_EQ(32u, t.cbFormat);
        const HEAACWAVEINFO* info = (const HEAACWAVEINFO*)t.pbFormat;
        EXPECT_EQ(WAVE_FORMAT_MPEG_HEAAC, info->wfx.wFormatTag);
        EXPECT_EQ(2, info->wfx.nChannels);
        EXPECT_EQ(44100u, info->wfx.nSamplesPerSec);
        EXPECT_EQ(14700u, info->wfx.nAvgBytesPerSec);
        // Not taken over from the native format, which has 2.
        EXPECT_EQ(1, info->wfx.nBlockAlign);
        EXPECT_EQ(16, info->wfx.wBitsPerSample);
        EXPECT_EQ(14, info->wfx.cbSize);
        const Bytes tail(t.pbFormat + sizeof(WAVEFORMATEX), t.pbFormat + t.cbFormat);
        // Little-endian fields: payload type, profile level 0xFE, structure type 0, then six
        // reserved zero bytes, and last the configuration.
        const Bytes expected = {(BYTE)payload, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x10};
        EXPECT_EQ(expected, tail);
    }
    MediaType t;
    EXPECT_EQ(E_POINTER, BuildAacDecoderType(native, AAC_PAYLOAD_RAW, nullptr, 2, &t));
}

// The MPEG2VIDEOINFO keeps the picture fields of the native VIDEOINFOHEADER2
// and carries only the parameter sets; other native forms are refused.
TEST(DecoderMediaTypes, AnnexBTypeFromTheNativeVideoInfo2)
{
    // The SEI at the end is there to be filtered out: 28 bytes go in and 21 are expected in the
    // decoder type.
    const Bytes header = Cat({kStart4, kSps, kStart4, kPps, kStart3, kSei});
    MediaType native(&MEDIATYPE_Video);
    native.SetSubtype(&MEDIASUBTYPE_h264);
    native.SetFormatType(&FORMAT_VideoInfo2);
    native.SetTemporalCompression(TRUE);
    BYTE* block = native.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2) + (ULONG)header.size());
    memset(block, 0, native.cbFormat);
    VIDEOINFOHEADER2* vih2 = (VIDEOINFOHEADER2*)block;
    vih2->AvgTimePerFrame = 400000;
    vih2->dwPictAspectRatioX = 16;
    vih2->dwPictAspectRatioY = 9;
    // The header bytes lie directly after the VIDEOINFOHEADER2, and biSize counts them along with
    // the BITMAPINFOHEADER: 40 + 28 = 68. That is how their length is told in the native type.
    vih2->bmiHeader.biSize = sizeof(BITMAPINFOHEADER) + (DWORD)header.size();
    vih2->bmiHeader.biWidth = 1280;
    vih2->bmiHeader.biHeight = 720;
    vih2->bmiHeader.biCompression = MakeFourcc('h', '2', '6', '4');
    memcpy(block + sizeof(VIDEOINFOHEADER2), header.data(), header.size());

    MediaType t;
    ASSERT_EQ(S_OK, BuildAnnexBDecoderType(&native, MEDIASUBTYPE_H264, IsH264ParameterSet, 100, 31, &t));
    EXPECT_EQ(MEDIATYPE_Video, t.majortype);
    EXPECT_EQ(MEDIASUBTYPE_H264, t.subtype);
    EXPECT_EQ(FORMAT_MPEG2Video, t.formattype);
    EXPECT_FALSE(t.bFixedSizeSamples);
    EXPECT_TRUE(t.bTemporalCompression);
    const Bytes sets = Cat({kStart4, kSps, kStart4, kPps});
    ASSERT_EQ(MPEG2VIDEOINFO_MIN_SIZE + sets.size(), t.cbFormat);
    const MPEG2VIDEOINFO* info = (const MPEG2VIDEOINFO*)t.pbFormat;
    EXPECT_EQ(400000, info->hdr.AvgTimePerFrame);
    EXPECT_EQ(16u, info->hdr.dwPictAspectRatioX);
    EXPECT_EQ(9u, info->hdr.dwPictAspectRatioY);
    EXPECT_EQ(1280, info->hdr.bmiHeader.biWidth);
    EXPECT_EQ(720, info->hdr.bmiHeader.biHeight);
    // Back to the bare structure size, because the parameter sets now follow the MPEG2VIDEOINFO
    // and are counted by cbSequenceHeader. The FOURCC changes to upper case as well.
    EXPECT_EQ(40u, info->hdr.bmiHeader.biSize);
    EXPECT_EQ(MakeFourcc('H', '2', '6', '4'), info->hdr.bmiHeader.biCompression);
    EXPECT_EQ(sets.size(), info->cbSequenceHeader);
    EXPECT_EQ(100u, info->dwProfile);
    EXPECT_EQ(31u, info->dwLevel);
    EXPECT_EQ(sets, Bytes(t.pbFormat + MPEG2VIDEOINFO_MIN_SIZE, t.pbFormat + t.cbFormat));

    // A header size beyond the block reads no further than the block.
    vih2->bmiHeader.biSize = 4000;
    // biSize now claims 4000 - 40 = 3960 header bytes where the block holds 28, and the same 21
    // bytes must come out. Building into the already filled t also replaces its earlier format.
    ASSERT_EQ(S_OK, BuildAnnexBDecoderType(&native, MEDIASUBTYPE_H264, IsH264ParameterSet, 0, 0, &t));
    EXPECT_EQ(sets.size(), ((const MPEG2VIDEOINFO*)t.pbFormat)->cbSequenceHeader);

    // Only the format type is wrong in this copy; the block keeps its full size.
    MediaType other(native);
    other.SetFormatType(&FORMAT_VideoInfo);
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE,
              BuildAnnexBDecoderType(&other, MEDIASUBTYPE_H264, IsH264ParameterSet, 0, 0, &t));
    MediaType cut(native);
    // The format type is right but the block is one byte short of the structure, so the size must
    // be checked apart from the type.
    cut.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER2) - 1);
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, BuildAnnexBDecoderType(&cut, MEDIASUBTYPE_H264, IsH264ParameterSet, 0, 0, &t));
}
