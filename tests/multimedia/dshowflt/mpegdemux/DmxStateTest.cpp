// The notices of the demultiplexer base, starvation, and the run-state query
// with its wait for a settled paused state.
#include "CPullMFPin.h"
#include "LockedTraceCapture.h"
#include "PacketTestSupport.h"
#include "TestDmx.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The demultiplexer's own run-state query over the fake's parts.
class StateDmx : public TestDmx
{
public:
    StateDmx() : TestDmx(OWN_RUN_STATE) {}
    // The pull loop runs once without reading (no stream needs data), which
    // initialises its position.
    void InitialisePullPosition(MpegStreamReader* reader)
    {
        SetReader(reader);
        GetPullPin()->Seek(0, 100 * 10000000LL);
        GetPullPin()->Process();
    }
};

struct PinSetup
{
    BOOL selected;
    BOOL blocked;
    BOOL ended;
};

class DmxState : public LockedTraceCapture
{
protected:
    void SetUp() override
    {
        LockedTraceCapture::SetUp();
        m_dmx.reset(new StateDmx());
    }
    // A new demultiplexer with these pins and a new trace.
    std::vector<FakePin*> Renew(const std::vector<PinSetup>& setups)
    {
        Clear();
        m_dmx.reset(new StateDmx());
        std::vector<FakePin*> pins;
        for (const PinSetup& s : setups) {
            FakePin* pin = m_dmx->AddFakePin(0x1E0 + (int)pins.size());
            pin->m_bSelected = s.selected;
            pin->m_bBlocked = s.blocked;
            pin->m_bEndOfStream = s.ended;
            pins.push_back(pin);
        }
        return pins;
    }
    std::unique_ptr<StateDmx> m_dmx;
};

TEST_F(DmxState, TheNoticesOfTheBaseAnswerSOK)
{
    CBaseDmx* base = m_dmx.get();
    EXPECT_EQ(S_OK, base->OnFirstPinNotice(1, 7));
    EXPECT_EQ(S_OK, base->OnSecondPinNotice(2, -1));
    EXPECT_EQ(S_OK, base->OnThirdPinNotice(3, 0));
    EXPECT_EQ(S_OK, base->OnPinNotify(1));
}

// Starvation needs a running (or growing) input, the hold-off passed, a
// blocked pin and another pin still waiting for data.
TEST_F(DmxState, StarvationIsEnteredOnlyWhenOnePinBlocksAnotherThatWaits)
{
    struct Case
    {
        const char* name;
        int runState;
        BOOL dvr;
        LONG holdOffMs;  // from now; negative: passed
        std::vector<PinSetup> pins;
        HRESULT expected;
    };
    const Case cases[] = {
        {"blocked_and_waiting", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, TRUE, FALSE}, {TRUE, FALSE, FALSE}}, S_OK},
        {"growing_while_stopped", DMX_STATE_STOPPED, TRUE, -1, {{TRUE, FALSE, FALSE}, {FALSE, TRUE, FALSE}}, S_OK},
        {"stopped", DMX_STATE_STOPPED, FALSE, -1, {{TRUE, TRUE, FALSE}, {TRUE, FALSE, FALSE}}, S_FALSE},
        {"paused", DMX_STATE_PAUSED, FALSE, -1, {{TRUE, TRUE, FALSE}, {TRUE, FALSE, FALSE}}, S_FALSE},
        {"hold_off", DMX_STATE_RUNNING, FALSE, 60000, {{TRUE, TRUE, FALSE}, {TRUE, FALSE, FALSE}}, S_FALSE},
        {"nothing_blocked", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, FALSE, FALSE}, {TRUE, FALSE, FALSE}}, S_FALSE},
        {"all_blocked", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, TRUE, FALSE}, {TRUE, TRUE, FALSE}}, S_FALSE},
        {"other_ended", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, TRUE, FALSE}, {TRUE, FALSE, TRUE}}, S_FALSE},
        {"other_unselected", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, TRUE, FALSE}, {FALSE, FALSE, FALSE}}, S_FALSE},
        {"one_pin", DMX_STATE_RUNNING, FALSE, -1, {{TRUE, TRUE, FALSE}}, S_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renew(c.pins);
        m_dmx->SetRunState(c.runState);
        m_dmx->SetDVRMode(c.dvr);
        const DWORD allowed = GetTickCount() + (DWORD)c.holdOffMs;
        EXPECT_EQ(c.expected, m_dmx->CBaseDmx::SetStarvation(allowed));
        EXPECT_EQ(c.expected == S_OK, m_dmx->IsStarving() != FALSE);
        EXPECT_EQ(c.expected == S_OK ? 1 : 0, Count("CBaseDmx::SetStarvation: Sending EC_STARVATION notification!"));
        if (c.expected == S_OK) {
            EXPECT_TRUE(WaitForCount("CBaseDmx::NotifyEvent(EC_STARVATION", 1, 10000));
            // Once starving, nothing more is sent.
            EXPECT_EQ(S_FALSE, m_dmx->CBaseDmx::SetStarvation(allowed));
            EXPECT_EQ(1, Count("Sending EC_STARVATION"));
        }
    }
}

// Outside the paused state the query answers the state with S_OK; paused it
// answers whether the pins can cue, and while starving without a blocked pin
// that the state is still settling.
TEST_F(DmxState, TheInnerQueryAnswersThePausedStateByPinsAndStarvation)
{
    packettest::FakeReader reader(packettest::Bytes(20000, 0));
    struct Case
    {
        const char* name;
        int runState;
        std::vector<PinSetup> pins;
        BOOL starving;
        BOOL positionSet;
        HRESULT expected;
        BOOL starvingAfter;
    };
    const PinSetup idle = {TRUE, FALSE, FALSE};
    const PinSetup blocked = {TRUE, TRUE, FALSE};
    const PinSetup unselected = {FALSE, FALSE, FALSE};
    const Case cases[] = {
        {"stopped", DMX_STATE_STOPPED, {idle, idle}, TRUE, TRUE, S_OK, TRUE},
        {"running", DMX_STATE_RUNNING, {idle, idle}, TRUE, TRUE, S_OK, TRUE},
        {"paused_one_stream", DMX_STATE_PAUSED, {idle, unselected}, FALSE, TRUE, S_OK, FALSE},
        {"paused_two_streams", DMX_STATE_PAUSED, {idle, idle}, FALSE, TRUE, VFW_S_CANT_CUE, FALSE},
        {"settling", DMX_STATE_PAUSED, {idle, idle}, TRUE, TRUE, VFW_S_STATE_INTERMEDIATE, TRUE},
        {"settling_one_stream", DMX_STATE_PAUSED, {idle}, TRUE, TRUE, VFW_S_STATE_INTERMEDIATE, TRUE},
        {"starving_blocked", DMX_STATE_PAUSED, {blocked, idle}, TRUE, TRUE, VFW_S_CANT_CUE, FALSE},
        {"starving_no_position", DMX_STATE_PAUSED, {idle}, TRUE, FALSE, S_OK, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renew(c.pins);
        if (c.positionSet)
            m_dmx->InitialisePullPosition(reader.reader);
        m_dmx->SetStarvationFlag(c.starving);
        m_dmx->SetRunState(c.runState);
        int state = -1;
        EXPECT_EQ(c.expected, m_dmx->GetState2(&state));
        EXPECT_EQ(c.runState, state);
        EXPECT_EQ(c.starvingAfter, m_dmx->IsStarving());
        EXPECT_EQ(c.starving && !c.starvingAfter ? 1 : 0, Count("CMpg2TSDmx::GetState2: I am exiting starvation mode"));
    }
    EXPECT_EQ(E_POINTER, m_dmx->GetState2(nullptr));
    EXPECT_EQ(E_POINTER, m_dmx->GetState(0, nullptr));
}

// A query that does not settle waits for the state event and asks again; its
// answer is traced only when it differs from the last one.
TEST_F(DmxState, TheQueryWaitsForTheStateEventAndTracesNewAnswersOnly)
{
    packettest::FakeReader reader(packettest::Bytes(20000, 0));
    std::vector<FakePin*> pins = Renew({{TRUE, FALSE, FALSE}});
    m_dmx->InitialisePullPosition(reader.reader);
    int state = -1;
    // A settled answer first: the last answer of the process is then known.
    ASSERT_EQ(S_OK, m_dmx->GetState(0, &state));
    m_dmx->SetStarvationFlag(TRUE);
    m_dmx->SetRunState(DMX_STATE_PAUSED);

    Clear();
    EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, m_dmx->GetState(0, &state));
    EXPECT_EQ(DMX_STATE_PAUSED, state);
    EXPECT_EQ(0, Count("to transition to Paused state"));
    EXPECT_EQ(1, Count("\nCMpg2TSDmx::GetState returned 'Paused', VFW_S_STATE_INTERMEDIATE"));
    // The same answer again: no new line; a wait that times out asks twice.
    EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, m_dmx->GetState(1, &state));
    EXPECT_EQ(1, Count("\nCMpg2TSDmx::GetState: Wait 1ms to transition to Paused state..."));
    EXPECT_EQ(1, Count("GetState returned"));

    // The state event ends the wait: a pin that blocks meanwhile ends the
    // starvation and the second question settles.
    Clear();
    HRESULT hrWaited = E_FAIL;
    int waitedState = -1;
    std::thread query([&] { hrWaited = m_dmx->GetState(60000, &waitedState); });
    ASSERT_TRUE(WaitForCount("Wait 60000ms to transition to Paused state", 1, 30000));
    pins[0]->m_bBlocked = TRUE;
    m_dmx->SignalStateEvent();
    query.join();
    EXPECT_EQ(S_OK, hrWaited);
    EXPECT_EQ(DMX_STATE_PAUSED, waitedState);
    EXPECT_FALSE(m_dmx->IsStarving());
    // A settled answer is not traced.
    EXPECT_EQ(0, Count("GetState returned"));
}

}  // namespace
