/*
 * Turns program association sections, program maps and ATSC PSIP sections into lists of programs,
 * their streams and broadcast channels. ProcessPAT builds the program list; ProcessPMT and
 * ProcessPSM then fill the record whose PID matches the packet, so a PAT or AddProgram has to come
 * first. ProcessPSIP gathers MGT and VCT sections: an MGT adds PIDs to watch, a VCT adds channels,
 * which the text functions join to programs by program number. The processing functions return 0
 * when something new was taken, mostly 1 when there is nothing new to take, 2 for damaged data, or
 * an error code. The lists are guarded one by one with shared or exclusive access.
 */
#include "CProgramInfo.h"
#include "CBitCursor.h"
#include "CParseDescriptors.h"
#include "MissingGuids.h"
#include "MpegHelpers.h"
#include "ProgramInfoHelpers.h"
#include "SharedExclusiveGuard.h"
#include "Trace.h"

#include <cstring>

namespace {

// The largest 13-bit PID, reserved for null packets in a transport stream. ProcessPAT leaves out
// programs that name it.
const int NULL_PID = 0x1FFF;
const int TABLE_ID_MGT = 0xC7;
// Both kinds of channel table share one record layout and one reader, ProcessVCT. VCT_INFO::cable
// keeps their channels apart, 1 for CVCT and 0 for TVCT.
const int TABLE_ID_TVCT = 0xC8;
const int TABLE_ID_CVCT = 0xC9;

// Reads two bytes without a bounds check, so the caller makes sure they exist. Callers mask off
// the upper bits they don't want: E1 00 gives 0xE100, and & 0x1FFF leaves PID 0x100.
DWORD ReadBE16(const BYTE* p)
{
    return ((DWORD)p[0] << 8) | p[1];
}

// table_id, section_length, table_id_extension, version and
// current_next_indicator, section_number, last_section_number.
const int LONG_HEADER_BYTES = 8;

// The long section header at a section's table_id byte (eight bytes there).
PSISectionHeader LongHeaderAt(const BYTE* section)
{
    PSISectionHeader header = {};
    header.table_id = section[0];
    header.section_syntax_indicator = section[1] >> 7;
    // The length is the low 12 bits; the four above it are flags and reserved bits. Bytes B0 0D
    // give 0xB00D and so a length of 13.
    header.section_length = ReadBE16(section + 1) & 0x0FFF;
    header.table_id_extension = ReadBE16(section + 3);
    // The version sits in bits 1 to 5, with current_next_indicator in bit 0 below it. A byte of C3
    // gives version 1 and indicator 1.
    header.version_number = (section[5] >> 1) & 0x1F;
    header.current_next_indicator = section[5] & 1;
    header.section_number = section[6];
    header.last_section_number = section[7];
    // Borrowed, not copied: the pointer is good only as long as the buffer that holds the section.
    header.pSection = section;
    return header;
}

// Appends a zero-terminated UTF-16 string to a text as UTF-8.
HRESULT AppendUtf8(CBuffer& text, const WCHAR* s)
{
    // A length of -1 makes the count include the terminator, so even an empty string yields 1 and
    // a result of 0 can only be a failure.
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return FailureFromLastError();
    // The old terminator has to go first, or the appended text would sit behind a zero and be cut
    // off for readers of a C string.
    text.StripTerminator();
    BYTE* end = nullptr;
    HRESULT hr = text.Extend(&end, n);
    if (FAILED(hr))
        return hr;
    if (WideCharToMultiByte(CP_UTF8, 0, s, -1, (char*)end, n, nullptr, nullptr) != n)
        return FailureFromLastError();
    // The used size grows only here, once the bytes are written.
    text.m_nUsed += n;  // the terminator included
    return S_OK;
}

}  // namespace

// Index 0 is selected until SelectProgram says otherwise. A PID of 0 in these members means that
// none is known yet.
CProgramInfo::CProgramInfo()
      : m_nSelectedProgram(0), m_nNetworkPID(0), m_nSelectedPMTPID(0), m_nAddedPID(0), m_pfnTableCallback(nullptr),
        m_pTableCallbackContext(nullptr)
{
    // MGT and VCT sections are taken from the start. Without memory the item
    // is added by the first PSIP packet of the base PID instead.
    AddPSIPItem(ATSC_BASE_PID, -1);
}

CProgramInfo::~CProgramInfo() {}

// ---------------------------------------------------------------------------
// Program association.

int CProgramInfo::ProcessPAT(const BYTE* data, int bitOffset, int bitLength, const BYTE* sectionStart)
{
    // data points at the first program entry and sectionStart at the table_id of the same section;
    // bitLength covers the entries and the CRC_32 behind them.
    if (!sectionStart || (bitLength > 0 && !data))
        return E_POINTER;
    // Sections are byte-aligned.
    if (bitOffset != 0)
        return E_INVALIDARG;
    // The long section header stands in front of the first program entry.
    if (bitLength < 0 || sectionStart > data || data - sectionStart < LONG_HEADER_BYTES)
        return 2;

    // The section on its own: whole entries, then a CRC_32 that matches.
    CBitCursor c(data, bitLength, 0);
    // The last 32 bits are the CRC_32, the rest are entries of 32 bits. With 96 bits there are (96
    // - 32) / 32 = 2 entries. Fewer than 32 bits give no entries, and the read of the CRC below
    // then fails.
    const int entries = (bitLength - 32) / 32;
    if (entries > 0 && !c.Skip((LONG)entries * 32))
        return 2;
    DWORD crc;
    if (!c.Read32(32, &crc))
        return 2;
    // The cursor now stands behind the CRC_32, so its first byte is four back. This is also the
    // end of the entries that get stored.
    const BYTE* crcPos = c.m_pData - 4;
    // The sum runs from the table_id, not from the first entry, which is why sectionStart is
    // needed. Zero means a match.
    if (CheckSectionCRC(sectionStart, crcPos) != 0) {
        TracePrintf("\nCProgramInfo.ProcessPAT: Discard PAT with bad CRC!");
        return 2;
    }
    const PSISectionHeader header = LongHeaderAt(sectionStart);
    if (header.section_number > header.last_section_number)
        return 2;
    BOOL repeated = FALSE;
    HRESULT hr = m_PATSections.Store(header, data, (int)(crcPos - data), &repeated);
    if (FAILED(hr))
        return hr;
    const int tableId = (int)header.table_id;
    // A table may span several sections, and this one alone may not call for a build. Nothing in
    // the program list changes until then.
    if (!m_PATSections.NeedsBuild(tableId))
        return 1;

    // The program loop of the whole table, its sections in order.
    CBuffer loop;
    const int last = m_PATSections.LastSectionNumber(tableId);
    for (int n = 0; n <= last; ++n) {
        const CBuffer* section = m_PATSections.Section(tableId, n);
        if (!section)
            return 1;
        hr = loop.Append(section->m_pData, section->m_nUsed);
        if (FAILED(hr))
            return hr;
    }
    // The same program loop as last time leaves the records alone, even if it came in a new
    // version of the table. Marking it built stops the comparison from being repeated for these
    // sections. An empty loop never counts as the same.
    if (m_PATCopy.m_nUsed > 0 && m_PATCopy.m_nUsed == loop.m_nUsed &&
        memcmp(m_PATCopy.m_pData, loop.m_pData, (size_t)loop.m_nUsed) == 0) {
        m_PATSections.MarkBuilt(tableId);
        return 1;
    }

    // The new programs are gathered in a local list, so running out of memory half way leaves
    // m_Programs as it was.
    ProgramList programs;
    int networkPID = 0, selectedPID = 0, lastPID = 0;
    bool selectedFound = false;
    for (int at = 0; at + 4 <= loop.m_nUsed; at += 4) {
        const BYTE* entry = loop.m_pData + at;
        // Each entry is a 16-bit program number, three reserved bits and a 13-bit PID: 00 01 E1 00
        // is program 1 with its map on PID 0x100.
        const DWORD programNumber = ReadBE16(entry);
        const DWORD pid = ReadBE16(entry + 2) & 0x1FFF;
        // Program number 0 names the network PID and is no program, so it takes no index in the
        // list.
        if (programNumber == 0) {
            networkPID = (int)pid;
            continue;
        }
        if ((int)pid == NULL_PID)
            continue;
        PROGRAM_INFO* program = programs.AppendNew();
        if (!program)
            return E_OUTOFMEMORY;
        program->program_number = (LONG)programNumber;
        program->PID = (LONG)pid;
        // The selected index counts only programs that were kept. Network entries and null PIDs
        // before it do not shift it.
        if (!selectedFound && programs.GetCount() - 1 == m_nSelectedProgram) {
            selectedPID = (int)pid;
            selectedFound = true;
        }
        lastPID = (int)pid;
    }
    // With fewer programs than the selected index, the last one stands in, just as in
    // SelectedProgramUnlocked: index 5 of three programs gives the third. An empty list gives 0.
    if (!selectedFound)
        selectedPID = lastPID;
    // The copy is taken before the list is swapped. This is the last step with a failure return,
    // so a failure here leaves the old programs in place.
    hr = m_PATCopy.Set(loop.m_pData, loop.m_nUsed);
    if (FAILED(hr))
        return hr;
    m_PATSections.MarkBuilt(tableId);

    {
        SharedExclusiveGuard guard(&m_Programs, TRUE);
        // Additions are traced only when there was a list to add to; the first PAT would otherwise
        // report every program as new.
        const bool knownBefore = m_Programs.GetCount() > 0;
        const int count = programs.GetCount();
        const int oldCount = m_Programs.GetCount();
        for (int i = 0; i < count; ++i) {
            PROGRAM_INFO* program = programs.GetAt(i);
            PROGRAM_INFO* old = nullptr;
            for (int j = 0; j < oldCount && !old; ++j) {
                PROGRAM_INFO* candidate = m_Programs.GetAt(j);
                // Programs are matched by the PID of their map, not by program number, so a
                // renumbered program keeps its streams.
                if (candidate->PID == program->PID)
                    old = candidate;
            }
            if (old) {
                // The program keeps what its map taught; PCR_PID and the
                // stream count come again with its next changed map.
                program->SwapMapState(*old);
                // Each old record is handed on once. If two new programs share a PID, the first
                // gets the old map state and the second starts empty. Records not marked here are
                // the removed ones.
                old->PID = -1;  // taken
            } else if (knownBefore) {
                TracePrintf("\n  CProgramInfo.ProcessPAT: added new channel 0x%X!", (unsigned)program->PID);
            }
        }
        for (int j = 0; j < oldCount; ++j) {
            PROGRAM_INFO* old = m_Programs.GetAt(j);
            if (old->PID != -1)
                TracePrintf("\n  CProgramInfo.ProcessPAT: removed old channel 0x%X!", (unsigned)old->PID);
        }
        // Pointers to records obtained before this swap must not be used after it.
        m_Programs.SwapRecords(&programs);
    }
    // The old records die with the local list.
    if (networkPID != 0)
        m_nNetworkPID = networkPID;
    // A PAT without a usable program leaves the previous selected PID as it was; the network PID
    // is treated the same way.
    if (selectedPID != 0)
        m_nSelectedPMTPID = selectedPID;
    return 0;
}

// ---------------------------------------------------------------------------
// Program maps.

int CProgramInfo::ProcessPMT(const PacketInfo& packet, const BYTE* data, int bitOffset, int bitLength,
                             int expectedStreams)
{
    // The program map is matched to its program by the packet's PID alone. A PID not yet listed by
    // a PAT or AddProgram is refused.
    PROGRAM_INFO* program = FindProgramByPID((int)packet.PID);
    if (!program)
        return E_UNEXPECTED;
    if (bitOffset != 0)
        return E_INVALIDARG;
    const BYTE* p = data;
    int bits = bitLength;
    // A map can be spread over several packets. p and bits go in as the packet's payload and come
    // back as the section's body; any result other than 0 goes straight to the caller.
    int r = AssembleSection(packet, program->sectionHeader, program->sectionBuffer, p, bits);
    if (r != 0)
        return r;

    CBitCursor c(p, bits, 0);
    DWORD pcrPID, infoLength;
    // The fixed part takes 3 + 13 + 4 + 12 = 32 bits: E1 00 F0 00 means PCR_PID 0x100 and no
    // program descriptors.
    if (!c.Skip(3) || !c.Read32(13, &pcrPID) || !c.Skip(4) || !c.Read32(12, &infoLength))
        return 2;
    // The declared length is checked before the parser gets a bare pointer and that length.
    if ((int)infoLength * 8 > c.BitsLeft())
        return 2;
    if (infoLength > 0) {
        CParseDescriptors programDescriptors;
        // The program descriptors are only checked here: the parser is local and what it found is
        // dropped, but an error in them rejects the map.
        int pr = programDescriptors.ParseDescriptors(c.m_pData, (LONG)infoLength, nullptr);
        if (pr < 0)
            return pr;
    }
    c.Skip((LONG)infoLength * 8);
    const BYTE* entries = c.m_pData;
    const int entryBits = c.BitsLeft();

    CParseDescriptors parser;
    // All entries are read into a local parser before the program is touched, so a damaged map
    // changes nothing.
    r = ReadProgramMapEntries(entries, entryBits, 0, program->sectionHeader, parser);
    if (r != 0)
        return r;
    const int length = entryBits / 8;

    SharedExclusiveGuard guard(&m_Programs, TRUE);
    program->PCR_PID = (LONG)pcrPID;
    program->program_info_length = (LONG)infoLength;
    // On a changed stream set the caller is asked to rebuild, and the old entries and reference
    // bytes stay. PCR_PID and the descriptor length already have their new values by then.
    if (ProgramDataHasChanged(program, entries, length, PROGRAM_MAP_PMT))
        return E_REBUILDNEEDED;
    // A map that is already known and has as many entries as the record brings nothing new. When
    // the counts differ, the entries are merged again below.
    if ((program->nEntries == 0 || program->nEntries == parser.GetEntryCount()) && program->HasProgramData())
        return 1;
    HRESULT hr = SetProgramData(program, entries, length);
    if (FAILED(hr))
        return hr;
    hr = MergeStreamEntries(*program, parser);
    if (FAILED(hr))
        return hr;
    program->nStreamCount = CountKnownStreams(program->pEntries, (int)program->nEntries);
    // The map is kept in either case. The return value compares the streams of known type with
    // what the caller expected: 3 known against 2 expected asks for a rebuild.
    return program->nStreamCount != expectedStreams ? E_REBUILDNEEDED : 0;
}

int CProgramInfo::ProcessPSM(const PacketInfo& packet, const BYTE* data, int bitOffset, int bitLength)
{
    PROGRAM_INFO* program = FindProgramByPID((int)packet.PID);
    if (!program)
        return E_UNEXPECTED;
    if (bitLength > 0 && !data)
        return E_POINTER;
    if (bitOffset != 0)
        return E_INVALIDARG;
    // Ten bytes are the least that can be read: start code and length (6), two flag bytes and the
    // length of the program descriptors (2).
    if (bitLength < 80)
        return 2;
    // The map ends where its packet says, whatever bytes follow it.
    const int packetBits = (6 + (int)ReadBE16(data + 4)) * 8;
    // The smaller length wins. A length field of 30 means 36 bytes or 288 bits; of 400 bits passed
    // in, only those 288 are read.
    const int bits = bitLength < packetBits ? bitLength : packetBits;
    if (bits < 80)
        return 2;

    // Starts behind the start code, the packet length and the two flag bytes, 8 bytes or 64 bits
    // in all.
    CBitCursor c(data + 8, bits - 64, 0);
    DWORD infoLength, mapLength;
    if (!c.Read32(16, &infoLength) || (int)infoLength * 8 > c.BitsLeft())
        return 2;
    if (infoLength > 0) {
        CParseDescriptors programDescriptors;
        int pr = programDescriptors.ParseDescriptors(c.m_pData, (LONG)infoLength, nullptr);
        if (pr < 0)
            return pr;
    }
    c.Skip((LONG)infoLength * 8);
    // The entries and the CRC_32 after them must be there: a cut map is not
    // taken for a shorter one.
    if (!c.Read32(16, &mapLength) || (int)mapLength * 8 + 32 > c.BitsLeft())
        return 2;
    // The bytes kept for later comparison start at the first stream entry and run to the end of
    // the packet, CRC_32 included.
    const BYTE* rest = c.m_pData;
    const int length = c.BitsLeft() / 8;

    if (ProgramDataHasChanged(program, rest, length, PROGRAM_MAP_PSM))
        return E_REBUILDNEEDED;
    // A program takes its map once. Later maps that leave the streams as they are end here.
    if (program->HasProgramData())
        return 1;

    // The whole map is read before anything is kept, so that a damaged one
    // leaves the program as it was.
    CParseDescriptors parser;
    // The loop reader moves its pointer and its bit count, so it works on copies; rest and length
    // are still needed for storing the map.
    const BYTE* p = rest;
    int left = length * 8;
    int bitPos = 0;
    int r = ReadProgramMapLoop(p, left, bitPos, PROGRAM_MAP_PSM, parser, TRUE, nullptr, nullptr);
    if (r != 0)
        return r;
    if (left < 32)
        return 2;  // no room for the CRC_32 (its value is not checked)

    SharedExclusiveGuard guard(&m_Programs, TRUE);
    HRESULT hr = SetProgramData(program, rest, length);
    if (FAILED(hr))
        return hr;
    program->program_info_length = (LONG)infoLength;
    hr = MergeStreamEntries(*program, parser);
    if (FAILED(hr))
        return hr;
    return 0;
}

// Returns TRUE only when a rebuild is called for. A program without a map has nothing to compare
// with and so has not changed; different bytes alone are not enough either, as the streams decide.
BOOL CProgramInfo::ProgramDataHasChanged(PROGRAM_INFO* program, const BYTE* data, int length, int layout)
{
    if (!program->HasProgramData())
        return FALSE;
    const int kept = program->programData.m_nUsed;
    if (length == kept) {
        // Maps of equal length are compared byte by byte, except that those under five bytes count
        // as unchanged.
        if (length < 5 || memcmp(data, program->programData.m_pData, (size_t)length) == 0)
            return FALSE;
        TracePrintf("\nCMpg2TSDmx::ProgramDataHasChanged ProgramMap data has changed! A rebuild might be needed");
    } else {
        TracePrintf("\nCProgramInfo::ProgramDataHasChanged ProgramMap size has changed from %d to %d! A rebuild "
                    "might be needed",
                    kept, length);
    }
    // The result 1 means the streams differ. Any other result but 0 means the new map could not be
    // judged, and the old reference bytes are then kept.
    int r = CheckProgramMapStreams(*program, data, length * 8, layout);
    if (r == 1)
        return TRUE;
    if (r != 0)
        return FALSE;
    // The streams still match: the new map becomes the reference.
    return FAILED(SetProgramData(program, data, length)) ? TRUE : FALSE;
}

HRESULT CProgramInfo::SetProgramData(PROGRAM_INFO* program, const BYTE* data, int length)
{
    HRESULT hr = program->programData.Set(data, length);
    if (FAILED(hr))
        return hr;
    TracePrintf("\nSetProgramData: %d bytes", length);
    return S_OK;
}

// ---------------------------------------------------------------------------
// ATSC PSIP.

int CProgramInfo::ProcessPSIP(const PacketInfo& packet)
{
    // Creates the item on the first packet of its PID. The table type -1 stands for not known; an
    // existing item is returned as it is.
    PSIP_ITEM* item = AddPSIPItem((int)packet.PID, -1);
    if (!item)
        return E_OUTOFMEMORY;
    if (packet.payloadBitOffset != 0)
        return E_INVALIDARG;
    const BYTE* p = packet.pPayload;
    int bits = (int)packet.payloadBits;
    int r = AssembleSection(packet, item->sectionHeader, item->sectionBuffer, p, bits);
    if (r != 0)
        return r;
    const int sectionBytes = bits / 8;
    // The least useful body is one byte of protocol version and the four bytes of the CRC_32.
    if (sectionBytes < 5)
        return 1;
    // Adding PSIP items below may move the item: keep its header.
    const PSISectionHeader header = item->sectionHeader;
    // The checksum below starts at the section header, so the header must lie in front of the
    // body.
    if (!header.pSection || header.pSection > p)
        return 2;
    if (CheckSectionCRC(header.pSection, p + sectionBytes - 4) != 0)
        return 2;
    const int tableId = (int)header.table_id;
    if (tableId != TABLE_ID_MGT && tableId != TABLE_ID_TVCT && tableId != TABLE_ID_CVCT)
        return 1;
    if (header.section_number > header.last_section_number)
        return 2;

    PSIP_TABLE* table = AddPSIPTable(tableId);
    if (!table)
        return E_OUTOFMEMORY;
    const int protocolVersion = p[0];
    const BYTE* body = p + 1;
    // One byte of protocol version and four of CRC_32 come off: a 20-byte body leaves 15 bytes for
    // the table reader.
    const int bodyLength = sectionBytes - 5;
    // A section is read on its own before it is kept, so that a bad one
    // leaves the tables as they were.
    r = tableId == TABLE_ID_MGT ? ProcessMGT(body, bodyLength, FALSE) : ProcessVCT(tableId, body, bodyLength, FALSE);
    if (r != 0)
        return r;
    BOOL repeated = FALSE;
    // The protocol version is stored along with the body, which is why the build functions skip
    // one byte of each stored section.
    HRESULT hr = m_PSIPSections.Store(header, p, sectionBytes - 4, &repeated);
    if (FAILED(hr))
        return hr;
    if (!m_PSIPSections.NeedsBuild(tableId))
        return 1;
    // The table is built from all its stored sections, not just from the one that has arrived.
    r = tableId == TABLE_ID_MGT ? BuildMGT() : RebuildChannels(tableId);
    if (r != 0)
        return r;
    // Marked only after a successful build, so a failed one does not pass for finished.
    m_PSIPSections.MarkBuilt(tableId);
    {
        SharedExclusiveGuard guard(&m_PSIPTables, TRUE);
        table->sectionHeader = header;
        table->sectionHeader.pSection = nullptr;  // points into a packet or a buffer
        table->protocol_version = protocolVersion;
        // This holds the body of the section that completed the table, not the bodies of all its
        // sections.
        hr = table->body.Set(body, bodyLength);
    }
    // The callback runs on the calling thread after the table guard above is released, and only
    // when the body could be kept.
    if (SUCCEEDED(hr) && m_pfnTableCallback)
        m_pfnTableCallback(tableId, m_pTableCallbackContext);
    return hr;
}

int CProgramInfo::BuildMGT()
{
    const int last = m_PSIPSections.LastSectionNumber(TABLE_ID_MGT);
    for (int n = 0; n <= last; ++n) {
        const CBuffer* section = m_PSIPSections.Section(TABLE_ID_MGT, n);
        if (!section || section->m_nUsed < 1)
            return 2;
        int r = ProcessMGT(section->m_pData + 1, section->m_nUsed - 1, TRUE);
        if (r != 0)
            return r;
    }
    return 0;
}

// With addItems FALSE this only walks the table to check its lengths; with TRUE the same walk adds
// the PIDs it names.
int CProgramInfo::ProcessMGT(const BYTE* body, int length, BOOL addItems)
{
    CBitCursor c(body, length * 8, 0);
    DWORD tablesDefined;
    if (!c.Read32(16, &tablesDefined))
        return 2;
    for (DWORD i = 0; i < tablesDefined; ++i) {
        DWORD tableType, pid, version, numberBytes, descriptorsLength;
        // An entry has 16 + 3 + 13 + 3 + 5 + 32 + 4 + 12 = 88 bits, 11 bytes, followed by its
        // descriptors, which are skipped.
        if (!c.Read32(16, &tableType) || !c.Skip(3) || !c.Read32(13, &pid) || !c.Skip(3) || !c.Read32(5, &version) ||
            !c.Read32(32, &numberBytes) || !c.Skip(4) || !c.Read32(12, &descriptorsLength) ||
            !c.Skip((LONG)descriptorsLength * 8))
            return 2;
        // The base PID has its item from the constructor or its first packet. A PID named twice
        // still gets one item, as AddPSIPItem looks for it first.
        if (addItems && (int)pid != ATSC_BASE_PID && !AddPSIPItem((int)pid, (int)tableType))
            return E_OUTOFMEMORY;
    }
    DWORD descriptorsLength;
    if (!c.Skip(4) || !c.Read32(12, &descriptorsLength) || !c.Skip((LONG)descriptorsLength * 8))
        return 2;
    return 0;
}

int CProgramInfo::RebuildChannels(int tableId)
{
    // Held for the whole rebuild so that readers never see a half-filled list. ProcessVCT and
    // UpdateVCTInfo take the same guard again inside, so it must allow nesting on one thread.
    SharedExclusiveGuard guard(&m_VCTInfo, TRUE);
    // Only the channels of this table make way; those of the other kind of
    // table stay.
    const LONG cable = tableId == TABLE_ID_CVCT ? 1 : 0;
    // Goes backwards because a removal shifts the records behind it, which have been looked at by
    // then.
    for (int i = m_VCTInfo.GetCount() - 1; i >= 0; --i) {
        if (m_VCTInfo.GetAt(i)->cable == cable)
            m_VCTInfo.RemoveAt(i);
    }
    const int last = m_PSIPSections.LastSectionNumber(tableId);
    for (int n = 0; n <= last; ++n) {
        const CBuffer* section = m_PSIPSections.Section(tableId, n);
        if (!section || section->m_nUsed < 1)
            return 2;
        int r = ProcessVCT(tableId, section->m_pData + 1, section->m_nUsed - 1, TRUE);
        if (r != 0)
            return r;
    }
    return 0;
}

// With store FALSE the channels are only read and checked; with TRUE each is put into m_VCTInfo.
int CProgramInfo::ProcessVCT(int tableId, const BYTE* body, int length, BOOL store)
{
    SharedExclusiveGuard guard(&m_VCTInfo, TRUE);
    CBitCursor c(body, length * 8, 0);
    DWORD channels;
    if (!c.Read32(8, &channels))
        return 2;
    for (DWORD i = 0; i < channels; ++i) {
        VCT_INFO channel;
        channel.cable = tableId == TABLE_ID_CVCT ? 1 : 0;
        // The short name has a fixed seven UTF-16 units, and the eighth element takes the
        // terminator that AppendUtf8 relies on.
        for (int k = 0; k < 7; ++k) {
            DWORD unit;
            if (!c.Read32(16, &unit))
                return 2;
            channel.short_name[k] = (WCHAR)unit;
        }
        channel.short_name[7] = 0;
        DWORD major, minor, modulation, carrier, programNumber, serviceType, sourceId, descriptorsLength;
        // These fields take 144 bits, 18 bytes; with the 14 bytes of the name a channel has 32
        // bytes before its descriptors.
        if (!c.Skip(4) || !c.Read32(10, &major) || !c.Read32(10, &minor) || !c.Read32(8, &modulation) ||
            !c.Read32(32, &carrier) || !c.Skip(16) || !c.Read32(16, &programNumber) ||
            // ETM_location, access_controlled, hidden, two bits, hide_guide, reserved
            !c.Skip(10) || !c.Read32(6, &serviceType) || !c.Read32(16, &sourceId) || !c.Skip(6) ||
            !c.Read32(10, &descriptorsLength))
            return 2;
        if ((int)descriptorsLength * 8 > c.BitsLeft())
            return 1;
        channel.major_channel_number = (LONG)major;
        channel.minor_channel_number = (LONG)minor;
        channel.modulation_mode = (LONG)modulation;
        channel.carrier_frequency = carrier;
        channel.program_number = (LONG)programNumber;
        channel.service_type = (LONG)serviceType;
        channel.source_id = (LONG)sourceId;
        if (store) {
            HRESULT hr = channel.descriptors.Set(c.m_pData, (int)descriptorsLength);
            if (FAILED(hr))
                return hr;
            // The record swaps contents with channel, which must not be read afterwards. The skip
            // below uses only the local length.
            if (!UpdateVCTInfo(channel))
                return E_OUTOFMEMORY;
        }
        c.Skip((LONG)descriptorsLength * 8);
    }
    DWORD additionalLength;
    // The descriptors after the last channel are not used, but their declared length must fit into
    // the section.
    if (!c.Skip(6) || !c.Read32(10, &additionalLength) || (int)additionalLength * 8 > c.BitsLeft())
        return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// Programs.

HRESULT CProgramInfo::AddProgram(int pid)
{
    // Remembered even when the program is already listed, since IsProgramMapKnown accepts the map
    // of this PID too.
    m_nAddedPID = pid;
    SharedExclusiveGuard guard(&m_Programs, TRUE);
    if (FindProgramByPID(pid))
        return S_FALSE;
    PROGRAM_INFO* program = m_Programs.AppendNew();
    if (!program)
        return E_OUTOFMEMORY;
    program->program_number = 1;
    program->PID = pid;
    return S_OK;
}

// Returns TRUE when the PID of the selected map stays the same. A new index may give that too:
// with three programs, going from index 2 to 5 still selects the third. A negative index is
// ignored.
BOOL CProgramInfo::SelectProgram(int index)
{
    const int before = m_nSelectedPMTPID;
    if (index >= 0 && index != m_nSelectedProgram) {
        m_nSelectedProgram = index;
        // Before a PAT has set the PID, only the index is kept; ProcessPAT applies it when the
        // programs arrive.
        if (m_nSelectedPMTPID != 0) {
            SharedExclusiveGuard guard(&m_Programs, FALSE);
            PROGRAM_INFO* program = SelectedProgramUnlocked();
            m_nSelectedPMTPID = program ? (int)program->PID : 0;
        }
    }
    return m_nSelectedPMTPID == before;
}

// The caller holds the guard of m_Programs. An index beyond the list falls back to the last
// program: with index 5 and three programs, 5 < 2 fails and record 2 is returned.
PROGRAM_INFO* CProgramInfo::SelectedProgramUnlocked()
{
    const int count = m_Programs.GetCount();
    if (count == 0)
        return nullptr;
    return m_Programs.GetAt(m_nSelectedProgram < count - 1 ? m_nSelectedProgram : count - 1);
}

// Gives the index as requested, which may lie beyond the current list; the program really used is
// the clamped one.
HRESULT CProgramInfo::GetSelectedProgramIndex(int* index)
{
    if (!index)
        return E_POINTER;
    *index = m_nSelectedProgram;
    return S_OK;
}

HRESULT CProgramInfo::GetSelectedProgramPID(int* pid)
{
    if (!pid)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_Programs, FALSE);
    PROGRAM_INFO* program = SelectedProgramUnlocked();
    if (!program)
        return E_POINTER;
    *pid = (int)program->PID;
    return S_OK;
}

HRESULT CProgramInfo::GetProgramCount(int* count)
{
    if (!count)
        return E_POINTER;
    *count = m_Programs.GetCount();
    return S_OK;
}

// The entries are not copied: the pointer leads into the program record and must not outlive a
// change of its map or of the program list.
HRESULT CProgramInfo::GetSelectedProgramStreams(const ESEntry** entries, int* count)
{
    if (!entries || !count)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_Programs, FALSE);
    PROGRAM_INFO* program = SelectedProgramUnlocked();
    if (!program)
        return E_POINTER;
    *entries = program->pEntries;
    *count = (int)program->nEntries;
    return S_OK;
}

HRESULT CProgramInfo::ProgramAtIndexUnlocked(int index, PROGRAM_INFO** program)
{
    const int count = m_Programs.GetCount();
    // Index -1 stands for the selected program. On an empty list it comes out as -1 again and
    // fails the range check below.
    if (index == -1)
        index = m_nSelectedProgram < count - 1 ? m_nSelectedProgram : count - 1;
    if (index < 0 || index >= count)
        return DISP_E_BADINDEX;
    *program = m_Programs.GetAt(index);
    return S_OK;
}

HRESULT CProgramInfo::GetProgramValue(int index, int what, int* value)
{
    if (!value)
        return E_POINTER;
    SharedExclusiveGuard guard(&m_Programs, FALSE);
    PROGRAM_INFO* program = nullptr;
    HRESULT hr = ProgramAtIndexUnlocked(index, &program);
    if (FAILED(hr))
        return hr;
    // The numbers mean the same as in BuildProgramText: 0 is the PID and 2 the stream count. The
    // others exist only as text.
    switch (what) {
    case 0: *value = (int)program->PID; return S_OK;
    case 2: *value = (int)program->nStreamCount; return S_OK;
    default: return E_INVALIDARG;
    }
}

HRESULT CProgramInfo::GetProgramText(int index, int what, BSTR* text)
{
    if (!text)
        return E_POINTER;
    *text = nullptr;
    CBuffer t;
    {
        // The program is read under the guard, while the conversion to a BSTR, which the caller
        // has to free, happens after its release.
        SharedExclusiveGuard guard(&m_Programs, FALSE);
        PROGRAM_INFO* program = nullptr;
        HRESULT hr = ProgramAtIndexUnlocked(index, &program);
        if (FAILED(hr))
            return hr;
        hr = BuildProgramText(program, what, t);
        if (FAILED(hr))
            return hr;
    }
    return t.ToBSTR(text, CP_UTF8);
}

// Texts 0 and 2 are the plain PID and stream count, 1 is the channel name or else the PID. Text 3
// joins name, PID and streams, and 4 adds the channel number, as in "Name='NEWS' PID=0x100", the
// streams and " ChannelNumber=7.1".
HRESULT CProgramInfo::BuildProgramText(PROGRAM_INFO* program, int what, CBuffer& text)
{
    if (what == 0)
        return text.SetFormatted("0x%X", (unsigned)program->PID);
    if (what == 2)
        return text.SetFormatted("%d", (int)program->nStreamCount);
    if (what != 1 && what != 3 && what != 4)
        return E_INVALIDARG;

    // Taken while GetProgramText holds m_Programs. Code that holds m_VCTInfo must therefore not go
    // on to ask for m_Programs, or two threads could wait for each other.
    SharedExclusiveGuard guard(&m_VCTInfo, FALSE);
    const VCT_INFO* channel = FindVCTInfo((int)program->program_number);
    HRESULT hr = text.SetFormatted("%s", "");
    if (what == 1) {
        if (channel)
            return AppendUtf8(text, channel->short_name);
        return text.AppendFormatted("PID=0x%X", (unsigned)program->PID);
    }
    if (SUCCEEDED(hr) && channel) {
        hr = text.AppendFormatted("Name='");
        if (SUCCEEDED(hr))
            hr = AppendUtf8(text, channel->short_name);
        if (SUCCEEDED(hr))
            hr = text.AppendFormatted("' ");
    }
    if (SUCCEEDED(hr))
        hr = text.AppendFormatted("PID=0x%X", (unsigned)program->PID);
    if (SUCCEEDED(hr))
        hr = GetStreamsText(text, program->pEntries, (int)program->nEntries);
    if (FAILED(hr))
        return hr;
    if (what == 4 && channel) {
        // The service type decides the form: 2 gives major and minor number, 1 the major number
        // alone, any other type no number.
        if (channel->service_type == 2)
            hr = text.AppendFormatted(" ChannelNumber=%d.%d", (int)channel->major_channel_number,
                                      (int)channel->minor_channel_number);
        else if (channel->service_type == 1)
            hr = text.AppendFormatted(" ChannelNumber=%d", (int)channel->major_channel_number);
    }
    return FAILED(hr) ? hr : S_OK;
}

BOOL CProgramInfo::IsProgramPID(int pid)
{
    if (m_nSelectedPMTPID != 0 && pid == m_nSelectedPMTPID)
        return TRUE;
    SharedExclusiveGuard guard(&m_Programs, FALSE);
    // Other programs' maps count only in a list of two or more; with a single program, only the
    // selected PID does.
    return m_Programs.GetCount() >= 2 && FindProgramByPID(pid) != nullptr;
}

BOOL CProgramInfo::IsProgramMapKnown()
{
    const int selected = m_nSelectedPMTPID;
    const int added = m_nAddedPID;
    SharedExclusiveGuard guard(&m_Programs, FALSE);
    // Looks for the selected or the added PID, each only when set, so that 0 never matches a
    // record. The first such record in the list decides.
    PROGRAM_INFO* program = m_Programs.FindFirst([selected, added](const PROGRAM_INFO& p) {
        return (selected != 0 && p.PID == selected) || (added != 0 && p.PID == added);
    });
    return program && program->HasProgramData();
}

// ---------------------------------------------------------------------------
// Look-ups and records.

PROGRAM_INFO* CProgramInfo::FindProgramByPID(int pid)
{
    // This and the look-ups below take no guard themselves. The record belongs to its list, so the
    // pointer is good only until the list changes.
    return m_Programs.FindFirst([pid](const PROGRAM_INFO& p) { return p.PID == pid; });
}

PSIP_ITEM* CProgramInfo::FindPSIPItem(int pid)
{
    return m_PSIPItems.FindFirst([pid](const PSIP_ITEM& item) { return item.PID == pid; });
}

PSIP_TABLE* CProgramInfo::FindPSIPTable(int tableId)
{
    return m_PSIPTables.FindFirst(
        [tableId](const PSIP_TABLE& table) { return (int)table.sectionHeader.table_id == tableId; });
}

VCT_INFO* CProgramInfo::FindVCTInfo(int programNumber)
{
    // Matches the program number only, so if both kinds of table list it, the channel that comes
    // first in the list is returned.
    return m_VCTInfo.FindFirst(
        [programNumber](const VCT_INFO& channel) { return channel.program_number == programNumber; });
}

ESEntry* CProgramInfo::FindStreamEntry(PROGRAM_INFO* program, int pid)
{
    if (!program)
        return nullptr;
    return FindESEntryByPID(program->pEntries, (int)program->nEntries, pid);
}

// Finds or creates the item under one guard, so a PID gets a single item. The table type is set
// only on creation; null means out of memory.
PSIP_ITEM* CProgramInfo::AddPSIPItem(int pid, int tableType)
{
    SharedExclusiveGuard guard(&m_PSIPItems, TRUE);
    PSIP_ITEM* item = FindPSIPItem(pid);
    if (item)
        return item;
    item = m_PSIPItems.AppendNew();
    if (item) {
        item->PID = pid;
        item->tableType = tableType;
    }
    return item;
}

PSIP_TABLE* CProgramInfo::AddPSIPTable(int tableId)
{
    SharedExclusiveGuard guard(&m_PSIPTables, TRUE);
    PSIP_TABLE* table = FindPSIPTable(tableId);
    if (table)
        return table;
    table = m_PSIPTables.AppendNew();
    if (table)
        table->sectionHeader.table_id = (DWORD)tableId;
    return table;
}

// Program number and kind of table form the key, so a later channel with the same pair replaces
// the earlier one. The contents are swapped, leaving the old ones in channel; null means out of
// memory.
VCT_INFO* CProgramInfo::UpdateVCTInfo(VCT_INFO& channel)
{
    SharedExclusiveGuard guard(&m_VCTInfo, TRUE);
    const LONG programNumber = channel.program_number;
    const LONG cable = channel.cable;
    VCT_INFO* record = m_VCTInfo.FindFirst(
        [programNumber, cable](const VCT_INFO& c) { return c.program_number == programNumber && c.cable == cable; });
    if (!record)
        record = m_VCTInfo.AppendNew();
    if (record)
        record->Swap(channel);
    return record;
}

void CProgramInfo::SetTableCallback(PfnTableCallback callback, void* context)
{
    m_pfnTableCallback = callback;
    m_pTableCallbackContext = context;
}

void CProgramInfo::Reset()
{
    m_Programs.Clear();
    m_nNetworkPID = 0;
    m_nSelectedPMTPID = 0;
    // The copy must go along with the programs: otherwise the same PAT, arriving again, would be
    // taken as already known and the list would stay empty. The selected index, the added PID and
    // the PSIP data survive a reset.
    m_PATCopy.Clear();
    m_PATSections.Clear();
}

// Drops only the reference bytes, so that the next map is not compared with the old one. The
// stream entries stay.
void CProgramInfo::ClearProgramData()
{
    SharedExclusiveGuard guard(&m_Programs, TRUE);
    const int count = m_Programs.GetCount();
    for (int i = 0; i < count; ++i)
        m_Programs.GetAt(i)->programData.Clear();
}

// Drops partly gathered program map sections, so that bytes from before a break in the input are
// not joined with those after it. The PSIP buffers are left alone.
void CProgramInfo::ResetSections()
{
    SharedExclusiveGuard guard(&m_Programs, TRUE);
    const int count = m_Programs.GetCount();
    for (int i = 0; i < count; ++i)
        m_Programs.GetAt(i)->sectionBuffer.Clear();
}
