// The one-pin timestamp searches (key-frame walks through a buffer of their
// own, bisections over one pin's timestamps followed by a key-frame walk),
// the step over one PES packet, the time of a key picture, and the search
// for a timestamp jump.
#include "CMpg2TSDmx.h"
#include "CAccessUnitAssembler.h"
#include "CPESBuffer.h"
#include "FrameOrder.h"
#include "PTSIntervalHelpers.h"
#include "SearchConstants.h"
#include "Trace.h"
#include "TraceText.h"

// Bytes 4 and 5 hold, high byte first, the number of bytes after the 6-byte start of a PES packet.
// A packet that lies whole within avail gives its length, and resume stays untouched. Otherwise
// the result is 0 and resume says where to go on: at the packet itself while its length can't be
// read yet, at its end once it can. With bytes 0x07 0xE8 the length is 6 + 2000 = 2006; at
// packetOffset 5000 with 1000 bytes available, resume becomes 7006.
LONG CMpg2TSDmx::SkipPESPacket(const BYTE* packet, LONG avail, LONGLONG packetOffset, LONGLONG* resume)
{
    if (!packet || avail < 6) {
        if (resume)
            *resume = packetOffset;
        return 0;
    }
    const LONG length = 6 + (((LONG)packet[4] << 8) | packet[5]);
    if (length > avail) {
        if (resume)
            *resume = packetOffset + length;
        return 0;
    }
    return length;
}

// pos goes in as the place to start from and comes back as the result. The scan buffer lives on
// this call's stack, so the walk touches no buffer shared with other searches.
HRESULT CMpg2TSDmx::GetNextIOffset(MpegStreamReader* reader, IDmxOutputPin* pin, StreamPos* pos)
{
    BYTE buffer[SMALL_SCAN_SIZE];
    return GetNextIOffsetFast(reader, pin, buffer, SMALL_SCAN_SIZE, pos);
}

HRESULT CMpg2TSDmx::GetPrevIOffset(MpegStreamReader* reader, IDmxOutputPin* pin, StreamPos* pos)
{
    BYTE buffer[SMALL_SCAN_SIZE];
    return GetPrevIOffsetFast(reader, pin, buffer, SMALL_SCAN_SIZE, pos);
}

// Looks for the pin's last timestamp at or before targetPTS between low and high. S_OK gives a
// position really read from the stream; if even the first timestamp lies after the target, that
// first one is the answer. S_FALSE means that the range holds no timestamp for the pin. With
// S_FALSE, and with a failure after the argument check, out holds low.
HRESULT CMpg2TSDmx::BisectPinPTS(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                 LONGLONG targetPTS, const StreamPos* low, const StreamPos* high, StreamPos* out)
{
    if (!reader || !pin || !buffer || size <= 0 || !low || !high || !out)
        return E_POINTER;
    *out = *low;
    PTSSearchArray array;
    HRESULT hr = AllocPinSearchArray(&array, pin);
    if (FAILED(hr))
        return hr;
    StreamPos L = *low;
    const StreamPos H = *high;
    hr = GetNextPTS2(reader, buffer, size, L.offset, &H, &array);
    PTSSearchEntry* e = hr == S_OK ? FirstFoundPTSSearchEntry(array) : nullptr;
    // SCAN_DATA_END is an ordinary end of the range, so it counts as "no timestamp" and not as a
    // failure.
    if (!e || e->packetSize == PTS_SEARCH_NO_PACKET || !IsValueSet(e->found.pts))
        return hr == S_OK || hr == SCAN_DATA_END ? S_FALSE : hr;
    // From here on L is a timestamp that was found, no longer the caller's bound, and lsize is the
    // size of its packet. Each later step keeps it so, which is why L can be handed out whenever
    // the loop ends.
    L = e->found;
    LONGLONG lsize = e->packetSize;
    ResetPTSSearchArray(array);
    // Probes look below searchEnd: from there up to high the pin has no
    // timestamp at or before the target.
    LONGLONG searchEnd = H.offset;
    // The loop ends when L reaches the target, when no room is left between the end of L's packet
    // and searchEnd, or after MAX_SEARCH_PROBES. With L at 0 and searchEnd at 1000000 the probe
    // starts at 500000. A timestamp at 510000 not past the target becomes L, so the next probe
    // starts at 755000; one past the target at 760000 then becomes searchEnd.
    for (int probe = 0; probe < MAX_SEARCH_PROBES && targetPTS > L.pts && L.offset + lsize < searchEnd; ++probe) {
        const LONGLONG at = L.offset + (searchEnd - L.offset) / 2;
        const StreamPos limit = {H.pts, searchEnd};
        hr = GetNextPTS2(reader, buffer, size, at, &limit, &array);
        if (hr != S_OK && hr != SCAN_DATA_END)
            return hr;
        e = FirstFoundPTSSearchEntry(array);
        // A hit at or beyond searchEnd tells nothing new and counts as none. A probe that does not
        // move L therefore lowers searchEnd, either to the hit or to the probe's own start.
        const bool found =
            e && e->packetSize != PTS_SEARCH_NO_PACKET && IsValueSet(e->found.pts) && e->found.offset < searchEnd;
        const StreamPos P = found ? e->found : StreamPos{INVALIDPTS, INVALIDPTS};
        const LONGLONG psize = found ? e->packetSize : 0;
        // The position and packet size are copied out of the entry before the array is reset for
        // the next probe.
        ResetPTSSearchArray(array);
        if (found && P.pts <= targetPTS) {
            L = P;
            lsize = psize;
        } else {
            searchEnd = found ? P.offset : at;
        }
    }
    *out = L;
    return S_OK;
}

// Bisects by timestamp first, because that takes few reads, then walks forward to a key frame. The
// walk starts from the position the bisection left in out and writes its result there too. S_FALSE
// from the bisection ends the search before the walk.
HRESULT CMpg2TSDmx::FindNextIOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                          LONGLONG targetPTS, const StreamPos* low, const StreamPos* high,
                                          StreamPos* out)
{
    HRESULT hr = BisectPinPTS(reader, pin, buffer, size, targetPTS, low, high, out);
    if (hr != S_OK)
        return hr;
    return GetNextIOffsetFast(reader, pin, buffer, size, out);
}

// Works like FindNextIOffsetBisect, but walks backward from the timestamp found, so the key frame
// is looked for on the earlier side of the target.
HRESULT CMpg2TSDmx::FindPrevIOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                          LONGLONG targetPTS, const StreamPos* low, const StreamPos* high,
                                          StreamPos* out)
{
    HRESULT hr = BisectPinPTS(reader, pin, buffer, size, targetPTS, low, high, out);
    if (hr != S_OK)
        return hr;
    return GetPrevIOffsetFast(reader, pin, buffer, size, out);
}

HRESULT CMpg2TSDmx::FindPrevIOffsetBisect2(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG targetPTS,
                                           const StreamPos* low, const StreamPos* high, StreamPos* out)
{
    BYTE buffer[SMALL_SCAN_SIZE];
    return FindPrevIOffsetBisect(reader, pin, buffer, SMALL_SCAN_SIZE, targetPTS, low, high, out);
}

// Bisects to the target, then walks to the key frame on either side and picks one of them. S_FALSE
// with the bisected position in out means that neither walk gave a key frame with a timestamp.
HRESULT CMpg2TSDmx::FindPTSOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG targetPTS,
                                        const StreamPos* low, const StreamPos* high, StreamPos* out)
{
    BYTE buffer[SMALL_SCAN_SIZE];
    StreamPos at;
    HRESULT hr = BisectPinPTS(reader, pin, buffer, SMALL_SCAN_SIZE, targetPTS, low, high, &at);
    if (hr != S_OK) {
        if (out)
            *out = at;
        return hr;
    }
    // Each walk overwrites the position it is given, so both get a copy of the same start. They
    // can share the buffer because the second begins after the first has finished.
    StreamPos prev = at, next = at;
    const HRESULT hrPrev = GetPrevIOffsetFast(reader, pin, buffer, SMALL_SCAN_SIZE, &prev);
    if (FAILED(hrPrev))
        return hrPrev;
    const HRESULT hrNext = GetNextIOffsetFast(reader, pin, buffer, SMALL_SCAN_SIZE, &next);
    if (FAILED(hrNext))
        return hrNext;
    // A walk that fails has already ended the search. One that ends without a key frame, or finds
    // one without a timestamp, just drops out of the choice.
    const bool havePrev = hrPrev == S_OK && IsValueSet(prev.pts);
    const bool haveNext = hrNext == S_OK && IsValueSet(next.pts);
    if (!havePrev && !haveNext) {
        *out = at;
        return S_FALSE;
    }
    // The key frame whose timestamp lies nearer the target; the earlier one
    // on a tie.
    const LONGLONG toPrev = havePrev ? (prev.pts > targetPTS ? prev.pts - targetPTS : targetPTS - prev.pts) : 0;
    // With target 900000, prev at 880000 and next at 930000 the distances are 20000 and 30000, so
    // prev is taken. The 0 given to a missing side is never compared.
    const LONGLONG toNext = haveNext ? (next.pts > targetPTS ? next.pts - targetPTS : targetPTS - next.pts) : 0;
    *out = havePrev && (!haveNext || toPrev <= toNext) ? prev : next;
    return S_OK;
}

// Narrows the range around a timestamp jump: outBefore ends as the last position known to lie
// before it, outAfter as the first known to lie after it. The result is 2, with both outputs
// untouched, when after has no timestamp to compare with. A search that breaks off early still
// returns S_OK with the narrowest pair reached so far.
HRESULT CMpg2TSDmx::FindDiscontinuityPTS(MpegStreamReader* reader, const StreamPos* before, const StreamPos* after,
                                         StreamPos* outBefore, StreamPos* outAfter)
{
    if (!reader || !before || !after || !outBefore || !outAfter)
        return E_POINTER;
    if (!IsValueSet(after->pts))
        return 2;
    TracePrintf("\nCMpg2TSDmx::FindDiscontinuityPTS(%s, %s)", FormatStreamPos(before), FormatStreamPos(after));
    StreamPos lo = *before, hi = *after;
    BYTE buffer[SMALL_SCAN_SIZE];
    PTSSearchArray array;
    HRESULT hr = AllocPTSSearchArray(&array, TRUE, nullptr);
    if (FAILED(hr))
        return hr;
    // Timestamps that jump back tell the two parts apart by themselves: the
    // part before the jump lies above lo, the part after it below hi. A jump
    // forward puts both parts above lo; there a timestamp belongs to the side
    // whose timestamps it lies nearer (the jump is larger than either part's
    // own span around it, and reordered pictures step back only a little).
    // Probes look below searchEnd: a probe that meets no timestamp before hi
    // says that none lies between it and hi.
    const bool jumpBack = lo.pts > hi.pts;
    LONGLONG searchEnd = hi.offset;
    // Probing stops once the gap is no wider than one scan buffer. A success code other than S_OK
    // from the allocation skips the probes, and the two inputs come back unchanged.
    for (int probe = 0; hr == S_OK && probe < MAX_SEARCH_PROBES && lo.offset + SMALL_SCAN_SIZE < searchEnd; ++probe) {
        const LONGLONG at = lo.offset + (searchEnd - lo.offset) / 2;
        HRESULT r = GetNextPTS2(reader, buffer, SMALL_SCAN_SIZE, at, &hi, &array);
        if (r != S_OK && r != SCAN_DATA_END)
            break;
        PTSSearchEntry* e = FirstFoundPTSSearchEntry(array);
        if (!e || e->packetSize == PTS_SEARCH_NO_PACKET || !IsValueSet(e->found.pts)) {
            TracePrintf("\nCMpg2TSDmx::FindDiscontinuityPTS: GetNextPTS2 did not find any timestamp!");
            break;
        }
        const StreamPos P = e->found;
        ResetPTSSearchArray(array);
        TracePrintf("\n    CMpg2TSDmx::GetNextPTS2(%s) returned PTS=%s,offset=%s", Int64Text(at), PTSText(P.pts),
                    Int64Text(P.offset));
        // A hit at or before lo can't narrow the range, and going on would repeat the same probe.
        if (P.offset <= lo.offset)
            break;
        if (P.offset >= hi.offset) {
            searchEnd = at;
            continue;
        }
        // Example with lo at 8000000 and hi at 100000: a timestamp of 8100000 moves lo up, one of
        // 50000 moves hi down. One of 4000000 fits neither part, so the search stops with the pair
        // it has.
        if (jumpBack) {
            if (P.pts > lo.pts) {
                lo = P;
            } else if (P.pts < hi.pts) {
                hi = P;
                searchEnd = hi.offset;
            } else {
                TracePrintf("\nCMpg2TSDmx::FindDiscontinuityPTS: PTS found is outside the expected interval (%s - "
                            "%s). Abort the search",
                            PTSText(hi.pts), PTSText(lo.pts));
                break;
            }
            continue;
        }
        // Example with lo at 900000 and hi at 9000000: a timestamp of 1000000 is 100000 from lo
        // and 8000000 from hi, so it moves lo. A tie goes to lo.
        const LONGLONG toLo = P.pts > lo.pts ? P.pts - lo.pts : lo.pts - P.pts;
        const LONGLONG toHi = P.pts > hi.pts ? P.pts - hi.pts : hi.pts - P.pts;
        if (toLo <= toHi) {
            lo = P;
        } else {
            hi = P;
            searchEnd = hi.offset;
        }
    }
    *outBefore = lo;
    *outAfter = hi;
    return S_OK;
}

// Finds the presentation time of the first key picture at or after offset. If that picture has no
// timestamp of its own, the time is worked out from a later picture that has one. S_FALSE leaves
// INVALIDPTS in time: the pin is not video whose parser splits frames, or no time could be derived
// within KEY_TIME_MAX_PACKETS.
HRESULT CMpg2TSDmx::GetKeyPictureTime(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG offset, LONGLONG* time)
{
    if (!reader || !pin || !time)
        return E_POINTER;
    *time = INVALIDPTS;
    CBaseParse* parser = pin->GetParser();
    if (!parser || !parser->SplitsFrames() || pin->GetMediaClass() != PIN_CLASS_VIDEO)
        return S_FALSE;
    // Presentation order is read afresh from the key picture on.
    parser->Reset(RESET_NEW_PASS);
    CPESBuffer packets;
    CAccessUnitAssembler units;
    LONGLONG fileOffset = offset;
    FrameOrder keyOrder;
    bool haveKey = false;
    HRESULT result = S_FALSE;
    bool done = false;
    for (int n = 0; n < KEY_TIME_MAX_PACKETS && !done; ++n) {
        PacketInfo info;
        LONG length = 0;
        const int r =
            m_PacketParser.ReadAndParsePacketInfoForPID(reader, &packets, pin->GetPID(), &fileOffset, &info, &length);
        // A negative code is a real failure and is passed on. Any other nonzero code just ends the
        // reading, and the result stays S_FALSE.
        if (r != 0) {
            if (FAILED(r))
                result = r;
            break;
        }
        if (packets.GetRemaining() < length)
            break;
        const BYTE* payload = info.pPayload;
        const LONG bytes = payload ? info.payloadBits / 8 : 0;
        HRESULT hr = S_OK;
        if (bytes > 0) {
            // The origin is marked before the bytes are appended, so that a unit beginning in them
            // can be tied to this packet's timestamp.
            hr = units.MarkOrigin(info);
            if (SUCCEEDED(hr))
                hr = units.Append(payload, bytes);
        }
        if (FAILED(hr)) {
            result = hr;
            break;
        }
        packets.Consume(length);
        CAccessUnitAssembler::Unit unit;
        while (!done && units.NextUnit(parser, FALSE, &unit) == 0) {
            // A PES timestamp belongs to the first picture that begins in the packet. Further
            // pictures in the same packet count as untimed.
            const bool timed = unit.bFirstInOrigin && unit.origin && HasPTS(*unit.origin);
            const LONGLONG pts = timed ? unit.origin->PTS : INVALIDPTS;
            if (!haveKey && !unit.key) {
                // Passed over until the key picture, as after a seek.
                units.Consume(unit);
                continue;
            }
            // The frame order is read before the unit is consumed, while its data are still held.
            FrameOrder order;
            if (parser->GetFrameOrder(unit.data, unit.size, &order) < 0)
                SetFrameOrderUnknown(&order, 0);
            units.Consume(unit);
            if (!haveKey) {
                // Kept so that a later timed picture can give the key picture's time by the
                // difference of their offsets. With offset 7200 here and a later picture at PTS
                // 903600 with offset 3600, the time is 903600 - 3600 + 7200 = 907200. The mask
                // keeps the result inside the timestamp range when the sum crosses either end.
                keyOrder = order;
                haveKey = true;
                if (timed) {
                    *time = pts;
                    result = S_OK;
                }
                // Without a timestamp the search goes on only if the key picture's order is known,
                // since there is nothing else to count from.
                done = timed || !order.bKnown;
            } else if (!order.bKnown || order.bRestart) {
                // After a restart or an unknown order the offsets no longer count from the same
                // picture as keyOrder, so no time can be derived and the result stays S_FALSE.
                done = true;
            } else if (timed) {
                *time = (pts - order.nOffset + keyOrder.nOffset) & (PTS_WRAP_TICKS - 1);
                result = S_OK;
                done = true;
            }
        }
    }
    // The loop is left by breaks alone, so the parser is reset on failures too and keeps nothing
    // of the pictures read here.
    parser->Reset(RESET_NEW_PASS);
    return result;
}
