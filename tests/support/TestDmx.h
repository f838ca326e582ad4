#pragma once
// The demultiplexer as the tests drive it. It is owned by the test (on the
// stack, or new and delete), not by its reference count. The media source's
// part, the pin factory and the automation's event are answered here; each
// group of the demultiplexer's own hooks is either answered plainly and
// recorded, or left to the demultiplexer where the test names the group in
// the parts it keeps (OwnParts).
#include "CBaseDmxOutputPin.h"
#include "CMpg2TSDmx.h"
#include "FakePin.h"
#include "RecordingPin.h"

#include <evcode.h>
#include <mfapi.h>
#include <vfwmsgs.h>

#include <mutex>
#include <vector>

class TestDmx : public CMpg2TSDmx
{
public:
    // The groups of hooks the demultiplexer keeps for itself.
    enum OwnParts
    {
        OWN_NONE = 0,
        // The receive road's resets, stream discovery (SetStream,
        // IsDiscoveringStreams) and the freeing of the search records.
        OWN_RECEIVE = 1,
        // The timestamp searches: ConvertTimeToPos, GetDmxMaxPTS, UpdateDuration2.
        OWN_SEARCHES = 2,
        // The seeking window: GetStartTime, GetStartOffset, GetSeekingInfo.
        OWN_WINDOW = 4,
        // The duration: HasDuration, Get/SetRealDuration, IsPlayingToEnd,
        // InitPlaybackWindow.
        OWN_DURATION = 8,
        // The growing input's refreshes: UpdateDVRMode, UpdateFirstPTS.
        OWN_LIVE = 16,
        // The run-state query (GetState).
        OWN_RUN_STATE = 32,
    };
    // The pins CreateOutputPin makes.
    enum PinKind
    {
        PINS_FAKE,       // FakePin
        PINS_RECORDING,  // RecordingPin
        PINS_REAL,       // CBaseDmxOutputPin with its parsers
    };

    explicit TestDmx(int own = OWN_NONE, PinKind pins = PINS_FAKE, HRESULT* phr = nullptr)
          : CMpg2TSDmx(phr ? phr : &m_hrConstruct), m_nOwn(own), m_bRealPins(pins == PINS_REAL),
            m_bRecordingPins(pins == PINS_RECORDING)
    {}

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // The media source's part. A unit of the pull loop is recorded and, with
    // m_bPassToReceive, its bytes go to Receive.
    HRESULT ReceiveUnit(const BYTE* data, LONG length, LONGLONG position, BOOL bDiscontinuity) override
    {
        // Times and durations in the pull loop's units: bytes x 10,000,000.
        Unit u;
        u.time = position * 10000000;
        u.duration = (LONGLONG)length * 10000000;
        u.discontinuity = bDiscontinuity;
        u.length = (DWORD)length;
        m_units.push_back(u);
        int r = m_bPassToReceive ? Receive(data, length) : 0;
        return OnError(r);
    }
    BOOL AnyStreamNeedsData() override { return m_nNeedData < 0 || (LONG)m_units.size() < m_nNeedData; }
    // Counts the reads; with m_bAbandonReads each read is answered as
    // overtaken by a repositioning.
    void BeginUnlockedRead() override { ++m_nReads; }
    HRESULT EndUnlockedRead() override { return m_bAbandonReads ? S_FALSE : S_OK; }
    HRESULT GetState(DWORD timeoutMs, int* state) override
    {
        if (Owns(OWN_RUN_STATE))
            return CMpg2TSDmx::GetState(timeoutMs, state);
        if (state)
            *state = GetRunState();
        return S_OK;
    }
    HRESULT EndOfStream() override
    {
        InterlockedIncrement(&m_nEndOfStream);
        return CMpg2TSDmx::EndOfStream();
    }

    // Stream discovery's part of the pin directory.
    HRESULT SetStream(LONG pid, int kind, int streamType) override
    {
        if (Owns(OWN_RECEIVE))
            return CMpg2TSDmx::SetStream(pid, kind, streamType);
        IDmxOutputPin* pin = nullptr;
        return AddAndGetOutputPin(&pin, pid, kind, streamType);
    }
    BOOL IsDiscoveringStreams() override { return Owns(OWN_RECEIVE) ? CMpg2TSDmx::IsDiscoveringStreams() : FALSE; }

    // The pin factory.
    HRESULT CreateOutputPin(int index, const WCHAR* name, IDmxOutputPin** ppPin) override
    {
        InterlockedIncrement(&m_nPinsMade);
        *ppPin = nullptr;
        if (m_bFailPinCreation)
            return E_OUTOFMEMORY;
        if (m_bRealPins) {
            *ppPin = new CBaseDmxOutputPin(this, index);
        } else if (m_bRecordingPins) {
            *ppPin = new RecordingPin(this);
        } else {
            FakePin* pin = new FakePin(index, name, this, m_pDestroyed ? m_pDestroyed : &m_nPinsDestroyed);
            pin->m_hrCreateParser = m_hrCreateParser;
            pin->m_pOnConfigure = m_pOnConfigure;
            pin->m_pOnConfigureContext = m_pOnConfigureContext;
            *ppPin = pin;
        }
        return *ppPin ? S_OK : E_OUTOFMEMORY;
    }

    // The automation interface's event.
    HRESULT STDMETHODCALLTYPE EventNotification(EventNotificationConstants type, double, double) override
    {
        if (type == EVENTTYPE_ENDOFSTREAM)
            InterlockedIncrement(&m_nEndOfStreamEvents);
        std::lock_guard<std::mutex> lock(m_eventLock);
        m_events.push_back((int)type);
        return S_FALSE;
    }

    // IDmxTimelineHooks: the seeking window.
    LONGLONG GetStartTime() override { return Owns(OWN_WINDOW) ? CMpg2TSDmx::GetStartTime() : m_tAnsweredStart; }
    LONGLONG GetStartOffset() override
    {
        return Owns(OWN_WINDOW) ? CMpg2TSDmx::GetStartOffset() : m_nAnsweredStartOffset;
    }
    HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration, LONGLONG* startOffset,
                           LONGLONG* stopOffset) override
    {
        if (Owns(OWN_WINDOW))
            return CMpg2TSDmx::GetSeekingInfo(tStart, tStop, rate, duration, startOffset, stopOffset);
        *tStart = m_tAnsweredStart;
        *tStop = m_tAnsweredStart;
        *rate = 1.0;
        *duration = 0;
        *startOffset = m_nAnsweredStartOffset;
        *stopOffset = 0;
        return S_OK;
    }

    // The searches.
    HRESULT ConvertTimeToPos(LONGLONG time, StreamPos* pos) override
    {
        if (Owns(OWN_SEARCHES))
            return CMpg2TSDmx::ConvertTimeToPos(time, pos);
        m_tConverted = time;
        if (IsValueSet(m_nConvertedPTS))
            pos->pts = m_nConvertedPTS;
        return S_OK;
    }
    // As the duration code does: the largest position of the pins with a
    // selected stream, and how many video and audio pins have one.
    void GetDmxMaxPTS(StreamPos* maxPos, int* count) override
    {
        if (Owns(OWN_SEARCHES)) {
            CMpg2TSDmx::GetDmxMaxPTS(maxPos, count);
            return;
        }
        *maxPos = {INVALIDPTS, INVALIDPTS};
        *count = 0;
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin || !pin->IsStreamSelected())
                continue;
            StreamPos pos = {INVALIDPTS, INVALIDPTS};
            if (m_bRealPins)
                CBaseDmxOutputPin::FromDmxPin(pin)->GetMaxPos(&pos);
            else
                pos = pin->GetLastDeliveredPos();
            if (!IsValueSet(pos.pts))
                continue;
            if (!IsValueSet(maxPos->pts) || pos.pts > maxPos->pts)
                *maxPos = pos;
            if (pin->GetMediaClass() == PIN_CLASS_VIDEO || pin->GetMediaClass() == PIN_CLASS_AUDIO)
                ++*count;
        }
    }
    HRESULT UpdateDuration2() override
    {
        if (Owns(OWN_SEARCHES))
            return CMpg2TSDmx::UpdateDuration2();
        ++m_nUpdateDuration;
        return S_OK;
    }

    // The duration.
    BOOL HasDuration(BOOL bCheck) override { return Owns(OWN_DURATION) ? CMpg2TSDmx::HasDuration(bCheck) : FALSE; }
    LONGLONG GetRealDuration() override { return Owns(OWN_DURATION) ? CMpg2TSDmx::GetRealDuration() : m_rtDuration; }
    void SetRealDuration(LONGLONG duration, LONGLONG length) override
    {
        if (Owns(OWN_DURATION)) {
            CMpg2TSDmx::SetRealDuration(duration, length);
            return;
        }
        m_rtDuration = duration;
        m_nStreamLength = length;
        ++m_nDurationUpdates;
    }
    BOOL IsPlayingToEnd() override { return Owns(OWN_DURATION) ? CMpg2TSDmx::IsPlayingToEnd() : m_bPlayToEnd; }
    void InitPlaybackWindow() override
    {
        if (Owns(OWN_DURATION))
            CMpg2TSDmx::InitPlaybackWindow();
        else
            ++m_nPlaybackWindowInits;
    }

    // The growing input.
    HRESULT UpdateDVRMode() override
    {
        if (Owns(OWN_LIVE))
            return CMpg2TSDmx::UpdateDVRMode();
        ++m_nUpdateDVRMode;
        return S_OK;
    }
    HRESULT UpdateFirstPTS(BOOL bFirstOnly) override
    {
        if (Owns(OWN_LIVE))
            return CMpg2TSDmx::UpdateFirstPTS(bFirstOnly);
        ++m_nUpdateFirstPTS;
        return m_hrUpdateFirstPTS;
    }
    void FreePTSSearchArrays() override
    {
        if (Owns(OWN_RECEIVE))
            CMpg2TSDmx::FreePTSSearchArrays();
        else
            ++m_nFreeSearch;
    }

    // IDmxReceiveHooks
    void ResetPacketBuffer() override
    {
        if (Owns(OWN_RECEIVE))
            CMpg2TSDmx::ResetPacketBuffer();
        else
            ++m_nResetPacketBuffer;
    }
    void ResetHighestPTS() override
    {
        if (Owns(OWN_RECEIVE))
            CMpg2TSDmx::ResetHighestPTS();
        else
            ++m_nResetHighestPTS;
    }
    void ResetSectionBuffers() override
    {
        if (Owns(OWN_RECEIVE))
            CMpg2TSDmx::ResetSectionBuffers();
        else
            ++m_nResetSections;
    }

    // Access for the tests.
    FakePin* Pin(int index) { return static_cast<FakePin*>(GetPin(index)); }
    FakePin* AddFakePin(int pid = 0x1E0, int kind = 0, int streamType = 2)
    {
        IDmxOutputPin* pin = nullptr;
        HRESULT hr = AddAndGetOutputPin(&pin, pid, kind, streamType);
        return SUCCEEDED(hr) ? static_cast<FakePin*>(pin) : nullptr;
    }
    void SetFlags(LONG flags) { m_nFlags = flags; }
    void SetDVRMode(BOOL b) { m_bDVRMode = b; }
    BOOL GetStarvation() const { return m_bStarvation; }
    void SetStarvationFlag(BOOL b) { m_bStarvation = b; }
    LONGLONG GetDataStartOffset() const { return m_nDataStartOffset; }
    void SetDataStartOffset(LONGLONG v) { m_nDataStartOffset = v; }
    void SetDurationThread(CAMThread* thread) { m_pDurationThread = thread; }
    void SetStartTick(DWORD tick) { m_dwStartTick = tick; }
    CPTSIntervalList& Intervals() { return m_IntervalList; }
    StreamPos StreamBasePos() const { return m_nStreamBasePos; }
    void SetStreamBasePos(const StreamPos& pos) { m_nStreamBasePos = pos; }
    StreamPos OldBasePos() const { return m_nOldBasePTS; }
    StreamPos RawBasePos() const { return m_nBasePos; }
    LONGLONG DesiredStreamPTS() const { return m_nDesiredStreamPTS; }
    LONG ResyncCount() const { return m_nResyncCount; }
    BOOL SkipLiveCheck() const { return m_bSkipLiveCheck; }
    void SetSkipLiveCheck(BOOL b) { m_bSkipLiveCheck = b; }

    // One unit the pull loop delivered.
    struct Unit
    {
        LONGLONG time = 0, duration = 0;
        DWORD length = 0;
        BOOL discontinuity = FALSE;
    };

    HRESULT m_hrConstruct = S_OK;
    const int m_nOwn;
    BOOL m_bRealPins;
    BOOL m_bRecordingPins;
    BOOL m_bFailPinCreation = FALSE;
    // Given to every fake pin made.
    HRESULT m_hrCreateParser = S_OK;
    void (*m_pOnConfigure)(void*) = nullptr;
    void* m_pOnConfigureContext = nullptr;
    // Where fake pins count their destruction when it must outlive the
    // demultiplexer.
    volatile LONG* m_pDestroyed = nullptr;
    volatile LONG m_nPinsMade = 0;
    volatile LONG m_nPinsDestroyed = 0;

    // The pull loop's units: how many to read per pass (-1: all).
    BOOL m_bPassToReceive = TRUE;
    LONG m_nNeedData = 0;
    std::vector<Unit> m_units;
    LONG m_nReads = 0;
    BOOL m_bAbandonReads = FALSE;
    volatile LONG m_nEndOfStream = 0;
    volatile LONG m_nEndOfStreamEvents = 0;
    // The automation events sent, by type; read once the threads that send
    // them are done.
    std::mutex m_eventLock;
    std::vector<int> m_events;

    // The plain answers of the hooks the demultiplexer does not keep.
    LONGLONG m_tAnsweredStart = 0;
    LONGLONG m_nAnsweredStartOffset = 0;
    LONGLONG m_tConverted = INVALIDPTS;
    LONGLONG m_nConvertedPTS = INVALIDPTS;  // unset: ConvertTimeToPos leaves pos->pts
    LONGLONG m_rtDuration = -1, m_nStreamLength = MAX_INT64;
    BOOL m_bPlayToEnd = FALSE;
    HRESULT m_hrUpdateFirstPTS = S_OK;
    int m_nUpdateDuration = 0, m_nUpdateDVRMode = 0, m_nUpdateFirstPTS = 0, m_nFreeSearch = 0;
    int m_nResetPacketBuffer = 0, m_nResetHighestPTS = 0, m_nResetSections = 0;
    int m_nDurationUpdates = 0, m_nPlaybackWindowInits = 0;

private:
    BOOL Owns(int part) const { return (m_nOwn & part) != 0; }
};
