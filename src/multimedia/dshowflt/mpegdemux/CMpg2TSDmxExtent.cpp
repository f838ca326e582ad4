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
// Stream extent and duration.

namespace {

// The header bytes of a packet that the end-of-input walk parses.
const LONG LAST_PTS_HEADER_BYTES = 512;
// The stream time of one full cycle of a 33-bit timestamp, (2^33 - 1) x 1000 / 9.
const LONGLONG WRAP_TIME = 954437176777LL;
// A stream base this close below the 33-bit wrap (0x1000000 ticks, about
// 186 s) and a last timestamp this small mean that the input wraps.
const LONGLONG WRAP_WINDOW_START = 0x1FF000000LL;
const LONGLONG WRAPPED_LAST_PTS = 0x7FFFFFFF;
const long EC_LENGTH_CHANGED_CODE = 0x1E;

}  // namespace

HRESULT CMpg2TSDmx::GetStreamFirstPTS(MpegStreamReader* reader, StreamPos* first, BOOL bFirstOnly)
{
    if (!reader || !first)
        return E_POINTER;
    if (IsElementaryFile() && m_nFileType != FILETYPE_UNDECIDED) {
        // An elementary file carries no timestamps: its single pin times it
        // from 0 at the start of its data.
        *first = {0, m_nDataStartOffset > 0 ? m_nDataStartOffset : 0};
        return S_OK;
    }
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    const BOOL bKnownLength = SUCCEEDED(hr);
    if (!bKnownLength) {
        // An input that cannot tell its length (still being written) is
        // scanned up to the end of its data.
        if (hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
            return hr;
        total = available = MAX_INT64;
    } else if (available < MIN_SCANNED_INPUT) {
        TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: The file size is too short (%s)! return S_FALSE",
                    Int64Text(available));
        first->pts = INVALIDPTS;
        return S_FALSE;
    }
    TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: File size=%s!", Int64Text(available));
    LONG size = ReadSizeOf(reader);
    if (available < size)
        size = (LONG)available;
    if (size < 188)
        size = 188;
    BYTE* buffer = new (std::nothrow) BYTE[size];
    if (!buffer)
        return E_OUTOFMEMORY;
    *first = {MAX_INT64, available};
    const StreamPos limit = {MAX_INT64, available};
    const LONGLONG start = m_nDataStartOffset > 0 ? m_nDataStartOffset : 0;
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        PTSSearchArray array;
        hr = AllocPTSSearchArray(&array, bFirstOnly, nullptr);
        if (hr == S_OK) {
            hr = GetNextPTS2(reader, buffer, size, start, &limit, &array);
            if (hr != S_OK)
                TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: GetNextPTS2 failed with code 0x%08X, start=%s, end=%s",
                            (unsigned)hr, Int64Text(start), Int64Text(available));
            for (int i = 0; i < array.count; ++i) {
                const PTSSearchEntry& e = array.entries[i];
                if (e.done || !IsValueSet(e.found.pts) || e.packetSize == PTS_SEARCH_NO_PACKET)
                    continue;
                IDmxOutputPin* pin = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
                if (!pin)
                    continue;
                TracePrintf("\n%s: GetStreamFirstPTS: first = %s", pin->GetName(), FormatStreamPos(&e.found));
                if (e.found.pts < first->pts)
                    *first = e.found;
            }
        } else if (hr == S_FALSE) {
            hr = 3;
        }
    }
    delete[] buffer;
    if (first->pts == MAX_INT64) {
        TracePrintf("\nCMpg2TSDmx::GetStreamFirstPTS: did not find a stamp, set *pFirstPTS to INVALIDPTS");
        first->pts = INVALIDPTS;
        return FAILED(hr) ? hr : S_FALSE;
    }
    // A timestamp was found: pins that never showed one do not make it fail.
    return S_OK;
}

HRESULT CMpg2TSDmx::GetStreamLastPTS(MpegStreamReader* reader, StreamPos* last, BOOL bFirstOnly, IDmxOutputPin* pin)
{
    if (!reader || !last)
        return E_POINTER;
    *last = {INVALIDPTS, MAX_INT64};
    LONGLONG total = 0, available = 0;
    HRESULT r = reader->Length(&total, &available);
    if (FAILED(r) && r != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
        return r;
    if (SUCCEEDED(r)) {
        TracePrintf("\nCMpg2TSDmx::GetStreamLastPTS: available=%s", Int64Text(available));
        LONG size = ReadSizeOf(reader);
        if (total < size)
            size = (LONG)total;
        if (size < 188)
            size = 188;
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer)
            return E_OUTOFMEMORY;
        {
            SharedExclusiveGuard guard(&m_PinLock, FALSE);
            PTSSearchArray array;
            r = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, bFirstOnly, nullptr);
            if (r == S_OK)
                r = GetLastPTS(reader, available, buffer, size, &array);
            if (FAILED(r)) {
                TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetLastPTS failed %s", TraceHResult(r));
                delete[] buffer;
                return r;
            }
            for (int i = 0; i < array.count; ++i) {
                const PTSSearchEntry& e = array.entries[i];
                if (e.done || !IsValueSet(e.found.pts) || !IsValueSet(e.found.offset))
                    continue;
                IDmxOutputPin* p = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
                if (!p)
                    continue;
                TracePrintf("\n%s: GetStreamLastPTS: last Pos = %s", p->GetName(), FormatStreamPos(&e.found));
                p->SetStreamDuration(e.found.pts, e.found.offset, total, available);
                if (!IsValueSet(last->pts) || e.found.pts > last->pts)
                    *last = e.found;
            }
        }
        delete[] buffer;
    } else {
        // The end of an input of unknown length cannot be looked for.
        r = S_FALSE;
    }
    if (!IsValueSet(last->pts)) {
        TracePrintf("\n  CMpg2TSDmx::GetStreamLastPTS: did not find the last PTS (GetLastPTS returned %s)! "
                    "available=%s. Try GetDmxMaxPos",
                    TraceHResult(r), Int64Text(available));
        StreamPos maxPos;
        int count = 0;
        GetDmxMaxPTS(&maxPos, &count);
        if (!IsValueSet(maxPos.pts)) {
            CAutoLock lock(&m_csBasePos);
            TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetDmxMaxPos failed too, set it to m_nStreamBasePos=%s",
                        FormatStreamPos(&m_nStreamBasePos));
            *last = m_nStreamBasePos;
        } else {
            TracePrintf("\n- CMpg2TSDmx::GetStreamLastPTS: GetDmxMaxPos returned %s", FormatStreamPos(&maxPos));
            *last = maxPos;
        }
    }
    return r;
}

HRESULT CMpg2TSDmx::GetLastPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size,
                               PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    if (m_nFileType == FILETYPE_PROGRAM)
        return GetLastPSPTS(reader, available, buffer, size, array);
    if (IsTransportFileType(m_nFileType))
        return GetLastTSPTS(reader, available, buffer, size, array);
    if (IsElementaryFile() && m_nFileType != FILETYPE_UNDECIDED) {
        // The single pin measures its file frame by frame.
        IDmxOutputPin* pin = GetPin(0);
        if (!pin)
            return S_FALSE;
        StreamPos end = {INVALIDPTS, INVALIDPTS};
        HRESULT hr = pin->ScanFrames(reader, available, &end, buffer, size);
        if (hr != S_OK)
            return hr;
        PTSSearchEntry* e = &array->entries[0];
        e->maxPos = end;
        ClosePTSSearchEntry(*array, e, end, PTS_SEARCH_NO_PACKET);
        return S_OK;
    }
    return S_FALSE;
}

BOOL CMpg2TSDmx::ApplyLastPTSPacket(PTSSearchArray* array, PTSSearchEntry* entry, const PacketInfo& info,
                                    LONGLONG packetOffset, LONGLONG* windowMinPTS)
{
    if (!HasPTS(info)) {
        if (!IsAudioOrVideoClass(entry->mediaClass))
            ClosePTSSearchEntry(*array, entry, entry->found, entry->packetSize);
        return array->remaining <= 0;
    }
    const LONGLONG pts = info.PTS;
    if (!IsValueSet(entry->maxPos.pts) || pts > entry->maxPos.pts) {
        // A packet before the one that held the maximum beats it: the
        // reordered picture that ends the stream has been seen.
        if (IsValueSet(entry->maxPos.pts) && packetOffset < entry->maxPos.offset)
            entry->passed = 1;
        entry->maxPos = {pts, packetOffset};
        entry->found = entry->maxPos;
        entry->packetSize = info.PES_packet_length > 0 ? (int)(6 + info.PES_packet_length) : PTS_SEARCH_NO_PACKET;
    } else if (pts < *windowMinPTS) {
        *windowMinPTS = pts;
    }
    --entry->count;
    return FALSE;
}

// The end of a program stream. The walk steps back from the available end in
// windows of the read size. In each window it resynchronises on the first pack
// start and walks the packs and packets forward from there up to the first
// pack of the window after it (the part walked before), so every packet is
// seen once, whatever the packet and pack sizes. Per entry the largest
// timestamp is kept; each timestamp counts one off the entry's count (5 for
// video in an all-pins search: with reordered pictures the last packet need
// not carry the largest timestamp). After each window an entry closes when
// its count has run out, when a packet before its maximum beat it (passed),
// or when the window's timestamps fall further below the maximum than the
// remaining pictures can explain. The walk stops when every entry has closed,
// at the start of the input, or LAST_PTS_SCAN_LIMIT bytes before the end;
// what was found so far stands and the caller falls back for the rest.
HRESULT CMpg2TSDmx::GetLastPSPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size,
                                 PTSSearchArray* array)
{
    if (size < 16)
        return E_POINTER;
    (void)buffer;
    // The walker's window holds a window of the walk, the one after it (up to
    // where the walk before began) and the headers of its last packets, so
    // that each step back is one read.
    const LONG capacity = 2 * size + LAST_PTS_HEADER_BYTES;
    BYTE* window = new (std::nothrow) BYTE[capacity];
    LONGLONG* windowMin = new (std::nothrow) LONGLONG[array->count];
    if (!window || !windowMin) {
        delete[] window;
        delete[] windowMin;
        return E_OUTOFMEMORY;
    }
    const LONGLONG maxFrameDuration = m_nMaxFrameDuration.load();
    CPSPackReader walker(reader, window, capacity);
    HRESULT result = S_FALSE;
    LONGLONG stopAt = available;  // packets from here on have been walked
    LONGLONG windowEnd = available;
    bool done = false;
    while (!done) {
        const LONGLONG windowStart = windowEnd - size > 0 ? windowEnd - size : 0;
        for (int i = 0; i < array->count; ++i)
            windowMin[i] = MAX_INT64;
        walker.SetEnd(available);
        LONGLONG span = available - windowStart;
        if (span > capacity)
            span = capacity;
        HRESULT hrRead = walker.Refill(windowStart, (LONG)span);
        if (FAILED(hrRead)) {
            result = hrRead;
            break;
        }
        // A pack start code whose first byte lies in the window.
        walker.SetEnd(windowEnd + 3 < available ? windowEnd + 3 : available);
        int r = walker.ResyncFrom(windowStart);
        if (r < 0) {
            result = r;
            break;
        }
        if (r == 0 && walker.GetPackOffset() < stopAt) {
            const LONGLONG firstPack = walker.GetPackOffset();
            walker.SetEnd(available);
            for (;;) {
                BYTE id = 0;
                int n = walker.NextPacket(&id);
                if (n < 0) {
                    result = n;
                    done = true;
                    break;
                }
                // A program end code, or no pack after a damaged stretch.
                if (n != 0)
                    break;
                const LONGLONG at = id == 0xBA ? walker.GetPackOffset() : walker.GetPacketOffset();
                if (at >= stopAt)
                    break;
                if (id == 0xBA)
                    continue;
                const DWORD code = 0x100 | id;
                PTSSearchEntry* e = FindPTSSearchEntry(*array, (int)code, -1);
                if (!e || (!e->open && e->substream == -1))
                    continue;
                const BYTE* data = nullptr;
                LONG count = 0;
                if (walker.GetData(at, LAST_PTS_HEADER_BYTES, &data, &count) != 0 || count < 6)
                    continue;
                PacketInfo info;
                int pr = m_PacketParser.ParsePSPacket(&info, data, count, at, code);
                if (pr < 0) {
                    result = pr;
                    done = true;
                    break;
                }
                if (pr == 1) {
                    done = true;
                    break;
                }
                if (pr != 0) {
                    TracePrintf("\nFake pack start code!");
                    if (walker.Resync() != 0)
                        break;
                    continue;
                }
                PTSSearchEntry* pe =
                    e->substream == -1 ? e : FindPTSSearchEntry(*array, (int)info.PID, info.substreamId);
                if (!pe || !pe->open)
                    continue;
                if (ApplyLastPTSPacket(array, pe, info, at, &windowMin[pe - array->entries])) {
                    result = S_OK;
                    done = true;
                    break;
                }
            }
            stopAt = firstPack;
        }
        if (done)
            break;
        const BOOL anyOpen = CloseFinishedLastPTSEntries(*array, windowMin, maxFrameDuration);
        if (array->remaining <= 0 || !anyOpen) {
            result = S_OK;
            break;
        }
        if (windowStart == 0 || available - windowStart >= LAST_PTS_SCAN_LIMIT)
            break;
        windowEnd = windowStart;
    }
    delete[] window;
    delete[] windowMin;
    return result;
}

void CMpg2TSDmx::GetDmxMaxPTS(StreamPos* maxPos, int* count)
{
    if (!maxPos || !count)
        return;
    *maxPos = {INVALIDPTS, INVALIDPTS};
    *count = 0;
    ForEachPin([&](IDmxOutputPin* pin) {
        if (!pin->IsStreamSelected())
            return;
        StreamPos pos = {INVALIDPTS, INVALIDPTS};
        pin->GetMaxPos(&pos);
        if (!IsValueSet(pos.pts))
            return;
        if (!IsValueSet(maxPos->pts) || pos.pts > maxPos->pts)
            *maxPos = pos;
        TracePrintf("\nCMpg2TSDmx::GetDmxMaxPTS: nMaxPTS(%s) = %s", pin->GetName(), FormatStreamPos(&pos));
        if (IsAudioOrVideoClass(pin->GetMediaClass()))
            ++*count;
    });
}

void CMpg2TSDmx::GetMaxFrameDuration()
{
    LONGLONG largest = 0;
    ForEachPin([&](IDmxOutputPin* pin) {
        const LONGLONG d = pin->GetAvgTimePerFrame();
        if (IsValueSet(d) && d > largest)
            largest = d;
    });
    m_nMaxFrameDuration = largest;
}

void CMpg2TSDmx::CheckIfLastPTSShouldBeUpdated(const StreamPos* pos)
{
    if (!pos || !IsValueSet(pos->pts) || !IsValueSet(pos->offset))
        return;
    {
        CAutoLock lock(&m_csBasePos);
        // An unset last position (no end known, or seeking switched off at
        // open) is not revived by a scan.
        if (!IsValueSet(m_nStreamLastPos.pts) || !IsValueSet(m_nStreamLastPos.offset) ||
            !IsStreamPosBefore(m_nStreamLastPos, *pos))
            return;
        TracePrintf("\nCheckIfLastPTSShouldBeUpdated: m_nStreamLastPos updated to %s", FormatStreamPos(pos));
        m_nStreamLastPos = *pos;
    }
    {
        CAutoLock lock(&m_csLastPos);
        m_nLastOffsetChecked = pos->offset;
        m_nLastFoundOffset = pos->offset;
    }
    UpdateDuration2();
}

HRESULT CMpg2TSDmx::UpdateDuration2()
{
    LONGLONG total = 0, available = MAX_INT64;
    HRESULT hr;
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        if (!m_pReader)
            return VFW_E_NO_ALLOCATOR;
        hr = m_pReader->Length(&total, &available);
    }
    // An input of unknown length still has a duration: its stream length
    // stays unknown.
    if (FAILED(hr) && hr != MF_E_BYTESTREAM_UNKNOWN_LENGTH)
        return hr;
    const LONGLONG old = GetRealDuration();
    // The duration is the interval list's end time: the list times wraps
    // (CPTSIntervalList.h). Only a negative end time with a stream base just
    // below the wrap and a small last timestamp is mended here, by one
    // wrap's time.
    LONGLONG duration = m_IntervalList.GetEndTime();
    if (duration < 0) {
        StreamPos base, last;
        {
            CAutoLock lock(&m_csBasePos);
            base = m_nStreamBasePos;
            last = m_nStreamLastPos;
        }
        if (IsValueSet(base.pts) && base.pts > WRAP_WINDOW_START && IsValueSet(last.pts) &&
            last.pts < WRAPPED_LAST_PTS) {
            duration += WRAP_TIME;
            TracePrintf("\nCMpg2TSDmx::UpdateDuration2: 33-bit wraparound detected! Change m_rtRealDuration to %s",
                        StreamTimeText(duration));
        }
        // Whatever the list holds, a duration is never negative.
        if (duration < 0)
            duration = 0;
    }
    SetRealDuration(duration, SUCCEEDED(hr) ? available : MAX_INT64);
    if (IsPlayingToEnd() && duration != old) {
        TracePrintf("\nCMpg2TSDmx::UpdateDuration2: duration changed from %s to %s. Send EC_LENGTH_CHANGED",
                    StreamTimeText(old), StreamTimeText(duration));
        SendNotifyEvent(EC_LENGTH_CHANGED_CODE, 0, 0);
    }
    return S_OK;
}

HRESULT CMpg2TSDmx::UpdateDuration2FromPins()
{
    {
        CAutoLock lock(&m_csBasePos);
        ForEachPin([&](IDmxOutputPin* pin) {
            StreamPos pos = {INVALIDPTS, INVALIDPTS};
            pin->GetMaxPos(&pos);
            if (IsValueSet(pos.pts) && IsValueSet(pos.offset) && IsValueSet(m_nStreamLastPos.pts) &&
                IsValueSet(m_nStreamLastPos.offset) && IsStreamPosBefore(m_nStreamLastPos, pos))
                m_nStreamLastPos = pos;
        });
    }
    return UpdateDuration2();
}

void CMpg2TSDmx::UpdateBitrate(MpegStreamReader* reader)
{
    const LONGLONG duration = GetRealDuration();
    LONGLONG total = 0, available = 0;
    if (!reader || duration < 10000 || reader->Length(&total, &available) != S_OK)
        return;
    const LONGLONG bitrate = available * 8000 / (duration / 10000);
    IDmxOutputPin* pin = GetPin(0);
    if (pin && bitrate > 0 && bitrate <= 0x7FFFFFFF)
        pin->SetAudioBitrate((LONG)bitrate);
}

HRESULT CMpg2TSDmx::GetAvailableLength(LONGLONG* available)
{
    if (!available)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
    if (!m_pReader)
        return VFW_E_NO_ALLOCATOR;
    LONGLONG total = 0;
    return m_pReader->Length(&total, available);
}
