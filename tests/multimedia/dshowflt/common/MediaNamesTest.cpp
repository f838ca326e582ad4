/*
 * Checks the texts that the name functions give for GUIDs, format types, major types, subtypes and
 * time formats, then a time-stamped file name and a reference count helper. The specialised name
 * functions are compared with GuidName for GUIDs outside their own set, so the fallback to its
 * text is tested too. GuidName hands out results from a ring of buffers, so the number of calls
 * between getting a text and reading it matters.
 */
#include "MediaNames.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <gtest/gtest.h>
#include <strmif.h>
#include <uuids.h>
#include <string>

namespace {

TEST(MediaNames, GuidNames)
{
    EXPECT_STREQ("GUID_NULL", GuidName(GUID_NULL));
    EXPECT_STREQ("MEDIASUBTYPE_UDPStream", GuidName(MEDIASUBTYPE_UDPStream));
    EXPECT_STREQ("{E436EB7D-524F-11CE-9F53-0020AF0BA770}", GuidName(MEDIASUBTYPE_RGB24));
    // Four results of the ring stay valid together.
    const GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const GUID b = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    // The four pointers are read only after the last call, so a ring with fewer slots would show a
    // later text in n1.
    const char* n1 = GuidName(a);
    const char* n2 = GuidName(b);
    const char* n3 = GuidName(MEDIASUBTYPE_RGB8);
    const char* n4 = GuidName(FORMAT_VideoInfo);
    EXPECT_STREQ("{00000001-0002-0003-0405-060708090A0B}", n1);
    EXPECT_STREQ("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", n2);
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, whatever the GUID's value.
    EXPECT_EQ(38u, strlen(n2));
    EXPECT_STRNE(n3, n4);
}

TEST(MediaNames, FormatAndMajorTypes)
{
    struct Case
    {
        const GUID* guid;
        const char* name;
    } formats[] = {
        {&FORMAT_VideoInfo, "FORMAT_VideoInfo"},
        {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},
        {&FORMAT_WaveFormatEx, "FORMAT_WaveFormatEx"},
        {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
        {&FORMAT_MPEG2Audio, "FORMAT_MPEG2Audio"},
        {&FORMAT_DVD_LPCMAudio, "FORMAT_DVD_LPCMAudio"},
        {&FORMAT_DolbyAC3, "FORMAT_DolbyAC3"},
        {&FORMAT_DvInfo, "FORMAT_DvInfo"},
        {&FORMAT_None, "FORMAT_None"},
        {&FORMAT_MPEGVideo, "FORMAT_MPEGVideo"},
        {&FORMAT_QGRYVideoInfo, "FORMAT_QGRYVideoInfo"},
        {&FORMAT_MPEGStreams, "FORMAT_MPEGStreams"},
    };
    for (const Case& c : formats)
        EXPECT_STREQ(c.name, FormatTypeName(*c.guid));
    EXPECT_STREQ("GUID_NULL", FormatTypeName(GUID_NULL));
    // Both texts are alive in one expression, so the fallback may not overwrite the result of the
    // first call.
    EXPECT_STREQ(GuidName(MEDIATYPE_Video), FormatTypeName(MEDIATYPE_Video));

    Case majors[] = {
        {&MEDIATYPE_Video, "MEDIATYPE_Video"},
        {&MEDIATYPE_Audio, "MEDIATYPE_Audio"},
        {&MEDIATYPE_Text, "MEDIATYPE_Text"},
        {&MEDIATYPE_Midi, "MEDIATYPE_Midi"},
        {&MEDIATYPE_Stream, "MEDIATYPE_Stream"},
        {&MEDIATYPE_Interleaved, "MEDIATYPE_Interleaved"},
        {&MEDIATYPE_File, "MEDIATYPE_File"},
        {&MEDIATYPE_ScriptCommand, "MEDIATYPE_ScriptCommand"},
        {&MEDIATYPE_AUXLine21Data, "MEDIATYPE_AUXLine21Data"},
        {&MEDIATYPE_DTVCCData, "MEDIATYPE_DTVCCData"},
        {&MEDIATYPE_MPEG2_PES, "MEDIATYPE_MPEG2_PES"},
    };
    for (const Case& c : majors)
        EXPECT_STREQ(c.name, MajorTypeName(*c.guid));
    EXPECT_STREQ(GuidName(FORMAT_VideoInfo), MajorTypeName(FORMAT_VideoInfo));
}

TEST(MediaNames, Subtypes)
{
    // The number is the FOURCC read as a little-endian DWORD: the bytes 59 55 59 32 spell YUY2, so
    // its hex form shows them in reverse.
    EXPECT_STREQ("0x32595559 (YUY2)", SubtypeName(MEDIASUBTYPE_YUY2));
    EXPECT_STREQ("0x34363268 (h264)", SubtypeName(MEDIASUBTYPE_h264));
    // The small BI_ compression constants are not four characters, so they are expected by name.
    EXPECT_STREQ("RLE8", SubtypeName(FourccSubtype(BI_RLE8)));
    EXPECT_STREQ("RLE4", SubtypeName(FourccSubtype(BI_RLE4)));
    EXPECT_STREQ("BITFIELDS", SubtypeName(FourccSubtype(BI_BITFIELDS)));
    EXPECT_STREQ("JPEG", SubtypeName(FourccSubtype(BI_JPEG)));
    EXPECT_STREQ("MEDIASUBTYPE_0x55", SubtypeName(FourccSubtype(0x55)));
    EXPECT_STREQ("MEDIASUBTYPE_0x2000", SubtypeName(FourccSubtype(0x2000)));
    // The RGB24 GUID is not built from a FOURCC, so its first field must not be printed as one.
    EXPECT_STREQ(GuidName(MEDIASUBTYPE_RGB24), SubtypeName(MEDIASUBTYPE_RGB24));
    EXPECT_STREQ("GUID_NULL", SubtypeName(GUID_NULL));
}

TEST(MediaNames, TimeFormats)
{
    EXPECT_STREQ("Time", TimeFormatName(&TIME_FORMAT_MEDIA_TIME));
    EXPECT_STREQ("Frame", TimeFormatName(&TIME_FORMAT_FRAME));
    EXPECT_STREQ("Byte", TimeFormatName(&TIME_FORMAT_BYTE));
    EXPECT_STREQ("Sample", TimeFormatName(&TIME_FORMAT_SAMPLE));
    EXPECT_STREQ("Field", TimeFormatName(&TIME_FORMAT_FIELD));
    EXPECT_STREQ("None", TimeFormatName(&TIME_FORMAT_NONE));
    EXPECT_STREQ("Absolute time", TimeFormatName(&TIME_FORMAT_ABSOLUTE_TIME));
    EXPECT_STREQ("(NULL)", TimeFormatName(nullptr));
    EXPECT_STREQ(GuidName(MEDIATYPE_Audio), TimeFormatName(&MEDIATYPE_Audio));
}

TEST(MediaNames, TimeStampedName)
{
    std::string name = TimeStampedName("grab_", ".bmp");
    // Asserted because substr(17) below throws on a name shorter than 17 characters. The stamp
    // fills indices 5 to 16 in the shape dd_dd_dd_ddd, which is 12 characters.
    ASSERT_EQ(5u + 12u + 4u, name.size()) << name;
    EXPECT_EQ("grab_", name.substr(0, 5));
    EXPECT_EQ(".bmp", name.substr(17));
    for (size_t i : {5, 6, 8, 9, 11, 12, 14, 15, 16})
        EXPECT_TRUE(isdigit((unsigned char)name[i])) << name;
    EXPECT_EQ('_', name[7]);
    EXPECT_EQ('_', name[10]);
    EXPECT_EQ('_', name[13]);
    EXPECT_EQ(12u, strlen(TimeStampedName(nullptr, nullptr)));
    // A long prefix is cut to the buffer.
    std::string longPrefix(400, 'p');
    // 259 characters and the terminating zero fill 260 bytes.
    EXPECT_EQ(259u, strlen(TimeStampedName(longPrefix.c_str(), ".x")));
}

// Starts at three references and does not delete itself at zero, so it can live on the stack.
class Counted : public IUnknown
{
public:
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    ULONG m_nRefs = 3;
};

TEST(MediaNames, ObjectRefCount)
{
    Counted c;
    // The result includes the reference the helper takes for itself, 3 + 1 = 4; the next check
    // shows that it was given back.
    EXPECT_EQ(4u, ObjectRefCount(&c));
    EXPECT_EQ(3u, c.m_nRefs);
    EXPECT_EQ(0u, ObjectRefCount(nullptr));
}

}  // namespace
