/*
 * Checks the MPEG-4 video parser from single header fields up to whole files. BitWriter packs
 * fields into bytes, VolBits and Headers build stream headers from them, and VopBytes or TimedVop
 * add pictures. ParseBytes passes one payload to a parser and collects the delivered range, while
 * ParserDrive feeds a stream in chunks and gathers all of its output. FakeParserHost records the
 * media types and rebuild requests that come out. Parser state carries over between calls, so
 * within a test the order of the payloads is part of the case.
 */
#include "CParseMPEG4.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "MissingGuids.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <cstring>
#include <string>

namespace {

typedef std::vector<BYTE> Bytes;

// Opens the state, the flags and the kept sequence header of the parser to the tests. SetState
// also allows a state number that the parser does not know.
class TestMPEG4 : public CParseMPEG4
{
public:
    explicit TestMPEG4(IParserHost* pin) : CParseMPEG4(pin) {}
    void SetState(int state) { m_nState = state; }
    DWORD Flags() const { return m_nFlags; }
    CBuffer& SeqHeader() { return m_seqHeader; }
};

// Most-significant-bit-first writer for hand-built headers.
class BitWriter
{
public:
    // Writes the low bits of value, highest first, and can be chained. A byte is added when its
    // first bit is written, so the array has no empty byte at its end. Put(5, 3) on a new writer
    // gives 1, 0, 1 and the byte 0xA0.
    BitWriter& Put(DWORD value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_nBit == 0)
                m_bytes.push_back(0);
            if (value >> i & 1)
                m_bytes.back() |= (BYTE)(0x80 >> m_nBit);
            m_nBit = (m_nBit + 1) & 7;
        }
        return *this;
    }
    // Stuffing as the standard ends a header: a 0 and ones to the byte end.
    Bytes Done()
    {
        // This 0 is written even on a byte boundary, where it opens a new byte and the result
        // gains a whole 0x7F.
        Put(0, 1);
        while (m_nBit)
            Put(1, 1);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    int m_nBit = 0;
};

// The fields of a video object layer that the tests vary; the defaults give a 176 x 144 picture at
// 25 per second. incrementBits is set by hand and has to hold resolution - 1, for example 5 bits
// for 25 and 15 for 30000. With another count the parser would read the width from the wrong
// place.
struct Vol
{
    DWORD aspect = 1;
    DWORD parX = 0, parY = 0;
    bool control = false, vbv = false;
    DWORD shape = 0;
    DWORD resolution = 25;
    bool fixed = false;
    int incrementBits = 0;
    DWORD increment = 0;
    DWORD width = 176, height = 144;
    DWORD interlaced = 0;
};

// video_object_layer() after its start code.
Bytes VolBits(const Vol& v)
{
    BitWriter w;
    // Random access flag, object type, then an identifier with version 2 and priority 1: 17 bits
    // in front of the aspect code.
    w.Put(0, 1).Put(1, 8).Put(1, 1).Put(2, 4).Put(1, 3);
    w.Put(v.aspect, 4);
    // Code 15 is followed by an aspect ratio of its own, 8 bits for each side. The other codes
    // have nothing here.
    if (v.aspect == 15)
        w.Put(v.parX, 8).Put(v.parY, 8);
    w.Put(v.control, 1);
    if (v.control) {
        w.Put(1, 2).Put(1, 1).Put(v.vbv, 1);
        if (v.vbv) {
            // Bit rate, buffer size and occupancy take 79 bits together with their marker bits.
            // Ones throughout keep each marker set.
            for (int i = 0; i < 79; ++i)
                w.Put(1, 1);
        }
    }
    w.Put(v.shape, 2).Put(1, 1).Put(v.resolution, 16).Put(1, 1).Put(v.fixed, 1);
    if (v.fixed)
        w.Put(v.increment, v.incrementBits);
    // Both sizes have 13 bits, so 8191 is the largest that can be written. The markers around them
    // keep long runs of zeros from looking like a start code.
    w.Put(1, 1).Put(v.width, 13).Put(1, 1).Put(v.height, 13).Put(1, 1).Put(v.interlaced, 1);
    // obmc_disable, sprite_enable, not_8_bit, quant_type ...
    w.Put(1, 1).Put(0, 1).Put(0, 1).Put(0, 1);
    return w.Done();
}

Bytes Code(BYTE c)
{
    return Bytes{0, 0, 1, c};
}

void Add(Bytes* out, const Bytes& b)
{
    out->insert(out->end(), b.begin(), b.end());
}

// 00 00 01 B6 with the coding type (0 I, 1 P, 2 B, 3 S) and some payload.
Bytes VopBytes(int codingType, size_t payload = 12)
{
    Bytes b = Code(0xB6);
    // The type sits in the top two bits, so a P-VOP gives 0x50. The 0x10 is the marker behind an
    // empty count of seconds.
    b.push_back((BYTE)(codingType << 6 | 0x10));
    for (size_t i = 0; i < payload; ++i)
        b.push_back((BYTE)(0x55 + i));
    return b;
}

// Visual object header of a version-1 video object.
Bytes VisualObject()
{
    // Six bytes in all. Tests overwrite index 5, the type byte: 0x23 there turns type 1 into type
    // 2.
    Bytes b = Code(0xB5);
    b.push_back(0x89);  // identifier 1, verid 1, priority 1
    b.push_back(0x13);  // type 1 (video), no signal type
    return b;
}

Bytes VolHeader(const Vol& v = Vol())
{
    Bytes b = Code(0x20);
    Add(&b, VolBits(v));
    return b;
}

// B0 sequence, B5, video object, VOL: what ffmpeg writes before an I-VOP.
Bytes Headers(const Vol& v = Vol())
{
    // With the default layer this is 29 bytes: 5 for the sequence header, 6 for the visual object,
    // 4 for the video object and 14 for the layer. The header the parser keeps starts at B5, 5
    // bytes in, while delivery starts at B0.
    Bytes b = Code(0xB0);
    b.push_back(0x01);
    Add(&b, VisualObject());
    Add(&b, Code(0x00));
    Add(&b, VolHeader(v));
    return b;
}

int ParseBytes(CBaseParse* parser, const Bytes& bytes, Bytes* out = nullptr)
{
    // A writable copy that outlives the call, because Parse may leave its pointer inside it. The
    // next call replaces the bytes, so the range is copied to *out at once.
    static Bytes keep;
    keep = bytes;
    BYTE* p = keep.empty() ? nullptr : keep.data();
    LONG n = (LONG)keep.size();
    LONG sub = -1;
    int r = parser->Parse(&p, &n, &sub);
    if (out) {
        // Emptied first, so a result other than 0 leaves no bytes of an earlier call behind.
        out->clear();
        if (r == 0 && p && n > 0)
            out->assign(p, p + n);
    }
    return r;
}

// Position of the first match, or npos. Callers that build a range from the result rely on the
// code being in the bytes.
size_t Find(const Bytes& hay, const Bytes& needle)
{
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : (size_t)(it - hay.begin());
}

// ---------------------------------------------------------------------------
// Header readers

TEST(ParseMPEG4Syntax, VolHeaderFields)
{
    struct Case
    {
        const char* what;
        Vol vol;
        HRESULT result;
        double rate;
    } cases[] = {
        {"resolution 25, no fixed rate", Vol(), 0, 25.0},
        {"30000 without a fixed rate",
         [] {
             Vol v;
             v.resolution = 30000;
             return v;
         }(),
         0, 30.0},
        {"24000 without a fixed rate",
         [] {
             Vol v;
             v.resolution = 24000;
             return v;
         }(),
         0, 24.0},
        {"30000 / 1001 fixed (15 bits)",
         [] {
             Vol v;
             v.resolution = 30000;
             v.fixed = true;
             v.incrementBits = 15;
             v.increment = 1001;
             return v;
         }(),
         0, (double)(30000.0f / 1001.0f)},
        // 0 .. 15 fit in 4 bits.
        {"16 fixed, increment 1 (4 bits)",
         [] {
             Vol v;
             v.resolution = 16;
             v.fixed = true;
             v.incrementBits = 4;
             v.increment = 1;
             return v;
         }(),
         0, 16.0},
        {"1 fixed (1 bit)",
         [] {
             // The increment can only be 0 when the resolution is 1, which would need no bits, yet
             // the field still takes one.
             Vol v;
             v.resolution = 1;
             v.fixed = true;
             v.incrementBits = 1;
             v.increment = 1;
             return v;
         }(),
         0, 1.0},
        {"control and VBV parameters",
         [] {
             // The rate and size come after these optional fields, so the expected 25 and 176 show
             // that exactly the right number of bits was skipped.
             Vol v;
             v.control = true;
             v.vbv = true;
             return v;
         }(),
         0, 25.0},
        {"shape not rectangular",
         [] {
             Vol v;
             v.shape = 1;
             return v;
         }(),
         E_FAIL, 0},
        {"resolution 0",
         [] {
             // A resolution of 0 gives no rate at all, so the layer is refused.
             Vol v;
             v.resolution = 0;
             return v;
         }(),
         E_FAIL, 0},
        {"fixed increment 0",
         [] {
             // With a fixed rate the increment is the divisor, 25 / 0 here, so this is refused as
             // well.
             Vol v;
             v.resolution = 25;
             v.fixed = true;
             v.incrementBits = 5;
             v.increment = 0;
             return v;
         }(),
         E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = VolBits(c.vol);
        GuardedBytes g(b);
        VideoStreamInfo info;
        // Filled with a pattern, so that a field the parser forgets to write does not pass as 0 in
        // the checks below.
        memset(&info, 0xCC, sizeof(info));
        ASSERT_EQ(c.result, CParseMPEG4::ParseVolHeader(&info, g.data(), (LONG)g.size()));
        if (c.result != 0)
            continue;
        // Compared exactly. The expected 30000 / 1001 is therefore divided in single precision and
        // then widened, since a division in double precision would differ in its last digits.
        EXPECT_EQ(c.rate, info.m_dFrameRate);
        EXPECT_EQ((LONG)c.vol.width, info.m_nWidth);
        EXPECT_EQ((LONG)c.vol.height, info.m_nHeight);
        EXPECT_EQ(0, info.m_bInterlaced);
        EXPECT_EQ(0, info.m_bHasSampleAspect);
        EXPECT_EQ(0, info.m_nBitRate);
        EXPECT_EQ(0, info.m_bHasProfileLevel);
        // Cut anywhere before the interlaced flag: too few bits.
        for (size_t n = 0; n + 1 < b.size(); ++n) {
            GuardedBytes cut(b.data(), n);
            LONG bits = (LONG)n * 8;
            // The shortest layout needs 73 bits up to and including the interlaced flag, so the
            // cuts tried, 0 to 7 bytes, are too short for each case.
            if (bits >= 64)
                break;
            EXPECT_EQ(2, CParseMPEG4::ParseVolHeader(&info, cut.data(), (LONG)n)) << n;
        }
    }
}

TEST(ParseMPEG4Syntax, FrameDurationOfTheFixedNtscRate)
{
    Vol v;
    v.resolution = 30000;
    v.fixed = true;
    v.incrementBits = 15;
    v.increment = 1001;
    Bytes b = VolBits(v);
    VideoStreamInfo info;
    ASSERT_EQ(0, CParseMPEG4::ParseVolHeader(&info, b.data(), (LONG)b.size()));
    EXPECT_NEAR(29.97, info.m_dFrameRate, 1e-3);
    // 90000 * 1001 / 30000 is 3003 ticks. The single-precision rate must still round to it, where
    // a rate read as 30 would give 3000.
    EXPECT_EQ(3003, FrameDuration90k(info.m_dFrameRate));
}

TEST(ParseMPEG4Syntax, SampleAspectAndInterlace)
{
    struct Case
    {
        DWORD aspect, parX, parY;
        LONG has, x, y;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},   {1, 0, 0, 0, 0, 0}, {2, 0, 0, 1, 12, 11}, {3, 0, 0, 1, 10, 11},    {4, 0, 0, 1, 16, 11},
        {5, 0, 0, 1, 40, 33}, {6, 0, 0, 0, 0, 0}, {14, 0, 0, 0, 0, 0},  {15, 64, 45, 1, 64, 45},
    };
    // Codes 2 to 5 stand for fixed ratios, 4 for 16:11, and 15 takes the ratio written in the
    // header. Square pixels (1) and the codes without a ratio, 0, 6 and 14, are reported alike: no
    // sample aspect, and 0 for both sides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        Vol v;
        v.aspect = c.aspect;
        v.parX = c.parX;
        v.parY = c.parY;
        v.interlaced = 1;
        v.width = 720;
        v.height = 576;
        Bytes b = VolBits(v);
        VideoStreamInfo info;
        ASSERT_EQ(0, CParseMPEG4::ParseVolHeader(&info, b.data(), (LONG)b.size()));
        EXPECT_EQ(c.has, info.m_bHasSampleAspect);
        EXPECT_EQ(c.x, info.m_nSampleAspectX);
        EXPECT_EQ(c.y, info.m_nSampleAspectY);
        EXPECT_EQ(1, info.m_bInterlaced);
        EXPECT_EQ(720, info.m_nWidth);
        EXPECT_EQ(576, info.m_nHeight);
    }
}

TEST(ParseMPEG4Syntax, VisualObjectAndSequenceHeader)
{
    struct Case
    {
        // In 0x89 the identifier flag, version and priority fill the whole byte, so the type comes
        // in the next one and 0x89 alone is cut. Without an identifier the type follows the first
        // bit: 0x08 is 0, 0001, 000.
        Bytes bytes;
        int result;
    } cases[] = {
        {{0x89, 0x13}, 0}, {{0x08}, 0},  // no identifier, type 1
        {{0x91, 0x13}, 2},               // verid 2
        {{0x89, 0x23}, 2},               // type 2 (still texture)
        {{0x10}, 2},                     // no identifier, type 2
        {{0x89}, 2},                     // cut
        {{}, 2},
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.bytes);
        EXPECT_EQ(c.result, CParseMPEG4::ParseVisualObject(g.data(), (LONG)g.size()));
    }

    FakeParserHost host;
    CParseMPEG4 parser(&host);
    VideoStreamInfo info;
    Bytes good = VisualObject();
    Add(&good, Code(0x00));
    Add(&good, VolHeader());
    // Three answers are told apart here: 0 for a layer that was read, 2 for a header that is
    // refused and 7 for one that may still be completed by more data.
    EXPECT_EQ(0, parser.ParseSequenceHeader(&info, good.data(), (LONG)good.size()));
    EXPECT_EQ(176, info.m_nWidth);
    // A VOL alone.
    Bytes vol = VolHeader();
    EXPECT_EQ(0, parser.ParseSequenceHeader(&info, vol.data(), (LONG)vol.size()));
    // A visual object that is not video: refused.
    Bytes still = good;
    still[5] = 0x23;
    EXPECT_EQ(2, parser.ParseSequenceHeader(&info, still.data(), (LONG)still.size()));
    // Without a VOL, or with a VOL that is cut: more data needed.
    Bytes noVol = VisualObject();
    EXPECT_EQ(7, parser.ParseSequenceHeader(&info, noVol.data(), (LONG)noVol.size()));
    // The first 14 bytes are the visual object, the video object and the start code of the layer,
    // which leaves 2 of its 10 bytes. ParseVolHeader answers such a shortage with 2; here it has
    // to become 7, or the caller would give up a header that is still arriving.
    EXPECT_EQ(7, parser.ParseSequenceHeader(&info, good.data(), 16));
    // A VOL that is refused.
    Vol bad;
    bad.shape = 2;
    Bytes badVol = VolHeader(bad);
    EXPECT_EQ(2, parser.ParseSequenceHeader(&info, badVol.data(), (LONG)badVol.size()));
}

TEST(ParseMPEG4Syntax, VopTypes)
{
    FakeParserHost host;
    CParseMPEG4 parser(&host);
    for (int t = 0; t < 4; ++t) {
        Bytes b = Headers();
        Add(&b, VopBytes(t, 0));
        GuardedBytes g(b);
        // The answer is the coding type plus one: 1 for I, 2 for P, 3 for B and 4 for S. With no
        // VOP, or one cut before its type, it is 6.
        EXPECT_EQ(t + 1, parser.IsKeyFrame(g.data(), g.data() + g.size()));
        // 0 means a sync point. A range without any VOP counts as none and gives 1, as below.
        EXPECT_EQ(t == 0 ? 0 : 1, parser.CheckSyncPoint(g.data(), (LONG)g.size()));
        const BYTE* at = nullptr;
        int type = 0;
        EXPECT_EQ(0, CParseMPEG4::FindVop(g.data(), (LONG)g.size(), &at, &type));
        // The position is that of the B6 byte and not of the 00 00 01 in front: the buffer ends
        // with B6 and the type byte, so it is 2 from the end.
        EXPECT_EQ(g.data() + g.size() - 2, at);
        EXPECT_EQ(t + 1, type);
    }
    Bytes none = Headers();
    GuardedBytes g(none);
    EXPECT_EQ(6, parser.IsKeyFrame(g.data(), g.data() + g.size()));
    EXPECT_EQ(1, parser.CheckSyncPoint(g.data(), (LONG)g.size()));
    // A VOP start code without its coding type.
    Bytes cut = Code(0xB6);
    GuardedBytes gc(cut);
    EXPECT_EQ(6, parser.IsKeyFrame(gc.data(), gc.data() + gc.size()));
    EXPECT_EQ(2, CParseMPEG4::FindVop(gc.data(), (LONG)gc.size(), nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Parse states

TEST(ParseMPEG4, FirstHeaderDropsWhatComesBeforeItsSequence)
{
    // Two bytes that belong to nothing, so the search has something to drop and B0 lies at
    // position 2.
    Bytes stream = {0x12, 0x34};
    Add(&stream, Headers());
    Add(&stream, VopBytes(0));
    Add(&stream, VopBytes(1));
    FakeParserHost host;
    TestMPEG4 parser(&host);
    Bytes out;
    ASSERT_EQ(0, ParseBytes(&parser, stream, &out));
    // Delivery begins at the visual object sequence header in front.
    size_t b0 = Find(stream, Code(0xB0));
    size_t b5 = Find(stream, Code(0xB5));
    EXPECT_EQ(Bytes(stream.begin() + b0, stream.end()), out);
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
    EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.Flags() & 48);

    // The native type: MP4V in a VIDEOINFOHEADER2 followed by the headers
    // from B5 up to the VOP.
    ASSERT_EQ(1u, host.videoFormats.size());
    const FakeParserHost::VideoFormatCall& call = host.videoFormats[0];
    EXPECT_EQ(4, call.code);
    // The kept header runs from the visual object up to the first VOP, 24 bytes here. The 5 bytes
    // of the sequence header are delivered but not part of it.
    Bytes header(stream.begin() + b5, stream.begin() + Find(stream, Code(0xB6)));
    EXPECT_EQ(header, call.header);
    const MediaType& mt = call.mt;
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MP4V, mt.subtype);
    EXPECT_EQ(FORMAT_VideoInfo2, mt.formattype);
    EXPECT_TRUE(mt.bTemporalCompression);
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2) + header.size(), mt.cbFormat);
    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)mt.pbFormat;
    EXPECT_EQ(40 + header.size(), vi->bmiHeader.biSize);
    EXPECT_EQ(MakeFourcc('M', 'P', '4', 'V'), vi->bmiHeader.biCompression);
    EXPECT_EQ(176, vi->bmiHeader.biWidth);
    EXPECT_EQ(144, vi->bmiHeader.biHeight);
    // In units of 100 ns: 10000000 / 25.
    EXPECT_EQ(400000, vi->AvgTimePerFrame);
    EXPECT_EQ(0, memcmp(mt.pbFormat + sizeof(VIDEOINFOHEADER2), header.data(), header.size()));
    EXPECT_EQ(header.size(), (size_t)parser.SeqHeader().m_nUsed);

    // The FORMAT_VideoInfo alternative.
    MediaType alt;
    ASSERT_EQ(S_OK, parser.GetMediaType(&mt, 1, &alt));
    EXPECT_EQ(FORMAT_VideoInfo, alt.formattype);
    // VIDEOINFOHEADER lacks the six 4-byte fields that VIDEOINFOHEADER2 adds, which makes 24
    // bytes. The stream header behind the structure stays.
    EXPECT_EQ(mt.cbFormat - 24, alt.cbFormat);
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &alt));

    // Later headers are passed through and not read again.
    ASSERT_EQ(0, ParseBytes(&parser, stream, &out));
    // The two bytes in front are delivered too this time, since the parser no longer searches.
    EXPECT_EQ(stream, out);
    EXPECT_EQ(1u, host.videoFormats.size());
}

TEST(ParseMPEG4, HeaderWaitsForItsVopAcrossPayloads)
{
    Bytes stream = Headers();
    Add(&stream, VopBytes(0));
    size_t b0 = Find(stream, Code(0xB0));
    size_t vop = Find(stream, Code(0xB6));
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        FakeParserHost host;
        CParseMPEG4 parser(&host);
        Bytes out;
        int r = ParseBytes(&parser, Bytes(stream.begin(), stream.begin() + cut), &out);
        // A header is accepted once the full start code of its VOP is there; the coding type is
        // not needed. The headers end at 29, so the first payload is enough from a cut of 33 bytes
        // on.
        if (cut >= vop + 4) {
            EXPECT_EQ(0, r);
            continue;
        }
        ASSERT_EQ(2, r);
        ASSERT_EQ(0, ParseBytes(&parser, Bytes(stream.begin() + cut, stream.end()), &out));
        // The second payload completes a header begun in the first, so the delivered range has to
        // join both parts without a gap or a repeated byte.
        EXPECT_EQ(Bytes(stream.begin() + b0, stream.end()), out);
        EXPECT_EQ(1u, host.videoFormats.size());
    }
}

TEST(ParseMPEG4, SkipsRefusedHeaders)
{
    Vol bad;
    bad.shape = 3;
    Bytes badVo = VisualObject();
    badVo[5] = 0x23;  // not video
    struct Case
    {
        const char* what;
        Bytes front;
    } cases[] = {
        {"non-rectangular VOL", VolHeader(bad)},
        {"still-texture visual object", badVo},
        // A VOL that runs out of bits before its VOP cannot grow.
        {"short VOL", Bytes{0, 0, 1, 0x20, 0x00, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream = c.front;
        Add(&stream, VopBytes(0));
        // Everything in front of this position goes, including the VOP after the refused header,
        // which has no usable header to be decoded with.
        size_t good = stream.size();
        Add(&stream, Headers());
        Add(&stream, VopBytes(0));
        FakeParserHost host;
        CParseMPEG4 parser(&host);
        Bytes out;
        ASSERT_EQ(0, ParseBytes(&parser, stream, &out));
        EXPECT_EQ(Bytes(stream.begin() + good, stream.end()), out);
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_EQ(176, host.videoFormats[0].info.m_nWidth);
    }
}

TEST(ParseMPEG4, NoHeaderKeepsOnlyAPartialStartCode)
{
    FakeParserHost host;
    TestMPEG4 parser(&host);
    Bytes junk = VopBytes(0, 100);
    // The two zeros may be the start of a start code, so they are kept. The 105 bytes before them
    // cannot be and are dropped.
    junk.push_back(0);
    junk.push_back(0);
    EXPECT_EQ(2, ParseBytes(&parser, junk));
    EXPECT_EQ(2, parser.m_nUsed);
    EXPECT_EQ(CBaseParse::StateSearchKept, parser.GetState());
    Bytes rest = {1, 0xB5, 0x89, 0x13};
    Add(&rest, Code(0));
    Add(&rest, VolHeader());
    Add(&rest, VopBytes(0));
    Bytes out;
    // The kept 00 00 and the new 01 B5 form the code that starts the header, which is why the
    // output is 2 bytes longer than this payload. There is no B0 here, so delivery begins at B5.
    ASSERT_EQ(0, ParseBytes(&parser, rest, &out));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0xB5, out[3]);
    EXPECT_EQ(rest.size() + 2, out.size());
}

TEST(ParseMPEG4, DropsAHeaderCandidateWhoseVopNeverComes)
{
    // A VOL followed by more than the candidate limit before a VOP, then a
    // real header: the first is given up and the second is found.
    Bytes stream = VolHeader();
    // The filler holds no zero byte, so no other start code ends the candidate before the limit
    // does.
    stream.resize(stream.size() + CParseMPEG4::kMaxHeaderCandidate + 1000, 0x11);
    size_t good = stream.size();
    Add(&stream, Headers());
    Add(&stream, VopBytes(0));
    FakeParserHost host;
    ParserDrive drive(VIDEO_MPEG4, &host);
    drive.FeedChunks(stream, 8192, false);
    EXPECT_EQ(0, drive.failures);
    ASSERT_EQ(1u, host.videoFormats.size());
    EXPECT_EQ(Bytes(stream.begin() + good, stream.end()), drive.delivered);
    // The buffer is bounded by the candidate limit and does not grow with the length of the
    // stream.
    EXPECT_LE(drive.Parser()->m_nCapacity, 4 * CParseMPEG4::kMaxHeaderCandidate);

    // Whole, in one payload: the header would run over the limit.
    FakeParserHost host2;
    ParserDrive whole(VIDEO_MPEG4, &host2);
    whole.FeedChunks(stream, stream.size(), false);
    ASSERT_EQ(1u, host2.videoFormats.size());
    EXPECT_EQ(Bytes(stream.begin() + good, stream.end()), whole.delivered);
}

TEST(ParseMPEG4, ResetCutsToTheFirstVop)
{
    FakeParserHost host;
    TestMPEG4 parser(&host);
    Bytes start = Headers();
    Add(&start, VopBytes(0));
    ASSERT_EQ(0, ParseBytes(&parser, start));
    // After this reset a VOP of any type will do, unlike after Reset(1): the one found below is a
    // P-VOP (0x50). The header is known already and is not searched for again.
    parser.Reset(0);
    ASSERT_EQ(CBaseParse::StateReset, parser.GetState());
    // No VOP: a partial start code is kept.
    Bytes tail = {0x44, 0x55, 0, 0, 1};
    EXPECT_EQ(2, ParseBytes(&parser, tail));
    EXPECT_EQ(CBaseParse::StateResetKept, parser.GetState());
    Bytes next = {0xB6, 0x50, 1, 2, 3};
    Bytes out;
    ASSERT_EQ(0, ParseBytes(&parser, next, &out));
    // The two bytes in front of the partial start code are gone; its three bytes are joined to the
    // next payload.
    EXPECT_EQ((Bytes{0, 0, 1, 0xB6, 0x50, 1, 2, 3}), out);
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
}

TEST(ParseMPEG4, DiscontinuityDropsUntilAnIVopOrVisualObject)
{
    FakeParserHost host;
    TestMPEG4 parser(&host);
    Bytes start = Headers();
    Add(&start, VopBytes(0));
    ASSERT_EQ(0, ParseBytes(&parser, start));

    parser.Reset(1);
    ASSERT_EQ(CBaseParse::StateDiscontinuity, parser.GetState());
    Bytes pb = VopBytes(1);
    Add(&pb, VopBytes(2));
    // P- and B-VOPs depend on pictures that the gap may have taken away, so the whole payload is
    // dropped.
    EXPECT_EQ(2, ParseBytes(&parser, pb));
    // An I-VOP start code in the last 4 bytes is kept with its prefix.
    Bytes split = VopBytes(1);
    // Without the next byte nobody can tell whether this is an I-VOP. All four bytes have to wait,
    // as dropping them would lose a possible entry point.
    Add(&split, Bytes{0, 0, 1, 0xB6});
    EXPECT_EQ(2, ParseBytes(&parser, split));
    EXPECT_EQ(CBaseParse::StateDiscontinuityKept, parser.GetState());
    EXPECT_EQ(4, parser.m_nUsed);
    Bytes rest = {0x10, 9, 9, 9};
    Bytes out;
    ASSERT_EQ(0, ParseBytes(&parser, rest, &out));
    EXPECT_EQ((Bytes{0, 0, 1, 0xB6, 0x10, 9, 9, 9}), out);

    // A visual object resumes; its header is not read again.
    parser.Reset(1);
    Bytes vo = VopBytes(2);
    // Delivery resumes at B0, although it is the visual object behind it that ends the dropping.
    size_t at = vo.size();
    Add(&vo, Headers());
    Add(&vo, VopBytes(1));
    ASSERT_EQ(0, ParseBytes(&parser, vo, &out));
    EXPECT_EQ(Bytes(vo.begin() + at, vo.end()), out);
    EXPECT_EQ(1u, host.videoFormats.size());

    // No Parse state has this number, and the call must fail instead of passing data on.
    parser.SetState(7);
    EXPECT_EQ(E_FAIL, ParseBytes(&parser, vo));
}

TEST(ParseMPEG4, LaterHeaderOnlyUpdatesSizeAndRate)
{
    FakeParserHost host;
    TestMPEG4 parser(&host);
    Bytes start = Headers();
    Add(&start, VopBytes(0));
    ASSERT_EQ(0, ParseBytes(&parser, start));
    // After a full reset the search starts again and finds a larger picture
    // at another rate: the pin is asked to rebuild, its type stays.
    parser.Reset(2);
    Vol v;
    v.width = 352;
    v.height = 288;
    v.resolution = 30000;
    Bytes next = Headers(v);
    Add(&next, VopBytes(0));
    // The host answers the rebuild request with 5, and Parse still returns 0 and delivers the
    // data.
    host.rebuildResult = 5;
    ASSERT_EQ(0, ParseBytes(&parser, next));
    EXPECT_EQ(1u, host.videoFormats.size());
    ASSERT_EQ(1u, host.rebuilds.size());
    EXPECT_EQ(352, host.rebuilds[0].newInfo.m_nWidth);
    // The host is given both descriptions, so it can compare the new picture with the one in use.
    EXPECT_EQ(176, host.rebuilds[0].storedInfo.m_nWidth);
    // The kept header is replaced by the new one as well. It starts at B5, behind the 4-byte code
    // and the profile byte of the sequence header, hence the 5.
    EXPECT_EQ((int)(Find(next, Code(0xB6)) - 5), parser.SeqHeader().m_nUsed);
    // Frames are now measured at the new rate.
    Bytes two = VopBytes(1);
    Add(&two, VopBytes(1));
    LONGLONG duration = 0;
    ASSERT_EQ(0, parser.GetDuration(&duration, two.data(), (LONG)two.size(), -1));
    // Two VOPs give the time of one, because nothing ends the second. One frame is 90000 / 30
    // ticks; at the old rate it would be 3600.
    EXPECT_EQ(3000, duration);
}

TEST(ParseMPEG4, SplitsVopsWithTheirHeaders)
{
    FakeParserHost host;
    CParseMPEG4 parser(&host);
    Bytes first = Headers();
    Add(&first, VopBytes(0));
    Bytes p = VopBytes(1, 30);
    Bytes second = Headers();
    // A group header with three bytes of content. Like the other headers, it has to be counted
    // with the VOP behind it.
    Add(&second, Code(0xB3));
    second.insert(second.end(), {1, 2, 3});
    Add(&second, VopBytes(0, 7));
    Bytes b = VopBytes(2, 3);
    Bytes all = first;
    Add(&all, p);
    Add(&all, second);
    Add(&all, b);
    // Lets the parser read the header first, which gives it the rate behind the 3600 ticks
    // expected below.
    ASSERT_EQ(0, ParseBytes(&parser, all));
    CBuffer buffer;
    buffer.Set(all.data(), (int)all.size());
    LONG size, duration;
    BOOL key;
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)first.size(), size);
    EXPECT_TRUE(key);
    EXPECT_EQ(3600, duration);
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)p.size(), size);
    EXPECT_FALSE(key);
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // The frame before ends at B0 and not at the next VOP, so these headers travel with the I-VOP
    // that needs them.
    EXPECT_EQ((LONG)second.size(), size);
    EXPECT_TRUE(key);
    // The last VOP has no end yet.
    EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // Frames already returned have left the buffer. The unfinished VOP stays in front, ready for
    // more data.
    EXPECT_EQ((int)b.size(), buffer.m_nUsed);
    EXPECT_EQ(0, memcmp(buffer.m_pData, b.data(), b.size()));
}

// ---------------------------------------------------------------------------
// Files written by ffmpeg, against ffprobe

struct FileCase
{
    const char* name;
    // ffmpeg writes no fixed VOP rate: the rate is the time resolution, above
    // 1000 divided by 1000, so 30000/1001 reads as 30.0 and 24000/1001 as 24.0.
    double rate;
    LONG sarX, sarY;
    // Where the media type's header begins: at the visual object, or at the
    // VOL when the visual object is not of version 1 (ffmpeg writes version 5
    // for streams with B-VOPs).
    BYTE firstCode;
};

class Mpeg4VideoFile : public ::testing::TestWithParam<FileCase>
{};

// Runs one file through the parser in four chunk sizes and expects the same media type, bytes and
// frames each time. Sizes, key frames and picture types are then held against what ffprobe listed
// for the file.
TEST_P(Mpeg4VideoFile, SameResultForEveryChunkSize)
{
    const FileCase& fc = GetParam();
    const std::string name = fc.name;
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file)) << name;
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_EQ(1u, streams.size());
    const fixtures::ProbeFields& st = streams[0];
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    std::vector<fixtures::ProbeFrame> frames;
    ASSERT_TRUE(fixtures::ReadFrames(name, &frames));
    // Every byte of the file is delivered, the visual object sequence header
    // and a visual object the parser cannot read included.
    size_t b5 = Find(file, Code(fc.firstCode));
    ASSERT_NE(std::string::npos, b5);
    const Bytes& expected = file;

    MediaType first;
    // Chunks of 1 byte split each start code at every place. That size has to come first, because
    // its media type is the reference for the others.
    for (size_t chunk : {1, 7, 1024, 8192}) {
        SCOPED_TRACE(chunk);
        FakeParserHost host;
        ParserDrive drive(VIDEO_MPEG4, &host);
        drive.FeedChunks(file, chunk);
        EXPECT_EQ(0, drive.failures);
        EXPECT_EQ(0, drive.rebuilds);
        EXPECT_EQ(0, drive.unexpected);
        EXPECT_TRUE(drive.rangesInside);
        // Compared inside EXPECT_TRUE, so a failure does not print the whole file.
        EXPECT_TRUE(expected == drive.delivered);
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        if (chunk == 1) {
            first = mt;
        } else {
            EXPECT_TRUE(first == mt);
            ASSERT_EQ(first.cbFormat, mt.cbFormat);
            EXPECT_EQ(0, memcmp(first.pbFormat, mt.pbFormat, mt.cbFormat));
        }
        EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, drive.Parser()->GetStartKeyFrameFlags());

        // VOPs with the headers in front of them against ffprobe's packets,
        // key frames against the decoded frames.
        FrameSplit split = SplitFrames(drive.Parser(), drive.delivered);
        ASSERT_EQ(packets.size(), split.sizes.size());
        EXPECT_EQ(frames.size(), split.sizes.size());
        size_t keys = 0, probeKeys = 0, bFrames = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size, split.sizes[i]) << "frame " << i;
            EXPECT_EQ(packets[i].keyFrame, split.keys[i]) << "frame " << i;
            keys += split.keys[i];
        }
        for (const fixtures::ProbeFrame& f : frames) {
            probeKeys += f.keyFrame;
            bFrames += f.pictType == 'B';
        }
        EXPECT_EQ(probeKeys, keys);
        EXPECT_GE(keys, 2u);
        // The VOP types of the delivered stream, counted as ffprobe decoded them.
        size_t bVops = 0;
        // at is a position in the whole stream, while Find searches from there on and returns a
        // distance, hence the addition. The 4 added at the end steps over the code just counted,
        // without which the loop would find it again.
        for (size_t at = 0;;) {
            size_t vop = Find(Bytes(drive.delivered.begin() + at, drive.delivered.end()), Code(0xB6));
            if (vop == std::string::npos)
                break;
            at += vop;
            GuardedBytes g(drive.delivered.data() + at, drive.delivered.size() - at);
            bVops += drive.Parser()->IsKeyFrame(g.data(), g.data() + g.size()) == 3;
            at += 4;
        }
        EXPECT_EQ(bFrames, bVops);
        // All frames but the last, which nothing ends, are measured.
        LONG tick = FrameDuration90k(host.videoFormats[0].info.m_dFrameRate);
        // With 10 frames at 25 per second this is 9 * 3600 ticks.
        EXPECT_EQ((LONGLONG)(split.sizes.size() - 1) * tick, drive.duration);
    }

    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)first.pbFormat;
    ASSERT_GE(first.cbFormat, sizeof(VIDEOINFOHEADER2));
    EXPECT_EQ(MEDIASUBTYPE_MP4V, first.subtype);
    EXPECT_EQ(st.GetInt("width"), vi->bmiHeader.biWidth);
    EXPECT_EQ(st.GetInt("height"), vi->bmiHeader.biHeight);
    Bytes header(first.pbFormat + sizeof(VIDEOINFOHEADER2), first.pbFormat + first.cbFormat);
    EXPECT_EQ(Bytes(file.begin() + b5, file.begin() + Find(file, Code(0xB6))), header);

    // A further run for the stream information, since the hosts of the loop above are gone by now.
    FakeParserHost host;
    ParserDrive drive(VIDEO_MPEG4, &host);
    drive.FeedChunks(file, 8192);
    ASSERT_EQ(1u, host.videoFormats.size());
    const VideoStreamInfo& info = host.videoFormats[0].info;
    EXPECT_EQ(st.GetInt("width"), info.m_nWidth);
    EXPECT_EQ(st.GetInt("height"), info.m_nHeight);
    EXPECT_EQ(fc.rate, info.m_dFrameRate);
    EXPECT_EQ(FrameDuration100ns(fc.rate), vi->AvgTimePerFrame);
    std::string sar = st.Get("sample_aspect_ratio");
    EXPECT_EQ(std::to_string(fc.sarX) + ":" + std::to_string(fc.sarY), sar);
    if (fc.sarX == 1 && fc.sarY == 1) {
        // Square pixels: the picture aspect is the picture's size.
        EXPECT_EQ(0, info.m_bHasSampleAspect);
    } else {
        EXPECT_EQ(1, info.m_bHasSampleAspect);
        EXPECT_EQ(fc.sarX, info.m_nSampleAspectX);
        EXPECT_EQ(fc.sarY, info.m_nSampleAspectY);
    }
    // The fixtures are 176 x 144. A sample aspect of 16:11 makes that 2816 / 1584, which is 16:9,
    // and square pixels leave it at about 1.222.
    double dar = (double)vi->dwPictAspectRatioX / vi->dwPictAspectRatioY;
    EXPECT_NEAR(176.0 * fc.sarX / (144.0 * fc.sarY), dar, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mpeg4VideoFile,
                         ::testing::Values(FileCase{"es_mpeg4.m4v", 25.0, 1, 1, 0xB5},
                                           FileCase{"es_mpeg4_sar.m4v", 25.0, 16, 11, 0xB5},
                                           FileCase{"es_mpeg4_ntsc.m4v", 30.0, 1, 1, 0xB5},
                                           FileCase{"es_mpeg4_film.m4v", 24.0, 1, 1, 0x20}));

// ---------------------------------------------------------------------------
// Damaged input

Bytes Damage(const Bytes& bytes, unsigned seed, size_t flips)
{
    // Changes a copy at positions drawn from a small generator of its own, so a seed gives the
    // same damage on each run and a failing case can be repeated.
    Bytes out = bytes;
    unsigned state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so they are shifted out
        // before the remainders are taken.
        return state >> 8;
    };
    // The check for empty bytes also protects the remainder below from a size of 0.
    for (size_t i = 0; i < flips && !out.empty(); ++i) {
        size_t at = next() % out.size();
        // Writing 0 and 1 in two of three cases favours false and broken start codes, which plain
        // random values would seldom produce.
        switch (next() % 3) {
        case 0: out[at] = 0; break;
        case 1: out[at] = 1; break;
        default: out[at] ^= (BYTE)(1 + next() % 255); break;
        }
    }
    return out;
}

// Feeds damaged bytes and checks what must hold whatever they contain: no failure, no unexpected
// result and no range outside the data. A resetEvery of 0 means no resets.
void DriveDamaged(const Bytes& bytes, size_t chunk, int resetEvery, const std::string& what)
{
    FakeParserHost host;
    ParserDrive drive(VIDEO_MPEG4, &host);
    drive.FeedChunks(bytes, chunk, true, resetEvery);
    EXPECT_EQ(0, drive.failures) << what;
    EXPECT_EQ(0, drive.unexpected) << what;
    EXPECT_TRUE(drive.rangesInside) << what;
    // Damage may destroy the header, so no media type at all is fine, but a second one is not.
    EXPECT_LE(host.videoFormats.size(), 1u) << what;
    GuardedBytes whole(bytes);
    CBaseParse* parser = drive.Parser();
    // These calls see the damaged bytes directly, without the header search in front. Their
    // answers are not checked, as any may be right; they have to return and stay inside the bytes.
    parser->IsKeyFrame(whole.data(), whole.data() + whole.size());
    parser->CheckSyncPoint(whole.data(), (LONG)whole.size());
    SplitFrames(parser, bytes);
}

TEST(ParseMPEG4Damaged, TruncatedFiles)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mpeg4_film.m4v", &file));
    // The short lengths end around the first start codes and header fields, the last two in the
    // middle of the file and one byte before its end.
    for (size_t n :
         {(size_t)0, (size_t)1, (size_t)4, (size_t)5, (size_t)8, (size_t)11, (size_t)15, (size_t)18, (size_t)22,
          (size_t)30, (size_t)47, (size_t)52, (size_t)53, (size_t)100, file.size() / 2, file.size() - 1}) {
        Bytes cut(file.begin(), file.begin() + n);
        for (size_t chunk : {1, 7, 1024, 8192})
            DriveDamaged(cut, chunk, 0, "cut at " + std::to_string(n) + ", chunks of " + std::to_string(chunk));
    }
}

TEST(ParseMPEG4Damaged, RandomFlipsAndResets)
{
    for (const char* name : {"es_mpeg4_ntsc.m4v", "es_mpeg4_film.m4v"}) {
        Bytes file;
        ASSERT_TRUE(fixtures::Read(name, &file));
        for (unsigned seed = 1; seed <= 5; ++seed) {
            // One change for about 300 bytes, so 3000 bytes get 10 and longer stretches between
            // them stay intact.
            Bytes bad = Damage(file, seed, file.size() / 300);
            for (size_t chunk : {1, 7, 1024, 8192}) {
                std::string what =
                    std::string(name) + " seed " + std::to_string(seed) + ", chunks of " + std::to_string(chunk);
                DriveDamaged(bad, chunk, 0, what);
                // Small chunks come in far greater numbers, so their reset interval is larger as
                // well; otherwise the parser would hardly get past its search.
                DriveDamaged(bad, chunk, chunk < 1024 ? 997 : 3, what + " with resets");
            }
        }
    }
}

// ---------------------------------------------------------------------------
// VOP times

// A VOP with modulo_time_base and vop_time_increment (5 bits: resolution 25).
Bytes TimedVop(int codingType, DWORD seconds, DWORD increment)
{
    BitWriter w;
    w.Put((DWORD)codingType, 2);
    // The seconds are a count of ones ended by a 0, so two seconds are written as 110.
    for (DWORD i = 0; i < seconds; ++i)
        w.Put(1, 1);
    // The 5 bits hold 0 to 24, the parts of a second at resolution 25. A layer with another
    // resolution would make the parser read a different number of bits.
    w.Put(0, 1).Put(1, 1).Put(increment, 5).Put(1, 1).Put(1, 1);
    w.Put(0x2A5, 10);
    Bytes b = Code(0xB6);
    Add(&b, w.Done());
    return b;
}

// A group of VOPs with its time code.
Bytes Gov(DWORD hours, DWORD minutes, DWORD seconds)
{
    BitWriter w;
    // 20 bits: the time with a marker between minutes and seconds, then two flags left at 0, so
    // the group is not marked as closed.
    w.Put(hours, 5).Put(minutes, 6).Put(1, 1).Put(seconds, 6).Put(0, 1).Put(0, 1);
    Bytes b = Code(0xB3);
    Add(&b, w.Done());
    return b;
}

TEST(Mpeg4VopOrder, VopTimesFromTheirReferences)
{
    // Ticks of 90 kHz at 25 per second, so 25 frames make up kSecond.
    const LONGLONG kFrame = 3600;
    const LONGLONG kSecond = 90000;
    struct Step
    {
        const char* what;
        bool restartFirst;  // Restart before the unit, as after a seek
        Bytes unit;
        LONGLONG offset;
        bool restart;
    };
    // The headers are part of the first unit, as the resolution of the layer must be known before
    // a VOP time can be read.
    Bytes first = Headers();
    Add(&first, TimedVop(0, 0, 0));
    // Time code 2 s and increment 3 give 180000 + 10800 = 190800. The B-VOP that follows in the
    // table has no seconds of its own and still lands in second 2, so the group's time is its base
    // too.
    Bytes gov = Gov(0, 0, 2);
    Add(&gov, TimedVop(0, 0, 3));
    // The I-VOP has increment 8 and the first VOP after the seek had 5, so it comes 3 frames
    // later. The minute in the time code is not added, because it cannot be compared with an
    // unknown start.
    Bytes late = Gov(0, 1, 0);
    Add(&late, TimedVop(0, 0, 8));
    // This time lies before the pictures already read, so counting starts again at 0 and the
    // result says so with its restart flag.
    Bytes back = Gov(0, 0, 0);
    Add(&back, TimedVop(0, 0, 0));
    // The steps share one reader and build on each other, so they cannot be reordered. A B-VOP
    // counts its seconds from the earlier of its two references: after P-VOPs at frame 3 and at
    // one second plus one frame, a B-VOP with one second and increment 0 lies at 90000. Counted
    // from the later one it would be at 180000, after the picture it has to precede.
    const Step steps[] = {
        {"I at 0", false, first, 0, true},
        {"P", false, TimedVop(1, 0, 3), 3 * kFrame, false},
        {"B before it", false, TimedVop(2, 0, 1), kFrame, false},
        {"B", false, TimedVop(2, 0, 2), 2 * kFrame, false},
        {"P a second on", false, TimedVop(1, 1, 1), kSecond + kFrame, false},
        {"B counts from the P before", false, TimedVop(2, 1, 0), kSecond, false},
        // The group's time code holds from the stream's start.
        {"I after a group", false, gov, 2 * kSecond + 3 * kFrame, false},
        {"B of the open group", false, TimedVop(2, 0, 2), 2 * kSecond + 2 * kFrame, false},
        // After a seek the seconds are unknown: counted from the first VOP,
        // the group's time code moved to follow it.
        {"P after a seek", true, TimedVop(1, 0, 5), 0, true},
        {"I of a group a minute on", false, late, 3 * kFrame, false},
        {"B of that group", false, TimedVop(2, 0, 7), 2 * kFrame, false},
        {"P", false, TimedVop(1, 1, 0), kSecond - 5 * kFrame, false},
        {"time running back", false, back, 0, true},
        {"P after it", false, TimedVop(1, 0, 2), 2 * kFrame, false},
    };
    CMpeg4VopOrder order;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Forgets the times but not the layer: the next unit has no headers and is still expected
        // to be readable.
        if (s.restartFirst)
            order.Restart();
        GuardedBytes bytes(s.unit);
        FrameOrder o;
        ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(bytes.data(), bytes.size(), kFrame, &o));
        EXPECT_EQ(s.restart, o.bRestart != FALSE);
        EXPECT_EQ(s.offset, o.nOffset);
        EXPECT_EQ(kFrame, o.nFrameDuration);
    }
}

TEST(Mpeg4VopOrder, TimingFromTheHeaderAndCutVops)
{
    // Without a layer nothing is known; the parser reads the layer of the
    // header it keeps.
    CMpeg4VopOrder order;
    Bytes p = TimedVop(1, 0, 4);
    FrameOrder o;
    // The width of the increment field depends on the layer's resolution, so without one the VOP
    // cannot be read.
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, order.Read(p.data(), (LONG)p.size(), 3600, &o));
    EXPECT_FALSE(order.HasTiming());

    FakeParserHost host;
    ParserDrive drive(VIDEO_MPEG4, &host);
    Bytes stream = Headers();
    Add(&stream, TimedVop(0, 0, 0));
    Add(&stream, TimedVop(1, 0, 1));
    drive.FeedChunks(stream, stream.size());
    ASSERT_EQ(1u, host.videoFormats.size());
    GuardedBytes vop(p);
    ASSERT_EQ(FRAME_ORDER_KNOWN, drive.Parser()->GetFrameOrder(vop.data(), vop.size(), &o));
    // The first VOP asked about starts the count, even though it is a P-VOP with increment 4.
    EXPECT_TRUE(o.bRestart);
    EXPECT_EQ(FrameDuration90k(25.0), o.nFrameDuration);

    // Every cut of a VOP with its headers stays inside the bytes; cut inside
    // the time fields, the order is unknown.
    Bytes whole = Headers();
    Add(&whole, Gov(0, 0, 1));
    Add(&whole, TimedVop(0, 2, 9));
    size_t vopAt = whole.size() - TimedVop(0, 2, 9).size();
    // The reader has no layer when the loop begins and learns it from the first cut that holds
    // one, so short cuts also try it without timing.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        GuardedBytes bytes(whole.data(), cut);
        int r = order.Read(bytes.data(), bytes.size(), 3600, &o);
        EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << cut;
        // Type, two seconds, marker, increment: 11 bits after the code byte.
        if (cut >= vopAt + 4 && cut < vopAt + 4 + 2) {
            // These cuts leave 0 or 8 of the 11 bits. From two bytes on the time is complete, and
            // the check above is the one that applies.
            EXPECT_EQ(FRAME_ORDER_UNKNOWN, r) << cut;
        }
    }
    // The bytes are complete here, so the null result pointer is the cause of the error.
    EXPECT_EQ(E_POINTER, order.Read(whole.data(), (LONG)whole.size(), 3600, nullptr));
}

}  // namespace
