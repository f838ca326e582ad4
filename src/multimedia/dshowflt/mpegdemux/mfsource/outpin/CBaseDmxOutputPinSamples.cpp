// The output pin: samples, their timestamps and the suspended samples.
#include "CBaseDmxOutputPin.h"
#include "OutputPinShared.h"
#include "PTSIntervalHelpers.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "CMyOutputQueue.h"
#include "CParseDescriptors.h"
#include "FileDetection.h"
#include "MpegStreamReader.h"
#include "ParserFactory.h"
#include "Private1Substream.h"
#include "SharedExclusiveGuard.h"
#include "StreamKindMapping.h"
#include "Trace.h"
#include "TraceText.h"

#include <mfapi.h>
#include <mferror.h>
#include <uuids.h>
#include <stdio.h>
#include <string.h>

// ---- Samples and timestamps ----

HRESULT CBaseDmxOutputPin::UpdateExpectedPos(LONGLONG pts, LONGLONG offset)
{
    // The flag is FALSE for one call only, after IsDiscontinuity found that the timestamp fits the
    // previous expected position. The new timestamp is then ignored, the running position stays,
    // and the next call updates again.
    if (m_bUpdateNextExpectedPos) {
        // The timestamp is where this sample starts; the conversion advances
        // the position by the sample's duration, once.
        m_nLastDuration = m_nPendingDuration > m_nMinFrameDuration ? m_nPendingDuration : m_nMinFrameDuration;
        m_nextExpectedPos = {pts, offset};
    } else {
        m_bUpdateNextExpectedPos = TRUE;
    }
    m_bHaveTimestamp = IsValueSet(m_nextExpectedPos.pts);
    // Opens the gap test in IsDiscontinuity, which reports no gap while this is FALSE.
    m_bTimestampApplied = TRUE;
    // While the format is unknown the first position stays unset here; DeliverPESPacket sets it
    // later from the same expected position.
    if (m_bFormatKnown && !IsValueSet(m_firstPos.pts) && IsValueSet(m_nextExpectedPos.pts))
        return SetFirstPos(m_nextExpectedPos, 0);
    return S_OK;
}

// The first position given wins and later calls change nothing. The duration is subtracted for a
// caller whose position lies at the end of a sample rather than its start. Video and audio also
// offer the result to the demultiplexer as base position; other streams keep it to themselves.
HRESULT CBaseDmxOutputPin::SetFirstPos(const StreamPos& pos, LONGLONG duration)
{
    if (IsValueSet(m_firstPos.pts))
        return S_OK;
    m_firstPos = {pos.pts - duration, pos.offset};
    const int mc = GetMediaClass();
    if (mc == PIN_CLASS_VIDEO || mc == PIN_CLASS_AUDIO)
        m_pDmx->SetBasePos(m_firstPos);
    return S_OK;
}

void CBaseDmxOutputPin::RecordSyncPoint(const StreamPos& pos)
{
    m_pDmx->GetIntervalList()->UpdateIntervalList(pos);
    AddSyncPoint(&pos);
}

void CBaseDmxOutputPin::AddSyncPoint(const StreamPos* pos)
{
    // A position with a negative offset names no place in the file, so it cannot serve as a sync
    // point.
    if (pos->offset < 0)
        return;
    const BOOL audioFile =
        m_nFileType == FILETYPE_MPEG_AUDIO || m_nFileType == FILETYPE_AC3 || m_nFileType == FILETYPE_AMR;
    if (IsVideo() || (IsAudio() && audioFile))
        m_syncPoints.InsertUnique(*pos);
}

// Tells whether a timestamp breaks with the expected position. It has two side effects: it may
// replace an audio timestamp through the pointer, and it may clear m_bUpdateNextExpectedPos, which
// makes the next UpdateExpectedPos keep the running position. Without an expected position there
// is nothing to compare, so no gap is reported.
BOOL CBaseDmxOutputPin::IsDiscontinuity(LONGLONG* pts)
{
    if (!IsValueSet(m_nextExpectedPos.pts))
        return FALSE;
    const int mc = GetMediaClass();
    auto test = [&](LONGLONG expected, BOOL correct) -> BOOL {
        if (!IsValueSet(expected) || !m_bTimestampApplied)
            return FALSE;
        // Modulo 2^33: a timestamp wrap continues the stream. The gap is only
        // tested here; how the wrap is timed is the interval list's rule
        // (CPTSIntervalList.h).
        const LONGLONG delta = PTSWrapDelta(*pts - m_nPendingDuration, expected);
        const LONGLONG avg = GetAvgTimePerFrame();
        auto gapTooBig = [&](LONGLONG d) {
            // Turns 100 ns units into 90 kHz ticks: 400000 gives 3600. A gap must exceed both the
            // fixed limit (2 s forward, 0.5 s back) and five frames. At 3600 ticks a frame, five
            // frames are 18000 and the fixed limits decide; at one frame a second they are 450000
            // and the frame limit decides.
            const LONGLONG f = avg * 9 / 1000;
            return (d > 180000 && d > 5 * f) || (d < -45000 && d < -5 * f);
        };
        if (mc != PIN_CLASS_AUDIO)
            return gapTooBig(delta);
        // Substream headers carry their own frame timing: no gap test.
        if (m_nStreamKind == PRIVATE_1 && (!m_pParser || m_pParser->HasSubstreamHeader()))
            return FALSE;
        if (delta >= 0)
            return gapTooBig(delta);
        // Audio up to 36000 ticks (0.4 s) early is treated as jitter and moved to the expected
        // position. With 900000 expected and no pending duration, 890000 becomes 900000 and the
        // stream continues, while 860000 is 40000 early and counts as a discontinuity.
        if (delta >= -36000) {
            if (correct) {
                TracePrintf("\n%s: CBaseDmxOutputPin::IsDiscontinuity - audio PTS is slightly incorrect! Correct %s "
                            "to %s",
                            m_szName, Int64Text(*pts), Int64Text(m_nextExpectedPos.pts));
                *pts = m_nextExpectedPos.pts;
            }
            return FALSE;
        }
        if (correct)
            TracePrintf("\n%s: CBaseDmxOutputPin::IsDiscontinuity - audio PTS cannot go backward! (%s after %s) Force "
                        "a discontinuity",
                        m_szName, Int64Text(*pts), Int64Text(expected));
        return TRUE;
    };
    if (!test(m_nextExpectedPos.pts, TRUE))
        return FALSE;
    TracePrintf("\n\n%s: IsDiscontinuity: pPTS=%s different than m_nextExpectedPos=%s, call Dmx.GetExpectedPts...",
                m_szName, Int64Text(*pts), Int64Text(m_nextExpectedPos.pts));
    // A second chance for streams other than audio: a timestamp that fits the position before the
    // last advance is no gap. The test runs with correct set to FALSE, so it neither changes the
    // timestamp nor traces.
    if (IsValueSet(m_prevExpectedPos.pts) && !test(m_prevExpectedPos.pts, FALSE) && mc != PIN_CLASS_AUDIO) {
        TracePrintf(" - set m_bUpdateNextExpectedPos = FALSE");
        m_bUpdateNextExpectedPos = FALSE;
        return FALSE;
    }
    return TRUE;
}

// SAMPLE_NONE means the payload was dealt with but yields nothing to queue now, because it was
// suspended or discarded, so callers see success. Other results are error codes and pass through.
HRESULT CBaseDmxOutputPin::DeliverParsedPayload(PacketInfo* info, BYTE* data, LONG end, BYTE* payload, LONG length)
{
    InternalSample sample;
    int r = DeliverPESPacket(&sample, info, data, end, payload, length);
    if (r == SAMPLE_READY)
        return QueueInternalSample(&sample);
    return r == SAMPLE_NONE ? S_OK : r;
}

int CBaseDmxOutputPin::DeliverPESPacket(InternalSample* s, PacketInfo* info, BYTE* data, LONG end, BYTE* payload,
                                        LONG length)
{
    // A stopped graph discards the payload, and with it the pending duration and discontinuity
    // mark, which would otherwise be applied to the first sample of the next run.
    if (m_pDmx->GetRunState() == DMX_STATE_STOPPED) {
        m_bDiscontinuity = FALSE;
        m_nPendingDuration = 0;
        return SAMPLE_NONE;
    }
    if (info->PESHeaderPresent && m_bPesOutput)
        s->SetData(data, end, FALSE);
    else
        s->SetData(payload, length, FALSE);

    // Done before the base position is read below, so that a base set through SetFirstPos can
    // already time this very sample.
    if (!IsValueSet(m_firstPos.pts) && IsValueSet(m_nextExpectedPos.pts)) {
        const int mc = GetMediaClass();
        if (mc == PIN_CLASS_VIDEO || mc == PIN_CLASS_AUDIO) {
            SetFirstPos(m_nextExpectedPos, 0);
            if (mc == PIN_CLASS_VIDEO)
                RecordSyncPoint(m_nextExpectedPos);
        } else {
            m_firstPos = m_nextExpectedPos;
        }
    }

    s->packet = *info;
    // The record can wait in the suspended list longer than the packet's buffer lasts, so it must
    // not carry the pointer along.
    s->packet.pPayload = nullptr;

    // The last seen position only moves forward. A timestamp that is not later, as with reordered
    // pictures, nudges it by 90 ticks (1 ms) and one byte: after {90000, 5000}, a PTS of 86400
    // gives {90090, 5001}.
    if (HasPTS(*info)) {
        if (!IsValueSet(m_lastSeenPos.pts) || PTSWrapDelta(info->PTS, m_lastSeenPos.pts) > 0)
            m_lastSeenPos = {info->PTS, info->fileOffset};
        else
            m_lastSeenPos = {m_lastSeenPos.pts + 90, m_lastSeenPos.offset + 1};
    }

    // The duration is handed over to this sample once; left pending, it would advance the expected
    // position again with the next one.
    s->duration = m_nPendingDuration;
    m_nPendingDuration = 0;

    // Held until return. ReleaseSuspendedAtEnd resumes under the same lock, so it cannot empty the
    // list between the test for suspended samples and the append. The lock order is base position
    // first, then m_csSuspended.
    CAutoLock lock(m_pDmx->GetBasePosLock());
    const StreamPos base = m_pDmx->GetBasePos();
    // The first source that can tell decides: the packet's random access mark, then the stream
    // kind (anything but video can start anywhere), then the key flag EmitUnit set, where -1 means
    // no access unit is being sent, and last the parser's look at the payload.
    if (info->adaptationFieldPresent && info->random_access_indicator)
        s->flags |= SAMPLE_SYNC_POINT;
    else if (!IsVideo())
        s->flags |= SAMPLE_SYNC_POINT;
    else if (m_nUnitKey >= 0)
        s->flags |= m_nUnitKey ? SAMPLE_SYNC_POINT : 0;
    else if (m_pParser && m_pParser->CheckSyncPoint(payload, length) == 0)
        s->flags |= SAMPLE_SYNC_POINT;
    if (m_bDiscontinuity)
        s->flags |= SAMPLE_DISCONTINUITY;

    BOOL suspended;
    {
        CAutoLock suspendLock(&m_csSuspended);
        suspended = m_pSuspendedHead != nullptr;
    }
    // While earlier samples wait, a new one must queue behind them even if a base now exists, or
    // it would overtake them. It is stored untimed and converted on resuming.
    if (suspended)
        return SuspendInternalSample(s);
    return ConvertToInternalSample(s, base);
}

// A sample's time relative to the start of playback: its stream time (the
// demultiplexer's one mapping of positions to stream time, continuous across
// wraps and jumps, whose rules the interval list owns: CPTSIntervalList.h)
// less the stream time playback started at.
LONGLONG CBaseDmxOutputPin::TimeFromPlaybackStart(const StreamPos& pos)
{
    return m_pDmx->GetStreamTime(pos.pts, pos.offset) - m_pDmx->GetStartTime();
}

// The one place a sample gets its time: the position chosen here (its
// timestamp, or the expected position) is timed by TimeFromPlaybackStart;
// BufferAndDeliverSample only adds back the start of playback and the
// stream passes the time on unchanged.
int CBaseDmxOutputPin::ConvertToInternalSample(InternalSample* s, const StreamPos& base)
{
    const int mc = GetMediaClass();
    // The base is only asked whether it is set; its value takes no part in the arithmetic here.
    const BOOL baseSet = IsValueSet(base.pts);
    BOOL timed = FALSE;
    if ((s->flags & SAMPLE_DISCONTINUITY) && IsValueSet(m_nextExpectedPos.pts)) {
        s->pos = m_nextExpectedPos;
        m_discontinuityPos = m_nextExpectedPos;
        // Without a base the sample cannot be timed yet. It waits with its position, from which
        // ResumeSuspendedSamples restarts, and carries the discontinuity mark itself, so the pin's
        // own mark is cleared.
        if (!baseSet) {
            s->m_rtRelStartTime = -1;
            m_bDiscontinuity = FALSE;
            return SuspendInternalSample(s);
        }
        s->flags |= SAMPLE_TIMES_VALID;
        s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
        timed = TRUE;
    } else if (!s->packet.PESHeaderPresent || !baseSet) {
        // An elementary file carries no timestamps: each unit is timed at the
        // expected position, the start of the frame in progress where the
        // unit starts, which the durations of the frames completed advance.
        // A unit that completes no frame (inside a large frame, or the tail
        // of the last one) shares that frame's time.
        const BOOL timedElementary = m_nFileType != FILETYPE_UNDECIDED && IsElementaryFileType(m_nFileType);
        if (timedElementary && baseSet && IsValueSet(m_nextExpectedPos.pts)) {
            s->pos.pts = m_nextExpectedPos.pts;
            m_nLastDuration = 0;
            s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
            s->flags |= SAMPLE_TIMES_VALID;
            timed = TRUE;
        } else {
            s->pos = {-1, INVALIDPTS};
            s->m_rtRelStartTime = -1;
        }
    } else if (HasPTS(s->packet)) {
        s->flags |= SAMPLE_TIMES_VALID;
        s->pos = {s->packet.PTS, s->packet.fileOffset};
        s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
        timed = TRUE;
    } else {
        s->pos = {-1, INVALIDPTS};
        // Audio with a header but no timestamp takes the expected position, provided that has
        // moved since the last timed sample; otherwise two samples would get the same time.
        if (mc == PIN_CLASS_AUDIO && IsValueSet(m_nextExpectedPos.pts) &&
            m_nextExpectedPos.pts != m_prevExpectedPos.pts) {
            s->pos = m_nextExpectedPos;
            s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
            s->flags |= SAMPLE_TIMES_VALID;
            timed = TRUE;
        }
    }

    if (!timed) {
        if (IsValueSet(m_nextExpectedPos.pts))
            m_nextExpectedPos.pts += s->duration;
        if (IsValueSet(m_nextExpectedPos.offset))
            m_nextExpectedPos.offset += s->size;
        // After a discontinuity, audio is held back until a sample can be timed. m_bDiscontinuity
        // stays TRUE, so the next sample is marked too.
        if (m_bTimestampApplied && mc == PIN_CLASS_AUDIO && m_bDiscontinuity) {
            if (m_pParser)
                m_pParser->Reset(RESET_NEW_PASS);
            return SAMPLE_NONE;
        }
    } else {
        if (mc == PIN_CLASS_VIDEO) {
            if (s->flags & SAMPLE_SYNC_POINT)
                RecordSyncPoint(s->pos);
            if (IsStreamSelected()) {
                // In stream time: the start of playback may move between two
                // samples (a repositioning from another thread).
                const LONGLONG streamTime = s->m_rtRelStartTime + m_pDmx->GetStartTime();
                // More than 2 s backward, in 100 ns units: after 100000000, a picture at 70000000
                // lies below the limit of 80000000. Buffered data and the positions of the pins
                // then belong to the old place and are thrown away.
                if (m_nLastSyncTime != INVALIDPTS && streamTime < m_nLastSyncTime - 20000000) {
                    TracePrintf("\nCBaseDmxOutputPin::ConvertToInternalSample(%s) - large gap! m_nLastSyncTime=%s, "
                                "pSample->m_rtRelStartTime=%s",
                                m_szName, Int64Text(m_nLastSyncTime), Int64Text(s->m_rtRelStartTime));
                    m_pesBuffer.Clear();
                    m_pDmx->InputDiscontinuity(TRUE);
                    for (int i = 0; i < m_pDmx->GetPinCount(); ++i) {
                        IDmxOutputPin* pin = m_pDmx->GetPin(i);
                        if (pin)
                            pin->InvalidatePositions();
                    }
                }
                // Despite its name this follows each timed video sample of a selected stream, not
                // just the sync points.
                m_nLastSyncTime = streamTime;
            }
        }
        s->m_rtEndTime = s->m_rtRelStartTime + PTSDiffToTime(s->duration);
        // Saved before the advance, for the second test in IsDiscontinuity. From 90000 with a
        // duration of 3600, the previous position is 90000 and the next 93600.
        m_prevExpectedPos = m_nextExpectedPos;
        // Once per sample: the next payload is expected right after this one.
        if (IsValueSet(m_nextExpectedPos.pts))
            m_nextExpectedPos.pts += s->duration;
        if (IsValueSet(m_nextExpectedPos.offset))
            m_nextExpectedPos.offset += s->size;
        // Scaled only now, so that the expected position and the gap test above stay in unscaled
        // stream time. At rate 2.0 a start of 10000000 becomes 5000000.
        if (m_dRate != 1.0 && m_dRate > 0) {
            s->m_rtRelStartTime = static_cast<LONGLONG>(s->m_rtRelStartTime / m_dRate);
            s->m_rtEndTime = static_cast<LONGLONG>(s->m_rtEndTime / m_dRate);
        }
        // A sample without duration, or one rounded to nothing by the rate, still gets an end
        // after its start.
        if (s->m_rtEndTime == s->m_rtRelStartTime)
            s->m_rtEndTime = s->m_rtRelStartTime + 1;
        // The sample starts before the playback start. Video still goes on with this mark, whereas
        // audio is trimmed or discarded below.
        if (s->m_rtRelStartTime < 0)
            s->flags |= SAMPLE_DROP;
        else
            ++m_nSampleCount;
    }

    if (s->packet.PESHeaderPresent)
        s->flags |= SAMPLE_PES_START;
    // An access unit is a platform sample of its own.
    if (PesLength(m_packetInfo) < 0 || m_nUnitKey >= 0)
        s->flags |= SAMPLE_PES_END;

    if (mc == PIN_CLASS_AUDIO && (s->flags & SAMPLE_DROP)) {
        if (!m_pParser)
            return SAMPLE_NONE;
        // The sample straddles the playback start, so part of it is still wanted: PES output
        // passes it whole, other audio loses its leading frames.
        if (s->m_rtEndTime > 0) {
            if (m_bPesOutput) {
                TracePrintf("\nCBaseDmxOutputPin::ConvertToInternalSample: I am sending a sample with start time < 0 "
                            "and end time > 0 after a seek.\n                                            Check if this "
                            "is correct or whether I should skip this sample");
                m_bDiscontinuity = FALSE;
                return SAMPLE_READY;
            }
            if (TrimAudioSample(s) == SAMPLE_READY) {
                m_bDiscontinuity = FALSE;
                return SAMPLE_READY;
            }
        }
        // Nothing usable is left. The discontinuity mark is kept for the first audio sample that
        // does get through.
        m_pParser->Reset(RESET_NEW_PASS);
        return SAMPLE_NONE;
    }
    m_bDiscontinuity = FALSE;
    return SAMPLE_READY;
}

// Cuts whole frames off the front until the start reaches zero, relying on GetNextFrame to take
// each frame out of work. From -500000 with frames of 2160 ticks (240000 units), the start moves
// to -260000, -20000 and 220000; the third frame, which crosses zero, is cut as well. The end time
// stays as it was.
int CBaseDmxOutputPin::TrimAudioSample(InternalSample* s)
{
    CBuffer work;
    if (!s->data || s->size <= 0 || FAILED(work.Set(s->data, s->size)))
        return SAMPLE_NONE;
    LONGLONG start = s->m_rtRelStartTime;
    for (;;) {
        LONG size = 0, duration = 0;
        BOOL key = FALSE;
        if (m_pParser->GetNextFrame(&size, &duration, &key, &work) != 0 || size <= 0)
            return SAMPLE_NONE;
        start += PTSDiffToTime(static_cast<LONGLONG>(duration));
        if (start >= 0) {
            s->m_rtRelStartTime = start;
            s->flags &= ~static_cast<DWORD>(SAMPLE_DROP);
            // The work buffer is destroyed on return, so the sample needs bytes that outlive it.
            s->SetData(work.m_pData, work.m_nUsed, TRUE);
            return SAMPLE_READY;
        }
        if (work.m_nUsed <= 0)
            return SAMPLE_NONE;
    }
}

// Empties the list in one step under the lock. The caller then owns the chain and must deliver or
// free each node.
SuspendedNode* CBaseDmxOutputPin::DetachSuspended(int* count)
{
    CAutoLock lock(&m_csSuspended);
    SuspendedNode* head = m_pSuspendedHead;
    if (count)
        *count = m_nSuspended;
    m_pSuspendedHead = m_pSuspendedTail = nullptr;
    m_nSuspended = 0;
    return head;
}

void CBaseDmxOutputPin::FreeSampleList(SuspendedNode* head)
{
    while (head) {
        SuspendedNode* next = head->next;
        delete head;
        head = next;
    }
}

int CBaseDmxOutputPin::GetSuspendedCount()
{
    CAutoLock lock(&m_csSuspended);
    return m_nSuspended;
}

HRESULT CBaseDmxOutputPin::SuspendInternalSample(const InternalSample* s)
{
    SuspendedNode* node = new SuspendedNode;
    if (!node)
        return E_OUTOFMEMORY;
    // Samples from DeliverPESPacket refer to the caller's bytes, which need not last until the
    // samples are resumed, so the record takes its own copy.
    if (!node->sample.CopyFrom(*s, TRUE)) {
        delete node;
        return E_OUTOFMEMORY;
    }
    SuspendedNode* dropped = nullptr;
    {
        CAutoLock lock(&m_csSuspended);
        if (m_nSuspended >= PIN_MAX_SUSPENDED_SAMPLES) {
            // Bounded: the oldest record goes.
            dropped = m_pSuspendedHead;
            m_pSuspendedHead = dropped->next;
            if (!m_pSuspendedHead)
                m_pSuspendedTail = nullptr;
            // Unlinked because FreeSampleList follows next to the end and would otherwise free the
            // records still waiting.
            dropped->next = nullptr;
            --m_nSuspended;
        }
        if (m_pSuspendedTail)
            m_pSuspendedTail->next = node;
        else
            m_pSuspendedHead = node;
        m_pSuspendedTail = node;
        ++m_nSuspended;
    }
    if (dropped) {
        TracePrintf("\n%s: SuspendInternalSample: dropped 1 suspended sample (limit %d)", m_szName,
                    PIN_MAX_SUSPENDED_SAMPLES);
        FreeSampleList(dropped);
    }
    // Tells DeliverPESPacket's caller that there is nothing to queue, which counts as success.
    return SAMPLE_NONE;
}

HRESULT CBaseDmxOutputPin::ResumeSuspendedSamples(const StreamPos& base)
{
    // Taken off the list first: converting a record may suspend nothing new,
    // as the base is now set, and the list is not held while delivering.
    int count = 0;
    SuspendedNode* head = DetachSuspended(&count);
    if (!head)
        return S_OK;
    // Timing restarts at the oldest record's position, and the conversions below advance it by
    // each record's duration. The previous position belongs to newer data and is unset.
    m_nextExpectedPos = head->sample.pos;
    m_prevExpectedPos = kUnsetPos;
    HRESULT result = S_OK;
    while (head) {
        SuspendedNode* node = head;
        head = head->next;
        // After the first failure the remaining records are no longer converted, just freed.
        if (result == S_OK) {
            int r = ConvertToInternalSample(&node->sample, base);
            if (r == SAMPLE_READY) {
                HRESULT hr = QueueInternalSample(&node->sample);
                if (hr != S_OK)
                    result = hr;
            } else if (r != SAMPLE_NONE) {
                result = r;
            }
        }
        delete node;
    }
    return result;
}

// Last chance for waiting samples at the end of the stream: with a base they are timed and queued,
// without one they are dropped. The base lock is held throughout, as in DeliverPESPacket.
void CBaseDmxOutputPin::ReleaseSuspendedAtEnd()
{
    HRESULT hr = S_OK;
    StreamPos base = kUnsetPos;
    {
        CAutoLock lock(m_pDmx->GetBasePosLock());
        base = m_pDmx->GetBasePos();
        if (IsValueSet(base.pts))
            hr = ResumeSuspendedSamples(base);
    }
    int count = 0;
    // Resuming has already emptied the list when a base was set, so this normally finds records
    // only when there was none.
    FreeSampleList(DetachSuspended(&count));
    if (count > 0)
        TracePrintf("\n%s: EOS: dropped %d suspended samples (no base position)", m_szName, count);
    else if (FAILED(hr))
        TracePrintf("\n%s: EOS: resuming the suspended samples failed %s", m_szName, HResultText(hr));
}
