/*
 * Feeds elementary files, random bytes and a program stream to the unknown-kind parser in chunks,
 * and checks what it collects and which kind it names to its host. Through ParseCopy, a result of
 * 2 means it is still collecting and 10 that the host has been told a kind; until then the host's
 * currentKind stays -1. Later tests run the swap to the named kind's parser through ParserDrive,
 * against an MPEG-2 parser used from the start, and check which kinds the factory has a parser
 * for.
 */
#include "CParseMPEG2.h"
#include "CParseMPEG4Descriptors.h"
#include "CParseUnknown.h"
#include "DetectionInputs.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "ParserDrive.h"
#include "ParserFactory.h"
#include "StreamKind.h"
#include "StreamSniffer.h"
#include <gtest/gtest.h>
#include <cstring>
#include <memory>

namespace {

typedef std::vector<BYTE> Bytes;

// The static copy keeps the chunk alive after the call, since the pointer handed back through data
// may point into it; the next call overwrites it. An empty chunk goes in as a null pointer with
// length 0.
int ParseCopy(CBaseParse* parser, const Bytes& bytes, BYTE** data = nullptr, LONG* length = nullptr)
{
    static Bytes keep;
    keep = bytes;
    BYTE* p = keep.empty() ? nullptr : keep.data();
    LONG n = (LONG)keep.size();
    LONG sub = -1;
    int r = parser->Parse(&p, &n, &sub);
    if (data)
        *data = p;
    if (length)
        *length = n;
    return r;
}

TEST(ParseUnknown, CollectsUntilTheSnifferNamesTheCoding)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mpeg2.m2v", &file));
    FakeParserHost host;
    CParseUnknown parser(&host);
    // 4095 bytes are not enough to ask; the next byte is.
    BYTE* data;
    LONG n;
    EXPECT_EQ(2, ParseCopy(&parser, Bytes(file.begin(), file.begin() + 4000)));
    // Chunks add up: 4000 + 95 = 4095. The pointer and length that come back describe the parser's
    // whole collection, not the 95 bytes just passed.
    EXPECT_EQ(2, ParseCopy(&parser, Bytes(file.begin() + 4000, file.begin() + 4095), &data, &n));
    EXPECT_EQ(-1, host.currentKind);
    EXPECT_EQ(parser.m_pData, data);
    EXPECT_EQ(4095, n);
    EXPECT_EQ(10, ParseCopy(&parser, Bytes(file.begin() + 4095, file.begin() + 4096), &data, &n));
    EXPECT_EQ(VIDEO_MPEG2, host.currentKind);
    // The whole collection is handed back for the replacing parser.
    ASSERT_EQ(4096, n);
    EXPECT_EQ(0, memcmp(data, file.data(), 4096));
}

TEST(ParseUnknown, KindOfEachElementaryFile)
{
    // MPEG-1 video is expected under the MPEG-2 kind; the sniffing does not tell the two apart
    // here.
    struct Case
    {
        const char* name;
        int kind;
    } cases[] = {
        {"es_mpeg1.m1v", VIDEO_MPEG2},       {"es_mpeg2_169.m2v", VIDEO_MPEG2}, {"es_h264.h264", VIDEO_H264},
        {"es_hevc.hevc", VIDEO_H265},        {"es_mpeg4.m4v", VIDEO_MPEG4},     {"es_mp2.mp2", AUDIO_MPEG1},
        {"es_ac3.ac3", AUDIO_AC3_NO_HEADER},
    };
    for (const Case& c : cases) {
        Bytes file;
        ASSERT_TRUE(fixtures::Read(c.name, &file)) << c.name;
        FakeParserHost host;
        CParseUnknown parser(&host);
        int r = 2;
        // Stops at the first result other than 2, so nothing is fed after the kind is named. A
        // file that runs out while r is still 2 fails the check for 10 below.
        for (size_t at = 0; at < file.size() && r == 2; at += 1000)
            r = ParseCopy(&parser, Bytes(file.begin() + at, file.begin() + std::min(at + 1000, file.size())));
        EXPECT_EQ(10, r) << c.name;
        EXPECT_EQ(c.kind, host.currentKind) << c.name;
    }
}

// Random bytes that the sniffer takes for audio (by their sync-word pairs)
// are collected on, never named: no run of frames.
TEST(ParseUnknown, RandomBytesAreNoAudio)
{
    int guesses = 0;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        Bytes bytes = detection::RandomBytes(seed, 300000);
        int code = DetectStreamType(bytes.data(), (int)bytes.size(), nullptr);
        guesses += (code == SNIFF_MPEG_AUDIO || code == SNIFF_AC3) ? 1 : 0;
        FakeParserHost host;
        CParseUnknown parser(&host);
        // 300000 is a multiple of 10000, so the chunk end needs no clipping; another size would
        // need the std::min used for the files above.
        for (size_t at = 0; at < bytes.size(); at += 10000)
            EXPECT_EQ(2, ParseCopy(&parser, Bytes(bytes.begin() + at, bytes.begin() + at + 10000))) << seed;
        EXPECT_EQ(-1, host.currentKind) << seed;
    }
    // At least four of the six seeds must fool the sniffer, or the loop would not show that the
    // parser holds out against a wrong audio guess.
    EXPECT_GT(guesses, 3);
}

TEST(ParseUnknown, AProgramStreamIsNoKind)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &file));
    FakeParserHost host;
    CParseUnknown parser(&host);
    for (size_t at = 0; at < 3 * 8192; at += 8192)
        EXPECT_EQ(2, ParseCopy(&parser, Bytes(file.begin() + at, file.begin() + at + 8192)));
    EXPECT_EQ(-1, host.currentKind);
    // All 24576 bytes are still held: finding no kind does not make the parser drop what it
    // collected.
    EXPECT_EQ(3 * 8192, parser.m_nUsed);
}

TEST(ParseUnknown, OtherOperations)
{
    FakeParserHost host;
    CParseUnknown parser(&host);
    VideoStreamInfo info;
    const BYTE b[4] = {0, 0, 1, 0xB3};
    EXPECT_EQ(E_NOTIMPL, parser.ParseSequenceHeader(&info, b, 4));
    EXPECT_EQ(E_NOTIMPL, parser.SetVideoInfo(&info, b, 4));
    EXPECT_EQ(0, parser.IsKeyFrame(b, b + 4));
    EXPECT_EQ(E_POINTER, parser.Parse(nullptr, nullptr, nullptr));
}

// The unknown parser's replacement, as the pin makes it, gives what the
// MPEG-2 parser gives on its own.
TEST(ParseUnknown, ReplacedByTheParserOfTheKind)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_mpeg2.m2v", &file));
    FakeParserHost direct;
    ParserDrive reference(VIDEO_MPEG2, &direct);
    reference.FeedChunks(file, 1024);
    // Sizes 1 and 7 split start codes and creep up to the 4096 bytes needed for sniffing, while
    // 8192 passes that mark in the first chunk. The outcome must not depend on the chunking.
    for (size_t chunk : {1, 7, 1024, 8192}) {
        FakeParserHost host;
        ParserDrive drive(MPEG_STREAM_UNKNOWN, &host);
        drive.FeedChunks(file, chunk);
        EXPECT_EQ(1, drive.replacements) << chunk;
        EXPECT_EQ(0, drive.failures) << chunk;
        EXPECT_TRUE(drive.rangesInside) << chunk;
        EXPECT_TRUE(file == drive.delivered) << chunk;
        EXPECT_EQ(reference.duration, drive.duration) << chunk;
        // Has to be an ASSERT, as the next line reads element 0.
        ASSERT_EQ(1u, host.videoFormats.size());
        EXPECT_TRUE(direct.videoFormats[0].mt == host.videoFormats[0].mt) << chunk;
    }
}

TEST(ParserFactory, ParserOfEachKind)
{
    FakeParserHost host;
    struct Case
    {
        int kind;
        bool parser;
    } cases[] = {
        {MPEG_STREAM_UNKNOWN, true},
        {VIDEO_MPEG2, true},
        {VIDEO_MPEG1, true},
        {MPEG4_STREAM_SECTIONS, true},
        {VIDEO_MPEG2_IPMP, false},
        {AUDIO_LPCM_NO_HEADER, false},
        {PRIVATE_2, false},
        {MPEG_START_PACK_CODE, false},
        {26, false},
        {1000, false},
    };
    for (const Case& c : cases) {
        // A non-null start value shows that the factory itself writes null for a kind without a
        // parser. The result is S_OK in that case too, so a caller has to test the pointer.
        CBaseParse* made = reinterpret_cast<CBaseParse*>(1);
        EXPECT_EQ(S_OK, CreateParserForKind(c.kind, FILETYPE_PROGRAM, &host, &made)) << c.kind;
        std::unique_ptr<CBaseParse> owned(made);
        EXPECT_EQ(c.parser, made != nullptr) << c.kind;
        if (!made)
            continue;
        EXPECT_EQ(CBaseParse::StateSearch, made->GetState());
        if (c.kind == MPEG_STREAM_UNKNOWN) {
            EXPECT_NE(nullptr, dynamic_cast<CParseUnknown*>(made));
        } else if (c.kind == MPEG4_STREAM_SECTIONS) {
            EXPECT_NE(nullptr, dynamic_cast<CParseMPEG4Descriptors*>(made));
        } else {
            // MPEG-1 and MPEG-2 video share one parser class.
            EXPECT_NE(nullptr, dynamic_cast<CParseMPEG2*>(made));
        }
    }
    EXPECT_EQ(E_POINTER, CreateParserForKind(VIDEO_MPEG2, FILETYPE_PROGRAM, &host, nullptr));
}

}  // namespace
