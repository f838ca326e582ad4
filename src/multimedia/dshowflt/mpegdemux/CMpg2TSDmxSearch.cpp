/*
 * Finds timestamps and key frames by byte position in the demuxer's input. A search fills a
 * PTSSearchArray with one entry per stream, GetNextPTS2 or GetPrevPTS2 reads blocks and closes
 * entries as matching packets turn up, and PickFound reduces the closed entries to one position.
 * GetPrevOffsetBinarySearch repeats the forward scan to narrow a byte range around a target time.
 * The key frame searches walk the packets of one pin and record hits as that pin's sync points.
 * Program streams are walked here, transport streams go to separate TS routines, and elementary
 * video answers from the sync points a pin holds.
 */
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
// Timestamp searches.

namespace {

// Stream ids whose packets the scans skip by their length: the PES streams
// from 0xC0 on and the system header.
bool IsSkippedByLength(BYTE id)
{
    // For ids that give false here, such as 0xBA or 0xBD, the walks step over just the 4 start
    // code bytes and look for the next start code from there.
    return id >= 0xC0 || id == 0xBB;
}

bool IsVideoFileType(int fileType)
{
    // These inputs are bare video without packets to walk, so GetNextPTS2 consults the pin's sync
    // points for them.
    return fileType == FILETYPE_H264 || fileType == FILETYPE_H265 || fileType == FILETYPE_MPEG_VIDEO ||
           fileType == FILETYPE_MPEG4;
}

// The smallest (or largest) timestamp among the entries found, and the
// position that lies after every other found one in both fields (for the
// known end of the input). Entries closed without a packet count only when
// bWithoutPacket.
bool PickFound(const PTSSearchArray& array, bool bSmallest, bool bWithoutPacket, StreamPos* out, StreamPos* latest)
{
    // Both outputs are written through without a null check. When nothing qualifies, out keeps its
    // old value and latest holds unset fields, so callers must test the result before using
    // either.
    bool found = false;
    *latest = {INVALIDPTS, INVALIDPTS};
    for (int i = 0; array.entries && i < array.count; ++i) {
        const PTSSearchEntry& e = array.entries[i];
        // An entry counts once it has been closed with both fields set. Excluded pins are marked
        // done from the start and drop out here.
        if (e.done || e.open || !IsValueSet(e.found.pts) || !IsValueSet(e.found.offset))
            continue;
        // GetNextPTS2 closes leftover entries at its start offset with the limit's time. That is a
        // placeholder and not a timestamp read from the input, so it must not win the comparison
        // below.
        if (!bWithoutPacket && e.packetSize == PTS_SEARCH_NO_PACKET)
            continue;
        if (!found || (bSmallest ? e.found.pts < out->pts : e.found.pts > out->pts))
            *out = e.found;
        if (!found || IsStreamPosBefore(*latest, e.found))
            *latest = e.found;
        found = true;
    }
    return found;
}

}  // namespace

// Builds one entry for each pin that takes part: all pins while the header is being parsed,
// otherwise the selected ones. With bFirstOnly the scan ends at the first entry that gets closed;
// without it the scan goes on until each entry that is not excluded is closed. Returns S_FALSE,
// with an empty array, when no pin takes part.
HRESULT CMpg2TSDmx::AllocPTSSearchArray(PTSSearchArray* array, BOOL bFirstOnly, IDmxOutputPin* exclude)
{
    if (!array)
        return E_POINTER;
    // The array may be reused, so old entries are released first and the fields reset. An early
    // return then leaves a consistent empty array.
    delete[] array->entries;
    array->entries = nullptr;
    array->count = 0;
    array->remaining = 0;
    // The pin lock is held across both loops, because the second one relies on the count made by
    // the first.
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    const int pins = GetPinCount();
    int n = 0;
    for (int i = 0; i < pins; ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && (m_bParsingHeader || pin->IsStreamSelected()))
            ++n;
    }
    if (n == 0)
        return S_FALSE;
    array->entries = new (std::nothrow) PTSSearchEntry[n];
    if (!array->entries)
        return E_OUTOFMEMORY;
    int k = 0;
    BOOL excluded = FALSE;
    // The k < n test keeps the writes inside the allocation even if the second pass were to accept
    // more pins than the first.
    for (int i = 0; i < pins && k < n; ++i) {
        IDmxOutputPin* pin = GetPin(i);
        if (!pin || !(m_bParsingHeader || pin->IsStreamSelected()))
            continue;
        const BOOL bExcluded = pin == exclude;
        excluded |= bExcluded;
        // The all-pins flag is set only for a search that neither stops at the first hit nor
        // excludes a pin.
        FillPTSSearchEntry(&array->entries[k++], pin, !bFirstOnly && !exclude, bExcluded);
    }
    array->count = k;
    // With 3 participating pins of which one is excluded, remaining is 2. If the excluded pin does
    // not take part, excluded stays FALSE and remaining is 3. In a first-only search it is 1
    // regardless.
    array->remaining = bFirstOnly ? 1 : k - (excluded ? 1 : 0);
    return S_OK;
}

// Sets an entry to its state before a scan. An excluded pin starts closed and done, so packets of
// its stream neither fill the entry nor end the scan. The pin is identified by PID and substream
// id instead of a pointer, so the entry does not depend on the pin staying alive.
void CMpg2TSDmx::FillPTSSearchEntry(PTSSearchEntry* entry, IDmxOutputPin* pin, BOOL bAllPins, BOOL bExcluded)
{
    entry->open = bExcluded ? 0 : 1;
    entry->passed = 0;
    entry->done = bExcluded ? 1 : 0;
    entry->pid = (int)pin->GetPID();
    entry->substream = (int)pin->GetSubStreamID();
    entry->mediaClass = pin->GetMediaClass();
    entry->maxPos = {INVALIDPTS, MAX_INT64};
    // Both fields start out as unset, which is how PickFound tells an entry without a result from
    // one with a position.
    entry->found = {INVALIDPTS, -1};
    entry->packetSize = PTS_SEARCH_NO_PACKET;
    // A video entry gets 5 here in a search over all pins; in other searches, and for other
    // classes, the value is 1.
    entry->count = bAllPins && entry->mediaClass == PIN_CLASS_VIDEO ? 5 : 1;
}

// Single-pin variant of AllocPTSSearchArray: one open entry and remaining 1, so closing that entry
// ends the scan. The caller must pass a valid array and pin, as neither is checked, and the pin
// counts even when its stream is not selected.
HRESULT CMpg2TSDmx::AllocPinSearchArray(PTSSearchArray* array, IDmxOutputPin* pin)
{
    delete[] array->entries;
    array->entries = new (std::nothrow) PTSSearchEntry[1];
    array->count = 0;
    array->remaining = 0;
    if (!array->entries)
        return E_OUTOFMEMORY;
    FillPTSSearchEntry(&array->entries[0], pin, FALSE, FALSE);
    array->count = 1;
    array->remaining = 1;
    return S_OK;
}

// Lowers the number of entries a scan still has to wait for: a pin whose last delivered position
// already lies before pos needs no result. Only the counter changes; the entries stay as they are
// and can still be filled.
void CMpg2TSDmx::DiscountKnownPins(PTSSearchArray* array, const StreamPos& pos)
{
    if (!array)
        return;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    for (int i = 0; array->entries && i < array->count; ++i) {
        const PTSSearchEntry& e = array->entries[i];
        if (e.done) {
            --array->remaining;
            continue;
        }
        // The entry carries ids only, so the pin is looked up again. If it has gone in the
        // meantime, its entry stays in the count.
        IDmxOutputPin* pin = e.substream == -1 ? FindPinByPID(e.pid) : FindPinBySubStreamID(e.pid, e.substream);
        if (!pin)
            continue;
        const StreamPos last = pin->GetLastDeliveredPos();
        if (IsValueSet(last.pts) && IsValueSet(last.offset) && IsStreamPosBefore(last, pos))
            --array->remaining;
    }
}

// Walks the start codes of one block of a program stream and closes the entries whose packets it
// meets. base is the input offset of buffer[0], got the bytes held. Returns S_OK when enough
// entries are closed, SCAN_BUFFER_DONE when the caller should read on at *next, SCAN_DATA_END when
// the input ends inside a packet header, or a negative error. Entries keep their state between
// calls, so one search can span many blocks.
int CMpg2TSDmx::WalkPSBuffer(MpegStreamReader* reader, const BYTE* buffer, LONG got, LONGLONG base,
                             PTSSearchArray* array, const StreamPos& noPTSPos, LONGLONG* next)
{
    const BYTE* end = buffer + got;
    const BYTE* p = buffer;
    // By default the next read starts 3 bytes before this one's end, so that
    // a start code split across the two reads is found.
    *next = base + got - (got < 3 ? got : 3);
    for (;;) {
        const BYTE* code = FindStartCode(p, (LONG)(end - p));
        if (!code)
            return SCAN_BUFFER_DONE;
        // FindStartCode points at the id byte behind 00 00 01, so the packet begins 3 bytes
        // earlier. Id byte 0xE0 becomes 0x1E0, the form in which the entries hold the PID of a
        // program stream.
        const BYTE* start = code - 3;
        const LONG avail = (LONG)(end - start);
        const LONGLONG packetOffset = base + (start - buffer);
        const DWORD id = 0x100 + *code;
        PTSSearchEntry* e = FindPTSSearchEntry(*array, (int)id, -1);
        // A closed entry without a substream needs nothing more from its packets. One with a
        // substream is still parsed, because another substream under the same id may have an open
        // entry.
        if (!e || (!e->open && e->substream == -1)) {
            if (!e && !IsSkippedByLength(*code)) {
                p = start + 4;
                continue;
            }
            // The rest of a packet that the buffer does not hold is not read.
            const LONG length = SkipPESPacket(start, avail, packetOffset, next);
            // A length of 0 means the packet does not end inside this block; the place to continue
            // has then been put into *next.
            if (length == 0)
                return SCAN_BUFFER_DONE;
            p = start + length;
            continue;
        }
        // The parser gets copies of the position and the size, since start and avail are still
        // needed below to step over the packet.
        const BYTE* cursor = start;
        LONG left = avail;
        PacketInfo info;
        LONG pesLength = 0;
        int r = m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, base + got, &info, &pesLength, id);
        if (r < 0)
            return r;
        if (r == PACKET_END)
            return SCAN_DATA_END;
        // The packet could not be parsed, so its length is unknown. The walk resumes right behind
        // the start code and picks up at the next one.
        if (r != PACKET_READY) {
            TracePrintf("\nGetNextPTS: Error in ReadAndParsePSPacketInfo! (2)");
            p = start + 4;
            continue;
        }
        if (info.PESHeaderPresent) {
            // The first lookup went by id alone. Once the header is parsed the substream is known,
            // and the entry that really belongs to this packet is fetched.
            PTSSearchEntry* pe = FindPTSSearchEntry(*array, (int)info.PID, e->substream == -1 ? -1 : info.substreamId);
            if (pe && pe->open) {
                // pesLength leaves out the 6 bytes of start code and length field. A value of 2034
                // therefore stands for a packet of 2040 bytes, which is the size stored with the
                // result.
                if (HasPTS(info))
                    ClosePTSSearchEntry(*array, pe, {info.PTS, packetOffset}, 6 + pesLength);
                else if (!IsAudioOrVideoClass(pe->mediaClass))
                    ClosePTSSearchEntry(*array, pe, noPTSPos, PTS_SEARCH_NO_PACKET);
                if (array->remaining <= 0)
                    return S_OK;
            }
        }
        // The next read can start behind the packet instead of inside it. With packetOffset 1400,
        // pesLength 2034 and 100 bytes held, next becomes 1400 + 2040 = 3440.
        if (6 + pesLength > avail) {
            *next = packetOffset + 6 + pesLength;
            return SCAN_BUFFER_DONE;
        }
        p = start + 6 + pesLength;
    }
}

// Scans forward from offset until the array is satisfied or the limit, the end of the input or an
// error is reached. S_OK means enough entries were closed on the way. After SCAN_DATA_END or a
// failed read, the entries have been passed to ClosePTSSearchEntry with the limit's time and the
// start offset, so callers must not take a filled entry alone as proof of a timestamp.
HRESULT CMpg2TSDmx::GetNextPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                const StreamPos* limit, PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    // A missing limit means no bound. The limit's offset is tested before each read, so a block
    // that begins below it is walked to its end and may give a position beyond it.
    const StreamPos lim = limit ? *limit : StreamPos{MAX_INT64, MAX_INT64};
    if (offset < 0)
        offset = 0;
    const StreamPos atEnd = {lim.pts, offset};
    HRESULT hrRead = S_OK;
    LONGLONG pos = offset;
    if (m_nFileType == FILETYPE_PROGRAM) {
        while (pos < lim.offset) {
            LONG got = size;
            LONGLONG at = pos;
            hrRead = ReadAtOffset(reader, &at, buffer, &got);
            // Fewer than 4 bytes cannot hold a start code and its id.
            if (FAILED(hrRead) || got < 4)
                break;
            LONGLONG next = pos + got;
            int r = WalkPSBuffer(reader, buffer, got, pos, array, atEnd, &next);
            if (r == S_OK)
                return S_OK;
            if (r < 0)
                return r;
            // The short last read of the input has been walked too.
            if (r == SCAN_DATA_END || hrRead != S_OK)
                break;
            // Guarantees progress: should next not lie beyond pos, the whole block is passed over.
            pos = next > pos ? next : pos + got;
        }
    } else if (IsTransportFileType(m_nFileType)) {
        int r = ScanTSForward(reader, buffer, size, &pos, lim.offset, array, atEnd, &hrRead);
        if (r == S_OK || r < 0)
            return r;
    } else if (IsVideoFileType(m_nFileType)) {
        // Elementary video: the first entry's pin answers from its sync points.
        PTSSearchEntry* e = &array->entries[0];
        IDmxOutputPin* pin = FindPinByPID(e->pid);
        LockedOffsetMap* sync = pin ? pin->GetSyncPoints() : nullptr;
        StreamPos before, after;
        // The sync point after offset counts only inside the searched range; otherwise the code
        // falls through to the common end, as if a scan had found nothing.
        if (sync && sync->FindBracket({INVALIDPTS, offset}, &before, &after) && IsValueSet(after.offset) &&
            after.offset >= offset && after.offset <= lim.offset) {
            ClosePTSSearchEntry(*array, e, after, PTS_SEARCH_NO_PACKET);
            return S_OK;
        }
    } else {
        // Elementary audio and undecided inputs have no timestamps to scan.
        return SCAN_DATA_END;
    }
    TracePrintf("\nCMpg2TSDmx::GetNextPTS2: pReader->ReadData returned %s. pos=%s, max=%s, uBufferSize=%d",
                TraceHResult(hrRead), Int64Text(pos), Int64Text(lim.offset), (int)size);
    // Entries that got no result are given the placeholder atEnd. The search loop in
    // GetPrevOffsetBinarySearch relies on this to recognise a probe that found nothing.
    for (int i = 0; i < array->count; ++i)
        ClosePTSSearchEntry(*array, &array->entries[i], atEnd, PTS_SEARCH_NO_PACKET);
    return FAILED(hrRead) ? hrRead : static_cast<HRESULT>(SCAN_DATA_END);
}

// Scans backward from offset in blocks of size bytes, over a span of about SCAN_SPAN_BYTES. Within
// a block the packets are still walked forward, so a hit is a timestamp before or near offset but
// not necessarily the nearest one. Returns S_FALSE when the span holds none.
HRESULT CMpg2TSDmx::GetPrevPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                PTSSearchArray* array)
{
    if (!reader || !buffer || size <= 0 || !array || !array->entries)
        return E_POINTER;
    LONGLONG lowerBound = offset - SCAN_SPAN_BYTES;
    // The lower bound is kept at size or above. For a size of 65536 and an offset of 60000 it
    // becomes 65536, which is not below offset, so the call returns S_FALSE without reading.
    if (lowerBound <= size)
        lowerBound = size;
    if (lowerBound >= offset)
        return S_FALSE;
    const StreamPos noPTSPos = {MAX_INT64, offset};
    if (IsTransportFileType(m_nFileType))
        return GetPrevTSPTS2(reader, buffer, size, offset, lowerBound, noPTSPos, array);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    LONGLONG end = offset;
    for (;;) {
        LONGLONG start = end - size;
        if (start < 0)
            start = 0;
        LONG got = (LONG)(end - start);
        LONGLONG at = start;
        HRESULT hr = ReadAtOffset(reader, &at, buffer, &got);
        // Reaching the end of the input is an ordinary miss here, while other read errors are
        // passed on.
        if (FAILED(hr))
            return IsEndOfInput(hr) ? S_FALSE : hr;
        if (got < 4)
            return S_FALSE;
        LONGLONG next = 0;
        int r = WalkPSBuffer(reader, buffer, got, start, array, noPTSPos, &next);
        if (r < 0)
            return IsEndOfInput(r) ? S_FALSE : r;
        if (r == S_OK || array->remaining <= 0)
            return AnyPTSSearchEntryFound(*array) ? S_OK : static_cast<HRESULT>(SCAN_DATA_END);
        // Tested after the walk, so the block that reaches down to the lower bound is still
        // searched.
        if (start <= lowerBound)
            return S_FALSE;
        end = start;
    }
}

// Runs one forward search and returns the smallest timestamp found. With a pin it looks at that
// stream alone; with a null pin the first hit among the participating pins ends it. out is written
// only on S_OK, and latest must point to valid storage.
HRESULT CMpg2TSDmx::ScanNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                const StreamPos* limit, IDmxOutputPin* pin, StreamPos* out, StreamPos* latest)
{
    if (!out)
        return E_POINTER;
    PTSSearchArray array;
    HRESULT hr = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_FALSE;
    hr = GetNextPTS2(reader, buffer, size, offset, limit, &array);
    if (FAILED(hr))
        return hr;
    // Entries closed without a packet are accepted only when the scan itself succeeded, as with
    // sync points of elementary video. After SCAN_DATA_END they are placeholders from the limit.
    if (!PickFound(array, true, hr == S_OK, out, latest)) {
        TracePrintf("\nCMpg2TSDmx::GetNextPTS didn't find any PTS. Returning S_FALSE...");
        return S_FALSE;
    }
    TracePrintf("\nCMpg2TSDmx::GetNextPTS(%s) returned %s", Int64Text(offset), FormatStreamPos(out));
    return S_OK;
}

// Backward counterpart of ScanNextPTS: it returns the largest timestamp found and does not accept
// an entry closed without a packet.
HRESULT CMpg2TSDmx::ScanPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, IDmxOutputPin* pin,
                                StreamPos* out, StreamPos* latest)
{
    if (!out)
        return E_POINTER;
    PTSSearchArray array;
    HRESULT hr = pin ? AllocPinSearchArray(&array, pin) : AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_FALSE;
    hr = GetPrevPTS2(reader, buffer, size, offset, &array);
    if (FAILED(hr))
        return hr;
    if (!PickFound(array, false, false, out, latest)) {
        TracePrintf("\nCMpg2TSDmx::GetPrevPTS didn't find any PTS. Returning S_FALSE...");
        return S_FALSE;
    }
    return S_OK;
}

// Searches across the pins and lets the result move the known end of the input. The ForPin
// variants leave the known end alone. latest has a usable value only after S_OK, hence the test.
HRESULT CMpg2TSDmx::GetNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                               const StreamPos* limit, StreamPos* out)
{
    StreamPos latest;
    HRESULT hr = ScanNextPTS(reader, buffer, size, offset, limit, nullptr, out, &latest);
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    return hr;
}

HRESULT CMpg2TSDmx::GetPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, StreamPos* out)
{
    StreamPos latest;
    HRESULT hr = ScanPrevPTS(reader, buffer, size, offset, nullptr, out, &latest);
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    return hr;
}

HRESULT CMpg2TSDmx::GetNextPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                     LONGLONG offset, const StreamPos* limit, StreamPos* out)
{
    if (!pin)
        return E_POINTER;
    StreamPos latest;
    return ScanNextPTS(reader, buffer, size, offset, limit, pin, out, &latest);
}

HRESULT CMpg2TSDmx::GetPrevPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                     LONGLONG offset, StreamPos* out)
{
    if (!pin)
        return E_POINTER;
    StreamPos latest;
    return ScanPrevPTS(reader, buffer, size, offset, pin, out, &latest);
}

// Gives the timestamp position that belongs to a byte offset: first the next one within
// SCAN_SPAN_BYTES, then, if there is none, one before the offset. The reader lock covers the reads
// and the use of m_pReader.
HRESULT CMpg2TSDmx::GetPos(LONGLONG offset, StreamPos* out)
{
    if (!out)
        return E_POINTER;
    HRESULT hr;
    StreamPos latest = {INVALIDPTS, INVALIDPTS};
    {
        SharedExclusiveGuard guard(&m_ReaderLock, FALSE);
        if (!m_pReader)
            return VFW_E_NO_ALLOCATOR;
        // The lengths are refreshed first because the available length bounds the forward scan
        // below, and the input may still be growing.
        hr = m_pReader->RefreshLengths();
        if (FAILED(hr))
            return hr;
        const LONG size = GetScanBufferSize(m_pReader);
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer)
            return E_OUTOFMEMORY;
        LONGLONG end = offset + SCAN_SPAN_BYTES;
        if (end > m_pReader->m_nAvailableLength)
            end = m_pReader->m_nAvailableLength;
        const StreamPos limit = {MAX_INT64, end};
        hr = ScanNextPTS(m_pReader, buffer, size, offset, &limit, nullptr, out, &latest);
        // The backward scan runs after a failure of the forward one as well as after a miss, and
        // its result replaces the earlier code.
        if (hr != S_OK)
            hr = ScanPrevPTS(m_pReader, buffer, size, offset, nullptr, out, &latest);
        delete[] buffer;
    }
    // The known end moves outside the reader lock: it refreshes the duration.
    if (hr == S_OK)
        CheckIfLastPTSShouldBeUpdated(&latest);
    // A plain miss (S_FALSE) is reported as E_FAIL, so S_OK is the only success code a caller
    // sees.
    return hr == S_OK ? S_OK : (FAILED(hr) ? hr : E_FAIL);
}

// Narrows [low, high] to the last timestamp at or before targetPTS that the probes come across. L
// stays below the target in time, while H is the upper end given or a probe at or past it. On
// S_OK, low and high receive the narrowed range. S_FALSE means no timestamp was found from low on,
// and out is then low itself.
HRESULT CMpg2TSDmx::GetPrevOffsetBinarySearch(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG targetPTS,
                                              StreamPos* low, StreamPos* high, StreamPos* out)
{
    if (!reader || !buffer || size <= 0 || !low || !high || !out)
        return E_POINTER;
    TracePrintf("\n++ CMpg2TSDmx::GetPrevOffsetBinarySearch(%s), low=%s, high=%s", PTSText(targetPTS),
                FormatStreamPos(low), FormatStreamPos(high));
    Stopwatch watch("\n-- CMpg2TSDmx::GetPrevOffsetBinarySearch took %s");
    StreamPos L = *low, H = *high;
    PTSSearchArray array;
    HRESULT hr = AllocPTSSearchArray(&array, TRUE, nullptr);
    if (hr != S_OK) {
        *out = L;
        return FAILED(hr) ? hr : S_FALSE;
    }
    hr = GetNextPTS2(reader, buffer, size, L.offset, &H, &array);
    PTSSearchEntry* e = hr == S_OK ? FirstFoundPTSSearchEntry(array) : nullptr;
    if (!e || !IsValueSet(e->found.pts)) {
        *out = L;
        return hr == S_OK || hr == SCAN_DATA_END ? S_FALSE : hr;
    }
    // Low may lie anywhere in the input, so the search starts from the first real timestamp after
    // it. The packet size goes along because bytes of that packet need no further probe.
    L = e->found;
    LONGLONG lsize = e->packetSize;
    ResetPTSSearchArray(array);
    TracePrintf("\n    CMpg2TSDmx::GetNextPTS2(%s) returned %s", Int64Text(low->offset), FormatStreamPos(&L));
    // The target lies at or before the first timestamp of the range, so there is nothing earlier
    // to find and the first one is the answer.
    if (targetPTS <= L.pts) {
        *out = L;
        *low = L;
        *high = H;
        return S_OK;
    }

    bool bisect = false;
    bool haveP = false;
    StreamPos P = L;
    // Ends when the packet at L reaches up to H, as no other packet fits between them, or after
    // MAX_SEARCH_PROBES probes.
    for (int probe = 0; probe < MAX_SEARCH_PROBES && L.offset + lsize < H.offset; ++probe) {
        const LONGLONG span = H.offset - L.offset;
        LONGLONG at = L.offset + span / 2;
        // Interpolation needs two set, rising timestamps; otherwise, and
        // after a probe without progress, the range is bisected.
        if (!bisect && IsValueSet(H.pts) && H.pts > L.pts) {
            const LONGLONG step = span / 16;
            // Computed in double because the product of a time and a byte span can exceed 64 bits.
            // With L at time 0 and offset 0, H at 1000 and 16000, a target of 250 gives 4000.
            const double estimate = (double)(targetPTS - L.pts) * (double)span / (double)(H.pts - L.pts);
            // The probe stays at least 1/16 of the span away from both ends, so that each one can
            // cut off a real part of the range. In a span of 16000 the step is 1000: an estimate
            // of 160 becomes 1000, and one of 15840 becomes 15000.
            if (!(estimate >= (double)step))
                at = L.offset + step;
            else if (estimate > (double)(span - step))
                at = H.offset - step;
            else
                at = L.offset + (LONGLONG)estimate;
        }
        // A probe looks at most SCAN_SPAN_BYTES ahead: a stretch without
        // timestamps (a damaged region) then costs a bounded number of reads
        // and counts as a probe without progress.
        StreamPos probeLimit = H;
        if (probeLimit.offset - at > SCAN_SPAN_BYTES)
            probeLimit.offset = at + SCAN_SPAN_BYTES;
        hr = GetNextPTS2(reader, buffer, size, at, &probeLimit, &array);
        if (hr != S_OK && hr != SCAN_DATA_END)
            return hr;
        e = FirstFoundPTSSearchEntry(array);
        if (!e) {
            TracePrintf("\n    CMpg2TSDmx::GetPrevOffsetBinarySearch: GetNextPTS2 did not find any timestamp!");
            break;
        }
        // The result is copied before the reset, because e points into the array that is being
        // prepared for the next probe.
        const StreamPos found = e->found;
        const LONGLONG psize = e->packetSize;
        ResetPTSSearchArray(array);
        TracePrintf("\n    CMpg2TSDmx::GetNextPTS2(%s) returned %s", Int64Text(at), FormatStreamPos(&found));
        // A probe that reached its limit carries H's time and so matches the H.pts test, or is
        // unset when H has none. Positions outside the open range between L and H would not shrink
        // it either.
        const bool noProgress = !IsValueSet(found.pts) || found.pts == L.pts ||
                                (IsValueSet(H.pts) && found.pts == H.pts) || found.offset >= H.offset ||
                                found.offset <= L.offset;
        if (noProgress) {
            // The first probe without progress switches to bisection for the rest of the search; a
            // second one ends it.
            if (bisect)
                break;
            bisect = true;
            continue;
        }
        P = found;
        haveP = true;
        // An equal timestamp moves H, not L. With a target of 500 and a probe at 500, P is then
        // the upper end, which is why the final choice looks at P before falling back to L.
        if (targetPTS <= P.pts) {
            H = P;
        } else {
            L = P;
            lsize = psize;
        }
    }
    *out = haveP && P.pts <= targetPTS ? P : L;
    *low = L;
    *high = H;
    return S_OK;
}

// Decides whether the search may stop at this packet. A key frame is accepted at once. An
// acceptable but weaker picture is taken only when the search has moved more than
// KEY_FRAME_GIVE_UP_TICKS from startPTS in its direction, which bounds the search in streams with
// rare key frames. If either time is unset, that fallback does not apply.
int CMpg2TSDmx::TestKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, PacketInfo* info, const BYTE* packet,
                             LONG held, LONGLONG heldEnd, LONG packetLength, LONGLONG startPTS, BOOL bForward,
                             LONGLONG* pts)
{
    CPESBuffer packets;
    // The parser works on a copy, so the distance checks below use the timestamp the caller passed
    // in.
    LONGLONG later = *pts;
    int r = m_PacketParser.IsKeyFrameAtPacket(reader, &packets, info, pin->GetPID(), heldEnd, packet, held, &later,
                                              packetLength, (DWORD)(0x100 | (pin->GetPID() & 0xFF)));
    if (r < 0)
        return r;
    if (r == KEYFRAME_YES)
        return KEYFRAME_YES;
    if (r != KEYFRAME_ACCEPTABLE || !IsValueSet(*pts) || !IsValueSet(startPTS))
        return KEYFRAME_NO;
    if (bForward && *pts > startPTS + KEY_FRAME_GIVE_UP_TICKS) {
        TracePrintf("\nCMpg2TSDmx::GetNextIOffsetFast: Gave up looking for an I frame! Accept a P frame. startPTS = "
                    "%s, curPTS = %s",
                    PTSText(startPTS), PTSText(*pts));
        return KEYFRAME_YES;
    }
    if (!bForward && *pts < startPTS - KEY_FRAME_GIVE_UP_TICKS) {
        TracePrintf("\nCMpg2TSDmx::GetPrevIOffsetFast: Gave up looking for an I frame! Accept a P frame. startPTS = "
                    "%s, curPTS = %s",
                    PTSText(startPTS), PTSText(*pts));
        return KEYFRAME_YES;
    }
    return KEYFRAME_NO;
}

// Asks the pin's parser whether a sync point begins in this packet's payload. packet holds the
// first held bytes of it, packetLength is its full size including the 6-byte header. Returns
// KEYFRAME_YES, KEYFRAME_NO or a negative error.
int CMpg2TSDmx::TestSyncPointInPacket(MpegStreamReader* reader, IDmxOutputPin* pin, const BYTE* packet, LONG held,
                                      LONGLONG packetOffset, LONG packetLength)
{
    CBaseParse* parser = pin->GetParser();
    if (!parser || !packet || held < 6 || packetLength < 6)
        return KEYFRAME_NO;
    CBuffer whole;
    const BYTE* data = packet;
    if (held < packetLength) {
        // The packet runs past the buffer of the walk: the rest is read.
        BYTE* rest = nullptr;
        if (FAILED(whole.Set(packet, held)) || FAILED(whole.Extend(&rest, packetLength - held)))
            return E_OUTOFMEMORY;
        LONGLONG at = packetOffset + held;
        LONG got = packetLength - held;
        HRESULT hr = ReadAtOffset(reader, &at, rest, &got);
        if (FAILED(hr))
            return hr;
        // The read may deliver less than asked for, so the length is cut down to the bytes really
        // present before parsing.
        whole.m_nUsed = held + got;
        data = whole.m_pData;
        packetLength = whole.m_nUsed;
    }
    PacketInfo info;
    const DWORD id = 0x100 | (pin->GetPID() & 0xFF);
    if (m_PacketParser.ParsePSPacket(&info, data, packetLength, packetOffset, id) != 0 || !info.pPayload)
        return KEYFRAME_NO;
    const LONG bytes = info.payloadBits / 8;
    if (bytes <= 0)
        return KEYFRAME_NO;
    // Some parsers judge only the first picture of the data they get: each
    // unit that begins in the payload is offered in turn, so that a key
    // picture behind another picture is found too.
    const BYTE* payload = info.pPayload;
    const BYTE* end = payload + bytes;
    if (parser->CheckSyncPoint(payload, bytes) == 0)
        return KEYFRAME_YES;
    for (const BYTE* from = payload;;) {
        const BYTE* code = FindStartCode(from, (LONG)(end - from));
        if (!code)
            return KEYFRAME_NO;
        const BYTE* unit = code - 3;
        // The payload's first byte was already offered above, so a unit starting there is not
        // tested twice.
        if (unit > payload && parser->CheckSyncPoint(unit, (LONG)(end - unit)) == 0)
            return KEYFRAME_YES;
        // code lies behind the 00 00 01 just found, so the next search cannot return the same
        // start code.
        from = code;
    }
}

// Walks forward from pos->offset to the next packet of the pin that TestKeyFrame accepts, then
// stores its position in pos and adds it to the pin's sync points. On a miss pos is changed too:
// its time is that of the last packet tested and its offset the place where the scan stopped.
// Elementary files return S_OK with pos untouched.
HRESULT CMpg2TSDmx::GetNextIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos* pos)
{
    if (!reader || !pin || !buffer || size <= 0 || !pos)
        return E_POINTER;
    if (IsElementaryFile())
        return S_OK;
    if (IsTransportFileType(m_nFileType))
        return GetNextTSIOffsetFast(reader, pin, buffer, size, pos);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    // Kept aside because pos->pts is overwritten with each timestamp tested, while the give-up
    // distance must be measured from the start.
    const LONGLONG startPTS = pos->pts;
    const BYTE idByte = (BYTE)(pin->GetPID() & 0xFF);
    const DWORD id = 0x100 | idByte;
    const LONG substream = pin->GetSubStreamID();
    LONGLONG readPos = pos->offset < 0 ? 0 : pos->offset;
    for (;;) {
        LONG got = size;
        LONGLONG at = readPos;
        HRESULT hr = ReadAtOffset(reader, &at, buffer, &got);
        if (FAILED(hr) || got < 4) {
            pos->offset = readPos;
            return S_FALSE;
        }
        const BYTE* end = buffer + got;
        const BYTE* p = buffer;
        // Three bytes are read again so that a start code split between two blocks is found; got
        // is at least 4 here, so this still moves ahead.
        LONGLONG next = readPos + got - 3;
        for (;;) {
            const BYTE* code = FindStartCode(p, (LONG)(end - p));
            if (!code)
                break;
            const BYTE* start = code - 3;
            const LONG avail = (LONG)(end - start);
            const LONGLONG packetOffset = readPos + (start - buffer);
            if (*code != idByte) {
                if (!IsSkippedByLength(*code)) {
                    p = start + 4;
                    continue;
                }
                const LONG length = SkipPESPacket(start, avail, packetOffset, &next);
                if (length == 0)
                    break;
                p = start + length;
                continue;
            }
            const BYTE* cursor = start;
            LONG left = avail;
            PacketInfo info;
            LONG pesLength = 0;
            int r =
                m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, readPos + got, &info, &pesLength, id);
            if (r < 0)
                return r;
            if (r == PACKET_END) {
                pos->offset = readPos + got;
                return SCAN_DATA_END;
            }
            if (r != PACKET_READY) {
                TracePrintf("\nGetNextIOffsetFast: Error in ReadAndParsePSPacketInfo! (Program stream)");
                p = start + 4;
                continue;
            }
            // Streams that share an id, such as several substreams, are told apart here; a
            // substream of -1 accepts each packet of the id.
            if (info.PID == id && (substream == -1 || info.substreamId == substream)) {
                if (!HasPTS(info)) {
                    // For streams other than audio and video a packet without a timestamp ends the
                    // search, since it gives no time to seek to. Audio and video go on to the next
                    // packet.
                    if (!IsAudioOrVideoClass(pin->GetMediaClass()))
                        return S_FALSE;
                } else {
                    pos->pts = info.PTS;
                    LONGLONG pts = info.PTS;
                    int k = TestKeyFrame(reader, pin, &info, start, avail, readPos + got, 6 + pesLength, startPTS, TRUE,
                                         &pts);
                    if (k < 0)
                        return k;
                    if (k == KEYFRAME_YES) {
                        pos->offset = packetOffset;
                        pin->AddSyncPoint(pos);
                        return S_OK;
                    }
                }
            }
            if (6 + pesLength > avail) {
                next = packetOffset + 6 + pesLength;
                break;
            }
            p = start + 6 + pesLength;
        }
        // A result other than S_OK marks the last, short block of the input, which has been walked
        // by now.
        if (hr != S_OK) {
            pos->offset = readPos + got;
            return S_FALSE;
        }
        readPos = next > readPos ? next : readPos + got;
    }
}

// Finds the last key frame at or before pos->offset. Windows of size bytes are read from the
// target backward, each is walked forward, and the last packet that qualifies is kept.
// AcceptPrevKeyFrame then settles its time. S_FALSE means the start of the input was reached or a
// read failed.
HRESULT CMpg2TSDmx::GetPrevIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos* pos)
{
    // Each window starts size - 3 bytes before the last one, so size must be well above 3 for the
    // search to move backward.
    if (!reader || !pin || !buffer || size <= 16 || !pos)
        return E_POINTER;
    if (IsElementaryFile()) {
        // Elementary files: the sync points the pin has seen.
        LockedOffsetMap* sync = pin->GetSyncPoints();
        StreamPos before, after;
        if (!sync || !sync->FindBracket(*pos, &before, &after))
            return S_FALSE;
        *pos = before;
        return S_OK;
    }
    if (IsTransportFileType(m_nFileType))
        return GetPrevTSIOffsetFast(reader, pin, buffer, size, pos);
    if (m_nFileType != FILETYPE_PROGRAM)
        return S_FALSE;
    const LONGLONG startPTS = pos->pts;
    const LONGLONG target = pos->offset < 0 ? 0 : pos->offset;
    const BYTE idByte = (BYTE)(pin->GetPID() & 0xFF);
    const DWORD id = 0x100 | idByte;
    const LONG substream = pin->GetSubStreamID();
    LONGLONG total = 0, available = 0;
    // If the length is not known, the window is left unclipped and the read itself decides how
    // much there is.
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr))
        available = MAX_INT64;
    // The first window begins at the target, so that a packet starting exactly there counts. For
    // target 100000 and size 65536 the windows are 100000 to 165536, then 34467 to 100003, then 0
    // to 34470.
    LONGLONG windowEnd = target + size;
    if (windowEnd > available)
        windowEnd = available;
    for (;;) {
        LONGLONG windowStart = windowEnd - size;
        if (windowStart < 0)
            windowStart = 0;
        LONG got = (LONG)(windowEnd - windowStart);
        LONGLONG at = windowStart;
        hr = ReadAtOffset(reader, &at, buffer, &got);
        if (FAILED(hr) || got < 4)
            return S_FALSE;
        // The key frame nearest before the target in this window: packets
        // are walked forward and the last one that qualifies is kept.
        bool found = false;
        StreamPos candidate = {INVALIDPTS, INVALIDPTS};
        const BYTE* end = buffer + got;
        const BYTE* p = buffer;
        for (;;) {
            const BYTE* code = FindStartCode(p, (LONG)(end - p));
            if (!code)
                break;
            const BYTE* start = code - 3;
            const LONG avail = (LONG)(end - start);
            const LONGLONG packetOffset = windowStart + (start - buffer);
            if (packetOffset > target)
                break;
            if (*code != idByte) {
                if (!IsSkippedByLength(*code)) {
                    p = start + 4;
                    continue;
                }
                // The place to resume is not used: bytes behind this window were covered by the
                // previous one or lie past the target.
                LONGLONG resume = 0;
                const LONG length = SkipPESPacket(start, avail, packetOffset, &resume);
                if (length == 0)
                    break;
                p = start + length;
                continue;
            }
            const BYTE* cursor = start;
            LONG left = avail;
            PacketInfo info;
            LONG pesLength = 0;
            int r = m_PacketParser.ReadAndParsePSPacketInfo(&cursor, &left, reader, windowStart + got, &info,
                                                            &pesLength, id);
            if (r < 0)
                return r;
            if (r == PACKET_END)
                break;
            if (r != PACKET_READY) {
                p = start + 4;
                continue;
            }
            if (info.PID == id && (substream == -1 || info.substreamId == substream)) {
                // A packet without a timestamp is passed on as unset, so it can qualify as a true
                // key frame but not through the give-up distance.
                LONGLONG pts = HasPTS(info) ? info.PTS : INVALIDPTS;
                int k = TestKeyFrame(reader, pin, &info, start, avail, windowStart + got, 6 + pesLength, startPTS,
                                     FALSE, &pts);
                if (k < 0)
                    return k;
                // The test above looks at the first picture-level start code
                // only. A key picture may begin after another picture in the
                // same packet; its sample is then a sync point timed with the
                // packet's timestamp, so the packet is a key packet of that
                // time. Without a timestamp the packet is left to the test.
                if (k == KEYFRAME_NO && HasPTS(info) && pin->GetMediaClass() == PIN_CLASS_VIDEO) {
                    k = TestSyncPointInPacket(reader, pin, start, avail, packetOffset, 6 + pesLength);
                    if (k < 0)
                        return k;
                }
                if (k == KEYFRAME_YES) {
                    found = true;
                    // A later hit replaces an earlier one, which leaves the one nearest to the
                    // target.
                    candidate = {HasPTS(info) ? info.PTS : INVALIDPTS, packetOffset};
                }
            }
            if (6 + pesLength > avail)
                break;
            p = start + 6 + pesLength;
        }
        if (found)
            return AcceptPrevKeyFrame(reader, pin, buffer, size, candidate, pos);
        if (windowStart == 0)
            return S_FALSE;
        // Windows overlap by 3 bytes, so that no start code is split.
        windowEnd = windowStart + 3;
    }
}

// Settles the time of a key packet found by the backward search and writes it to pos. The time of
// the key picture itself comes first, then the packet's own timestamp, then an earlier one of the
// same pin. The offset stays that of the packet.
HRESULT CMpg2TSDmx::AcceptPrevKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                       StreamPos candidate, StreamPos* pos)
{
    // Where the pin cuts access units, the key picture's own time.
    LONGLONG keyTime = INVALIDPTS;
    HRESULT hr = GetKeyPictureTime(reader, pin, candidate.offset, &keyTime);
    if (FAILED(hr))
        return hr;
    if (hr == S_OK)
        candidate.pts = keyTime;
    bool known = IsValueSet(candidate.pts);
    if (!known) {
        StreamPos before;
        // The buffer can be reused because the walk over its window is finished. The pin variant
        // is used, so the known end of the input is not touched.
        if (GetPrevPTSForPin(reader, pin, buffer, size, candidate.offset + 1, &before) == S_OK) {
            candidate.pts = before.pts;
            known = true;
        }
    }
    *pos = candidate;
    // A position without a time is still returned with S_OK, but it is not recorded as a sync
    // point.
    if (known)
        pin->AddSyncPoint(pos);
    return S_OK;
}

// Releases the state kept between scans for the last timestamp and puts its bookkeeping back to
// start values, under the lock that guards it. Pointers are cleared after deletion, so a repeated
// call does no harm.
void CMpg2TSDmx::FreePTSSearchArrays()
{
    CAutoLock lock(&m_csLastPos);
    delete[] m_LastPTSSearch.entries;
    m_LastPTSSearch.entries = nullptr;
    m_LastPTSSearch.count = 0;
    m_LastPTSSearch.remaining = 0;
    m_bLastPTSSearchAllocated = FALSE;
    m_nLastAvailableData = 0;
    m_nLastScanWindow = 10000;
    m_nMinScanWindow = 0;
    // -1 cannot be a real byte offset, so it differs from a find or check at position 0.
    m_nLastFoundOffset = -1;
    m_nLastOffsetChecked = -1;
    delete[] m_pScanBuffer;
    m_pScanBuffer = nullptr;
    m_nScanBufferSize = 0;
}
