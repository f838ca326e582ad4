/*
 * Drives demultiplexer output pins with hand-made PES packets and checks the samples that reach a
 * recording sink. MakePin builds a pin for a stream id and a stream kind, Feed hands it one
 * packet, and the pin holds that packet until the next one starts, so a test must end with
 * EndOfStream or FlushPESBuffer to see the last one. A scripted parser, m_script, measures the
 * payloads and logs its calls. Timestamps are 90 kHz ticks while sample times are 100 ns units,
 * hence the factor 1000/9 throughout. The last two tests exercise the offset map and the sample
 * record without a pin.
 */
#include "OutputPinTestSupport.h"

namespace {

// Sample times count from the first PTS, so 900000 maps to 0 and 903600 to 3600 * 1000 / 9 =
// 400000. Each video frame lasts 3600 ticks, which gives the same 400000 as its duration.
TEST_F(OutputPinTest, VideoSamplesAreTimedFromTheFirstPTSAndAdvanceTheExpectedPositionOnce)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    EXPECT_STREQ("1E0    ", pin->GetName());
    const LONGLONG first = 900000;
    const struct
    {
        LONGLONG pts;
        BYTE first;
    } frames[] = {{first, 0xAA}, {first + 3600, 0x01}, {first + 7200, 0x02}, {first + 10801, 0xAA}};
    // The last frame comes one tick later than 3 * 3600 = 10800, so its time shows that the
    // packet's own PTS is used and not a sum of durations. A first byte of 0xAA makes the scripted
    // parser report a clean point.
    std::vector<BYTE> all;
    LONGLONG offset = 0;
    for (const auto& f : frames) {
        std::vector<BYTE> payload = Bytes(500, f.first, f.first);
        all.insert(all.end(), payload.begin(), payload.end());
        Feed(pin, f.pts, payload, offset);
        // The file offset grows by 2048 for 500 payload bytes: positions in the file are
        // independent of payload sizes.
        offset += 2048;
    }
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(1, sink.m_nEndOfStream);

    ASSERT_EQ(4u, sink.m_samples.size());
    std::vector<BYTE> got;
    for (size_t i = 0; i < sink.m_samples.size(); ++i) {
        const DeliveredSample& d = sink.m_samples[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(d.timed);
        EXPECT_EQ((frames[i].pts - first) * 1000 / 9, d.time);
        EXPECT_EQ(400000, d.duration);
        EXPECT_EQ(frames[i].first == 0xAA, d.clean);
        // Only the first sample after the start carries the discontinuity mark; the one-tick
        // jitter of the last frame must not raise it.
        EXPECT_EQ(i == 0, d.discontinuity);
        got.insert(got.end(), d.bytes.begin(), d.bytes.end());
    }
    EXPECT_EQ(all, got);
    // Once per sample: the last PTS plus one frame.
    EXPECT_EQ(first + 10801 + 3600, pin->GetNextExpectedPos().pts);
    // One sync point for each 0xAA frame, the first and the last.
    EXPECT_EQ(2, pin->GetSyncPoints()->GetCount());
}

// In this script an audio frame is 100 bytes and lasts 2160 ticks, or 240000 units, so payload
// sizes translate directly into durations.
TEST_F(OutputPinTest, AudioFirstPayloadIsParsedOnceAndUntimedPacketsFollowTheExpectedPosition)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, &sink);
    ASSERT_NE(nullptr, pin);
    // The first payload after a start that arrives before any timestamp is dropped.
    Feed(pin, INVALIDPTS, Bytes(200, 0x10, 0x10), 0);
    const LONGLONG first = 45000;
    Feed(pin, first, Bytes(200, 0x11, 0x11), 1000);       // two frames
    Feed(pin, INVALIDPTS, Bytes(300, 0x12, 0x12), 2000);  // three frames, no PTS
    // Two frames and then three have gone by since the first PTS, so this one lands exactly on the
    // expected position and no gap is seen.
    Feed(pin, first + 5 * 2160, Bytes(100, 0x13, 0x13), 3000);
    EXPECT_EQ(S_OK, pin->EndOfStream());

    // Every delivered payload was parsed and measured exactly once.
    EXPECT_EQ(3, m_script.parses);
    EXPECT_EQ(3, m_script.durationCalls);
    ASSERT_EQ(3u, sink.m_samples.size());
    // The untimed packet takes the position after the first two frames: 2 * 2160 * 1000 / 9 =
    // 480000. It is still delivered as a timed sample.
    const LONGLONG times[] = {0, 2 * 2160 * 1000 / 9, 5 * 2160 * 1000 / 9};
    const LONGLONG durations[] = {2 * 240000, 3 * 240000, 240000};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sink.m_samples[i].timed);
        EXPECT_EQ(times[i], sink.m_samples[i].time);
        EXPECT_EQ(durations[i], sink.m_samples[i].duration);
        EXPECT_EQ(i == 0, sink.m_samples[i].discontinuity);
        EXPECT_TRUE(sink.m_samples[i].clean);
    }
}

// IsDiscontinuity takes the PTS by pointer because it may rewrite it: a small step back is pulled
// up to the expected position, while a jump is reported and the PTS is left alone.
TEST_F(OutputPinTest, AudioPTSSlightlyEarlyIsCorrectedAndFarBackForcesADiscontinuity)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1C0, 6, &sink);
    ASSERT_NE(nullptr, pin);
    Feed(pin, 90000, Bytes(100, 1, 1), 0);
    // Pushes the held packet out; the expected position moves on by its one frame only then.
    pin->FlushPESBuffer();
    const LONGLONG expected = pin->GetNextExpectedPos().pts;
    ASSERT_EQ(90000 + 2160, expected);
    const struct
    {
        LONGLONG pts;
        BOOL discontinuity;
        // Both limits are inclusive. A PTS up to 36000 ticks (0.4 s) early becomes the expected
        // one, and one up to 180000 ticks (2 s) late is kept without a mark. One tick beyond
        // either limit is a discontinuity.
        LONGLONG after;
    } cases[] = {
        {expected, FALSE, expected},
        {expected - 36000, FALSE, expected},
        {expected - 36001, TRUE, expected - 36001},
        {expected + 180000, FALSE, expected + 180000},
        {expected + 180001, TRUE, expected + 180001},
    };
    for (const auto& c : cases) {
        // A copy, since the call may change it. All cases share one pin and one expected value, so
        // the check must not move the pin's expected position.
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
    // A pin of kind 20 starts in the data class, as the media class test below shows. Changing the
    // kind makes it an audio pin, and the assertion on the class guards the rest of the test.
    pin->SetCurrentKind(9);
    ASSERT_EQ(PIN_CLASS_AUDIO, pin->GetMediaClass());
    Feed(pin, 90000, Bytes(100, 1, 1), 0);
    pin->FlushPESBuffer();
    const LONGLONG expected = pin->GetNextExpectedPos().pts;
    // The exact frame length is not pinned here; the jumps below are wide enough to lie outside
    // the audio limits whatever it is.
    ASSERT_GE(expected, 90000);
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
    // The buffer is exactly as large as the payload, with no rounding up.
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
    ASSERT_EQ(2u, m_script.parsed.size());
    EXPECT_EQ(10u, m_script.parsed[0].size());
    EXPECT_EQ(30u, m_script.parsed[1].size());
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(10u, sink.m_samples[0].bytes.size());
}

// The third argument of Bytes fills everything after the first byte, so bytes[1] identifies a
// packet. Packet 1 leaves when 2 starts. Packets 2 and 3 are pushed out by the feeds of 3 and 4
// during the flush and are refused. Packet 4 is still held when the flush ends, so 4 and 5 get
// through.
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
    EXPECT_EQ(S_FALSE, Feed(pin, 11800, Bytes(50, 0x01, 4), 300));
    EXPECT_EQ(S_OK, pin->QueueEndFlush());
    EXPECT_EQ(S_OK, Feed(pin, 15400, Bytes(50, 0x01, 5), 400));
    EXPECT_EQ(S_OK, pin->EndOfStream());
    ASSERT_EQ(3u, sink.m_samples.size());
    EXPECT_EQ(1, sink.m_samples[0].bytes[1]);
    EXPECT_EQ(4, sink.m_samples[1].bytes[1]);
    EXPECT_EQ(5, sink.m_samples[2].bytes[1]);

    RecordingSink unselected;
    unselected.m_bSelected = FALSE;
    CBaseDmxOutputPin* other = MakePin(0x1E1, 0, &unselected);
    ASSERT_NE(nullptr, other);
    Feed(other, 1000, Bytes(50, 0xAA, 1), 0);
    Feed(other, 4600, Bytes(50, 0x01, 2), 100);
    EXPECT_EQ(S_OK, other->EndOfStream());
    EXPECT_TRUE(unselected.m_samples.empty());
    // An unselected stream swallows its end of stream too, though EndOfStream itself still answers
    // S_OK.
    EXPECT_EQ(0, unselected.m_nEndOfStream);
}

TEST_F(OutputPinTest, InactivePinRefusesDelivery)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    // Without its output queue the pin counts as inactive, and Deliver must fail before it looks
    // for a queue to use.
    EXPECT_EQ(S_OK, pin->DeleteOutputQueue());
    InternalSample s;
    EXPECT_EQ(VFW_E_WRONG_STATE, pin->Deliver(&s));
}

// The script swaps in another parser during the first parse. The bytes gathered so far must reach
// the new parser intact and come out once, not lost and not doubled.
TEST_F(OutputPinTest, ReplacementParserGetsACopyOfThePendingBytes)
{
    m_script.replaceOnFirstParse = TRUE;
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    std::vector<BYTE> payload = Bytes(64, 0xAA, 0x42);
    Feed(pin, 1000, payload, 0);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    EXPECT_EQ(3, pin->GetCurrentKind());
    // The input must not alias the new parser's accumulation buffer, or appending the bytes to
    // that buffer would read from the memory being written.
    ASSERT_NE(nullptr, m_script.replacementInput);
    // Not the new parser's own accumulation buffer.
    EXPECT_TRUE(m_script.replacementOwnBuffer == nullptr || m_script.replacementInput != m_script.replacementOwnBuffer);
    EXPECT_EQ(payload, m_script.replacementBytes);
    ASSERT_EQ(1u, sink.m_samples.size());
    EXPECT_EQ(payload, sink.m_samples[0].bytes);
}

TEST_F(OutputPinTest, AudioSampleStartingBeforePlaybackIsTrimmedOrDropped)
{
    // Stream time 0 lies 4500 ticks (500000 units) after the first PTS; each
    // frame lasts 2160 ticks (240000 units).
    const struct
    {
        int frames;
        size_t delivered;
        // With four frames the starts are -500000, -260000, -20000 and 220000, so only the last is
        // sent. The third spans time 0 but starts before it and is cut as well. With two frames
        // everything starts before 0 and no sample is made; the time in that row is not checked.
        LONGLONG time;
    } cases[] = {{4, 1, 220000}, {2, 0, 0}};
    LONG pid = 0x1C0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // The base is set before the pin is made and fed, so the first packet is already measured
        // against it.
        m_pDmx->ResetTimeBase(-4500);
        RecordingSink sink;
        CBaseDmxOutputPin* pin = MakePin(pid++, 6, &sink);
        ASSERT_NE(nullptr, pin);
        std::vector<BYTE> payload;
        for (int f = 1; f <= c.frames; ++f) {
            // Each frame is filled with its own number, so the surviving bytes tell which frame
            // was kept.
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
    info.PES_CRC_flag = 1;
    info.previous_PES_packet_CRC = 0x1234;
    // The value 2 says that a PTS is present without a DTS.
    info.PTS_DTS_flags = 2;
    info.PTS = 8200;
    info.fileOffset = 200;
    std::vector<BYTE> payload = Bytes(40, 0x01, 3);
    info.PES_packet_length = (DWORD)payload.size();
    // Starting a new packet is what settles the fate of the cached one. The CRC in this header
    // covers the previous packet, so packet 2 is discarded here and AddPayload then stores packet
    // 3.
    EXPECT_EQ(S_OK, pin->AddCachedPESBuffer(&info));
    EXPECT_EQ(S_OK, pin->AddPayload(&info, payload.data(), (LONG)payload.size()));
    EXPECT_EQ(S_OK, pin->EndOfStream());
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(1, sink.m_samples[0].bytes[1]);
    EXPECT_EQ(3, sink.m_samples[1].bytes[1]);
    // The mark tells the receiver that a frame is missing, although the PTS gap alone would be too
    // small to matter.
    EXPECT_TRUE(sink.m_samples[1].discontinuity);
}

TEST_F(OutputPinTest, StoppedDemultiplexerDropsFrames)
{
    RecordingSink sink;
    CBaseDmxOutputPin* pin = MakePin(0x1E0, 0, &sink);
    ASSERT_NE(nullptr, pin);
    m_pDmx->SetRunState(DMX_STATE_STOPPED);
    // This packet is only cached here. The next feed pushes it out while the demultiplexer is
    // stopped and it is lost; packet 2 leaves after the restart, when packet 3 starts.
    Feed(pin, 1000, Bytes(40, 0xAA, 1), 0);
    Feed(pin, 4600, Bytes(40, 0x01, 2), 100);
    m_pDmx->SetRunState(DMX_STATE_RUNNING);
    Feed(pin, 8200, Bytes(40, 0x01, 3), 200);
    EXPECT_EQ(S_OK, pin->EndOfStream());
    // The first went while stopped, and with it the discontinuity mark.
    ASSERT_EQ(2u, sink.m_samples.size());
    EXPECT_EQ(2, sink.m_samples[0].bytes[1]);
    EXPECT_FALSE(sink.m_samples[0].discontinuity);
}

// Until the time base is known a pin cannot compute sample times, so it suspends its samples. They
// either go out once the base is set or are freed at the end of the stream.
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
    // Packet 3 is still cached for its successor at this point, so it is not among the suspended
    // ones; it goes out with EndOfStream.
    EXPECT_GE(pin2->GetSuspendedCount(), 1);
    m_pDmx->SetResyncCount(1);
    // The base is given as PTS and file offset. Setting it releases the suspended samples at once,
    // before any further call on the pin.
    m_pDmx->SetBasePos({1000, 0});
    EXPECT_EQ(0, pin2->GetSuspendedCount());
    EXPECT_EQ(S_OK, pin2->EndOfStream());
    ASSERT_EQ(3u, sink2.m_samples.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink2.m_samples[i].bytes[1], i + 1);
        // The PTS values 1000, 4600 and 8200 lie 3600 ticks apart, giving times 0, 400000 and
        // 800000.
        EXPECT_EQ(i * 400000, sink2.m_samples[i].time);
    }
}

// The media class depends on the kind alone and is known even where no parser exists, as for kinds
// 5 and 11.
TEST_F(OutputPinTest, MediaClassesAndPinsWithoutParser)
{
    const struct
    {
        int kind;
        int mediaClass;
        BOOL parser;
    } cases[] = {{0, PIN_CLASS_VIDEO, TRUE},   {5, PIN_CLASS_VIDEO, FALSE}, {6, PIN_CLASS_AUDIO, TRUE},
                 {11, PIN_CLASS_AUDIO, FALSE}, {20, PIN_CLASS_DATA, TRUE},  {21, PIN_CLASS_OTHER, TRUE}};
    int pid = 0x1C0;
    for (const auto& c : cases) {
        CBaseDmxOutputPin* pin = MakePin(pid++, c.kind, nullptr);
        ASSERT_NE(nullptr, pin);
        EXPECT_EQ(c.mediaClass, pin->GetMediaClass()) << c.kind;
        EXPECT_EQ(c.parser, pin->GetParser() != nullptr) << c.kind;
        if (!c.parser) {
            MediaType mt;
            // A pin without a parser stays usable as an object but offers no media type, accepts
            // none and refuses to start streaming.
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
    // On an empty map the outputs are still written, with an invalid PTS below and the largest
    // offset above, so a caller never reads stale values.
    EXPECT_FALSE(map.FindBracket({0, 150}, &b, &a));
    EXPECT_EQ(INVALIDPTS, b.pts);
    EXPECT_EQ(MAX_INT64, a.offset);
    // Inserted out of order and with a repeat: the map sorts by offset and keeps 200 once.
    for (LONGLONG off : {300, 100, 200, 200})
        map.InsertUnique({off * 10, off});
    EXPECT_EQ(3, map.GetCount());
    const struct
    {
        // An exact hit gives the entry on both sides. Past the last entry the upper side is open.
        // For 150 the lower side is 0 and not 100: the lowest entry does not serve as a lower
        // bound.
        LONGLONG key, before, after;
    } cases[] = {{250, 200, 300}, {150, 0, 200}, {200, 200, 200}, {350, 300, MAX_INT64}, {50, 0, 100}};
    for (const auto& c : cases) {
        EXPECT_TRUE(map.FindBracket({0, c.key}, &b, &a));
        EXPECT_EQ(c.before, b.offset) << c.key;
        EXPECT_EQ(c.after, a.offset) << c.key;
    }
    StreamPos below = {0, 200};
    // The bound is exclusive and compares offsets: 100 goes, 200 and 300 stay. A null bound
    // empties the map.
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
    ASSERT_TRUE(a.SetData(bytes, 5, FALSE));
    // FALSE borrows the caller's memory, so the pointer is the same and the buffer must outlive
    // the sample. TRUE makes a block owned by the sample.
    EXPECT_EQ(bytes, a.data);
    a.flags = SAMPLE_TIMES_VALID;
    a.packet.pPayload = bytes;
    InternalSample b;
    ASSERT_TRUE(b.CopyFrom(a, TRUE));
    EXPECT_NE(bytes, b.data);
    EXPECT_EQ(0, memcmp(bytes, b.data, 5));
    // The payload pointer is cleared in the copy, since it would refer to memory that the copy
    // does not own.
    EXPECT_EQ(nullptr, b.packet.pPayload);
    // Bytes 2 to 4 give {3, 4, 5}. Source and target are the same block, so it must be read before
    // it is released.
    ASSERT_TRUE(b.CopyRange(b, 2, 3, TRUE));  // from its own block
    EXPECT_EQ(3, b.size);
    EXPECT_EQ(3, b.data[0]);
    // Starting at 4 with length 2 would need 6 bytes of the 5 there are, so the range is refused.
    EXPECT_FALSE(b.CopyRange(a, 4, 2, TRUE));
}
}  // namespace
