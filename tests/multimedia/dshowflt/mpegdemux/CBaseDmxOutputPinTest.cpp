/*
 * Drives demultiplexer output pins from PES packets at one end to platform samples at the other. A
 * packet start sends the packet cached before it, the payload then fills the cache, a parser
 * measures it, and a recording sink keeps what comes out. The fixture starts Media Foundation and
 * installs a creator of fake parsers, whose behaviour and counters live in one script shared
 * through a global pointer. Tests that need real parsers clear that creator before they make a
 * pin, and run over media files. Two plain tests cover the offset map and the internal sample
 * without a pin.
 */
#include "CBaseDmxOutputPin.h"
#include "CBaseParse.h"
#include "FakeDmx.h"
#include "InternalSample.h"
#include "LockedOffsetMap.h"

#include <mfapi.h>
#include <uuids.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
// What the fake parsers do, set per test.
struct ParserScript
{
    // In 90 kHz ticks: 3600 is one frame at 25 frames per second, or 400000 units of 100 ns on the
    // delivered sample.
    LONGLONG videoDuration = 3600;  // per delivered payload
    LONG audioFrameSize = 100;      // audio: frames of this size
    // 2160 ticks of 90 kHz are 24 ms, so each audio frame adds 240000 units of 100 ns.
    LONG audioFrameDuration = 2160;
    BOOL replaceOnFirstParse = FALSE;  // kind 0 asks to become kind 3
    int parses = 0;
    int durationCalls = 0;
    // What the replacement parser was handed.
    const BYTE* replacementInput = nullptr;
    // May be null when the new parser has accumulated nothing yet, so the test allows for that
    // before it compares pointers.
    const BYTE* replacementOwnBuffer = nullptr;
    std::vector<BYTE> replacementBytes;
    std::vector<std::vector<BYTE>> parsed;  // every payload given to Parse
};
// Lets parsers that the pin creates reach the state of the running test. It is set in SetUp and
// cleared in TearDown after the demultiplexer is deleted, so no parser may be used outside that
// span.
ParserScript* g_script = nullptr;

// Delivers every payload whole as one frame; reports its format on the first
// payload. Payloads whose first byte is 0xAA are sync points.
class FakeParser : public CBaseParse
{
public:
    FakeParser(IParserHost* host, int kind) : CBaseParse(host), m_nKind(kind) {}

    // Records the payload first, so a call that ends in a replacement is counted too. It then
    // either asks to be replaced and returns 10, or reports its format once and returns 0, leaving
    // the data and length as they came.
    int Parse(BYTE** data, LONG* length, LONG*) override
    {
        ++g_script->parses;
        g_script->parsed.emplace_back(*data, *data + *length);
        // The payload is first copied into this parser's own buffer, and the caller is then
        // pointed at that copy. The members are read after SetCurrentKind, so this object has to
        // outlive that call even though the pin's kind has already changed.
        if (m_nKind == 0 && g_script->replaceOnFirstParse) {
            Append(*data, *length);
            m_pPin->SetCurrentKind(3);
            *data = m_pData;
            *length = m_nUsed;
            return 10;
        }
        // Only the first payload given to the replacement is noted; the null test keeps later
        // calls from overwriting it.
        if (m_nKind == 3 && g_script->replaceOnFirstParse && !g_script->replacementInput) {
            g_script->replacementInput = *data;
            g_script->replacementOwnBuffer = m_pData;
            g_script->replacementBytes.assign(*data, *data + *length);
        }
        // The flag belongs to the parser object, so a replacement parser reports its own format. A
        // parser that asked to be replaced returned above and has reported nothing.
        if (!m_bReported) {
            m_bReported = TRUE;
            if (m_nKind >= 6) {
                WAVEFORMATEX wf = {};
                // The block is larger than or equal to the structure copied into its front; what
                // lies after the WAVEFORMATEX stays zero.
                BYTE block[kAudioFormatSize] = {};
                wf.wFormatTag = 0x50;
                wf.nChannels = 2;
                wf.nSamplesPerSec = 48000;
                memcpy(block, &wf, sizeof(wf));
                MediaType mt(&MEDIATYPE_Audio);
                m_pPin->SetStreamFormat(m_nKind, block, &mt, -1, *data, *length);
            } else {
                VideoStreamInfo info = {};
                // Agrees with the script's default duration: 90000 / 25 = 3600 ticks per frame.
                info.m_dFrameRate = 25.0;
                MediaType mt(&MEDIATYPE_Video);
                m_pPin->SetVideoStreamFormat(0, &info, nullptr, 0, &mt);
            }
        }
        return 0;
    }
    int ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG) override { return 2; }
    int IsKeyFrame(const BYTE*, const BYTE*) override { return 1; }
    int SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG) override { return 0; }
    // Zero means a sync point. The length is tested first, so an empty payload is none and its
    // first byte is not read.
    int CheckSyncPoint(const BYTE* data, LONG length) override { return length > 0 && data[0] == 0xAA ? 0 : 1; }
    // Audio is measured in whole frames: 250 bytes with frames of 100 give 2 * 2160 = 4320 ticks,
    // and the odd 50 bytes add nothing. Video counts any payload as one frame. The call counter
    // lets a test show that no payload is measured twice.
    int GetDuration(LONGLONG* duration, const BYTE*, LONG length, LONG) override
    {
        ++g_script->durationCalls;
        if (m_nKind >= 6)
            *duration = (length / g_script->audioFrameSize) * g_script->audioFrameDuration;
        else
            *duration = g_script->videoDuration;
        return 0;
    }
    // Takes one frame off the front of the accumulated bytes by moving the rest down, so the
    // caller can call again until 2 says that less than a frame is left. What remains stays in the
    // buffer to be completed by the next read.
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override
    {
        const LONG n = g_script->audioFrameSize;
        if (buffer->m_nUsed < n)
            return 2;
        memmove(buffer->m_pData, buffer->m_pData + n, buffer->m_nUsed - n);
        buffer->m_nUsed -= n;
        *size = n;
        *duration = g_script->audioFrameDuration;
        *key = TRUE;
        return 0;
    }

private:
    int m_nKind;
    BOOL m_bReported = FALSE;
};

HRESULT MakeFakeParser(int kind, int, IParserHost* host, CBaseParse** parser)
{
    *parser = nullptr;
    // Success without a parser: these two kinds give the tests a pin that exists but has nothing
    // to parse with.
    if (kind == 5 || kind == 11)
        return S_OK;
    *parser = new FakeParser(host, kind);
    return *parser ? S_OK : E_OUTOFMEMORY;
}

// One platform sample as the sink saw it.
struct Delivered
{
    BOOL timed;
    // Means something only when timed is set.
    LONGLONG time;
    LONGLONG duration;
    BOOL clean;
    BOOL discontinuity;
    std::vector<BYTE> bytes;
    size_t capacity;  // of the sample's buffer
};

class RecordingSink : public IPinSampleSink
{
public:
    BOOL IsSelected() override { return m_bSelected; }
    // Copies out what the tests compare and takes no reference on the sample, so nothing here
    // keeps it alive after the call.
    HRESULT DeliverPayload(IMFSample* sample) override
    {
        Delivered d = {};
        d.timed = SUCCEEDED(sample->GetSampleTime(&d.time));
        sample->GetSampleDuration(&d.duration);
        UINT32 v = 0;
        // An attribute that is absent makes GetUINT32 fail, which counts as not set, the same as a
        // stored zero.
        d.clean = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &v)) && v;
        v = 0;
        d.discontinuity = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &v)) && v;
        IMFMediaBuffer* buffer = nullptr;
        // The returned buffer carries a reference of its own, hence the Release. Its maximum
        // length from Lock is recorded as the capacity, which shows whether the buffer was made to
        // fit the payload.
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* p = nullptr;
            DWORD len = 0, capacity = 0;
            buffer->Lock(&p, &capacity, &len);
            d.bytes.assign(p, p + len);
            d.capacity = capacity;
            buffer->Unlock();
            buffer->Release();
        }
        m_samples.push_back(d);
        return S_OK;
    }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        return S_OK;
    }

    BOOL m_bSelected = TRUE;
    int m_nEndOfStream = 0;
    std::vector<Delivered> m_samples;
};

// The demultiplexer with real output pins, running over a program stream.
class PinDmx : public FakeDmx
{
public:
    // The demultiplexer has to be running from the start, because frames sent while it is stopped
    // are dropped.
    PinDmx()
    {
        SetFileType(6);
        m_nRunState = DMX_STATE_RUNNING;
    }
    HRESULT CreateOutputPin(int index, const WCHAR*, IDmxOutputPin** ppPin) override
    {
        *ppPin = new CBaseDmxOutputPin(this, index);
        return *ppPin ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT OnPinNotify(int pinNumber) override
    {
        m_nNotified = pinNumber;
        return S_OK;
    }
    // Stays 0 until a pin notifies, so a test can tell a real pin number from no call.
    int m_nNotified = 0;
    // With a count of 2 another pin is still awaited and the time base stays unset, so pins hold
    // their samples back instead of delivering them.
    void SetResyncCount(LONG n) { m_nResyncCount = n; }
    void SetRunState(LONG state) { m_nRunState = state; }
};

// Gives each test a fresh demultiplexer, script and parser creator. Pins are made with MakePin and
// fed with Feed, and what they send is read from the sink the test supplied.
class OutputPinTest : public ::testing::Test
{
protected:
    // The creator has to be in place before the first pin, since a pin gets its parser from it. A
    // test that wants other parsers changes the creator before calling MakePin.
    void SetUp() override
    {
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_LITE));
        g_script = &m_script;
        CBaseDmxOutputPin::SetParserCreator(MakeFakeParser);
        m_pDmx = new PinDmx;
    }
    // The demultiplexer goes first, while the script and Media Foundation are still there for
    // anything its pins do on the way out. The creator is static and would otherwise carry over
    // into the next test.
    void TearDown() override
    {
        delete m_pDmx;
        CBaseDmxOutputPin::SetParserCreator(nullptr);
        g_script = nullptr;
        MFShutdown();
    }

    // With a sink the pin is made ready to deliver: stream, streaming, then queue. Without one it
    // is only created, which is enough for tests of scanning, formats or kinds, and necessary for
    // pins without a parser, whose StartStreaming fails. The result may be null, so callers assert
    // it.
    CBaseDmxOutputPin* MakePin(int pid, int kind, RecordingSink* sink)
    {
        IDmxOutputPin* made = nullptr;
        EXPECT_EQ(S_OK, m_pDmx->AddAndGetOutputPin(&made, pid, kind, 2));
        CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(made);
        if (pin && sink) {
            pin->SetStream(sink);
            EXPECT_EQ(S_OK, pin->StartStreaming(FALSE));
            EXPECT_EQ(S_OK, pin->CreateOutputQueue());
        }
        return pin;
    }

    // One PES packet of the pin's stream, its payload in one piece.
    // The result of the packet start (which sends the previous packet).
    static HRESULT Feed(CBaseDmxOutputPin* pin, LONGLONG pts, const std::vector<BYTE>& payload, LONGLONG offset,
                        LONG declaredLength = -2)
    {
        PacketInfo info = {};
        info.PESHeaderPresent = 1;
        info.payloadPresent = 1;
        info.payload_unit_start_indicator = 1;
        info.PID = pin->GetPID();
        info.fileOffset = offset;
        // The default of -2 declares the payload's real size; another value is passed on
        // unchanged, so a test can declare 10 bytes and send 20.
        info.PES_packet_length = static_cast<DWORD>(declaredLength == -2 ? (LONG)payload.size() : declaredLength);
        if (pts != INVALIDPTS) {
            info.PTS_DTS_flags = 2;
            info.PTS = pts;
        }
        // IsDiscontinuity may rewrite the timestamp it is given. Tests that feed through here
        // expect neither a break nor a correction, so both are checked on a copy while the packet
        // keeps the original.
        LONGLONG corrected = pts;
        if (pts != INVALIDPTS) {
            EXPECT_FALSE(pin->IsDiscontinuity(&corrected));
        }
        EXPECT_EQ(pts, corrected) << "no timestamp correction expected";
        // The start comes before the payload: it sends the packet cached so far and only then is
        // there room for the new one. The packet fed last therefore stays cached until
        // EndOfStream, FlushPESBuffer or another start, and the returned result concerns the
        // packet before this one.
        HRESULT hr = pin->AddCachedPESBuffer(&info);
        EXPECT_EQ(S_OK, pin->AddPayload(&info, const_cast<BYTE*>(payload.data()), (LONG)payload.size()));
        return hr;
    }

    // The first byte decides whether the fake parser sees a sync point, and the fill tells packets
    // apart, which is why tests look at bytes[1]. A length of zero gives an empty vector.
    static std::vector<BYTE> Bytes(size_t n, BYTE first, BYTE fill)
    {
        std::vector<BYTE> v(n, fill);
        if (n)
            v[0] = first;
        return v;
    }

    ParserScript m_script;
    PinDmx* m_pDmx = nullptr;
};

TEST_F(OutputPinTest, VideoSamplesAreTimedFromTheFirstPTSAndAdvanceTheExpectedPositionOnce)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    EXPECT_STREQ("1E0    ", pin->GetName());
    const LONGLONG first = 900000;
    const struct
    {
        // The last frame comes one tick late, at 10801 instead of 10800. Its time must be 10801 *
        // 1000 / 9 = 1200111, which shows that times follow the PTS and are not summed from
        // durations.
        LONGLONG pts;
        BYTE first;
    } frames[] = {{first, 0xAA}, {first + 3600, 0x01}, {first + 7200, 0x02}, {first + 10801, 0xAA}};
    std::vector<BYTE> all;
    LONGLONG offset = 0;
    for (const auto& f : frames) {
        std::vector<BYTE> payload = Bytes(500, f.first, f.first);
        all.insert(all.end(), payload.begin(), payload.end());
        Feed(pin, f.pts, payload, offset);
        offset += 2048;
    }
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(1, sink.m_nEndOfStream);

    ASSERT_EQ(4u, sink.m_samples.size());
    std::vector<BYTE> got;
    for (size_t i = 0; i < sink.m_samples.size(); ++i) {
        const Delivered& d = sink.m_samples[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(d.timed);
        // Ticks of 90 kHz become units of 100 ns by 1000 / 9, so 3600 ticks give 400000.
        EXPECT_EQ((frames[i].pts - first) * 1000 / 9, d.time);
        EXPECT_EQ(400000, d.duration);
        EXPECT_EQ(frames[i].first == 0xAA, d.clean);
        EXPECT_EQ(i == 0, d.discontinuity);
        got.insert(got.end(), d.bytes.begin(), d.bytes.end());
    }
    EXPECT_EQ(all, got);
    // Once per sample: the last PTS plus one frame.
    EXPECT_EQ(first + 10801 + 3600, pin->GetNextExpectedPos().pts);
    // Two of the four payloads begin with 0xAA.
    EXPECT_EQ(2, pin->GetSyncPoints()->GetCount());
}

TEST_F(OutputPinTest, AudioFirstPayloadIsParsedOnceAndUntimedPacketsFollowTheExpectedPosition)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, &sink);
    ASSERT_NE(nullptr, pin);
    // The first payload after a start that arrives before any timestamp is dropped.
    Feed(pin, INVALIDPTS, Bytes(200, 0x10, 0x10), 0);
    const LONGLONG first = 45000;
    Feed(pin, first, Bytes(200, 0x11, 0x11), 1000);        // two frames
    Feed(pin, INVALIDPTS, Bytes(300, 0x12, 0x12), 2000);   // three frames, no PTS
    // Exactly where the two packets before it end: 2 + 3 frames after the first timestamp, so no
    // correction is due.
    Feed(pin, first + 5 * 2160, Bytes(100, 0x13, 0x13), 3000);
    EXPECT_EQ(S_OK, pin->EndOfStream());

    // Every delivered payload was parsed and measured exactly once.
    EXPECT_EQ(3, m_script.parses);
    // Three and not four, because the untimed payload at the start is dropped before it reaches
    // the parser.
    EXPECT_EQ(3, m_script.durationCalls);
    ASSERT_EQ(3u, sink.m_samples.size());
    // The middle packet has no PTS and takes its time from the end of the first: 2 * 2160 = 4320
    // ticks, or 480000 units. The third starts at 10800 ticks, or 1200000 units.
    const LONGLONG times[] = {0, 2 * 2160 * 1000 / 9, 5 * 2160 * 1000 / 9};
    const LONGLONG durations[] = {2 * 240000, 3 * 240000, 240000};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sink.m_samples[i].timed);
        EXPECT_EQ(times[i], sink.m_samples[i].time);
        EXPECT_EQ(durations[i], sink.m_samples[i].duration);
        // The dropped opening payload does not use up the mark; the first sample that really goes
        // out carries it.
        EXPECT_EQ(i == 0, sink.m_samples[i].discontinuity);
        EXPECT_TRUE(sink.m_samples[i].clean);
    }
}

TEST_F(OutputPinTest, AudioPTSSlightlyEarlyIsCorrectedAndFarBackForcesADiscontinuity)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, &sink);
    ASSERT_NE(nullptr, pin);
    Feed(pin, 90000, Bytes(100, 1, 1), 0);
    // Sends the cached packet without ending the stream, so the expected position already includes
    // its one frame.
    pin->FlushPESBuffer();
    const LONGLONG expected = pin->GetNextExpectedPos().pts;
    ASSERT_EQ(90000 + 2160, expected);
    // The accepted window is uneven. Up to 36000 ticks (0.4 s) early, the timestamp is replaced by
    // the expected one; up to 180000 ticks (2 s) late, it is accepted as it is. One tick past
    // either edge is a discontinuity, and then the timestamp is left alone.
    const struct
    {
        LONGLONG pts;
        BOOL discontinuity;
        LONGLONG after;
    } cases[] = {
        {expected, FALSE, expected},
        {expected - 36000, FALSE, expected},
        {expected - 36001, TRUE, expected - 36001},
        {expected + 180000, FALSE, expected + 180000},
        {expected + 180001, TRUE, expected + 180001},
    };
    for (const auto& c : cases) {
        // The call writes through the pointer, so each case needs a copy of its own.
        LONGLONG pts = c.pts;
        EXPECT_EQ(c.discontinuity, pin->IsDiscontinuity(&pts)) << c.pts - expected;
        EXPECT_EQ(c.after, pts) << c.pts - expected;
    }
}

// A private-stream-1 audio pin whose parser reads no substream header is
// held to the audio gap test like any other audio pin.
TEST_F(OutputPinTest, PrivateStreamAudioWithoutSubstreamHeadersIsGapTested)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1BD, 20, &sink);
    ASSERT_NE(nullptr, pin);
    ASSERT_NE(nullptr, pin->GetParser());
    // Kind 20 is a data pin; the new kind turns it into an audio pin while its PID stays that of
    // private stream 1, the combination this test is about.
    pin->SetCurrentKind(9);
    ASSERT_EQ(PIN_CLASS_AUDIO, pin->GetMediaClass());
    Feed(pin, 90000, Bytes(100, 1, 1), 0);
    pin->FlushPESBuffer();
    const LONGLONG expected = pin->GetNextExpectedPos().pts;
    ASSERT_GE(expected, 90000);
    // Both jumps lie well outside the audio window of 36000 ticks back and 180000 ahead.
    const struct
    {
        LONGLONG pts;
        BOOL discontinuity;
        LONGLONG after;
    } cases[] = {
        {expected - 90000, TRUE, expected - 90000},
        {expected + 900000, TRUE, expected + 900000},
    };
    for (const auto& c : cases) {
        LONGLONG pts = c.pts;
        EXPECT_EQ(c.discontinuity, pin->IsDiscontinuity(&pts)) << c.pts - expected;
        EXPECT_EQ(c.after, pts) << c.pts - expected;
    }
}

// A payload larger than the reader's unit goes out whole, in one platform
// sample whose buffer fits it, with its marks.
TEST_F(OutputPinTest, ALargePayloadGoesOutInOneSampleThatFitsIt)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    std::vector<BYTE> frame(20000);
    // Neighbouring bytes differ and the pattern repeats only after 256 of them, so a lost or
    // shifted piece shows up in the comparison.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<BYTE>(i * 7);
    frame[0] = 0xAA;
    Feed(pin, 1000, frame, 0);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    ASSERT_EQ(1u, sink.m_samples.size());
    EXPECT_EQ(frame, sink.m_samples[0].bytes);
    EXPECT_TRUE(sink.m_samples[0].timed);
    EXPECT_TRUE(sink.m_samples[0].clean);
    EXPECT_TRUE(sink.m_samples[0].discontinuity);
    // The capacity is the payload size itself, 20000, with no rounding up.
    EXPECT_EQ(frame.size(), sink.m_samples[0].capacity);
}

TEST_F(OutputPinTest, DeclaredPESLengthLimitsThePayload)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // 20 bytes arrive for a packet that declares 10: only 10 reach the parser.
    Feed(pin, 1000, Bytes(20, 0xAA, 0x55), 0, 10);
    Feed(pin, 4600, Bytes(30, 0x01, 0x66), 100);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    // The second start sends the first packet and the end of stream sends the second, so both have
    // been parsed by now.
    ASSERT_EQ(2u, m_script.parsed.size());
    EXPECT_EQ(10u, m_script.parsed[0].size());
    EXPECT_EQ(30u, m_script.parsed[1].size());
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(10u, sink.m_samples[0].bytes.size());
}

TEST_F(OutputPinTest, FlushAndUnselectedStreamsDropSamples)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Each packet goes out when the next one starts.
    EXPECT_EQ(S_OK, Feed(pin, 1000, Bytes(50, 0xAA, 1), 0));
    EXPECT_EQ(S_OK, Feed(pin, 4600, Bytes(50, 0x01, 2), 100));
    EXPECT_EQ(S_OK, pin->QueueBeginFlush());
    // The queue refuses samples while flushing.
    EXPECT_EQ(S_FALSE, Feed(pin, 8200, Bytes(50, 0x01, 3), 200));
    // Results lag by one packet: this start tries to send packet 3, and the one before it tried
    // packet 2. Both are refused and lost. Packet 4 is only cached here and goes out after the
    // flush, when packet 5 starts, so 1, 4 and 5 arrive.
    EXPECT_EQ(S_FALSE, Feed(pin, 11800, Bytes(50, 0x01, 4), 300));
    EXPECT_EQ(S_OK, pin->QueueEndFlush());
    EXPECT_EQ(S_OK, Feed(pin, 15400, Bytes(50, 0x01, 5), 400));
    EXPECT_EQ(S_OK, pin->EndOfStream());
    ASSERT_EQ(3u, sink.m_samples.size());
    EXPECT_EQ(1, sink.m_samples[0].bytes[1]);
    EXPECT_EQ(4, sink.m_samples[1].bytes[1]);
    EXPECT_EQ(5, sink.m_samples[2].bytes[1]);

    RecordingSink unselected;
    // An unselected stream is no error for the pin: feeding and ending it succeed, but the sink
    // gets neither samples nor the end of stream.
    unselected.m_bSelected = FALSE;
    CBaseDmxOutputPin* other = MakePin(0x1E1, 0, &unselected);
    ASSERT_NE(nullptr, other);
    Feed(other, 1000, Bytes(50, 0xAA, 1), 0);
    Feed(other, 4600, Bytes(50, 0x01, 2), 100);
    EXPECT_EQ(S_OK, other->EndOfStream());
    EXPECT_TRUE(unselected.m_samples.empty());
    EXPECT_EQ(0, unselected.m_nEndOfStream);
}

TEST_F(OutputPinTest, InactivePinRefusesDelivery)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Without its queue the pin is inactive, and a direct Deliver has to report the wrong state,
    // not quietly succeed.
    EXPECT_EQ(S_OK, pin->DeleteOutputQueue());
    InternalSample s;
    EXPECT_EQ(VFW_E_WRONG_STATE, pin->Deliver(&s));
}

TEST_F(OutputPinTest, ReplacementParserGetsACopyOfThePendingBytes)
{
    m_script.replaceOnFirstParse = TRUE;
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    std::vector<BYTE> payload = Bytes(64, 0xAA, 0x42);
    // The kind 0 parser stores the payload, switches the pin to kind 3 and returns 10; the pin
    // then hands the stored bytes to the new parser.
    Feed(pin, 1000, payload, 0);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(3, pin->GetCurrentKind());
    ASSERT_NE(nullptr, m_script.replacementInput);
    // Not the new parser's own accumulation buffer.
    EXPECT_TRUE(m_script.replacementOwnBuffer == nullptr ||
                m_script.replacementInput != m_script.replacementOwnBuffer);
    EXPECT_EQ(payload, m_script.replacementBytes);
    // Two parsers saw the payload, yet it may go out only once.
    ASSERT_EQ(1u, sink.m_samples.size());
    EXPECT_EQ(payload, sink.m_samples[0].bytes);
}

TEST_F(OutputPinTest, AudioSampleStartingBeforePlaybackIsTrimmedOrDropped)
{
    // Stream time 0 lies 4500 ticks (500000 units) after the first PTS; each
    // frame lasts 2160 ticks (240000 units).
    const struct
    {
        // Frames start at -500000 and then every 240000 units: -260000, -20000, 220000. Of four,
        // the third straddles time 0 and is cut along with the first two, so only the fourth is
        // left, at 220000. Two frames end at -20000, and nothing is delivered.
        int frames;
        size_t delivered;
        LONGLONG time;
    } cases[] = {{4, 1, 220000}, {2, 0, 0}};
    LONG pid = 0x1C0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // Set again for each case, before the pin is made, so both start from the same time base.
        m_pDmx->ResetTimeBase(-4500);
        RecordingSink sink;
        CBaseDmxOutputPin* pin = MakePin(pid++, 6, &sink);
        ASSERT_NE(nullptr, pin);
        std::vector<BYTE> payload;
        for (int f = 1; f <= c.frames; ++f) {
            std::vector<BYTE> frame = Bytes(100, (BYTE)f, (BYTE)f);
            payload.insert(payload.end(), frame.begin(), frame.end());
        }
        Feed(pin, 90000, payload, 0);
        EXPECT_EQ(S_OK, pin->EndOfStream());
        ASSERT_EQ(c.delivered, sink.m_samples.size());
        if (c.delivered) {
            EXPECT_EQ(c.time, sink.m_samples[0].time);
            EXPECT_EQ(std::vector<BYTE>(100, (BYTE)c.frames), sink.m_samples[0].bytes);
        }
    }
}

TEST_F(OutputPinTest, DamagedCachedPacketIsDroppedAndMarksTheNextSample)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    Feed(pin, 1000, Bytes(40, 0xAA, 1), 0);
    Feed(pin, 4600, Bytes(40, 0x01, 2), 100);
    // The next packet carries a CRC that does not match the cached one.
    PacketInfo info = {};
    info.PESHeaderPresent = 1;
    info.payloadPresent = 1;
    // The CRC in a PES header covers the packet before the one that carries it. This start
    // therefore condemns packet 2 in the cache, while packet 3 is kept and takes the discontinuity
    // mark.
    info.PES_CRC_flag = 1;
    info.previous_PES_packet_CRC = 0x1234;
    info.PTS_DTS_flags = 2;
    info.PTS = 8200;
    info.fileOffset = 200;
    std::vector<BYTE> payload = Bytes(40, 0x01, 3);
    info.PES_packet_length = (DWORD)payload.size();
    EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&info));
    EXPECT_EQ(S_OK, pin->AddPayload(&info, payload.data(), (LONG)payload.size()));
    EXPECT_EQ(S_OK, pin->EndOfStream());
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(1, sink.m_samples[0].bytes[1]);
    EXPECT_EQ(3, sink.m_samples[1].bytes[1]);
    EXPECT_TRUE(sink.m_samples[1].discontinuity);
}

TEST_F(OutputPinTest, StoppedDemultiplexerDropsFrames)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    m_pDmx->SetRunState(DMX_STATE_STOPPED);
    Feed(pin, 1000, Bytes(40, 0xAA, 1), 0);
    Feed(pin, 4600, Bytes(40, 0x01, 2), 100);
    // Packet 1 was sent, and dropped, when packet 2 started. Packet 2 is still cached at this
    // point, so it goes out normally once packet 3 starts.
    m_pDmx->SetRunState(DMX_STATE_RUNNING);
    Feed(pin, 8200, Bytes(40, 0x01, 3), 200);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    // The first went while stopped, and with it the discontinuity mark.
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(2, sink.m_samples[0].bytes[1]);
    EXPECT_FALSE(sink.m_samples[0].discontinuity);
}

TEST_F(OutputPinTest, SuspendedSamplesAreReleasedAtEndOfStreamNeverKept)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Another pin has yet to report: the base stays unset.
    m_pDmx->SetResyncCount(2);
    Feed(pin, 1000, Bytes(50, 0xAA, 1), 0);
    Feed(pin, 4600, Bytes(50, 0x01, 2), 100);
    Feed(pin, 8200, Bytes(50, 0x01, 3), 200);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    // With no base the held samples have no stream time, so the end of stream releases them
    // undelivered.
    EXPECT_EQ(0, pin->GetSuspendedCount());
    EXPECT_TRUE(sink.m_samples.empty());

    // With the base fixed in time, the held samples go out in order.
    RecordingSink sink2;
    CBaseDmxOutputPin* pin2 = MakePin(0x1E1, 0, &sink2);
    ASSERT_NE(nullptr, pin2);
    m_pDmx->SetResyncCount(2);
    Feed(pin2, 1000, Bytes(50, 0xAA, 1), 0);
    Feed(pin2, 4600, Bytes(50, 0x01, 2), 100);
    Feed(pin2, 8200, Bytes(50, 0x01, 3), 200);
    // Only the first two packets can have been sent by now; the third is still in the PES cache
    // and follows at the end of stream.
    EXPECT_GE(pin2->GetSuspendedCount(), 1);
    m_pDmx->SetResyncCount(1);
    // Makes PTS 1000 the zero of stream time and lets the held samples go at once, which the next
    // line checks. Their times become 0, 400000 and 800000.
    m_pDmx->SetBasePos({1000, 0});
    EXPECT_EQ(0, pin2->GetSuspendedCount());
    EXPECT_EQ(S_OK, pin2->EndOfStream());
    ASSERT_EQ(3u, sink2.m_samples.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink2.m_samples[i].bytes[1], i + 1);
        EXPECT_EQ(i * 400000, sink2.m_samples[i].time);
    }
}

TEST_F(OutputPinTest, MediaClassesAndPinsWithoutParser)
{
    const struct
    {
        int kind;
        int mediaClass;
        BOOL parser;
    } cases[] = {{0, PIN_CLASS_VIDEO, TRUE}, {5, PIN_CLASS_VIDEO, FALSE}, {6, PIN_CLASS_AUDIO, TRUE},
                 {11, PIN_CLASS_AUDIO, FALSE}, {20, PIN_CLASS_DATA, TRUE}, {21, PIN_CLASS_OTHER, TRUE}};
    int pid = 0x1C0;
    for (const auto& c : cases) {
        CBaseDmxOutputPin* pin = MakePin(pid++, c.kind, nullptr);
        ASSERT_NE(nullptr, pin);
        EXPECT_EQ(c.mediaClass, pin->GetMediaClass()) << c.kind;
        EXPECT_EQ(c.parser, pin->GetParser() != nullptr) << c.kind;
        // A pin without a parser still has a media class, but it offers no media type, accepts
        // none and cannot start. This is why MakePin is given no sink here.
        if (!c.parser) {
            MediaType mt;
            EXPECT_EQ(VFW_S_NO_MORE_ITEMS, pin->GetMediaType(0, &mt));
            EXPECT_EQ(E_FAIL, pin->CheckMediaType(&mt));
            EXPECT_EQ(E_UNEXPECTED, pin->StartStreaming(FALSE));
        }
    }
}

TEST(LockedOffsetMapTest, FindBracketAroundEntries)
{
    LockedOffsetMap map;
    StreamPos b, a;
    // An empty map reports failure but still fills both outputs with open ends, so the caller's
    // uninitialised positions become defined.
    EXPECT_FALSE(map.FindBracket({0, 150}, &b, &a));
    EXPECT_EQ(INVALIDPTS, b.pts);
    EXPECT_EQ(MAX_INT64, a.offset);
    // Entries arrive out of order and one twice; the repeated 200 is not stored again, which
    // leaves three.
    for (LONGLONG off : {300, 100, 200, 200})
        map.InsertUnique({off * 10, off});
    EXPECT_EQ(3, map.GetCount());
    const struct
    {
        LONGLONG key, before, after;
    } cases[] = {{250, 200, 300}, {150, 0, 200}, {200, 200, 200}, {350, 300, MAX_INT64}, {50, 0, 100}};
    for (const auto& c : cases) {
        EXPECT_TRUE(map.FindBracket({0, c.key}, &b, &a));
        EXPECT_EQ(c.before, b.offset) << c.key;
        EXPECT_EQ(c.after, a.offset) << c.key;
    }
    // The bound itself is kept: 100 goes, 200 and 300 stay. A null bound empties the map.
    StreamPos below = {0, 200};
    map.EraseBelow(&below);
    EXPECT_EQ(2, map.GetCount());
    map.EraseBelow(nullptr);
    EXPECT_EQ(0, map.GetCount());
}

TEST(InternalSampleTest, OwnedCopiesAndRanges)
{
    BYTE bytes[] = {1, 2, 3, 4, 5};
    InternalSample a;
    EXPECT_EQ(INVALIDPTS, a.pos.pts);
    // FALSE makes the sample refer to the caller's array, so the array has to outlive it.
    ASSERT_TRUE(a.SetData(bytes, 5, FALSE));
    EXPECT_EQ(bytes, a.data);
    a.flags = SAMPLE_TIMES_VALID;
    a.packet.pPayload = bytes;
    InternalSample b;
    // TRUE gives the copy a block of its own. The packet's payload pointer is cleared along the
    // way, since it would still point into the source's bytes.
    ASSERT_TRUE(b.CopyFrom(a, TRUE));
    EXPECT_NE(bytes, b.data);
    EXPECT_EQ(0, memcmp(bytes, b.data, 5));
    EXPECT_EQ(nullptr, b.packet.pPayload);
    // Source and destination are the same sample, so the range has to be copied before the old
    // block is given up. Three bytes from index 2 are 3, 4, 5.
    ASSERT_TRUE(b.CopyRange(b, 2, 3, TRUE));  // from its own block
    EXPECT_EQ(3, b.size);
    EXPECT_EQ(3, b.data[0]);
    // Index 4 plus 2 bytes ends at 6, one past the five that are held.
    EXPECT_FALSE(b.CopyRange(a, 4, 2, TRUE));
}
}  // namespace

#include "CMpegPacketParser.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"

#include <set>

namespace
{
// The PES packets of one stream of a real program stream, parsed with the
// packet parser, go through a pin with the parser the factory makes: the delivered bytes
// equal ffmpeg's stream copy, and each timed sample's time is its PES PTS
// less the first, in 100 ns.
struct FixtureStream
{
    const char* file;
    const char* copy;  // ffmpeg's stream copy, in the copy directory
    LONG pid;
    // The kind the pin starts with, which may differ from the real coding when the parser is to
    // find that out.
    int kind;
};

class OutputPinFixture : public OutputPinTest, public ::testing::WithParamInterface<FixtureStream>
{
};

TEST_P(OutputPinFixture, PayloadEqualsTheStreamCopy)
{
    // SetUp installed the fake creator; null brings back the parsers the factory makes.
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const FixtureStream& param = GetParam();
    const std::string name = param.file;
    packettest::Bytes bytes, expected;
    ASSERT_TRUE(fixtures::Read(name, &bytes)) << name;
    ASSERT_TRUE(fixtures::Read(std::string("copy/") + param.copy, &expected)) << name;

    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(param.pid, param.kind, &sink);
    ASSERT_NE(nullptr, pin);
    ASSERT_NE(nullptr, pin->GetParser());

    packettest::FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    // The first pass finds the format; the second plays the stream again
    // with the format known, as playback does after the open.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            // Restarting keeps the format found in the first pass but begins a new run, so exactly
            // one discontinuity is expected again. The samples are cleared so that each pass is
            // compared on its own.
            EXPECT_EQ(S_OK, pin->StopStreaming());
            EXPECT_EQ(S_OK, pin->StartStreaming(FALSE));
            sink.m_samples.clear();
        }
        LONGLONG firstPTS = INVALIDPTS;
        int corrections = 0, forced = 0;
        packettest::WalkPackets(parser, bytes.data(), (LONG)bytes.size(),
                                [&](int r, const PacketInfo& info, const BYTE*, LONG) {
                                    // Packets of other streams, and those the packet parser did
                                    // not accept, are passed over.
                                    if (r != 0 || !info.PESHeaderPresent || (LONG)info.PID != param.pid)
                                        return;
                                    // The callback gets a constant packet while the pin wants one
                                    // it may change. The timestamp is copied once more, so a
                                    // correction would be counted but not fed into the stream.
                                    PacketInfo copy = info;
                                    if (HasPTS(copy)) {
                                        if (firstPTS == INVALIDPTS)
                                            firstPTS = copy.PTS;
                                        LONGLONG pts = copy.PTS;
                                        if (pin->IsDiscontinuity(&pts))
                                            ++forced;
                                        if (pts != copy.PTS)
                                            ++corrections;
                                    }
                                    EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&copy));
                                    EXPECT_EQ(S_OK, pin->AddPayload(&copy, const_cast<BYTE*>(copy.pPayload),
                                                                    copy.payloadBits / 8));
                                });
        EXPECT_EQ(S_OK, pin->EndOfStream());
        // The timestamps of these files run on without gaps, so a correction or a break would come
        // from the pin's own idea of the expected position.
        EXPECT_EQ(0, corrections);
        EXPECT_EQ(0, forced);

        std::vector<BYTE> got;
        int discontinuities = 0;
        for (const Delivered& d : sink.m_samples) {
            got.insert(got.end(), d.bytes.begin(), d.bytes.end());
            if (d.discontinuity)
                ++discontinuities;
        }
        EXPECT_EQ(expected.size(), got.size());
        EXPECT_TRUE(expected == got);
        EXPECT_EQ(1, discontinuities);
        // One access unit per sample, as ffprobe splits the stream: the same
        // sizes and key frames, and each packet's timestamp (stream time 0
        // at the stream's first) on its sample.
        const std::vector<fixtures::ProbePacket> packets = fixtures::PacketsOfType(name, "video");
        // Has to hold before the loop, which walks both lists with one index.
        ASSERT_EQ(packets.size(), sink.m_samples.size());
        ASSERT_TRUE(packets[0].hasPts);
        for (size_t k = 0; k < packets.size(); ++k) {
            SCOPED_TRACE(k);
            const Delivered& d = sink.m_samples[k];
            EXPECT_EQ((size_t)packets[k].size, d.bytes.size());
            EXPECT_EQ(packets[k].keyFrame, d.clean != FALSE);
            if (packets[k].hasPts) {
                ASSERT_TRUE(d.timed);
                EXPECT_EQ((packets[k].pts - packets[0].pts) * 1000 / 9, d.time);
            }
        }
        // Ties the two sources together: the first PTS the packet parser found is the one ffprobe
        // gives, so sample times were measured from the right zero.
        EXPECT_EQ(firstPTS, packets[0].pts);
    }
}

INSTANTIATE_TEST_SUITE_P(ProgramStreams, OutputPinFixture,
                         ::testing::Values(FixtureStream{"ps_mpeg2_mp2.vob", "ps_mpeg2_mp2.vob.video", 0x1E0, 0},
                                           FixtureStream{"ps_mpeg1_mp2.mpg", "ps_mpeg1_mp2.mpg.video", 0x1E0, 3},
                                           FixtureStream{"ps_mpeg4_mp2.vob", "ps_mpeg4_mp2.vob.video", 0x1E0, 4},
                                           // Video streams of a program stream start as MPEG
                                           // video; the parser tells the coding.
                                           FixtureStream{"ps_h264_mp2.vob", "ps_h264_mp2.vob.video", 0x1E2, 3},
                                           FixtureStream{"ps_hevc_mp2.vob", "ps_hevc_mp2.vob.video", 0x1E0, 3}));
}  // namespace

#include "MpegStreamReader.h"

namespace
{
// Frame by frame over a file: every chunk size and an end beyond the file
// give the same total, each byte is read once and the scan ends.
TEST_F(OutputPinTest, ScanFramesReadsEachByteOnceAndStopsAtTheEnd)
{
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    const LONGLONG size = (LONGLONG)bytes.size();
    MpegStreamReader* reader = MpegStreamReader::Create();
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath("es_mp2.mp2").c_str()));
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    const LONGLONG frames = size / m_script.audioFrameSize;
    // A chunk of 7 bytes is smaller than a frame of 100, so frames must be put together over many
    // reads. The end beyond the file checks that the scan stops at the last byte, and the last
    // case ends on a multiple of its chunk.
    const struct
    {
        LONG chunk;
        LONGLONG end;
    } cases[] = {{7, size}, {1024, size}, {8192, size}, {8192, size + 5000}, {1000, size - size % 1000}};
    std::vector<BYTE> buffer(8192);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << " " << c.end);
        // Neither value can come from a scan, so a result that was never written would be noticed.
        StreamPos out = {-5, -5};
        EXPECT_EQ(S_OK, pin->ScanFrames(reader, c.end, &out, buffer.data(), c.chunk));
        // Whole frames up to the nearer of the given end and the file's end; a rest of less than
        // 100 bytes counts neither in time nor in offset.
        const LONGLONG n = (c.end < size ? c.end : size) / m_script.audioFrameSize;
        EXPECT_EQ(n * m_script.audioFrameDuration, out.pts);
        EXPECT_EQ(n * m_script.audioFrameSize, out.offset);
    }
    EXPECT_GT(frames, 10);
    // A pin kind that is not measured.
    CBaseDmxOutputPin* data = MakePin(0x1BD, 20, nullptr);
    StreamPos out = {-5, -5};
    EXPECT_EQ(S_FALSE, data->ScanFrames(reader, size, &out, buffer.data(), 1024));
    // A scan that declines leaves the caller's position untouched.
    EXPECT_EQ(-5, out.pts);
    reader->Release();
}
}  // namespace

namespace
{
// An MPEG audio file is measured from the end of its ID3v2 tag: the first
// frame, and so the first sync point, lies right after the tag.
TEST_F(OutputPinTest, ScanFramesStartsAfterTheID3v2Tag)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const char* name = "es_mp3_id3v23.mp3";
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    ASSERT_GT(bytes.size(), 4096u);
    // The tag size is stored as four bytes of 7 bits each and leaves out the 10-byte header. Bytes
    // 0, 0, 2, 1 would give 2 * 128 + 1 = 257, so the audio would start at 267.
    const LONGLONG tag = 10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 | (bytes[9] & 0x7F));
    ASSERT_GT(tag, 10);
    m_pDmx->SetFileType(5);
    CBaseDmxOutputPin* pin = MakePin(-1, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    ASSERT_NE(nullptr, pin->GetParser());
    // The open reads the head of the file, and with it the tag.
    PacketInfo info = {};
    info.PID = (DWORD)-1;
    info.substreamId = -1;
    info.payloadPresent = 1;
    // Has to come before the scan, which relies on what the parser learned from the head of the
    // file. The size check above makes sure that 4096 bytes are there.
    EXPECT_EQ(S_OK, pin->SendData(&info, bytes.data(), 4096, 0));
    MpegStreamReader* reader = MpegStreamReader::Create();
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath(name).c_str()));
    std::vector<BYTE> buffer(8192);
    StreamPos out = {-5, -5};
    EXPECT_EQ(S_OK, pin->ScanFrames(reader, (LONGLONG)bytes.size(), &out, buffer.data(), 1000));
    EXPECT_GT(out.pts, 0);
    EXPECT_GT(out.offset, tag);
    EXPECT_LE(out.offset, (LONGLONG)bytes.size());
    StreamPos before, after;
    // Nothing can lie below offset 0, so the position after it is the first sync point recorded.
    pin->GetSyncPoints()->FindBracket({0, 0}, &before, &after);
    EXPECT_EQ(tag, after.offset);
    EXPECT_EQ(0, after.pts);
    reader->Release();
}

// An elementary video file is measured frame by frame at the frame rate its
// headers give: one second of 25 frames per second, the last frame (which no
// start code ends) not counted, and the first frame a key frame at 0.
TEST_F(OutputPinTest, ScanFramesMeasuresElementaryVideoFiles)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    const struct
    {
        const char* name;
        int fileType;
        int kind;
    } cases[] = {
        {"es_mpeg4.m4v", FILETYPE_MPEG4, VIDEO_MPEG4},
        {"es_h264.h264", FILETYPE_H264, VIDEO_H264},
    };
    int pid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packettest::Bytes bytes;
        ASSERT_TRUE(fixtures::Read(c.name, &bytes));
        m_pDmx->SetFileType(c.fileType);
        CBaseDmxOutputPin* pin = MakePin(pid++, c.kind, nullptr);
        ASSERT_NE(nullptr, pin);
        ASSERT_NE(nullptr, pin->GetParser());
        // The open reads the head of the file, and with it the headers.
        PacketInfo info = {};
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        // The whole file is handed over here, so the headers that give the frame rate are included
        // wherever they lie.
        EXPECT_EQ(S_OK, pin->SendData(&info, bytes.data(), (LONG)bytes.size(), 0));
        MpegStreamReader* reader = MpegStreamReader::Create();
        ASSERT_NE(nullptr, reader);
        ASSERT_EQ(S_OK, reader->OpenFile(fixtures::WidePath(c.name).c_str()));
        std::vector<BYTE> buffer(8192);
        StreamPos out = {-5, -5};
        EXPECT_EQ(S_OK, pin->ScanFrames(reader, (LONGLONG)bytes.size(), &out, buffer.data(), 4096));
        // 24 counted frames of 3600 ticks make 86400, or 0.96 s.
        EXPECT_EQ(24 * 3600, out.pts);
        EXPECT_GT(out.offset, 0);
        EXPECT_LE(out.offset, (LONGLONG)bytes.size());
        StreamPos before, after;
        pin->GetSyncPoints()->FindBracket({0, 0}, &before, &after);
        EXPECT_EQ(0, after.offset);
        EXPECT_EQ(0, after.pts);
        reader->Release();
    }
}

TEST_F(OutputPinTest, SuspendedSamplesAreBounded)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    m_pDmx->SetResyncCount(2);
    // Goes past the limit by 50, and one packet is still in the PES cache when the count is
    // checked. The count has to stop at the limit, however long the base stays unset.
    const int n = PIN_MAX_SUSPENDED_SAMPLES + 50;
    for (int i = 0; i < n; ++i)
        Feed(pin, 1000 + 3600LL * i, Bytes(4, i == 0 ? 0xAA : 1, (BYTE)i), 16LL * i);
    EXPECT_EQ(PIN_MAX_SUSPENDED_SAMPLES, pin->GetSuspendedCount());
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(0, pin->GetSuspendedCount());
}
}  // namespace

#include "Private1Substream.h"
#include "CParseMpeg1Audio.h"

namespace
{
TEST_F(OutputPinTest, SubstreamIdOfAFirstByteIsThePrivateStreamOne)
{
    CBaseDmxOutputPin* pin = MakePin(0x1BD, 20, nullptr);
    ASSERT_NE(nullptr, pin);
    // Spread over the range, including both ends, so the pin's answer is compared with the free
    // function on more than the usual ids.
    for (int b : {0x00, 0x20, 0x80, 0x88, 0xA0, 0xFF})
        EXPECT_EQ(GetPrivate1SubstreamId((BYTE)b), pin->GetSubstreamIdOf((BYTE)b)) << b;
}
}  // namespace

namespace
{
TEST_F(OutputPinTest, OnlyAnMpegAudioPinHasAnID3TagReader)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    CBaseDmxOutputPin* audio = MakePin(0x1C0, 6, nullptr);
    CBaseDmxOutputPin* video = MakePin(0x1E0, 0, nullptr);
    ASSERT_NE(nullptr, audio);
    ASSERT_NE(nullptr, video);
    CID3TagParser* tags = audio->GetID3TagParser();
    EXPECT_NE(nullptr, tags);
    // The tag reader must be the audio parser itself. The cast goes through CParseMpeg1Audio so
    // that an address difference between the two types is allowed for.
    EXPECT_EQ(static_cast<CID3TagParser*>(static_cast<CParseMpeg1Audio*>(audio->GetParser())), tags);
    EXPECT_EQ(nullptr, video->GetID3TagParser());
}
}  // namespace

#include "BitWriter.h"
#include "DescriptorRecords.h"

namespace
{
// A measured file rate reaches the MPEG audio pin's format block; a pin of
// another type keeps its block.
TEST_F(OutputPinTest, AudioBitrateGoesIntoTheFormatBlockOfAnAudioPinOnly)
{
    CBaseDmxOutputPin::SetParserCreator(nullptr);
    packettest::Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mp2.mp2", &bytes));
    m_pDmx->SetFileType(5);
    CBaseDmxOutputPin* pin = MakePin(-1, 6, nullptr);
    ASSERT_NE(nullptr, pin);
    PacketInfo info = {};
    info.PID = (DWORD)-1;
    info.substreamId = -1;
    info.payloadPresent = 1;
    ASSERT_EQ(S_OK, pin->SendData(&info, bytes.data(), 4096, 0));
    ASSERT_TRUE(pin->IsFormatKnown());
    // The byte rate read below ends at byte 12 of the structure, so a block of 14 bytes holds it.
    ASSERT_GE(pin->GetNativeType().cbFormat, 14u);
    pin->SetAudioBitrate(128000);
    // Bits become bytes: 128000 / 8 = 16000.
    EXPECT_EQ(16000u, reinterpret_cast<const WAVEFORMATEX*>(pin->GetNativeType().pbFormat)->nAvgBytesPerSec);

    CBaseDmxOutputPin::SetParserCreator(MakeFakeParser);
    RecordingSink sink;
    CBaseDmxOutputPin* video = MakePin(0x1E0, 0, &sink);
    Feed(video, 9000, Bytes(16, 0xAA, 1), 0);
    // One packet is enough: the format is known from the first payload, before another start or a
    // flush sends it.
    ASSERT_TRUE(video->IsFormatKnown());
    const ULONG before = video->GetNativeType().cbFormat;
    video->SetAudioBitrate(128000);
    EXPECT_EQ(before, video->GetNativeType().cbFormat);
    EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, video->GetNativeType().majortype));
}

// The objectTypeIndication of a stream's descriptor record selects the
// kind, and a new kind a new parser; the record is the pin's own copy.
TEST_F(OutputPinTest, StreamInfoRetypesThePinByObjectType)
{
    const struct
    {
        LONG type;
        int kind;  // -2: the pin keeps its kind and parser
    } cases[] = {{32, 4}, {33, 1}, {64, 7}, {96, 0}, {101, 0}, {102, 7}, {104, 7}, {105, 6},
                 {106, 3}, {107, 6}, {108, -2}, {0, -2}, {200, -2}};
    BYTE dsi[3] = {0x12, 0x10, 0x56};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Kind 5 has no parser under the fake creator, so a parser found afterwards can only come
        // from the change of kind.
        CBaseDmxOutputPin* pin = MakePin(0x101, 5, nullptr);
        ASSERT_NE(nullptr, pin);
        ASSERT_EQ(nullptr, pin->GetParser());
        ESEntry entry = {};
        entry.key = 0x101;
        entry.objectTypeIndication = c.type;
        entry.pDecoderSpecificInfo = dsi;
        entry.decoderSpecificInfoLength = 3;
        EXPECT_EQ(S_OK, pin->SetStreamInfo(&entry));
        if (c.kind == -2) {
            EXPECT_EQ(5, pin->GetCurrentKind());
            EXPECT_EQ(nullptr, pin->GetParser());
        } else {
            EXPECT_EQ(c.kind, pin->GetCurrentKind());
            EXPECT_NE(nullptr, pin->GetParser());
        }
        // The record is read between LockESInfo and UnlockESInfo, so it cannot be exchanged while
        // its fields are compared.
        pin->LockESInfo();
        const ESEntry* kept = pin->GetESInfo();
        ASSERT_NE(nullptr, kept);
        EXPECT_EQ(c.type, kept->objectTypeIndication);
        ASSERT_EQ(3, kept->decoderSpecificInfoLength);
        // A different address with the same bytes: the decoder data was copied too, so the
        // caller's array need not outlive the call.
        EXPECT_NE(dsi, kept->pDecoderSpecificInfo);
        EXPECT_EQ(0, memcmp(dsi, kept->pDecoderSpecificInfo, 3));
        pin->UnlockESInfo();
    }
    // The same type again changes nothing: the parser stays.
    CBaseDmxOutputPin* pin = MakePin(0x102, 5, nullptr);
    ESEntry entry = {};
    entry.objectTypeIndication = 33;
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    // Compared by address after the second call, since a parser made anew would lose what it has
    // accumulated.
    CBaseParse* parser = pin->GetParser();
    ASSERT_NE(nullptr, parser);
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    EXPECT_EQ(parser, pin->GetParser());
}

// A sync-layer configuration: the packet cached when it arrives is dropped
// at the next packet start, and each later payload's sync-layer header is
// read, its composition and decoding times becoming the packet's.
TEST_F(OutputPinTest, SyncLayerHeadersAreReadWithTheStreamsConfiguration)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Without a configuration nothing is read.
    BYTE raw[10] = {0xE0, 0, 0, 0, 0x20, 0, 0, 0, 0x40, 0x99};
    const BYTE* cursor = raw;
    LONG bits = 80, bitOffset = 0;
    PacketInfo info = {};
    // Zero with cursor and bit count unmoved means that the whole packet is payload.
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(raw, cursor);
    EXPECT_EQ(80, bits);

    Feed(pin, 9000, Bytes(16, 0xAA, 1), 0);
    // Taken after the feed, so that parsing done when the payload arrived is not mistaken for
    // parsing at the next start.
    const int parsedBefore = m_script.parses;
    SLConfigRecord config = {};
    config.useAccessUnitStartFlag = 1;
    config.useTimeStampsFlag = 1;
    config.timeStampLength = 32;
    ESEntry entry = {};
    // Type 0 selects no kind, so the pin keeps its parser and the script's counter stays
    // comparable.
    entry.objectTypeIndication = 0;
    entry.pSLConfig = &config;
    ASSERT_EQ(S_OK, pin->SetStreamInfo(&entry));
    Feed(pin, 12600, Bytes(16, 1, 2), 100);
    EXPECT_EQ(parsedBefore, m_script.parses) << "the packet cached before the configuration is dropped";

    // Access unit start, DTS and CTS flags, a 32-bit DTS and CTS, padded to
    // a byte boundary: 9 bytes.
    BitWriter w;
    w.U(1, 1);
    w.U(1, 1);
    w.U(1, 1);
    w.U(32, 45000);
    w.U(32, 48600);
    w.U(5, 0);
    std::vector<BYTE> header(w.Bytes().begin(), w.Bytes().end());
    ASSERT_EQ(9u, header.size());
    // Stands for the first payload byte. The cursor must stop on it, with 80 - 72 = 8 bits left.
    header.push_back(0x99);
    cursor = header.data();
    bits = (LONG)header.size() * 8;
    bitOffset = 0;
    info = {};
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(header.data() + 9, cursor);
    EXPECT_EQ(8, bits);
    EXPECT_EQ(9u, info.SLHeaderLength);
    // Both bits are set, as the header held a decoding and a composition time; the latter becomes
    // the PTS.
    EXPECT_EQ(3u, info.PTS_DTS_flags);
    EXPECT_EQ(48600, info.PTS);
    EXPECT_EQ(45000, info.DTS);
    // A PES PTS stays.
    cursor = header.data();
    bits = (LONG)header.size() * 8;
    info = {};
    // The time from the PES header wins: the flags stay at 2, so no DTS is announced either, and
    // 48600 is not taken over.
    info.PTS_DTS_flags = 2;
    info.PTS = 777;
    EXPECT_EQ(0, pin->ParseSLHeader(&cursor, &bits, &bitOffset, &info));
    EXPECT_EQ(2u, info.PTS_DTS_flags);
    EXPECT_EQ(777, info.PTS);
}

// PES-output mode: the parser sees the payloads, the media stream gets
// whole packets, header included.
TEST_F(OutputPinTest, PesOutputDeliversWholePackets)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    MediaType mt(&MEDIATYPE_MPEG2_PES);
    ASSERT_EQ(S_OK, pin->SetMediaType(&mt));
    ASSERT_TRUE(pin->IsPesOutput());
    ASSERT_TRUE(pin->IsCachingPES());
    std::vector<std::vector<BYTE>> packets;
    for (int i = 0; i < 3; ++i) {
        // 14 header bytes, then 20 of payload. PESHeaderLength and the offset passed to AddPayload
        // both rest on that 14.
        std::vector<BYTE> packet = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
        std::vector<BYTE> payload = Bytes(20, i == 0 ? 0xAA : 1, (BYTE)(i + 2));
        packet.insert(packet.end(), payload.begin(), payload.end());
        packets.push_back(packet);
        PacketInfo info = {};
        info.PESHeaderPresent = 1;
        info.payloadPresent = 1;
        info.payload_unit_start_indicator = 1;
        info.PID = 0x1E0;
        info.fileOffset = 100 * i;
        info.PES_packet_length = 20;
        info.PTS_DTS_flags = 2;
        info.PTS = 9000 + 3600 * i;
        info.pPESStart = packets.back().data();
        info.PESHeaderLength = 14;
        // The order matters: the start sends the packet before, the header then opens the new one,
        // and the payload is added behind it.
        EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&info));
        EXPECT_EQ(S_OK, pin->AddPESHeader(&info));
        EXPECT_EQ(S_OK, pin->AddPayload(&info, packets.back().data() + 14, 20));
    }
    // The third packet has no successor to push it out.
    pin->FlushPESBuffer();
    ASSERT_EQ(3u, sink.m_samples.size());
    ASSERT_EQ(3u, m_script.parsed.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(packets[i] == sink.m_samples[i].bytes) << i;
        // The sink gets 34 bytes per packet while the parser is given just the 20 after the
        // header.
        EXPECT_TRUE(std::vector<BYTE>(packets[i].begin() + 14, packets[i].end()) == m_script.parsed[i]) << i;
    }
    // Another type leaves the mode: a header is not taken.
    MediaType video(&MEDIATYPE_Video);
    ASSERT_EQ(S_OK, pin->SetMediaType(&video));
    EXPECT_FALSE(pin->IsPesOutput());
}

// The open's bookkeeping empties every PES buffer without parsing it.
TEST_F(OutputPinTest, ClearPESBuffersDropsWhatIsCached)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    Feed(pin, 9000, Bytes(16, 0xAA, 1), 0);
    // The first payload may already have been parsed on arrival, so later counts are compared with
    // this one and not with zero.
    const int parsed = m_script.parses;
    m_pDmx->ClearPESBuffers();
    Feed(pin, 12600, Bytes(16, 1, 2), 100);
    EXPECT_EQ(parsed, m_script.parses);
    pin->FlushPESBuffer();
    // One more parse, for the second packet; the cleared one never comes back.
    EXPECT_EQ(parsed + 1, m_script.parses);
}

TEST_F(OutputPinTest, NotifyDemuxPassesThePinNumberAndStopTimeHasNoLimit)
{
    // Made so that the pin under test is not the first, and its number, 2, cannot be mistaken for
    // a starting value.
    MakePin(0x1C0, 6, nullptr);
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, nullptr);
    EXPECT_EQ(S_OK, pin->NotifyDemux());
    EXPECT_EQ(2, m_pDmx->m_nNotified);
    IMFSample* sample = nullptr;
    ASSERT_EQ(S_OK, MFCreateSample(&sample));
    EXPECT_TRUE(pin->CheckStopTime(nullptr, 0));
    EXPECT_TRUE(pin->CheckStopTime(sample, 0));
    // Close to the largest 64-bit time, which would lie beyond any real stop time.
    sample->SetSampleTime(0x7FFFFFFFFFFFFFF0LL);
    EXPECT_TRUE(pin->CheckStopTime(sample, 3));
    sample->Release();
}
}  // namespace
