#include "CMpg2TSDmx.h"
#include "CAutoLock.h"
#include "FileDetection.h"
#include "MediaType.h"
#include "PTSIntervalHelpers.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"
#include "StreamKindMapping.h"
#include "CParseDescriptors.h"
#include "CPullMFPin.h"
#include "CPSPackReader.h"
#include "LockedOffsetMap.h"
#include "StartCodes.h"
#include "Stopwatch.h"
#include "CGetDurationThread.h"
#include <new>
#include <algorithm>
#include "CParseMpeg1Audio.h"
#include <cstdlib>
#include <vfwmsgs.h>
#include <mferror.h>
#include <cstdio>
#include <cstring>
#include "TraceText.h"
#include "MpegHelpers.h"
#include "SearchConstants.h"
#include "CMpg2TSDmxShared.h"

// ---------------------------------------------------------------------------
// The open's bookkeeping after the header read.

void CMpg2TSDmx::ResetElementaryPins()
{
    ForEachPin([&](IDmxOutputPin* pin) { pin->ZeroPositions(); });
}

void CMpg2TSDmx::UpdateDiscardFlags()
{
    ForEachPin([&](IDmxOutputPin* pin) { pin->SyncDiscardFlag(); });
}

void CMpg2TSDmx::ClearPESBuffers()
{
    ForEachPin([&](IDmxOutputPin* pin) { pin->ClearPESBuffer(); });
}

HRESULT CMpg2TSDmx::CheckFirstKeyFrame()
{
    IDmxOutputPin* pin = GetFirstVideoPin();
    if (!pin)
        return S_OK;
    CBaseParse* parser = pin->GetParser();
    if (!parser)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    if (!m_pReader)
        return VFW_E_NO_ALLOCATOR;
    if (parser->GetStartKeyFrameFlags() != 0)
        return S_OK;
    const LONG size = 1880;
    BYTE buffer[size];
    StreamPos pos = {INVALIDPTS, 0};
    if (GetNextIOffsetFast(m_pReader, pin, buffer, size, &pos) != S_OK || pos.offset < 0)
        return S_OK;
    LONGLONG offset = pos.offset;
    LONG got = size;
    if (FAILED(ReadAtOffset(m_pReader, &offset, buffer, &got)) || got <= 0)
        return S_OK;
    const BYTE* cursor = buffer;
    LONG left = got;
    LONG packetLength = 0;
    int r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
    // A program-stream packet longer than the buffer is read whole.
    BYTE* whole = nullptr;
    if (r == PACKET_INVALID && left >= 6 && cursor[0] == 0 && cursor[1] == 0 && cursor[2] == 1) {
        LONG length = 6 + ((LONG)cursor[4] << 8 | cursor[5]);
        offset = pos.offset + (cursor - buffer);
        whole = new BYTE[length];
        if (!whole)
            return S_OK;
        got = length;
        if (FAILED(ReadAtOffset(m_pReader, &offset, whole, &got)) || got <= 0) {
            delete[] whole;
            return S_OK;
        }
        cursor = whole;
        left = got;
        r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
    } else {
        offset = pos.offset;
    }
    const BYTE* base = whole ? whole : buffer;
    PacketInfo info;
    if (r == 0 && m_PacketParser.ParsePacketInfo(&info, cursor, packetLength, offset + (cursor - base)) == 0) {
        const LONG substream = pin->GetSubStreamID();
        if ((LONG)info.PID == pin->GetPID() && (substream == -1 || info.substreamId == substream) && info.pPayload) {
            const BYTE* payload = info.pPayload;
            const LONG bytes = info.payloadBits > 0 ? info.payloadBits / 8 : 0;
            const BOOL key = parser->IsKeyPicture(payload, payload + bytes) == 1;
            parser->SetStartKeyFrameFlags(key ? CBaseParse::StartsWithKeyFrame : CBaseParse::StartsWithNonKeyFrame);
        }
    }
    delete[] whole;
    return S_OK;
}

void CMpg2TSDmx::WaitForPinsToDrain()
{
    // Only a threaded output queue can fill up, and no pin makes one: every
    // selected pin that has not ended has room.
}

void CMpg2TSDmx::ResetParsers(const PacketInfo* info, int kind)
{
    ForEachPin([&](IDmxOutputPin* pin) {
        if ((!info || pin->GetPID() == (LONG)info->PID))
            pin->ResetParser(kind);
    });
}

CID3TagParser* CMpg2TSDmx::GetID3TagStore()
{
    if (m_nFileType != FILETYPE_MPEG_AUDIO)
        return nullptr;
    IDmxOutputPin* pin = GetPin(0);
    if (!pin || (pin->GetCurrentKind() != AUDIO_MPEG1 && pin->GetCurrentKind() != AUDIO_AAC))
        return nullptr;
    CBaseParse* parser = pin->GetParser();
    if (!parser)
        return nullptr;
    // The MPEG audio parser keeps the file's ID3 tag.
    return static_cast<CParseMpeg1Audio*>(parser);
}

void CMpg2TSDmx::ReadID3v1Tag(MpegStreamReader* reader)
{
    if (!reader)
        return;
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)) || total <= ID3V1_TAG_BYTES)
        return;
    BYTE tag[ID3V1_TAG_BYTES];
    const LONGLONG tagOffset = total - ID3V1_TAG_BYTES;
    LONGLONG offset = tagOffset;
    LONG length = ID3V1_TAG_BYTES;
    if (ReadAtOffset(reader, &offset, tag, &length) != S_OK || length != ID3V1_TAG_BYTES)
        return;
    if (tag[0] != 'T' || tag[1] != 'A' || tag[2] != 'G')
        return;
    // The tag is no audio: the stream ends in front of it.
    m_nMediaDataEnd = tagOffset;
    CID3TagParser* store = GetID3TagStore();
    if (store && store->GetVersion() == 0)
        store->SetID3v1Tag(tag, ID3V1_TAG_BYTES);
}

// ---------------------------------------------------------------------------
// The open's time-base bookkeeping.

void CMpg2TSDmx::ExtendIntervalTo(const StreamPos& pos)
{
    // The interval of the part pos lies in is the last one starting at or
    // before it; a far position would otherwise open an interval of its own
    // one gap after the nearest one.
    CAutoLock lock(m_IntervalList.GetLock());
    PTSInterval* holder = nullptr;
    for (PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1);
         n && n->nStartOffset <= pos.offset; n = n->pNext)
        holder = n;
    if (holder && pos.pts >= holder->nStartPTS)
        m_IntervalList.SetEndInterval(holder, pos);
    else
        m_IntervalList.UpdateIntervalList(pos);
}

void CMpg2TSDmx::CloseIntervalGaps(MpegStreamReader* reader)
{
    // The intervals the header read learned end where it last recorded a
    // sync point; each is extended to the last position before the jump to
    // the next one, so that the stream time of the part after it follows the
    // whole part before it.
    const int MAX_GAPS = 16;
    StreamPos ends[MAX_GAPS], starts[MAX_GAPS];
    int gaps = 0;
    {
        CAutoLock lock(m_IntervalList.GetLock());
        PTSInterval* n = m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1);
        for (; n && n->pNext && gaps < MAX_GAPS; n = n->pNext) {
            ends[gaps] = {n->nEndPTS, n->nEndOffset};
            starts[gaps] = {n->pNext->nStartPTS, n->pNext->nStartOffset};
            ++gaps;
        }
    }
    for (int i = 0; i < gaps; ++i) {
        StreamPos before, after;
        if (FindDiscontinuityPTS(reader, &ends[i], &starts[i], &before, &after) == S_OK &&
            before.offset > ends[i].offset)
            ExtendIntervalTo(before);
    }
}

HRESULT CMpg2TSDmx::CompleteConnect()
{
    MpegStreamReader* reader = nullptr;
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        reader = m_pReader;
        if (reader)
            reader->AddRef();
    }
    if (!reader)
        return VFW_E_NO_ALLOCATOR;
    if (m_nDataStartOffset == -1)
        m_nDataStartOffset = 0;

    StreamPos base;
    {
        CAutoLock lock(&m_csBasePos);
        // A timestamp jump inside the bytes the header read went through
        // re-based the pins after it; the input still begins where the first
        // base was set.
        if (IsValueSet(m_nStreamBasePos.pts) && IsValueSet(m_nStreamBasePos.offset) &&
            (!IsValueSet(m_nBasePos.pts) || !IsValueSet(m_nBasePos.offset) ||
             m_nStreamBasePos.offset < m_nBasePos.offset)) {
            TracePrintf("\nCMpg2TSDmx::CompleteConnect: the header read was re-based from %s to %s; the input begins "
                        "at %s",
                        FormatStreamPos(&m_nStreamBasePos), FormatStreamPos(&m_nBasePos),
                        FormatStreamPos(&m_nStreamBasePos));
            m_nBasePos = m_nStreamBasePos;
        }
        m_nStreamBasePos = m_nBasePos;
        m_nStreamFirstPos = m_nBasePos;
        GetMaxFrameDuration();
        m_IntervalList.SetTimeGap(m_nMaxFrameDuration.load());
        m_IntervalList.OnSetBasePos(m_nBasePos);
        // An empty list has no position for time 0: the first position stays.
        StreamPos zero = m_nStreamFirstPos;
        if (SUCCEEDED(m_IntervalList.ConvertTimeToPos(0, &zero)))
            m_nStreamFirstPos = zero;
        m_bProtectBasePos = TRUE;
        base = m_nBasePos;
    }

    if (!IsValueSet(base.pts)) {
        StreamPos found = {INVALIDPTS, INVALIDPTS};
        GetStreamFirstPTS(reader, &found, FALSE);
        CAutoLock lock(&m_csBasePos);
        m_nBasePos = found;
        m_nStreamFirstPos = m_nStreamBasePos = m_nBasePos;
        if (IsValueSet(found.pts))
            m_IntervalList.RecordBasePTS(found.pts, 0, found.offset, FALSE);
        base = found;
    }

    if (!IsValueSet(base.pts)) {
        CAutoLock lock(&m_csBasePos);
        m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
    } else {
        StreamPos last = {INVALIDPTS, INVALIDPTS};
        HRESULT hr = GetStreamLastPTS(reader, &last, FALSE, nullptr);
        {
            CAutoLock lock(&m_csBasePos);
            m_nStreamLastPos = last;
            m_bProtectBasePos = FALSE;
        }
        if (FAILED(hr)) {
            reader->Release();
            return hr;
        }
        // The whole timeline when the timestamps jump or wrap on the way
        // (CMpg2TSDmxTimeline.cpp fills the interval list, which times wraps).
        const HRESULT hrMap = MapTimeline(reader, base, last);
        if (FAILED(hrMap)) {
            reader->Release();
            return hrMap;
        }
        if (hrMap == S_OK) {
            // Stream time 0 lies at the smallest timestamp of the first part.
            CAutoLock lock(&m_csBasePos);
            StreamPos start = {INVALIDPTS, INVALIDPTS};
            {
                CAutoLock listLock(m_IntervalList.GetLock());
                if (PTSInterval* head =
                        m_IntervalList.FindInterval(CPTSIntervalList::KEY_OFFSET, CPTSIntervalList::FIND_NEAREST, -1))
                    start = {head->nStartPTS, head->nStartOffset};
            }
            if (IsValueSet(start.pts)) {
                if (IsValueSet(m_nBasePos.offset) && m_nBasePos.offset < start.offset)
                    start.offset = m_nBasePos.offset;
                m_nStreamBasePos = m_nStreamFirstPos = m_nBasePos = start;
            }
            if (base.pts > last.pts) {
                TracePrintf("\nCMpg2TSDmx::CompleteConnect: Invalid start(%s) and end(%s) time! Disable seeking",
                            PTSText(base.pts), PTSText(last.pts));
                m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
            }
        } else {
            CloseIntervalGaps(reader);
            if (IsValueSet(last.pts) && base.pts > last.pts) {
                // The timestamps jump back (a wrap, or joined recordings): the
                // list learns both parts; positions by timestamp are not reliable.
                // How a wrap between them is timed is the list's rule
                // (CPTSIntervalList.h).
                StreamPos before, after;
                if (FindDiscontinuityPTS(reader, &base, &last, &before, &after) == S_OK) {
                    ExtendIntervalTo(before);
                    m_IntervalList.RecordBasePTS(after.pts, PTSDiffToTime(before.pts - base.pts), after.offset, FALSE);
                    ExtendIntervalTo(last);
                } else {
                    m_IntervalList.RecordBasePTS(last.pts, CPTSIntervalList::EMPTY_END_TIME, last.offset, FALSE);
                }
                TracePrintf("\nCMpg2TSDmx::CompleteConnect: Invalid start(%s) and end(%s) time! Disable seeking",
                            PTSText(base.pts), PTSText(last.pts));
                CAutoLock lock(&m_csBasePos);
                m_nStreamLastPos = {INVALIDPTS, INVALIDPTS};
            } else if (IsValueSet(last.pts)) {
                ExtendIntervalTo(last);
                if (base.pts == last.pts) {
                    CAutoLock lock(&m_csBasePos);
                    TracePrintf(
                        "\nCMpg2TSDmx::CompleteConnect: m_nBasePTS == m_nStreamLastPTS (%s). m_nStreamBasePTS=%s, "
                        "Change m_nStreamLastPTS to 10ms!",
                        PTSText(last.pts), PTSText(m_nStreamBasePos.pts));
                    m_nStreamLastPos.pts += 100000;
                }
            }
        }
    }

    {
        CAutoLock lock(&m_csBasePos);
        m_nReportedLastPos = m_nStreamLastPos;
    }
    UpdateDuration2();
    InitPlaybackWindow();
    // The open starts in normal mode; an input that grows switches it on and
    // starts the duration thread.
    UpdateDVRMode();

    SortPins();
    m_bIsStreaming = FALSE;
    CheckFirstKeyFrame();
    {
        // The automation's positions as the open leaves them.
        CAutoLock lock(&m_csBasePos);
        SetPositionSnapshot(m_nStreamBasePos, m_nBasePos, m_nStreamFirstPos, m_nStreamLastPos);
    }
    ClearPESBuffers();
    if (IsElementaryFile()) {
        ResetElementaryPins();
        if (m_nFileType == FILETYPE_MPEG_AUDIO) {
            UpdateBitrate(reader);
            ReadID3v1Tag(reader);
        }
    } else {
        UpdateDiscardFlags();
    }
    reader->Release();
    RefreshPosition(0);
    TracePrintf("\nCMpg2TSDmx::CompleteConnect succeeded!");
    return S_OK;
}
