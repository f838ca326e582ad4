// The open's map of the input's timeline: where the timestamps of a program
// stream jump (joined recordings, splices) or wrap at 2^33, so that the PTS
// interval list holds one interval per continuous part before playback
// begins. The reported duration, every sample's stream time and the seeks
// into later parts all come from that list, which owns the rules for wraps
// and stream time (CPTSIntervalList.h).
#include "CMpg2TSDmx.h"
#include "CPSPackReader.h"
#include "FileDetection.h"
#include "PTSSearchArray.h"
#include "PTSIntervalHelpers.h"
#include "Trace.h"
#include "TraceText.h"
#include <algorithm>
#include <new>
#include <vector>

namespace {

// Probes spread evenly over the input: one per this many bytes, within the
// bounds below.
const LONGLONG PROBE_SPACING_BYTES = 1024 * 1024;
const int MIN_PROBES = 4;
const int MAX_PROBES = 64;
// A stretch this short that does not look continuous is walked packet by
// packet instead of being halved again.
const LONGLONG WALK_SPAN_BYTES = 512 * 1024;
// The walks at the start, the end and around a jump look this long (1.5 s)
// on either side: the streams of a program stream are interleaved within
// about a second of each other.
const LONGLONG BORDER_SPAN_TICKS = 135000;
const LONGLONG MIN_BORDER_SPAN_BYTES = 64 * 1024;
const LONGLONG MAX_BORDER_SPAN_BYTES = 8 * 1024 * 1024;
// The frames of the last packets reach at most this far (0.5 s) past their
// timestamps.
const LONGLONG MAX_END_REACH_TICKS = 45000;
// Walks read in blocks of this size.
const LONG WALK_READ_BYTES = 64 * 1024;
// Probes and walks the whole map may spend (a file with many jumps still
// opens in bounded time; what is not mapped is learnt while playing).
const int MAX_MAP_STEPS = 400;
// Timestamps of one stream that go back by more than this (0.5 s) or forward
// by more than CLOSE_PTS_TICKS (2 s) from the stream's previous one jump; a
// smaller step back is picture reordering.
const LONGLONG BACK_STEP_TICKS = 45000;
// A stretch is continuous when its timestamps advance by at least a quarter
// and at most four times what its bytes take at the input's typical rate,
// give or take 2 s.
const LONGLONG RATE_FACTOR = 4;
// The header bytes of a packet that a walk parses.
const LONG WALK_HEADER_BYTES = 512;

}  // namespace

struct CMpg2TSDmx::TimelineBorder
{
    StreamPos lastBefore;  // the largest timestamp before the border, with the offset of its packet
    StreamPos firstAfter;  // the smallest timestamp after it, with the offset of the first packet after it
    LONGLONG beforeEnd;    // the last packet of the part before (it may lie after firstAfter.offset)
};

struct CMpg2TSDmx::TimelineMap
{
    MpegStreamReader* reader;
    IDmxOutputPin* pin;  // the main pin, whose timestamps the probes take
    BYTE* buffer;
    LONG size;
    LONGLONG available;
    double ticksPerByte;  // typical rate of the input
    LONGLONG borderSpan;  // bytes the walks around a border look on either side
    int steps;            // probes and walks spent
    std::vector<TimelineBorder> borders;
};

HRESULT CMpg2TSDmx::ProbeTimeline(TimelineMap* map, LONGLONG offset, LONGLONG end, StreamPos* out)
{
    ++map->steps;
    const StreamPos limit = {MAX_INT64, end};
    StreamPos latest;
    HRESULT hr = ScanNextPTS(map->reader, map->buffer, map->size, offset, &limit, map->pin, out, &latest);
    if (hr == S_OK && (!IsValueSet(out->pts) || !IsValueSet(out->offset) || out->offset >= end))
        hr = S_FALSE;
    return hr;
}

BOOL CMpg2TSDmx::LooksContinuous(const TimelineMap* map, const StreamPos& a, const StreamPos& b)
{
    const LONGLONG d = b.pts - a.pts;
    if (d < -BACK_STEP_TICKS)
        return FALSE;
    if (map->ticksPerByte <= 0)
        return d <= CLOSE_PTS_TICKS;
    const double expected = (double)(b.offset - a.offset) * map->ticksPerByte;
    return (double)d <= expected * RATE_FACTOR + CLOSE_PTS_TICKS &&
           (double)d >= expected / RATE_FACTOR - CLOSE_PTS_TICKS;
}

// Walks the packets in [from, to) in file order: callback gets each PES
// packet of a pin (and of private stream 1), with or without a timestamp,
// until it answers false. Returns S_OK, or a failure of the reads.
template <typename F> HRESULT CMpg2TSDmx::WalkTimestamps(TimelineMap* map, LONGLONG from, LONGLONG to, F callback)
{
    ++map->steps;
    const LONG capacity = WALK_READ_BYTES + WALK_HEADER_BYTES;
    BYTE* window = new (std::nothrow) BYTE[capacity];
    if (!window)
        return E_OUTOFMEMORY;
    CPSPackReader walker(map->reader, window, capacity);
    // The headers of the last packets before to are read whole.
    walker.SetEnd(map->available);
    HRESULT result = S_OK;
    if (walker.ResyncToPacketFrom(from) == 0) {
        // A walk that starts on a packet takes that packet first.
        bool onPacket = walker.GetPacketOffset() >= 0;
        for (;;) {
            BYTE id = 0;
            if (onPacket) {
                const BYTE* code = nullptr;
                LONG got = 0;
                if (walker.GetData(walker.GetPacketOffset(), 4, &code, &got) != 0 || got < 4)
                    break;
                id = code[3];
                onPacket = false;
            } else {
                int n = walker.NextPacket(&id);
                if (n < 0)
                    result = n;
                if (n != 0)
                    break;
            }
            if (id == 0xBA)
                continue;
            const LONGLONG at = walker.GetPacketOffset();
            if (at >= to)
                break;
            const DWORD code = 0x100 | id;
            if (id != 0xBD && !FindPinByPID((LONG)code))
                continue;
            const BYTE* data = nullptr;
            LONG count = 0;
            if (walker.GetData(at, WALK_HEADER_BYTES, &data, &count) != 0 || count < 6)
                continue;
            PacketInfo info;
            int r = m_PacketParser.ParsePSPacket(&info, data, count, at, code);
            if (r < 0) {
                result = r;
                break;
            }
            if (r == 1)
                break;
            if (r != 0) {
                if (walker.Resync() != 0)
                    break;
                continue;
            }
            if (!callback(info, at))
                break;
        }
    }
    delete[] window;
    return result;
}

namespace {

DWORD TrackCode(const PacketInfo& info)
{
    return info.substreamId >= 0 ? (info.PID << 8) | (DWORD)info.substreamId : info.PID;
}

bool IsVideoCode(DWORD code)
{
    return code >= 0x1E0 && code <= 0x1EF;
}

// One stream's timestamps in a walk: the jumps between consecutive ones, and
// how far its data reaches in time (the frames of a packet after its
// timestamp, and packets without one, count at the stream's own rate).
struct StreamTrack
{
    DWORD code;
    LONGLONG pts;         // the previous timestamp
    LONGLONG maxPTS;      // the largest since the last jump (modulo 2^33)
    LONGLONG bytes;       // payload from the packet with pts on
    double ticksPerByte;  // the stream's rate, 0 until two timestamps told it
    int jumps;            // jumps seen so far in the walk
};

class StreamTracks
{
public:
    // Counts info's payload into its stream; the number of jumps of the
    // stream up to and including info. A stream first met starts with
    // firstJumps and *isNew is set; a packet without a timestamp before its
    // stream's first counts nothing (-1).
    int Add(const PacketInfo& info, int firstJumps = 0, bool* isNew = nullptr)
    {
        const DWORD code = TrackCode(info);
        const LONGLONG payload = info.PES_packet_length;
        StreamTrack* t = Find(code);
        if (isNew)
            *isNew = !t;
        if (!HasPTS(info)) {
            if (!t)
                return -1;
            t->bytes += payload;
            return t->jumps;
        }
        if (!t) {
            m_tracks.push_back({code, info.PTS, info.PTS, payload, 0.0, firstJumps});
            return firstJumps;
        }
        const LONGLONG d = info.PTS - t->pts;
        if (d < -BACK_STEP_TICKS || d > CLOSE_PTS_TICKS) {
            ++t->jumps;
            t->maxPTS = info.PTS;
            t->ticksPerByte = 0;
        } else {
            if (d > 0 && t->bytes > 0)
                t->ticksPerByte = (double)d / (double)t->bytes;
            if (PTSWrapDelta(info.PTS, t->maxPTS) > 0)
                t->maxPTS = info.PTS;
        }
        t->pts = info.PTS;
        t->bytes = payload;
        return t->jumps;
    }

    // How far in time the frames of the streams reach since their last
    // jump: for video the largest timestamp (the last frame to start); for
    // audio the last timestamp and the payload after it (the frames of a
    // packet after its timestamp start later), less the last frame itself.
    // timing(code, &frameTicks, &bytesPerSecond) tells a stream's format;
    // without it the stream's own rate counts and the end of the data.
    // INVALIDPTS without any.
    template <typename G> LONGLONG Reach(G timing) const
    {
        LONGLONG reach = INVALIDPTS;
        for (const StreamTrack& t : m_tracks) {
            LONGLONG end = t.maxPTS;
            if (!IsVideoCode(t.code) && t.bytes > 0) {
                LONGLONG frameTicks = 0;
                LONG bytesPerSecond = 0;
                double ticksPerByte = t.ticksPerByte;
                if (timing(t.code, &frameTicks, &bytesPerSecond) && bytesPerSecond > 0)
                    ticksPerByte = 90000.0 / (double)bytesPerSecond;
                const LONGLONG after = t.pts + (LONGLONG)((double)t.bytes * ticksPerByte) - frameTicks;
                if (ticksPerByte > 0 && PTSWrapDelta(after, end) > 0)
                    end = after;
            }
            if (!IsValueSet(reach) || PTSWrapDelta(end, reach) > 0)
                reach = end;
        }
        return reach;
    }

private:
    StreamTrack* Find(DWORD code)
    {
        for (StreamTrack& t : m_tracks)
            if (t.code == code)
                return &t;
        return nullptr;
    }

    std::vector<StreamTrack> m_tracks;
};

}  // namespace

HRESULT CMpg2TSDmx::FindTimelineBorder(TimelineMap* map, const StreamPos& a, const StreamPos& b, TimelineBorder* border)
{
    // The first packet whose timestamp jumps from its own stream's previous
    // one marks the border.
    StreamTracks scan;
    LONGLONG borderOffset = INVALIDPTS;
    HRESULT hr = WalkTimestamps(map, a.offset, b.offset + 1, [&](const PacketInfo& info, LONGLONG at) {
        if (scan.Add(info) < 1)
            return true;
        borderOffset = at;
        return false;
    });
    if (FAILED(hr))
        return hr;
    if (!IsValueSet(borderOffset))
        return S_FALSE;

    // Around the border the packets of the streams interleave (a wrap is no
    // clean cut): a packet belongs to the part after once its own stream has
    // jumped; a stream first met in the walk goes by its packet's side of the
    // border. The part before ends where its data reaches, the part after
    // starts at its smallest timestamp and its first packet.
    StreamTracks before, tracks;
    bool haveBefore = false, haveAfter = false;
    border->beforeEnd = INVALIDPTS;
    const LONGLONG from = borderOffset - map->borderSpan > a.offset ? borderOffset - map->borderSpan : a.offset;
    hr = WalkTimestamps(map, from, borderOffset + map->borderSpan, [&](const PacketInfo& info, LONGLONG at) {
        const int jumps = tracks.Add(info, at >= borderOffset ? 1 : 0);
        if (jumps > 1 || jumps < 0)
            return true;
        const bool isAfter = jumps == 1;
        if (!isAfter) {
            before.Add(info);
            if (!haveBefore || at > border->beforeEnd)
                border->beforeEnd = at;
            haveBefore = true;
        } else if (HasPTS(info)) {
            if (!haveAfter || PTSWrapDelta(info.PTS, border->firstAfter.pts) < 0)
                border->firstAfter.pts = info.PTS;
            if (!haveAfter || at < border->firstAfter.offset)
                border->firstAfter.offset = at;
            haveAfter = true;
        }
        return true;
    });
    if (FAILED(hr))
        return hr;
    // Between parts the end of the data counts: the part after starts past it.
    const LONGLONG reach = before.Reach([](DWORD, LONGLONG*, LONG*) { return FALSE; });
    if (!haveBefore || !haveAfter || !IsValueSet(reach))
        return S_FALSE;
    border->lastBefore = {reach, border->beforeEnd};
    if (border->lastBefore.offset >= border->firstAfter.offset)
        border->lastBefore.offset = border->firstAfter.offset - 1;
    TracePrintf("\nCMpg2TSDmx::FindTimelineBorder: the part ending at %s is followed by the part starting at %s",
                FormatStreamPos(&border->lastBefore), FormatStreamPos(&border->firstAfter));
    return S_OK;
}

HRESULT CMpg2TSDmx::FindTimelineStart(TimelineMap* map, StreamPos* start)
{
    // The start of the input: the smallest timestamp of any stream before
    // the first jump, and the first packet with one.
    StreamTracks tracks;
    bool found = false;
    HRESULT hr =
        WalkTimestamps(map, start->offset, start->offset + map->borderSpan, [&](const PacketInfo& info, LONGLONG) {
            if (tracks.Add(info) != 0 || !HasPTS(info))
                return true;
            if (!found || PTSWrapDelta(info.PTS, start->pts) < 0)
                start->pts = info.PTS;
            found = true;
            return true;
        });
    return FAILED(hr) ? hr : (found ? S_OK : S_FALSE);
}

HRESULT CMpg2TSDmx::FindTimelineEnd(TimelineMap* map, const StreamPos& last, LONGLONG partStart, LONGLONG* reach)
{
    // The end of the input: where the data of the last part reaches.
    StreamTracks tracks;
    const LONGLONG from = last.offset - map->borderSpan > partStart ? last.offset - map->borderSpan : partStart;
    HRESULT hr = WalkTimestamps(map, from, map->available, [&](const PacketInfo& info, LONGLONG) {
        tracks.Add(info);
        return true;
    });
    if (FAILED(hr))
        return hr;
    *reach = tracks.Reach([this](DWORD code, LONGLONG* frameTicks, LONG* bytesPerSecond) {
        IDmxOutputPin* pin =
            code > 0xFFFF ? FindPinBySubStreamID((LONG)(code >> 8), (LONG)(code & 0xFF)) : FindPinByPID((LONG)code);
        return pin ? pin->GetAudioTiming(frameTicks, bytesPerSecond) : FALSE;
    });
    return IsValueSet(*reach) ? S_OK : S_FALSE;
}

HRESULT CMpg2TSDmx::MapTimelineStretch(TimelineMap* map, const StreamPos& a, const StreamPos& b)
{
    if (b.offset <= a.offset || map->steps >= MAX_MAP_STEPS || LooksContinuous(map, a, b))
        return S_OK;
    if (b.offset - a.offset > WALK_SPAN_BYTES) {
        StreamPos m;
        HRESULT hr = ProbeTimeline(map, a.offset + (b.offset - a.offset) / 2, b.offset, &m);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK && m.offset > a.offset) {
            hr = MapTimelineStretch(map, a, m);
            if (SUCCEEDED(hr))
                hr = MapTimelineStretch(map, m, b);
            return hr;
        }
    }
    TimelineBorder border;
    HRESULT hr = FindTimelineBorder(map, a, b, &border);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    map->borders.push_back(border);
    // More borders may follow in the rest of the stretch, after the last
    // packet of the part before.
    StreamPos rest = border.firstAfter;
    if (border.beforeEnd >= rest.offset)
        rest.offset = border.beforeEnd + 1;
    return rest.offset > a.offset ? MapTimelineStretch(map, rest, b) : S_OK;
}

HRESULT CMpg2TSDmx::MapTimeline(MpegStreamReader* reader, const StreamPos& first, const StreamPos& last)
{
    if (!reader)
        return E_POINTER;
    if (m_nFileType != FILETYPE_PROGRAM || !IsValueSet(first.pts) || !IsValueSet(first.offset) ||
        !IsValueSet(last.pts) || !IsValueSet(last.offset) || last.offset <= first.offset)
        return S_FALSE;
    IDmxOutputPin* pin = GetMainPin();
    if (!pin)
        return S_FALSE;
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr))
        return hr;
    TimelineMap map = {};
    map.reader = reader;
    map.pin = pin;
    map.size = GetScanBufferSize(reader);
    map.available = available;
    CBuffer scan;
    hr = scan.ReserveMore(map.size);
    if (FAILED(hr))
        return hr;
    map.buffer = scan.m_pData;

    // Evenly spread probes of the main stream's timestamps.
    const LONGLONG span = last.offset - first.offset;
    LONGLONG count = span / PROBE_SPACING_BYTES;
    count = count < MIN_PROBES ? MIN_PROBES : (count > MAX_PROBES ? MAX_PROBES : count);
    std::vector<StreamPos> probes;
    probes.push_back(first);
    for (LONGLONG k = 1; k < count; ++k) {
        StreamPos p;
        hr = ProbeTimeline(&map, first.offset + span * k / count, last.offset, &p);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK && p.offset > probes.back().offset)
            probes.push_back(p);
    }
    probes.push_back(last);

    // The input's typical rate: the median of the stretches that advance.
    std::vector<double> rates;
    for (size_t i = 0; i + 1 < probes.size(); ++i) {
        const LONGLONG d = probes[i + 1].pts - probes[i].pts;
        const LONGLONG bytes = probes[i + 1].offset - probes[i].offset;
        if (d > 0 && d < PTS_WRAP_TICKS / 2 && bytes > 0)
            rates.push_back((double)d / (double)bytes);
    }
    if (!rates.empty()) {
        std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
        map.ticksPerByte = rates[rates.size() / 2];
    }

    map.borderSpan = MIN_BORDER_SPAN_BYTES;
    if (map.ticksPerByte > 0) {
        const double bytes = (double)BORDER_SPAN_TICKS / map.ticksPerByte;
        map.borderSpan = bytes > (double)MAX_BORDER_SPAN_BYTES
                             ? MAX_BORDER_SPAN_BYTES
                             : (bytes < (double)MIN_BORDER_SPAN_BYTES ? MIN_BORDER_SPAN_BYTES : (LONGLONG)bytes);
    }

    for (size_t i = 0; i + 1 < probes.size(); ++i) {
        hr = MapTimelineStretch(&map, probes[i], probes[i + 1]);
        if (FAILED(hr))
            return hr;
    }
    TracePrintf("\nCMpg2TSDmx::MapTimeline: %d parts after %d probes and walks", (int)map.borders.size() + 1,
                map.steps);

    // One interval per part, chained in stream time from the first.
    std::sort(map.borders.begin(), map.borders.end(), [](const TimelineBorder& x, const TimelineBorder& y) {
        return x.firstAfter.offset < y.firstAfter.offset;
    });
    std::vector<CPTSIntervalList::Part> parts;
    StreamPos start = first;
    hr = FindTimelineStart(&map, &start);
    if (FAILED(hr))
        return hr;
    for (const TimelineBorder& border : map.borders) {
        if (border.firstAfter.offset <= start.offset)
            continue;
        parts.push_back({start, border.lastBefore});
        start = border.firstAfter;
    }
    // The last part ends at its last timestamp; its last frames reach
    // further.
    parts.push_back({start, last});
    LONGLONG reach = INVALIDPTS;
    hr = FindTimelineEnd(&map, last, start.offset, &reach);
    if (FAILED(hr))
        return hr;
    hr = m_IntervalList.SetParts(parts.data(), (int)parts.size());
    // An input that grows has no last frames yet.
    if (SUCCEEDED(hr) && IsValueSet(reach) && !IsReaderGrowing(reader)) {
        const LONGLONG extra = PTSWrapDelta(reach, last.pts);
        if (extra > 0 && PTSWrapDelta(reach, start.pts) > 0)
            m_IntervalList.SetEndReach(extra < MAX_END_REACH_TICKS ? extra : MAX_END_REACH_TICKS);
    }
    return hr;
}
