/*
 * Checks the MPEG-1/2 video parser piece by piece on streams put together from syntax elements.
 * The tests climb from the header reader and the boundary search, through conversion to
 * VideoStreamInfo and the parse states, to media types, frame splitting and durations. Most parser
 * tests first feed a sequence header followed by a GOP, because the start code after the header is
 * what ends it and lets the format be published to FakeParserHost. Result 0 stands for success and
 * 2 for a refused header or a need for more bytes. GuardedBytes holds inputs whose reads must stay
 * within their length.
 */
#include "CParseMPEG2.h"
#include "CParseMPEG2TestSupport.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "Mpeg2Bytes.h"
#include "MissingGuids.h"
#include "Mpeg2VideoSyntax.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <cmath>
#include <cstring>

using namespace mpeg2bytes;

namespace {

// The parser with its protected state in reach.
class TestMPEG2 : public CParseMPEG2
{
public:
    explicit TestMPEG2(IParserHost* pin) : CParseMPEG2(pin) {}
    void SetState(int state) { m_nState = state; }
    DWORD Flags() const { return m_nFlags; }
    // The bytes held back for measuring durations; a test uses this to check that they stay
    // bounded.
    CBuffer& FrameBuffer() { return m_frameBuffer; }
    // The stored copy of the sequence header, with its extensions and user data.
    CBuffer& SeqHeader() { return m_seqHeader; }
    // The description the parser works with now, which can differ from the one first published
    // once a later header has been taken.
    const VideoStreamInfo& Info() const { return m_videoInfo; }
};

// Joins the parts in order, so a test can spell a stream as the list of its syntax elements.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        Append(&out, p);
    return out;
}

// ---------------------------------------------------------------------------
// Sequence header syntax

TEST(Mpeg2Syntax, ReadsHeaderAndBothExtensions)
{
    SequenceFields s;
    s.width = 1920;
    // The header field has 12 bits; 1088 fits, so the mask leaves it unchanged. Larger sizes need
    // the extension's high bits.
    s.height = 1088 & 0xFFF;
    s.aspect = 3;
    s.frameRateCode = 4;
    s.bitRateValue = 12345;
    s.vbvSize = 597;
    ExtensionFields e;
    e.profileLevel = 0x44;
    e.progressive = 0;
    // A pattern with bits set at both ends of the 12-bit field, so a read that is shifted or cut
    // short gives another value.
    e.bitRateExt = 0x5A5;
    e.frameRateN = 1;
    e.frameRateD = 3;
    Bytes b = Concat({SequenceHeader(s), SequenceExtension(e), DisplayExtension(1920, 1080), Gop()});
    GuardedBytes g(b);
    Mpeg2SequenceHeader h;
    ASSERT_EQ(0, ParseMpeg2SequenceHeader(&h, g.data(), g.size()));
    EXPECT_EQ(1920u, h.horizontal_size_value);
    EXPECT_EQ(1088u, h.vertical_size_value);
    EXPECT_EQ(3u, h.aspect_ratio_information);
    EXPECT_EQ(4u, h.frame_rate_code);
    EXPECT_EQ(12345u, h.bit_rate_value);
    EXPECT_EQ(597u, h.vbv_buffer_size_value);
    EXPECT_EQ(1u, h.extensionSeen);
    EXPECT_EQ(1u, h.sequenceExtensionSeen);
    EXPECT_EQ(0x44u, h.profile_and_level_indication);
    EXPECT_EQ(0u, h.progressive_sequence);
    EXPECT_EQ(1u, h.chroma_format);
    EXPECT_EQ(0x5A5u, h.bit_rate_extension);
    EXPECT_EQ(1u, h.frame_rate_extension_n);
    EXPECT_EQ(3u, h.frame_rate_extension_d);
    EXPECT_EQ(1u, h.displayExtensionSeen);
    EXPECT_EQ(5u, h.video_format);
    EXPECT_EQ(1u, h.colour_description);
    EXPECT_EQ(1u, h.colour_primaries);
    EXPECT_EQ(1u, h.transfer_characteristics);
    EXPECT_EQ(1u, h.matrix_coefficients);
    EXPECT_EQ(1920u, h.display_horizontal_size);
    EXPECT_EQ(1080u, h.display_vertical_size);
}

TEST(Mpeg2Syntax, StepsOverMatricesStuffingAndUserData)
{
    SequenceFields s;
    // Each matrix adds 64 bytes, so the header grows from 12 to 140. The matrices do not start on
    // a byte boundary: the first load flag is the 95th bit, and the second flag comes only after
    // the first matrix.
    s.intraMatrix = s.nonIntraMatrix = true;
    ExtensionFields e;
    e.profileLevel = 0x5A;
    // Zero stuffing runs into the zeros of the next start code. The reader must take the last two
    // zeros before the 01 as the prefix, however many come first.
    Bytes stuffed = {0, 0, 0, 0, 0};
    Bytes b = Concat({SequenceHeader(s), stuffed, UserData("user data"), stuffed, SequenceExtension(e),
                      DisplayExtension(704, 576, false)});
    GuardedBytes g(b);
    Mpeg2SequenceHeader h;
    ASSERT_EQ(0, ParseMpeg2SequenceHeader(&h, g.data(), g.size()));
    EXPECT_EQ(1u, h.load_intra_quantiser_matrix);
    EXPECT_EQ(1u, h.load_non_intra_quantiser_matrix);
    EXPECT_EQ(0x5Au, h.profile_and_level_indication);
    EXPECT_EQ(1u, h.displayExtensionSeen);
    EXPECT_EQ(0u, h.colour_description);
    EXPECT_EQ(704u, h.display_horizontal_size);
    EXPECT_EQ(576u, h.display_vertical_size);
}

TEST(Mpeg2Syntax, RefusesWhatIsNoHeader)
{
    Mpeg2SequenceHeader h;
    Bytes full = Concat({SequenceHeader(), SequenceExtension(), DisplayExtension(720, 576)});
    SequenceFields withMatrix;
    withMatrix.intraMatrix = true;
    // With one matrix the header is 76 bytes long; the case below cuts it at 60, inside the
    // matrix.
    Bytes matrix = SequenceHeader(withMatrix);
    struct Case
    {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"another start code", Concat({StartCode(0xB8), Bytes(12, 0x11)})},
        {"scalable extension", Concat({SequenceHeader(), OtherExtension(5), Gop()})},
        {"picture coding extension", Concat({SequenceHeader(), OtherExtension(8), Gop()})},
        {"header fields cut", Bytes(full.begin(), full.begin() + 11)},
        {"intra matrix cut", Bytes(matrix.begin(), matrix.begin() + 60)},
        {"extension cut", Bytes(full.begin(), full.begin() + 12 + 8)},
    };
    // Result 2 covers both kinds of refusal, a wrong element and a cut one, so a caller can't tell
    // from it whether more bytes would help.
    for (const Case& c : cases) {
        GuardedBytes g(c.bytes);
        EXPECT_EQ(2, ParseMpeg2SequenceHeader(&h, g.data(), g.size())) << c.name;
    }
    // The length is deliberately not zero: a null pointer must be refused by itself, before any
    // byte is read.
    EXPECT_EQ(2, ParseMpeg2SequenceHeader(&h, nullptr, 20));
    // Every cut of a whole header reads within its bytes; an extension counts
    // only when it is there whole.
    for (size_t n = 0; n <= full.size(); ++n) {
        // The guarded copy is exactly n bytes long, so a read past the cut leaves it. Both results
        // are allowed, because some cuts leave a complete plain header.
        GuardedBytes g(full.data(), n);
        int r = ParseMpeg2SequenceHeader(&h, g.data(), g.size());
        EXPECT_TRUE(r == 0 || r == 2) << n;
        // Extension fields are looked at only when their flag says they were read; after a cut
        // they carry no meaning.
        if (r == 0 && h.sequenceExtensionSeen) {
            EXPECT_EQ(0x48u, h.profile_and_level_indication) << n;
        }
        if (r == 0 && h.displayExtensionSeen) {
            EXPECT_EQ(576u, h.display_vertical_size) << n;
        }
    }
}

TEST(Mpeg2Syntax, FrameBoundaries)
{
    struct Case
    {
        Bytes bytes;
        // Decides whether sequence headers and GOPs count as boundaries. The first two rows have
        // the same bytes: with TRUE the search stops at B8, with FALSE it goes on to the picture
        // code 00. The end codes B7 and B9 stop it even with FALSE.
        BOOL withHeaders;
        int found;
        BYTE code;
    } cases[] = {
        {Concat({StartCode(0x01), StartCode(0xB8), StartCode(0x00)}), TRUE, 1, 0xB8},
        {Concat({StartCode(0x01), StartCode(0xB8), StartCode(0x00)}), FALSE, 1, 0x00},
        {Concat({StartCode(0xB3), StartCode(0xB7)}), FALSE, 1, 0xB7},
        {Concat({StartCode(0xB5), StartCode(0xB9)}), FALSE, 1, 0xB9},
        {Concat({StartCode(0xB5), StartCode(0xB2), StartCode(0x05)}), TRUE, 0, 0},
        {Bytes{0, 0, 1}, TRUE, 0, 0},
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.bytes);
        const BYTE* pos = nullptr;
        EXPECT_EQ(c.found, FindFrameBoundary(g.data(), g.size(), &pos, c.withHeaders));
        if (c.found) {
            // The position returned is that of the code byte, after the 00 00 01 prefix. A prefix
            // without a code byte, as in the last row, is not a find.
            EXPECT_EQ(c.code, *pos);
        }
    }
}

// ---------------------------------------------------------------------------
// Sequence header to VideoStreamInfo

struct HeaderCase
{
    // One row of the conversion table: the fields to write into the bitstream and what the parser
    // must make of them. The expected values from width on are compared only when result is 0.
    const char* name;
    SequenceFields s;
    // Chooses the syntax: without the extension the stream is MPEG-1, and e is not used.
    bool ext;
    ExtensionFields e;
    DWORD displayW, displayH;  // a display extension when displayW is set
    int result;
    LONG width, height;
    double rate;
    DWORD bitRate;
    LONG sampleX, sampleY;    // 0: no sample aspect
    LONG displayX, displayY;  // 0: no display aspect
    LONG profile, level;      // -1: none
};

// Gives a case that is valid at 352 x 288 and 25 frames per second; callers change just what they
// are about. No aspect is expected by default, so each accepted case has to state its own.
HeaderCase MakeCase(const char* name, int aspect, bool ext)
{
    HeaderCase c;
    c.name = name;
    c.s.width = 352;
    c.s.height = 288;
    c.s.aspect = (DWORD)aspect;
    c.ext = ext;
    c.displayW = c.displayH = 0;
    c.result = 0;
    c.width = 352;
    c.height = 288;
    c.rate = 25.0;
    // This is 0x3FFFF * 400, the largest value of the 18-bit field in units of 400 bits per
    // second.
    c.bitRate = 104857200;
    c.sampleX = c.sampleY = c.displayX = c.displayY = 0;
    // Matches the indication 0x48: profile 6 - 4 = 2, and level code 8, which is number 2. Without
    // an extension there is neither.
    c.profile = ext ? 2 : -1;
    c.level = ext ? 2 : -1;
    return c;
}

std::vector<HeaderCase> HeaderCases()
{
    std::vector<HeaderCase> cases;
    HeaderCase c = MakeCase("MPEG-1 square pels", 1, false);
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    c = MakeCase("MPEG-1 pel aspect 12", 12, false);
    // The pair is pel width to pel height: 10000:11250 means pels 1.125 times as high as wide.
    // Code 8 below gives pels wider than high.
    c.sampleX = 10000;
    c.sampleY = 11250;
    cases.push_back(c);
    c = MakeCase("MPEG-1 pel aspect 8", 8, false);
    c.sampleX = 10000;
    c.sampleY = 9375;
    cases.push_back(c);
    c = MakeCase("MPEG-1 pel aspect 0", 0, false);
    // The MPEG-1 codes in use run from 1 to 14, so the values on either side, 0 and 15, make the
    // header unreadable.
    c.result = 2;
    cases.push_back(c);
    c = MakeCase("MPEG-1 pel aspect 15", 15, false);
    c.result = 2;
    cases.push_back(c);
    c = MakeCase("MPEG-2 4:3", 2, true);
    // In MPEG-2 the codes 2 to 4 give the shape of the whole picture, so the display aspect is
    // filled and the sample aspect stays unset.
    c.displayX = 4;
    c.displayY = 3;
    cases.push_back(c);
    c = MakeCase("MPEG-2 square samples", 1, true);
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    c = MakeCase("MPEG-2 aspect 5", 5, true);
    c.result = 2;
    cases.push_back(c);
    // The display extension gives the area shown; the aspect code still
    // gives the picture's aspect.
    c = MakeCase("MPEG-2 16:9 with a display extension", 3, true);
    c.s.width = 1920;
    c.s.height = 1088;
    c.width = 1920;
    c.height = 1088;
    // The reported height stays the coded 1088; the 1080 of the display extension does not replace
    // it.
    c.displayW = 1920;
    c.displayH = 1080;
    c.displayX = 16;
    c.displayY = 9;
    cases.push_back(c);
    c = MakeCase("MPEG-2 2.21:1 with a display extension", 4, true);
    c.displayW = 352;
    c.displayH = 288;
    c.displayX = 221;
    c.displayY = 100;
    cases.push_back(c);
    c = MakeCase("MPEG-2 square samples with a display extension", 1, true);
    // Square samples take the shape of the area shown, so the expectation is a display aspect of
    // 320:240 and no sample aspect, unlike the same code without a display extension.
    c.displayW = 320;
    c.displayH = 240;
    c.displayX = 320;
    c.displayY = 240;
    cases.push_back(c);
    c = MakeCase("MPEG-2 aspect 0 with a display extension", 0, true);
    // Code 0 is refused in MPEG-1, but here the display size stands in for the missing aspect and
    // the header is accepted.
    c.displayW = 300;
    c.displayH = 200;
    c.displayX = 300;
    c.displayY = 200;
    cases.push_back(c);
    c = MakeCase("59.94 from code 4 and extension 1/0", 1, true);
    c.s.frameRateCode = 4;
    // The extension scales the table rate by (n + 1) / (d + 1): 30000/1001 * 2 / 1 = 60000/1001.
    c.e.frameRateN = 1;
    c.rate = 60000.0 / 1001.0;
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    // Code 4 is covered by the case above, and code 3, which is 25, by the base case.
    const DWORD rateCodes[] = {1, 2, 5, 6, 7, 8};
    const double rates[] = {24000.0 / 1001.0, 24.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};
    for (int i = 0; i < 6; ++i) {
        c = MakeCase("frame rate table", 1, false);
        c.s.frameRateCode = rateCodes[i];
        c.rate = rates[i];
        c.sampleX = c.sampleY = 1;
        cases.push_back(c);
    }
    c = MakeCase("frame rate code 0", 1, false);
    // The rate table has the entries 1 to 8. This and the 9 below are the nearest codes outside
    // it, and both must be refused before the table is indexed.
    c.s.frameRateCode = 0;
    c.result = 2;
    cases.push_back(c);
    c = MakeCase("frame rate code 9", 1, true);
    c.s.frameRateCode = 9;
    c.result = 2;
    cases.push_back(c);
    c = MakeCase("bit rate just fits", 1, true);
    // The value is split into 18 low bits and the rest, 40, for the extension. 10737418 * 400 =
    // 4294967200 still fits in 32 bits.
    c.s.bitRateValue = 10737418 & 0x3FFFF;
    c.e.bitRateExt = 10737418 >> 18;
    c.bitRate = 4294967200u;
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    c = MakeCase("bit rate saturates", 1, true);
    // One unit more gives 4294967600, which is over 4294967295. The result must stick at the
    // maximum and not wrap to a small rate.
    c.s.bitRateValue = 10737419 & 0x3FFFF;
    c.e.bitRateExt = 10737419 >> 18;
    c.bitRate = 0xFFFFFFFF;
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    c = MakeCase("size extensions", 1, true);
    c.s.width = 0x80;
    c.s.height = 0x40;
    // The extensions supply the bits above the 12 of the header: 1 << 12 | 0x80 is 0x1080, and 2
    // << 12 | 0x40 is 0x2040.
    c.e.hExt = 1;
    c.e.vExt = 2;
    c.width = 0x1080;
    c.height = 0x2040;
    c.sampleX = c.sampleY = 1;
    cases.push_back(c);
    struct
    {
        // For most rows the profile is 6 minus the upper digit, and the level codes 10, 8, 6, 4
        // become 1 to 4: 0x5A gives profile 1, level 1. 0x85 and 0x82 have the top bit set and
        // don't follow this rule; both are taken as profile 5, level 4. An unknown level such as
        // the 9 in 0x49, or a profile code of 0, 6 or 7, refuses the header.
        DWORD indication;
        int result;
        LONG profile, level;
    } levels[] = {
        {0x48, 0, 2, 2}, {0x85, 0, 5, 4}, {0x82, 0, 5, 4}, {0x14, 0, 5, 4}, {0x5A, 0, 1, 1}, {0x46, 0, 2, 3},
        {0x24, 0, 4, 4}, {0x38, 0, 3, 2}, {0x49, 2, 0, 0}, {0x08, 2, 0, 0}, {0x68, 2, 0, 0}, {0x78, 2, 0, 0},
    };
    for (const auto& l : levels) {
        c = MakeCase("profile and level", 1, true);
        c.e.profileLevel = l.indication;
        c.result = l.result;
        c.profile = l.profile;
        c.level = l.level;
        c.sampleX = c.sampleY = 1;
        cases.push_back(c);
    }
    return cases;
}

TEST(ParseMPEG2, SequenceHeaderToStreamInfo)
{
    FakeParserHost host;
    // One parser serves all rows, refused ones included, so a row also fails if something from an
    // earlier one shows through.
    CParseMPEG2 parser(&host);
    for (const HeaderCase& c : HeaderCases()) {
        Bytes b = SequenceHeader(c.s);
        if (c.ext)
            Append(&b, SequenceExtension(c.e));
        if (c.displayW)
            Append(&b, DisplayExtension(c.displayW, c.displayH));
        GuardedBytes g(b);
        VideoStreamInfo info;
        // Filled with a pattern so that a field the parser forgets to write shows up. The zero
        // checks at the end of the loop rely on this.
        memset(&info, 0xCD, sizeof(info));
        SCOPED_TRACE(c.name);
        int r = parser.ParseSequenceHeader(&info, g.data(), g.size());
        ASSERT_EQ(c.result, r);
        if (r != 0)
            continue;
        EXPECT_EQ(c.width, info.m_nWidth);
        EXPECT_EQ(c.height, info.m_nHeight);
        EXPECT_NEAR(c.rate, info.m_dFrameRate, 1e-9);
        EXPECT_EQ(c.bitRate, info.m_nBitRate);
        EXPECT_EQ(c.ext ? 1 : 0, info.m_bMpeg2Syntax);
        EXPECT_EQ(c.sampleX ? 1 : 0, info.m_bHasSampleAspect);
        if (c.sampleX) {
            EXPECT_EQ(c.sampleX, info.m_nSampleAspectX);
            EXPECT_EQ(c.sampleY, info.m_nSampleAspectY);
        }
        EXPECT_EQ(c.displayX ? 1 : 0, info.m_bHasDisplayAspect);
        if (c.displayX) {
            EXPECT_EQ(c.displayX, info.m_nDisplayAspectX);
            EXPECT_EQ(c.displayY, info.m_nDisplayAspectY);
        }
        EXPECT_EQ(c.profile >= 0 ? 1 : 0, info.m_bHasProfileLevel);
        if (c.profile >= 0) {
            EXPECT_EQ(c.profile, info.m_nProfile);
            EXPECT_EQ(c.level, info.m_nLevel);
        }
        // MPEG-1/2 headers leave these fields at 0, and the parser has to write the zeros itself.
        EXPECT_EQ(0, info.m_bInterlaced);
        EXPECT_EQ(0, info.m_nLumaBitDepth);
        EXPECT_EQ(0, info.m_nChromaBitDepth);
    }
}

// ---------------------------------------------------------------------------
// Parse states

TEST(ParseMPEG2, FirstHeaderAfterGarbage)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    Bytes header = Concat({SequenceHeader(), UserData("kept"), SequenceExtension()});
    // Holds two traps for the search: 00 00 34, which only begins like a prefix, and 00 00 01 05,
    // a real start code that is not a sequence header.
    Bytes garbage = {0x12, 0x00, 0x00, 0x34, 0x00, 0x00, 0x01, 0x05, 0x77};
    Bytes stream = Concat({garbage, header, Gop(), Picture(1)});
    Bytes out;
    ASSERT_EQ(0, ParseBytes(&parser, stream, &out));
    // Delivery starts exactly at the sequence header, with the garbage dropped and the header
    // itself included.
    EXPECT_EQ(Bytes(stream.begin() + garbage.size(), stream.end()), out);
    EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.GetStartKeyFrameFlags());
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
    ASSERT_EQ(1u, host.videoFormats.size());
    EXPECT_EQ(0, host.videoFormats[0].code);
    // The stored header runs up to the GOP, user data included.
    EXPECT_EQ(header, host.videoFormats[0].header);
    EXPECT_EQ(Bytes(parser.SeqHeader().m_pData, parser.SeqHeader().m_pData + parser.SeqHeader().m_nUsed), header);
    // Later payloads pass unchanged.
    Bytes next = Picture(2);
    BYTE* data;
    EXPECT_EQ(0, ParseBytes(&parser, next, &out, &data));
    EXPECT_EQ(next, out);
}

// Cuts one stream at each inner position, so the cut also falls inside start codes and extension
// fields.
TEST(ParseMPEG2, HeaderSplitAcrossTwoPayloads)
{
    Bytes stream = Concat({SequenceHeader(), SequenceExtension(), DisplayExtension(720, 576), Gop(), Picture(1)});
    // The offset just behind the GOP's start code: take away the picture and the GOP, then add
    // back the GOP's first 4 bytes. From there on the first payload alone completes the header.
    size_t gopEnd = stream.size() - Picture(1).size() - Gop().size() + 4;
    for (size_t k = 1; k < stream.size(); ++k) {
        SCOPED_TRACE(k);
        FakeParserHost host;
        TestMPEG2 parser(&host);
        Bytes first(stream.begin(), stream.begin() + k), second(stream.begin() + k, stream.end());
        Bytes out;
        int r = ParseBytes(&parser, first, &out);
        if (k >= gopEnd) {
            // The GOP's start code ends the header inside the first payload.
            EXPECT_EQ(0, r);
            EXPECT_EQ(first, out);
            continue;
        }
        // The header's end is still unknown, so nothing is delivered yet and the bytes are kept,
        // even when the cut falls after the last extension.
        ASSERT_EQ(2, r);
        EXPECT_EQ(CBaseParse::StateSearchKept, parser.GetState());
        BYTE* data;
        ASSERT_EQ(0, ParseBytes(&parser, second, &out, &data));
        // The joined bytes lie in the parser's own buffer, so the data pointer refers to that
        // buffer and not to the second payload.
        EXPECT_EQ(parser.m_pData, data);
        EXPECT_EQ(stream, out);
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_EQ(720, host.videoFormats[0].info.m_nWidth);
    }
}

TEST(ParseMPEG2, SkipsHeadersThatDoNotRead)
{
    SequenceFields good;
    // A size unlike the default 720 x 576, so the format shows which of the two headers was taken.
    good.width = 640;
    good.height = 480;
    struct Case
    {
        const char* name;
        // Each row begins with a real sequence header and fails at a different point: an element
        // that may not follow it, or a field value that is refused. The good header comes in the
        // same payload, so the search has to go on after the failure without new input.
        Bytes bad;
    } cases[] = {
        {"scalable extension", Concat({SequenceHeader(), OtherExtension(5), Gop(), Picture(1)})},
        {"sequence end after the header", Concat({SequenceHeader(), StartCode(0xB7)})},
        {"invalid frame rate", Concat({SequenceHeader([] {
                                           SequenceFields s;
                                           s.frameRateCode = 0;
                                           return s;
                                       }()),
                                       Gop()})},
        {"invalid profile", Concat({SequenceHeader(), SequenceExtension([] {
                                        ExtensionFields e;
                                        e.profileLevel = 0x49;
                                        return e;
                                    }()),
                                    Gop()})},
        {"slice after the header", Concat({SequenceHeader(), StartCode(0x01), Bytes(8, 0x31)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParserHost host;
        TestMPEG2 parser(&host);
        Bytes goodPart = Concat({Mpeg2Start(good), Gop(), Picture(1)});
        Bytes out;
        ASSERT_EQ(0, ParseBytes(&parser, Concat({c.bad, goodPart}), &out));
        // The refused header and what belongs to it are dropped; delivery begins at the good one.
        EXPECT_EQ(goodPart, out);
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_EQ(640, host.videoFormats[0].info.m_nWidth);
    }
}

TEST(ParseMPEG2, NoHeaderKeepsOnlyAPartialStartCode)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    Bytes noise = Concat({Picture(1), Gop(), Bytes{0x44, 0x00, 0x00}});
    EXPECT_EQ(2, ParseBytes(&parser, noise));
    EXPECT_EQ(CBaseParse::StateSearchKept, parser.GetState());
    // Only the final 00 00 can still become a start code. The 44 and the picture and GOP before it
    // are of no use without a sequence header.
    EXPECT_EQ(2, parser.m_nUsed);
    Bytes out;
    // The kept 00 00 and the next payload's 01 B3 make the header's prefix.
    Bytes rest = Concat({SequenceHeader(), SequenceExtension(), Gop()});
    ASSERT_EQ(0, ParseBytes(&parser, Bytes(rest.begin() + 2, rest.end()), &out));
    EXPECT_EQ(rest, out);
}

TEST(ParseMPEG2, DropsAHeaderCandidateWhoseEndNeverComes)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    // A header followed by more than the candidate limit without a start code.
    Bytes stream = SequenceHeader();
    // The filler contains no zero byte, so nothing in it can end the header. It exceeds the limit
    // by 20000 bytes, more than two of the chunks used below.
    stream.resize(stream.size() + CParseMPEG2::kMaxHeaderCandidate + 20000, 0x5A);
    SequenceFields good;
    good.width = 480;
    Bytes goodPart = Concat({SequenceHeader(good), Gop(), Picture(1)});
    Append(&stream, goodPart);
    ParserDrive drive(VIDEO_MPEG2, &host);
    drive.FeedChunks(stream, 8192, false);
    EXPECT_EQ(0, drive.failures);
    ASSERT_EQ(1u, host.videoFormats.size());
    EXPECT_EQ(480, host.videoFormats[0].info.m_nWidth);
    EXPECT_EQ(goodPart, drive.delivered);
    // The room for two chunks covers growth around the moment the limit is noticed. Without the
    // limit the buffer would grow for as long as no start code came.
    EXPECT_LE(drive.Parser()->m_nCapacity, CParseMPEG2::kMaxHeaderCandidate + 2 * 8192);
}

TEST(ParseMPEG2, ResetCutsToTheFirstFrameBoundary)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    ASSERT_EQ(0, ParseBytes(&parser, Concat({Mpeg2Start(), Gop(), Picture(1)})));
    // After this kind of reset the format is still known, so delivery may begin at the next frame
    // boundary without a new sequence header.
    parser.Reset(0);
    ASSERT_EQ(CBaseParse::StateReset, parser.GetState());
    // Slice code 05 is inside a picture and not a boundary, so all of this has to be skipped. The
    // zero in front also lengthens the prefix to three zeros.
    Bytes slice = Concat({Bytes{0x33, 0x00}, StartCode(0x05), Bytes(20, 0x44)});
    Bytes picture = Picture(2);
    Bytes out;
    ASSERT_EQ(0, ParseBytes(&parser, Concat({slice, picture}), &out));
    EXPECT_EQ(picture, out);
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());

    // A prefix split between payloads is kept and completed.
    parser.Reset(0);
    Bytes first = Concat({slice, Bytes{0x00, 0x00}});
    // The two zeros at the end may be the start of a prefix, which is what moves the state from
    // StateReset to StateResetKept.
    EXPECT_EQ(2, ParseBytes(&parser, first));
    EXPECT_EQ(CBaseParse::StateResetKept, parser.GetState());
    BYTE* data;
    ASSERT_EQ(0, ParseBytes(&parser, Bytes(picture.begin() + 2, picture.end()), &out, &data));
    EXPECT_EQ(picture, out);
    EXPECT_EQ(parser.m_pData, data);

    // Without a partial start code nothing is kept.
    parser.Reset(0);
    EXPECT_EQ(2, ParseBytes(&parser, Bytes(30, 0x21)));
    EXPECT_EQ(CBaseParse::StateReset, parser.GetState());
    // Unlike the payload before, this one ends without a zero, so there is nothing to complete and
    // the state doesn't change.
    EXPECT_EQ(0, parser.m_nUsed);
    // A sequence header or a GOP is a boundary too.
    ASSERT_EQ(0, ParseBytes(&parser, Concat({slice, Gop()}), &out));
    EXPECT_EQ(Gop(), out);
}

TEST(ParseMPEG2, DiscontinuityDropsUpToAGopOrHeader)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    ASSERT_EQ(0, ParseBytes(&parser, Concat({Mpeg2Start(), Gop(), Picture(1)})));
    // This reset is stricter than Reset(0): a picture alone doesn't end it, since pictures may
    // depend on earlier ones that were lost.
    parser.Reset(1);
    ASSERT_EQ(CBaseParse::StateDiscontinuity, parser.GetState());
    Bytes out;
    EXPECT_EQ(2, ParseBytes(&parser, Concat({Picture(2), Picture(3)})));
    EXPECT_EQ(CBaseParse::StateDiscontinuity, parser.GetState());
    Bytes gopPart = Concat({Gop(), Picture(1)});
    // The result changes to 0 with the first GOP; the picture before it in the same payload is
    // left out of the delivery.
    ASSERT_EQ(0, ParseBytes(&parser, Concat({Picture(2), gopPart}), &out));
    EXPECT_EQ(gopPart, out);

    // A prefix at the end is kept (state 6) and completed by the next payload.
    parser.Reset(1);
    EXPECT_EQ(2, ParseBytes(&parser, Concat({Picture(3), Bytes{0, 0, 1}})));
    EXPECT_EQ(CBaseParse::StateDiscontinuityKept, parser.GetState());
    // Three kept bytes and the rest of the GOP without them must give the GOP back whole, neither
    // losing nor repeating a byte.
    ASSERT_EQ(0, ParseBytes(&parser, Bytes(gopPart.begin() + 3, gopPart.end()), &out));
    EXPECT_EQ(gopPart, out);

    // A new sequence header is read again and compared: a new size is taken
    // with a rebuild notice, the same syntax keeps the stream going.
    parser.Reset(1);
    SequenceFields bigger;
    bigger.width = 1280;
    bigger.height = 720;
    Bytes headerPart = Concat({Mpeg2Start(bigger), Gop(), Picture(1)});
    ASSERT_EQ(0, ParseBytes(&parser, Concat({Picture(2), headerPart}), &out));
    EXPECT_EQ(headerPart, out);
    // The first-format notice is not repeated: a changed header is reported in the rebuild list,
    // while the new size replaces the old one in the parser.
    EXPECT_EQ(1u, host.videoFormats.size());
    ASSERT_EQ(1u, host.rebuilds.size());
    EXPECT_EQ(1280, parser.Info().m_nWidth);
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());

    // MPEG-1 syntax after MPEG-2 syntax: the consumer must rebuild.
    parser.Reset(1);
    // Result 5 reports a change of syntax. The rebuild notice is given here too, but the parser
    // keeps its old description, as the last check shows.
    EXPECT_EQ(5, ParseBytes(&parser, Concat({SequenceHeader(bigger), Gop(), Picture(1)})));
    EXPECT_EQ(2u, host.rebuilds.size());
    EXPECT_EQ(1, parser.Info().m_bMpeg2Syntax);
}

TEST(ParseMPEG2, AcceptsItsOwnBufferAsInput)
{
    // A replacing pin may place the pending bytes in the new parser's own
    // accumulation buffer and parse them from there.
    FakeParserHost host;
    TestMPEG2 parser(&host);
    Bytes stream = Concat({Bytes{0x55}, Mpeg2Start(), Gop(), Picture(1)});
    // Puts the stream into the buffer that Parse itself fills, so source and destination are the
    // same memory from here on.
    ASSERT_EQ(S_OK, parser.Set(stream.data(), (int)stream.size()));
    BYTE* data = parser.m_pData;
    LONG n = parser.m_nUsed;
    LONG sub = -1;
    ASSERT_EQ(0, parser.Parse(&data, &n, &sub));
    EXPECT_EQ(Bytes(stream.begin() + 1, stream.end()), Bytes(data, data + n));
    // Without the header's end, the kept bytes move within the same buffer.
    TestMPEG2 second(&host);
    // One stray byte, the 12-byte header and 7 bytes of its extension: the header's end has not
    // come.
    Bytes cut(stream.begin(), stream.begin() + 20);
    ASSERT_EQ(S_OK, second.Set(cut.data(), (int)cut.size()));
    data = second.m_pData;
    n = second.m_nUsed;
    EXPECT_EQ(2, second.Parse(&data, &n, &sub));
    // The 19 kept bytes move down by one within the buffer. Source and target overlap, so a copy
    // that assumes separate areas could spoil them.
    EXPECT_EQ(Bytes(cut.begin() + 1, cut.end()), Bytes(second.m_pData, second.m_pData + second.m_nUsed));
}

// ---------------------------------------------------------------------------
// Media types

TEST(ParseMPEG2, NativeTypeOfAnMpeg2Stream)
{
    FakeParserHost host;
    CParseMPEG2 parser(&host);
    SequenceFields s;
    s.frameRateCode = 4;
    s.bitRateValue = 15000;
    Bytes header = Mpeg2Start(s, [] {
        ExtensionFields e;
        e.profileLevel = 0x46;
        return e;
    }());
    ASSERT_EQ(0, ParseBytes(&parser, Concat({header, Gop(), Picture(1)})));
    ASSERT_EQ(1u, host.videoFormats.size());
    const MediaType& mt = host.videoFormats[0].mt;
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG2_VIDEO, mt.subtype);
    EXPECT_EQ(FORMAT_MPEG2Video, mt.formattype);
    EXPECT_TRUE(mt.bTemporalCompression);
    // The sequence header is stored behind the fixed part of the block, so the size follows the
    // header's length.
    ASSERT_EQ(MPEG2VIDEOINFO_MIN_SIZE + header.size(), mt.cbFormat);
    const MPEG2VIDEOINFO* vi = Mpeg2Info(mt);
    EXPECT_EQ(720, vi->hdr.bmiHeader.biWidth);
    EXPECT_EQ(576, vi->hdr.bmiHeader.biHeight);
    EXPECT_EQ(0u, vi->hdr.bmiHeader.biCompression);
    // In units of 100 ns: 10000000 * 1001 / 30000 = 333666.67, cut down and not rounded.
    EXPECT_EQ(333666, vi->hdr.AvgTimePerFrame);
    // 15000 units of 400 bits per second.
    EXPECT_EQ(6000000u, vi->hdr.dwBitRate);
    EXPECT_EQ(4u, vi->hdr.dwPictAspectRatioX);
    EXPECT_EQ(3u, vi->hdr.dwPictAspectRatioY);
    EXPECT_EQ(header.size(), vi->cbSequenceHeader);
    EXPECT_EQ(2u, vi->dwProfile);
    EXPECT_EQ(3u, vi->dwLevel);
    EXPECT_EQ(0, memcmp(vi->dwSequenceHeader, header.data(), header.size()));
    EXPECT_EQ(333666, parser.GetAvgTimePerFrame());

    MediaType out;
    EXPECT_EQ(S_OK, parser.GetMediaType(&mt, 0, &out));
    EXPECT_TRUE(out == mt);
    ASSERT_EQ(S_OK, parser.GetMediaType(&mt, 1, &out));
    EXPECT_EQ(FORMAT_VideoInfo, out.formattype);
    // For MPEG-2 the list has two entries, the native type and the VideoInfo one; the index after
    // them ends the enumeration.
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&mt, 2, &out));

    MediaType mpeg1(&MEDIATYPE_Video);
    mpeg1.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    mpeg1.SetFormatType(&FORMAT_MPEGVideo);
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &mpeg1));
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &out));
    MediaType h264(&MEDIATYPE_Video);
    const GUID h264Subtype = FourccSubtype(MakeFourcc('H', '2', '6', '4'));
    h264.SetSubtype(&h264Subtype);
    EXPECT_EQ(E_FAIL, parser.CheckMediaType(&mt, &h264));
    MediaType audio(&MEDIATYPE_Audio);
    // The subtype is one the parser knows, so it is the major type alone that has to cause the
    // refusal.
    audio.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_EQ(E_FAIL, parser.CheckMediaType(&mt, &audio));
}

TEST(ParseMPEG2, MpegOneTypeComesFirstWithoutUserData)
{
    FakeParserHost host;
    CParseMPEG2 parser(&host);
    SequenceFields s;
    s.width = 352;
    s.height = 240;
    s.aspect = 12;
    s.frameRateCode = 4;
    s.bitRateValue = 2875;
    Bytes header = SequenceHeader(s);
    Bytes user = UserData("encoder");
    // The stream's header part as the parser stores it. The native type carries all of it, the
    // MPEG-1 type only the sequence header without the user data.
    Bytes stored = Concat({header, user});
    ASSERT_EQ(0, ParseBytes(&parser, Concat({stored, Gop(), Picture(1)})));
    ASSERT_EQ(1u, host.videoFormats.size());
    const MediaType& native = host.videoFormats[0].mt;
    const MPEG2VIDEOINFO* vi = Mpeg2Info(native);
    ASSERT_TRUE(vi);
    // No profile or level in the stream: Main profile, Main level.
    EXPECT_EQ(2u, vi->dwProfile);
    EXPECT_EQ(2u, vi->dwLevel);
    EXPECT_EQ(stored.size(), vi->cbSequenceHeader);
    // 352 x 240 with pels 10000:11250 is shown 352 x 270.
    EXPECT_NEAR(352.0 / 270.0, (double)vi->hdr.dwPictAspectRatioX / vi->hdr.dwPictAspectRatioY, 1e-3);

    MediaType out;
    ASSERT_EQ(S_OK, parser.GetMediaType(&native, 0, &out));
    EXPECT_EQ(MEDIATYPE_Video, out.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG1Payload, out.subtype);
    EXPECT_EQ(FORMAT_MPEGVideo, out.formattype);
    EXPECT_TRUE(out.bTemporalCompression);
    // The smaller size proves that the user data was cut off and not just left out of the stated
    // length.
    ASSERT_EQ(MPEG1VIDEOINFO_MIN_SIZE + header.size(), out.cbFormat);
    const MPEG1VIDEOINFO* m1 = (const MPEG1VIDEOINFO*)out.pbFormat;
    EXPECT_EQ(header.size(), m1->cbSequenceHeader);
    EXPECT_EQ(0, memcmp(m1->bSequenceHeader, header.data(), header.size()));
    EXPECT_EQ(352, m1->hdr.bmiHeader.biWidth);
    EXPECT_EQ(240, m1->hdr.bmiHeader.biHeight);
    EXPECT_EQ(vi->hdr.AvgTimePerFrame, m1->hdr.AvgTimePerFrame);
    // 2875 * 400 = 1150000.
    EXPECT_EQ(1150000u, m1->hdr.dwBitRate);

    ASSERT_EQ(S_OK, parser.GetMediaType(&native, 1, &out));
    EXPECT_TRUE(out == native);
    // The MPEG-1 entry in front moves the others up by one: native is 1, VideoInfo is 2, and the
    // end comes at 3. A negative index is answered like one past the end.
    ASSERT_EQ(S_OK, parser.GetMediaType(&native, 2, &out));
    EXPECT_EQ(FORMAT_VideoInfo, out.formattype);
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&native, 3, &out));
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&native, -1, &out));

    // A block whose stated header length exceeds it is read no further.
    MediaType cut(native);
    ((MPEG2VIDEOINFO*)cut.pbFormat)->cbSequenceHeader = 100000;
    // The stated 100000 bytes are far more than the block holds. The reader has to limit itself to
    // cbFormat, and still finds the sequence header at the front.
    ASSERT_EQ(S_OK, parser.GetMediaType(&cut, 0, &out));
    EXPECT_EQ(header.size(), ((const MPEG1VIDEOINFO*)out.pbFormat)->cbSequenceHeader);
}

// ---------------------------------------------------------------------------
// Frames

TEST(ParseMPEG2, KeyFramesAndSyncPoints)
{
    FakeParserHost host;
    CParseMPEG2 parser(&host);
    struct Case
    {
        const char* name;
        Bytes bytes;
        // Expected from IsKeyFrame and IsKeyPicture alike: 1 for a key frame, 2 for another
        // picture, -1 when neither is found.
        int key;
        // Expected from CheckSyncPoint: 0 when the bytes hold a place to start from, else 2. It
        // searches further than the key test: a picture followed by a GOP is no key frame, but the
        // GOP behind it is still a sync point.
        int sync;
    } cases[] = {
        {"sequence header", Concat({Mpeg2Start(), Gop(), Picture(1)}), 1, 0},
        {"GOP", Concat({Gop(), Picture(1)}), 1, 0},
        {"user data, then a picture", Concat({UserData("x"), Picture(2)}), 2, 2},
        {"picture, then a GOP", Concat({Picture(3), Gop()}), 2, 0},
        {"slices only", Concat({StartCode(0x01), Bytes(9, 0x70)}), -1, 2},
        {"no start code", Bytes(16, 0x70), -1, 2},
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.bytes);
        EXPECT_EQ(c.key, parser.IsKeyFrame(g.data(), g.data() + g.size())) << c.name;
        EXPECT_EQ(c.key, parser.IsKeyPicture(g.data(), g.data() + g.size())) << c.name;
        EXPECT_EQ(c.sync, parser.CheckSyncPoint(g.data(), g.size())) << c.name;
    }
    EXPECT_EQ(-1, parser.IsKeyFrame(nullptr, nullptr));
}

TEST(ParseMPEG2, SplitsPictures)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    // The frame rate comes from this parse; the durations below depend on it, although the frames
    // are taken from a separate buffer.
    ASSERT_EQ(0, ParseBytes(&parser, Concat({Mpeg2Start(), Gop(), Picture(1)})));
    // Header, GOP and I picture; then P; then B.
    Bytes i = Concat({Mpeg2Start(), Gop(), Picture(1)});
    Bytes p = Picture(2, 77);
    CBuffer buffer;
    Bytes all = Concat({i, p, Picture(3)});
    buffer.Set(all.data(), (int)all.size());
    LONG size, duration;
    BOOL key;
    // Each success removes the frame from the front of the buffer, so the next call starts at the
    // following one. The start code after a picture ends it, here that of the P picture.
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)i.size(), size);
    // 90000 / 25 = 3600 ticks.
    EXPECT_EQ(3600, duration);
    EXPECT_TRUE(key);
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)p.size(), size);
    EXPECT_FALSE(key);
    // The last picture has no end yet.
    EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // The unfinished picture stays in the buffer untouched, so bytes that arrive later can
    // complete it.
    EXPECT_EQ(Picture(3), Bytes(buffer.m_pData, buffer.m_pData + buffer.m_nUsed));

    // A sequence end closes the last picture; a new sequence after it begins
    // a key frame that carries the end code in front.
    Bytes end = StartCode(0xB7);
    // The order matters: the end code comes between a picture and a new sequence, so it closes the
    // one and is counted with the other.
    all = Concat({Picture(3), end, i, p});
    buffer.Set(all.data(), (int)all.size());
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)Picture(3).size(), size);
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // The 4 bytes of the end code plus the whole new start. Counting them here keeps the frame
    // sizes adding up to the stream's length.
    EXPECT_EQ((LONG)(end.size() + i.size()), size);
    EXPECT_TRUE(key);
    all = Concat({p, end});
    buffer.Set(all.data(), (int)all.size());
    ASSERT_EQ(0, parser.GetNextFrame(&size, &duration, &key, &buffer));
    EXPECT_EQ((LONG)p.size(), size);
    EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // The end code alone isn't a frame; it waits for the sequence that may follow.
    EXPECT_EQ(4, buffer.m_nUsed);

    // Headers without a picture after them make no frame.
    all = Concat({Mpeg2Start(), Gop()});
    buffer.Set(all.data(), (int)all.size());
    EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
    // An empty buffer gets the same answer as an unfinished frame.
    buffer.Clear();
    EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
}

TEST(ParseMPEG2, DurationsDoNotDependOnHowBytesArrive)
{
    // Four pictures to a group, with the sequence header repeated in each, so headers also arrive
    // in mid-stream.
    Bytes gop = Concat({Mpeg2Start(), Gop(), Picture(1), Picture(3), Picture(3), Picture(2)});
    Bytes stream = Concat({gop, gop, gop, Picture(2)});
    const int frames = 3 * 4;  // the last picture is never ended
    // Small chunks split start codes, which the measuring has to put together across calls. The
    // total must be 12 * 3600 = 43200 for each size.
    for (size_t chunk : {(size_t)1, (size_t)2, (size_t)5, (size_t)64, stream.size()}) {
        FakeParserHost host;
        ParserDrive drive(VIDEO_MPEG2, &host);
        drive.FeedChunks(stream, chunk);
        EXPECT_EQ(stream, drive.delivered) << chunk;
        EXPECT_EQ(frames * 3600LL, drive.duration) << chunk;
    }
}

TEST(ParseMPEG2, FrameBufferDropsWhatCannotBeAPicture)
{
    FakeParserHost host;
    TestMPEG2 parser(&host);
    Bytes start = Concat({Mpeg2Start(), Gop(), Picture(1)});
    ASSERT_EQ(0, ParseBytes(&parser, start));
    LONGLONG d = 0;
    // Leaves the first picture pending in the frame buffer, since nothing after it ends it yet.
    ASSERT_EQ(0, parser.GetDuration(&d, start.data(), (LONG)start.size(), -1));
    // One megabyte without a zero byte, so no start code can end the pending picture.
    Bytes junk(1 << 20, 0x6B);
    // Nine megabytes in total, more than the 8 that the check below allows, so the buffer can pass
    // only if it was emptied on the way.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(0, parser.GetDuration(&d, junk.data(), (LONG)junk.size(), -1));
    EXPECT_LT(parser.FrameBuffer().m_nUsed, 8 << 20);
    // Pictures after the junk are measured again.
    Bytes pictures = Concat({Picture(2), Picture(2), Picture(2)});
    ASSERT_EQ(0, parser.GetDuration(&d, pictures.data(), (LONG)pictures.size(), -1));
    // Three pictures arrive and two are measured, the third having no end. A third duration would
    // mean that the old picture had survived the junk.
    EXPECT_EQ(2 * 3600, d);
}

}  // namespace
