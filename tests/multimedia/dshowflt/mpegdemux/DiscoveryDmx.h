#pragma once
// The demultiplexer with recording pins and a recording sample entry, for the
// tests of stream discovery, the receive road and the pull loop.
#include "CBaseDmxOutputPin.h"
#include "CMpg2TSDmx.h"
#include "CAutoLock.h"
#include "CPullMFPin.h"
#include "IDmxOutputPin.h"
#include "MediaType.h"
#include "PacketInfo.h"
#include "StreamKindMapping.h"

#include <mfapi.h>

#include <vector>

namespace discoverytest {

typedef std::vector<BYTE> Bytes;

inline int MediaClassOfKind(int kind)
{
    if (kind >= VIDEO_MPEG2 && kind <= VIDEO_MPEG2_IPMP)
        return PIN_CLASS_VIDEO;
    if (kind >= AUDIO_MPEG1 && kind <= AUDIO_LPCM_WITH_HEADER)
        return PIN_CLASS_AUDIO;
    if (kind == PRIVATE_1)
        return PIN_CLASS_DATA;
    return PIN_CLASS_OTHER;
}

// A pin that keeps what it is given. Its format counts as known once a PES
// packet with payload has reached it, unless its kind is unknown.
class RecordingPin final : public IDmxOutputPin
{
public:
    explicit RecordingPin(CMpg2TSDmx* dmx) : m_pDmx(dmx) {}

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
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
        return S_OK;
    }
    HRESULT CheckMediaType(const MediaType*) override { return S_OK; }
    HRESULT StartStreaming(BOOL) override { return S_OK; }
    HRESULT StopStreaming() override { return S_OK; }
    void ResetParser(int kind) override
    {
        ++m_nResets;
        if (kind == 2)
            ++m_nDiscontinuityResets;
    }
    void InvalidatePositions() override {}
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        return S_OK;
    }
    HRESULT QueueBeginFlush() override { return S_OK; }
    HRESULT QueueEndFlush() override { return S_OK; }
    void FreeQueuedSamples() override {}
    void ClearSyncPoints() override { ++m_nClearSync; }
    BOOL get_IsImportant() override { return TRUE; }
    StreamPos GetFirstPos() override { return m_firstPos; }
    void SetFirstPos(const StreamPos& pos) override { m_firstPos = pos; }
    StreamPos GetLastMaxPos() override { return {INVALIDPTS, INVALIDPTS}; }
    HRESULT ResumeSuspendedSamples(const StreamPos&) override { return S_OK; }
    void OnInputDiscontinuity(BOOL) override {}
    HRESULT PrepareNewSegment(LONGLONG, LONGLONG, LONGLONG, LONGLONG, double) override { return S_OK; }
    LONG GetPID() override { return m_nPID; }
    LONG GetSubStreamID() override { return -1; }
    BOOL GetAudioTiming(LONGLONG*, LONG*) override { return FALSE; }
    int GetMediaClass() override { return MediaClassOfKind(m_nKind); }
    BOOL IsStreamSelected() override { return m_bSelected; }
    BOOL IsEndOfStream() override { return m_nEndOfStream > 0; }
    BOOL IsBlocked() override { return FALSE; }
    BOOL IsQueueFull() override { return FALSE; }
    BYTE GetContinuityCounter() override { return 0xFF; }
    int GetCurrentKind() override { return m_nKind; }
    BOOL HasSubstreams() override { return FALSE; }
    int ParseSLHeader(const BYTE**, LONG*, LONG*, PacketInfo*) override { return 0; }
    CBaseParse* GetParser() override { return nullptr; }

    HRESULT SendData(PacketInfo*, BYTE* data, LONG end, LONG start) override
    {
        if (data && end > start)
            m_data.insert(m_data.end(), data + start, data + end);
        ++m_nSendData;
        return 0;
    }
    HRESULT AddCachedPESBuffer(const PacketInfo* info) override
    {
        ++m_nPES;
        if (HasPTS(*info)) {
            m_expectedPos = m_lastPos;
            m_lastPos = {info->PTS, info->fileOffset};
            m_pts.push_back(info->PTS);
        }
        m_bInPES = TRUE;
        return 0;
    }
    HRESULT AddPayload(const PacketInfo*, BYTE* data, LONG length) override
    {
        if (length > 0) {
            m_data.insert(m_data.end(), data, data + length);
            if (m_bInPES)
                m_bGotPayload = TRUE;
        }
        return 0;
    }
    int CheckContinuityCounter(const PacketInfo*) override { return 0; }
    // A jump of more than a second from the PTS before the current packet's
    // breaks the timeline.
    BOOL IsDiscontinuity(LONGLONG* pts) override
    {
        return IsValueSet(m_expectedPos.pts) &&
               (*pts > m_expectedPos.pts + 90000 || *pts + 90000 < m_expectedPos.pts);
    }
    HRESULT SetAbortError(HRESULT r) override { return r; }
    HRESULT FilterResult(HRESULT r) override { return r; }
    BOOL IsFormatKnown() const override
    {
        if (m_nKind == MPEG_STREAM_UNKNOWN)
            return FALSE;
        return m_nPID == -1 ? !m_data.empty() : m_bGotPayload;
    }
    HRESULT FlushPESBuffer() override { return S_OK; }
    int ChangeStreamType(int kind, int streamType) override
    {
        ++m_nTypeChanges;
        m_nKind = kind;
        m_nStreamType = streamType;
        return 0;
    }
    BOOL Matches(LONG pid, int kind, int streamType) override
    {
        return pid == m_nPID && kind == m_nKind && streamType == m_nStreamType;
    }
    BOOL IsDeliveringPin() override { return m_bSelected && GetMediaClass() != PIN_CLASS_OTHER; }
    StreamPos GetLastDeliveredPos() override { return m_lastPos; }
    StreamPos GetNextExpectedPos() const override { return m_expectedPos; }
    void ZeroPositions() override { ++m_nZeroPositions; }
    void SyncDiscardFlag() override { ++m_nSyncDiscard; }
    HRESULT SetStreamInfo(const ESEntry* entry) override
    {
        ++m_nStreamInfo;
        m_nInfoStreamType = entry->stream_type;
        m_nInfoDescriptorLength = entry->descriptorLength;
        return S_OK;
    }

    int m_nPID = -2, m_nKind = -3, m_nStreamType = -1, m_nFileType = -2;
    BOOL m_bSelected = FALSE;
    int m_nClearSync = 0, m_nDiscontinuityResets = 0;
    int m_nZeroPositions = 0, m_nSyncDiscard = 0;
    std::vector<LONGLONG> m_pts;
    int m_nStreamInfo = 0, m_nInfoStreamType = -1, m_nInfoDescriptorLength = 0;
    int m_nResets = 0, m_nEndOfStream = 0, m_nPES = 0, m_nSendData = 0, m_nTypeChanges = 0;
    BOOL m_bInPES = FALSE, m_bGotPayload = FALSE;
    Bytes m_data;
    StreamPos m_firstPos = {INVALIDPTS, INVALIDPTS};
    StreamPos m_lastPos = {INVALIDPTS, INVALIDPTS};
    StreamPos m_expectedPos = {INVALIDPTS, INVALIDPTS};

private:
    ~RecordingPin() = default;
    volatile LONG m_cRef = 1;
    CMpg2TSDmx* m_pDmx;
};

// One unit the pull loop delivered.
struct Unit
{
    LONGLONG time = 0, duration = 0;
    DWORD length = 0;
    BOOL discontinuity = FALSE;
};

class DiscoveryDmx : public CMpg2TSDmx
{
public:
    DiscoveryDmx() : CMpg2TSDmx(&m_hrConstruct) {}

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // The media source's unit entry: the unit's bytes to Receive. Times
    // and durations in the pull loop's units: bytes x 10,000,000.
    HRESULT ReceiveUnit(const BYTE* data, LONG length, LONGLONG position, BOOL bDiscontinuity) override
    {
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
    HRESULT GetState(DWORD, int* state) override
    {
        *state = GetRunState();
        return S_OK;
    }
    BOOL HasDuration(BOOL) override { return FALSE; }
    HRESULT CreateOutputPin(int index, const WCHAR*, IDmxOutputPin** ppPin) override
    {
        if (m_bRealPins)
            *ppPin = new CBaseDmxOutputPin(this, index);
        else
            *ppPin = new RecordingPin(this);
        return *ppPin ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE EventNotification(EventNotificationConstants type, double, double) override
    {
        m_events.push_back((int)type);
        return S_FALSE;
    }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        return CMpg2TSDmx::EndOfStream();
    }
    LONGLONG GetStartTime() override { return 0; }
    LONGLONG GetStartOffset() override { return 0; }
    HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration,
                           LONGLONG* startOffset, LONGLONG* stopOffset) override
    {
        *tStart = *tStop = *duration = *startOffset = *stopOffset = 0;
        *rate = 1.0;
        return S_OK;
    }
    HRESULT ConvertTimeToPos(LONGLONG, StreamPos*) override { return S_OK; }
    // As the duration code does: the largest position of the pins with a
    // selected stream, and how many video and audio pins have one.
    void GetDmxMaxPTS(StreamPos* maxPos, int* count) override
    {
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
    HRESULT UpdateDuration2() override { return S_OK; }
    LONGLONG GetRealDuration() override { return m_rtDuration; }
    void SetRealDuration(LONGLONG duration, LONGLONG length) override
    {
        m_rtDuration = duration;
        m_nStreamLength = length;
    }
    BOOL IsPlayingToEnd() override { return FALSE; }
    void InitPlaybackWindow() override {}
    LONGLONG m_rtDuration = -1, m_nStreamLength = MAX_INT64;
    HRESULT UpdateDVRMode() override { return S_OK; }
    HRESULT UpdateFirstPTS(BOOL) override { return S_OK; }
    void FreePTSSearchArrays() override {}

    // Stream time 0 and the input's first position, as the open measures
    // them.
    void SetStreamBase(const StreamPos& pos)
    {
        CAutoLock lock(&m_csBasePos);
        m_nStreamBasePos = pos;
        m_nStreamFirstPos = pos;
    }
        RecordingPin* Pin(int i) { return static_cast<RecordingPin*>(GetPin(i)); }
    RecordingPin* PinOf(LONG pid) { return static_cast<RecordingPin*>(FindPinByPID(pid)); }

    HRESULT m_hrConstruct = S_OK;
    BOOL m_bPassToReceive = TRUE;
    BOOL m_bRealPins = FALSE;  // the output pins with their parsers instead of recording pins
    LONG m_nNeedData = -1;  // units to read per pass; -1: all
    int m_nEndOfStream = 0;
    std::vector<Unit> m_units;
    std::vector<int> m_events;
};

} // namespace discoverytest
