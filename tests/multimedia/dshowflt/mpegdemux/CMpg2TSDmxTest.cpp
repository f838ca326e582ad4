/*
 * Drives the demultiplexer through start, stop, errors, end of stream, pin lookup and destruction,
 * using fake pins that count the calls they get. The fixture builds a new TestDmx for each test,
 * and table tests replace it per row where counters or state must start afresh. Errors are stored
 * by SetAbortError and SetDownStreamError, and the next OnError turns them into a stop and clears
 * them. StartStreaming begins a pass and rearms the end of stream count, so it has to come before
 * the pins report their ends. Many checks read the captured trace, which is cleared just before
 * the call under test.
 */
#include "../common/ThreadTestHelpers.h"
#include "FileDetection.h"
#include "LockedTraceCapture.h"
#include "StreamKindMapping.h"
#include "TestDmx.h"

#include <uuids.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// The demultiplexer owns the pins added to it, so a FakePin pointer is valid only until m_dmx is
// reset or the pin is removed.
class RunControl : public LockedTraceCapture
{
protected:
    void SetUp() override
    {
        // Runs before the demultiplexer is built, because ConstructionDefaults looks for the
        // constructor's own line in the trace.
        LockedTraceCapture::SetUp();
        m_dmx.reset(new TestDmx());
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a
        // half-built demultiplexer.
        ASSERT_EQ(S_OK, m_dmx->m_hrConstruct);
    }
    // Gives the pins consecutive PIDs from 0x1E0 and returns them in the order they were added.
    std::vector<FakePin*> AddPins(int n)
    {
        std::vector<FakePin*> pins;
        for (int i = 0; i < n; ++i)
            pins.push_back(m_dmx->AddFakePin(0x1E0 + i));
        return pins;
    }
    std::unique_ptr<TestDmx> m_dmx;
};

TEST_F(RunControl, ConstructionDefaults)
{
    EXPECT_EQ(DMX_STATE_STOPPED, m_dmx->GetFilterState());
    EXPECT_EQ(0, m_dmx->GetPinCount());
    EXPECT_EQ(5000, m_dmx->GetDurationCheckInterval());
    EXPECT_EQ(S_OK, m_dmx->GetAbortError());
    EXPECT_EQ(S_OK, m_dmx->GetDownStreamError());
    EXPECT_FALSE(m_dmx->UseQueuedDelivery());
    EXPECT_TRUE(m_dmx->IsSyncPointRecordingEnabled());
    EXPECT_TRUE(m_dmx->IsElementaryFile());  // the type is undecided
    EXPECT_NE(nullptr, m_dmx->GetStateEvent());
    EXPECT_EQ(1, Count("\r\n\r\nCMpg2TSDmx::CMpg2TSDmx("));
}

TEST_F(RunControl, SetAbortError)
{
    struct Case
    {
        // Only a stop code leaves the stored value alone. S_OK is stored and returned as it is;
        // any other row's code is stored and answered with E_ABORTED_BY_THIS_FILTER, even S_FALSE,
        // which is not a failure code.
        HRESULT hr;
        HRESULT answer;
        HRESULT stored;
        bool traced;
    };
    const Case cases[] = {
        {DMX_STOP, DMX_STOP, E_ABORT, false},  // stop codes pass and leave what was stored
        {DMX_STOP_AFTER_EOS, DMX_STOP_AFTER_EOS, E_ABORT, false},
        {E_FAIL, E_ABORTED_BY_THIS_FILTER, E_FAIL, true},
        {S_OK, S_OK, S_OK, false},
        {S_FALSE, E_ABORTED_BY_THIS_FILTER, S_FALSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hr);
        // E_ABORT is stored first so that a row can tell "left alone" from "overwritten". The
        // trace is cleared afterwards, so that only the second call is counted.
        m_dmx->SetAbortError(E_ABORT);
        Clear();
        EXPECT_EQ(c.answer, m_dmx->SetAbortError(c.hr));
        EXPECT_EQ(c.stored, m_dmx->GetAbortError());
        EXPECT_EQ(c.traced ? 1 : 0, Count("\nSetAbortError(0x80004005)"));
    }
    EXPECT_EQ((HRESULT)0xFEDCBA97, E_ABORTED_BY_THIS_FILTER);
}

TEST_F(RunControl, SetDownStreamError)
{
    // The answer differs from E_ABORTED_BY_THIS_FILTER by one, so a caller can tell a downstream
    // failure from one of this filter.
    EXPECT_EQ((HRESULT)0xFEDCBA98, m_dmx->SetDownStreamError(E_FAIL));
    EXPECT_EQ(E_FAIL, m_dmx->GetDownStreamError());
    EXPECT_EQ(S_OK, m_dmx->SetDownStreamError(S_OK));
    EXPECT_EQ(S_OK, m_dmx->GetDownStreamError());
}

TEST_F(RunControl, OnError)
{
    struct Case
    {
        // With neither error stored, the result passes through unchanged. With one stored, a stop
        // code still passes, but any other result becomes DMX_STOP. If both are stored, the
        // downstream error is the one traced.
        HRESULT abortError, downStreamError;
        HRESULT result;
        HRESULT answer;
        const char* trace;  // null: nothing written
    };
    const Case cases[] = {
        {S_OK, S_OK, DMX_STOP_AFTER_EOS, DMX_STOP_AFTER_EOS, nullptr},
        {S_OK, S_OK, DMX_STOP, DMX_STOP, nullptr},
        {S_OK, S_OK, S_OK, S_OK, nullptr},
        {S_OK, S_OK, 2, 2, nullptr},
        {S_OK, S_OK, E_FAIL, E_FAIL, nullptr},
        {E_FAIL, S_OK, DMX_STOP, DMX_STOP, "\nCMpg2TSDmx::OnError(S_SEND_EOS"},
        {S_OK, E_FAIL, DMX_STOP_AFTER_EOS, DMX_STOP_AFTER_EOS, "): Clearing error codes"},
        {S_OK, E_FAIL, S_OK, DMX_STOP, "\nCMpg2TSDmx::OnError: m_hrDownStreamError = E_FAIL"},
        {E_FAIL, S_OK, S_OK, DMX_STOP, "\nCMpg2TSDmx::OnError: Calling NotifyGraphOfError(E_FAIL)"},
        {E_FAIL, S_OK, 2, DMX_STOP, "Calling NotifyGraphOfError"},
        {E_OUTOFMEMORY, E_FAIL, S_OK, DMX_STOP, "m_hrDownStreamError = E_FAIL"},  // downstream first
    };
    for (const Case& c : cases) {
        // The distance from the start of the table is the row number, which names the failing row.
        SCOPED_TRACE(&c - cases);
        m_dmx->SetAbortError(c.abortError);
        m_dmx->SetDownStreamError(c.downStreamError);
        // Storing E_FAIL writes a trace line of its own, which would break the rows that expect an
        // empty trace.
        Clear();
        EXPECT_EQ(c.answer, m_dmx->OnError(c.result));
        // Both errors are cleared whatever the row, also when a stop code passes through.
        EXPECT_EQ(S_OK, m_dmx->GetAbortError());
        EXPECT_EQ(S_OK, m_dmx->GetDownStreamError());
        if (c.trace)
            EXPECT_EQ(1, Count(c.trace)) << All();
        else
            EXPECT_EQ("", All());
    }
}

TEST_F(RunControl, AStoredFailureStopsTheNextReceiveOnce)
{
    EXPECT_EQ(E_ABORTED_BY_THIS_FILTER, m_dmx->SetAbortError(E_FAIL));
    EXPECT_EQ(DMX_STOP, m_dmx->OnError(S_OK));
    // The call before has used up the stored failure, so the same S_OK now passes.
    EXPECT_EQ(S_OK, m_dmx->OnError(S_OK));

    m_dmx->SetAbortError(E_FAIL);
    // Storing S_OK withdraws a failure that has not been reported yet.
    EXPECT_EQ(S_OK, m_dmx->SetAbortError(S_OK));
    EXPECT_EQ(S_OK, m_dmx->OnError(S_OK));
}

TEST_F(RunControl, StopStreamingStopsThePinsAndClearsTheErrors)
{
    std::vector<FakePin*> pins = AddPins(2);
    m_dmx->SetAbortError(E_FAIL);
    m_dmx->SetDownStreamError(E_FAIL);
    EXPECT_EQ(S_OK, m_dmx->StopStreaming());
    EXPECT_EQ(S_OK, m_dmx->GetAbortError());
    EXPECT_EQ(S_OK, m_dmx->GetDownStreamError());
    for (FakePin* pin : pins)
        EXPECT_EQ(1, pin->m_nStop);
}

TEST_F(RunControl, StartStreamingAnswersTheLastPinResultThatIsNotAFailure)
{
    struct Case
    {
        int n;
        // Rows with fewer than three results leave the rest zero; n keeps the loop from reading
        // them.
        HRESULT results[3];
        // Without pins the answer is S_OK. If every pin fails it is E_FAIL and not the pin's own
        // code: a single E_UNEXPECTED still gives E_FAIL.
        HRESULT answer;
    };
    const Case cases[] = {
        {0, {}, S_OK},
        {2, {S_OK, E_FAIL}, S_OK},
        {2, {S_FALSE, E_FAIL}, S_FALSE},
        {2, {S_OK, S_FALSE}, S_FALSE},
        {3, {E_FAIL, E_UNEXPECTED, E_FAIL}, E_FAIL},
        {1, {E_UNEXPECTED}, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        m_dmx.reset(new TestDmx());
        std::vector<FakePin*> pins = AddPins(c.n);
        for (int i = 0; i < c.n; ++i)
            pins[i]->m_hrStart = c.results[i];
        EXPECT_EQ(c.answer, m_dmx->StartStreaming());
        // A failing pin does not end the loop: in the row with three failures the last pin is
        // started too.
        for (FakePin* pin : pins)
            EXPECT_EQ(1, pin->m_nStart);
    }
}

TEST_F(RunControl, StartStreamingPreparesANewPass)
{
    struct Case
    {
        int fileType;
        BOOL dvr;
        // True for the program and transport stream rows, false for the elementary H.264 and MPEG
        // audio rows.
        bool positionsReset;
    };
    const Case cases[] = {
        {FILETYPE_PROGRAM, FALSE, true},
        {FILETYPE_TS188, TRUE, true},
        {FILETYPE_H264, FALSE, false},
        {FILETYPE_MPEG_AUDIO, TRUE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileType);
        m_dmx.reset(new TestDmx());
        m_dmx->SetFileType(c.fileType);
        m_dmx->SetDVRMode(c.dvr);
        // Set beforehand, so that the FALSE read after the start shows that StartStreaming cleared
        // it.
        m_dmx->SetStarvationFlag(TRUE);
        std::vector<FakePin*> pins = AddPins(3);
        // Only one of the three pins is selected, yet each pin, selected or not, must learn that a
        // single stream plays.
        pins[0]->m_bSelected = TRUE;
        EXPECT_EQ(S_OK, m_dmx->StartStreaming());
        for (FakePin* pin : pins) {
            EXPECT_EQ(1, pin->m_nResetParser);
            EXPECT_EQ(1, pin->m_nLastResetKind);
            EXPECT_EQ(c.positionsReset ? 1 : 0, pin->m_nInvalidate);
            EXPECT_TRUE(pin->m_bStartSingle);  // one selected stream
        }
        EXPECT_EQ(1, m_dmx->m_nResetPacketBuffer);
        EXPECT_EQ(1, m_dmx->m_nResetHighestPTS);
        EXPECT_EQ(1, m_dmx->m_nResetSections);
        EXPECT_EQ(1, m_dmx->m_nUpdateDVRMode);
        // The first PTS is updated for DVR input only, whatever the file type.
        EXPECT_EQ(c.dvr ? 1 : 0, m_dmx->m_nUpdateFirstPTS);
        EXPECT_FALSE(m_dmx->GetStarvation());
    }

    // Two selected streams.
    m_dmx.reset(new TestDmx());
    std::vector<FakePin*> pins = AddPins(2);
    pins[0]->m_bSelected = pins[1]->m_bSelected = TRUE;
    m_dmx->StartStreaming();
    EXPECT_FALSE(pins[0]->m_bStartSingle);
    EXPECT_FALSE(pins[1]->m_bStartSingle);
}

TEST_F(RunControl, OnlyTheLastEndOfStreamSendsTheEvent)
{
    std::vector<FakePin*> pins = AddPins(3);
    m_dmx->StartStreaming();
    // Every pin counts, although none has a selected stream: the first two ends send nothing and
    // the third sends the event.
    const int expected[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        pins[i]->EndOfStream();
        EXPECT_EQ(expected[i], m_dmx->m_nEndOfStreamEvents) << i;
    }
    // A repeated end of the same pass sends nothing more.
    pins[0]->EndOfStream();
    EXPECT_EQ(1, m_dmx->m_nEndOfStreamEvents);

    // A new pass counts again; delivering end of stream on every pin sends one.
    m_dmx->StartStreaming();
    // Each of the three pins ends once in this call, which adds a single event to the one from the
    // first pass.
    EXPECT_EQ(S_OK, m_dmx->DeliverEndOfStream());
    EXPECT_EQ(2, m_dmx->m_nEndOfStreamEvents);
}

TEST_F(RunControl, EndsFromSeveralThreadsSendOneEvent)
{
    // A race between the last two ends shows only now and then, so the run is repeated with a new
    // demultiplexer each time.
    for (int round = 0; round < 20; ++round) {
        m_dmx.reset(new TestDmx());
        std::vector<FakePin*> pins = AddPins(3);
        m_dmx->StartStreaming();
        // Holds the threads back so that their ends fall close together. It is shared by reference
        // and must outlive them, and one Set has to release all three.
        TestEvent go;
        std::vector<std::unique_ptr<TestThread>> threads;
        for (FakePin* pin : pins)
            threads.emplace_back(new TestThread([&go, pin] {
                go.Wait();
                pin->EndOfStream();
            }));
        go.Set();
        // The event count is read only after every thread has finished, so no end can still be on
        // its way.
        for (auto& t : threads)
            ASSERT_TRUE(t->Join());
        ASSERT_EQ(1, m_dmx->m_nEndOfStreamEvents) << round;
    }
}

TEST_F(RunControl, PinLookups)
{
    FakePin* audio = m_dmx->AddFakePin(0x1C0, AUDIO_MPEG1, 3);
    audio->m_nMediaClass = PIN_CLASS_AUDIO;
    FakePin* ac3 = m_dmx->AddFakePin(0x1BD, PRIVATE_1, 0x81);
    ac3->m_nSubStream = 0x80;
    ac3->m_nMediaClass = PIN_CLASS_DATA;
    // Shares PID 0x1BD with the pin before it and differs only in the sub-stream. A lookup by PID
    // alone therefore gives the pin added first.
    FakePin* ac3b = m_dmx->AddFakePin(0x1BD, PRIVATE_1, 0x81);
    ac3b->m_nSubStream = 0x81;
    ac3b->m_nMediaClass = PIN_CLASS_DATA;
    FakePin* video = m_dmx->AddFakePin(0x1E0, VIDEO_MPEG2, 2);

    EXPECT_EQ(ac3, m_dmx->FindPinByPID(0x1BD));
    EXPECT_EQ(ac3b, m_dmx->FindPinBySubStreamID(0x1BD, 0x81));
    EXPECT_EQ(ac3, m_dmx->FindPinBySubStreamID(0x1BD, 0x80));
    EXPECT_EQ(nullptr, m_dmx->FindPinBySubStreamID(0x1BD, 0x82));
    // PID and sub-stream must both match: 0x80 exists, but not on PID 0x1C0.
    EXPECT_EQ(nullptr, m_dmx->FindPinBySubStreamID(0x1C0, 0x80));
    // The audio pin's sub-stream was never set, and -1 finds such a pin.
    EXPECT_EQ(audio, m_dmx->FindPinBySubStreamID(0x1C0, -1));
    EXPECT_EQ(nullptr, m_dmx->FindPinByPID(0x1E1));
    EXPECT_EQ(video, m_dmx->GetFirstVideoPin());

    // Packet parsing sees the same pins through the pin directory.
    IPinDirectory* directory = m_dmx.get();
    IPacketPin* packetPin = directory->FindPinByPID(0x1E0);
    // The directory hands out the IPacketPin part of the pin, whose address may differ from that
    // of the FakePin, hence the cast.
    EXPECT_EQ(static_cast<IPacketPin*>(video), packetPin);
    EXPECT_EQ(nullptr, directory->FindPinByPID(0x1E1));
    EXPECT_EQ(S_OK, directory->RemovePinByPointer(packetPin));
    EXPECT_EQ(nullptr, m_dmx->GetFirstVideoPin());
    // The pin has already left the list, so removing it again fails and the other three stay.
    EXPECT_EQ(E_FAIL, directory->RemovePinByPointer(packetPin));
    EXPECT_EQ(3, m_dmx->GetPinCount());
}

TEST_F(RunControl, IgnoreCorruptedPackets)
{
    struct Case
    {
        int fileType;
        // Only the lowest bit matters: 3 contains it, 2 does not. It works for program and
        // transport streams alone, so even -1, with all bits set, gives FALSE for AMR.
        LONG flags;
        BOOL answer;
    };
    const Case cases[] = {
        {FILETYPE_PROGRAM, 1, TRUE},     {FILETYPE_TS188, 1, TRUE},      {FILETYPE_TS192, 3, TRUE},
        {FILETYPE_PROGRAM, 0, FALSE},    {FILETYPE_PROGRAM, 2, FALSE},   {FILETYPE_H264, 1, FALSE},
        {FILETYPE_MPEG_AUDIO, 1, FALSE}, {FILETYPE_UNDECIDED, 1, FALSE}, {FILETYPE_AMR, -1, FALSE},
    };
    for (const Case& c : cases) {
        m_dmx->SetFileType(c.fileType);
        m_dmx->SetFlags(c.flags);
        EXPECT_EQ(c.answer, m_dmx->IgnoreCorruptedPackets()) << c.fileType << " " << c.flags;
    }
}

TEST_F(RunControl, AreAllActivePinsFinished)
{
    // With no pins there is nothing to wait for, so the answer is TRUE.
    EXPECT_TRUE(m_dmx->AreAllActivePinsFinished());
    std::vector<FakePin*> pins = AddPins(3);
    pins[0]->m_bSelected = TRUE;
    pins[1]->m_bSelected = TRUE;  // pins[2] has no selected stream
    EXPECT_FALSE(m_dmx->AreAllActivePinsFinished());
    pins[0]->m_bEndOfStream = TRUE;
    EXPECT_FALSE(m_dmx->AreAllActivePinsFinished());
    pins[1]->m_bEndOfStream = TRUE;
    // The third pin never ended, but without a selected stream it does not hold up the answer.
    EXPECT_TRUE(m_dmx->AreAllActivePinsFinished());
}

TEST_F(RunControl, ServicesReachEveryPin)
{
    std::vector<FakePin*> pins = AddPins(3);
    // A value other than 0, so that the check below shows that the service calls reset it.
    m_dmx->SetDataStartOffset(4096);
    m_dmx->FreeAllQueuedSamples();
    m_dmx->ClearSyncPointsAndStart();
    m_dmx->ResetPinPositions();
    for (FakePin* pin : pins) {
        EXPECT_EQ(1, pin->m_nFreeSamples);
        EXPECT_EQ(1, pin->m_nClearSync);
        EXPECT_EQ(1, pin->m_nInvalidate);
    }
    EXPECT_EQ(0, m_dmx->GetDataStartOffset());

    m_dmx->SignalStateEvent();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_dmx->GetStateEvent(), 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m_dmx->GetStateEvent(), 0));  // auto reset
}

TEST_F(RunControl, CheckInputType)
{
    FakePin* pin = m_dmx->AddFakePin();
    // The pin refuses every type, so an S_OK below cannot have come from it.
    pin->m_hrCheckMediaType = E_FAIL;
    MediaType stream(&MEDIATYPE_Stream);
    MediaType audio(&MEDIATYPE_Audio);
    // Index 0 is the input and the other pins count from 1, so 1 means the first pin added.
    EXPECT_EQ(E_FAIL, m_dmx->CheckInputType(1, &stream));  // the pin decides
    EXPECT_EQ(1, pin->m_nCheckMediaType);
    EXPECT_EQ(S_OK, m_dmx->CheckInputType(0, &stream));
    EXPECT_EQ(S_FALSE, m_dmx->CheckInputType(0, &audio));
    EXPECT_EQ(S_OK, m_dmx->CheckInputType(2, &stream));  // no such pin
    EXPECT_EQ(E_POINTER, m_dmx->CheckInputType(0, nullptr));
}

// Destruction ------------------------------------------------------------------

// A duration thread that serves commands until it is told to exit.
class FakeDurationThread : public CAMThread
{
public:
    // The counter belongs to the test and must outlive the thread.
    FakeDurationThread(volatile LONG* exited) : m_pExited(exited) {}
    DWORD ThreadProc() override
    {
        for (;;) {
            // Blocks until a command is sent.
            DWORD cmd = GetRequest();
            // Releases the sender before the counter is raised, so a test may read the counter
            // only once the thread has ended.
            Reply(0);
            if (cmd == DURATION_CMD_EXIT) {
                InterlockedIncrement(m_pExited);
                return 0;
            }
        }
    }

private:
    volatile LONG* m_pExited;
};

TEST_F(RunControl, DestructionReleasesPinsAndStopsThreadsInEveryRunState)
{
    const int states[] = {DMX_STATE_STOPPED, DMX_STATE_PAUSED, DMX_STATE_RUNNING};
    for (int state : states) {
        SCOPED_TRACE(state);
        volatile LONG destroyed = 0;
        volatile LONG exited = 0;
        // A plain pointer, because the test deletes the demultiplexer itself and then checks what
        // the deletion did.
        TestDmx* dmx = new TestDmx();
        dmx->m_pDestroyed = &destroyed;
        for (int i = 0; i < 3; ++i)
            dmx->AddFakePin(i);
        FakeDurationThread* thread = new FakeDurationThread(&exited);
        ASSERT_TRUE(thread->Create());
        // The test never deletes the thread; from here on the demultiplexer has to end it.
        dmx->SetDurationThread(thread);
        // The run state travels as the event's parameter. The trace is not cleared between rounds,
        // so this value is what ties a line to its round.
        ASSERT_EQ(S_OK, dmx->SendNotifyEvent(EC_COMPLETE, state, 0));
        dmx->SetRunState(state);
        dmx->StartStreaming();

        delete dmx;
        EXPECT_EQ(3, destroyed);
        EXPECT_EQ(1, exited);
        char line[64];
        snprintf(line, sizeof line, "NotifyEvent(EC_COMPLETE, 0x%08X, ", (unsigned)state);
        // The event sent before the deletion must have been handled exactly once by now, neither
        // lost nor repeated.
        EXPECT_EQ(1, Count(line));
    }
}

TEST_F(RunControl, RemoveAllPinsWhileStoppedStopsTheDurationThread)
{
    volatile LONG exited = 0;
    AddPins(2);
    FakeDurationThread* thread = new FakeDurationThread(&exited);
    ASSERT_TRUE(thread->Create());
    m_dmx->SetDurationThread(thread);

    m_dmx->SetRunState(DMX_STATE_RUNNING);
    // Refused while running: S_FALSE, with both pins and the thread left as they were.
    EXPECT_EQ(S_FALSE, m_dmx->RemoveAllPins());
    EXPECT_EQ(0, exited);
    EXPECT_EQ(2, m_dmx->GetPinCount());

    m_dmx->SetRunState(DMX_STATE_STOPPED);
    EXPECT_EQ(S_OK, m_dmx->RemoveAllPins());
    // Read straight after the call, so RemoveAllPins must have waited for the thread to end and
    // not just sent it the command.
    EXPECT_EQ(1, exited);
    EXPECT_EQ(0, m_dmx->GetPinCount());
}

}  // namespace
