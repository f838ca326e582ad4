// The automation members on the demultiplexer itself: flags and switches with
// their refused values, the conversions, the position snapshot and its lock,
// the stream-information table of a handmade program stream map, the stream
// position while running, and every member after shutdown.
#include "CAutoLock.h"
#include "CBaseDmxOutputPin.h"
#include "DiscoveryDmx.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"
#include "RecordingSink.h"
#include "SearchDmx.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

using namespace discoverytest;
using packettest::Cat;
using packettest::MapEntry;
using packettest::Mpeg2Pack;
using packettest::Padded;
using packettest::Pes;
using packettest::ProgramMap;

namespace {

// A quiet NaN compares unequal to every value including itself, so it serves both as a refused
// argument and as a starting value that an output must overwrite before an equality check can
// pass.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A demultiplexer whose seeking answers are set by the test: the start time,
// whether a duration is known, and frames of 40 ms.
class AutomationDmx : public DiscoveryDmx
{
public:
    // The start time is in units of 100 ns, as the tests use it: 25000000 stands for 2.5 s and
    // 15000000 for 1.5 s.
    LONGLONG GetStartTime() override { return m_tStart; }
    // Start and stop are both answered as m_tStart, with a duration of -1. A test that wants the
    // real duration has to name CMpg2TSDmx::GetSeekingInfo explicitly, because a virtual call ends
    // here.
    HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration, LONGLONG* startOffset,
                           LONGLONG* stopOffset) override
    {
        *tStart = *tStop = m_tStart;
        *rate = 1.0;
        *duration = -1;
        *startOffset = INVALIDPTS;
        *stopOffset = MAX_INT64;
        return S_OK;
    }
    // Asked without the check the answer is TRUE; only a checked question sees m_bDuration, which
    // lets a test switch the known duration on and off.
    BOOL HasDuration(BOOL bCheck) override { return !bCheck || m_bDuration; }
    HRESULT FrameToTime(LONGLONG frame, LONGLONG* time) override
    {
        // A failure set in m_hrFrames returns before the output is written, so a caller that
        // forwards the error can also be tested for leaving its own output alone.
        if (FAILED(m_hrFrames))
            return m_hrFrames;
        *time = frame == MAX_INT64 ? MAX_INT64 : frame * 400000;
        return S_OK;
    }
    HRESULT TimeToFrame(LONGLONG time, LONGLONG* frame) override
    {
        // Adding half a frame before the integer division rounds to the nearest frame: 3900000
        // becomes 4100000 / 400000 = 10, while 3700000 becomes 3900000 / 400000 = 9.
        if (FAILED(m_hrFrames))
            return m_hrFrames;
        *frame = (time + 200000) / 400000;
        return S_OK;
    }

    // Replaces the base position under the lock that GetBasePosLock hands out, so that timestamp
    // and offset change together for a reader holding the same lock.
    void SetBase(StreamPos base)
    {
        CAutoLock lock(GetBasePosLock());
        m_nBasePos = base;
    }

    LONGLONG m_tStart = 0;
    BOOL m_bDuration = FALSE;
    // S_OK lets the two frame conversions work; a failure code here becomes the answer of both.
    HRESULT m_hrFrames = S_OK;
};

// gtest builds a new fixture object for each test, so m_dmx starts in its initial state each time,
// while Media Foundation is started once for the whole suite.
class Automation : public ::testing::Test
{
protected:
    // A successful MFStartup has to be balanced by one MFShutdown, which TearDownTestSuite calls
    // after the last test of the suite.
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
    AutomationDmx m_dmx;
};

TEST_F(Automation, FlagsChangeOnlyWhileStoppedUnlessTheyStayTheSame)
{
    // The rows build on each other: a row's starting value is the one left by the row before, so
    // their order matters. After row 1 the flags are 1, so the two attempts to write 0 while
    // running or paused are refused and leave 1. Once 0 is written while stopped, writing 0 again
    // while running is no change and succeeds.
    struct Case
    {
        int runState;
        LONG value;
        HRESULT hr;
        LONG after;
    } cases[] = {
        {DMX_STATE_RUNNING, 1, S_OK, 1},
        {DMX_STATE_RUNNING, 0, VFW_E_NOT_STOPPED, 1},
        {DMX_STATE_PAUSED, 0, VFW_E_NOT_STOPPED, 1},
        {DMX_STATE_STOPPED, 0, S_OK, 0},
        {DMX_STATE_RUNNING, 0, S_OK, 0},
        {DMX_STATE_STOPPED, -5, S_OK, -5},
    };
    LONG flags = 0;
    ASSERT_EQ(S_OK, m_dmx.get_Flags(&flags));
    // The first row depends on this default: it writes 1 while running and expects S_OK, which
    // works only because the flags already hold that value.
    EXPECT_EQ(DemuxFlag_IgnoreCorruptedPackets, flags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        m_dmx.SetRunState(c.runState);
        EXPECT_EQ(c.hr, m_dmx.put_Flags(c.value));
        ASSERT_EQ(S_OK, m_dmx.get_Flags(&flags));
        EXPECT_EQ(c.after, flags);
    }
    // The pins follow bit 0 in a program stream.
    m_dmx.SetRunState(DMX_STATE_STOPPED);
    m_dmx.SetFileType(FILETYPE_PROGRAM);
    ASSERT_EQ(S_OK, m_dmx.put_Flags(0));
    EXPECT_FALSE(m_dmx.IgnoreCorruptedPackets());
    ASSERT_EQ(S_OK, m_dmx.put_Flags(1));
    EXPECT_TRUE(m_dmx.IgnoreCorruptedPackets());
}

TEST_F(Automation, SwitchesKeepWhatTheyAreGivenAndUnservedMembersSaySo)
{
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that left it untouched
    // would fail the first comparison.
    VARIANT_BOOL b = 7;
    // Any non-zero input is read back as VARIANT_TRUE: 1 and 2 are stored as true and come back as
    // -1, not as the number given.
    struct BoolCase
    {
        VARIANT_BOOL in, out;
    } bools[] = {{VARIANT_TRUE, VARIANT_TRUE}, {0, VARIANT_FALSE}, {1, VARIANT_TRUE}, {2, VARIANT_TRUE}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(S_OK, m_dmx.put_CallInSameThread(c.in));
        EXPECT_EQ(S_OK, m_dmx.get_CallInSameThread(&b));
        EXPECT_EQ(c.out, b);
        EXPECT_EQ(S_OK, m_dmx.put_AutoLive(c.in));
        EXPECT_EQ(S_OK, m_dmx.get_AutoLive(&b));
        EXPECT_EQ(c.out, b);
    }
    EXPECT_EQ(S_OK, m_dmx.get_IsStreaming(&b));
    EXPECT_EQ(VARIANT_FALSE, b);

    // The pointer starts as a non-null dummy that is never dereferenced. Finding null afterwards
    // proves that the getter wrote its output.
    IUnknown* callback = reinterpret_cast<IUnknown*>(&b);
    EXPECT_EQ(S_OK, m_dmx.get_CallbackObj(&callback));
    EXPECT_EQ(nullptr, callback);
    // The class name in the call bypasses virtual dispatch, so this tests the implementation in
    // CMpg2TSDmxAutomation even where a derived class overrides it.
    EXPECT_EQ(S_FALSE, m_dmx.CMpg2TSDmxAutomation::EventNotification(EVENTTYPE_ENDOFSTREAM, 1.0, 2.0));

    double interval = 0;
    EXPECT_EQ(S_OK, m_dmx.get_DurationCheckInterval(&interval));
    EXPECT_EQ(5.0, interval);

    // Another non-null dummy, for the parser outputs. The unserved parser getters must leave null
    // behind, so that a caller that ignores E_NOTIMPL does not use a stray pointer.
    IVXKlvParser* parser = reinterpret_cast<IVXKlvParser*>(&b);
    VARIANT key;
    VariantInit(&key);
    // The lambdas capture by reference, so the calls happen in the loop below and act on the local
    // parser and key, which have to outlive the table.
    const std::pair<const char*, std::function<HRESULT()>> unserved[] = {
        {"put_CallbackObj", [&] { return m_dmx.put_CallbackObj(nullptr); }},
        {"GetKlvParser", [&] { return m_dmx.GetKlvParser(0x100, &parser); }},
        {"GetKlvSubkeyParser", [&] { return m_dmx.GetKlvSubkeyParser(key, &parser); }},
        {"put_StreamFlags", [&] { return m_dmx.put_StreamFlags(0x100, 1); }},
    };
    for (const auto& c : unserved)
        EXPECT_EQ(E_NOTIMPL, c.second()) << c.first;
    EXPECT_EQ(nullptr, parser);
}

TEST_F(Automation, ToleranceRefusesSmallAndNonFiniteValuesAndKeepsTheOldOne)
{
    // The expected value carries over from row to row, and a refused row repeats the last accepted
    // one. 0.1 s is the smallest value accepted here and 0.05 s is refused. 1e15 s would be 9e19
    // ticks at 90000 per second, more than a signed 64-bit count can hold. 3600.25 s is exactly
    // 324022500 ticks, so it survives the way to ticks and back.
    struct Case
    {
        double seconds;
        HRESULT hr;
        double after;
    } cases[] = {
        {0.5, S_OK, 0.5},           {0.05, E_INVALIDARG, 0.5}, {0.1, S_OK, 0.1},
        {-1.0, E_INVALIDARG, 0.1},  {kNaN, E_INVALIDARG, 0.1}, {kInf, E_INVALIDARG, 0.1},
        {-kInf, E_INVALIDARG, 0.1}, {1e15, E_INVALIDARG, 0.1}, {3600.25, S_OK, 3600.25},
    };
    double t = 0;
    ASSERT_EQ(S_OK, m_dmx.get_AutoLiveTolerance(&t));
    EXPECT_EQ(0.5, t);  // 45000 ticks
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.hr, m_dmx.put_AutoLiveTolerance(c.seconds));
        ASSERT_EQ(S_OK, m_dmx.get_AutoLiveTolerance(&t));
        EXPECT_DOUBLE_EQ(c.after, t);
    }
}

// The calling convention is part of the pointer type. Without STDMETHODCALLTYPE the addresses of
// these COM methods would not convert on 32-bit x86, where it differs from the default for
// members.
typedef HRESULT (STDMETHODCALLTYPE CMpg2TSDmxAutomation::*DoubleGetter)(double*);

// The getters that share the double* signature, with names for the failure messages. The null test
// and the shutdown test both walk this table, so a new getter added here is covered by both.
const std::pair<const char*, DoubleGetter> kDoubleGetters[] = {
    {"StreamPosition", &CMpg2TSDmxAutomation::get_StreamPosition},
    {"CurrentStreamPTS", &CMpg2TSDmxAutomation::get_CurrentStreamPTS},
    {"BaseStreamPTS", &CMpg2TSDmxAutomation::get_BaseStreamPTS},
    {"LastStreamPTS", &CMpg2TSDmxAutomation::get_LastStreamPTS},
    {"FirstStreamPTS", &CMpg2TSDmxAutomation::get_FirstStreamPTS},
    {"StartStreamPTS", &CMpg2TSDmxAutomation::get_StartStreamPTS},
    {"DurationCheckInterval", &CMpg2TSDmxAutomation::get_DurationCheckInterval},
    {"LastStreamOffset", &CMpg2TSDmxAutomation::get_LastStreamOffset},
    {"CurrentStreamOffset", &CMpg2TSDmxAutomation::get_CurrentStreamOffset},
    {"FirstStreamOffset", &CMpg2TSDmxAutomation::get_FirstStreamOffset},
    {"BaseStreamOffset", &CMpg2TSDmxAutomation::get_BaseStreamOffset},
    {"StartStreamOffset", &CMpg2TSDmxAutomation::get_StartStreamOffset},
    {"AutoLiveTolerance", &CMpg2TSDmxAutomation::get_AutoLiveTolerance},
    {"FirstStreamTime", &CMpg2TSDmxAutomation::get_FirstStreamTime},
    {"BaseStreamTime", &CMpg2TSDmxAutomation::get_BaseStreamTime},
    {"CurrentStreamTime", &CMpg2TSDmxAutomation::get_CurrentStreamTime},
    {"LastStreamTime", &CMpg2TSDmxAutomation::get_LastStreamTime},
};

TEST_F(Automation, NullOutputsAnswerEPointer)
{
    // The demultiplexer is neither opened nor shut down here, so E_POINTER has to come from the
    // check of the argument and not from missing positions.
    for (const auto& g : kDoubleGetters)
        EXPECT_EQ(E_POINTER, (m_dmx.*g.second)(nullptr)) << g.first;
    EXPECT_EQ(E_POINTER, m_dmx.get_CallbackObj(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.get_CallInSameThread(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.get_IsStreaming(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.get_Flags(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.get_StreamCount(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.get_AutoLive(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.ConvertPTSToStreamPosition(1000, nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.ConvertPTSToFrame(1000, nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.ConvertFrameToPTS(10, nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.GetTypeInfoCount(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx.GetTypeInfo(0, 0x409, nullptr));
}

TEST_F(Automation, AfterShutdownEveryMemberAnswersShutdown)
{
    // The outputs are valid variables, so that MF_E_SHUTDOWN cannot be confused with the E_POINTER
    // answer to a null output.
    double d = 0;
    LONG l = 0, pid = 0, type = 0;
    VARIANT_BOOL b = 0;
    IUnknown* unknown = nullptr;
    IVXKlvParser* parser = nullptr;
    VARIANT v;
    VariantInit(&v);
    m_dmx.MarkShutDown();
    EXPECT_TRUE(m_dmx.IsShutDown());
    for (const auto& g : kDoubleGetters)
        EXPECT_EQ(MF_E_SHUTDOWN, (m_dmx.*g.second)(&d)) << g.first;
    // Shutdown has to be checked ahead of the other answers. put_CallbackObj and the parser
    // members otherwise return E_NOTIMPL, and GetStreamInfo(0) on an empty table returns
    // E_INVALIDARG, yet here they all must say MF_E_SHUTDOWN.
    const std::pair<const char*, std::function<HRESULT()>> calls[] = {
        {"put_CallbackObj", [&] { return m_dmx.put_CallbackObj(nullptr); }},
        {"get_CallbackObj", [&] { return m_dmx.get_CallbackObj(&unknown); }},
        {"put_CallInSameThread", [&] { return m_dmx.put_CallInSameThread(VARIANT_TRUE); }},
        {"get_CallInSameThread", [&] { return m_dmx.get_CallInSameThread(&b); }},
        {"GetKlvParser", [&] { return m_dmx.GetKlvParser(1, &parser); }},
        {"get_IsStreaming", [&] { return m_dmx.get_IsStreaming(&b); }},
        {"EventNotification",
         [&] { return m_dmx.CMpg2TSDmxAutomation::EventNotification(EVENTTYPE_ENDOFSTREAM, 0, 0); }},
        {"put_Flags", [&] { return m_dmx.put_Flags(1); }},
        {"get_Flags", [&] { return m_dmx.get_Flags(&l); }},
        {"ConvertPTSToStreamPosition", [&] { return m_dmx.ConvertPTSToStreamPosition(1000, &d); }},
        {"RefreshPosition", [&] { return m_dmx.RefreshPosition(0); }},
        {"put_CurrentStreamPTS", [&] { return m_dmx.put_CurrentStreamPTS(0); }},
        {"GetKlvSubkeyParser", [&] { return m_dmx.GetKlvSubkeyParser(v, &parser); }},
        {"put_DurationCheckInterval", [&] { return m_dmx.put_DurationCheckInterval(1); }},
        {"ConvertPTSToFrame", [&] { return m_dmx.ConvertPTSToFrame(1000, &d); }},
        {"ConvertFrameToPTS", [&] { return m_dmx.ConvertFrameToPTS(1, &d); }},
        {"get_StreamCount", [&] { return m_dmx.get_StreamCount(&l); }},
        {"GetStreamInfo", [&] { return m_dmx.GetStreamInfo(0, &pid, &type, &v); }},
        {"put_StreamFlags", [&] { return m_dmx.put_StreamFlags(1, 1); }},
        {"put_CurrentStreamOffset", [&] { return m_dmx.put_CurrentStreamOffset(0); }},
        {"get_AutoLive", [&] { return m_dmx.get_AutoLive(&b); }},
        {"put_AutoLive", [&] { return m_dmx.put_AutoLive(VARIANT_TRUE); }},
        {"put_AutoLiveTolerance", [&] { return m_dmx.put_AutoLiveTolerance(1.0); }},
        {"put_CurrentStreamTime", [&] { return m_dmx.put_CurrentStreamTime(0); }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(MF_E_SHUTDOWN, c.second()) << c.first;
    BSTR text = nullptr;
    // The media content object can still be fetched after shutdown and answers the same code. The
    // title stays null, so there is no string to free.
    EXPECT_EQ(MF_E_SHUTDOWN, m_dmx.GetMediaContent()->get_Title(&text));
    EXPECT_EQ(nullptr, text);
}

TEST_F(Automation, PTSToStreamPositionCountsFromTheBaseAndTheStartOnceADurationIsKnown)
{
    // With a usable base the position is (pts - base) / 90000 seconds, plus the start time when a
    // duration is known. For base 90000 and start 2.5 s, PTS 180000 gives 1.0 + 2.5 = 3.5 and PTS
    // 45000 gives -0.5 + 2.5 = 2.0. A missing base or a PTS of 0 or less is S_FALSE with -1
    // written, whereas a non-finite PTS is an error that writes nothing.
    struct Case
    {
        const char* what;
        StreamPos base;
        BOOL duration;
        double pts;
        HRESULT hr;
        double position;
    } cases[] = {
        {"no base", {INVALIDPTS, INVALIDPTS}, TRUE, 180000, S_FALSE, -1.0},
        {"base not searched", {MAX_INT64, 0}, TRUE, 180000, S_FALSE, -1.0},
        {"PTS 0", {90000, 0}, TRUE, 0, S_FALSE, -1.0},
        {"negative PTS", {90000, 0}, TRUE, -5, S_FALSE, -1.0},
        {"one second after the base, no duration", {90000, 0}, FALSE, 180000, S_OK, 1.0},
        {"one second after the base, start 2.5 s", {90000, 0}, TRUE, 180000, S_OK, 3.5},
        {"before the base", {90000, 0}, TRUE, 45000, S_OK, 2.0},
        {"NaN", {90000, 0}, TRUE, kNaN, E_INVALIDARG, 42.0},
        {"infinity", {90000, 0}, TRUE, kInf, E_INVALIDARG, 42.0},
        {"minus infinity", {90000, 0}, TRUE, -kInf, E_INVALIDARG, 42.0},
    };
    m_dmx.m_tStart = 25000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dmx.SetBase(c.base);
        m_dmx.m_bDuration = c.duration;
        // 42 occurs as no computed result in the table, so finding it again in the refused rows
        // shows that the output was not touched.
        double out = 42.0;
        EXPECT_EQ(c.hr, m_dmx.ConvertPTSToStreamPosition(c.pts, &out));
        EXPECT_DOUBLE_EQ(c.position, out);
    }
}

TEST_F(Automation, FramesAndTimestampsConvertFromTheSnapshotsStart)
{
    // Each pair is a timestamp and a byte offset. The conversions below count from the start
    // timestamp 90000.
    m_dmx.SetPositionSnapshot({90000, 100}, {90000, 100}, {90000, 100}, {900000, 5000});
    // One frame is 40 ms, or 3600 ticks, so frame 10 lies at 90000 + 36000 = 126000, and that
    // timestamp converts back to frame 10. A fraction of exactly one half goes down: 9.5 becomes
    // frame 9, at 90000 + 32400.
    struct Case
    {
        const char* what;
        bool toPTS;
        double in;
        HRESULT hr;
        double out;
    } cases[] = {
        {"frame 10", true, 10, S_OK, 90000 + 36000},
        {"frame 9.51 rounds up", true, 9.51, S_OK, 90000 + 36000},
        {"frame 9.5 rounds down", true, 9.5, S_OK, 90000 + 32400},
        {"frame 0", true, 0, S_OK, 90000},
        {"frame NaN", true, kNaN, E_INVALIDARG, -7},
        {"frame infinity", true, kInf, E_INVALIDARG, -7},
        {"frame beyond 64 bits", true, 1e19, E_INVALIDARG, -7},
        {"frame whose time has no timestamp", true, 1e13, E_INVALIDARG, -7},
        {"PTS 126000", false, 126000, S_OK, 10},
        {"PTS 90000", false, 90000, S_OK, 0},
        {"PTS NaN", false, kNaN, E_INVALIDARG, -7},
        {"PTS -infinity", false, -kInf, E_INVALIDARG, -7},
        {"PTS too far from the start", false, -9e18, E_INVALIDARG, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double out = -7;
        EXPECT_EQ(c.hr, c.toPTS ? m_dmx.ConvertFrameToPTS(c.in, &out) : m_dmx.ConvertPTSToFrame(c.in, &out));
        EXPECT_EQ(c.out, out);
    }

    // A failing conversion of the seeking part is answered and leaves the
    // output alone.
    m_dmx.m_hrFrames = E_NOTIMPL;
    double out = -7;
    EXPECT_EQ(E_NOTIMPL, m_dmx.ConvertFrameToPTS(10, &out));
    EXPECT_EQ(E_NOTIMPL, m_dmx.ConvertPTSToFrame(126000, &out));
    EXPECT_EQ(-7, out);

    // Without a start timestamp there is nothing to count from.
    m_dmx.m_hrFrames = S_OK;
    m_dmx.SetPositionSnapshot({INVALIDPTS, INVALIDPTS}, {INVALIDPTS, INVALIDPTS}, {INVALIDPTS, INVALIDPTS},
                              {INVALIDPTS, INVALIDPTS});
    EXPECT_EQ(E_UNEXPECTED, m_dmx.ConvertFrameToPTS(10, &out));
    EXPECT_EQ(E_UNEXPECTED, m_dmx.ConvertPTSToFrame(126000, &out));
    EXPECT_EQ(-7, out);
}

TEST_F(Automation, TheOpensSnapshotIsWhatTheGettersAnswer)
{
    // The base differs from the other early positions, so a getter that reads the wrong one is
    // caught. The second argument is what the base getters answer and the fourth what the last
    // getters answer.
    m_dmx.SetPositionSnapshot({47700, 2048}, {47000, 0}, {47700, 2048}, {137700, 900000});
    const struct
    {
        DoubleGetter getter;
        double value;
    } expected[] = {
        {&CMpg2TSDmxAutomation::get_StartStreamPTS, 47700},   {&CMpg2TSDmxAutomation::get_StartStreamOffset, 2048},
        {&CMpg2TSDmxAutomation::get_CurrentStreamPTS, 47700}, {&CMpg2TSDmxAutomation::get_CurrentStreamOffset, 2048},
        {&CMpg2TSDmxAutomation::get_BaseStreamPTS, 47000},    {&CMpg2TSDmxAutomation::get_BaseStreamOffset, 0},
        {&CMpg2TSDmxAutomation::get_FirstStreamPTS, 47700},   {&CMpg2TSDmxAutomation::get_FirstStreamOffset, 2048},
        {&CMpg2TSDmxAutomation::get_LastStreamPTS, 137700},   {&CMpg2TSDmxAutomation::get_LastStreamOffset, 900000},
        {&CMpg2TSDmxAutomation::get_CurrentStreamTime, 0},
    };
    for (const auto& e : expected) {
        // No expected value is -1, so an output that was not written fails the comparison.
        double d = -1;
        EXPECT_EQ(S_OK, (m_dmx.*e.getter)(&d));
        EXPECT_EQ(e.value, d);
    }
    // A refresh needs a pin.
    EXPECT_EQ(E_UNEXPECTED, m_dmx.RefreshPosition(0));
}

// The seeking interface's reported duration as the demultiplexer answers it.
LONGLONG ReportedDuration(AutomationDmx& dmx)
{
    // The duration starts at -2, which differs from the -1 that AutomationDmx's own override
    // answers, so a failure shows where the value came from.
    LONGLONG start, stop, duration = -2, startOffset, stopOffset;
    double rate;
    EXPECT_EQ(S_OK, dmx.CMpg2TSDmx::GetSeekingInfo(&start, &stop, &rate, &duration, &startOffset, &stopOffset));
    return duration;
}

// Reading the last timestamp reports the duration measured since the last
// report (a growing input's, say); the other getters leave it.
TEST_F(Automation, TheLastTimestampReportsTheMeasuredDuration)
{
    // The explicit class names reach the real bookkeeping. The first measurement of 5 s becomes
    // the reported one through InitPlaybackWindow; the later 8 s stays unreported until
    // get_LastStreamPTS is called.
    m_dmx.CMpg2TSDmx::SetRealDuration(50000000, 1000000);
    m_dmx.CMpg2TSDmx::InitPlaybackWindow();
    ASSERT_EQ(50000000, ReportedDuration(m_dmx));
    m_dmx.CMpg2TSDmx::SetRealDuration(80000000, 2000000);
    EXPECT_EQ(50000000, ReportedDuration(m_dmx));
    double pts = 0;
    EXPECT_EQ(S_OK, m_dmx.get_FirstStreamPTS(&pts));
    EXPECT_EQ(S_OK, m_dmx.get_LastStreamTime(&pts));
    EXPECT_EQ(50000000, ReportedDuration(m_dmx));
    EXPECT_EQ(S_OK, m_dmx.get_LastStreamPTS(&pts));
    EXPECT_EQ(80000000, ReportedDuration(m_dmx));
    // A null output reports nothing.
    m_dmx.CMpg2TSDmx::SetRealDuration(90000000, 2000000);
    EXPECT_EQ(E_POINTER, m_dmx.get_LastStreamPTS(nullptr));
    EXPECT_EQ(80000000, ReportedDuration(m_dmx));
}

// Readers on application threads never see half of a position that another
// thread writes: two snapshots whose 64-bit values differ in both halves.
TEST_F(Automation, SnapshotValuesAreNeverTorn)
{
    // A mix of the two halves, such as 0x0000000100000002, equals neither value and is counted as
    // torn. Both values are far below 2^53, so their conversion to double is exact and the
    // comparison with != is reliable.
    const LONGLONG a = 0x0000000100000001LL, b = 0x0000000200000002LL;
    // This snapshot has to be in place before the writer starts, or the first reads could see the
    // initial positions and count them as torn.
    m_dmx.SetPositionSnapshot({a, a}, {a, a}, {a, a}, {a, a});
    volatile LONG stop = 0;
    std::thread writer([&] {
        // Both loops have an upper bound and both sides set stop at their end, so whichever
        // finishes first ends the other and the join cannot wait forever.
        for (int i = 0; i < 200000 && !stop; ++i) {
            const LONGLONG v = (i & 1) ? a : b;
            m_dmx.SetPositionSnapshot({v, v}, {v, v}, {v, v}, {v, v});
        }
        InterlockedExchange(&stop, 1);
    });
    int torn = 0, reads = 0;
    // The body runs at least once even if the writer has already finished, so there is always a
    // read to judge.
    do {
        double pts = 0, offset = 0;
        m_dmx.get_FirstStreamPTS(&pts);
        m_dmx.get_LastStreamOffset(&offset);
        // Each value is judged alone. The two getters are separate calls and a new snapshot may
        // arrive between them, so one may show a and the other b without anything being torn.
        for (double d : {pts, offset})
            if (d != (double)a && d != (double)b)
                ++torn;
        ++reads;
    } while (!stop && reads < 400000);
    InterlockedExchange(&stop, 1);
    writer.join();
    EXPECT_EQ(0, torn);
    EXPECT_GT(reads, 0);
}

// The open's snapshot of real files against ffprobe. The first timestamp is
// the smallest of all streams (in these files the audio's, whose first packet
// follows the video's), the first offset that of the first timestamped
// packet, so that playback from the start reads every stream from its
// beginning; the last is ffprobe's largest PES timestamp (or, where the pins
// have timed the frames after it, up to the last frame's), the last offset
// the file size; the start lies at the first position, where stream time 0 is.
TEST_F(Automation, AfterTheOpenTheSnapshotMatchesTheFile)
{
    for (const char* name :
         {"ps_mpeg2_mp2.vob", "ps_mpeg2_3streams.vob", "ps_mpeg2_ac3.vob", "ps_mpeg1_mp2.mpg", "ps_vcd.mpg"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        std::vector<fixtures::ProbePacket> packets;
        ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
        // The minima start at the largest value and the maxima at INVALIDPTS, which has to compare
        // below real timestamps for std::max to replace it.
        LONGLONG firstPTS = MAX_INT64, largest = INVALIDPTS, firstPos = MAX_INT64, largestFrame = INVALIDPTS;
        for (const auto& p : packets) {
            // Only packets with both a timestamp and a file position count for the first values
            // and for largest. Those with a timestamp but no position raise largestFrame alone,
            // which gives the upper limit for the last timestamp.
            if (p.hasPts && p.hasPos) {
                firstPos = std::min<LONGLONG>(firstPos, p.pos);
                firstPTS = std::min<LONGLONG>(firstPTS, p.pts);
                largest = std::max<LONGLONG>(largest, p.pts);
            }
            if (p.hasPts)
                largestFrame = std::max<LONGLONG>(largestFrame, p.pts);
        }
        searchtest::SearchDmx dmx;
        ASSERT_EQ(S_OK, dmx.Open(bytes, TRUE));
        ASSERT_EQ(S_OK, dmx.CompleteConnect());
        dmx.SetParsingHeader(FALSE);

        // Rows without upTo keep 0 and are compared with their value. The rows for the last
        // timestamp and last time become a range when largestFrame lies after largest; if both are
        // equal, they too are compared exactly.
        const struct
        {
            const char* what;
            DoubleGetter getter;
            double value;
            double upTo = 0;  // the pins may have timed frames after the last timestamp: up to the last frame's time
        } expected[] = {
            {"first PTS", &CMpg2TSDmxAutomation::get_FirstStreamPTS, (double)firstPTS},
            {"start PTS", &CMpg2TSDmxAutomation::get_StartStreamPTS, (double)firstPTS},
            {"current PTS", &CMpg2TSDmxAutomation::get_CurrentStreamPTS, (double)firstPTS},
            {"last PTS", &CMpg2TSDmxAutomation::get_LastStreamPTS, (double)largest, (double)largestFrame},
            {"last offset", &CMpg2TSDmxAutomation::get_LastStreamOffset, (double)bytes.size()},
            {"first time", &CMpg2TSDmxAutomation::get_FirstStreamTime, 0.0},
            {"current time", &CMpg2TSDmxAutomation::get_CurrentStreamTime, 0.0},
            {"last time", &CMpg2TSDmxAutomation::get_LastStreamTime, (double)PTSDiffToTime(largest - firstPTS) / 1e7,
             (double)PTSDiffToTime(largestFrame - firstPTS) / 1e7},
        };
        for (const auto& e : expected) {
            double d = -1;
            EXPECT_EQ(S_OK, (dmx.*e.getter)(&d)) << e.what;
            if (e.upTo > e.value) {
                EXPECT_GE(d, e.value - 1e-6) << e.what;
                EXPECT_LE(d, e.upTo + 1e-6) << e.what;
            } else {
                // The tolerance absorbs rounding in the seconds. For timestamps and offsets it is
                // far below one unit, so there it amounts to equality.
                EXPECT_NEAR(e.value, d, 1e-6) << e.what;
            }
        }
        double firstOffset = -1, baseOffset = -1, base = -1;
        ASSERT_EQ(S_OK, dmx.get_FirstStreamOffset(&firstOffset));
        EXPECT_EQ((double)firstPos, firstOffset);
        ASSERT_EQ(S_OK, dmx.get_BaseStreamOffset(&baseOffset));
        EXPECT_EQ((double)firstPos, baseOffset);
        ASSERT_EQ(S_OK, dmx.get_BaseStreamPTS(&base));
        EXPECT_EQ((double)firstPTS, base);

        // One second after the base timestamp is one second of stream time.
        double position = 0;
        ASSERT_EQ(S_OK, dmx.ConvertPTSToStreamPosition(base + 90000, &position));
        EXPECT_DOUBLE_EQ(1.0, position);
        // A refresh before anything is delivered changes nothing.
        ASSERT_EQ(S_OK, dmx.RefreshPosition(0));
        // The same table is checked again, so the refresh must neither reset the current position
        // nor overwrite it with an undelivered one.
        for (const auto& e : expected) {
            double d = -1;
            EXPECT_EQ(S_OK, (dmx.*e.getter)(&d)) << e.what;
            if (e.upTo > e.value) {
                EXPECT_GE(d, e.value - 1e-6) << e.what << " after a refresh";
                EXPECT_LE(d, e.upTo + 1e-6) << e.what << " after a refresh";
            } else {
                EXPECT_NEAR(e.value, d, 1e-6) << e.what << " after a refresh";
            }
        }
    }
}

// --- Stream information -------------------------------------------------------

struct OpenedDmx
{
    AutomationDmx dmx;
};

// Reads the header and prepares the pins as the stream tests need them. Empty pins are removed
// only after S_OK, but sorting and leaving header mode happen in either case, and the result of
// the first step that did not return S_OK is passed on.
HRESULT OpenBytes(OpenedDmx* o, const Bytes& bytes, BOOL realPins)
{
    HRESULT hr = o->dmx.ReadHeader(bytes, realPins);
    if (hr == S_OK)
        hr = o->dmx.RemoveEmptyPins();
    // Tests further down take pin 0 to be the video pin, which depends on this sorting.
    o->dmx.SortPins();
    o->dmx.SetParsingHeader(FALSE);
    return hr;
}

// Copies the byte array out of the VARIANT, which keeps ownership. Another type or more than one
// dimension gives an empty vector, which then fails the comparison with a non-empty descriptor.
std::vector<BYTE> DescriptorOf(const VARIANT& v)
{
    std::vector<BYTE> bytes;
    if (V_VT(&v) != (VT_ARRAY | VT_UI1) || SafeArrayGetDim(V_ARRAY(&v)) != 1)
        return bytes;
    // SAFEARRAY bounds are inclusive, so the length is upper - lower + 1. The starting values give
    // -2 + 1 + 1 = 0 bytes if the bounds cannot be read, and the -1 then also fails the check for
    // a zero lower bound.
    LONG lower = -1, upper = -2;
    SafeArrayGetLBound(V_ARRAY(&v), 1, &lower);
    SafeArrayGetUBound(V_ARRAY(&v), 1, &upper);
    EXPECT_EQ(0, lower);
    BYTE* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(V_ARRAY(&v), (void**)&data))) {
        bytes.assign(data, data + (upper - lower + 1));
        SafeArrayUnaccessData(V_ARRAY(&v));
    }
    return bytes;
}

TEST_F(Automation, StreamInfoListsTheProgramStreamMapsStreamsWithTheirDescriptors)
{
    // A descriptor is a tag byte, a length byte and that many bytes of content. Here the length is
    // 4 in both, and the whole descriptor with its two leading bytes is expected back.
    const Bytes registration = {0x05, 0x04, 'H', 'D', 'M', 'V'};
    const Bytes language = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
    // The map names three streams, but packets follow only for 0xE0 and 0xC0. The private stream
    // 0xBD must be listed all the same, because the table comes from the map and not from the
    // pins.
    Bytes b = Padded(Cat({Mpeg2Pack(), ProgramMap({{0x02, 0xE0, registration}, {0x04, 0xC0, language}, {0x81, 0xBD}}),
                          Pes(0xE0, 9000), Pes(0xC0, 9000)}));
    OpenedDmx o;
    ASSERT_EQ(S_OK, OpenBytes(&o, b, FALSE));
    LONG count = -1;
    ASSERT_EQ(S_OK, o.dmx.get_StreamCount(&count));
    ASSERT_EQ(3, count);
    // The rows follow the order of the map. The pid is the stream id plus 0x100, so 0xE0 is
    // reported as 0x1E0.
    const struct
    {
        LONG pid, type;
        Bytes descriptor;
    } expected[] = {{0x1E0, 0x02, registration}, {0x1C0, 0x04, language}, {0x1BD, 0x81, {}}};
    for (LONG i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        LONG pid = -1, type = -1;
        VARIANT v;
        // The VARIANT is otherwise uninitialised. A type other than VT_EMPTY shows that a stream
        // without a descriptor really gets an empty VARIANT written, and VT_I4 owns nothing that
        // could leak.
        V_VT(&v) = VT_I4;
        ASSERT_EQ(S_OK, o.dmx.GetStreamInfo(i, &pid, &type, &v));
        EXPECT_EQ(expected[i].pid, pid);
        EXPECT_EQ(expected[i].type, type);
        if (expected[i].descriptor.empty())
            EXPECT_EQ(VT_EMPTY, V_VT(&v));
        else
            EXPECT_EQ(expected[i].descriptor, DescriptorOf(v));
        // The caller owns the returned byte array and has to free it; on an empty VARIANT this
        // does nothing.
        VariantClear(&v);
    }
    // Outputs may be left out; indexes outside the table are refused.
    LONG type = -1;
    EXPECT_EQ(S_OK, o.dmx.GetStreamInfo(1, nullptr, &type, nullptr));
    EXPECT_EQ(0x04, type);
    for (LONG index : {-1L, 3L, 1000L})
        EXPECT_EQ(E_INVALIDARG, o.dmx.GetStreamInfo(index, nullptr, nullptr, nullptr)) << index;
}

TEST_F(Automation, AnInputWithoutAMapHasNoStreamInfo)
{
    for (const char* name : {"es_mpeg2.m2v", "ps_mpeg2_mp2.vob"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        OpenedDmx o;
        ASSERT_EQ(S_OK, OpenBytes(&o, bytes, FALSE));
        LONG count = -1, pid = -1;
        ASSERT_EQ(S_OK, o.dmx.get_StreamCount(&count));
        EXPECT_EQ(0, count);
        // With an empty table even index 0 is out of range, and the refusal must leave the pid as
        // it was.
        EXPECT_EQ(E_INVALIDARG, o.dmx.GetStreamInfo(0, &pid, nullptr, nullptr));
        EXPECT_EQ(-1, pid);
    }
}

// --- The stream position ------------------------------------------------------

TEST_F(Automation, StreamPositionIsTheStartWhileStoppedAndTheLastDeliveredTimeWhileRunning)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_mp2.vob", &bytes));
    OpenedDmx o;
    ASSERT_EQ(S_OK, OpenBytes(&o, bytes, TRUE));
    o.dmx.m_tStart = 15000000;
    double position = kNaN;
    ASSERT_EQ(S_OK, o.dmx.get_StreamPosition(&position));
    EXPECT_EQ(1.5, position);

    // Running, before anything is delivered: still the start, and written.
    std::vector<RecordingSink> sinks(o.dmx.GetPinCount());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        CBaseDmxOutputPin::FromDmxPin(o.dmx.GetPin(i))->SetStream(&sinks[i]);
    // The preparation runs in a fixed order: sinks attached, run state set, streaming started,
    // output queues created, and only then the pull pin connected and run.
    o.dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, o.dmx.StartStreaming());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        ASSERT_EQ(S_OK, CBaseDmxOutputPin::FromDmxPin(o.dmx.GetPin(i))->CreateOutputQueue());
    position = kNaN;
    ASSERT_EQ(S_OK, o.dmx.get_StreamPosition(&position));
    EXPECT_EQ(1.5, position);

    // Played from the input's start: the video pin's last sample, whose time
    // is its stream time.
    o.dmx.m_tStart = 0;
    // Process runs on this thread and returns once the pull is over, so the samples can be checked
    // directly after it.
    CPullMFPin* pull = o.dmx.GetPullPin();
    ASSERT_EQ(S_OK, pull->Connect());
    pull->Process();
    ASSERT_GT(sinks[0].m_nSamples, 0);
    position = kNaN;
    ASSERT_EQ(S_OK, o.dmx.get_StreamPosition(&position));
    EXPECT_DOUBLE_EQ((double)sinks[0].m_tLast / 1e7, position);
    // Guards against a match that proves nothing, such as both sides being 0.
    EXPECT_GT(position, 0.5);

    // Stopped again: the start.
    o.dmx.m_tStart = 15000000;
    o.dmx.SetRunState(DMX_STATE_STOPPED);
    ASSERT_EQ(S_OK, o.dmx.get_StreamPosition(&position));
    EXPECT_EQ(1.5, position);
    o.dmx.StopStreaming();
}

// An application thread refreshes and reads the positions while the pull loop
// delivers on another: no deadlock, and every refresh sees a current position
// inside the file that never moves back.
TEST_F(Automation, RefreshWhileThePullLoopDeliversOnAnotherThread)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("ps_mpeg2_3streams.vob", &bytes));
    OpenedDmx o;
    ASSERT_EQ(S_OK, OpenBytes(&o, bytes, TRUE));
    std::vector<RecordingSink> sinks(o.dmx.GetPinCount());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        CBaseDmxOutputPin::FromDmxPin(o.dmx.GetPin(i))->SetStream(&sinks[i]);
    o.dmx.SetRunState(DMX_STATE_RUNNING);
    ASSERT_EQ(S_OK, o.dmx.StartStreaming());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        ASSERT_EQ(S_OK, CBaseDmxOutputPin::FromDmxPin(o.dmx.GetPin(i))->CreateOutputQueue());
    CPullMFPin* pull = o.dmx.GetPullPin();
    ASSERT_EQ(S_OK, pull->Connect());

    // The event is manual-reset, because it is waited on twice. With automatic reset the
    // successful poll that ends the loop would clear it, and the long wait afterwards would time
    // out.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, done);
    // From here to the join the test uses EXPECT and counters, not ASSERT: an early return would
    // destroy a joinable std::thread, which ends the process.
    std::thread puller([&] {
        pull->Process();
        SetEvent(done);
    });
    int refreshes = 0, failures = 0;
    double previous = -1;
    bool movedBack = false, outside = false;
    // Bounded: the pull of this small file ends well within these rounds.
    for (int round = 0; round < 20000 && WaitForSingleObject(done, 0) == WAIT_TIMEOUT; ++round) {
        if (o.dmx.RefreshPosition(0) != S_OK)
            ++failures;
        ++refreshes;
        double offset = -1, last = -1;
        o.dmx.get_CurrentStreamOffset(&offset);
        o.dmx.get_LastStreamOffset(&last);
        // A negative offset means that no position could be read. Skipping it keeps it from being
        // counted as a move backwards and from replacing the last good offset.
        if (offset >= 0) {
            movedBack = movedBack || offset < previous;
            outside = outside || offset > (double)bytes.size();
            previous = offset;
        }
        // The last offset is the file size from the open on, and refreshes during delivery must
        // not change it.
        EXPECT_EQ((double)bytes.size(), last);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 60000));
    puller.join();
    CloseHandle(done);
    EXPECT_GT(refreshes, 0);
    EXPECT_EQ(0, failures);
    EXPECT_FALSE(movedBack);
    EXPECT_FALSE(outside);
    ASSERT_GT(sinks[0].m_nSamples, 0);

    // After the pull: the current position is the video pin's last one.
    ASSERT_EQ(S_OK, o.dmx.RefreshPosition(0));
    const StreamPos delivered = o.dmx.GetPin(0)->GetLastDeliveredPos();
    double pts = 0, offset = 0;
    ASSERT_EQ(S_OK, o.dmx.get_CurrentStreamPTS(&pts));
    ASSERT_EQ(S_OK, o.dmx.get_CurrentStreamOffset(&offset));
    EXPECT_EQ((double)delivered.pts, pts);
    EXPECT_EQ((double)delivered.offset, offset);
    // As in the test above, the run state goes to stopped before StopStreaming ends the pins'
    // streaming.
    o.dmx.SetRunState(DMX_STATE_STOPPED);
    o.dmx.StopStreaming();
}

}  // namespace
