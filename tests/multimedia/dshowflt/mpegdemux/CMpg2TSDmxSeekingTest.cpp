// The demultiplexer's side of the seeking interface: frames of the main
// video pin, the duration in each format, the window it hands out.
#include "StreamKindMapping.h"
#include "TestDmx.h"

#include <gtest/gtest.h>
#include <uuids.h>

namespace {

// DirectShow reference time counts in units of 100 ns, so ten million of them make one second.
const LONGLONG kSecond = 10000000;

// Writes the duration and the stream length straight into the members, so a test can give the
// demultiplexer a length without an input.
class SeekingDmx : public TestDmx
{
public:
    void SetDuration(LONGLONG duration, LONGLONG length)
    {
        m_rtRealDuration = duration;
        m_rtRealStreamLength = length;
    }
};

TEST(DmxSeeking, FramesOfTheMainVideoPin)
{
    struct Case
    {
        // Also in units of 100 ns: 400000 is 40 ms, so frame 25 starts at 25 * 400000 = 10000000,
        // one second.
        LONGLONG frameDuration;  // 0: no video pin
        LONGLONG frame, time;    // FrameToTime(frame) == time
        // TimeToFrame rounds to the nearest frame, halves upward: 199999 past the start of frame
        // 25 still gives 25, while 200000, exactly half of 400000, gives 26. MAX_INT64 passes
        // through both conversions unscaled.
        LONGLONG timeIn, frameOut;
        HRESULT hrTimeToFrame;
    };
    const Case cases[] = {
        {400000, 25, kSecond, kSecond + 199999, 25, S_OK},
        {400000, 0, 0, kSecond + 200000, 26, S_OK},
        {400000, MAX_INT64, MAX_INT64, MAX_INT64, MAX_INT64, S_OK},
        {0, 7, 7, 7, 7, E_NOTIMPL},
    };
    for (const Case& c : cases) {
        SeekingDmx dmx;
        if (c.frameDuration) {
            // The audio pin is added first and has another frame duration; if it were used, frame
            // 25 would come out as 6000000 instead of 10000000.
            FakePin* audio = dmx.AddFakePin(0x1C0, AUDIO_MPEG1, 3);
            audio->m_nMediaClass = PIN_CLASS_AUDIO;
            audio->m_nFrameDuration = 240000;
            dmx.AddFakePin(0x1E0, VIDEO_MPEG2, 2)->m_nFrameDuration = c.frameDuration;
        }
        LONGLONG v = -1;
        EXPECT_EQ(S_OK, dmx.FrameToTime(c.frame, &v)) << c.frame;
        EXPECT_EQ(c.time, v) << c.frame;
        // v still holds c.time here. Without a video pin the call answers E_NOTIMPL, and v must
        // read 7 all the same.
        EXPECT_EQ(c.hrTimeToFrame, dmx.TimeToFrame(c.timeIn, &v)) << c.timeIn;
        EXPECT_EQ(c.frameOut, v) << c.timeIn;
    }
}

// The duration in the current format; a positive duration never reads 0.
TEST(DmxSeeking, DurationInEachFormat)
{
    struct Case
    {
        const GUID* format;
        LONGLONG duration;
        // 80000000 / 400000 gives 200 frames. 100000 is a quarter of a frame and would round to 0,
        // so it is raised to 1. The byte format answers with the stream length and not with the
        // duration.
        LONGLONG expected;
    };
    const Case cases[] = {
        {&TIME_FORMAT_MEDIA_TIME, 8 * kSecond, 8 * kSecond},
        {&TIME_FORMAT_FRAME, 8 * kSecond, 200},
        {&TIME_FORMAT_FRAME, 100000, 1},  // shorter than a frame
        {&TIME_FORMAT_FRAME, 0, 0},
        {&TIME_FORMAT_BYTE, 8 * kSecond, 123456},
    };
    for (const Case& c : cases) {
        SeekingDmx dmx;
        dmx.AddFakePin(0x1E0, VIDEO_MPEG2, 2)->m_nFrameDuration = 400000;
        dmx.SetDuration(c.duration, 123456);
        ASSERT_EQ(S_OK, dmx.SetTimeFormat(c.format));
        // No row expects -1, so a call that leaves its output untouched fails the check.
        LONGLONG d = -1, stop = -1;
        EXPECT_EQ(S_OK, dmx.GetDuration(&d));
        EXPECT_EQ(c.expected, d) << c.duration;
        EXPECT_EQ(S_OK, dmx.GetStopPosition(&stop));
        // The stop is limited to a positive duration only.
        EXPECT_EQ(c.duration > 0 ? c.expected : MAX_INT64, stop) << c.duration;
    }
    SeekingDmx dmx;
    EXPECT_EQ(E_POINTER, dmx.GetDuration(nullptr));
    EXPECT_EQ(E_POINTER, dmx.GetStopPosition(nullptr));
    // Without a video pin a frame count cannot be given.
    dmx.SetDuration(kSecond, 1000);
    ASSERT_EQ(S_OK, dmx.SetTimeFormat(&TIME_FORMAT_FRAME));
    LONGLONG d = 0;
    EXPECT_EQ(E_NOTIMPL, dmx.GetDuration(&d));
    EXPECT_TRUE(dmx.CMpg2TSDmx::HasDuration(FALSE));
    EXPECT_TRUE(dmx.CMpg2TSDmx::HasDuration(TRUE));
    // The stream length of 1000 does not count here: with a duration of 0 the answer is FALSE.
    dmx.SetDuration(0, 1000);
    EXPECT_FALSE(dmx.CMpg2TSDmx::HasDuration(TRUE));
}

TEST(DmxSeeking, TheWindowHandedOut)
{
    SeekingDmx dmx;
    dmx.AddFakePin(0x1E0, VIDEO_MPEG2, 2)->m_nFrameDuration = 400000;
    dmx.SetDuration(10 * kSecond, 5000000);
    dmx.TakeDurationSnapshot();
    // The stop of 2 s lies before the start of 4 s. The call accepts this, and the correction
    // shows only in what GetSeekingInfo reports.
    ASSERT_EQ(S_OK, dmx.CSeeking::SetStartStopPosition(4 * kSecond, TRUE, 2 * kSecond, TRUE));
    LONGLONG start = 0, stop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double rate = 0;
    ASSERT_EQ(S_OK, dmx.CMpg2TSDmx::GetSeekingInfo(&start, &stop, &rate, &duration, &startOffset, &stopOffset));
    EXPECT_EQ(4 * kSecond, start);
    EXPECT_EQ(4 * kSecond, stop);  // a stop before the start is the start
    EXPECT_EQ(1.0, rate);
    EXPECT_EQ(10 * kSecond, duration);
    // A window given as time has no byte positions: the start offset is unset and the stop offset
    // is open.
    EXPECT_EQ(INVALIDPTS, startOffset);
    EXPECT_EQ(MAX_INT64, stopOffset);
    EXPECT_EQ(4 * kSecond, dmx.CMpg2TSDmx::GetStartTime());

    ASSERT_EQ(S_OK, dmx.SetTimeFormat(&TIME_FORMAT_BYTE));
    ASSERT_EQ(S_OK, dmx.CSeeking::SetStartStopPosition(1000, TRUE, 4000000, TRUE));
    ASSERT_EQ(S_OK, dmx.CMpg2TSDmx::GetSeekingInfo(&start, &stop, &rate, &duration, &startOffset, &stopOffset));
    // A window set in bytes is handed out through the two offsets instead.
    EXPECT_EQ(1000, startOffset);
    EXPECT_EQ(4000000, stopOffset);
    EXPECT_EQ(1000, dmx.CMpg2TSDmx::GetStartOffset());
    EXPECT_FALSE(dmx.CMpg2TSDmx::IsPlayingToEnd());
    // The stop at byte 4000000 lies short of the 5000000 byte length; InitPlaybackWindow drops
    // that limit.
    dmx.CMpg2TSDmx::InitPlaybackWindow();
    EXPECT_TRUE(dmx.CMpg2TSDmx::IsPlayingToEnd());
}

}  // namespace
