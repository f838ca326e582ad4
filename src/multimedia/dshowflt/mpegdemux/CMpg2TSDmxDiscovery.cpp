/*
 * Puts the demuxer into a clean state and finds out which streams an input holds when it is
 * opened. ReadAndParseHeader detects the file type, refuses transport streams, and passes program
 * streams to ReadMultiplexedHeader and the other types to ReadElementaryHeader. Both read chunks
 * through m_PacketBuffer and parse them, until IsHeaderReadComplete ends the wait or the data runs
 * out. Pins whose format is still unknown at the end of a program stream may then be removed.
 * InitDemux has to run before a header read, since the results of an earlier one would otherwise
 * be mixed in.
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
// Stream discovery at open.

namespace {

// More than this many bytes (393216) must lie between the last new pin and the end of the data
// read before the header read may stop early, which gives streams that start late a chance to
// appear.
const LONG HEADER_READ_PS_MIN_BYTES = 0x60000;
// From this distance on, the stream counts announced by the system header are no longer waited
// for.
const LONGLONG HEADER_READ_BOUND_LIMIT = 8 * 1024 * 1024;

}  // namespace

void CMpg2TSDmx::SetFileType(int fileType)
{
    m_nFileType = fileType;
    m_PacketParser.SetFileType(fileType);
}

void CMpg2TSDmx::InitDemux(LONGLONG desiredPTS)
{
    TracePrintf("\n\nCMpg2TSDmx::InitDemux(%s)", DesiredPTSText(desiredPTS));
    ResetTimeBase(desiredPTS);
    ResetDurations();
    m_nDataStartOffset = -1;
    m_PacketParser.InitPacketState();
    // -1 means that no bound has been announced; ReadMultiplexedHeader tests for it before it
    // compares pin counts.
    for (LONG& bound : m_nSystemHeaderBounds)
        bound = -1;
    m_nProgramInfoLength = 0;
    m_ProgramData.Clear();
    m_nHighestPTS = INVALIDPTS;
    m_HeaderCache.Clear();
    m_IntervalList.Clear();
    m_nMaxFrameDuration = 0;
    CMpg2TSDmx::FreePTSSearchArrays();
    m_bDVRMode = FALSE;
    m_nLastFirstCheckTick = GetTickCount();
    {
        CAutoLock live(&m_csAutoLive);
        m_nLiveTargetOffset = INVALIDPTS;
    }
    CAutoLock lock(&m_csByteToTime);
    // Dates the last miss ten seconds back, so that a fresh input does not look as if a lookup had
    // just failed.
    m_nLastByteToTimeMiss = GetTickCount() - 10000;
    m_ByteToTimeCache.Clear();
}

// The pin is added even outside a header read; that case is only traced. The pin pointer is not
// handed back, so a caller that needs it looks it up by PID.
HRESULT CMpg2TSDmx::SetStream(LONG pid, int kind, int streamType)
{
    IDmxOutputPin* pin = nullptr;
    HRESULT hr = AddAndGetOutputPin(&pin, (int)pid, kind, streamType);
    if (!m_bParsingHeader)
        TracePrintf("\nWARNING!!! I am adding an output pin and I am not parsing the header!");
    return hr;
}

BOOL CMpg2TSDmx::IsDiscoveringStreams()
{
    return m_bParsingHeader && m_ProgramData.m_nUsed == 0;
}

// A result of 1 means that reading on is not worthwhile, not that every format is known: past the
// limit for its class an unknown pin is given up. An unknown audio pin gives 0 at position 2097151
// and 1 at 2097152. Without pins the result is 0 at any position.
int CMpg2TSDmx::IsHeaderReadComplete(LONGLONG position)
{
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    if (GetPinCount() == 0)
        return 0;
    // The first important pin whose format is still unknown decides.
    IDmxOutputPin* pin = FindPin([](IDmxOutputPin* p) { return p->get_IsImportant() && !p->IsFormatKnown(); });
    if (pin) {
        LONGLONG limit = 1048576;
        switch (pin->GetMediaClass()) {
        case PIN_CLASS_VIDEO: limit = 8388608; break;
        case PIN_CLASS_AUDIO: limit = 2097152; break;
        case PIN_CLASS_DATA: limit = m_nFileType == FILETYPE_PROGRAM ? 2097152 : 1048576; break;
        default: break;
        }
        return position >= limit ? 1 : 0;
    }
    return 1;
}

// Zero, or a result without a pin, passes unchanged. Otherwise the pin first records the code and
// then filters it, and may turn it into a different one, so callers must test the returned value
// and not the one they passed in.
int CMpg2TSDmx::PassPinResult(IDmxOutputPin* pin, int r)
{
    if (r == 0 || !pin)
        return r;
    r = pin->SetAbortError(r);
    return pin->FilterResult(r);
}

HRESULT CMpg2TSDmx::ReadAndParseHeader(MpegStreamReader* reader)
{
    if (!reader)
        return E_POINTER;
    int type = FILETYPE_UNDECIDED;
    LONGLONG dataStart = -1;
    HRESULT hr = DetectFileType(reader, &m_PacketBuffer, &type, &m_dwDetectorFlags, &dataStart, nullptr);
    // Success codes other than S_OK also stop here, before the file type is set.
    if (hr != S_OK)
        return hr;
    SetFileType(type);
    m_nDataStartOffset = dataStart;
    // Detection has used the same buffer. Its bytes are dropped because both header readers start
    // again at offset 0 and would otherwise parse them twice.
    ResetPacketBuffer();
    switch (type) {
    case FILETYPE_TS192:
    case FILETYPE_TS188: return VFW_E_INVALID_FILE_FORMAT;
    case FILETYPE_PROGRAM:
        m_PacketParser.m_nSystemHeaderStreamId = 0x1BB;
        m_PacketParser.m_nProgramMapStreamId = 0x1BC;
        return ReadMultiplexedHeader(reader);
    case FILETYPE_MPEG_AUDIO:
    case FILETYPE_AC3:
    case FILETYPE_AMR: return ReadElementaryHeader(reader, ReadSizeOf(reader));
    // Completion is tested once per chunk, so small chunks let the read stop soon after the format
    // is known.
    default: return ReadElementaryHeader(reader, 1024);
    }
}

// Creates the single pin under PID -1 and hands it each chunk as if it were the payload of one
// packet. Returns S_OK once the header read counts as complete, S_FALSE when the data ends first,
// or the pin's own nonzero result.
int CMpg2TSDmx::ReadElementaryHeader(MpegStreamReader* reader, LONG chunk)
{
    IDmxOutputPin* pin = nullptr;
    HRESULT hr = SetStream(-1, FileTypeToKind(m_nFileType), FileTypeToStreamType(m_nFileType));
    if (FAILED(hr))
        return hr;
    pin = FindPinByPID(-1);
    if (!pin)
        return E_FAIL;
    if (!m_PacketBuffer.Reserve(chunk))
        return E_OUTOFMEMORY;
    LONGLONG p = 0;
    for (;;) {
        LONGLONG offset = p;
        LONG got = chunk;
        hr = ReadAtOffset(reader, &offset, m_PacketBuffer.m_pData, &got);
        if (FAILED(hr))
            return hr;
        if (got <= 0)
            return S_FALSE;
        // A short last chunk is parsed too: a small file can still open.
        p += got;
        PacketInfo info;
        memset(&info, 0, sizeof(info));
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        info.pPayload = m_PacketBuffer.m_pData;
        // The payload size is counted in bits here: a chunk of 1024 bytes gives 8192.
        info.payloadBits = got * 8;
        info.fileOffset = p;
        int r = PassPinResult(pin, pin->SendData(&info, m_PacketBuffer.m_pData, got, 0));
        if (r != 0)
            return r;
        if (IsHeaderReadComplete(p))
            return S_OK;
        // A success code other than S_OK marks the last chunk, so the pin's present knowledge
        // decides.
        if (hr != S_OK)
            return pin->IsFormatKnown() ? S_OK : S_FALSE;
    }
}

// Holds the pin lock exclusively because the pin list changes. Fails with
// VFW_E_INVALID_FILE_FORMAT when no pin is left.
int CMpg2TSDmx::RemoveUnknownPins()
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    for (int i = 0; i < GetPinCount();) {
        IDmxOutputPin* pin = GetPin(i);
        if (pin && !pin->IsFormatKnown()) {
            // Data still held in the PES buffer may be enough to reveal the format, so it is
            // flushed and the pin is asked again before it is removed.
            pin->FlushPESBuffer();
            if (!pin->IsFormatKnown()) {
                HRESULT hr = RemovePin(i);
                if (FAILED(hr))
                    return hr;
                // The index stays, because the next pin has moved into the freed place.
                continue;
            }
        }
        ++i;
    }
    return GetPinCount() == 0 ? VFW_E_INVALID_FILE_FORMAT : S_OK;
}

HRESULT CMpg2TSDmx::RemoveEmptyPins()
{
    return RemoveUnknownPins();
}

// The buffer holds the unconsumed tail of the last chunk followed by the new one, and p is the
// file offset just behind the buffered data. A packet's offset is therefore p - left: with p =
// 65536 and 1000 bytes left, the cursor stands at 64536. Both cursor and left must move together
// to keep this true.
int CMpg2TSDmx::ReadMultiplexedHeader(MpegStreamReader* reader)
{
    m_HeaderCache.Clear();
    LONGLONG start = -1;
    int pinsSeen = 0;
    const LONG n = ReadSizeOf(reader);
    LONGLONG p = 0;
    bool ended = false;
    for (;;) {
        int r = 0;
        LONG got = 0;
        if (!ended) {
            if (!m_PacketBuffer.Reserve(m_PacketBuffer.m_nUsed + n))
                return E_OUTOFMEMORY;
            // Taken after Reserve, since growing the buffer may move it.
            BYTE* dst = m_PacketBuffer.m_pData + m_PacketBuffer.m_nUsed;
            LONGLONG offset = p;
            got = n;
            HRESULT hr = ReadAtOffset(reader, &offset, dst, &got);
            // These two codes are taken as the end of the data rather than as errors, so that what
            // was read so far can still open the input.
            if (FAILED(hr) && hr != E_FAIL && hr != HRESULT_FROM_WIN32(ERROR_HANDLE_EOF))
                return hr;
            if (got < 0)
                got = 0;
            if (hr != S_OK)
                ended = true;
            // The last, short chunk is parsed before the end is handled.
            if (got > 0) {
                if (start < 0) {
                    start = p;
                    m_nDataStartOffset = p;
                }
                p += got;
                m_PacketBuffer.m_nUsed += got;
            }
        }
        if (got == 0 && ended)
            break;
        const BYTE* cursor = m_PacketBuffer.m_pData + m_nPacketCursor;
        LONG left = GetBufferedCount();
        bool stop = false;
        for (;;) {
            LONG packetLength = 0;
            r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
            if (r == PACKET_END) {
                // A program end code ends the header read.
                TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: program end at %s", Int64Text(p - left));
                stop = true;
                ended = true;
                break;
            }
            // More data is needed; the rest is carried over to the next chunk.
            if (r != PACKET_READY)
                break;
            LONGLONG fileOffset = p - left;
            PacketInfo info;
            int pr = m_PacketParser.ParseAndProcessPacketInfo(&info, cursor, packetLength, fileOffset);
            if (pr < 0)
                return pr;
            if (pr == PACKET_INVALID) {
                TracePrintf("\nReadAndParseMultiplexedHeader: Error in ParseAndProcessPacketInfo!");
                IDmxOutputPin* pin = FindPinByPID((LONG)info.PID);
                if (pin)
                    pin->ResetParser(RESET_RESYNC);
                // Moves on by a single byte, so that a false start code does not hide a real
                // packet close behind it.
                ++cursor;
                --left;
                continue;
            }
            if (pr == PACKET_END) {
                stop = true;
                ended = true;
                break;
            }
            // Each new pin restarts the distance. If one appears at offset 300000, the early stop
            // needs p to be above 693216.
            if (GetPinCount() != pinsSeen) {
                start = fileOffset;
                pinsSeen = GetPinCount();
                TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: New startStreamPos = %s", Int64Text(start));
            }
            LONGLONG d = p - start;
            if (d > HEADER_READ_PS_MIN_BYTES) {
                bool boundsMet = true;
                // Entry 1 is compared with the audio pins and entry 6 with the video pins. If two
                // audio streams are announced and one is found, reading goes on until the second
                // appears or the 8 MB limit is reached. Without an announced audio bound neither
                // count is checked.
                if (m_nSystemHeaderBounds[1] >= 0 && d < HEADER_READ_BOUND_LIMIT) {
                    int video = 0, audio = 0;
                    ForEachPin([&](IDmxOutputPin* pin) {
                        if (pin->GetMediaClass() == PIN_CLASS_VIDEO)
                            ++video;
                        else if (pin->GetMediaClass() == PIN_CLASS_AUDIO)
                            ++audio;
                    });
                    boundsMet = video >= m_nSystemHeaderBounds[6] && audio >= m_nSystemHeaderBounds[1];
                }
                // The distance since the last new pin is passed, not the file position, so the
                // limits per class also start afresh with each pin.
                if (boundsMet && IsHeaderReadComplete(d)) {
                    TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: %d pins created, pos = %s", GetPinCount(),
                                Int64Text(p));
                    ResetPacketBuffer();
                    return S_OK;
                }
            }
            // The next packet does not start within the buffered bytes, so they are dropped and
            // the next chunk is synchronised anew.
            if (packetLength <= 0 || packetLength > left) {
                left = 0;
                break;
            }
            cursor += packetLength;
            left -= packetLength;
        }
        // Keep the unconsumed tail at the base for the next chunk.
        LONG keep = left > 0 ? left : 0;
        // Source and target can overlap, which memmove allows.
        if (keep > 0 && cursor != m_PacketBuffer.m_pData)
            memmove(m_PacketBuffer.m_pData, cursor, keep);
        m_PacketBuffer.m_nUsed = keep;
        m_nPacketCursor = 0;
        if (stop)
            break;
    }
    ResetPacketBuffer();
    // Here the whole amount read counts, not the distance since the last pin.
    if (IsHeaderReadComplete(p))
        return S_OK;
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)) || available < total) {
        // An input still being written (or that cannot tell its length)
        // opens with the streams its data so far made known; without one it
        // is not ready (2).
        TracePrintf("\nCMpg2TSDmx::ReadAndParseMultiplexedHeader: the growing input ended at %s", Int64Text(p));
        // 2 is not a failure to the FAILED macro, so a caller must compare with S_OK to notice it.
        return RemoveUnknownPins() == S_OK ? S_OK : 2;
    }
    return RemoveUnknownPins();
}

// Moves the video pin with the latest delivered timestamp to the front and the best audio pin
// behind it, by swapping. Audio A (900), video B (500) and video C (800) become C, B, A after the
// video pass and C, A, B after the audio pass. Pins without a timestamp are not candidates, and on
// a tie the earlier pin wins.
void CMpg2TSDmx::SortPins()
{
    SharedExclusiveGuard guard(&m_PinLock, TRUE);
    int target = 0;
    for (int cls = PIN_CLASS_VIDEO; cls <= PIN_CLASS_AUDIO; ++cls) {
        int best = -1;
        LONGLONG bestPts = 0;
        for (int i = 0; i < GetPinCount(); ++i) {
            IDmxOutputPin* pin = GetPin(i);
            if (!pin || pin->GetMediaClass() != cls)
                continue;
            StreamPos last = pin->GetLastDeliveredPos();
            if (!IsValueSet(last.pts))
                continue;
            if (best < 0 || last.pts > bestPts) {
                best = i;
                bestPts = last.pts;
            }
        }
        // The target place is kept, so without a video candidate the audio pin goes first.
        if (best < 0)
            continue;
        if (best != target) {
            IDmxOutputPin* t = m_ppPins[target];
            m_ppPins[target] = m_ppPins[best];
            m_ppPins[best] = t;
        }
        ++target;
    }
    // Done while the lock is still held, so that no other holder of the lock sees the new order
    // with the old table.
    RebuildPinTable();
}
