/*
 * Compares GUIDs built from a four-character code or an audio format tag, the predicate that
 * recognises that GUID form, and a few numeric constants with the values they must have.
 */
#include "MissingGuids.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <wmcodecdsp.h>  // its declarations must agree with ours

namespace {

TEST(MissingGuids, FourccSubtypes)
{
    // {34363268-0000-0010-8000-00AA00389B71}: "h264" with 'h' in the low byte.
    EXPECT_EQ(0x34363268u, MEDIASUBTYPE_h264.Data1);
    // 0x35 is '5', the last of the four characters, so it sits in the highest byte.
    EXPECT_EQ(0x35363268u, MEDIASUBTYPE_h265.Data1);
    EXPECT_EQ(MEDIASUBTYPE_YUY2, FourccSubtype(MakeFourcc('Y', 'U', 'Y', '2')));
    EXPECT_EQ(MEDIASUBTYPE_I420, FourccSubtype(MakeFourcc('I', '4', '2', '0')));
    EXPECT_EQ(MEDIASUBTYPE_PCM, FourccSubtype(1));
    EXPECT_EQ(MEDIASUBTYPE_MP3, FourccSubtype(0x0055));
    EXPECT_TRUE(IsFourccSubtype(MEDIASUBTYPE_P010));
    EXPECT_FALSE(IsFourccSubtype(MEDIASUBTYPE_MPEG2_VIDEO));
    EXPECT_FALSE(IsFourccSubtype(MEDIASUBTYPE_RGB24));
    EXPECT_EQ(MEDIASUBTYPE_H264, FourccSubtype(MakeFourcc('H', '2', '6', '4')));
    // Case counts: 'h' is 0x68 and 'H' is 0x48.
    EXPECT_NE(MEDIASUBTYPE_h264, MEDIASUBTYPE_H264);
    EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1, FourccSubtype(0x00FF));
    EXPECT_EQ((HRESULT)0x80050012, E_REBUILDNEEDED);
    EXPECT_EQ((HRESULT)0xC00D0807, ASF_E_BADMEDIATYPE);
    EXPECT_EQ(0x2000, WAVE_FORMAT_DOLBY_AC3);
}

}  // namespace
