/*
 * Checks the behaviour that the parsers inherit from their common base, through a small subclass
 * that opens up the inherited state. Most tests are tables: each row gets a fresh parser or media
 * type, and the row's name or indices go into the failure message. Payload tests follow a start
 * code across calls, where result 0 delivers data and 2 asks for more. Format tests build native
 * types with the helpers and compare the alternatives the base derives from them. Host calls such
 * as format announcements and rebuilds are read back from the fake host's records.
 */
#include "CBaseParse.h"
#include "DescriptorRecords.h"
#include "FakeParserHost.h"
#include "MissingGuids.h"
#include <gtest/gtest.h>
#include <amvideo.h>
#include <uuids.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

typedef std::vector<BYTE> Bytes;

// The smallest parser: it looks for the first start code of any kind,
// keeping a partial start code between payloads, then passes everything.
class TestParser : public CBaseParse
{
public:
    explicit TestParser(IParserHost* pin) : CBaseParse(pin) {}

    // Moves through three states, whose values the tests see as 0 (searching), 1 (searching with
    // kept bytes) and 2 (passing). On success data and length may point into the parser's own
    // buffer instead of the caller's payload, so the result must be read before the parser is used
    // again or destroyed.
    int Parse(BYTE** data, LONG* length, LONG*) override
    {
        // The previous payload ended in the middle of a start code. Its tail is joined in front of
        // this payload, so the search below sees the code in one piece.
        if (m_nState == StateSearchKept) {
            const BYTE* p = *data;
            int n = *length;
            HRESULT hr = AppendAndGet(&p, &n);
            if (FAILED(hr))
                return hr;
            *data = const_cast<BYTE*>(p);
            *length = n;
            // Must be set before the next test: with the kept state still in place the joined
            // bytes would skip the search and the call would return 2.
            m_nState = StateSearch;
        }
        if (m_nState == StateSearch) {
            // The last argument is the state to enter when a partial code is kept. With no tail to
            // keep, the state stays at searching.
            int r = SeekStartCode(data, length, StateSearchKept);
            if (r == 0)
                m_nState = StatePass;
            return r;
        }
        // Any other state, such as one forced by SetState, swallows the payload with result 2.
        return m_nState == StatePass ? 0 : 2;
    }
    // Judges by length alone and leaves the info untouched: 4 bytes pass with 0, 3 bytes give 7.
    // SmallMembers uses exactly these two lengths.
    int ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG length) override { return length >= 4 ? 0 : 7; }
    int IsKeyFrame(const BYTE*, const BYTE*) override { return 1; }
    // The first header is stored and announced to the pin. Every later one is handed to the base's
    // comparison, which is what LaterSequenceHeaders exercises.
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override
    {
        // A non-empty stored header is the mark that a format was already announced, so no
        // separate flag is needed.
        if (m_seqHeader.m_nUsed > 0)
            return CompareVideoInfo(info, header, length);
        m_videoInfo = *info;
        HRESULT hr = m_seqHeader.Set(header, length);
        if (FAILED(hr))
            return hr;
        MediaType mt;
        // Passes the parser's stored copy of the info, not the caller's, so the copy above has to
        // come first.
        return m_pPin->SetVideoStreamFormat(0, &m_videoInfo, header, length, &mt);
    }

    // Puts the parser straight into a state, including ones that Parse above would not reach by
    // itself.
    void SetState(int state) { m_nState = state; }
    // Returns the live member by reference, so tests can assign a whole info and then call the
    // functions that read it.
    VideoStreamInfo& Info() { return m_videoInfo; }
    CBuffer& SeqHeader() { return m_seqHeader; }
    CBuffer& FrameBuffer() { return m_frameBuffer; }
    const BYTE* FormatData() const { return m_pFormatData; }
    LONG FormatDataLength() const { return m_nFormatDataLen; }
    BOOL PesOutput() const { return m_bPesOutput; }
};

// Kind 0 sends states 2 and 3 to 3 and the others to 0. Kind 1 leaves 0 alone and sends the rest
// to 5. Kind 2 ends at 0 from everywhere. In each case both buffers are emptied but keep their
// memory.
TEST(ParserBase, ResetTable)
{
    // After-states by state before (0 to 6) for kinds 0, 1 and 2.
    const int expected[3][7] = {
        {0, 0, 3, 3, 0, 0, 0},
        {0, 5, 5, 5, 5, 5, 5},
        {0, 0, 0, 0, 0, 0, 0},
    };
    FakeParserHost host;
    for (int kind = 0; kind < 3; ++kind) {
        for (int state = 0; state < 7; ++state) {
            // A new parser for each cell, because Reset changes both the state and the buffers
            // that the next cell starts from.
            TestParser p(&host);
            p.SetState(state);
            const BYTE kept[] = {1, 2, 3};
            // The parser itself is the buffer for kept bytes, next to its separate frame buffer.
            // Both are filled first, so that the zero counts after Reset mean something.
            ASSERT_EQ(S_OK, p.Append(kept, 3));
            ASSERT_EQ(S_OK, p.FrameBuffer().Append(kept, 3));
            EXPECT_EQ(S_OK, p.Reset(kind));
            EXPECT_EQ(expected[kind][state], p.GetState()) << "kind " << kind << " state " << state;
            EXPECT_EQ(0, p.m_nUsed);
            EXPECT_EQ(0, p.FrameBuffer().m_nUsed);
            EXPECT_GE(p.m_nCapacity, 3);  // blocks kept
        }
    }
}

// A start code is three prefix bytes and an id, and it may be cut at any of the three places. For
// 11 00 00 followed by 01 B3 22, the first call drops 11, keeps two bytes and returns 2. The
// second joins them and delivers 00 00 01 B3 22, five bytes.
TEST(ParserBase, StartCodeSplitAcrossPayloads)
{
    FakeParserHost host;
    struct Case
    {
        const char* name;
        Bytes first, second;
        int firstResult;
        LONG kept;
        std::string delivered;  // from the second payload's result
    };
    // The strings carry explicit lengths because they begin with zero bytes, where a plain literal
    // would end. In the third row the prefix is complete, yet all three bytes are kept since the
    // id is still to come.
    const Case cases[] = {
        {"00 00 | 01 B3", {0x11, 0x00, 0x00}, {0x01, 0xB3, 0x22}, 2, 2, std::string("\0\0\x01\xB3\x22", 5)},
        {"00 | 00 01 B3", {0x11, 0x00}, {0x00, 0x01, 0xB3}, 2, 1, std::string("\0\0\x01\xB3", 4)},
        {"00 00 01 | B3", {0x00, 0x00, 0x01}, {0xB3}, 2, 3, std::string("\0\0\x01\xB3", 4)},
        {"no tail", {0x11, 0x12}, {0x00, 0x00, 0x01, 0xB3}, 2, 0, std::string("\0\0\x01\xB3", 4)},
    };
    for (const Case& c : cases) {
        TestParser p(&host);
        // Parse takes pointers to writable bytes while the table is const, so each payload is
        // copied.
        Bytes a = c.first, b = c.second;
        BYTE* data = a.data();
        LONG length = (LONG)a.size();
        LONG sub = -1;
        EXPECT_EQ(c.firstResult, p.Parse(&data, &length, &sub)) << c.name;
        EXPECT_EQ(c.kept, p.m_nUsed) << c.name;
        EXPECT_EQ(c.kept ? 1 : 0, p.GetState()) << c.name;
        data = b.data();
        length = (LONG)b.size();
        // Asserted rather than expected, since the next check reads through data, which a failed
        // search need not leave usable.
        ASSERT_EQ(0, p.Parse(&data, &length, &sub)) << c.name;
        EXPECT_EQ(c.delivered, std::string((const char*)data, (size_t)length)) << c.name;
        EXPECT_EQ(2, p.GetState());
    }
}

// Searches for one given id, here B3, and skips codes with other ids. In the first row the B5 code
// fills offsets 0 to 3, so the result points at offset 4. The last argument, 4, is the state to
// enter when a tail is kept.
TEST(ParserBase, SeekStartCodeOf)
{
    FakeParserHost host;
    struct Case
    {
        const char* name;
        Bytes data;
        int result;
        LONG offset;  // of *data after 0, -1 for null
        LONG kept;
        int state;
    };
    // A tail counts only while its id is missing: 00 00 01 at the end is kept, three bytes, but a
    // complete 00 00 01 B5 at the end is a different code and leaves nothing to keep.
    const Case cases[] = {
        {"found after another code", {0x00, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x01, 0xB3, 0x01}, 0, 4, 0, 0},
        {"not found, tail kept", {0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01}, 2, -1, 3, 4},
        {"not found, no tail", {0x00, 0x00, 0x01, 0xB5, 0x09}, 2, -1, 0, 0},
        {"runs out after a code", {0x09, 0x00, 0x00, 0x01, 0xB5}, 2, -1, 0, 0},
    };
    for (const Case& c : cases) {
        TestParser p(&host);
        const BYTE old[] = {7, 7};
        // Leftover bytes from before. The expected counts of 3 and 0, not 5 and 2, show that an
        // unsuccessful search replaces them instead of adding to them.
        p.Append(old, 2);
        Bytes d = c.data;
        BYTE* data = d.data();
        LONG length = (LONG)d.size();
        EXPECT_EQ(c.result, p.SeekStartCodeOf(&data, &length, 0xB3, 4)) << c.name;
        // An unsuccessful search sets data to null, which the table writes as -1.
        EXPECT_EQ(c.offset, data ? (LONG)(data - d.data()) : -1) << c.name;
        // After a hit the kept count is not checked, so the 0 in that row's column says nothing
        // about the buffer.
        if (c.result == 2) {
            EXPECT_EQ(c.kept, p.m_nUsed) << c.name;
        }
        EXPECT_EQ(c.state, p.GetState()) << c.name;
    }
}

// A video type with a VIDEOINFOHEADER2 block of 112 + extra bytes.
MediaType VideoInfo2Type(ULONG extra, const GUID& subtype)
{
    MediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo2);
    BYTE* b = mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2) + extra);
    // Clears the fields not set below, so the later byte comparisons have defined contents.
    memset(b, 0, sizeof(VIDEOINFOHEADER2) + extra);
    VIDEOINFOHEADER2* v = (VIDEOINFOHEADER2*)b;
    v->rcSource = {1, 2, 3, 4};
    v->dwBitRate = 1234567;
    v->AvgTimePerFrame = 400000;
    v->dwPictAspectRatioX = 16;
    v->dwPictAspectRatioY = 9;
    // The header size covers the bytes appended after it, so 20 extra bytes give 60. The derived
    // type has to keep that value.
    v->bmiHeader.biSize = 40 + extra;
    v->bmiHeader.biWidth = 720;
    v->bmiHeader.biHeight = 576;
    v->bmiHeader.biCompression = MakeFourcc('h', '2', '6', '5');
    // Rising values instead of one repeated byte, so a tail copied from a wrong offset is noticed.
    for (ULONG i = 0; i < extra; ++i)
        b[sizeof(VIDEOINFOHEADER2) + i] = (BYTE)(0xA0 + i);
    return mt;
}

// The sequence header begins at offset 132: 112 bytes of VIDEOINFOHEADER2 and five DWORDs. This is
// less than sizeof(MPEG2VIDEOINFO), which also counts the first element of the trailing array, so
// the size is computed by hand.
MediaType Mpeg2VideoType(ULONG sequenceBytes)
{
    MediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    ULONG size = 132 + sequenceBytes;
    BYTE* b = mt.AllocFormatBuffer(size);
    memset(b, 0, size);
    MPEG2VIDEOINFO* m = (MPEG2VIDEOINFO*)b;
    // Stays 40 even with sequence bytes, whose length goes into cbSequenceHeader. The 52 expected
    // for 12 bytes is therefore worked out by the parser.
    m->hdr.bmiHeader.biSize = 40;
    m->hdr.bmiHeader.biWidth = 352;
    m->hdr.bmiHeader.biHeight = 288;
    m->hdr.AvgTimePerFrame = 333667;
    m->cbSequenceHeader = sequenceBytes;
    for (ULONG i = 0; i < sequenceBytes; ++i)
        b[132 + i] = (BYTE)(0x10 + i);
    return mt;
}

// Block align and byte rate are those of 16-bit stereo (48000 * 4 = 192000) whatever bits says.
// The 24-bit cases vary just the sample size.
MediaType LpcmType(WORD bits, ULONG blockSize = sizeof(WAVEFORMATEX))
{
    MediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_DVD_LPCM_AUDIO);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    BYTE* b = mt.AllocFormatBuffer(blockSize);
    memset(b, 0, blockSize);
    // A shorter block stays all zero, since writing the fields would run past its end.
    if (blockSize >= sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX* w = (WAVEFORMATEX*)b;
        w->nChannels = 2;
        w->nSamplesPerSec = 48000;
        w->wBitsPerSample = bits;
        w->nBlockAlign = 4;
        w->nAvgBytesPerSec = 192000;
    }
    return mt;
}

// Index 0 returns the native type, index 1 the one alternative, and index 2 reports the end. Video
// alternatives are an 88-byte VIDEOINFOHEADER with the extra bytes behind it: 88 + 20 = 108, or 88
// + 12 = 100 for a sequence header.
TEST(ParserBase, MediaTypeAlternatives)
{
    FakeParserHost host;
    TestParser p(&host);
    struct Case
    {
        const char* name;
        MediaType native;
        HRESULT index1;
        GUID formatType;
        ULONG cbFormat;
        DWORD biSize;
    };
    const Case cases[] = {
        {"VIDEOINFOHEADER2 of 112 bytes", VideoInfo2Type(0, MEDIASUBTYPE_h265), S_OK, FORMAT_VideoInfo, 88, 40},
        {"VIDEOINFOHEADER2 with 20 header bytes", VideoInfo2Type(20, MEDIASUBTYPE_h265), S_OK, FORMAT_VideoInfo, 108,
         60},
        {"MPEG2VIDEOINFO with a sequence header", Mpeg2VideoType(12), S_OK, FORMAT_VideoInfo, 100, 52},
        {"MPEG2VIDEOINFO without one", Mpeg2VideoType(0), S_OK, FORMAT_VideoInfo, 88, 40},
        {"16-bit DVD LPCM", LpcmType(16), S_OK, FORMAT_WaveFormatEx, 18, 0},
        {"24-bit DVD LPCM", LpcmType(24), VFW_E_INVALID_MEDIA_TYPE, GUID_NULL, 0, 0},
        {"DVD LPCM block too short", LpcmType(16, 16), VFW_E_INVALID_MEDIA_TYPE, GUID_NULL, 0, 0},
        {"other type", LpcmType(16), VFW_S_NO_MORE_ITEMS, GUID_NULL, 0, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        MediaType native = c.native;
        // The helper makes DVD LPCM, so the last row gets its other subtype here. It is found by
        // position: a new row has to go before it.
        if (i == sizeof(cases) / sizeof(cases[0]) - 1)
            native.SetSubtype(&MEDIASUBTYPE_PCM);
        MediaType out;
        ASSERT_EQ(S_OK, p.GetMediaType(&native, 0, &out)) << c.name;
        EXPECT_TRUE(out == native) << c.name;
        EXPECT_EQ(native.cbFormat, out.cbFormat) << c.name;
        MediaType alt;
        EXPECT_EQ(c.index1, p.GetMediaType(&native, 1, &alt)) << c.name;
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, p.GetMediaType(&native, 2, &alt)) << c.name;
        if (c.index1 != S_OK)
            continue;
        // A fresh object, because alt has already been passed to the call for index 2 as well.
        MediaType one;
        ASSERT_EQ(S_OK, p.GetMediaType(&native, 1, &one));
        EXPECT_EQ(c.formatType, one.formattype) << c.name;
        EXPECT_EQ(c.cbFormat, one.cbFormat) << c.name;
        if (one.formattype == FORMAT_VideoInfo) {
            const VIDEOINFOHEADER* v = (const VIDEOINFOHEADER*)one.pbFormat;
            const BYTE* n = native.pbFormat;
            // Both header structures share their layout up to the frame time: two rectangles of 16
            // bytes, two rates of 4 and a time of 8.
            EXPECT_EQ(0, memcmp(v, n, 48)) << c.name;  // rectangles, rates, frame time
            EXPECT_EQ(c.biSize, v->bmiHeader.biSize) << c.name;
            // The bitmap header starts at offset 72 in VIDEOINFOHEADER2 but at 48 in
            // VIDEOINFOHEADER, so it is compared through separate pointers.
            EXPECT_EQ(((const BITMAPINFOHEADER*)(n + 72))->biWidth, v->bmiHeader.biWidth) << c.name;
            ULONG tail = c.cbFormat - 88, from = native.formattype == FORMAT_MPEG2Video ? 132 : 112;
            EXPECT_EQ(0, memcmp(one.pbFormat + 88, n + from, tail)) << c.name;
        } else {
            const WAVEFORMATEX* w = (const WAVEFORMATEX*)one.pbFormat;
            EXPECT_EQ(MEDIASUBTYPE_PCM, one.subtype);
            EXPECT_EQ(WAVE_FORMAT_PCM, w->wFormatTag);
            EXPECT_EQ(0, w->cbSize);
            EXPECT_EQ(48000u, w->nSamplesPerSec);
        }
    }
    // Blocks too short for their format type.
    MediaType shortVih2 = VideoInfo2Type(0, MEDIASUBTYPE_h265);
    // One byte less than the structure needs. The 120 bytes below hold a VIDEOINFOHEADER2 but not
    // the 132 bytes before the sequence header.
    shortVih2.ReallocFormatBuffer(111);
    MediaType alt;
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, p.GetMediaType(&shortVih2, 1, &alt));
    MediaType shortMpeg2 = Mpeg2VideoType(0);
    shortMpeg2.ReallocFormatBuffer(120);
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, p.GetMediaType(&shortMpeg2, 1, &alt));
}

// The decoders' type of the base: the native type without fixed-size
// samples (DVD LPCM of 16 bits as PCM); every sample independent for PCM,
// MPEG audio layers I and II and AC-3, not for MP3 or video.
TEST(ParserBase, DecoderMediaType)
{
    FakeParserHost host;
    TestParser p(&host);
    // The same wave format under three subtypes, so differences in the results come from the
    // subtype.
    MediaType mp2 = LpcmType(16), mp3 = LpcmType(16), ac3 = LpcmType(16);
    mp2.SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
    mp3.SetSubtype(&MEDIASUBTYPE_MP3);
    ac3.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    struct Case
    {
        const char* name;
        MediaType native;
        GUID subtype;
        BOOL temporal;
    };
    const Case cases[] = {
        {"16-bit DVD LPCM", LpcmType(16), MEDIASUBTYPE_PCM, FALSE},
        {"24-bit DVD LPCM", LpcmType(24), MEDIASUBTYPE_DVD_LPCM_AUDIO, FALSE},
        {"MPEG audio", mp2, MEDIASUBTYPE_MPEG1AudioPayload, FALSE},
        {"MP3", mp3, MEDIASUBTYPE_MP3, TRUE},
        {"AC-3", ac3, MEDIASUBTYPE_DOLBY_AC3, FALSE},
        {"MPEG-2 video", Mpeg2VideoType(12), MEDIASUBTYPE_MPEG2_VIDEO, TRUE},
    };
    for (const Case& c : cases) {
        MediaType native = c.native;
        // Set on the native type beforehand, so a FALSE in the table proves that the flag is
        // cleared and not merely left at its default.
        native.SetTemporalCompression(TRUE);
        MediaType out;
        ASSERT_EQ(S_OK, p.GetDecoderMediaType(&native, &out)) << c.name;
        EXPECT_EQ(c.subtype, out.subtype) << c.name;
        EXPECT_EQ(native.majortype, out.majortype) << c.name;
        EXPECT_EQ(native.formattype, out.formattype) << c.name;
        EXPECT_FALSE(out.bFixedSizeSamples) << c.name;
        EXPECT_EQ(c.temporal, out.bTemporalCompression) << c.name;
        // The rest of the format block is the native one.
        ASSERT_EQ(native.cbFormat, out.cbFormat) << c.name;
        // The PCM conversion may rewrite the wave header, so that part is skipped. With a native
        // block of just that size, nothing is left to compare in that row.
        ULONG from = c.subtype == MEDIASUBTYPE_PCM ? sizeof(WAVEFORMATEX) : 0;
        EXPECT_EQ(0, memcmp(native.pbFormat + from, out.pbFormat + from, native.cbFormat - from)) << c.name;
        // The decoders' subtype is one the parser accepts.
        EXPECT_EQ(S_OK, p.CheckMediaType(&native, &out)) << c.name;
    }
    MediaType unknown, out;
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, p.GetDecoderMediaType(&unknown, &out));
    EXPECT_EQ(E_POINTER, p.GetDecoderMediaType(&unknown, nullptr));
}

// Two refusals are told apart: a different major type gives VFW_E_INVALID_MEDIA_TYPE, while an
// unsuitable subtype of the right major type gives E_FAIL.
TEST(ParserBase, CheckMediaType)
{
    FakeParserHost host;
    TestParser p(&host);
    MediaType lpcm16 = LpcmType(16), lpcm24 = LpcmType(24);
    MediaType pcm = LpcmType(16);
    pcm.SetSubtype(&MEDIASUBTYPE_PCM);
    MediaType video = VideoInfo2Type(0, MEDIASUBTYPE_h265);
    MediaType videoOther = VideoInfo2Type(0, MEDIASUBTYPE_h264);
    struct Case
    {
        const char* name;
        const MediaType* native;
        const MediaType* proposed;
        HRESULT hr;
    };
    const Case cases[] = {
        {"audio proposed for video", &video, &pcm, VFW_E_INVALID_MEDIA_TYPE},
        {"PCM for 16-bit DVD LPCM", &lpcm16, &pcm, S_OK},
        {"PCM for 24-bit DVD LPCM", &lpcm24, &pcm, E_FAIL},
        {"same subtype", &video, &video, S_OK},
        {"other video subtype", &video, &videoOther, E_FAIL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.hr, p.CheckMediaType(c.native, c.proposed)) << c.name;
    // The PES flag follows the type set last: the second call has to clear it again.
    MediaType pes;
    pes.SetType(&MEDIATYPE_MPEG2_PES);
    EXPECT_EQ(S_OK, p.SetMediaType(&pes));
    EXPECT_TRUE(p.PesOutput());
    EXPECT_EQ(S_OK, p.SetMediaType(&pcm));
    EXPECT_FALSE(p.PesOutput());
}

// Everything not passed in is zero, so aspect and interlace flags start off. The fixed bit rate is
// the one the VIDEOINFOHEADER2 test expects back.
VideoStreamInfo Info(LONG w, LONG h, double rate, LONG mpeg2)
{
    VideoStreamInfo i;
    memset(&i, 0, sizeof(i));
    i.m_nWidth = w;
    i.m_nHeight = h;
    i.m_dFrameRate = rate;
    i.m_bMpeg2Syntax = mpeg2;
    i.m_nBitRate = 4000000;
    return i;
}

TEST(ParserBase, LaterSequenceHeaders)
{
    // The headers differ in length, 5 and 6 bytes, so the stored length tells which one the parser
    // holds.
    const BYTE h1[] = {0x00, 0x00, 0x01, 0xB3, 0x11};
    const BYTE h2[] = {0x00, 0x00, 0x01, 0xB3, 0x22, 0x33};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        VideoStreamInfo second;
        int result;
        size_t rebuilds;
        LONG width;
        double rate;  // NaN: expect NaN
        LONG headerLength;
    };
    // A new size asks the host for one rebuild, while a new rate or an identical info is stored
    // without one. A change of syntax also reaches the host but returns 5 and keeps the old info
    // and the 5-byte header.
    const Case cases[] = {
        {"same", Info(720, 576, 25.0, 1), 0, 0, 720, 25.0, 6},
        {"other size", Info(352, 288, 25.0, 1), 0, 1, 352, 25.0, 6},
        {"other rate", Info(720, 576, 30.0, 1), 0, 0, 720, 30.0, 6},
        {"rate not a number", Info(720, 576, nan, 1), 0, 0, 720, nan, 6},
        {"other syntax", Info(352, 288, 30.0, 0), 5, 1, 720, 25.0, 5},
    };
    for (const Case& c : cases) {
        // A host per row, since its lists of formats and rebuilds grow with each call.
        FakeParserHost host;
        TestParser p(&host);
        VideoStreamInfo first = Info(720, 576, 25.0, 1);
        ASSERT_EQ(0, p.SetVideoInfo(&first, h1, sizeof(h1)));
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_EQ(c.result, p.SetVideoInfo(&c.second, h2, sizeof(h2))) << c.name;
        EXPECT_EQ(c.rebuilds, host.rebuilds.size()) << c.name;
        EXPECT_EQ(c.width, p.Info().m_nWidth) << c.name;
        // NaN never equals itself, so an equality check would fail even on the right value.
        if (std::isnan(c.rate))
            EXPECT_TRUE(std::isnan(p.Info().m_dFrameRate)) << c.name;
        else
            EXPECT_EQ(c.rate, p.Info().m_dFrameRate) << c.name;
        EXPECT_EQ(c.headerLength, p.SeqHeader().m_nUsed) << c.name;
        EXPECT_EQ(1, p.Info().m_bMpeg2Syntax) << c.name;
        EXPECT_EQ(1u, host.videoFormats.size()) << c.name;  // the type is not rebuilt
        if (!host.rebuilds.empty()) {
            // The info recorded with the rebuild still has the old width, also in the row that
            // ends with 352.
            EXPECT_EQ(720, host.rebuilds[0].storedInfo.m_nWidth) << c.name;
        }
    }
}

TEST(ParserBase, VideoInfoHeader2AndFrameDurations)
{
    struct Case
    {
        const char* name;
        double rate;
        LONGLONG avgTimePerFrame;
        LONG ticks;
    };
    // Durations are cut, not rounded: 10000000 * 1001 / 24000 is 417083.33 and 90000 * 1001 /
    // 24000 is 3753.75, giving 417083 and 3753. Rates of zero or below, and one so small that the
    // quotient fits no integer, give 0.
    const Case cases[] = {
        {"25", 25.0, 400000, 3600},
        {"29.97", 30000.0 / 1001.0, 333666, 3003},
        {"23.976", 24000.0 / 1001.0, 417083, 3753},
        {"50", 50.0, 200000, 1800},
        {"0 (unknown)", 0.0, 0, 0},
        {"negative", -25.0, 0, 0},
        {"tiny", 1e-300, 0, 0},
    };
    FakeParserHost host;
    for (const Case& c : cases) {
        TestParser p(&host);
        p.Info() = Info(721, 576, c.rate, 1);
        VIDEOINFOHEADER2 v;
        p.FillVideoInfoHeader2(&v);
        EXPECT_EQ(c.avgTimePerFrame, v.AvgTimePerFrame) << c.name;
        EXPECT_EQ(c.avgTimePerFrame, p.GetAvgTimePerFrame()) << c.name;
        EXPECT_EQ(c.ticks, FrameDuration90k(c.rate)) << c.name;
        EXPECT_EQ(c.avgTimePerFrame, FrameDuration100ns(c.rate)) << c.name;
    }
    struct AspectCase
    {
        const char* name;
        LONG hasSar, sarX, sarY, hasDar, darX, darY, interlaced;
        DWORD aspectX, aspectY, interlaceFlags;
    };
    // A sample aspect scales the width: 720 * 16 / 11 is 1047.27, cut to 1047, over the unchanged
    // height 576. A display aspect is taken as it is, and without either the picture size serves.
    const AspectCase aspects[] = {
        {"sample aspect 16:11", 1, 16, 11, 0, 0, 0, 0, 1047, 576, 0},
        {"display aspect 16:9", 0, 0, 0, 1, 16, 9, 1, 16, 9, AMINTERLACE_IsInterlaced},
        {"none", 0, 0, 0, 0, 0, 0, 0, 720, 576, 0},
    };
    for (const AspectCase& a : aspects) {
        TestParser p(&host);
        VideoStreamInfo& i = p.Info();
        // Replaces the whole struct, so it must come before the aspect and interlace fields are
        // set.
        i = Info(720, 576, 25.0, 1);
        i.m_bHasSampleAspect = a.hasSar;
        i.m_nSampleAspectX = a.sarX;
        i.m_nSampleAspectY = a.sarY;
        i.m_bHasDisplayAspect = a.hasDar;
        i.m_nDisplayAspectX = a.darX;
        i.m_nDisplayAspectY = a.darY;
        i.m_bInterlaced = a.interlaced;
        // Left uninitialised on purpose of the checks below: the zero source rectangle has to be
        // written by the call.
        VIDEOINFOHEADER2 v;
        p.FillVideoInfoHeader2(&v);
        EXPECT_EQ(a.aspectX, v.dwPictAspectRatioX) << a.name;
        EXPECT_EQ(a.aspectY, v.dwPictAspectRatioY) << a.name;
        EXPECT_EQ(a.interlaceFlags, v.dwInterlaceFlags) << a.name;
        EXPECT_EQ(40u, v.bmiHeader.biSize);
        EXPECT_EQ(720, v.bmiHeader.biWidth);
        EXPECT_EQ(24, v.bmiHeader.biBitCount);
        EXPECT_EQ(720u * 3 * 576, v.bmiHeader.biSizeImage);
        EXPECT_EQ(4000000u, v.dwBitRate);
        EXPECT_EQ(0, v.rcSource.right);
    }
    // Rows are padded to 4 bytes.
    TestParser p(&host);
    // A row of 721 pixels takes 2163 bytes and is padded to 2164. The 720-pixel rows above are
    // 2160 bytes and need no padding.
    p.Info() = Info(721, 2, 25.0, 1);
    VIDEOINFOHEADER2 v;
    p.FillVideoInfoHeader2(&v);
    EXPECT_EQ(2164u * 2, v.bmiHeader.biSizeImage);
}

TEST(ParserBase, SmallMembers)
{
    FakeParserHost host;
    TestParser p(&host);
    EXPECT_EQ(0, p.GetState());
    EXPECT_TRUE(p.GetDiscardFlag());
    p.SetDiscardFlag(FALSE);
    EXPECT_FALSE(p.GetDiscardFlag());
    EXPECT_EQ(1, p.CheckSyncPoint(nullptr, 0));
    LONGLONG d = 0;
    EXPECT_EQ(0, p.GetDuration(&d, nullptr, 0, -1));
    EXPECT_EQ(1, d);
    LONG size, duration;
    BOOL key;
    CBuffer b;
    EXPECT_EQ(E_NOTIMPL, p.GetNextFrame(&size, &duration, &key, &b));
    // Of the eight bits set here, just 16 and 32 remain, which makes 48. A value inside that mask
    // is stored as given.
    p.SetStartKeyFrameFlags(0xFF);
    EXPECT_EQ(48u, p.GetStartKeyFrameFlags());
    p.SetStartKeyFrameFlags(16);
    EXPECT_EQ(16u, p.GetStartKeyFrameFlags());
    EXPECT_EQ(1, p.IsKeyPicture(nullptr, nullptr));
    const BYTE seq[] = {0, 0, 1, 0xB3};
    const BYTE* out = nullptr;
    LONG outLen = 0;
    VideoStreamInfo info;
    // On success the output points into the caller's bytes, not at a copy, so it lives as long as
    // they do. The failing call further down leaves the pointer null.
    EXPECT_EQ(0, p.TryParseSequenceHeader(&info, seq, 4, &out, &outLen));
    EXPECT_EQ(seq, out);
    EXPECT_EQ(4, outLen);
    out = nullptr;
    EXPECT_EQ(7, p.TryParseSequenceHeader(&info, seq, 3, &out, &outLen));
    EXPECT_EQ(nullptr, out);

    ESEntry e;
    memset(&e, 0, sizeof(e));
    BYTE dsi[] = {0x12, 0x10};
    e.pDecoderSpecificInfo = dsi;
    e.decoderSpecificInfoLength = 2;
    EXPECT_EQ(S_OK, p.SetFormatData(&e));
    ASSERT_EQ(2, p.FormatDataLength());
    EXPECT_EQ(0, memcmp(dsi, p.FormatData(), 2));
    // Equal bytes at another address: the parser keeps its own copy of the decoder data.
    EXPECT_NE(dsi, p.FormatData());
    // A length of zero discards the stored copy even though the entry's pointer is still set.
    e.decoderSpecificInfoLength = 0;
    EXPECT_EQ(S_OK, p.SetFormatData(&e));
    EXPECT_EQ(nullptr, p.FormatData());
    e.pDecoderSpecificInfo = nullptr;
    e.decoderSpecificInfoLength = 5;
    EXPECT_EQ(E_OUTOFMEMORY, p.SetFormatData(&e));

    WAVEFORMATEX a = {}, b2 = {};
    a.wFormatTag = b2.wFormatTag = 0x50;
    a.nChannels = b2.nChannels = 2;
    a.nSamplesPerSec = b2.nSamplesPerSec = 48000;
    // The byte rates differ, 1 against 0, and the formats still count as the same. A different
    // sample rate below does not.
    a.nAvgBytesPerSec = 1;
    EXPECT_TRUE(IsSameWaveFormat(&a, &b2));
    b2.nSamplesPerSec = 44100;
    EXPECT_FALSE(IsSameWaveFormat(&a, &b2));
}

}  // namespace
