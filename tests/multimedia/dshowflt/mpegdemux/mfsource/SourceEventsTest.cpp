// The media source driven directly, as the source reader does not drive it:
// the events of start, pause, resume, seek, stop and shutdown, selection,
// sample requests to the end, and the refusals.
#include "CMPEG2Source.h"
#include "CMPEG2Stream.h"
#include "SourceTestSupport.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace sourcetest;

namespace {

// As a start position, an empty variant means "from where the source is": zero after opening, the
// paused position after a pause.
PROPVARIANT EmptyVar()
{
    PROPVARIANT v;
    PropVariantInit(&v);
    return v;
}

// Media Foundation counts time in units of 100 ns, so 5000000 is half a second.
PROPVARIANT TimeVar(LONGLONG t)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I8;
    v.hVal.QuadPart = t;
    return v;
}

// The media stream an MENewStream or MEUpdatedStream event carries, with a
// new reference; null for any other event.
IMFMediaStream* StreamOf(IMFMediaEvent* e)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    IMFMediaStream* stream = nullptr;
    if (e && SUCCEEDED(e->GetValue(&v)) && v.vt == VT_UNKNOWN && v.punkVal)
        v.punkVal->QueryInterface(IID_IMFMediaStream, (void**)&stream);
    // Clears only the variant's own reference; the one QueryInterface added stays with the caller,
    // who must release it.
    PropVariantClear(&v);
    return stream;
}

DWORD IdOf(IMFMediaStream* stream)
{
    IMFStreamDescriptor* sd = nullptr;
    // Stays in place when no descriptor or identifier can be had; TakeStart keeps only identifiers
    // below 3, so such a stream is released there.
    DWORD id = 0xFFFFFFFF;
    if (SUCCEEDED(stream->GetStreamDescriptor(&sd))) {
        sd->GetStreamIdentifier(&id);
        sd->Release();
    }
    return id;
}

LONGLONG TimeValueOf(IMFMediaEvent* e)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    // A marker no test expects: an event without a VT_I8 value cannot pass for one at position 0.
    LONGLONG t = -12345;
    if (e && SUCCEEDED(e->GetValue(&v)) && v.vt == VT_I8)
        t = v.hVal.QuadPart;
    PropVariantClear(&v);
    return t;
}

// A source opened on a fixture, with a collector on its events and on the
// events of each stream it announces.
class SourceEvents : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }

    // Must come before the first Start, so that the collector is in place for the events it
    // causes. A failed ASSERT here leaves only this helper, not the test that called it.
    void Open(const char* file)
    {
        HRESULT hr = E_FAIL;
        m_source = OpenFixture(file, &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_source->CreatePresentationDescriptor(&m_pd));
        m_events.reset(new EventCollector(static_cast<IMFMediaSource*>(m_source)));
    }
    // Also called in the middle of tests that open a source several times, so every member goes
    // back to its empty state and a call with nothing open does no harm. Shutdown comes first,
    // then the collectors, streams and descriptor are let go, and the source last, because its
    // final count is checked.
    void TearDown() override
    {
        if (m_source)
            m_source->Shutdown();
        m_events.reset();
        for (auto& c : m_streamEvents)
            c.reset();
        for (IMFMediaStream*& s : m_streams) {
            if (s)
                s->Release();
            s = nullptr;
        }
        if (m_pd)
            m_pd->Release();
        m_pd = nullptr;
        if (m_source) {
            // Release returns the remaining count: anything still holding the source at this point
            // makes the test fail.
            EXPECT_EQ(0u, m_source->Release());
        }
        m_source = nullptr;
        m_other.clear();
    }

    // Takes the stream announcements of one start: the identifiers announced
    // as new and as updated, in order; the source's events up to the start
    // event go to *skipped.
    IMFMediaEvent* TakeStart(MediaEventType startType, std::vector<DWORD>* newIds, std::vector<DWORD>* updatedIds)
    {
        // Ends with the awaited start event, which the caller must release, or with null when no
        // further event comes. A start event of the other kind does not end it: a MESourceSeeked
        // while MESourceStarted is awaited lands in m_other.
        for (;;) {
            IMFMediaEvent* e = m_events->Next();
            if (!e)
                return nullptr;
            MediaEventType t = MEUnknown;
            e->GetType(&t);
            if (t == startType)
                return e;
            if (t == MENewStream || t == MEUpdatedStream) {
                IMFMediaStream* s = StreamOf(e);
                if (!s)
                    continue;
                const DWORD id = IdOf(s);
                (t == MENewStream ? newIds : updatedIds)->push_back(id);
                // The first announcement of a stream hands its reference to m_streams and puts a
                // collector on it; a later one, such as MEUpdatedStream after a pause, finds the
                // slot taken and gives its reference back.
                if (id < 3 && !m_streams[id]) {
                    m_streams[id] = s;
                    m_streamEvents[id].reset(new EventCollector(s));
                } else {
                    s->Release();
                }
            } else {
                // Kept so that a test can demand that nothing but announcements came before the
                // start.
                m_other.push_back(t);
            }
        }
    }

    CMPEG2Source* m_source = nullptr;
    IMFPresentationDescriptor* m_pd = nullptr;
    std::unique_ptr<EventCollector> m_events;
    // Indexed by stream identifier, as is m_streamEvents; the size goes with the limit of 3 in
    // TakeStart.
    IMFMediaStream* m_streams[3] = {};
    std::unique_ptr<EventCollector> m_streamEvents[3];
    std::vector<MediaEventType> m_other;
};

TEST_F(SourceEvents, StartWithEmptyPositionAnnouncesTheSelectedStreamsAndStartsAtZero)
{
    Open("ps_mpeg2_3streams.vob");
    PROPVARIANT start = EmptyVar();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(S_OK, StatusOf(e));
    // The empty position is reported as an explicit zero, not passed on as an empty value.
    EXPECT_EQ(0, TimeValueOf(e));
    UINT64 actual = 0;
    // The actual start is an attribute of a resume only; the pause test finds it there.
    EXPECT_EQ(MF_E_ATTRIBUTENOTFOUND, e->GetUINT64(MF_EVENT_SOURCE_ACTUAL_START, &actual));
    e->Release();
    // The second audio stream is not selected: it is not announced.
    EXPECT_EQ((std::vector<DWORD>{0, 1}), added);
    EXPECT_TRUE(updated.empty());
    EXPECT_TRUE(m_other.empty());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_streamEvents[i]);
        // Next instead of WaitFor: the start has to be the very first event of the stream.
        IMFMediaEvent* s = m_streamEvents[i]->Next();
        ASSERT_NE(nullptr, s);
        MediaEventType t = MEUnknown;
        s->GetType(&t);
        EXPECT_EQ(MEStreamStarted, t);
        EXPECT_EQ(0, TimeValueOf(s));
        s->Release();
    }
}

TEST_F(SourceEvents, ADeselectedStreamIsNotAnnouncedAndAStartWithoutSelectionIsRefused)
{
    Open("ps_mpeg2_mp2.vob");
    ASSERT_EQ(S_OK, m_pd->DeselectStream(1));
    PROPVARIANT start = TimeVar(0);
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();
    EXPECT_EQ(std::vector<DWORD>{0}, added);
    // Counts the selected streams, not those in the file: with stream 1 deselected only one end is
    // awaited before the presentation ends.
    EXPECT_EQ(1u, m_source->GetStreamsToEnd());
    ASSERT_EQ(S_OK, m_pd->DeselectStream(0));
    // With both streams deselected the call itself fails, although the source is already running
    // from the first start.
    EXPECT_EQ(E_INVALIDARG, m_source->Start(m_pd, nullptr, &start));
}

TEST_F(SourceEvents, PauseAndResumeReportsTheActualStartAndPauseThenSeekIsASeek)
{
    Open("ps_mpeg2_mp2.vob");
    PROPVARIANT start = EmptyVar();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();

    ASSERT_EQ(S_OK, m_source->Pause());
    e = m_events->WaitFor(MESourcePaused);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(S_OK, StatusOf(e));
    e->Release();
    EXPECT_EQ(STATE_PAUSED, m_source->GetSourceState());
    for (int i = 0; i < 2; ++i) {
        IMFMediaEvent* s = m_streamEvents[i]->WaitFor(MEStreamPaused);
        ASSERT_NE(nullptr, s) << i;
        s->Release();
    }

    // Resume: the streams are announced as updated, the start carries the
    // position it resumes from.
    added.clear();
    // The same empty position that began at zero before now resumes, because the source is paused.
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(S_OK, StatusOf(e));
    // Any value other than a plausible position will do: it shows whether the call really wrote a
    // result.
    UINT64 actual = 99;
    EXPECT_EQ(S_OK, e->GetUINT64(MF_EVENT_SOURCE_ACTUAL_START, &actual));
    EXPECT_EQ((UINT64)TimeValueOf(e), actual);
    e->Release();
    EXPECT_TRUE(added.empty());
    EXPECT_EQ((std::vector<DWORD>{0, 1}), updated);

    // Pause, then a start with a position: a seek.
    ASSERT_EQ(S_OK, m_source->Pause());
    e = m_events->WaitFor(MESourcePaused);
    ASSERT_NE(nullptr, e);
    e->Release();
    PROPVARIANT seek = TimeVar(5000000);
    updated.clear();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &seek));
    // With an explicit position the answer to a start from pause is MESourceSeeked; if the source
    // took it for a resume, TakeStart would pass over MESourceStarted and end with null.
    e = TakeStart(MESourceSeeked, &added, &updated);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(S_OK, StatusOf(e));
    EXPECT_EQ(5000000, TimeValueOf(e));
    e->Release();
    for (int i = 0; i < 2; ++i) {
        IMFMediaEvent* s = m_streamEvents[i]->WaitFor(MEStreamSeeked);
        ASSERT_NE(nullptr, s) << i;
        EXPECT_EQ(5000000, TimeValueOf(s));
        s->Release();
    }
    EXPECT_EQ(STATE_STARTED, m_source->GetSourceState());
}

TEST_F(SourceEvents, StartWithAPositiveTimeWhileStoppedIsASeek)
{
    Open("ps_mpeg2_mp2.vob");
    // 100 ns, the smallest position above zero, is enough to turn the start into a seek, while a
    // start at exactly 0 from the stopped state gives MESourceStarted. The streams are still
    // announced as new, since they were not announced before.
    PROPVARIANT seek = TimeVar(1);
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &seek));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceSeeked, &added, &updated);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, TimeValueOf(e));
    e->Release();
    EXPECT_EQ((std::vector<DWORD>{0, 1}), added);
    EXPECT_TRUE(m_other.empty());
}

TEST_F(SourceEvents, StopTwiceStopsTwiceAndPauseWhileStoppedIsRefused)
{
    Open("ps_mpeg2_mp2.vob");
    PROPVARIANT start = EmptyVar();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();
    // The second round stops a source that is already stopped; it must report MESourceStopped with
    // success again, not refuse.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(S_OK, m_source->Stop());
        e = m_events->WaitFor(MESourceStopped);
        ASSERT_NE(nullptr, e) << i;
        EXPECT_EQ(S_OK, StatusOf(e));
        e->Release();
        EXPECT_EQ(STATE_STOPPED, m_source->GetSourceState());
    }
    IMFMediaEvent* s = m_streamEvents[0]->WaitFor(MEStreamStopped);
    ASSERT_NE(nullptr, s);
    s->Release();

    // The call succeeds because the request is only queued; the refusal comes later as two events
    // in fixed order, MESourcePaused with a failure status and then MEError with the same one. The
    // state stays stopped.
    ASSERT_EQ(S_OK, m_source->Pause());
    e = m_events->Next();
    ASSERT_NE(nullptr, e);
    MediaEventType t = MEUnknown;
    e->GetType(&t);
    EXPECT_EQ(MESourcePaused, t);
    EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, StatusOf(e));
    e->Release();
    e = m_events->Next();
    ASSERT_NE(nullptr, e);
    e->GetType(&t);
    EXPECT_EQ(MEError, t);
    EXPECT_EQ(MF_E_INVALID_STATE_TRANSITION, StatusOf(e));
    e->Release();
    EXPECT_EQ(STATE_STOPPED, m_source->GetSourceState());

    // A request while stopped is refused through the source's events.
    EXPECT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
    e = m_events->WaitFor(MEError);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(MF_E_INVALIDREQUEST, StatusOf(e));
    e->Release();
}

TEST_F(SourceEvents, StartRefusesBadArgumentsOnTheCallersThread)
{
    Open("ps_mpeg2_mp2.vob");
    PROPVARIANT start = EmptyVar();
    PROPVARIANT wrong;
    PropVariantInit(&wrong);
    wrong.vt = VT_R8;
    wrong.dblVal = 1.0;
    // Stands for any time format other than the default; its own meaning plays no part.
    const GUID other = MF_MT_MAJOR_TYPE;
    EXPECT_EQ(E_INVALIDARG, m_source->Start(nullptr, nullptr, &start));
    EXPECT_EQ(E_INVALIDARG, m_source->Start(m_pd, nullptr, nullptr));
    EXPECT_EQ(MF_E_UNSUPPORTED_TIME_FORMAT, m_source->Start(m_pd, nullptr, &wrong));
    EXPECT_EQ(MF_E_UNSUPPORTED_TIME_FORMAT, m_source->Start(m_pd, &other, &start));
    // GUID_NULL names the default 100 ns format just as a null pointer does. This start also shows
    // that the refused ones left the source usable.
    EXPECT_EQ(S_OK, m_source->Start(m_pd, &GUID_NULL, &start));
}

TEST_F(SourceEvents, ShutdownTwiceAndEveryCallAfterItAnswersShutdown)
{
    Open("ps_mpeg2_mp2.vob");
    PROPVARIANT start = EmptyVar();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();
    ASSERT_NE(nullptr, m_streams[0]);
    // Borrowed: the reference stays in m_streams and is released in TearDown, so the stream
    // outlives the source's shutdown.
    IMFMediaStream* stream = m_streams[0];

    EXPECT_EQ(S_OK, m_source->Shutdown());
    EXPECT_EQ(MF_E_SHUTDOWN, m_source->Shutdown());
    DWORD caps = 0;
    IMFPresentationDescriptor* pd = nullptr;
    IMFMediaEvent* ev = nullptr;
    IMFMediaSource* ms = nullptr;
    IMFStreamDescriptor* sd = nullptr;
    float rate = 0;
    // The calls are made while the table is being filled, in the order written; the loop below
    // only compares results. Some pass arguments that are null, such as BeginGetEvent without a
    // callback, and must still answer with the shutdown.
    const struct
    {
        const char* call;
        HRESULT hr;
    } calls[] = {
        {"GetCharacteristics", m_source->GetCharacteristics(&caps)},
        {"CreatePresentationDescriptor", m_source->CreatePresentationDescriptor(&pd)},
        {"Start", m_source->Start(m_pd, nullptr, &start)},
        {"Pause", m_source->Pause()},
        {"Stop", m_source->Stop()},
        {"GetEvent", m_source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev)},
        {"QueueEvent", m_source->QueueEvent(MEError, GUID_NULL, S_OK, nullptr)},
        {"BeginGetEvent", m_source->BeginGetEvent(nullptr, nullptr)},
        {"SetRate", m_source->SetRate(FALSE, 1.0f)},
        {"stream GetMediaSource", stream->GetMediaSource(&ms)},
        {"stream GetStreamDescriptor", stream->GetStreamDescriptor(&sd)},
        {"stream RequestSample", stream->RequestSample(nullptr)},
        {"stream GetEvent", stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &ev)},
        {"stream QueueEvent", stream->QueueEvent(MEError, GUID_NULL, S_OK, nullptr)},
    };
    for (const auto& c : calls)
        EXPECT_EQ(MF_E_SHUTDOWN, c.hr) << c.call;
    // The exception: reading the rate still works after shutdown, whereas SetRate above is
    // refused.
    EXPECT_EQ(S_OK, m_source->GetRate(nullptr, &rate));
}

TEST_F(SourceEvents, SamplesGoOutWithTheirTokensUntilTheEndAndThePresentationEndsOnce)
{
    Open("ps_mpeg2_mp2.vob");
    PROPVARIANT start = EmptyVar();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    std::vector<DWORD> added, updated;
    IMFMediaEvent* e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();
    // Each stream: one request at a time, each answered with a sample that
    // carries the token, until the stream ends.
    int samples[2] = {0, 0};
    // Takes the start events out of the way, so that in the loop below the next event of a stream
    // is the answer to a request.
    for (int i = 0; i < 2; ++i) {
        IMFMediaEvent* s = m_streamEvents[i]->WaitFor(MEStreamStarted);
        ASSERT_NE(nullptr, s);
        s->Release();
    }
    bool ended[2] = {false, false};
    // Even rounds serve stream 0 and odd ones stream 1; a stream that has ended just skips its
    // rounds. The bound makes a source that never ends fail the check after the loop instead of
    // running forever.
    for (int round = 0; round < 10000 && !(ended[0] && ended[1]); ++round) {
        const int i = round % 2;
        if (ended[i])
            continue;
        // An end of stream may already wait behind the last sample: a client
        // asks for no more then.
        const std::vector<MediaEventType> pending = m_streamEvents[i]->Pending();
        if (!pending.empty() && pending[0] == MEEndOfStream) {
            IMFMediaEvent* s = m_streamEvents[i]->Next();
            s->Release();
            ended[i] = true;
            continue;
        }
        IUnknown* token = nullptr;
        // An empty attribute store serves as the token because any COM object will do; each
        // request gets its own, so that an answer can be matched to it.
        ASSERT_EQ(S_OK, MFCreateAttributes((IMFAttributes**)&token, 0));
        ASSERT_EQ(S_OK, m_streams[i]->RequestSample(token));
        IMFMediaEvent* s = m_streamEvents[i]->Next();
        ASSERT_NE(nullptr, s) << "stream " << i << " round " << round;
        MediaEventType t = MEUnknown;
        s->GetType(&t);
        if (t == MEMediaSample) {
            ++samples[i];
            PROPVARIANT v;
            PropVariantInit(&v);
            ASSERT_EQ(S_OK, s->GetValue(&v));
            IMFSample* sample = nullptr;
            ASSERT_EQ(S_OK, v.punkVal->QueryInterface(IID_IMFSample, (void**)&sample));
            IUnknown* carried = nullptr;
            EXPECT_EQ(S_OK, sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, (void**)&carried));
            // COM promises equal pointers for one object only for IUnknown obtained through
            // QueryInterface, so the token is asked for it before comparing.
            IUnknown* identity = nullptr;
            token->QueryInterface(IID_IUnknown, (void**)&identity);
            EXPECT_EQ(identity, carried);
            if (identity)
                identity->Release();
            if (carried)
                carried->Release();
            sample->Release();
            PropVariantClear(&v);
        } else {
            // The end may arrive after the look at the pending events; then it answers the request
            // in place of a sample. Anything else is a failure.
            EXPECT_EQ(MEEndOfStream, t);
            ended[i] = true;
        }
        s->Release();
        token->Release();
    }
    EXPECT_TRUE(ended[0] && ended[1]);
    // Keeps the test from passing on streams that end almost at once.
    EXPECT_GT(samples[0], 10);
    EXPECT_GT(samples[1], 10);
    e = m_events->WaitFor(MEEndOfPresentation);
    ASSERT_NE(nullptr, e);
    e->Release();
    // Both streams have reported their end, so the count that stood at the number of selected
    // streams has run down to zero.
    EXPECT_EQ(0u, m_source->GetStreamsToEnd());

    // After the end a request is refused with end of stream; the presentation
    // does not end a second time. (A request made while the end of stream
    // was on its way is refused the same way.)
    EXPECT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
    int refusals = 0;
    // Reads until no more events come. A second MEEndOfPresentation would be caught here, since
    // only MEError is accepted.
    while ((e = m_events->Next(300)) != nullptr) {
        MediaEventType t = MEUnknown;
        e->GetType(&t);
        EXPECT_EQ(MEError, t);
        EXPECT_EQ(MF_E_END_OF_STREAM, StatusOf(e));
        ++refusals;
        e->Release();
    }
    EXPECT_GE(refusals, 1);

    // A stop and a new start play the input again from its beginning.
    ASSERT_EQ(S_OK, m_source->Stop());
    e = m_events->WaitFor(MESourceStopped);
    ASSERT_NE(nullptr, e);
    e->Release();
    ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
    e = TakeStart(MESourceStarted, &added, &updated);
    ASSERT_NE(nullptr, e);
    e->Release();
    // The stream object and its collector from the first start are still in use: a stop does not
    // replace the streams.
    IMFMediaEvent* s = m_streamEvents[0]->WaitFor(MEStreamStarted);
    ASSERT_NE(nullptr, s);
    s->Release();
    ASSERT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
    s = m_streamEvents[0]->WaitFor(MEMediaSample);
    ASSERT_NE(nullptr, s);
    s->Release();
}

// The bytes of the sample an MEMediaSample event carries (empty for any
// other event).
std::vector<BYTE> SampleBytesOf(IMFMediaEvent* e)
{
    std::vector<BYTE> bytes;
    PROPVARIANT v;
    PropVariantInit(&v);
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    // The conditions run in order and stop at the first failure, leaving the later pointers null;
    // that is why the releases below test each one.
    if (e && SUCCEEDED(e->GetValue(&v)) && v.vt == VT_UNKNOWN && v.punkVal &&
        SUCCEEDED(v.punkVal->QueryInterface(IID_IMFSample, (void**)&sample)) &&
        SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
        BYTE* p = nullptr;
        DWORD n = 0;
        if (SUCCEEDED(buffer->Lock(&p, nullptr, &n))) {
            // Copied while the buffer is locked, since the pointer is valid only until Unlock.
            bytes.assign(p, p + n);
            buffer->Unlock();
        }
    }
    if (buffer)
        buffer->Release();
    if (sample)
        sample->Release();
    PropVariantClear(&v);
    return bytes;
}

// The platform's source reader starts its source at 0 whenever it has not
// yet handled the source's MESourceStarted; its read of a second stream can
// come before that, after the first stream's first sample. A start at the
// running start's position that comes before the client has handled the
// start's event (taken it and asked for the next) goes on where the source
// is: the next sample is the second one, no sample comes twice. Once the
// client has handled it, the same start is a seek back to the first sample.
TEST_F(SourceEvents, AStartRepeatedBeforeItsEventIsHandledGoesOnAndOneAfterItSeeksBack)
{
    std::vector<BYTE> video;
    // The expected bytes of the whole video stream; the samples are compared with it by position.
    ASSERT_TRUE(fixtures::Read("copy/ps_mpeg2_mp2.vob.video", &video));
    for (const bool handled : {false, true}) {
        SCOPED_TRACE(handled ? "start handled" : "start not handled");
        TearDown();
        // The source's events are taken here, one by one, synchronously.
        HRESULT hr = E_FAIL;
        // Opened by hand and not through Open, whose collector would take the source's events by
        // itself: here it matters exactly when each one is taken.
        m_source = OpenFixture("ps_mpeg2_mp2.vob", &hr);
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_source->CreatePresentationDescriptor(&m_pd));
        ASSERT_EQ(S_OK, m_pd->DeselectStream(1));
        PROPVARIANT start = TimeVar(0);
        ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
        IMFMediaEvent* e = nullptr;
        // Waits for the first event, the announcement of the only selected stream. MESourceStarted
        // stays in the queue behind it until the test chooses to take it.
        ASSERT_EQ(S_OK, m_source->GetEvent(0, &e));
        m_streams[0] = StreamOf(e);
        e->Release();
        ASSERT_NE(nullptr, m_streams[0]);
        m_streamEvents[0].reset(new EventCollector(m_streams[0]));
        ASSERT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
        e = m_streamEvents[0]->WaitFor(MEMediaSample);
        ASSERT_NE(nullptr, e);
        const std::vector<BYTE> first = SampleBytesOf(e);
        e->Release();
        ASSERT_FALSE(first.empty());
        // Taking the start event is not enough to count as handled; the request for the next
        // event, which finds the queue empty, completes it.
        if (handled) {
            ASSERT_EQ(S_OK, m_source->GetEvent(0, &e));
            MediaEventType t = MEUnknown;
            e->GetType(&t);
            e->Release();
            ASSERT_EQ(MESourceStarted, t);
            EXPECT_EQ(MF_E_NO_EVENTS_AVAILABLE, m_source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e));
        }

        ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
        std::vector<MediaEventType> types;
        for (MediaEventType t = MEUnknown; t != MESourceSeeked;) {
            ASSERT_EQ(S_OK, m_source->GetEvent(0, &e));
            e->GetType(&t);
            types.push_back(t);
            if (t == MESourceSeeked) {
                EXPECT_EQ(S_OK, StatusOf(e));
                EXPECT_EQ(0, TimeValueOf(e));
            }
            e->Release();
        }
        // Without handling, the first start's MESourceStarted is still queued and comes out first.
        // Both variants then end in MESourceSeeked at 0, so the events alone do not tell a real
        // seek from going on; the sample bytes do.
        const std::vector<MediaEventType> expected =
            handled ? std::vector<MediaEventType>{MEUpdatedStream, MESourceSeeked}
                    : std::vector<MediaEventType>{MESourceStarted, MEUpdatedStream, MESourceSeeked};
        EXPECT_EQ(expected, types);
        e = m_streamEvents[0]->WaitFor(MEStreamSeeked);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(0, TimeValueOf(e));
        e->Release();
        ASSERT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
        e = m_streamEvents[0]->WaitFor(MEMediaSample);
        ASSERT_NE(nullptr, e);
        const std::vector<BYTE> next = SampleBytesOf(e);
        e->Release();
        // Whole access units of the stream copy, in order.
        ASSERT_GE(video.size(), first.size() + next.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), video.begin()));
        // If the first sample had 5000 bytes, a start that goes on must deliver the bytes from
        // offset 5000, and a seek those from offset 0 again.
        const size_t at = handled ? 0 : first.size();
        EXPECT_TRUE(std::equal(next.begin(), next.end(), video.begin() + at)) << next.size() << " bytes";
        // Rules out that two samples with equal content hide a repeat, and demands an exact repeat
        // after the seek.
        EXPECT_EQ(!handled, next != first);
    }
}

// A start at a position while stopped: the first video sample is a key frame
// at or before the position, at most one GOP (1 s) before it.
TEST_F(SourceEvents, AStartAtAPositionDeliversAKeyFrameAtOrBeforeIt)
{
    // 3.5 s, 6.1 s and 1 s. Their order has no influence, as the source is opened anew for each.
    const LONGLONG targets[] = {35000000, 61000000, 10000000};
    for (LONGLONG target : targets) {
        SCOPED_TRACE(target);
        TearDown();
        Open("seek_mpeg2.vob");
        // Leaves the video stream alone, so that the first sample requested is the key frame to be
        // checked.
        ASSERT_EQ(S_OK, m_pd->DeselectStream(1));
        PROPVARIANT start = TimeVar(target);
        ASSERT_EQ(S_OK, m_source->Start(m_pd, nullptr, &start));
        std::vector<DWORD> added, updated;
        IMFMediaEvent* e = TakeStart(MESourceSeeked, &added, &updated);
        ASSERT_NE(nullptr, e);
        e->Release();
        ASSERT_NE(nullptr, m_streams[0]);
        ASSERT_EQ(S_OK, m_streams[0]->RequestSample(nullptr));
        IMFMediaEvent* s = m_streamEvents[0]->WaitFor(MEMediaSample);
        ASSERT_NE(nullptr, s);
        PROPVARIANT v;
        PropVariantInit(&v);
        ASSERT_EQ(S_OK, s->GetValue(&v));
        IMFSample* sample = nullptr;
        ASSERT_EQ(S_OK, v.punkVal->QueryInterface(IID_IMFSample, (void**)&sample));
        LONGLONG t = -1;
        EXPECT_EQ(S_OK, sample->GetSampleTime(&t));
        UINT32 clean = 0;
        EXPECT_EQ(S_OK, sample->GetUINT32(MFSampleExtension_CleanPoint, &clean));
        EXPECT_TRUE(clean);
        EXPECT_LE(t, target);
        // One second for the GOP plus 40 ms of tolerance: for the target 35000000 the sample time
        // must lie above 24600000 and at most at 35000000.
        EXPECT_GT(t, target - 10000000 - 400000);
        sample->Release();
        PropVariantClear(&v);
        s->Release();
    }
}

// One rate with the answers expected from SetRate and from IsRateSupported, kept apart so that
// each is checked on its own.
struct RateCase
{
    BOOL thin;
    float rate;
    HRESULT set;
    HRESULT supported;
};

TEST_F(SourceEvents, RateControlAcceptsForwardRatesUpToTwentyWithoutThinning)
{
    Open("ps_mpeg2_mp2.vob");
    // NaN compares false with every limit, so a check written only as "below the lowest or above
    // the highest" would let it through.
    const float nan = std::nanf("");
    // Thinning at 1.0 is accepted here, although the limits further down are refused for thinning.
    // The order matters too: a refused rate is checked against the one set before it.
    const RateCase cases[] = {
        {FALSE, 2.0f, S_OK, S_OK},
        {FALSE, 20.0f, S_OK, S_OK},
        {FALSE, 20.5f, MF_E_UNSUPPORTED_RATE, MF_E_UNSUPPORTED_RATE},
        {FALSE, -1.0f, MF_E_REVERSE_UNSUPPORTED, MF_E_REVERSE_UNSUPPORTED},
        {FALSE, nan, MF_E_UNSUPPORTED_RATE, MF_E_UNSUPPORTED_RATE},
        {TRUE, 1.0f, S_OK, S_OK},
        {FALSE, 0.0f, S_OK, S_OK},
    };
    IMFRateControl* control = nullptr;
    ASSERT_EQ(S_OK, m_source->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateControl, (void**)&control));
    IMFRateSupport* support = nullptr;
    ASSERT_EQ(S_OK, m_source->GetService(MF_RATE_CONTROL_SERVICE, IID_IMFRateSupport, (void**)&support));
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " thin " << c.thin);
        float before = -5.0f;
        ASSERT_EQ(S_OK, control->GetRate(nullptr, &before));
        EXPECT_EQ(c.set, control->SetRate(c.thin, c.rate));
        EXPECT_EQ(c.supported, support->IsRateSupported(c.thin, c.rate, nullptr));
        float now = -5.0f;
        // Neither TRUE nor FALSE: the value has to come back unchanged, as GetRate does not write
        // the thinning flag.
        BOOL thin = 7;
        EXPECT_EQ(S_OK, control->GetRate(&thin, &now));
        EXPECT_EQ(7, thin);
        if (c.set == S_OK) {
            EXPECT_EQ(c.rate, now);
            // Each accepted rate sends its own event, carrying the new rate as a float. It is
            // taken here, so the next case does not find an old one.
            IMFMediaEvent* e = m_events->WaitFor(MESourceRateChanged);
            ASSERT_NE(nullptr, e);
            PROPVARIANT v;
            PropVariantInit(&v);
            ASSERT_EQ(S_OK, e->GetValue(&v));
            EXPECT_EQ(VT_R4, v.vt);
            EXPECT_EQ(c.rate, v.fltVal);
            e->Release();
        } else {
            // After the refused 20.5, for instance, the rate is still the 20 of the case before.
            EXPECT_EQ(before, now);
        }
    }
    float r = -1;
    const struct
    {
        MFRATE_DIRECTION dir;
        BOOL thin;
        HRESULT hr;
        float slowest, fastest;
    } limits[] = {
        {MFRATE_FORWARD, FALSE, S_OK, 0.0f, 20.0f},
        {MFRATE_FORWARD, TRUE, MF_E_THINNING_UNSUPPORTED, -1, -1},
        {MFRATE_REVERSE, FALSE, MF_E_REVERSE_UNSUPPORTED, -1, -1},
    };
    for (const auto& l : limits) {
        // Reset before each call, since -1 is also the expected result of a refused one: it must
        // leave the output alone.
        r = -1;
        EXPECT_EQ(l.hr, support->GetSlowestRate(l.dir, l.thin, &r));
        EXPECT_EQ(l.slowest, r);
        r = -1;
        EXPECT_EQ(l.hr, support->GetFastestRate(l.dir, l.thin, &r));
        EXPECT_EQ(l.fastest, r);
    }
    EXPECT_EQ(E_POINTER, support->GetFastestRate(MFRATE_FORWARD, FALSE, nullptr));
    EXPECT_EQ(E_POINTER, control->GetRate(nullptr, nullptr));
    void* p = nullptr;
    // The interface is one the source does offer, so the refusal can only come from the service
    // identifier.
    EXPECT_EQ(MF_E_UNSUPPORTED_SERVICE, m_source->GetService(MF_METADATA_PROVIDER_SERVICE, IID_IMFRateControl, &p));
    // Both must be gone before TearDown, which expects the source's last reference to be its own.
    support->Release();
    control->Release();
}

}  // namespace
