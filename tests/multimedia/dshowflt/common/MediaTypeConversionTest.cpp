/*
 * Converts DirectShow media types to Media Foundation types and back, and checks both directions.
 * Cases() builds one type for each kind of format block together with the attributes it must
 * produce; the round trip test compares these, counts them so that no extra one slips in, converts
 * back and compares the block with the original. Other tests cover frame times and rates, a
 * missing aspect ratio, blocks that are too short, wave formats with odd sizes, and types that
 * Media Foundation code made itself. The fixture must have started Media Foundation before any of
 * them runs.
 */
#include "MediaType.h"
#include "MediaTypeConversion.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <mmreg.h>
#include <uuids.h>
#include <mfapi.h>
#include <mferror.h>
#include <wmcodecdsp.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

class MediaTypeConversion : public testing::Test
{
protected:
    // Runs once for the whole suite; each successful MFStartup needs its own MFShutdown, which the
    // tear-down supplies.
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// Owns one reference on a Media Foundation media type.
struct MFType
{
    // Tests pass &p as an output parameter, which overwrites the pointer without releasing it, so
    // each MFType takes one result only.
    IMFMediaType* p = nullptr;
    MFType() = default;
    // A copy would release the same reference a second time.
    MFType(const MFType&) = delete;
    MFType& operator=(const MFType&) = delete;
    ~MFType()
    {
        if (p)
            p->Release();
    }
};

typedef std::vector<BYTE> Bytes;

// One attribute the Media Foundation type must carry.
struct Attr
{
    // Only the address is kept, so the key must outlive the Attr; the GUID constants used here do.
    const GUID* key;
    enum Kind
    {
        U32,
        U64,
        Guid,
        Blob
    } kind;
    // Holds the number for both U32 and U64; the other kinds leave it 0 and use guid or blob.
    UINT64 value;
    GUID guid;
    Bytes blob;
};

Attr U32(const GUID& key, UINT32 v)
{
    return {&key, Attr::U32, v, GUID_NULL, {}};
}
// Media Foundation packs frame sizes and ratios into one UINT64 with the first number in the high
// half: 1920 x 1080 becomes 0x0000078000000438.
Attr Pair(const GUID& key, UINT32 high, UINT32 low)
{
    return {&key, Attr::U64, ((UINT64)high << 32) | low, GUID_NULL, {}};
}
Attr GuidAttr(const GUID& key, const GUID& g)
{
    return {&key, Attr::Guid, 0, g, {}};
}
Attr BlobAttr(const GUID& key, const Bytes& b)
{
    return {&key, Attr::Blob, 0, GUID_NULL, b};
}

Bytes Sequence(BYTE first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (BYTE)(first + i);
    return b;
}

// An MPEG-1 sequence header of 352 x 288 whose pel aspect code is 8.
const Bytes kMpeg1Sequence = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x83, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kMpeg2Sequence = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x34, 0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A};
const Bytes kAnnexB = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0x00, 0x00, 0x00, 0x01, 0x68, 0xEE};

// Leaves the type without a format block. The refusal tests use it like that, while the builders
// below add a block.
MediaType NewType(const GUID& major, const GUID& subtype, const GUID& formatType, BOOL temporal)
{
    MediaType t(&major);
    t.SetSubtype(&subtype);
    t.SetFormatType(&formatType);
    t.SetTemporalCompression(temporal);
    return t;
}

BITMAPINFOHEADER Header(LONG width, LONG height, DWORD compression, ULONG extension)
{
    BITMAPINFOHEADER h = {};
    // The extension counts as part of the bitmap header, so with 14 extra bytes biSize is 40 + 14
    // = 54. The caller must then really append that many bytes.
    h.biSize = sizeof h + extension;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = compression;
    // Rows of 24-bit pixels padded to 4 bytes: 720 x 3 = 2160, times 576 gives 1244160. No
    // expected attribute carries this number, so the way back has to arrive at the same value by
    // itself.
    h.biSizeImage = ((width * 3 + 3) & ~3) * height;
    return h;
}

// A video type as the parsers build them: a format block of the fixed
// structure followed by tail bytes.
template <class T>
MediaType VideoType(const GUID& subtype, const GUID& formatType, const T& fixed, ULONG fixedLength, const Bytes& tail)
{
    MediaType t = NewType(MEDIATYPE_Video, subtype, formatType, TRUE);
    // The fixed length is passed separately from sizeof(T) because MPEG1VIDEOINFO and
    // MPEG2VIDEOINFO end in a placeholder array for the sequence header, and the tail has to begin
    // where that array does.
    BYTE* p = t.AllocFormatBuffer(fixedLength + (ULONG)tail.size());
    memcpy(p, &fixed, fixedLength);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!tail.empty())
        memcpy(p + fixedLength, tail.data(), tail.size());
    return t;
}

MediaType VideoInfoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME frameTime, DWORD compression,
                        const Bytes& extension)
{
    VIDEOINFOHEADER v = {};
    v.dwBitRate = 8000000;
    v.AvgTimePerFrame = frameTime;
    v.bmiHeader = Header(width, height, compression, (ULONG)extension.size());
    return VideoType(subtype, FORMAT_VideoInfo, v, sizeof v, extension);
}

// Only the size of the extension goes in here. The caller hands the bytes themselves to VideoType
// as the tail, and the two must agree.
VIDEOINFOHEADER2 VideoInfo2(LONG width, LONG height, REFERENCE_TIME frameTime, DWORD arX, DWORD arY, DWORD interlace,
                            DWORD compression, ULONG extension)
{
    VIDEOINFOHEADER2 v = {};
    v.dwBitRate = 4000000;
    v.AvgTimePerFrame = frameTime;
    v.dwInterlaceFlags = interlace;
    v.dwPictAspectRatioX = arX;
    v.dwPictAspectRatioY = arY;
    v.bmiHeader = Header(width, height, compression, extension);
    return v;
}

MediaType WaveType(const GUID& subtype, const WAVEFORMATEX& w, const Bytes& extra, BOOL temporal = TRUE)
{
    MediaType t = NewType(MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx, temporal);
    BYTE* p = t.AllocFormatBuffer(sizeof w + (ULONG)extra.size());
    // The copied cbSize is replaced on the next line by the real number of extra bytes, so the
    // value a caller puts into the WAVEFORMATEX does not matter.
    memcpy(p, &w, sizeof w);
    ((WAVEFORMATEX*)p)->cbSize = (WORD)extra.size();
    if (!extra.empty())
        memcpy(p + sizeof w, extra.data(), extra.size());
    return t;
}

// Returns what follows the 18 bytes of WAVEFORMATEX in a longer wave structure, ready to be used
// as the extra bytes of WaveType. The size must be at least 18.
Bytes Tail(const void* structure, size_t size)
{
    const BYTE* p = (const BYTE*)structure + sizeof(WAVEFORMATEX);
    return Bytes(p, p + size - sizeof(WAVEFORMATEX));
}

struct Case
{
    std::string name;
    MediaType type;
    std::vector<Attr> attrs;  // format-specific attributes, all of them
};

// Builds the table for the round trip test. The attributes of CommonAttrs are left out of the
// entries because the test adds them. As the test also compares the number of attributes, one that
// the conversion newly writes has to be added to every entry it affects.
std::vector<Case> Cases()
{
    std::vector<Case> cases;

    // MPEG-2 video as VIDEOINFOHEADER with its sequence header after the bitmap header.
    cases.push_back({"VIDEOINFOHEADER",
                     VideoInfoType(MEDIASUBTYPE_MPEG2_VIDEO, 720, 576, 400000, 0, kMpeg2Sequence),
                     {Pair(MF_MT_FRAME_SIZE, 720, 576), Pair(MF_MT_FRAME_RATE, 25, 1), U32(MF_MT_AVG_BITRATE, 8000000),
                      U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), Pair(MF_MT_PIXEL_ASPECT_RATIO, 1, 1),
                      BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kMpeg2Sequence)}});

    // H.264 with a 16:11 sample aspect (picture aspect 1047:576), interlaced.
    VIDEOINFOHEADER2 h264 = VideoInfo2(720, 576, 333666, 1047, 576, AMINTERLACE_IsInterlaced,
                                       MakeFourcc('h', '2', '6', '4'), (ULONG)kAnnexB.size());
    // The pixel aspect is the picture aspect divided by the frame's shape: 1047 x 576 : 576 x 720
    // = 1047:720 = 349:240. The interlace flags lack Field1First, so the lower field is expected
    // first. The compression equals the subtype's FOURCC and needs no attribute of its own.
    cases.push_back(
        {"VIDEOINFOHEADER2 h264",
         VideoType(MEDIASUBTYPE_h264, FORMAT_VideoInfo2, h264, sizeof h264, kAnnexB),
         {Pair(MF_MT_FRAME_SIZE, 720, 576), Pair(MF_MT_FRAME_RATE, 30000, 1001), U32(MF_MT_AVG_BITRATE, 4000000),
          U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedLowerFirst),
          Pair(MF_MT_PIXEL_ASPECT_RATIO, 349, 240), BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kAnnexB)}});

    // H.265 at 23.976 with a 16:9 picture of square samples.
    VIDEOINFOHEADER2 h265 =
        VideoInfo2(1920, 1080, 417083, 16, 9, 0, MakeFourcc('h', '2', '6', '5'), (ULONG)kAnnexB.size());
    // A bit error rate that is not zero gets its own attribute; the entries that leave it 0 expect
    // none.
    h265.dwBitErrorRate = 3;
    cases.push_back(
        {"VIDEOINFOHEADER2 h265",
         VideoType(MEDIASUBTYPE_h265, FORMAT_VideoInfo2, h265, sizeof h265, kAnnexB),
         {Pair(MF_MT_FRAME_SIZE, 1920, 1080), Pair(MF_MT_FRAME_RATE, 24000, 1001), U32(MF_MT_AVG_BITRATE, 4000000),
          U32(MF_MT_AVG_BIT_ERROR_RATE, 3), U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
          Pair(MF_MT_PIXEL_ASPECT_RATIO, 1, 1), BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kAnnexB)}});

    // MPEG-4 Part 2 with a 704 x 576 display area of 4:3, top field first, and
    // a bitmap compression that is not the subtype's FOURCC.
    VIDEOINFOHEADER2 mp4v = VideoInfo2(720, 576, 400000, 4, 3, AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First,
                                       MakeFourcc('X', 'V', 'I', 'D'), 0);
    // The rectangle runs from 8 to 712, which gives the width of 704 expected in the aperture.
    SetRect(&mp4v.rcSource, 8, 0, 712, 576);
    mp4v.rcTarget = mp4v.rcSource;
    // Zeroed first because the structure is compared as raw bytes, including the fraction parts of
    // the offsets.
    MFVideoArea aperture = {};
    aperture.OffsetX.value = 8;
    aperture.Area.cx = 704;
    aperture.Area.cy = 576;
    // The aspect belongs to the display area, not the full frame: 4 x 576 : 3 x 704 = 2304:2112 =
    // 12:11. With the full width of 720 it would be 16:15. The XVID code differs from the subtype,
    // so it must travel as MF_MT_ORIGINAL_4CC or it would be lost.
    cases.push_back({"VIDEOINFOHEADER2 MP4V with display area",
                     VideoType(MEDIASUBTYPE_MP4V, FORMAT_VideoInfo2, mp4v, sizeof mp4v, {}),
                     {Pair(MF_MT_FRAME_SIZE, 720, 576), Pair(MF_MT_FRAME_RATE, 25, 1), U32(MF_MT_AVG_BITRATE, 4000000),
                      U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedUpperFirst),
                      Pair(MF_MT_PIXEL_ASPECT_RATIO, 12, 11), U32(MF_MT_ORIGINAL_4CC, MakeFourcc('X', 'V', 'I', 'D')),
                      BlobAttr(MF_MT_MINIMUM_DISPLAY_APERTURE,
                               Bytes((const BYTE*)&aperture, (const BYTE*)&aperture + sizeof aperture))}});

    // MPEG-1 video: the pel aspect code 8 of the sequence header is 10000:9375.
    MPEG1VIDEOINFO mpeg1 = {};
    // Frame times count units of 100 ns: 400000 is 40 ms, or 25 frames a second.
    mpeg1.hdr.AvgTimePerFrame = 400000;
    mpeg1.hdr.dwBitRate = 1150000;
    mpeg1.hdr.bmiHeader = Header(352, 288, 0, 0);
    mpeg1.dwStartTimeCode = 0x1234;
    // Must equal the length of the tail given to VideoType below, since it tells a reader of the
    // block where the sequence header ends.
    mpeg1.cbSequenceHeader = (DWORD)kMpeg1Sequence.size();
    // VIDEOINFOHEADER has no aspect fields, so the ratio has to come from the sequence header:
    // 10000:9375 divided by 625 is 16:15.
    cases.push_back(
        {"MPEG1VIDEOINFO",
         VideoType(MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, mpeg1, MPEG1VIDEOINFO_MIN_SIZE, kMpeg1Sequence),
         {Pair(MF_MT_FRAME_SIZE, 352, 288), Pair(MF_MT_FRAME_RATE, 25, 1), U32(MF_MT_AVG_BITRATE, 1150000),
          U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), Pair(MF_MT_PIXEL_ASPECT_RATIO, 16, 15),
          U32(MF_MT_MPEG_START_TIME_CODE, 0x1234), BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kMpeg1Sequence)}});

    // MPEG-2 video, 16:9 NTSC, interlaced, High profile at High level.
    MPEG2VIDEOINFO mpeg2 = {};
    // The extension size is 0 here, because this format counts its sequence header in
    // cbSequenceHeader and not in biSize.
    mpeg2.hdr = VideoInfo2(720, 480, 333666, 16, 9, AMINTERLACE_IsInterlaced, 0, 0);
    mpeg2.cbSequenceHeader = (DWORD)kMpeg2Sequence.size();
    mpeg2.dwProfile = 5;  // High
    mpeg2.dwLevel = 4;    // High
    mpeg2.dwFlags = 0x3;  // pan-scan, 16:9 source
    // The pixel aspect is 16 x 480 : 9 x 720 = 7680:6480 = 32:27. Profile, level and flags each
    // become an attribute, which the way back needs to fill the same fields.
    cases.push_back(
        {"MPEG2VIDEOINFO",
         VideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, mpeg2, MPEG2VIDEOINFO_MIN_SIZE, kMpeg2Sequence),
         {Pair(MF_MT_FRAME_SIZE, 720, 480), Pair(MF_MT_FRAME_RATE, 30000, 1001), U32(MF_MT_AVG_BITRATE, 4000000),
          U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedLowerFirst),
          Pair(MF_MT_PIXEL_ASPECT_RATIO, 32, 27), U32(MF_MT_MPEG2_PROFILE, 5), U32(MF_MT_MPEG2_LEVEL, 4),
          U32(MF_MT_MPEG2_FLAGS, 0x3), BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kMpeg2Sequence)}});

    // H.264 as the platform's decoders take it: MPEG2VIDEOINFO with the
    // parameter sets, High profile at level 3.1, variable sample size.
    MPEG2VIDEOINFO avc = {};
    avc.hdr = VideoInfo2(1280, 720, 400000, 16, 9, 0, MakeFourcc('H', '2', '6', '4'), 0);
    avc.cbSequenceHeader = (DWORD)kAnnexB.size();
    avc.dwProfile = 100;
    avc.dwLevel = 31;
    MediaType avcType = VideoType(MFVideoFormat_H264, FORMAT_MPEG2Video, avc, MPEG2VIDEOINFO_MIN_SIZE, kAnnexB);
    // Goes into the common attributes: MF_MT_FIXED_SIZE_SAMPLES becomes 0 and no sample size is
    // expected.
    avcType.SetVariableSize();
    // The flags and the start time code are 0 in this block, and no attribute is expected for
    // either.
    cases.push_back(
        {"MPEG2VIDEOINFO H264",
         avcType,
         {Pair(MF_MT_FRAME_SIZE, 1280, 720), Pair(MF_MT_FRAME_RATE, 25, 1), U32(MF_MT_AVG_BITRATE, 4000000),
          U32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), Pair(MF_MT_PIXEL_ASPECT_RATIO, 1, 1),
          U32(MF_MT_MPEG2_PROFILE, 100), U32(MF_MT_MPEG2_LEVEL, 31), BlobAttr(MF_MT_MPEG_SEQUENCE_HEADER, kAnnexB)}});

    // MPEG audio layers I and II.
    MPEG1WAVEFORMAT mp2 = {};
    // 192000 bits a second are 24000 bytes, and a frame of 1152 samples at 48000 Hz takes 24000 x
    // 1152 / 48000 = 576 bytes. With 0 bits per sample no MF_MT_AUDIO_BITS_PER_SAMPLE is expected.
    mp2.wfx = {WAVE_FORMAT_MPEG, 2, 48000, 24000, 576, 0, 22};
    mp2.fwHeadLayer = ACM_MPEG_LAYER2;
    mp2.dwHeadBitrate = 192000;
    mp2.fwHeadMode = ACM_MPEG_STEREO;
    mp2.fwHeadModeExt = 1;
    mp2.fwHeadFlags = 0x10 | ACM_MPEG_ORIGINALHOME;
    Bytes mp2Tail = Tail(&mp2, sizeof mp2);
    // The fields after WAVEFORMATEX are not split up; they travel together as MF_MT_USER_DATA.
    cases.push_back({"MPEG1WAVEFORMAT",
                     WaveType(MEDIASUBTYPE_MPEG1AudioPayload, mp2.wfx, mp2Tail),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 2), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 576),
                      BlobAttr(MF_MT_USER_DATA, mp2Tail)}});

    // MPEG audio layer III.
    MPEGLAYER3WAVEFORMAT mp3 = {};
    // A frame of 1152 samples at 44100 Hz and 16000 bytes a second is 417.9 bytes, cut to 417.
    mp3.wfx = {WAVE_FORMAT_MPEGLAYER3, 1, 44100, 16000, 417, 0, MPEGLAYER3_WFX_EXTRA_BYTES};
    mp3.wID = MPEGLAYER3_ID_MPEG;
    mp3.fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
    mp3.nBlockSize = 1152;
    mp3.nFramesPerBlock = 1;
    mp3.nCodecDelay = 1393;
    Bytes mp3Tail = Tail(&mp3, sizeof mp3);
    cases.push_back({"MPEGLAYER3WAVEFORMAT",
                     WaveType(MEDIASUBTYPE_MP3, mp3.wfx, mp3Tail),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 1), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 16000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 417),
                      BlobAttr(MF_MT_USER_DATA, mp3Tail)}});

    // AAC from ADTS: no configuration bytes, samples of variable size.
    WAVEFORMATEX adts = {0x00FF, 2, 44100, 14700, 2, 16, 0};
    MediaType adtsType = WaveType(MEDIASUBTYPE_RAW_AAC1, adts, {});
    adtsType.SetVariableSize();
    // No MF_MT_USER_DATA is expected, because there are no extra bytes; an empty blob would break
    // the attribute count.
    cases.push_back({"AAC",
                     adtsType,
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 2), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 14700), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 2),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16)}});

    // AAC from an AudioSpecificConfig: its bytes follow the structure.
    WAVEFORMATEX asc = {0x00FF, 2, 48000, 96000, 2, 16, 0};
    const Bytes config = {0x11, 0x90};
    MediaType ascType = WaveType(MEDIASUBTYPE_mp4a, asc, config);
    ascType.SetVariableSize();
    // The format tag is not among the expected attributes, yet the block must come back byte for
    // byte. The way back therefore has to find 0x00FF from the mp4a subtype.
    cases.push_back({"AAC mp4a",
                     ascType,
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 2), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 96000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 2),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), BlobAttr(MF_MT_USER_DATA, config)}});

    // AAC as the platform's decoders take it: HEAACWAVEINFO (ADTS payload,
    // no profile given) and the AudioSpecificConfig; every frame independent.
    WAVEFORMATEX heaac = {WAVE_FORMAT_MPEG_HEAAC, 1, 48000, 16000, 1, 16, 0};
    const Bytes heaacTail = {0x01, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x88};
    // FALSE for temporal compression turns into MF_MT_ALL_SAMPLES_INDEPENDENT = 1.
    MediaType heaacType = WaveType(MFAudioFormat_AAC, heaac, heaacTail, FALSE);
    heaacType.SetVariableSize();
    // Payload type and profile level are expected twice, as attributes of their own and inside the
    // user data, which keeps the whole tail.
    cases.push_back({"AAC HEAACWAVEINFO",
                     heaacType,
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 1), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 16000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), U32(MF_MT_AAC_PAYLOAD_TYPE, 1),
                      U32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, 0xFE), BlobAttr(MF_MT_USER_DATA, heaacTail)}});

    // AC-3.
    WAVEFORMATEX ac3 = {WAVE_FORMAT_DOLBY_AC3, 6, 48000, 96000, 1, 16, 0};
    cases.push_back({"AC-3",
                     WaveType(MEDIASUBTYPE_DOLBY_AC3, ac3, {}),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 6), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 96000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16)}});

    // DVD LPCM: format tag 0, no temporal compression.
    WAVEFORMATEX lpcm = {0, 2, 48000, 192000, 4, 16, 0};
    // Tag 0 is expected to come back without an attribute that records it, so the subtype has to
    // be enough to restore it.
    cases.push_back({"LPCM",
                     WaveType(MEDIASUBTYPE_DVD_LPCM_AUDIO, lpcm, {}, FALSE),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 2), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 192000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16)}});

    // PCM, the LPCM stream's alternative, with fixed-size samples.
    WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    MediaType pcmType = WaveType(MEDIASUBTYPE_PCM, pcm, {}, FALSE);
    // Two channels of 2 bytes make 4 bytes per sample. This is the entry that exercises
    // MF_MT_SAMPLE_SIZE explicitly.
    pcmType.SetSampleSize(4);
    cases.push_back({"PCM",
                     pcmType,
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 2), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 192000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16)}});

    // AMR: a FOURCC subtype that names no format tag.
    WAVEFORMATEX amr = {0x7A22, 1, 8000, 1600, 1, 16, 0};
    // The tag 0x7A22 cannot be read from the FOURCC subtype, so it must be kept in
    // MF_MT_ORIGINAL_WAVE_FORMAT_TAG.
    cases.push_back({"AMR",
                     WaveType(MEDIASUBTYPE_samr, amr, {}),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 1), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 8000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 1600), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), U32(MF_MT_ORIGINAL_WAVE_FORMAT_TAG, 0x7A22)}});

    // WAVEFORMATEXTENSIBLE of 5.1 float samples with two bytes after it.
    WAVEFORMATEXTENSIBLE ext = {};
    // Six channels of 4 bytes give blocks of 24 bytes, and 48000 of them a second give 1152000.
    // Only 24 of the 32 bits are valid, so the two bit counts cannot be mixed up unnoticed.
    ext.Format = {WAVE_FORMAT_EXTENSIBLE, 6, 48000, 1152000, 24, 32, 22};
    ext.Samples.wValidBitsPerSample = 24;
    ext.dwChannelMask = 0x3F /* 5.1 */;
    ext.SubFormat = MEDIASUBTYPE_IEEE_FLOAT;
    Bytes extTail = Tail(&ext, sizeof ext);
    // With these two bytes the tail is 22 + 2 = 24 long, and WaveType sets cbSize to 24 instead of
    // the 22 above.
    extTail.push_back(0xAB);
    extTail.push_back(0xCD);
    // The fields of the extensible part have attributes of their own, so the user data holds just
    // the two bytes after the structure. The recorded tag tells the way back to build the
    // extensible form and not a plain WAVEFORMATEX.
    cases.push_back({"WAVEFORMATEXTENSIBLE",
                     WaveType(MEDIASUBTYPE_IEEE_FLOAT, ext.Format, extTail, FALSE),
                     {U32(MF_MT_AUDIO_NUM_CHANNELS, 6), U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000),
                      U32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 1152000), U32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 24),
                      U32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32), U32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, 24),
                      U32(MF_MT_AUDIO_CHANNEL_MASK, 0x3F), U32(MF_MT_ORIGINAL_WAVE_FORMAT_TAG, WAVE_FORMAT_EXTENSIBLE),
                      BlobAttr(MF_MT_USER_DATA, {0xAB, 0xCD})}});

    // A format type the conversion does not know: the block travels as it is.
    MediaType other = NewType(MEDIATYPE_MPEG2_PES, GUID_NULL, FORMAT_DvInfo, FALSE);
    // The temporary vector is gone after this statement, so the type must keep its own copy of the
    // ten bytes.
    other.SetFormat(Sequence(1, 10).data(), 10);
    cases.push_back({"other format", other, {BlobAttr(MF_MT_USER_DATA, Sequence(1, 10))}});

    // No format at all.
    cases.push_back({"no format", NewType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, FORMAT_None, FALSE), {}});
    return cases;
}

std::string AttrName(const GUID& key)
{
    // The text form of a GUID has 38 characters and a terminating zero, so 40 leaves room.
    WCHAR text[40];
    StringFromGUID2(key, text, 40);
    char narrow[40];
    // A length of -1 converts up to and including the terminating zero, so narrow is a complete
    // string.
    WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
}

void ExpectAttr(IMFMediaType* t, const Attr& a)
{
    // A failing ASSERT below leaves only this function. The caller goes on with its next
    // attribute, and the trace tells which key failed.
    SCOPED_TRACE(AttrName(*a.key));
    switch (a.kind) {
    case Attr::U32: {
        UINT32 v = 0;
        ASSERT_EQ(S_OK, t->GetUINT32(*a.key, &v));
        EXPECT_EQ((UINT32)a.value, v);
        break;
    }
    case Attr::U64: {
        UINT64 v = 0;
        ASSERT_EQ(S_OK, t->GetUINT64(*a.key, &v));
        // The halves are compared separately, so a failure shows whether the width or the height,
        // the numerator or the denominator, is wrong.
        EXPECT_EQ(a.value >> 32, v >> 32);
        EXPECT_EQ(a.value & 0xFFFFFFFF, v & 0xFFFFFFFF);
        break;
    }
    case Attr::Guid: {
        GUID g;
        ASSERT_EQ(S_OK, t->GetGUID(*a.key, &g));
        EXPECT_EQ(a.guid, g);
        break;
    }
    case Attr::Blob: {
        // The size is asked for first, because GetBlob needs a buffer large enough for the whole
        // value.
        UINT32 size = 0;
        ASSERT_EQ(S_OK, t->GetBlobSize(*a.key, &size));
        Bytes b(size);
        ASSERT_EQ(S_OK, t->GetBlob(*a.key, b.data(), size, nullptr));
        EXPECT_EQ(a.blob, b);
        break;
    }
    }
}

// The attributes every converted type carries.
std::vector<Attr> CommonAttrs(const MediaType& m)
{
    // These four are expected for every type. Subtype and sample size follow only when they mean
    // something, and the count in the round trip test then proves that they are absent otherwise.
    std::vector<Attr> attrs = {
        GuidAttr(MF_MT_MAJOR_TYPE, m.majortype), U32(MF_MT_ALL_SAMPLES_INDEPENDENT, !m.bTemporalCompression),
        U32(MF_MT_FIXED_SIZE_SAMPLES, m.bFixedSizeSamples), GuidAttr(MF_MT_AM_FORMAT_TYPE, m.formattype)};
    if (m.subtype != GUID_NULL)
        attrs.push_back(GuidAttr(MF_MT_SUBTYPE, m.subtype));
    if (m.bFixedSizeSamples)
        attrs.push_back(U32(MF_MT_SAMPLE_SIZE, m.lSampleSize));
    return attrs;
}

// What must survive the way back for a video type.
void ExpectSameVideo(const MediaType& original, const MediaType& back)
{
    const BITMAPINFOHEADER* a = GetBitmapHeaderOfFormat(&original);
    const BITMAPINFOHEADER* b = GetBitmapHeaderOfFormat(&back);
    // Asserted, since both headers are dereferenced right below.
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(a->biWidth, b->biWidth);
    EXPECT_EQ(a->biHeight, b->biHeight);
    EXPECT_EQ(a->biCompression, b->biCompression);
    EXPECT_EQ(a->biSize, b->biSize);
    EXPECT_EQ(a->biSizeImage, b->biSizeImage);
    // The cast holds for all four video formats: VIDEOINFOHEADER2 starts with the same fields up
    // to AvgTimePerFrame, and the two MPEG structures start with one of these headers. The bitmap
    // header lies at different offsets, which is why it was fetched by a function above.
    const VIDEOINFOHEADER* va = (const VIDEOINFOHEADER*)original.pbFormat;
    const VIDEOINFOHEADER* vb = (const VIDEOINFOHEADER*)back.pbFormat;
    EXPECT_EQ(va->AvgTimePerFrame, vb->AvgTimePerFrame);
    EXPECT_EQ(va->dwBitRate, vb->dwBitRate);
    EXPECT_EQ(va->dwBitErrorRate, vb->dwBitErrorRate);
    EXPECT_TRUE(EqualRect(&va->rcSource, &vb->rcSource));
    EXPECT_TRUE(EqualRect(&va->rcTarget, &vb->rcTarget));
    if (original.formattype == FORMAT_VideoInfo2 || original.formattype == FORMAT_MPEG2Video) {
        const VIDEOINFOHEADER2* xa = (const VIDEOINFOHEADER2*)original.pbFormat;
        const VIDEOINFOHEADER2* xb = (const VIDEOINFOHEADER2*)back.pbFormat;
        EXPECT_EQ(xa->dwInterlaceFlags, xb->dwInterlaceFlags);
        // Cross multiplication accepts a reduced ratio: 1047:576 may come back as 349:192, as 1047
        // x 192 and 576 x 349 are both 201024. The cast keeps the products from overflowing a
        // DWORD.
        EXPECT_EQ((UINT64)xa->dwPictAspectRatioX * xb->dwPictAspectRatioY,
                  (UINT64)xb->dwPictAspectRatioX * xa->dwPictAspectRatioY)
            << xb->dwPictAspectRatioX << ":" << xb->dwPictAspectRatioY;
    }
    // Sequence headers and header extensions come back byte for byte, as does
    // everything after the fixed structures of MPEG1VIDEOINFO and MPEG2VIDEOINFO.
    ASSERT_EQ(original.cbFormat, back.cbFormat);
    // Offset from which the bytes are compared. For the MPEG structures it is moved back to the
    // end of the embedded header, by two DWORDs for MPEG-1 and five for MPEG-2, so that time code,
    // sequence header size, profile, level and flags are compared as well.
    ULONG fixed = original.formattype == FORMAT_VideoInfo    ? sizeof(VIDEOINFOHEADER)
                  : original.formattype == FORMAT_VideoInfo2 ? sizeof(VIDEOINFOHEADER2)
                  : original.formattype == FORMAT_MPEGVideo  ? MPEG1VIDEOINFO_MIN_SIZE - 8
                                                             : MPEG2VIDEOINFO_MIN_SIZE - 20;
    EXPECT_EQ(Bytes(original.pbFormat + fixed, original.pbFormat + original.cbFormat),
              Bytes(back.pbFormat + fixed, back.pbFormat + back.cbFormat));
    EXPECT_TRUE(original == back);
}

TEST_F(MediaTypeConversion, RoundTripsEveryFormat)
{
    for (Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        MFType mf;
        // First direction: the result must carry the common attributes and those of the case, with
        // the right values.
        ASSERT_EQ(S_OK, MediaTypeToMF(c.type, &mf.p));
        std::vector<Attr> attrs = CommonAttrs(c.type);
        attrs.insert(attrs.end(), c.attrs.begin(), c.attrs.end());
        for (const Attr& a : attrs)
            ExpectAttr(mf.p, a);
        // Together with the checks above, an equal count means that nothing unexpected was
        // written.
        UINT32 count = 0;
        mf.p->GetCount(&count);
        EXPECT_EQ(attrs.size(), count) << "attributes beyond the expected ones";

        MediaType back;
        ASSERT_EQ(S_OK, MediaTypeFromMF(mf.p, &back));
        EXPECT_EQ(c.type.majortype, back.majortype);
        EXPECT_EQ(c.type.subtype, back.subtype);
        EXPECT_EQ(c.type.formattype, back.formattype);
        EXPECT_EQ(c.type.bFixedSizeSamples, back.bFixedSizeSamples);
        EXPECT_EQ(c.type.bTemporalCompression, back.bTemporalCompression);
        // For samples of variable size no attribute carries lSampleSize, so there is nothing to
        // compare.
        if (c.type.bFixedSizeSamples) {
            EXPECT_EQ(c.type.lSampleSize, back.lSampleSize);
        }
        EXPECT_EQ(nullptr, back.pUnk);
        // Video is compared field by field because its aspect ratio may return in reduced form.
        // Other blocks have to match exactly.
        if (c.type.majortype == MEDIATYPE_Video)
            ExpectSameVideo(c.type, back);
        else
            EXPECT_EQ(Bytes(c.type.pbFormat, c.type.pbFormat + c.type.cbFormat),
                      Bytes(back.pbFormat, back.pbFormat + back.cbFormat));

        // And the Media Foundation side survives the way back and forth.
        MFType again;
        ASSERT_EQ(S_OK, MediaTypeToMF(back, &again.p));
        BOOL same = FALSE;
        // MATCH_ALL_ITEMS requires the same set of keys with equal values on both sides, so an
        // attribute lost on the way back shows up here.
        EXPECT_EQ(S_OK, mf.p->Compare(again.p, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
        EXPECT_TRUE(same);
    }
}

TEST_F(MediaTypeConversion, FrameTimesAndRates)
{
    struct Case
    {
        REFERENCE_TIME frameTime;
        UINT32 n, d;
        // The exact time is cut to whole units: 1001 / 30000 s is 333666.67 units and gives
        // 333666.
        REFERENCE_TIME back;  // frame time of the rate
    } cases[] = {
        {400000, 25, 1, 400000},
        {333666, 30000, 1001, 333666},
        {333667, 30000, 1001, 333666},  // rounded up: the same rate
        {417083, 24000, 1001, 417083},
        {417084, 24000, 1001, 417083},
        {333333, 30, 1, 333333},
        {166833, 60000, 1001, 166833},
        {200000, 50, 1, 200000},
        {666666, 15, 1, 666666},
        {800000, 25, 2, 800000},
        {30000000, 1, 3, 30000000},
        {1, 10000000, 1, 1},
        {123457, 81, 1, 123456},             // 81 frames a second, rounded up
        {123459, 10000000, 123459, 123459},  // no rate of either kind
    };
    // A time counts as a known rate whether it was cut or rounded up, so 333666 and 333667 both
    // give 30000/1001. 10000000 / 81 is 123456.79, so 123457 still means 81. For 123459 neither a
    // whole nor a 1001-based rate fits, and the plain ratio 10000000:123459 is used.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameTime);
        UINT32 n = 0, d = 0;
        ASSERT_EQ(S_OK, FrameTimeToFrameRate(c.frameTime, &n, &d));
        EXPECT_EQ(c.n, n);
        EXPECT_EQ(c.d, d);
        EXPECT_EQ(c.back, FrameRateToFrameTime(n, d));
    }
    UINT32 n, d;
    // Zero and negative times have no rate and are refused, while a rate of 0 below turns into the
    // time 0 instead of a division by zero.
    EXPECT_EQ(E_INVALIDARG, FrameTimeToFrameRate(0, &n, &d));
    EXPECT_EQ(E_INVALIDARG, FrameTimeToFrameRate(-400000, &n, &d));
    EXPECT_EQ(0, FrameRateToFrameTime(0, 1));

    // A type without a frame time gets no frame rate.
    MediaType t = VideoInfoType(MEDIASUBTYPE_MPEG2_VIDEO, 720, 576, 0, 0, {});
    MFType mf;
    // The conversion as a whole still succeeds, although FrameTimeToFrameRate refuses a time of 0.
    ASSERT_EQ(S_OK, MediaTypeToMF(t, &mf.p));
    UINT64 rate;
    EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, mf.p->GetUINT64(MF_MT_FRAME_RATE, &rate));
}

TEST_F(MediaTypeConversion, ZeroAspectLeavesThePixelAspectUnknown)
{
    VIDEOINFOHEADER2 v = VideoInfo2(720, 576, 400000, 0, 0, 0, MakeFourcc('h', '2', '6', '5'), 0);
    MediaType t = VideoType(MEDIASUBTYPE_h265, FORMAT_VideoInfo2, v, sizeof v, {});
    MFType mf;
    ASSERT_EQ(S_OK, MediaTypeToMF(t, &mf.p));
    UINT64 par;
    // The attribute has to be absent; writing 0:0 would claim an aspect that nobody can use.
    EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, mf.p->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &par));
    // Back as square samples: the picture's own aspect.
    MediaType back;
    ASSERT_EQ(S_OK, MediaTypeFromMF(mf.p, &back));
    // With square samples the picture has the shape of the frame: 720:576 divided by 144 is 5:4.
    EXPECT_EQ(5u, ((VIDEOINFOHEADER2*)back.pbFormat)->dwPictAspectRatioX);
    EXPECT_EQ(4u, ((VIDEOINFOHEADER2*)back.pbFormat)->dwPictAspectRatioY);
}

TEST_F(MediaTypeConversion, RefusesTypesItCannotDescribe)
{
    struct Case
    {
        const char* name;
        MediaType type;
    } cases[] = {
        {"no major type", NewType(GUID_NULL, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, FALSE)},
        {"VIDEOINFOHEADER without block", NewType(MEDIATYPE_Video, MEDIASUBTYPE_h264, FORMAT_VideoInfo, TRUE)},
        {"short VIDEOINFOHEADER", NewType(MEDIATYPE_Video, MEDIASUBTYPE_h264, FORMAT_VideoInfo, TRUE)},
        {"short VIDEOINFOHEADER2", NewType(MEDIATYPE_Video, MEDIASUBTYPE_h264, FORMAT_VideoInfo2, TRUE)},
        {"short MPEG1VIDEOINFO", NewType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, TRUE)},
        {"short MPEG2VIDEOINFO", NewType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, TRUE)},
        {"short WAVEFORMATEX", NewType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, FALSE)},
        {"short WAVEFORMATEXTENSIBLE", NewType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, FALSE)},
    };
    // Each video block is one byte shorter than its structure's fixed part: 88, 112, 96 and 132
    // bytes. The wave block of 15 is one short of the 16 bytes of PCMWAVEFORMAT. The indices
    // follow the order of the table, so a row inserted above shifts them.
    cases[2].type.AllocFormatBuffer(87);
    cases[3].type.AllocFormatBuffer(111);
    cases[4].type.AllocFormatBuffer(95);
    cases[5].type.AllocFormatBuffer(131);
    cases[6].type.AllocFormatBuffer(15);
    // The tag and cbSize promise 22 bytes of extensible fields, but the block ends after the 18
    // bytes of WAVEFORMATEX.
    WAVEFORMATEX ext = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, 22};
    cases[7].type.SetFormat((const BYTE*)&ext, sizeof ext);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffers were only allocated, so they are cleared to give defined input. The wave
        // blocks are skipped, which keeps the extensible tag of the last case.
        if (c.type.pbFormat && c.type.majortype == MEDIATYPE_Video)
            memset(c.type.pbFormat, 0, c.type.cbFormat);
        // A pointer that is not null at the start makes the check below prove that the function
        // resets its output on failure. It is never dereferenced.
        IMFMediaType* mf = (IMFMediaType*)1;
        EXPECT_EQ(MF_E_INVALIDMEDIATYPE, MediaTypeToMF(c.type, &mf));
        EXPECT_EQ(nullptr, mf);
    }
    EXPECT_EQ(E_POINTER, MediaTypeToMF(cases[0].type, nullptr));
}

TEST_F(MediaTypeConversion, ShortWaveFormatsAndCutExtraBytes)
{
    // A 16-byte PCMWAVEFORMAT has no cbSize; a cbSize beyond the block is cut.
    WAVEFORMATEX w = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    MediaType pcm16 = NewType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, FALSE);
    // Just the first 16 bytes are taken, which leaves out cbSize.
    pcm16.SetFormat((const BYTE*)&w, 16);
    MediaType cut = NewType(MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, TRUE);
    w.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    // Claims 12 extra bytes while only the two pushed below follow, so the conversion must limit
    // itself to the end of the block.
    w.cbSize = 12;
    Bytes block((const BYTE*)&w, (const BYTE*)&w + sizeof w);
    block.push_back(0x77);
    block.push_back(0x88);
    cut.SetFormat(block.data(), (ULONG)block.size());
    struct Case
    {
        const char* name;
        const MediaType* type;
        Bytes userData;
    } cases[] = {{"PCMWAVEFORMAT", &pcm16, {}}, {"cbSize beyond the block", &cut, {0x77, 0x88}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MFType mf;
        ASSERT_EQ(S_OK, MediaTypeToMF(*c.type, &mf.p));
        ExpectAttr(mf.p, U32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 8000));
        UINT32 size = 0;
        // With no extra bytes the attribute must be missing altogether, not present and empty.
        if (c.userData.empty())
            EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, mf.p->GetBlobSize(MF_MT_USER_DATA, &size));
        else
            ExpectAttr(mf.p, BlobAttr(MF_MT_USER_DATA, c.userData));
        MediaType back;
        ASSERT_EQ(S_OK, MediaTypeFromMF(mf.p, &back));
        // The way back writes a full WAVEFORMATEX of 18 bytes: the 16-byte block grows to 18 with
        // cbSize 0, and the cut one has 18 + 2 = 20 with cbSize corrected to 2.
        ASSERT_EQ(18u + c.userData.size(), back.cbFormat);
        EXPECT_EQ(c.userData.size(), ((WAVEFORMATEX*)back.pbFormat)->cbSize);
    }
}

TEST_F(MediaTypeConversion, TypesMadeByMediaFoundation)
{
    // Without MF_MT_AM_FORMAT_TYPE the format type follows the major type and subtype.
    struct Case
    {
        const char* name;
        GUID major, subtype;
        GUID formatType;
    } cases[] = {
        {"MPEG-2 video", MFMediaType_Video, MFVideoFormat_MPEG2, FORMAT_MPEG2Video},
        {"MPEG-1 payload", MFMediaType_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo},
        {"H.264", MFMediaType_Video, MFVideoFormat_H264, FORMAT_VideoInfo2},
        {"AAC", MFMediaType_Audio, MFAudioFormat_AAC, FORMAT_WaveFormatEx},
        {"stream", MFMediaType_Stream, GUID_NULL, GUID_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MFType mf;
        ASSERT_EQ(S_OK, MFCreateMediaType(&mf.p));
        mf.p->SetGUID(MF_MT_MAJOR_TYPE, c.major);
        if (c.subtype != GUID_NULL)
            mf.p->SetGUID(MF_MT_SUBTYPE, c.subtype);
        // Video and audio attributes are set on every type regardless of its major type, so each
        // row also shows that those of the other kind are ignored.
        MFSetAttributeSize(mf.p, MF_MT_FRAME_SIZE, 1920, 1080);
        MFSetAttributeRatio(mf.p, MF_MT_FRAME_RATE, 50, 1);
        MFSetAttributeRatio(mf.p, MF_MT_PIXEL_ASPECT_RATIO, 4, 3);
        mf.p->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        mf.p->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100);
        MediaType m;
        ASSERT_EQ(S_OK, MediaTypeFromMF(mf.p, &m));
        EXPECT_EQ(c.major, m.majortype);
        EXPECT_EQ(c.subtype, m.subtype);
        EXPECT_EQ(c.formatType, m.formattype);
        EXPECT_TRUE(m.bTemporalCompression);  // samples not marked independent
        // MF_MT_FIXED_SIZE_SAMPLES was not set either, and its absence has to mean samples of
        // variable size.
        EXPECT_FALSE(m.bFixedSizeSamples);
        if (c.major == MFMediaType_Video) {
            const BITMAPINFOHEADER* h = GetBitmapHeaderOfFormat(&m);
            ASSERT_NE(nullptr, h);
            EXPECT_EQ(1920, h->biWidth);
            EXPECT_EQ(1080, h->biHeight);
            // 10000000 / 50 frames a second is 200000 units. The cast also serves the larger
            // headers, which have this field at the same place.
            EXPECT_EQ(200000, ((VIDEOINFOHEADER*)m.pbFormat)->AvgTimePerFrame);
            // MPEG1VIDEOINFO embeds the smaller VIDEOINFOHEADER, which has no aspect fields to
            // read.
            if (c.formatType != FORMAT_MPEGVideo) {
                const VIDEOINFOHEADER2* v = (const VIDEOINFOHEADER2*)m.pbFormat;
                EXPECT_EQ(64u, v->dwPictAspectRatioX);  // 1920 x 4 : 1080 x 3
                EXPECT_EQ(27u, v->dwPictAspectRatioY);
            }
        } else if (c.major == MFMediaType_Audio) {
            // Without MF_MT_USER_DATA the block is a bare WAVEFORMATEX.
            ASSERT_EQ(18u, m.cbFormat);
            const WAVEFORMATEX* w = (const WAVEFORMATEX*)m.pbFormat;
            EXPECT_EQ(0x1610, w->wFormatTag);  // from the subtype
            EXPECT_EQ(2, w->nChannels);
            EXPECT_EQ(44100u, w->nSamplesPerSec);
        } else
            EXPECT_EQ(0u, m.cbFormat);
    }

    // A wave format converted by the platform comes back as it was.
    MPEGLAYER3WAVEFORMAT mp3 = {};
    mp3.wfx = {WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, MPEGLAYER3_WFX_EXTRA_BYTES};
    mp3.wID = MPEGLAYER3_ID_MPEG;
    mp3.nBlockSize = 1152;
    MFType mf;
    ASSERT_EQ(S_OK, MFCreateMediaType(&mf.p));
    ASSERT_EQ(S_OK, MFInitMediaTypeFromWaveFormatEx(mf.p, &mp3.wfx, sizeof mp3));
    MediaType m;
    ASSERT_EQ(S_OK, MediaTypeFromMF(mf.p, &m));
    EXPECT_EQ(MEDIASUBTYPE_MP3, m.subtype);
    // The sizes must match before memcmp reads both blocks: 18 bytes of WAVEFORMATEX and 12 of MP3
    // fields make 30.
    ASSERT_EQ(sizeof mp3, m.cbFormat);
    EXPECT_EQ(0, memcmp(&mp3, m.pbFormat, sizeof mp3));

    // Without a major type nothing can be built; the target is reset.
    MFType empty;
    ASSERT_EQ(S_OK, MFCreateMediaType(&empty.p));
    // m still holds the MP3 type from above, so the next two checks show that the failed call
    // cleared it.
    EXPECT_EQ(MF_E_INVALIDMEDIATYPE, MediaTypeFromMF(empty.p, &m));
    EXPECT_EQ(GUID_NULL, m.majortype);
    EXPECT_EQ(0u, m.cbFormat);
    EXPECT_EQ(E_POINTER, MediaTypeFromMF(nullptr, &m));
}

}  // namespace
