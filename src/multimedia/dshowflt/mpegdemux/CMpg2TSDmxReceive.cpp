/*
 * Takes incoming bytes, finds out what kind of file they come from and passes their payload to the
 * output pins. While the type is undecided, Receive gathers bytes in m_PacketBuffer; after that
 * program and transport data go through ReceivePackets, and elementary data go straight to the one
 * pin with PID -1. ProcessPacketInfo routes a parsed packet to a table handler or a pin and deals
 * with timestamp jumps. The unread bytes run from m_nPacketCursor to the end of the buffer, or of
 * the caller's block while m_pInPlace is set, so the cursor must be right before file offsets are
 * computed.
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
// The receive road.

HRESULT CMpg2TSDmx::AppendPacketData(const BYTE* data, LONG length)
{
    if (length <= 0)
        return S_OK;
    if (!data)
        return E_POINTER;
    LONG count = GetBufferedCount();
    // Read bytes are squeezed out only when the tail has no room. With capacity 1000, 900 used,
    // the cursor at 700 and 300 to add, the 200 unread bytes move to the front and the 300 fit
    // without growing. The sums are made in LONGLONG so that they can't overflow.
    if ((LONGLONG)m_PacketBuffer.m_nUsed + length > m_PacketBuffer.m_nCapacity) {
        // The limit is 2^30, the largest power of two a LONG can hold, so the doubling below ends
        // before it overflows.
        if ((LONGLONG)count + length > 0x40000000) {
            printf("CMpg2TSDmx::Allocate(%X) error allocating %X bytes\n", (unsigned)length,
                   (unsigned)(count + length));
            return E_OUTOFMEMORY;
        }
        if (count > 0 && m_nPacketCursor > 0)
            memmove(m_PacketBuffer.m_pData, m_PacketBuffer.m_pData + m_nPacketCursor, count);
        m_PacketBuffer.m_nUsed = count;
        m_nPacketCursor = 0;
        // The capacity grows to a power of two: 300000 bytes needed give 524288. The buffer may
        // move, so a pointer into it taken before this call must be taken again.
        if (count + length > m_PacketBuffer.m_nCapacity) {
            LONG size = 1;
            while (size < count + length)
                size <<= 1;
            if (!m_PacketBuffer.Reserve(size))
                return E_OUTOFMEMORY;
        }
    }
    memcpy(m_PacketBuffer.m_pData + m_PacketBuffer.m_nUsed, data, length);
    m_PacketBuffer.m_nUsed += length;
    return S_OK;
}

void CMpg2TSDmx::ResetPacketBuffer()
{
    // Also lets go of the caller's block. Receive finds m_pInPlace null after the walk and then
    // keeps no rest of it.
    m_PacketBuffer.m_nUsed = 0;
    m_nPacketCursor = 0;
    m_pInPlace = nullptr;
}

void CMpg2TSDmx::ResetHighestPTS()
{
    m_nHighestPTS = INVALIDPTS;
}

void CMpg2TSDmx::ResetSectionBuffers()
{
    m_PacketParser.m_patBuffer.Clear();
}

LONGLONG CMpg2TSDmx::GetBufferFileOffset()
{
    // The file offset of the first unread byte. m_nReceivePos has to count the bytes just received
    // already: at 10000 with 1500 unread, the next packet starts at 8500.
    return m_nReceivePos - GetBufferedCount();
}

// Takes the next block of the file. 0 or DMX_CONTINUE asks for more, other codes come from the
// packet walk or the pin, and a failure to buffer, detect the type or create the pin goes through
// AbortAndSendEOS. Bytes that can't be used yet are kept for the next call.
int CMpg2TSDmx::Receive(const BYTE* data, LONG length)
{
    if (length < 0 || (length > 0 && !data))
        return E_INVALIDARG;
    if (m_nFileType == FILETYPE_UNDECIDED) {
        HRESULT hr = AppendPacketData(data, length);
        if (FAILED(hr)) {
            TracePrintf("\nReceive: Append failed 0x%08X", (unsigned)hr);
            return AbortAndSendEOS(hr);
        }
        // Too little for a reliable guess, so the bytes stay buffered until the next call adds to
        // them.
        if (GetBufferedCount() <= PROBE_MIN_BYTES)
            return 0;
        int type = FILETYPE_UNDECIDED;
        hr = GetStreamType(m_PacketBuffer.m_pData + m_nPacketCursor, GetBufferedCount(), &type, &m_dwDetectorFlags);
        if (FAILED(hr)) {
            TracePrintf("\n: Receive: GetStreamType has failed %s", TraceHResult(hr));
            return AbortAndSendEOS(hr);
        }
        if (hr != S_OK || type == FILETYPE_UNDECIDED) {
            // Past the limit the older bytes are given up, so an unknown file can't grow the
            // buffer without end. With 70000 bytes used and a block of 4096, the cursor moves to
            // 65904 and just the latest block stays for the next try.
            if (GetBufferedCount() > PROBE_MAX_BYTES) {
                LONG keep = length;
                m_nPacketCursor = m_PacketBuffer.m_nUsed - keep;
            }
            return 0;
        }
        SetFileType(type);
        // Elementary data carry no packet headers that name a stream, so one pin under PID -1
        // takes everything.
        if (!FindPinByPID(-1) && IsElementaryFileType(type) && type != FILETYPE_PROGRAM) {
            hr = SetStream(-1, FileTypeToKind(type), FileTypeToStreamType(type));
            if (FAILED(hr)) {
                TracePrintf("\n: Receive: SetStream has failed %s", TraceHResult(hr));
                return AbortAndSendEOS(hr);
            }
        }
        // Every probe byte buffered so far is this call's data: for video as
        // for audio nothing is lost.
        length = 0;
        // The block already sits in m_PacketBuffer, and the branches below must not append it a
        // second time.
        data = nullptr;
    }

    if (m_nFileType == FILETYPE_PROGRAM || IsTransportFileType(m_nFileType)) {
        if (GetBufferedCount() == 0 && length > 0) {
            // Nothing is pending: the unit is walked where it lies, and only
            // what the walk leaves is copied.
            m_PacketBuffer.m_nUsed = 0;
            m_nPacketCursor = 0;
            m_pInPlace = data;
            m_nInPlaceLength = length;
        } else {
            HRESULT hr = AppendPacketData(data, length);
            if (FAILED(hr)) {
                TracePrintf("\n: Receive: Abort has failed %s", TraceHResult(hr));
                return AbortAndSendEOS(hr);
            }
        }
        int r = ReceivePackets();
        // The caller's block is valid during this call only, so the unread part is copied. Its
        // address and size are taken while m_pInPlace is still set, because the cursor counts from
        // that block. Clearing the state first makes AppendPacketData start with an empty buffer.
        if (m_pInPlace) {
            const BYTE* rest = m_pInPlace + m_nPacketCursor;
            const LONG left = GetBufferedCount();
            m_pInPlace = nullptr;
            m_nPacketCursor = 0;
            m_PacketBuffer.m_nUsed = 0;
            HRESULT hr = left > 0 ? AppendPacketData(rest, left) : S_OK;
            if (FAILED(hr)) {
                TracePrintf("\n: Receive: Abort has failed %s", TraceHResult(hr));
                return AbortAndSendEOS(hr);
            }
        }
        return r;
    }

    if (IsElementaryFileType(m_nFileType)) {
        // Probe bytes still buffered go first.
        const BYTE* p = data;
        LONG n = length;
        bool fromBuffer = false;
        if (GetBufferedCount() > 0) {
            HRESULT hr = AppendPacketData(data, length);
            if (FAILED(hr))
                return AbortAndSendEOS(hr);
            // The pointer is taken after the append, which may have moved the buffer.
            p = m_PacketBuffer.m_pData + m_nPacketCursor;
            n = GetBufferedCount();
            fromBuffer = true;
        }
        const bool audio =
            m_nFileType == FILETYPE_MPEG_AUDIO || m_nFileType == FILETYPE_AC3 || m_nFileType == FILETYPE_AMR;
        // Nothing from a trailing tag on.
        if (IsValueSet(m_nMediaDataEnd) && m_nReceivePos > m_nMediaDataEnd)
            n -= (LONG)std::min<LONGLONG>(n, m_nReceivePos - m_nMediaDataEnd);
        PacketInfo info;
        memset(&info, 0, sizeof(info));
        info.PID = (DWORD)-1;
        info.substreamId = -1;
        info.payloadPresent = 1;
        info.pPayload = p;
        info.payloadBits = n * 8;
        info.fileOffset = audio ? 0 : -1;
        IDmxOutputPin* pin = FindPinByPID(-1);
        int r = 0;
        // The whole block goes out as one packet. A block that ends 300 bytes past m_nMediaDataEnd
        // has lost those 300 by now, and one that lies wholly behind it has n = 0 and is not sent.
        if (pin && n > 0)
            r = PassPinResult(pin, pin->SendData(&info, const_cast<BYTE*>(p), n, 0));
        // The payload points into the buffer, so the buffer is emptied only after the pin has
        // returned.
        if (fromBuffer)
            ResetPacketBuffer();
        if (r == DMX_CONTINUE || r == PARSE_MORE_DATA)
            WaitForPinsToDrain();
        // The pin's parser can't go on with this type, so the next call starts detection again
        // with fresh bytes.
        if (r == PARSE_MORE_DATA) {
            SetFileType(FILETYPE_UNDECIDED);
            return DMX_CONTINUE;
        }
        if (r != DMX_CONTINUE)
            TracePrintf(audio ? "\n: Receive: AddData2 has failed %s" : "\n: Receive: AddData has failed %s",
                        TraceHResult(r));
        return r;
    }
    return 0;
}

// Walks the unread bytes packet by packet until they run out, a packet fails or something asks to
// stop. A packet that isn't complete stays behind the cursor's position and is finished by the
// next block. The byte address is fetched anew in each round, since handling a packet can change
// the buffer.
int CMpg2TSDmx::ReceivePackets()
{
    for (;;) {
        const BYTE* cursor = PacketBytes() + m_nPacketCursor;
        LONG left = GetBufferedCount();
        LONG packetLength = 0;
        int r = m_PacketParser.SyncToNextPacket(&cursor, &left, &packetLength);
        // Stored before parsing, because GetBufferFileOffset counts from the cursor and the
        // packet's file offset would otherwise miss the bytes skipped by the sync.
        m_nPacketCursor = (LONG)(cursor - PacketBytes());
        if (r != PACKET_READY)
            return r == PACKET_END ? DMX_STOP : DMX_CONTINUE;
        PacketInfo info;
        r = m_PacketParser.ParseAndProcessPacketInfo(&info, cursor, packetLength, GetBufferFileOffset());
        if (r < 0) {
            TracePrintf("\n: Receive: ParseAndProcessPacketInfo has failed %s", TraceHResult(r));
            return r;
        }
        if (r == PACKET_INVALID) {
            TracePrintf("\nCMpg2TSDmx::Receive: Error in ParseAndProcessPacketInfo!");
            if (m_nPacketCursor >= PacketBytesUsed())
                return DMX_CONTINUE;
            // One byte forward, so that the sync can't settle on the same bad start again. The
            // pin's parser is told to resync, as data are missing between its packets.
            ++m_nPacketCursor;
            IDmxOutputPin* pin = FindPinByPID((LONG)info.PID);
            if (pin)
                pin->ResetParser(RESET_RESYNC);
            continue;
        }
        if (r == PARSE_FORMAT_CHANGED) {
            TracePrintf("\nCMpg2TSDmx::Receive: Size has changed!");
            return DMX_STOP;
        }
        if (r != PACKET_READY) {
            TracePrintf("\n: Receive: ParseAndProcessPacketInfo has failed %s", TraceHResult(r));
            return r;
        }
        // A length of 0 would keep the cursor in place and one past the data would push it out of
        // the buffer. The rest of the bytes is given up instead.
        if (packetLength <= 0 || packetLength > left) {
            m_nPacketCursor = PacketBytesUsed();
            return DMX_CONTINUE;
        }
        m_nPacketCursor += packetLength;
        WaitForPinsToDrain();
    }
}

// Sends one parsed packet where it belongs: tables first, then the pin for its PID. 0 is also the
// answer for packets passed over, such as those of unknown or unselected streams.
int CMpg2TSDmx::ProcessPacketInfo(PacketInfo* info)
{
    if (!info)
        return E_POINTER;
    const LONG pid = (LONG)info->PID;
    // In a transport stream PID 0 is reserved for the program association table.
    if (IsTransportFileType(m_nFileType) && pid == 0)
        return m_PacketParser.ProcessProgramAssociation(info);
    if (m_nFileType == FILETYPE_PROGRAM) {
        if (pid == m_PacketParser.m_nProgramMapStreamId)
            return ProcessProgramMap(info);
        if (pid == m_PacketParser.m_nSystemHeaderStreamId)
            return ProcessSystemHeader(info);
    }
    IDmxOutputPin* pin = FindPinByPID(pid);
    // While streams are being discovered, an unknown PID gets a pin of unknown kind, with the PID
    // standing in for the stream type. At other times its packets are passed over.
    if (!pin && IsDiscoveringStreams()) {
        info->continuity_counter = 0;
        HRESULT hr = SetStream(pid, MPEG_STREAM_UNKNOWN, pid);
        if (FAILED(hr))
            return hr;
        pin = FindPinByPID(pid);
    }
    if (!pin)
        return 0;
    // While the header is parsed unselected pins get data too. The counter is checked only for
    // packets that pass the first test, and a result of 1 drops the packet.
    if (!(m_bParsingHeader || pin->IsStreamSelected()) || pin->CheckContinuityCounter(info) == 1 ||
        !info->payloadPresent || !info->pPayload)
        return 0;
    BYTE* payload = const_cast<BYTE*>(info->pPayload);
    const LONG payloadBytes = info->payloadBits > 0 ? info->payloadBits / 8 : 0;
    // A packet that continues a unit has no PES header, so the timestamp and jump handling below
    // does not concern it.
    if (!info->payload_unit_start_indicator)
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));

    int r = 0;
    // Sections come without PES headers, so there is no timestamp to look at.
    if (pin->GetCurrentKind() == MPEG4_STREAM_SECTIONS) {
        r = pin->AddCachedPESBuffer(info);
        if (r < 0)
            return r;
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
    }
    switch (info->stream_id) {
    case 0xBE:  // padding
        return 0;
    // By the MPEG systems standard, packets with these ids have no optional PES header and so no
    // timestamp. They skip the jump test and go to the pin as they are.
    case 0xBC:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
        r = pin->AddCachedPESBuffer(info);
        if (r < 0)
            return r;
        return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
    default: break;
    }

    const bool hasPTS = HasPTS(*info);
    // Tracks the largest timestamp seen; a smaller one never lowers it here. While
    // m_bProtectBasePos is set, neither this value nor the jump test is touched.
    if (hasPTS && !m_bProtectBasePos) {
        if (!IsValueSet(m_nHighestPTS) || m_nHighestPTS < info->PTS)
            m_nHighestPTS = info->PTS;
    }
    r = pin->AddCachedPESBuffer(info);
    if (r < 0)
        return r;
    char name[16];
    wsprintfA(name, "Pin %X", (unsigned)pin->GetPID());
    if (!hasPTS)
        TracePrintf("\n%s: Dmx_Parse  (NO TIME,%s)", name, Int64Text(info->fileOffset));
    if (hasPTS && !m_bProtectBasePos) {
        // IsDiscontinuity gets a pointer, so it works on a copy and info->PTS stays as read for
        // the comparisons below.
        LONGLONG pts = info->PTS;
        if (pin->IsDiscontinuity(&pts)) {
            bool force = true;
            if (pin->IsStreamSelected() && !pin->IsDeliveringPin()) {
                // A pin that does not deliver follows the main pin's judgement.
                IDmxOutputPin* main = GetFirstVideoPin();
                // Without a video pin the first audio pin is the judge.
                if (!main) {
                    SharedExclusiveGuard guard(&m_PinLock, FALSE);
                    for (int i = 0; i < GetPinCount() && !main; ++i) {
                        IDmxOutputPin* p = GetPin(i);
                        if (p && p->GetMediaClass() == PIN_CLASS_AUDIO)
                            main = p;
                    }
                }
                LONGLONG mainPts = info->PTS;
                // The main pin sees no jump at this timestamp, so the gap is this pin's own and
                // the input as a whole is not broken up.
                if (main && main != pin && !main->IsDiscontinuity(&mainPts))
                    force = false;
            }
            if (force) {
                StreamPos expected = pin->GetNextExpectedPos();
                TracePrintf("\n%s: The PTS gap is too big! Expected PTS = %s, new PTS = %s, off=%s\n---Force "
                            "Discontinuity!",
                            name, MsText(expected.pts / 90), MsText(info->PTS / 90), Int64Text(info->fileOffset));
                // Timestamps count 90000 per second, so 18000 is 200 ms of tolerance. With 900000
                // expected, a new value of 880000 counts as going backward, since 898000 is still
                // less; 890000 does not.
                if (IsValueSet(expected.pts) && info->PTS + 18000 < expected.pts) {
                    TracePrintf(
                        "\n                         Timestamps went backward, I will clear the sync point list");
                    ForEachPin([](IDmxOutputPin* p) { p->ClearSyncPoints(); });
                }
                // The interval list learns the jump where the pins met it
                // (the open's map knows it already), once the pins have
                // delivered what they held from before it.
                m_jumpPos = {info->PTS, info->fileOffset};
                InputDiscontinuity(TRUE);
                r = pin->AddCachedPESBuffer(info);
                if (r < 0)
                    return r;
            }
        }
    }
    // A pin that puts out PES data gets the header before the payload. If the header is not taken,
    // the payload is held back too, so the output never has one without the other.
    if (pin->IsPesOutput()) {
        r = PassPinResult(pin, pin->AddPESHeader(info));
        if (r != 0)
            return r;
    }
    return PassPinResult(pin, pin->AddPayload(info, payload, payloadBytes));
}
