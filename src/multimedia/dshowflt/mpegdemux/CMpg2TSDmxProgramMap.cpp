/*
 * Reads the tables of a program stream and keeps the output pins and the stream-information table
 * in step with them. A program map is compared with the bytes saved in m_ProgramData; while none
 * are saved it is stored, its entries set up the pins, and the parsed descriptors go to
 * ProcessStreamInfo. A map that differs is first checked against the existing pins, and a mismatch
 * leads to a rebuild event if a stream is selected, or to a restart if none is. The
 * stream-information table is guarded by m_csStreamInfo, which is taken after the pin lock where
 * both are needed.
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
#include "CBitCursor.h"

// ---------------------------------------------------------------------------
// Program tables.

namespace {

// The bits of a program-stream table packet, cut to its declared length (the
// packet given may carry bytes after it).
LONG TablePacketBits(const PacketInfo* info)
{
    // Below 48 bits the length in bytes 4 and 5 can't be read, so the packet counts as empty and
    // the callers' first read fails.
    if (!info->pPayload || info->payloadBits < 48)
        return 0;
    // A length field of 20 declares 26 bytes, or 208 bits. A payload of 240 bits is cut to 208,
    // while one of 160 bits stays at 160.
    LONG declared = 6 + ((info->pPayload[4] << 8) | info->pPayload[5]);
    LONG bits = info->payloadBits;
    return bits < declared * 8 ? bits : declared * 8;
}

}  // namespace

// Returns 0 with the eight values stored, or 2 for a header that is cut short. The values are
// collected in v and stored at the very end, so a bad header leaves the earlier bounds as they
// were.
int CMpg2TSDmx::ProcessSystemHeader(const PacketInfo* info)
{
    CBitCursor br(info->pPayload, TablePacketBits(info));
    if (!br.Skip(48))
        return 2;
    DWORD v[8] = {};
    DWORD marker = 0;
    // The fields and the skip add up to 48 bits. Those 6 bytes are what is taken off the header
    // length below. The marker bits are read to move on and are not checked.
    if (!br.Read32(1, &marker) || !br.Read32(22, &v[0]) || !br.Read32(1, &marker) || !br.Read32(6, &v[1]) ||
        !br.Read32(1, &v[2]) || !br.Read32(1, &v[3]) || !br.Read32(1, &v[4]) || !br.Read32(1, &v[5]) ||
        !br.Read32(1, &marker) || !br.Read32(5, &v[6]) || !br.Read32(1, &v[7]) || !br.Skip(7))
        return 2;
    // Stream entries while the next bit is 1; the header's own length bounds
    // them, and one cut short by the data or by that length stores nothing.
    LONG headerLength = (info->pPayload[4] << 8) | info->pPayload[5];
    // A header length of 12 leaves (12 - 6) * 8 = 48 bits, room for two entries of 24 bits.
    LONG entryBits = (headerLength - 6) * 8;
    for (;;) {
        DWORD next = 0;
        if (entryBits <= 0)
            break;
        // Reads through a copy of the cursor, so br still stands at the start of the entry when it
        // is skipped as a whole.
        if (!CBitCursor(br).Read32(1, &next))
            return 2;
        if (next != 1)
            break;
        if (entryBits < 24 || !br.Skip(24))
            return 2;
        entryBits -= 24;
    }
    for (int i = 0; i < 8; ++i)
        m_nSystemHeaderBounds[i] = (LONG)v[i];
    return 0;
}

// Checks whether the existing pins fit a new map; no pin is added or removed here. 0 means they
// fit, 1 that the set of streams differs, 2 that the map is malformed, and a negative value that
// memory ran out. The parser is local, so the entries it builds serve this check alone.
int CMpg2TSDmx::UpdatePinsFromProgramMap(const BYTE* data, LONG bits)
{
    CParseDescriptors parser;
    CBitCursor br(data, bits);
    int matching = 0;
    // The last 32 bits are the map's checksum and not an entry, so the loop stops when no more
    // than that is left.
    while (br.BitsLeft() > 32) {
        DWORD streamType = 0, esId = 0, infoLength = 0;
        if (!br.Read32(8, &streamType) || !br.Read32(8, &esId) || !br.Read32(16, &infoLength))
            return 2;
        const BYTE* descriptors = br.m_pData;
        if (!br.Skip((LONG)infoLength * 8))
            return 2;
        // The stream id is offset by 0x100 to form the number that pins are found by: id 0xE0
        // becomes 0x1E0.
        ESEntry* entry = parser.FindOrAddESEntry(0x100 + (LONG)esId, (LONG)streamType);
        if (!entry)
            return E_OUTOFMEMORY;
        if (infoLength > 0 && parser.ParseDescriptors(descriptors, (LONG)infoLength, entry) != 0)
            return 2;
        // Entries of an unknown kind are passed over. They neither count as matching nor make the
        // map differ.
        int kind = StreamTypeToKind((int)streamType);
        if (kind == MPEG_STREAM_UNKNOWN)
            continue;
        IDmxOutputPin* pin = FindPinByPID(0x100 + (LONG)esId);
        if (!pin || !pin->Matches(0x100 + (LONG)esId, kind, (int)streamType))
            return 1;
        ++matching;
    }
    // The loop above finds streams without a pin; this count finds pins without a stream. With two
    // entries matched and three video or audio pins, one pin has lost its stream and the result is
    // 1.
    int avPins = 0;
    SharedExclusiveGuard guard(&m_PinLock, FALSE);
    ForEachPin([&](IDmxOutputPin* pin) {
        if (pin->GetMediaClass() == PIN_CLASS_VIDEO || pin->GetMediaClass() == PIN_CLASS_AUDIO)
            ++avPins;
    });
    return matching < avPins ? 1 : 0;
}

HRESULT CMpg2TSDmx::SetProgramData(const BYTE* data, LONG count)
{
    HRESULT hr = m_ProgramData.Set(data, count);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    TracePrintf("\nSetProgramData: %d bytes", (int)count);
    return S_OK;
}

// Returns 1 when the caller has to announce a rebuild. 0 covers the rest: nothing saved yet, no
// change, a change the pins can take, a map that could not be read, and a restart done here.
int CMpg2TSDmx::ProgramDataHasChanged(const BYTE* data, LONG count)
{
    if (m_ProgramData.m_nUsed == 0)
        return 0;
    if (count == m_ProgramData.m_nUsed) {
        // The last 4 bytes are the checksum and are left out: of 14 bytes the first 10 are
        // compared. Fewer than 5 bytes hold nothing to compare and count as unchanged.
        if (count < 5 || memcmp(data, m_ProgramData.m_pData, count - 4) == 0)
            return 0;
        TracePrintf("\nCMpg2TSDmx::ProgramDataHasChanged ProgramMap data has changed! A rebuild might be needed");
    } else {
        TracePrintf(
            "\nCMpg2TSDmx::ProgramDataHasChanged ProgramMap size has changed from %d to %d! A rebuild might be needed",
            m_ProgramData.m_nUsed, (int)count);
    }
    int r = UpdatePinsFromProgramMap(data, count * 8);
    // The pins fit, so the new bytes replace the saved ones and the same map is not taken for a
    // change again when it is repeated.
    if (r == 0)
        return FAILED(SetProgramData(data, count)) ? 1 : 0;
    if (r != 1)
        return 0;
    if (FindPin([](IDmxOutputPin* pin) { return pin->IsStreamSelected() != FALSE; }))
        return 1;
    // Nothing plays: restart on the new map.
    LONGLONG saved = m_nDesiredStreamPTS;
    // The desired position is read before the restart begins and handed to InitDemux, so that it
    // survives the reset of the pins.
    InputDiscontinuity(TRUE);
    ResetPinPositions();
    RemoveAllPins();
    InitDemux(saved);
    TracePrintf("\nRestartDemux: saved nDesiredStreamPTS = %s, m_nDesiredStreamPTS = %s", DesiredPTSText(saved),
                DesiredPTSText(m_nDesiredStreamPTS));
    // The map being read re-creates the pins; later tables go the PES road.
    return 0;
}

// Handles one program map packet. The first map builds the pins and the stream table, repeats
// return 0, and a change that needs a rebuild returns DMX_STOP. A cut or malformed map returns 2,
// and failures come back as negative codes.
int CMpg2TSDmx::ProcessProgramMap(const PacketInfo* info)
{
    CBitCursor br(info->pPayload, TablePacketBits(info));
    if (br.BitsLeft() < 80)
        return 2;
    // The check for 80 bits covers this skip and the read after it, so their results need no test.
    // Together they take 10 bytes, which is where the program descriptors begin.
    br.Skip(64);
    DWORD infoLength = 0;
    br.Read32(16, &infoLength);
    m_nProgramInfoLength = infoLength;
    if (!br.Skip((LONG)infoLength * 8))
        return 2;
    DWORD mapLength = 0;
    if (!br.Read32(16, &mapLength) || br.BitsLeft() < (LONG)mapLength * 8)
        return 2;
    const BYTE* entries = br.m_pData;
    // The count runs to the end of the packet and so includes the checksum. The comparison with
    // the saved map and the loops over the entries both leave those 4 bytes out.
    LONG count = br.BitsLeft() / 8;
    // Samples and headers of the old streams are dropped before the event goes out, so whoever
    // rebuilds does not receive them.
    if (ProgramDataHasChanged(entries, count) == 1) {
        FreeAllQueuedSamples();
        m_HeaderCache.Clear();
        TracePrintf("\nCMpg2TSDmx: Send EVENTTYPE_REBUILDNEEDED");
        EventNotification(EVENTTYPE_REBUILDNEEDED, 0.0, 0.0);
        return DMX_STOP;
    }
    // A map is already saved, so its pins and table exist and a repeated map has nothing to add.
    if (m_ProgramData.m_nUsed > 0)
        return 0;
    HRESULT hr = SetProgramData(entries, count);
    if (FAILED(hr))
        return hr;
    CParseDescriptors parser;
    if (infoLength > 0) {
        int pr = parser.ParseDescriptors(info->pPayload + 10, (LONG)infoLength, nullptr);
        if (pr < 0)
            return pr;
    }
    CBitCursor er(entries, count * 8);
    while (er.BitsLeft() > 32) {
        DWORD streamType = 0, esId = 0, esInfoLength = 0;
        if (!er.Read32(8, &streamType) || !er.Read32(8, &esId) || !er.Read32(16, &esInfoLength))
            return 2;
        const BYTE* descriptors = er.m_pData;
        if (!er.Skip((LONG)esInfoLength * 8))
            return 2;
        const LONG pid = 0x100 + (LONG)esId;
        ESEntry* entry = parser.FindOrAddESEntry(pid, (LONG)streamType);
        if (!entry)
            return E_OUTOFMEMORY;
        if (esInfoLength > 0) {
            // The descriptors lie in the packet, whose bytes don't last, so the entry gets a copy
            // of its own. The free covers a stream id listed twice, where the entry already holds
            // a copy.
            BYTE* copy = (BYTE*)malloc(esInfoLength);
            if (!copy)
                return E_OUTOFMEMORY;
            memcpy(copy, descriptors, esInfoLength);
            free(entry->pDescriptors);
            entry->pDescriptors = copy;
            entry->descriptorLength = (LONG)esInfoLength;
            // Just negative results stop the set-up here, while UpdatePinsFromProgramMap turns
            // down any nonzero one.
            int pr = parser.ParseDescriptors(descriptors, (LONG)esInfoLength, entry);
            if (pr < 0)
                return pr;
        }
        int kind = StreamTypeToKind((int)streamType);
        if (kind == MPEG_STREAM_UNKNOWN)
            continue;
        IDmxOutputPin* pin = FindPinByPID(pid);
        if (!pin) {
            hr = SetStream(pid, kind, (int)streamType);
            if (FAILED(hr))
                return hr;
        } else {
            pin->ChangeStreamType(kind, (int)streamType);
        }
    }
    // The table is replaced before the two notifications, so a receiver that asks for the stream
    // information gets the new entries.
    ProcessStreamInfo(&parser);
    EventNotification(EVENTTYPE_PROGRAMMAPPACKET, 0.0, 0.0);
    NotifyEvent(0x43, 0x100, (LONG_PTR)this);
    // Fewer than 32 bits left means that the last entry reached into the checksum. The map is then
    // reported as malformed, although its pins are already set.
    if (er.BitsLeft() < 32)
        return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// The stream-information table.

void CMpg2TSDmx::ProcessStreamInfo(CParseDescriptors* parser)
{
    // The pin lock is exclusive because pins may be removed below. It is taken before
    // m_csStreamInfo, as in UpdateStreamInfo; the opposite order in one of them could deadlock.
    SharedExclusiveGuard pinGuard(&m_PinLock, TRUE);
    CAutoLock lock(&m_csStreamInfo);
    ESEntry* table = nullptr;
    LONG count = 0;
    // The entries pass from the parser to this object. If that fails, the old table stays in use.
    if (FAILED(parser->TakeEntries(&table, &count)))
        return;
    FreeESEntryArray(&m_pStreamInfo, &m_nStreamInfoCount);
    m_pStreamInfo = table;
    m_nStreamInfoCount = count;
    for (LONG i = 0; i < m_nStreamInfoCount; ++i) {
        ESEntry* e = &m_pStreamInfo[i];
        // An entry with key 0 belongs to no stream by itself. It can still be merged, through its
        // ES_ID, into an entry that has a key.
        if (e->key == 0)
            continue;
        for (LONG j = 0; e->ES_ID != 0 && j < m_nStreamInfoCount; ++j) {
            ESEntry* other = &m_pStreamInfo[j];
            if (j == i || other->ES_ID != e->ES_ID)
                continue;
            e->objectTypeIndication = other->objectTypeIndication;
            e->streamType = other->streamType;
            TakeESEntryBlocks(e, other);
            FreeESEntry(other);
            memmove(other, other + 1, (m_nStreamInfoCount - j - 1) * sizeof(ESEntry));
            --m_nStreamInfoCount;
            // Removing an entry below i moves the current one down. With i = 2 and j = 0 it now
            // lies at index 1, so i and e are set anew. Stepping j back makes the loop look at the
            // entry that moved into the gap.
            if (j < i) {
                --i;
                e = &m_pStreamInfo[i];
            }
            --j;
        }
        IDmxOutputPin* pin = FindPinByPID(e->key);
        if (pin)
            pin->SetStreamInfo(e);
    }
    // Pins that the table no longer lists are removed. After a removal the next pin lies at the
    // same index, so i stays; a failed removal moves on, which keeps the loop from running
    // forever.
    for (int i = 0; i < GetPinCount();) {
        IDmxOutputPin* pin = GetPin(i);
        bool listed = false;
        for (LONG k = 0; pin && k < m_nStreamInfoCount && !listed; ++k)
            listed = m_pStreamInfo[k].key == pin->GetPID();
        if (pin && !listed) {
            TracePrintf("\nCMpg2TSDmx::ProcessStreamInfo: removing pin with streamPID = %x", (unsigned)pin->GetPID());
            if (SUCCEEDED(RemovePin(i)))
                continue;
        }
        ++i;
    }
}

// Fills in entries that are already in the table, matched by ES_ID, and adds none. No pin comes or
// goes, so the shared pin lock is enough.
void CMpg2TSDmx::UpdateStreamInfo(CParseDescriptors* parser)
{
    SharedExclusiveGuard pinGuard(&m_PinLock, FALSE);
    CAutoLock lock(&m_csStreamInfo);
    for (LONG i = 0; i < parser->GetEntryCount(); ++i) {
        ESEntry* src = parser->GetEntry(i);
        if (!src || src->ES_ID == 0)
            continue;
        for (LONG k = 0; k < m_nStreamInfoCount; ++k) {
            ESEntry* dst = &m_pStreamInfo[k];
            if (dst->ES_ID != src->ES_ID)
                continue;
            dst->objectTypeIndication = src->objectTypeIndication;
            dst->streamType = src->streamType;
            TakeESEntryBlocks(dst, src);
            IDmxOutputPin* pin = FindPinByPID(dst->key);
            if (pin)
                pin->SetStreamInfo(dst);
            break;
        }
    }
}

LONG CMpg2TSDmx::GetStreamInfoCount()
{
    CAutoLock lock(&m_csStreamInfo);
    return m_nStreamInfoCount;
}

// The copy is made under the lock, so the caller holds no pointer into a table that may be
// replaced. The target is zeroed without freeing anything and must not own blocks when it is
// passed in.
HRESULT CMpg2TSDmx::GetStreamInfo(LONG index, ESEntry* copy)
{
    if (!copy)
        return E_POINTER;
    CAutoLock lock(&m_csStreamInfo);
    if (index < 0 || index >= m_nStreamInfoCount)
        return E_INVALIDARG;
    memset(copy, 0, sizeof(*copy));
    return CopyESEntry(copy, &m_pStreamInfo[index]);
}
