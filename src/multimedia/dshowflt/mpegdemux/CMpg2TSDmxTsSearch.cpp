// The timestamp searches over transport streams: the forward and backward
// scans, the key-frame walks and the end-of-input walk, packet by packet.
#include "CMpg2TSDmx.h"
#include "FileDetection.h"
#include "PTSIntervalHelpers.h"
#include "SearchConstants.h"
#include "TSPacketWalker.h"
#include "Trace.h"
#include "TraceText.h"

#include <new>

namespace {

// The entry a parsed packet belongs to, looked up by PID and, for an entry
// with a substream, by the packet's substream; null for a packet without a
// PES header or of no entry.
PTSSearchEntry* EntryOfPacket(const PTSSearchArray& array, const PacketInfo& info)
{
    if (!info.PESHeaderPresent)
        return nullptr;
    PTSSearchEntry* e = FindPTSSearchEntry(array, (int)info.PID, -1);
    if (!e || e->substream == -1)
        return e;
    return FindPTSSearchEntry(array, (int)info.PID, info.substreamId);
}

// A scan meets a packet: its entry closes with the packet's timestamp, or,
// for a pin that is neither video nor audio, without one at noPTSPos. TRUE
// when remaining reached 0.
BOOL ApplyScannedPacket(PTSSearchArray* array, const PacketInfo& info, LONGLONG packetOffset, LONG packetSize,
                        const StreamPos& noPTSPos)
{
    PTSSearchEntry* e = EntryOfPacket(*array, info);
    if (!e || !e->open)
        return FALSE;
    if (HasPTS(info))
        ClosePTSSearchEntry(*array, e, {info.PTS, packetOffset}, packetSize);
    else if (!IsAudioOrVideoClass(e->mediaClass))
        ClosePTSSearchEntry(*array, e, noPTSPos, PTS_SEARCH_NO_PACKET);
    return array->remaining <= 0;
}

// Windows of the backward walks: whole packets, so that every window begins
// and ends at a packet boundary of a stream whose packets start at offset 0.
struct PacketWindows
{
    LONG packet;  // packet size
    LONG span;    // bytes of a window
    LONGLONG AlignDown(LONGLONG offset) const { return offset / packet * packet; }
};

PacketWindows WindowsFor(int fileType, LONG size)
{
    PacketWindows w;
    w.packet = TransportPacketSize(fileType);
    w.span = size / w.packet * w.packet;
    return w;
}

// Walks the packets of a scan to the walker's end: S_OK when remaining
// reached 0, WALK_END when the packets ran out, or a parse failure.
int WalkScannedPackets(TSPacketWalker& walker, PTSSearchArray* array, LONG packetSize, const StreamPos& noPTSPos)
{
    for (;;) {
        PacketInfo info;
        int r = walker.Next(&info);
        if (r < 0 || r == WALK_END)
            return r;
        if (r == WALK_PACKET && ApplyScannedPacket(array, info, walker.PacketOffset(), packetSize, noPTSPos))
            return S_OK;
    }
}

}  // namespace

int CMpg2TSDmx::ScanTSForward(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG* pos, LONGLONG limitOffset,
                              PTSSearchArray* array, const StreamPos& noPTSPos, HRESULT* hrRead)
{
    TSPacketWalker walker(&m_PacketParser, reader, buffer, size);
    walker.Start(*pos, limitOffset);
    int r = WalkScannedPackets(walker, array, TransportPacketSize(m_nFileType), noPTSPos);
    if (r != WALK_END)
        return r;
    *pos = walker.ReadPosition();
    *hrRead = walker.ReadResult();
    return SCAN_BUFFER_DONE;
}

HRESULT CMpg2TSDmx::GetPrevTSPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset,
                                  LONGLONG lowerBound, const StreamPos& noPTSPos, PTSSearchArray* array)
{
    const PacketWindows windows = WindowsFor(m_nFileType, size);
    if (windows.span <= 0)
        return E_INVALIDARG;
    LONGLONG end = windows.AlignDown(offset);
    while (end > 0) {
        const LONGLONG start = end > windows.span ? end - windows.span : 0;
        TSPacketWalker walker(&m_PacketParser, reader, buffer, (LONG)(end - start));
        walker.Start(start, end);
        int r = WalkScannedPackets(walker, array, windows.packet, noPTSPos);
        if (r < 0)
            return r;
        if (r == S_OK)
            return AnyPTSSearchEntryFound(*array) ? S_OK : static_cast<HRESULT>(SCAN_DATA_END);
        const HRESULT hr = walker.ReadResult();
        if (FAILED(hr))
            return IsEndOfInput(hr) ? S_FALSE : hr;
        if (start <= lowerBound)
            return S_FALSE;
        end = start;
    }
    return S_FALSE;
}

HRESULT CMpg2TSDmx::GetNextTSIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                         StreamPos* pos)
{
    const LONGLONG startPTS = pos->pts;
    const LONG pid = pin->GetPID();
    const LONG substream = pin->GetSubStreamID();
    TSPacketWalker walker(&m_PacketParser, reader, buffer, size);
    walker.Start(pos->offset, MAX_INT64);
    for (;;) {
        PacketInfo info;
        int r = walker.Next(&info);
        if (r < 0)
            return r;
        if (r == WALK_END) {
            pos->offset = walker.ReadPosition();
            return S_FALSE;
        }
        if (r == WALK_INVALID) {
            TracePrintf("\nGetNextIOffsetFast: Error in ParsePacketInfo!");
            continue;
        }
        if ((LONG)info.PID != pid || !info.PESHeaderPresent || (substream != -1 && info.substreamId != substream))
            continue;
        if (!HasPTS(info)) {
            if (!IsAudioOrVideoClass(pin->GetMediaClass()))
                return S_FALSE;
            continue;
        }
        pos->pts = info.PTS;
        LONGLONG pts = info.PTS;
        int k = TestKeyFrame(reader, pin, &info, walker.PacketData(), walker.Held(), walker.HeldEnd(), TS_PACKET_SIZE,
                             startPTS, TRUE, &pts);
        if (k < 0)
            return k;
        if (k == KEYFRAME_YES) {
            pos->offset = walker.PacketOffset();
            pin->AddSyncPoint(pos);
            return S_OK;
        }
    }
}

HRESULT CMpg2TSDmx::GetPrevTSIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                         StreamPos* pos)
{
    const PacketWindows windows = WindowsFor(m_nFileType, size);
    if (windows.span <= 0)
        return E_INVALIDARG;
    const LONGLONG startPTS = pos->pts;
    const LONGLONG target = pos->offset < 0 ? 0 : pos->offset;
    const LONG pid = pin->GetPID();
    const LONG substream = pin->GetSubStreamID();
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)))
        available = MAX_INT64;
    // The first window holds the packet that starts at the target.
    LONGLONG end = windows.AlignDown(target) + windows.packet;
    if (end > windows.AlignDown(available))
        end = windows.AlignDown(available);
    while (end > 0) {
        const LONGLONG start = end > windows.span ? end - windows.span : 0;
        TSPacketWalker walker(&m_PacketParser, reader, buffer, (LONG)(end - start));
        walker.Start(start, end);
        // The key frame nearest before the target in this window: packets
        // are walked forward and the last one that qualifies is kept.
        bool found = false;
        StreamPos candidate = {INVALIDPTS, INVALIDPTS};
        for (;;) {
            PacketInfo info;
            int r = walker.Next(&info);
            if (r < 0)
                return r;
            if (r == WALK_END || walker.PacketOffset() > target)
                break;
            if (r != WALK_PACKET || (LONG)info.PID != pid || !info.PESHeaderPresent ||
                (substream != -1 && info.substreamId != substream))
                continue;
            LONGLONG pts = HasPTS(info) ? info.PTS : INVALIDPTS;
            int k = TestKeyFrame(reader, pin, &info, walker.PacketData(), walker.Held(), walker.HeldEnd(),
                                 TS_PACKET_SIZE, startPTS, FALSE, &pts);
            if (k < 0)
                return k;
            if (k == KEYFRAME_YES) {
                found = true;
                candidate = {HasPTS(info) ? info.PTS : INVALIDPTS, walker.PacketOffset()};
            }
        }
        if (found)
            return AcceptPrevKeyFrame(reader, pin, buffer, size, candidate, pos);
        if (FAILED(walker.ReadResult()))
            return S_FALSE;
        end = start;
    }
    return S_FALSE;
}

// The end of a transport stream: windows of whole packets step back from the
// available end; within a window the packets are walked forward. Per entry
// the rules of the program-stream walk hold, and a timestamp far above the
// entry's maximum in a packet before it belongs to the part before a jump
// back: the maximum found after the jump is the end, and the search ends.
HRESULT CMpg2TSDmx::GetLastTSPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size,
                                 PTSSearchArray* array)
{
    const PacketWindows windows = WindowsFor(m_nFileType, size);
    if (windows.span <= 0)
        return E_INVALIDARG;
    LONGLONG* windowMin = new (std::nothrow) LONGLONG[array->count];
    if (!windowMin)
        return E_OUTOFMEMORY;
    const LONGLONG maxFrameDuration = m_nMaxFrameDuration.load();
    HRESULT result = S_FALSE;
    LONGLONG end = windows.AlignDown(available);
    bool done = false;
    while (!done && end > 0) {
        const LONGLONG start = end > windows.span ? end - windows.span : 0;
        for (int i = 0; i < array->count; ++i)
            windowMin[i] = MAX_INT64;
        TSPacketWalker walker(&m_PacketParser, reader, buffer, (LONG)(end - start));
        walker.Start(start, end);
        for (;;) {
            PacketInfo info;
            int r = walker.Next(&info);
            if (r < 0) {
                result = r;
                done = true;
                break;
            }
            if (r == WALK_END)
                break;
            PTSSearchEntry* e = r == WALK_PACKET ? EntryOfPacket(*array, info) : nullptr;
            if (!e || !e->open)
                continue;
            const LONGLONG at = walker.PacketOffset();
            if (HasPTS(info) && IsValueSet(e->maxPos.pts) && at < e->maxPos.offset &&
                info.PTS > e->maxPos.pts + LAST_PTS_JUMP_TICKS) {
                TracePrintf("\n%03X : GetLastPTS: maxPos=%s, packetInfo.pos=(%s,%s). Assume discontinuity and abort "
                            "search!",
                            (unsigned)info.PID, FormatStreamPos(&e->maxPos), PTSText(info.PTS), Int64Text(at));
                ClosePTSSearchEntry(*array, e, e->found, e->packetSize);
                result = S_OK;
                done = true;
                break;
            }
            if (ApplyLastPTSPacket(array, e, info, at, &windowMin[e - array->entries])) {
                result = S_OK;
                done = true;
                break;
            }
        }
        if (done)
            break;
        if (FAILED(walker.ReadResult())) {
            result = walker.ReadResult();
            break;
        }
        if (!CloseFinishedLastPTSEntries(*array, windowMin, maxFrameDuration) || array->remaining <= 0) {
            result = S_OK;
            break;
        }
        if (available - start >= LAST_PTS_SCAN_LIMIT)
            break;
        end = start;
    }
    delete[] windowMin;
    return result;
}
