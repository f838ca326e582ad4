/*
 * Checks the functions that turn stream ids, stream type codes, file types and registration bytes
 * into a stream kind, the kind's printable name, and the test that admits an input's media type.
 * Each function is called directly with constants and its result compared, with no demultiplexer,
 * file or state shared between tests, so they can run in any order. The tables favour the edges of
 * each range and the codes just outside it, where a changed mapping shows first.
 */
#include "FileDetection.h"
#include "StreamKindMapping.h"

#include <gtest/gtest.h>
#include <uuids.h>

namespace {

// Both ends of the audio range (0x1C0, 0x1DF) and of the video range (0x1E0, 0x1EF) are pinned,
// with 0x1BF and 0x1F0 just outside. 0xE0 and 0x2E0 share their low byte with 0x1E0 yet stay
// unknown, so the whole code has to be compared, not just its last byte.
TEST(StreamIdToKind, MapsTheStreamIdRanges)
{
    const struct
    {
        DWORD code;
        int kind;
    } cases[] = {
        {0x1BA, MPEG_START_PACK_CODE}, {0x1BB, MPEG_STREAM_UNKNOWN}, {0x1BD, PRIVATE_1},
        {0x1BE, MPEG_STREAM_UNKNOWN},  {0x1BF, MPEG_STREAM_UNKNOWN}, {0x1C0, AUDIO_MPEG1},
        {0x1DF, AUDIO_MPEG1},          {0x1E0, VIDEO_MPEG1},         {0x1EF, VIDEO_MPEG1},
        {0x1F0, MPEG_STREAM_UNKNOWN},  {0xE0, MPEG_STREAM_UNKNOWN},  {0x2E0, MPEG_STREAM_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind, StreamIdToKind(c.code)) << std::hex << c.code;
}

// Several codes may share a kind, as 0x24 and 0x25 do, so a kind can't be turned back into its
// code. The type is a signed int, and -1 must give unknown like any unlisted code.
TEST(StreamTypeToKind, MapsTheStreamTypeCodes)
{
    const struct
    {
        int type;
        int kind;
    } cases[] = {
        {0x01, VIDEO_MPEG1},         {0x02, VIDEO_MPEG2},         {0x03, AUDIO_MPEG1},
        {0x04, AUDIO_MPEG1},         {0x0F, AUDIO_AAC},           {0x11, AUDIO_AAC},
        {0x10, VIDEO_MPEG4},         {0x12, MPEG4_STREAM_PES},    {0x13, MPEG4_STREAM_SECTIONS},
        {0x1A, VIDEO_MPEG2_IPMP},    {0x1B, VIDEO_H264},          {0x24, VIDEO_H265},
        {0x25, VIDEO_H265},          {0x80, PRIVATE_STREAM_0x80}, {0x81, AUDIO_AC3_NO_HEADER},
        {0x00, MPEG_STREAM_UNKNOWN}, {0x06, MPEG_STREAM_UNKNOWN}, {0x26, MPEG_STREAM_UNKNOWN},
        {0x82, MPEG_STREAM_UNKNOWN}, {-1, MPEG_STREAM_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind, StreamTypeToKind(c.type)) << std::hex << c.type;
}

// A container gives -1, while an undecided file gives MPEG_STREAM_UNKNOWN. The value 10 has no
// kind but still counts as elementary, so a TRUE there doesn't promise a usable kind.
TEST(FileTypeToKind, GivesTheSinglePinOfAnElementaryFile)
{
    const struct
    {
        int fileType;
        int kind;
        int streamType;
        BOOL elementary;
    } cases[] = {
        {FILETYPE_UNDECIDED, MPEG_STREAM_UNKNOWN, 0, TRUE},
        {FILETYPE_TS192, -1, 0, FALSE},
        {FILETYPE_TS188, -1, 0, FALSE},
        {FILETYPE_H264, VIDEO_H264, 0x1B, TRUE},
        {FILETYPE_H265, VIDEO_H265, 0x24, TRUE},
        {FILETYPE_MPEG_VIDEO, VIDEO_MPEG2, 0x02, TRUE},
        {FILETYPE_MPEG_AUDIO, AUDIO_MPEG1, 0x03, TRUE},
        {FILETYPE_PROGRAM, -1, 0, FALSE},
        {FILETYPE_MPEG4, VIDEO_MPEG4, 0x10, TRUE},
        {FILETYPE_AC3, AUDIO_AC3_NO_HEADER, 0x81, TRUE},
        {FILETYPE_AMR, AUDIO_AMR, 0x2000, TRUE},
        {10, -1, 0, TRUE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kind, FileTypeToKind(c.fileType)) << c.fileType;
        EXPECT_EQ(c.streamType, FileTypeToStreamType(c.fileType)) << c.fileType;
        EXPECT_EQ(c.elementary, IsElementaryFileType(c.fileType)) << c.fileType;
    }
}

// Values outside the named kinds, here -3 and 26, give "?" rather than a null pointer, so the
// result can be printed directly.
TEST(StreamKindName, HasOneNamePerKind)
{
    EXPECT_STREQ("MPEG_START_PACK_CODE", StreamKindName(MPEG_START_PACK_CODE));
    EXPECT_STREQ("MPEG_STREAM_UNKNOWN", StreamKindName(MPEG_STREAM_UNKNOWN));
    EXPECT_STREQ("VIDEO_MPEG2", StreamKindName(VIDEO_MPEG2));
    EXPECT_STREQ("AUDIO_LPCM_WITH_HEADER", StreamKindName(AUDIO_LPCM_WITH_HEADER));
    EXPECT_STREQ("PRIVATE_STREAM_0x80", StreamKindName(PRIVATE_STREAM_0x80));
    EXPECT_STREQ("MPEG4_STREAM_SECTIONS", StreamKindName(MPEG4_STREAM_SECTIONS));
    EXPECT_STREQ("?", StreamKindName(-3));
    EXPECT_STREQ("?", StreamKindName(26));
}

// The length argument decides how much of the tag counts: "VESKLPCM" refines at 8 bytes but not at
// 7. Bytes after a complete tag do no harm, as the trailing x shows. A kind that is already
// specific, such as VIDEO_MPEG2, is returned unchanged.
TEST(RefineKindByRegistration, RefinesOnlyPrivatePesAnd26)
{
    const BYTE klva[] = {'K', 'L', 'V', 'A'};
    const BYTE veskAc3[] = {'V', 'E', 'S', 'K', 'A', 'C', '-', '3'};
    const BYTE ac3[] = {'A', 'C', '-', '3', 'x'};
    const BYTE lpcm[] = {'V', 'E', 'S', 'K', 'L', 'P', 'C', 'M'};
    const BYTE hevc[] = {'H', 'E', 'V', 'C'};
    EXPECT_EQ(PRIVATE_KLVA, RefineKindByRegistration(PRIVATE_PES, klva, 4));
    EXPECT_EQ(AUDIO_AC3_WITH_HEADER, RefineKindByRegistration(PRIVATE_PES, veskAc3, 8));
    EXPECT_EQ(AUDIO_AC3_WITH_HEADER, RefineKindByRegistration(26, ac3, 5));
    EXPECT_EQ(AUDIO_LPCM_WITH_HEADER, RefineKindByRegistration(PRIVATE_PES, lpcm, 8));
    EXPECT_EQ(PRIVATE_PES, RefineKindByRegistration(PRIVATE_PES, lpcm, 7));
    EXPECT_EQ(VIDEO_H265, RefineKindByRegistration(26, hevc, 4));
    EXPECT_EQ(PRIVATE_PES, RefineKindByRegistration(PRIVATE_PES, hevc, 2));
    EXPECT_EQ(PRIVATE_PES, RefineKindByRegistration(PRIVATE_PES, klva, 3));
    EXPECT_EQ(VIDEO_MPEG2, RefineKindByRegistration(VIDEO_MPEG2, hevc, 4));
}

// The two arguments aren't interchangeable: the transport GUID passes as the major type but is
// refused as the subtype of a stream. A pair of zero GUIDs is accepted.
TEST(CheckInputMediaType, AcceptsStreamsOfTheMpegSubtypes)
{
    // FOURCC "QRAW".
    const GUID qraw = {0x57415251, 0, 0x10, {0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71}};
    const GUID private1 = {0x5fe31118, 0x25fb, 0x4d77, {0xbc, 0x62, 0x3d, 0x9c, 0xc3, 0x2b, 0xbe, 0x67}};
    EXPECT_EQ(S_OK, CheckInputMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM));
    EXPECT_EQ(S_OK, CheckInputMediaType(GUID(), GUID()));
    EXPECT_EQ(S_OK, CheckInputMediaType(MEDIASUBTYPE_MPEG2_TRANSPORT, MEDIASUBTYPE_MPEG1System));
    EXPECT_EQ(S_OK, CheckInputMediaType(MEDIATYPE_Stream, qraw));
    EXPECT_EQ(S_OK, CheckInputMediaType(MEDIATYPE_Stream, private1));
    EXPECT_EQ(S_FALSE, CheckInputMediaType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Video));
    EXPECT_EQ(S_FALSE, CheckInputMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT));
}

}  // namespace
