/*
 * Runs the seeking logic of CSeeking against a fake owner whose time, frame and byte conversions
 * are plain arithmetic, so every expected position can be worked out by hand. The fake logs the
 * repositionings, pin stops and pin restarts asked of it and answers with results a test presets.
 * Most tests walk a table and build a new fake for each row, so that no position, format or log
 * carries over. The order within a row matters: preset results and duration first, then the time
 * format, then the call, then the checks on the result, the stored fields and the logs. Media time
 * and frames can be selected only once SetDuration has supplied a duration; bytes need none.
 */
#include "CSeeking.h"

#include <gtest/gtest.h>
#include <uuids.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// A frame is 400000 units (25 fps) and a byte 1000 units; every call the
// seeking interface makes of its owner is recorded.
class FakeSeeking : public CSeeking
{
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        // COM expects a refused interface to leave null in the caller's pointer.
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because each fake is a local variable of its test: no Release may
    // destroy it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* p) override
    {
        // Taken first, so that the duration returned belongs to this call's snapshot and not to an
        // earlier one.
        TakeDurationSnapshot();
        *p = m_rtReportedDuration;
        return S_OK;
    }
    HRESULT UpdateCurrentPosition(BOOL bFlush) override
    {
        m_flushes.push_back(bFlush);
        // The start is copied at the moment of the call, which shows whether CSeeking had stored
        // the new start before it asked for the repositioning.
        m_starts.push_back(m_tStartTime.load());
        return m_hrUpdate;
    }
    // MAX_INT64 means no limit and passes through unchanged, as multiplying it by 400000 would
    // overflow. The time is written even when the preset result is a failure, so the result alone
    // tells the caller not to use it.
    HRESULT FrameToTime(LONGLONG frame, LONGLONG* time) override
    {
        *time = frame == MAX_INT64 ? MAX_INT64 : frame * 400000;
        return m_hrFrameToTime;
    }
    // Adding half a frame before the division rounds to the nearest frame: 3000000 units are 7.5
    // frames and give 8. The no-limit value is passed through, since the addition would overflow
    // it.
    HRESULT TimeToFrame(LONGLONG time, LONGLONG* frame) override
    {
        *frame = time == MAX_INT64 ? MAX_INT64 : (time + 200000) / 400000;
        return S_OK;
    }
    HRESULT TimeToByte(LONGLONG time, LONGLONG* offset) override
    {
        *offset = time / 1000;
        return m_hrTimeToByte;
    }
    HRESULT ByteToTime(LONGLONG offset, LONGLONG* time, BOOL bNearOk) override
    {
        m_nearOk.push_back(bNearOk);
        *time = offset * 1000;
        return m_hrByteToTime;
    }
    // The numbers are those of DirectShow's FILTER_STATE: 0 stopped, 1 paused, 2 running.
    int GetFilterState() override { return m_nState; }
    void StopPins(BOOL bFlush) override { m_stops.push_back(bFlush); }
    HRESULT RestartPins(BOOL bFlush) override
    {
        m_restarts.push_back(bFlush);
        return m_hrRestart;
    }

    // Both real values are stored before the one snapshot, so that duration and stream length are
    // taken over together.
    void SetDuration(LONGLONG duration, LONGLONG length)
    {
        m_rtRealDuration = duration;
        m_rtRealStreamLength = length;
        TakeDurationSnapshot();
    }
    // These read the stored fields directly, so a test can compare what CSeeking keeps with what
    // its interface reports, which may be limited or in another format.
    LONGLONG StartTime() const { return m_tStartTime; }
    LONGLONG RealStopTime() const { return m_tRealStopTime; }
    LONGLONG RealStopOffset() const { return m_tRealStopOffset; }
    LONGLONG ReportedStopTime() const { return m_tReportedStopTime; }
    LONGLONG StartFrame() const { return m_nStartFrame; }
    LONGLONG StopFrame() const { return m_nStopFrame; }
    LONGLONG StartOffset() const { return m_nStartOffset; }
    double Rate() const { return m_dRate; }

    int m_nState = 0;
    // Success unless a test presets something else; S_FALSE is used to see whether a positive
    // result is passed on, turned into an error or ignored.
    HRESULT m_hrUpdate = S_OK, m_hrRestart = S_OK, m_hrFrameToTime = S_OK, m_hrTimeToByte = S_OK, m_hrByteToTime = S_OK;
    std::vector<BOOL> m_flushes, m_stops, m_restarts, m_nearOk;
    std::vector<LONGLONG> m_starts;
};

const GUID kOtherFormat = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
const LONGLONG kSecond = 10000000;

// The format answers before and after a duration exists.
TEST(Seeking, FormatsBeforeAndAfterADuration)
{
    struct Case
    {
        const GUID* format;
        HRESULT supportedBefore, setBefore, supportedAfter, setAfter;
    };
    // Before a duration exists only bytes can be selected, since the other two known formats need
    // one. The unknown format is refused both times, and the two methods refuse differently:
    // S_FALSE from the query, E_FAIL from the setter.
    const Case cases[] = {
        {&TIME_FORMAT_MEDIA_TIME, S_FALSE, E_FAIL, S_OK, S_OK},
        {&TIME_FORMAT_FRAME, S_FALSE, E_FAIL, S_OK, S_OK},
        {&TIME_FORMAT_BYTE, S_OK, S_OK, S_OK, S_OK},
        {&kOtherFormat, S_FALSE, E_FAIL, S_FALSE, E_FAIL},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        const char* name = CSeeking::TimeFormatToText(c.format);
        GUID preferred;
        ASSERT_EQ(S_OK, s.QueryPreferredFormat(&preferred));
        EXPECT_TRUE(IsEqualGUID(TIME_FORMAT_BYTE, preferred));
        EXPECT_EQ(c.supportedBefore, s.IsFormatSupported(c.format)) << name;
        EXPECT_EQ(c.setBefore, s.SetTimeFormat(c.format)) << name;

        s.SetDuration(10 * kSecond, 1000000);
        ASSERT_EQ(S_OK, s.QueryPreferredFormat(&preferred));
        EXPECT_TRUE(IsEqualGUID(TIME_FORMAT_MEDIA_TIME, preferred));
        EXPECT_EQ(c.supportedAfter, s.IsFormatSupported(c.format)) << name;
        EXPECT_EQ(c.setAfter, s.SetTimeFormat(c.format)) << name;
        GUID current;
        ASSERT_EQ(S_OK, s.GetTimeFormat(&current));
        const GUID* expected = c.setAfter == S_OK ? c.format : &TIME_FORMAT_BYTE;
        // A format refused both times leaves the object in media time, the format it starts with
        // even though it could not be selected yet.
        if (c.setBefore != S_OK && c.setAfter != S_OK)
            expected = &TIME_FORMAT_MEDIA_TIME;
        EXPECT_TRUE(IsEqualGUID(*expected, current)) << name;
        EXPECT_EQ(S_OK, s.IsUsingTimeFormat(expected)) << name;
    }
    EXPECT_STREQ("TIME_FORMAT_FRAME", CSeeking::TimeFormatToText(&TIME_FORMAT_FRAME));
    EXPECT_STREQ("{12345678-0001-0002-0102-030405060708}", CSeeking::TimeFormatToText(&kOtherFormat));
}

// Covers the capability mask and the argument checks on an object that never got a duration.
TEST(Seeking, CapabilitiesAndNullPointers)
{
    struct Case
    {
        DWORD in, out;
        HRESULT hr;
    };
    // The caller's mask is cut down to the supported bits 0x3F and the result tells how much was
    // left: 0x7F loses one bit and gives S_FALSE, 0xC0 has no supported bit, so it becomes 0 and
    // gives E_FAIL.
    const Case cases[] = {
        {0x3F, 0x3F, S_OK}, {0x01, 0x01, S_OK}, {0x7F, 0x3F, S_FALSE}, {0xC0, 0, E_FAIL}, {0x100, 0, E_FAIL},
    };
    FakeSeeking s;
    for (const Case& c : cases) {
        DWORD caps = c.in;
        EXPECT_EQ(c.hr, s.CheckCapabilities(&caps)) << c.in;
        EXPECT_EQ(c.out, caps) << c.in;
    }
    DWORD caps = 0;
    EXPECT_EQ(S_OK, s.GetCapabilities(&caps));
    EXPECT_EQ(0x3Fu, caps);

    LONGLONG v = 0;
    double d = 0;
    GUID g;
    EXPECT_EQ(E_POINTER, s.GetCapabilities(nullptr));
    EXPECT_EQ(E_POINTER, s.CheckCapabilities(nullptr));
    EXPECT_EQ(E_POINTER, s.IsFormatSupported(nullptr));
    EXPECT_EQ(E_POINTER, s.QueryPreferredFormat(nullptr));
    EXPECT_EQ(E_POINTER, s.GetTimeFormat(nullptr));
    EXPECT_EQ(E_POINTER, s.IsUsingTimeFormat(nullptr));
    EXPECT_EQ(E_POINTER, s.SetTimeFormat(nullptr));
    EXPECT_EQ(E_POINTER, s.GetCurrentPosition(nullptr));
    EXPECT_EQ(E_POINTER, s.GetStopPosition(nullptr));
    EXPECT_EQ(E_POINTER, s.GetRate(nullptr));
    // Only the null target is at fault here: null formats are allowed and stand for the current
    // one.
    EXPECT_EQ(E_POINTER, s.ConvertTimeFormat(nullptr, nullptr, 5, nullptr));
    EXPECT_EQ(E_NOTIMPL, s.GetAvailable(&v, &v));
    EXPECT_EQ(E_NOTIMPL, s.GetPreroll(&v));
    EXPECT_EQ(S_OK, s.GetRate(&d));
    EXPECT_EQ(1.0, d);
    EXPECT_EQ(S_OK, s.GetTimeFormat(&g));
    EXPECT_TRUE(IsEqualGUID(TIME_FORMAT_MEDIA_TIME, g));
}

// A stop within 90000 units (or bytes) of the reported end plays to the end;
// one unit earlier is kept as the stop.
TEST(Seeking, PlayToEndMargin)
{
    const LONGLONG D = 10 * kSecond, L = 5000000;
    struct Case
    {
        const char* name;
        const GUID* format;
        LONGLONG duration, stop;
        BOOL toEnd;
    };
    // In frames the margin still counts in time units. Frame 250 is 100000000 units, exactly the
    // duration, and plays to the end; frame 249 is 400000 units short, more than the margin of
    // 90000, and stays a stop.
    const Case cases[] = {
        {"media: duration - margin", &TIME_FORMAT_MEDIA_TIME, D, D - 90000, TRUE},
        {"media: one unit earlier", &TIME_FORMAT_MEDIA_TIME, D, D - 90001, FALSE},
        {"media: beyond the end", &TIME_FORMAT_MEDIA_TIME, D, D + 1, TRUE},
        {"media: no limit", &TIME_FORMAT_MEDIA_TIME, D, MAX_INT64, TRUE},
        {"media: no duration yet", &TIME_FORMAT_MEDIA_TIME, -1, 1, TRUE},
        {"byte: length - margin", &TIME_FORMAT_BYTE, D, L - 90000, TRUE},
        {"byte: one byte earlier", &TIME_FORMAT_BYTE, D, L - 90001, FALSE},
        {"byte: no limit", &TIME_FORMAT_BYTE, D, MAX_INT64, TRUE},
        {"frame: duration - margin", &TIME_FORMAT_FRAME, D, 25 * 10, TRUE},
        {"frame: a frame less", &TIME_FORMAT_FRAME, D, 249, FALSE},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        s.SetDuration(c.duration, L);
        // Without a duration, media time cannot be selected, so that row relies on it being the
        // format a new object starts in.
        if (c.duration > 0)
            ASSERT_EQ(S_OK, s.SetTimeFormat(c.format)) << c.name;
        else
            ASSERT_TRUE(IsEqualGUID(*c.format, TIME_FORMAT_MEDIA_TIME));
        ASSERT_EQ(S_OK, s.SetStartStopPosition(0, FALSE, c.stop, TRUE)) << c.name;
        EXPECT_EQ(c.toEnd, s.IsPlayingToEnd()) << c.name;
        // The stop is kept in the unit it was given in: bytes as an offset, media time and frames
        // as a time. In either field MAX_INT64 stands for playing to the end.
        if (c.format == &TIME_FORMAT_BYTE) {
            EXPECT_EQ(c.toEnd ? MAX_INT64 : c.stop, s.RealStopOffset()) << c.name;
        } else {
            LONGLONG time = c.stop;
            if (c.format == &TIME_FORMAT_FRAME)
                s.FrameToTime(c.stop, &time);
            EXPECT_EQ(c.toEnd ? MAX_INT64 : time, s.RealStopTime()) << c.name;
        }
    }
}

// The three start fields hold one start; the stop is reported in the
// current format, limited to the duration or the stream length.
TEST(Seeking, StartAndStopInEveryFormat)
{
    struct Case
    {
        const GUID* format;
        LONGLONG start, stop;
        LONGLONG startTime, startFrame, startOffset;
        LONGLONG reportedStop;
    };
    const LONGLONG D = 10 * kSecond;
    // A byte start also fills in time and frame: offset 3000 is 3000000 units and rounds to frame
    // 8. A start in time or frames leaves the offset at INVALIDPTS. Stops past the end are
    // reported cut to it, such as frame 1000 as 250, while a stop before the start (3 s against 4
    // s) is kept as given.
    const Case cases[] = {
        {&TIME_FORMAT_MEDIA_TIME, 4 * kSecond, 20 * kSecond, 4 * kSecond, 100, INVALIDPTS, D},
        {&TIME_FORMAT_MEDIA_TIME, 4 * kSecond, 3 * kSecond, 4 * kSecond, 100, INVALIDPTS, 3 * kSecond},
        {&TIME_FORMAT_FRAME, 50, 1000, 2 * kSecond, 50, INVALIDPTS, 250},
        {&TIME_FORMAT_FRAME, 50, 60, 2 * kSecond, 50, INVALIDPTS, 60},
        {&TIME_FORMAT_BYTE, 3000, 9000000, 3000 * 1000, 8, 3000, 5000000},
        {&TIME_FORMAT_BYTE, 3000, 4000, 3000 * 1000, 8, 3000, 4000},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        s.SetDuration(D, 5000000);
        ASSERT_EQ(S_OK, s.SetTimeFormat(c.format));
        ASSERT_EQ(S_OK, s.SetStartStopPosition(c.start, TRUE, c.stop, TRUE));
        EXPECT_EQ(c.startTime, s.StartTime()) << c.start;
        EXPECT_EQ(c.startFrame, s.StartFrame()) << c.start;
        EXPECT_EQ(c.startOffset, s.StartOffset()) << c.start;
        // Values no row expects, so a position that was not written shows up.
        LONGLONG current = -5, stop = -5;
        ASSERT_EQ(S_OK, s.GetPositions(&current, &stop));
        EXPECT_EQ(c.start, current);
        EXPECT_EQ(c.reportedStop, stop) << c.stop;
    }
}

// Conversions between frames and bytes go through media time: frame 25 is 10000000 units and so
// byte 10000. Zero is zero in any format, so it converts even from an unknown one.
TEST(Seeking, ConvertTimeFormat)
{
    struct Case
    {
        const char* name;
        const GUID *to, *from;
        LONGLONG source;
        HRESULT hrConversion;
        HRESULT hr;
        LONGLONG target;
    };
    const Case cases[] = {
        {"0 whatever the formats", &TIME_FORMAT_BYTE, &kOtherFormat, 0, S_OK, S_OK, 0},
        {"same format", &TIME_FORMAT_BYTE, &TIME_FORMAT_BYTE, 77, S_OK, S_OK, 77},
        {"null formats are the current one", nullptr, nullptr, 77, S_OK, S_OK, 77},
        {"time to frame", &TIME_FORMAT_FRAME, &TIME_FORMAT_MEDIA_TIME, 4 * kSecond, S_OK, S_OK, 100},
        {"time to byte", &TIME_FORMAT_BYTE, nullptr, 4 * kSecond, S_OK, S_OK, 40000},
        {"frame to time", nullptr, &TIME_FORMAT_FRAME, 25, S_OK, S_OK, kSecond},
        {"frame to byte chains two", &TIME_FORMAT_BYTE, &TIME_FORMAT_FRAME, 25, S_OK, S_OK, 10000},
        {"byte to time", &TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_BYTE, 10000, S_OK, S_OK, kSecond},
        {"byte to frame chains two", &TIME_FORMAT_FRAME, &TIME_FORMAT_BYTE, 10000, S_OK, S_OK, 25},
        {"unknown format", &kOtherFormat, nullptr, 5, S_OK, E_INVALIDARG, -5},
        {"a positive answer fails", &TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_BYTE, 10000, S_FALSE, E_FAIL, -5},
        {"a failure passes", &TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_BYTE, 10000, E_OUTOFMEMORY, E_OUTOFMEMORY, -5},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        s.m_hrByteToTime = c.hrConversion;
        LONGLONG target = -5;
        EXPECT_EQ(c.hr, s.ConvertTimeFormat(&target, c.to, c.source, c.from)) << c.name;
        // The fake writes a time even when it reports a failure, so an untouched -5 shows that the
        // caller's target is set only after the conversion has succeeded with S_OK.
        EXPECT_EQ(c.target, target) << c.name;
        // Each byte-to-time conversion must accept a near match. Rows that make no such call leave
        // the log empty and check nothing here.
        for (BOOL nearOk : s.m_nearOk)
            EXPECT_TRUE(nearOk) << c.name;
    }
}

// A rate must be finite and above zero. NaN needs its own row because every ordered comparison
// with it is false, so a test for rate <= 0 alone would let it through. Setting the current rate
// again succeeds without a repositioning.
TEST(Seeking, RateRules)
{
    struct Case
    {
        double rate;
        HRESULT hrUpdate;
        HRESULT hr;
        double rateAfter;
        size_t repositionings;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.0, S_OK, E_INVALIDARG, 1.0, 0},
        {-1.0, S_OK, E_INVALIDARG, 1.0, 0},
        {std::nan(""), S_OK, E_INVALIDARG, 1.0, 0},
        {inf, S_OK, E_INVALIDARG, 1.0, 0},
        {1.0, S_OK, S_OK, 1.0, 0},
        {2.0, S_OK, S_OK, 2.0, 1},
        {2.0, S_FALSE, S_FALSE, 2.0, 1},
        // A failed repositioning keeps the old rate, so a retry runs again.
        {2.0, E_FAIL, E_FAIL, 1.0, 1},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        s.m_hrUpdate = c.hrUpdate;
        EXPECT_EQ(c.hr, s.SetRate(c.rate)) << c.rate;
        EXPECT_EQ(c.rateAfter, s.Rate()) << c.rate;
        ASSERT_EQ(c.repositionings, s.m_flushes.size()) << c.rate;
        if (c.repositionings) {
            EXPECT_TRUE(s.m_flushes[0]);
        }
        // The retry must reach the owner a second time. Had the failed call stored 2.0, the retry
        // would count as setting the current rate and return without repositioning.
        if (FAILED(c.hrUpdate)) {
            s.m_hrUpdate = S_OK;
            EXPECT_EQ(S_OK, s.SetRate(c.rate));
            EXPECT_EQ(2u, s.m_flushes.size());
        }
    }
}

// By run state: while stopped the pins are not touched and nothing is
// flushed; while paused the pins are always flushed; while running the
// caller's AM_SEEKING_NoFlush counts.
TEST(Seeking, SetPositionsByRunState)
{
    struct Case
    {
        int state;
        DWORD extraFlags;
        BOOL touched, flush;
    };
    const Case cases[] = {
        {0, 0, FALSE, FALSE}, {0, AM_SEEKING_NoFlush, FALSE, FALSE},
        {1, 0, TRUE, TRUE},   {1, AM_SEEKING_NoFlush, TRUE, TRUE},
        {2, 0, TRUE, TRUE},   {2, AM_SEEKING_NoFlush, TRUE, FALSE},
    };
    for (const Case& c : cases) {
        FakeSeeking s;
        s.m_nState = c.state;
        // S_FALSE marks the result of RestartPins, so the check below can tell it from the S_OK of
        // the stopped state, where no restart happens.
        s.m_hrRestart = S_FALSE;
        LONGLONG start = 3 * kSecond;
        const HRESULT hr = s.SetPositions(&start, AM_SEEKING_AbsolutePositioning | c.extraFlags, nullptr, 0);
        EXPECT_EQ(c.touched ? S_FALSE : S_OK, hr) << c.state;
        EXPECT_EQ(3 * kSecond, s.StartTime());
        // The repositioning is asked for once in every state, even when stopped, where it only
        // goes without a flush.
        ASSERT_EQ(1u, s.m_flushes.size());
        EXPECT_EQ(c.flush, s.m_flushes[0]) << c.state;
        EXPECT_EQ(c.touched ? 1u : 0u, s.m_stops.size()) << c.state;
        EXPECT_EQ(c.touched ? 1u : 0u, s.m_restarts.size()) << c.state;
    }
}

TEST(Seeking, SetPositionsFlags)
{
    {
        // No positioning: the window stays, the repositioning still runs.
        FakeSeeking s;
        s.SetStartStopPosition(kSecond, TRUE, MAX_INT64, TRUE);
        // Null pointers are accepted because neither position is to be read or returned.
        EXPECT_EQ(S_OK, s.SetPositions(nullptr, AM_SEEKING_NoPositioning, nullptr, AM_SEEKING_NoPositioning));
        EXPECT_EQ(1u, s.m_flushes.size());
        EXPECT_EQ(kSecond, s.StartTime());
    }
    {
        FakeSeeking s;
        LONGLONG v = 5;
        EXPECT_EQ(E_POINTER, s.SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0));
        // The stop is not being set, but returning its time needs somewhere to write it, so null
        // is refused.
        EXPECT_EQ(E_POINTER, s.SetPositions(&v, 0, nullptr, AM_SEEKING_ReturnTime));
        // Incremental positioning counts from the start and therefore has a meaning only for the
        // stop.
        EXPECT_EQ(E_INVALIDARG, s.SetPositions(&v, AM_SEEKING_IncrementalPositioning, nullptr, 0));
        EXPECT_TRUE(s.m_flushes.empty());
    }
    {
        // Relative start, incremental stop, both returned as media time.
        FakeSeeking s;
        // The long duration keeps the 7 s stop clear of the play-to-end margin; without one, the
        // stop would be taken as playing to the end.
        s.SetDuration(100 * kSecond, 50000000);
        s.SetStartStopPosition(2 * kSecond, TRUE, MAX_INT64, TRUE);
        LONGLONG start = kSecond, stop = 4 * kSecond;
        // The start moves from 2 s by 1 s to 3 s, and the stop is counted from that new start: 3 s
        // + 4 s = 7 s. Counting from the old start would give 6 s.
        EXPECT_EQ(S_OK, s.SetPositions(&start, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, &stop,
                                       AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime));
        EXPECT_EQ(3 * kSecond, s.StartTime());
        EXPECT_EQ(3 * kSecond, start);
        EXPECT_EQ(7 * kSecond, stop);
        EXPECT_EQ(7 * kSecond, s.RealStopTime());
    }
    {
        // A returned stop is limited to the duration.
        FakeSeeking s;
        s.SetDuration(10 * kSecond, 50000000);
        ASSERT_EQ(S_OK, s.SetTimeFormat(&TIME_FORMAT_BYTE));
        LONGLONG stop = 400000;  // 40 s by the fake's conversion
        EXPECT_EQ(S_OK, s.SetPositions(nullptr, 0, &stop, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime));
        // The returned value is media time although the current format is bytes: 400000 bytes make
        // 400000000 units, cut to the duration of 100000000.
        EXPECT_EQ(10 * kSecond, stop);
    }
    {
        // A conversion that fails leaves the running pins as they were.
        FakeSeeking s;
        s.m_nState = 2;
        s.SetDuration(10 * kSecond, 50000000);
        ASSERT_EQ(S_OK, s.SetTimeFormat(&TIME_FORMAT_FRAME));
        s.m_hrFrameToTime = E_UNEXPECTED;
        LONGLONG start = 10;
        EXPECT_EQ(E_UNEXPECTED,
                  s.SetPositions(&start, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr, 0));
        // The start is converted before the pins are stopped, so an early return on failure leaves
        // nothing to restart.
        EXPECT_TRUE(s.m_stops.empty());
        EXPECT_TRUE(s.m_restarts.empty());
        EXPECT_TRUE(s.m_flushes.empty());
    }
}

// The reported position follows delivery; a seek to the position reached
// goes there, not back to the start of the window.
TEST(Seeking, PositionReportFollowsDelivery)
{
    FakeSeeking s;
    LONGLONG start = 2 * kSecond;
    ASSERT_EQ(S_OK, s.SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    // The delivered time is relative to the start of the window: 2 s + 3 s is reported as 5 s. The
    // frame number is absolute and replaces the stored one.
    s.UpdateReportedPosition(30, TRUE, 3 * kSecond);
    LONGLONG current = 0;
    ASSERT_EQ(S_OK, s.GetCurrentPosition(&current));
    EXPECT_EQ(5 * kSecond, current);
    EXPECT_EQ(30, s.StartFrame());
    // With FALSE the time argument is ignored and the last reported position stays, while the
    // frame number still moves on.
    s.UpdateReportedPosition(31, FALSE, 0);
    ASSERT_EQ(S_OK, s.GetCurrentPosition(&current));
    EXPECT_EQ(5 * kSecond, current);
    EXPECT_EQ(31, s.StartFrame());

    start = 5 * kSecond;
    ASSERT_EQ(S_OK, s.SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    ASSERT_EQ(2u, s.m_starts.size());
    // The target equals the position already reported, yet the window still began at 2 s. The
    // start seen by the second repositioning must be the 5 s asked for.
    EXPECT_EQ(5 * kSecond, s.m_starts[1]);
}

}  // namespace
