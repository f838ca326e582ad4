/*
 * Tests how the demultiplexer base behind TestDmx keeps its array of output pins and how it
 * reports events from separate threads. The PinArray tests add, look up, walk and remove fake
 * pins, then read the counters and flags those fakes and TestDmx record. Two of them run creators
 * and walkers on several threads to check that a pin becomes visible only after it is configured.
 * The DmxNotify tests observe through captured trace text instead: they trigger an event and count
 * the matching lines, waiting first where the sending thread may still be running.
 */
#include "../common/ThreadTestHelpers.h"
#include "FileDetection.h"
#include "LockedTraceCapture.h"
#include "StreamKindMapping.h"
#include "TestDmx.h"

#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class PinArray : public ::testing::Test
{
protected:
    // Each test starts with an empty demultiplexer that makes fake pins. The constructor reports
    // its result through the pointer to m_hr, so a failed construction stops the test here.
    void SetUp() override
    {
        m_dmx.reset(new TestDmx(TestDmx::OWN_NONE, TestDmx::PINS_FAKE, &m_hr));
        ASSERT_EQ(S_OK, m_hr);
    }
    // Adds n pins with PIDs 0x1E0, 0x1E1, ...
    std::vector<FakePin*> AddPins(int n)
    {
        std::vector<FakePin*> pins;
        for (int i = 0; i < n; ++i)
            pins.push_back(m_dmx->AddFakePin(0x1E0 + i));
        return pins;
    }

    // Declared before m_dmx, so it is destroyed after the object that was given its address.
    HRESULT m_hr = S_OK;
    std::unique_ptr<TestDmx> m_dmx;
};

TEST_F(PinArray, NumbersOutsideOneToCountGiveNullAndMakeNothing)
{
    // Pin numbers for GetOrCreatePin start at 1, while GetPin takes an index from 0. The loop
    // below therefore passes n to one and n - 1 to the other: number 4 and index 3 both lie just
    // past the three pins.
    std::vector<FakePin*> pins = AddPins(3);
    ASSERT_EQ(3, m_dmx->GetPinCount());
    EXPECT_EQ(4, m_dmx->GetNextPinNumber());

    const int outside[] = {0, -1, 4, 129};
    for (int n : outside) {
        EXPECT_EQ(nullptr, m_dmx->GetOrCreatePin(n)) << n;
        EXPECT_EQ(nullptr, m_dmx->GetPin(n - 1)) << n;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pins[i], m_dmx->GetOrCreatePin(i + 1));
        EXPECT_EQ(pins[i], m_dmx->GetPin(i));
        EXPECT_EQ(i, pins[i]->m_nIndex);
    }
    // Still three: neither the refused numbers nor the lookups of existing pins created anything.
    EXPECT_EQ(3, m_dmx->m_nPinsMade);
    EXPECT_EQ(3, m_dmx->GetPinCount());
}

TEST_F(PinArray, TheHundredTwentyEighthPinIsAcceptedAndTheNextRefused)
{
    // The PID equals the index here, so the last pin can be checked as index 127, PID 127, name
    // "Output 128". Names count from 1 and are padded to two digits.
    for (int i = 0; i < MPEG_DMX_MAX_PINS; ++i)
        ASSERT_NE(nullptr, m_dmx->AddFakePin(i)) << i;
    EXPECT_EQ(128, m_dmx->GetPinCount());
    EXPECT_EQ(std::wstring(L"Output 01"), m_dmx->Pin(0)->m_name);
    EXPECT_EQ(std::wstring(L"Output 128"), m_dmx->Pin(127)->m_name);
    EXPECT_EQ(127, m_dmx->Pin(127)->m_nPID);

    // Starts as a non-null junk value, so the null check below proves that a refused call
    // overwrites the caller's pointer.
    IDmxOutputPin* pin = reinterpret_cast<IDmxOutputPin*>(1);
    EXPECT_EQ(E_FAIL, m_dmx->AddAndGetOutputPin(&pin, 0x1C0, AUDIO_MPEG1, 3));
    EXPECT_EQ(nullptr, pin);
    EXPECT_EQ(128, m_dmx->GetPinCount());
    EXPECT_EQ(128, m_dmx->m_nPinsMade);  // the refused pin was never made
    EXPECT_EQ(nullptr, m_dmx->GetOrCreatePin(129));
}

TEST_F(PinArray, ANewPinIsConfiguredWithTheFileType)
{
    // Set before the pin is added, because the check is that a pin receives the file type during
    // its creation.
    m_dmx->SetFileType(FILETYPE_PROGRAM);
    IDmxOutputPin* pin = nullptr;
    ASSERT_EQ(S_OK, m_dmx->AddAndGetOutputPin(&pin, 0x1BD, PRIVATE_1, 0x81));
    FakePin* fake = static_cast<FakePin*>(pin);
    EXPECT_EQ(0x1BD, fake->m_nPID);
    EXPECT_EQ(PRIVATE_1, fake->m_nKind);
    EXPECT_EQ(0x81, fake->m_nStreamType);
    EXPECT_EQ(FILETYPE_PROGRAM, fake->m_nFileType);
    EXPECT_TRUE(fake->m_bConfigured);
}

TEST_F(PinArray, CreationFailures)
{
    EXPECT_EQ(E_POINTER, m_dmx->AddAndGetOutputPin(nullptr, 1, 0, 2));

    // No pin can be made: nothing is published.
    m_dmx->m_bFailPinCreation = TRUE;
    IDmxOutputPin* pin = nullptr;
    EXPECT_EQ(E_OUTOFMEMORY, m_dmx->AddAndGetOutputPin(&pin, 1, 0, 2));
    EXPECT_EQ(nullptr, pin);
    EXPECT_EQ(0, m_dmx->GetPinCount());

    // The parser cannot be made: the pin stays, without parser, and says so.
    m_dmx->m_bFailPinCreation = FALSE;
    // Unlike the failure above, this one returns an error together with a valid pin that is
    // counted in the array. A caller can't take the error code to mean that no pin exists.
    m_dmx->m_hrCreateParser = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, m_dmx->AddAndGetOutputPin(&pin, 1, 0, 2));
    ASSERT_NE(nullptr, pin);
    EXPECT_EQ(1, m_dmx->GetPinCount());
    EXPECT_EQ(pin, m_dmx->GetPin(0));
}

TEST_F(PinArray, RemovalMovesTheLaterPinsDown)
{
    struct Case
    {
        int remove;
        int left[2];  // indices into the original three
    };
    const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        // A fresh object for each case brings the destroyed count back to zero and restores all
        // three pins.
        m_dmx.reset(new TestDmx(TestDmx::OWN_NONE, TestDmx::PINS_FAKE, &m_hr));
        std::vector<FakePin*> pins = AddPins(3);
        EXPECT_EQ(S_OK, m_dmx->RemovePin(c.remove));
        EXPECT_EQ(1, m_dmx->m_nPinsDestroyed);
        EXPECT_EQ(2, m_dmx->GetPinCount());
        // Removing index 1, for example, leaves the originals 0 and 2: the third pin moves from
        // index 2 to index 1, and index 2 becomes empty.
        EXPECT_EQ(pins[c.left[0]], m_dmx->GetPin(0));
        EXPECT_EQ(pins[c.left[1]], m_dmx->GetPin(1));
        EXPECT_EQ(nullptr, m_dmx->GetPin(2));
        EXPECT_EQ(nullptr, m_dmx->GetOrCreatePin(3));
    }

    // Outside the array.
    EXPECT_EQ(E_INVALIDARG, m_dmx->RemovePin(-1));
    // The last case left two pins, so 2 is the first index past the end.
    EXPECT_EQ(E_INVALIDARG, m_dmx->RemovePin(2));
    EXPECT_EQ(2, m_dmx->GetPinCount());

    // By pointer; a pin that is not in the array is refused.
    FakePin* second = m_dmx->Pin(1);
    FakePin* stranger = new FakePin(9, L"x", nullptr, nullptr);
    EXPECT_EQ(E_FAIL, m_dmx->RemovePinByPointer(stranger));
    // The refused pin was never owned by the array, so the test gives up its own reference.
    stranger->Release();
    EXPECT_EQ(E_FAIL, m_dmx->RemovePinByPointer(nullptr));
    EXPECT_EQ(S_OK, m_dmx->RemovePinByPointer(m_dmx->Pin(0)));
    EXPECT_EQ(1, m_dmx->GetPinCount());
    EXPECT_EQ(second, m_dmx->GetPin(0));
}

TEST_F(PinArray, RemoveAllPinsOnlyWhileStopped)
{
    AddPins(3);
    const int states[] = {DMX_STATE_RUNNING, DMX_STATE_PAUSED};
    for (int state : states) {
        m_dmx->SetRunState(state);
        // S_FALSE is a success code, so SUCCEEDED alone would not tell this refusal from a real
        // removal.
        EXPECT_EQ(S_FALSE, m_dmx->RemoveAllPins()) << state;
        EXPECT_EQ(3, m_dmx->GetPinCount());
        EXPECT_EQ(0, m_dmx->m_nPinsDestroyed);
        EXPECT_EQ(0, m_dmx->m_nFreeSearch);
    }
    m_dmx->SetRunState(DMX_STATE_STOPPED);
    EXPECT_EQ(S_OK, m_dmx->RemoveAllPins());
    EXPECT_EQ(0, m_dmx->GetPinCount());
    EXPECT_EQ(3, m_dmx->m_nPinsDestroyed);
    // One for the whole removal, not one for each of the three pins.
    EXPECT_EQ(1, m_dmx->m_nFreeSearch);
    EXPECT_EQ(nullptr, m_dmx->GetPin(0));
    // The places are free again.
    EXPECT_NE(nullptr, m_dmx->AddFakePin());
    EXPECT_EQ(1, m_dmx->GetPinCount());
}

// A creator is held inside the configuration of its pin while another thread
// walks: the walker sees no pin and makes none; once published, the one pin
// is configured.
struct ConfigureGate
{
    TestEvent configuring;
    TestEvent walked;
    // Written on the creator's thread and read by the test only after that thread has been joined.
    bool bWalkerTimedOut = false;
};

// Runs on the creator's thread in the middle of AddFakePin. It announces that configuration has
// begun, then keeps the pin unfinished until the walker is done.
void HoldConfiguration(void* pv)
{
    ConfigureGate* gate = static_cast<ConfigureGate*>(pv);
    gate->configuring.Set();
    if (!gate->walked.Wait())
        gate->bWalkerTimedOut = true;
}

TEST_F(PinArray, AWalkerNeverSeesOrMakesAPinBeingConfigured)
{
    ConfigureGate gate;
    // The hook and its context must be in place before the creator thread starts, or the pin could
    // be configured without stopping.
    m_dmx->m_pOnConfigure = &HoldConfiguration;
    m_dmx->m_pOnConfigureContext = &gate;

    FakePin* made = nullptr;
    TestThread creator([&] { made = m_dmx->AddFakePin(0x1C0, AUDIO_MPEG1, 3); });
    ASSERT_TRUE(gate.configuring.Wait());

    IDmxOutputPin* seen[4] = {};
    // The seen entries start as null and would pass even if the walker did nothing. Starting at -1
    // makes the later check for 0 prove that it ran.
    int count = -1;
    TestThread walker([&] {
        count = m_dmx->GetPinCount();
        seen[0] = m_dmx->GetPin(0);
        seen[1] = m_dmx->GetOrCreatePin(1);
        seen[2] = m_dmx->FindPinByPID(0x1C0);
        seen[3] = m_dmx->GetFirstVideoPin();
    });
    // The walker is joined before the creator is let go, so its lookups must finish while
    // configuration is still in progress. A lookup that waited for the creator would fail here.
    ASSERT_TRUE(walker.Join());
    gate.walked.Set();
    ASSERT_TRUE(creator.Join());
    EXPECT_FALSE(gate.bWalkerTimedOut);

    EXPECT_EQ(0, count);
    for (IDmxOutputPin* p : seen)
        EXPECT_EQ(nullptr, p);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1, m_dmx->m_nPinsMade);
    EXPECT_EQ(1, m_dmx->GetPinCount());
    EXPECT_EQ(made, m_dmx->GetPin(0));
    EXPECT_TRUE(made->m_bConfigured);
    EXPECT_EQ(0x1C0, made->m_nPID);
}

TEST_F(PinArray, ConcurrentCreatorsAndWalkersSeeOnlyConfiguredPins)
{
    const int kCreators = 4;
    const int kPinsEach = 32;  // 128 in all: the array fills exactly
    volatile LONG stop = 0;
    volatile LONG unconfigured = 0;
    volatile LONG walks = 0;
    // Holds the three walkers and four creators at the start, so that walking and adding overlap.
    TestEvent go;

    std::vector<std::unique_ptr<TestThread>> walkers;
    for (int w = 0; w < 3; ++w) {
        walkers.emplace_back(new TestThread([&] {
            go.Wait();
            while (!stop) {
                // The count is read again on every step because the array grows during the walk.
                for (int i = 0; i < m_dmx->GetPinCount(); ++i) {
                    FakePin* pin = m_dmx->Pin(i);
                    if (pin && !pin->m_bConfigured)
                        InterlockedIncrement(&unconfigured);
                }
                InterlockedIncrement(&walks);
            }
        }));
    }
    std::vector<std::unique_ptr<TestThread>> creators;
    for (int c = 0; c < kCreators; ++c) {
        // c is captured by value because the loop changes it while the threads run. It also keeps
        // the PIDs apart: creator 3 uses 0x300 to 0x31F.
        creators.emplace_back(new TestThread([&, c] {
            go.Wait();
            for (int i = 0; i < kPinsEach; ++i)
                m_dmx->AddFakePin(c * 0x100 + i);
        }));
    }
    go.Set();
    for (auto& t : creators)
        ASSERT_TRUE(t->Join());
    // Walkers are stopped only after every creator has finished, so they keep looking until the
    // array is full.
    InterlockedExchange(&stop, 1);
    for (auto& t : walkers)
        ASSERT_TRUE(t->Join());

    EXPECT_EQ(0, unconfigured);
    // Without a completed walk, the zero above would prove nothing.
    EXPECT_GT(walks, 0);
    EXPECT_EQ(128, m_dmx->GetPinCount());
    EXPECT_EQ(128, m_dmx->m_nPinsMade);
    for (int i = 0; i < 128; ++i) {
        ASSERT_NE(nullptr, m_dmx->Pin(i));
        // Each pin's own index matches its place, so no two creators were given the same one.
        EXPECT_EQ(i, m_dmx->Pin(i)->m_nIndex);
        EXPECT_TRUE(m_dmx->Pin(i)->m_bConfigured);
    }
}

TEST_F(PinArray, WalksReachEveryPin)
{
    std::vector<FakePin*> pins = AddPins(3);
    EXPECT_EQ(S_OK, m_dmx->BeginFlush());
    EXPECT_EQ(S_OK, m_dmx->EndFlush());
    EXPECT_EQ(S_OK, m_dmx->EndOfStream());
    // Exactly one call of each kind per pin: none is skipped and none is reached twice.
    for (FakePin* pin : pins) {
        EXPECT_EQ(1, pin->m_nBeginFlush);
        EXPECT_EQ(1, pin->m_nEndFlush);
        EXPECT_EQ(1, pin->m_nEndOfStream);
    }
}

TEST_F(PinArray, ActiveAndBlockedPins)
{
    struct PinSetup
    {
        BOOL selected, blocked, full;
    };
    struct Case
    {
        int n;
        PinSetup pins[3];
        // Depends on the selected pins. The row with one selected and two unselected pins gives
        // TRUE, two selected pins give FALSE.
        BOOL fewerThanTwoActive;
        // A single blocked pin is enough for TRUE, but full queues count only when all of them are
        // full: one full queue out of two gives FALSE.
        BOOL anyBlocked;
    };
    const Case cases[] = {
        {0, {}, TRUE, TRUE},  // no pin counts as blocked
        {1, {{TRUE, FALSE, FALSE}}, TRUE, FALSE},
        {2, {{TRUE, FALSE, FALSE}, {TRUE, FALSE, FALSE}}, FALSE, FALSE},
        {3, {{TRUE, FALSE, FALSE}, {FALSE, FALSE, FALSE}, {FALSE, TRUE, FALSE}}, TRUE, TRUE},
        {2, {{TRUE, FALSE, TRUE}, {TRUE, FALSE, FALSE}}, FALSE, FALSE},
        {2, {{TRUE, FALSE, TRUE}, {FALSE, FALSE, TRUE}}, TRUE, TRUE},  // every queue full
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        m_dmx.reset(new TestDmx(TestDmx::OWN_NONE, TestDmx::PINS_FAKE, &m_hr));
        for (int i = 0; i < c.n; ++i) {
            FakePin* pin = m_dmx->AddFakePin(i);
            pin->m_bSelected = c.pins[i].selected;
            pin->m_bBlocked = c.pins[i].blocked;
            pin->m_bQueueFull = c.pins[i].full;
        }
        EXPECT_EQ(c.fewerThanTwoActive, m_dmx->FewerThanTwoActivePins());
        EXPECT_EQ(c.anyBlocked, m_dmx->IsAnyPinBlocked());
    }
}

TEST_F(PinArray, SlotsOfTheBase)
{
    EXPECT_FALSE(m_dmx->IsValidPinNumber(0));
    EXPECT_TRUE(m_dmx->IsValidPinNumber(1));
    // Accepted although the array is empty and holds at most 128, so this check says nothing about
    // whether a pin exists.
    EXPECT_TRUE(m_dmx->IsValidPinNumber(500));
    MediaType mt;
    // The qualified name calls the base implementation directly, bypassing any override.
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, m_dmx->CBaseDmx::GetMediaType(1, 0, &mt));
    ALLOCATOR_PROPERTIES props = {};
    EXPECT_EQ(E_POINTER, m_dmx->DecideBufferSize(nullptr, &props));
    EXPECT_EQ(S_OK, m_dmx->OnPinMediaType(1, &mt));
    EXPECT_EQ(S_OK, m_dmx->OnPinNotify(1));
}

// Abort and notifications ----------------------------------------------------

class DmxNotify : public LockedTraceCapture
{
protected:
    void SetUp() override
    {
        // The base set-up runs first, before the object whose trace lines are to be captured is
        // built.
        LockedTraceCapture::SetUp();
        m_dmx.reset(new TestDmx());
    }
    std::unique_ptr<TestDmx> m_dmx;
};

TEST_F(DmxNotify, AbortEndsEveryPin)
{
    struct Case
    {
        HRESULT hr;
        // DMX_STOP is turned into DMX_STOP_AFTER_EOS; the other two codes come back unchanged.
        // Only E_FAIL raises an event, and its value 0x80004005 is the event's first parameter.
        HRESULT answer;
        bool notified;
    };
    const Case cases[] = {
        {DMX_STOP, DMX_STOP_AFTER_EOS, false},
        {E_FAIL, E_FAIL, true},
        {S_OK, S_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hr);
        m_dmx.reset(new TestDmx());
        std::vector<FakePin*> pins;
        for (int i = 0; i < 3; ++i)
            pins.push_back(m_dmx->AddFakePin(i));
        // Drops the lines written so far, so the counts below belong to this case alone.
        Clear();
        EXPECT_EQ(c.answer, m_dmx->AbortAndSendEOS(c.hr));
        for (FakePin* pin : pins)
            EXPECT_EQ(1, pin->m_nEndOfStream);
        char line[64];
        snprintf(line, sizeof line, "CBaseDmx::AbortAndSendEOS(0x%08X)", (unsigned)c.hr);
        EXPECT_EQ(1, Count(line));
        EXPECT_EQ(c.notified ? 1 : 0, Count("CBaseDmx::NotifyEvent(EC_ERRORABORT, 0x80004005, 0x00000000)")) << All();
    }
}

// Writes over the stack the caller's parameter block occupied.
__attribute__((noinline)) void ScribbleStack()
{
    // volatile keeps the compiler from dropping these writes, and noinline gives them a stack
    // frame of their own where the finished call's frame had been.
    volatile BYTE junk[512];
    for (int i = 0; i < 512; ++i)
        junk[i] = 0xCC;
    (void)junk[0];
}

TEST_F(DmxNotify, TheThreadHasItsOwnCopyBeforeTheCallerReturns)
{
    const int kThreads = 4;
    const int kEach = 8;
    std::vector<std::unique_ptr<TestThread>> callers;
    volatile LONG failures = 0;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back(new TestThread([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every call gets its own value, and the second parameter is derived from the
                // first. For t = 3 and i = 7 the pair is 0x1307 and 0x495D, so parameters mixed up
                // between two calls would show in the trace.
                LONG_PTR p1 = 0x1000 + t * 0x100 + i;
                if (m_dmx->SendNotifyEvent(EC_LENGTH_CHANGED, p1, p1 ^ 0x5A5A) != S_OK)
                    InterlockedIncrement(&failures);
                // Overwrites the old stack at once. A notification thread still reading its
                // caller's block would then trace wrong values.
                ScribbleStack();
            }
        }));
    }
    for (auto& c : callers)
        ASSERT_TRUE(c->Join());
    EXPECT_EQ(0, failures);
    // Joining the callers does not mean the notification threads have finished, so the test waits
    // for all 32 lines before checking each one.
    ASSERT_TRUE(WaitForCount("CBaseDmx::NotifyEvent(EC_LENGTH_CHANGED", kThreads * kEach, kBoundMs)) << All();

    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            unsigned p1 = 0x1000 + t * 0x100 + i;
            char line[80];
            snprintf(line, sizeof line, "CBaseDmx::NotifyEvent(EC_LENGTH_CHANGED, 0x%08X, 0x%08X)", p1, p1 ^ 0x5A5A);
            EXPECT_EQ(1, Count(line)) << line;
        }
    }
}

TEST_F(DmxNotify, DestructionWaitsForTheNotificationThreads)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(S_OK, m_dmx->SendNotifyEvent(EC_COMPLETE, i, 0));
    m_dmx.reset();
    // Every thread has written its line by the time the object is gone.
    EXPECT_EQ(5, Count("CBaseDmx::NotifyEvent(EC_COMPLETE, 0x0000000")) << All();
}

TEST_F(DmxNotify, TheThreadRefusesMissingParameters)
{
    EXPECT_EQ((DWORD)-1, CBaseDmx::SendNotifyEventThreadProc(nullptr));
    // The leading newline ties the match to the start of a trace line.
    EXPECT_EQ(1, Count("\nSendNotifyEventThreadProc: Invalid event parameters!"));
}

TEST_F(DmxNotify, TheCreationTraceNamesPidAndKind)
{
    m_dmx->AddFakePin(0x1E0, VIDEO_MPEG1, 1);
    EXPECT_EQ(1, Count("\nAddAndGetOutputPin(1E0=VIDEO_MPEG1)")) << All();
}

}  // namespace
