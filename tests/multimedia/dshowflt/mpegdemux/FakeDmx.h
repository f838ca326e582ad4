/*
 * Test doubles for exercising the demultiplexer without real output pins or a media source.
 * FakeDmx derives from the real CMpg2TSDmx and overrides its pin factory, so pins added through
 * the inherited directory are FakePin objects. Each pin keeps the last arguments and call counts
 * it was given and answers queries from fields the test sets beforehand. Control also runs back: a
 * pin's EndOfStream and ReportFirstPos call into the demultiplexer. Settings meant for new pins
 * must be in place before a pin is added, since they are copied at creation.
 */
#pragma once
#include "CMpg2TSDmx.h"
#include "IDmxOutputPin.h"
#include "MediaType.h"

#include <evcode.h>
#include <vfwmsgs.h>

#include <string>
#include <vector>

// A pin that records what the demultiplexer asks of it. EndOfStream reports
// back to the demultiplexer as the output pin does once it has delivered.
class FakePin final : public IDmxOutputPin
{
public:
    // The pin starts with one reference, which belongs to whoever receives it from
    // CreateOutputPin. Both dmx and pDestroyed are kept as plain pointers, so what they point to
    // must still exist when the pin uses them. A null pDestroyed means that destruction is not
    // counted.
    FakePin(int index, const WCHAR* name, CMpg2TSDmx* dmx, volatile LONG* pDestroyed)
        : m_nIndex(index), m_name(name), m_pDmx(dmx), m_pDestroyed(pDestroyed)
    {
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because m_cRef is gone once the object has deleted
        // itself, and the count is still needed for the return value.
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return n;
    }

    HRESULT CreateParser(int pid, int kind, int streamType, int fileType) override
    {
        m_nPID = pid;
        m_nKind = kind;
        m_nStreamType = streamType;
        m_nFileType = fileType;
        // The hook runs after the four arguments are stored but before m_bConfigured is set, so a
        // test can observe a pin in the middle of its configuration.
        if (m_pOnConfigure)
            m_pOnConfigure(m_pOnConfigureContext);
        // Set even when m_hrCreateParser is a failure code: the flag tells that the call ran to
        // its end, not that it succeeded.
        m_bConfigured = TRUE;
        return m_hrCreateParser;
    }
    HRESULT CheckMediaType(const MediaType*) override
    {
        ++m_nCheckMediaType;
        return m_hrCheckMediaType;
    }
    HRESULT StartStreaming(BOOL bFewerThanTwoActive) override
    {
        ++m_nStart;
        m_bStartSingle = bFewerThanTwoActive;
        // A start clears the mark left by an earlier EndOfStream, also when m_hrStart makes the
        // start fail. Without this, a restarted pin would still report that it had ended.
        m_bEndOfStream = FALSE;
        return m_hrStart;
    }
    HRESULT StopStreaming() override
    {
        ++m_nStop;
        return S_OK;
    }
    void ResetParser(int kind) override
    {
        ++m_nResetParser;
        m_nLastResetKind = kind;
    }
    void InvalidatePositions() override { ++m_nInvalidate; }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        // The mark is set before the demultiplexer is told, so IsEndOfStream already answers TRUE
        // for this pin while OnPinEndOfStream runs.
        m_bEndOfStream = TRUE;
        if (m_pDmx)
            m_pDmx->OnPinEndOfStream();
        return S_OK;
    }
    HRESULT QueueBeginFlush() override
    {
        ++m_nBeginFlush;
        return S_OK;
    }
    HRESULT QueueEndFlush() override
    {
        ++m_nEndFlush;
        return S_OK;
    }
    BOOL get_IsImportant() override { return m_bImportant; }
    LONGLONG GetAvgTimePerFrame() override { return m_nFrameDuration; }
    BOOL GetAudioTiming(LONGLONG*, LONG*) override { return FALSE; }
    StreamPos GetFirstPos() override { return m_firstPos; }
    void SetFirstPos(const StreamPos& pos) override { m_firstPos = pos; }
    StreamPos GetLastMaxPos() override { return m_lastMaxPos; }
    HRESULT ResumeSuspendedSamples(const StreamPos& base) override
    {
        ++m_nResume;
        m_resumeBase = base;
        return S_OK;
    }
    // Saves the largest position so far for GetLastMaxPos and leaves m_maxPos alone. With
    // m_maxPos.pts at 9000, both GetLastMaxPos and GetLastDeliveredPos give 9000 afterwards, until
    // the test moves m_maxPos on. The first position is forgotten only when bResetFirst is set.
    void OnInputDiscontinuity(BOOL bResetFirst) override
    {
        ++m_nDiscontinuity;
        m_lastMaxPos = m_maxPos;
        if (bResetFirst)
            m_firstPos = {INVALIDPTS, INVALIDPTS};
    }
    HRESULT PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset, LONGLONG stopOffset,
                              double rate) override
    {
        ++m_nNewSegment;
        m_segment[0] = tStart;
        m_segment[1] = tStop;
        m_segment[2] = startOffset;
        m_segment[3] = stopOffset;
        m_segmentRate = rate;
        return S_OK;
    }
    // The pin's first timestamped sample, as the output pin reports it.
    void ReportFirstPos(const StreamPos& pos)
    {
        // Stored first, so that GetFirstPos already returns the new position during SetBasePos.
        // Unlike EndOfStream, this method requires a demultiplexer pointer.
        m_firstPos = pos;
        m_pDmx->SetBasePos(pos);
    }
    void FreeQueuedSamples() override { ++m_nFreeSamples; }
    void ClearSyncPoints() override { ++m_nClearSync; }
    LONG GetPID() override { return m_nPID; }
    LONG GetSubStreamID() override { return m_nSubStream; }
    // IPacketPin
    BYTE GetContinuityCounter() override { return 0xFF; }
    int GetCurrentKind() override { return m_nKind; }
    BOOL HasSubstreams() override { return FALSE; }
    int ParseSLHeader(const BYTE**, LONG*, LONG*, PacketInfo*) override { return 0; }
    CBaseParse* GetParser() override { return nullptr; }
    int GetMediaClass() override { return m_nMediaClass; }
    BOOL IsStreamSelected() override { return m_bSelected; }
    BOOL IsEndOfStream() override { return m_bEndOfStream; }
    BOOL IsBlocked() override { return m_bBlocked; }
    BOOL IsQueueFull() override { return m_bQueueFull; }
    // Data handed to the pin is dropped and success (0) reported; neither this method nor the next
    // two leave a record.
    HRESULT SendData(PacketInfo*, BYTE*, LONG, LONG) override { return 0; }
    HRESULT AddCachedPESBuffer(const PacketInfo*) override { return 0; }
    HRESULT AddPayload(const PacketInfo*, BYTE*, LONG) override { return 0; }
    int CheckContinuityCounter(const PacketInfo*) override { return 0; }
    BOOL IsDiscontinuity(LONGLONG*) override { return FALSE; }
    HRESULT SetAbortError(HRESULT r) override { return r; }
    HRESULT FilterResult(HRESULT r) override { return r; }
    BOOL IsFormatKnown() const override { return m_bFormatKnown; }
    HRESULT FlushPESBuffer() override { return S_OK; }
    // Later calls to Matches compare against the new pair, so the pin no longer answers to its
    // former kind and stream type. The PID stays.
    int ChangeStreamType(int kind, int streamType) override
    {
        m_nKind = kind;
        m_nStreamType = streamType;
        return 0;
    }
    // All three values must be equal; there is no wildcard. A pin that was never configured still
    // holds the initial -2, -3 and -1 and matches only those.
    BOOL Matches(LONG pid, int kind, int streamType) override
    {
        return pid == m_nPID && kind == m_nKind && streamType == m_nStreamType;
    }
    // FALSE for a new pin, because m_bSelected starts FALSE; a test must select the pin before it
    // counts as delivering.
    BOOL IsDeliveringPin() override { return m_bSelected && m_nMediaClass != PIN_CLASS_OTHER; }
    StreamPos GetLastDeliveredPos() override { return m_maxPos; }
    // The same value as the last delivered position, as no sample duration is added.
    StreamPos GetNextExpectedPos() const override { return m_maxPos; }
    // Does nothing, so positions set by the test survive the call.
    void ZeroPositions() override {}
    void SyncDiscardFlag() override {}

    // Set by the test.
    HRESULT m_hrCreateParser = S_OK;
    HRESULT m_hrCheckMediaType = S_OK;
    HRESULT m_hrStart = S_OK;
    int m_nSubStream = -1;
    int m_nMediaClass = PIN_CLASS_VIDEO;
    BOOL m_bSelected = FALSE;
    BOOL m_bBlocked = FALSE;
    BOOL m_bQueueFull = FALSE;
    BOOL m_bImportant = TRUE;
    LONGLONG m_nFrameDuration = 0;  // 100 ns
    BOOL m_bFormatKnown = TRUE;
    StreamPos m_maxPos = {INVALIDPTS, INVALIDPTS};  // the largest position delivered
    StreamPos m_firstPos = {INVALIDPTS, INVALIDPTS};
    StreamPos m_lastMaxPos = {INVALIDPTS, INVALIDPTS};
    // Called while the pin is being configured, before it is published.
    void (*m_pOnConfigure)(void*) = nullptr;
    void* m_pOnConfigureContext = nullptr;

    // Recorded.
    const int m_nIndex;
    const std::wstring m_name;
    volatile BOOL m_bConfigured = FALSE;
    int m_nPID = -2;
    int m_nKind = -3;
    int m_nStreamType = -1;
    int m_nFileType = -2;
    BOOL m_bEndOfStream = FALSE;
    BOOL m_bStartSingle = FALSE;
    // The counters only grow, so a test that checks one step compares with the value before it.
    // m_nLastResetKind keeps just the latest kind and is -1 until ResetParser is called.
    int m_nCheckMediaType = 0, m_nStart = 0, m_nStop = 0, m_nResetParser = 0, m_nLastResetKind = -1;
    int m_nInvalidate = 0, m_nEndOfStream = 0, m_nBeginFlush = 0, m_nEndFlush = 0;
    int m_nFreeSamples = 0, m_nClearSync = 0;
    int m_nResume = 0, m_nDiscontinuity = 0, m_nNewSegment = 0;
    StreamPos m_resumeBase = {0, 0};
    // In order: start time, stop time, start offset, stop offset of the latest PrepareNewSegment.
    LONGLONG m_segment[4] = {};
    double m_segmentRate = 0;

private:
    // Private, so that a pin can be destroyed only through Release and cannot be put on the stack.
    ~FakePin()
    {
        if (m_pDestroyed)
            InterlockedIncrement(m_pDestroyed);
    }

    volatile LONG m_cRef = 1;
    CMpg2TSDmx* m_pDmx;
    volatile LONG* m_pDestroyed;
};

// The demultiplexer with the parts that other code supplies recorded or
// answered plainly. It is owned by the test (new and delete), not by its
// reference count.
class FakeDmx : public CMpg2TSDmx
{
public:
    explicit FakeDmx(HRESULT* phr = nullptr) : CMpg2TSDmx(phr ? phr : &m_hrConstruct) {}

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed answers with no count behind them: Release never reports 0 and never deletes, however
    // the calls are paired.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // The media source's part.
    HRESULT ReceiveUnit(const BYTE*, LONG, LONGLONG, BOOL) override { return E_NOTIMPL; }
    BOOL AnyStreamNeedsData() override { return FALSE; }
    // Ignores the timeout and answers at once with the current run state; a null state pointer is
    // accepted.
    HRESULT GetState(DWORD, int* state) override
    {
        if (state)
            *state = GetRunState();
        return S_OK;
    }
    BOOL HasDuration(BOOL) override { return FALSE; }

    // Stream discovery's part of the pin directory.
    HRESULT SetStream(LONG pid, int kind, int streamType) override
    {
        IDmxOutputPin* pin = nullptr;
        return AddAndGetOutputPin(&pin, pid, kind, streamType);
    }
    BOOL IsDiscoveringStreams() override { return FALSE; }

    // The pin factory.
    HRESULT CreateOutputPin(int index, const WCHAR* name, IDmxOutputPin** ppPin) override
    {
        // Counted before the failure check, so m_nPinsMade includes attempts refused through
        // m_bFailPinCreation.
        InterlockedIncrement(&m_nPinsMade);
        *ppPin = nullptr;
        if (m_bFailPinCreation)
            return E_OUTOFMEMORY;
        // The destruction counter is chosen here, once per pin. Setting m_pDestroyed later does
        // not redirect pins that already exist.
        FakePin* pin = new FakePin(index, name, this, m_pDestroyed ? m_pDestroyed : &m_nPinsDestroyed);
        // Copied before the pin is returned, so the values are in force when its CreateParser is
        // called. Changing them on the demultiplexer afterwards affects only pins made later.
        pin->m_hrCreateParser = m_hrCreateParser;
        pin->m_pOnConfigure = m_pOnConfigure;
        pin->m_pOnConfigureContext = m_pOnConfigureContext;
        *ppPin = pin;
        return S_OK;
    }

    // The automation interface's event.
    HRESULT STDMETHODCALLTYPE EventNotification(EventNotificationConstants type, double, double) override
    {
        // Other event types leave no trace; the answer is S_FALSE for every type.
        if (type == EVENTTYPE_ENDOFSTREAM)
            InterlockedIncrement(&m_nEndOfStreamEvents);
        return S_FALSE;
    }

    // IDmxTimelineHooks
    LONGLONG GetStartTime() override { return m_tStartTime; }
    LONGLONG GetStartOffset() override { return m_nStartOffset; }
    // Start and stop are both m_tStartTime, so the range is empty, at normal rate and with zero
    // duration. All six pointers must be valid.
    HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration,
                           LONGLONG* startOffset, LONGLONG* stopOffset) override
    {
        *tStart = m_tStartTime;
        *tStop = m_tStartTime;
        *rate = 1.0;
        *duration = 0;
        *startOffset = m_nStartOffset;
        *stopOffset = 0;
        return S_OK;
    }
    HRESULT ConvertTimeToPos(LONGLONG time, StreamPos* pos) override
    {
        m_tConverted = time;
        // At most pts is written: the rest of *pos keeps the caller's values, and S_OK is returned
        // even when nothing was changed.
        if (IsValueSet(m_nConvertedPTS))
            pos->pts = m_nConvertedPTS;
        return S_OK;
    }
    // As the duration code does: the largest position of the pins with a
    // selected stream, and how many video and audio pins have one.
    void GetDmxMaxPTS(StreamPos* maxPos, int* count) override
    {
        *maxPos = {INVALIDPTS, INVALIDPTS};
        *count = 0;
        for (int i = 0; i < GetPinCount(); ++i) {
            FakePin* pin = Pin(i);
            // A selected pin without a valid position is left out of the count as well as the
            // maximum.
            if (!pin || !pin->m_bSelected || !IsValueSet(pin->m_maxPos.pts))
                continue;
            // The first valid position is taken without a comparison, so INVALIDPTS is never
            // weighed against a real value. Example with selected pins: video at 900, audio at
            // 1200 and a PIN_CLASS_OTHER pin at 1500 give a maximum of 1500 but a count of 2,
            // since the class matters only for the count.
            if (!IsValueSet(maxPos->pts) || pin->m_maxPos.pts > maxPos->pts)
                *maxPos = pin->m_maxPos;
            if (pin->m_nMediaClass == PIN_CLASS_VIDEO || pin->m_nMediaClass == PIN_CLASS_AUDIO)
                ++*count;
        }
    }
    HRESULT UpdateDuration2() override
    {
        ++m_nUpdateDuration;
        return S_OK;
    }
    LONGLONG GetRealDuration() override { return m_rtDuration; }
    void SetRealDuration(LONGLONG duration, LONGLONG length) override
    {
        m_rtDuration = duration;
        m_nStreamLength = length;
    }
    BOOL IsPlayingToEnd() override { return FALSE; }
    void InitPlaybackWindow() override {}
    LONGLONG m_rtDuration = -1, m_nStreamLength = MAX_INT64;
    HRESULT UpdateDVRMode() override
    {
        ++m_nUpdateDVRMode;
        return S_OK;
    }
    HRESULT UpdateFirstPTS(BOOL) override
    {
        ++m_nUpdateFirstPTS;
        return S_OK;
    }
    void FreePTSSearchArrays() override { ++m_nFreeSearch; }

    // IDmxReceiveHooks
    void ResetPacketBuffer() override { ++m_nResetPacketBuffer; }
    void ResetHighestPTS() override { ++m_nResetHighestPTS; }
    void ResetSectionBuffers() override { ++m_nResetSections; }

    // Access for the tests.
    FakePin* Pin(int index) { return static_cast<FakePin*>(GetPin(index)); }
    // Returns null when the directory reports a failure, so tests should check the result. The
    // cast here and in Pin holds because CreateOutputPin makes nothing but FakePin objects; a
    // subclass that overrides the factory must keep to that.
    FakePin* AddFakePin(int pid = 0x1E0, int kind = 0, int streamType = 2)
    {
        IDmxOutputPin* pin = nullptr;
        HRESULT hr = AddAndGetOutputPin(&pin, pid, kind, streamType);
        return SUCCEEDED(hr) ? static_cast<FakePin*>(pin) : nullptr;
    }
    void SetFileType(int type) { m_nFileType = type; }
    // Replaces the whole flag word; bits that should survive must be passed in again.
    void SetFlags(LONG flags) { m_nFlags = flags; }
    void SetDVRMode(BOOL b) { m_bDVRMode = b; }
    BOOL GetStarvation() const { return m_bStarvation; }
    void SetStarvationFlag(BOOL b) { m_bStarvation = b; }
    LONGLONG GetDataStartOffset() const { return m_nDataStartOffset; }
    void SetDataStartOffset(LONGLONG v) { m_nDataStartOffset = v; }
    void SetDurationThread(CAMThread* thread) { m_pDurationThread = thread; }
    void SetStartTick(DWORD tick) { m_dwStartTick = tick; }
    // A reference to the demultiplexer's own list, so changes made through it take effect there.
    // The position getters below return copies.
    CPTSIntervalList& Intervals() { return m_IntervalList; }
    StreamPos StreamBasePos() const { return m_nStreamBasePos; }
    void SetStreamBasePos(const StreamPos& pos) { m_nStreamBasePos = pos; }
    StreamPos OldBasePos() const { return m_nOldBasePTS; }
    StreamPos RawBasePos() const { return m_nBasePos; }
    LONGLONG DesiredStreamPTS() const { return m_nDesiredStreamPTS; }
    LONG ResyncCount() const { return m_nResyncCount; }
    BOOL SkipLiveCheck() const { return m_bSkipLiveCheck; }
    void SetSkipLiveCheck(BOOL b) { m_bSkipLiveCheck = b; }

    HRESULT m_hrConstruct = S_OK;
    BOOL m_bFailPinCreation = FALSE;
    HRESULT m_hrCreateParser = S_OK;
    void (*m_pOnConfigure)(void*) = nullptr;
    void* m_pOnConfigureContext = nullptr;
    volatile LONG m_nPinsMade = 0;
    volatile LONG m_nPinsDestroyed = 0;
    // Where pins count their destruction when it must outlive the demultiplexer.
    volatile LONG* m_pDestroyed = nullptr;
    volatile LONG m_nEndOfStreamEvents = 0;
    // Feeds GetStartTime as well as both ends of the range in GetSeekingInfo.
    LONGLONG m_tStartTime = 0;
    // The time last passed to ConvertTimeToPos; INVALIDPTS shows that it has not been called.
    LONGLONG m_tConverted = INVALIDPTS;
    LONGLONG m_nConvertedPTS = INVALIDPTS;  // unset: ConvertTimeToPos leaves pos->pts
    LONGLONG m_nStartOffset = 0;
    // Raised with a plain ++, unlike the interlocked counters above, so the totals are exact only
    // when the calls do not overlap on several threads.
    int m_nUpdateDuration = 0, m_nUpdateDVRMode = 0, m_nUpdateFirstPTS = 0, m_nFreeSearch = 0;
    int m_nResetPacketBuffer = 0, m_nResetHighestPTS = 0, m_nResetSections = 0;
};
