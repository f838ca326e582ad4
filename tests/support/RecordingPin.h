/*
 * Stands in for an output pin: payload collects in m_data, timestamps in m_pts, and many control
 * calls only raise a counter or give a fixed answer. CreateParser and ChangeStreamType set the
 * kind, from which the media class, the format check and the delivering check are worked out at
 * each call. AddCachedPESBuffer has to come before AddPayload for a PES pin's format to become
 * known. It also moves the two positions that IsDiscontinuity and the position getters read. The
 * state has no lock.
 */
#pragma once
// A pin of the demultiplexer's pin array that keeps the payload, timestamps
// and calls packet parsing hands it, for the tests of stream discovery, the
// receive road and the searches over synthetic streams.
#include "CMpg2TSDmx.h"
#include "CountedPin.h"
#include "DescriptorRecords.h"
#include "IDmxOutputPin.h"
#include "MediaType.h"
#include "PacketInfo.h"
#include "StreamKindMapping.h"

#include <vector>

// The media class the output pin gives a stream kind.
inline int MediaClassOfKind(int kind)
{
    // The ranges include both ends and rest on the numeric order of the kind constants, so a kind
    // inserted between two bounds takes on that media class.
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
class RecordingPin final : public CountedPin
{
public:
    explicit RecordingPin(CMpg2TSDmx* dmx) : m_pDmx(dmx) {}

    HRESULT CreateParser(int pid, int kind, int streamType, int fileType) override
    {
        // Only the identity is stored. Payload, flags and counters from before the call stay, and
        // GetParser keeps answering nullptr.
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
        // A reset of kind 2 raises both counters; the other kinds raise m_nResets alone.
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
    // Stays unset even after timestamps were recorded; the latest one is found through
    // GetLastDeliveredPos.
    StreamPos GetLastMaxPos() override { return {INVALIDPTS, INVALIDPTS}; }
    HRESULT ResumeSuspendedSamples(const StreamPos&) override { return S_OK; }
    void OnInputDiscontinuity(BOOL) override {}
    HRESULT PrepareNewSegment(LONGLONG, LONGLONG, LONGLONG, LONGLONG, double) override { return S_OK; }
    LONG GetPID() override { return m_nPID; }
    LONG GetSubStreamID() override { return -1; }
    BOOL GetAudioTiming(LONGLONG*, LONG*) override { return FALSE; }
    int GetMediaClass() override { return MediaClassOfKind(m_nKind); }
    BOOL IsStreamSelected() override { return m_bSelected; }
    // Stays TRUE after the first EndOfStream, as no method here lowers the count.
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
        // The end offset comes before the start offset in the parameters: end 188 and start 4
        // append 184 bytes. A null pointer or an empty range appends nothing, yet the call is
        // still counted.
        if (data && end > start)
            m_data.insert(m_data.end(), data + start, data + end);
        ++m_nSendData;
        return 0;
    }
    HRESULT AddCachedPESBuffer(const PacketInfo* info) override
    {
        ++m_nPES;
        // The expected position trails the last one by one timestamp: after PTS 1000 and then
        // 4000, m_expectedPos holds 1000 and m_lastPos 4000. A packet without a PTS moves neither,
        // but still counts and opens the PES.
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
            // Bytes that arrive before the first PES header are kept in m_data but do not make the
            // format known.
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
        // With 900000 as the earlier PTS, 990000 and 810000 still pass while 990001 and 809999
        // break. Adding 90000 on either side avoids a subtraction, and an unset position never
        // reports a break.
        return IsValueSet(m_expectedPos.pts) && (*pts > m_expectedPos.pts + 90000 || *pts + 90000 < m_expectedPos.pts);
    }
    HRESULT SetAbortError(HRESULT r) override { return r; }
    HRESULT FilterResult(HRESULT r) override { return r; }
    BOOL IsFormatKnown() const override
    {
        if (m_nKind == MPEG_STREAM_UNKNOWN)
            return FALSE;
        // A pin with PID -1 needs no PES header: any recorded byte is enough, including those from
        // SendData. For other PIDs SendData does not count, since only AddPayload sets
        // m_bGotPayload.
        return m_nPID == -1 ? !m_data.empty() : m_bGotPayload;
    }
    HRESULT FlushPESBuffer() override { return S_OK; }
    int ChangeStreamType(int kind, int streamType) override
    {
        ++m_nTypeChanges;
        // PID, file type and recorded payload survive the change, so a format already shown by
        // payload counts as known at once under a new, known kind.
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
    // Just counted: m_firstPos, m_lastPos and m_expectedPos keep their values.
    void ZeroPositions() override { ++m_nZeroPositions; }
    void SyncDiscardFlag() override { ++m_nSyncDiscard; }
    HRESULT SetStreamInfo(const ESEntry* entry) override
    {
        ++m_nStreamInfo;
        // The values are copied out, so entry must be valid only during the call.
        m_nInfoStreamType = entry->stream_type;
        m_nInfoDescriptorLength = entry->descriptorLength;
        return S_OK;
    }

    // The starting PID of -2 differs from -1, which IsFormatKnown treats specially.
    int m_nPID = -2, m_nKind = -3, m_nStreamType = -1, m_nFileType = -2;
    BOOL m_bSelected = FALSE;
    int m_nClearSync = 0, m_nDiscontinuityResets = 0;
    int m_nZeroPositions = 0, m_nSyncDiscard = 0;
    std::vector<LONGLONG> m_pts;
    int m_nStreamInfo = 0, m_nInfoStreamType = -1, m_nInfoDescriptorLength = 0;
    int m_nResets = 0, m_nEndOfStream = 0, m_nPES = 0, m_nSendData = 0, m_nTypeChanges = 0;
    BOOL m_bInPES = FALSE, m_bGotPayload = FALSE;
    std::vector<BYTE> m_data;
    StreamPos m_firstPos = {INVALIDPTS, INVALIDPTS};
    StreamPos m_lastPos = {INVALIDPTS, INVALIDPTS};
    StreamPos m_expectedPos = {INVALIDPTS, INVALIDPTS};

private:
    // Being private, it rules out a pin on the stack or a direct delete by a test.
    ~RecordingPin() override = default;
    CMpg2TSDmx* m_pDmx;
};
