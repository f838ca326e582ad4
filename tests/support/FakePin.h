/*
 * Plays an output pin towards the demultiplexer: calls that configure, start, stop, flush or
 * reposition it are counted or stored, and queries are answered from fields the test sets. Two
 * paths lead back into the demultiplexer, EndOfStream and ReportFirstPos. The pin is reference
 * counted through its base class, and a test can learn of its destruction through the counter
 * passed to the constructor.
 */
#pragma once
// A pin of the demultiplexer's pin array whose answers the test sets and
// which records what the demultiplexer asks of it.
#include "CMpg2TSDmx.h"
#include "CountedPin.h"
#include "IDmxOutputPin.h"
#include "MediaType.h"

#include <string>

// A pin that records what the demultiplexer asks of it. EndOfStream reports
// back to the demultiplexer as the output pin does once it has delivered.
class FakePin final : public CountedPin
{
public:
    // dmx and pDestroyed are not owned and must outlive their use here. Either may be null, but
    // ReportFirstPos needs a dmx.
    FakePin(int index, const WCHAR* name, CMpg2TSDmx* dmx, volatile LONG* pDestroyed)
          : m_nIndex(index), m_name(name), m_pDmx(dmx), m_pDestroyed(pDestroyed)
    {}

    HRESULT CreateParser(int pid, int kind, int streamType, int fileType) override
    {
        m_nPID = pid;
        m_nKind = kind;
        m_nStreamType = streamType;
        m_nFileType = fileType;
        // The callback sees the recorded PID, kind and types, but m_bConfigured is still FALSE on
        // a first configuration. It turns TRUE only afterwards, whatever m_hrCreateParser is, so a
        // test can look at the half-configured state.
        if (m_pOnConfigure)
            m_pOnConfigure(m_pOnConfigureContext);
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
        // A new start clears the end-of-stream mark, even when m_hrStart makes the call fail.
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
        // The base class's ResetForSeek arrives here too, with RESET_NEW_PASS as the kind.
        ++m_nResetParser;
        m_nLastResetKind = kind;
    }
    void InvalidatePositions() override { ++m_nInvalidate; }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        // Set before the demultiplexer is told, so that an IsEndOfStream query made from within
        // OnPinEndOfStream already answers TRUE.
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
    void OnInputDiscontinuity(BOOL bResetFirst) override
    {
        ++m_nDiscontinuity;
        // Keeps the largest position from before the break for GetLastMaxPos. m_maxPos itself is
        // not reset; a test that wants a new value after the break sets it.
        m_lastMaxPos = m_maxPos;
        if (bResetFirst)
            m_firstPos = {INVALIDPTS, INVALIDPTS};
    }
    HRESULT PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset, LONGLONG stopOffset,
                              double rate) override
    {
        ++m_nNewSegment;
        // Order in m_segment: start, stop, start offset, stop offset. Only the latest segment is
        // kept, while m_nNewSegment counts them all.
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
        // Stored before the call, so GetFirstPos already returns the new position if asked during
        // SetBasePos.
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
    HRESULT SendData(PacketInfo*, BYTE*, LONG, LONG) override { return 0; }
    HRESULT AddCachedPESBuffer(const PacketInfo*) override { return 0; }
    HRESULT AddPayload(const PacketInfo*, BYTE*, LONG) override { return 0; }
    int CheckContinuityCounter(const PacketInfo*) override { return 0; }
    BOOL IsDiscontinuity(LONGLONG*) override { return FALSE; }
    HRESULT SetAbortError(HRESULT r) override { return r; }
    HRESULT FilterResult(HRESULT r) override { return r; }
    BOOL IsFormatKnown() const override { return m_bFormatKnown; }
    HRESULT FlushPESBuffer() override { return S_OK; }
    int ChangeStreamType(int kind, int streamType) override
    {
        // The PID is kept, so from here on Matches succeeds for the same PID with the new kind and
        // type only.
        m_nKind = kind;
        m_nStreamType = streamType;
        return 0;
    }
    BOOL Matches(LONG pid, int kind, int streamType) override
    {
        // All three must agree; a pin with the right PID but another stream type does not match.
        return pid == m_nPID && kind == m_nKind && streamType == m_nStreamType;
    }
    // Selection alone is not enough: a selected pin of class PIN_CLASS_OTHER does not count as
    // delivering.
    BOOL IsDeliveringPin() override { return m_bSelected && m_nMediaClass != PIN_CLASS_OTHER; }
    StreamPos GetLastDeliveredPos() override { return m_maxPos; }
    // The same value as the last delivered position; no frame duration is added.
    StreamPos GetNextExpectedPos() const override { return m_maxPos; }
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
    // Also the answer of GetNextExpectedPos and of the base class's GetMaxPos. Only the test
    // changes it, as SetLastDeliveredPos does nothing in the base class.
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
    // These four hold their starting values until CreateParser overwrites them; ChangeStreamType
    // later replaces the kind and stream type.
    int m_nPID = -2;
    int m_nKind = -3;
    int m_nStreamType = -1;
    int m_nFileType = -2;
    BOOL m_bEndOfStream = FALSE;
    BOOL m_bStartSingle = FALSE;
    int m_nCheckMediaType = 0, m_nStart = 0, m_nStop = 0, m_nResetParser = 0, m_nLastResetKind = -1;
    int m_nInvalidate = 0, m_nEndOfStream = 0, m_nBeginFlush = 0, m_nEndFlush = 0;
    int m_nFreeSamples = 0, m_nClearSync = 0;
    int m_nResume = 0, m_nDiscontinuity = 0, m_nNewSegment = 0;
    StreamPos m_resumeBase = {0, 0};
    LONGLONG m_segment[4] = {};
    double m_segmentRate = 0;

private:
    ~FakePin() override
    {
        // Reached when the last Release deletes the pin through the base class's virtual
        // destructor. The increment is interlocked because that release may come from another
        // thread.
        if (m_pDestroyed)
            InterlockedIncrement(m_pDestroyed);
    }

    CMpg2TSDmx* m_pDmx;
    volatile LONG* m_pDestroyed;
};
