#pragma once
#include "CBitCursor.h"
#include "DescriptorRecords.h"

// Reads descriptors into a table of ES entries: the MPEG-2 descriptor loops of
// a program map (ISO/IEC 13818-1) and the MPEG-4 Systems descriptors and
// object-descriptor commands (ISO/IEC 14496-1) carried in them. Results: 0
// done, 2 truncated or malformed data, or a failure HRESULT (E_OUTOFMEMORY).
//
// An entry being filled never moves: while a parse fills an entry (one passed
// in, or one a descriptor list made), entries that nested descriptors add
// (an InitialObjectDescriptor's list) are held back and join the table only at
// the next FindOrAddESEntry, TakeEntries or parse call without an entry. So a
// pointer from FindOrAddESEntry stays valid until the next of those calls.
class CParseDescriptors
{
public:
    CParseDescriptors();
    virtual ~CParseDescriptors();

    // The entry with that key when key > 0 and one exists; otherwise a new
    // entry with key and stream_type, every other field zero. Null when the
    // table cannot grow (the table is then unchanged).
    ESEntry* FindOrAddESEntry(LONG key, LONG stream_type);

    // An MPEG-2 descriptor loop; entry may be null (program descriptors).
    int ParseDescriptors(const BYTE* data, LONG length, ESEntry* entry);
    // One MPEG-4 descriptor at the cursor; on 0 the cursor stands after it.
    int ParseMPEG4Descriptor(CBitCursor* cursor, ESEntry* entry);
    // MPEG-4 descriptors until the bits run out. Without an entry a new table
    // is started and each descriptor fills a new entry of it.
    int ParseDescriptorList(CBitCursor* cursor, ESEntry* entry);
    // One object-descriptor command; on 0 the cursor stands after it.
    int ParseObjectDescriptionStream(CBitCursor* cursor, ESEntry* entry);

    // The table, held-back entries included, in order.
    LONG GetEntryCount() const { return m_nEntries + m_nPending; }
    ESEntry* GetEntry(LONG index);
    // Hands the table over: the caller owns it and frees it with
    // FreeESEntryArray; the parser is left empty. E_OUTOFMEMORY (and nothing
    // handed over) when held-back entries cannot join the table.
    HRESULT TakeEntries(ESEntry** table, LONG* count);

    // Nesting of MPEG-4 descriptors beyond this depth is refused (2).
    static const LONG kMaxNesting = 8;

private:
    // An entry being filled: a pointer that does not move while it is filled
    // (the caller's, or one in the table), or an index among the held-back
    // entries, whose array may grow meanwhile.
    struct EntryRef
    {
        ESEntry* p;
        LONG nPending;
    };

    EntryRef MakeRef(ESEntry* entry);
    ESEntry* Resolve(const EntryRef& ref);
    HRESULT AddEntry(EntryRef* ref);
    HRESULT JoinPending();
    HRESULT StartNewTable();

    int Mpeg4Descriptor(CBitCursor* cursor, EntryRef entry);
    int DescriptorList(CBitCursor* cursor, EntryRef entry);
    int ObjectDescriptionCommand(CBitCursor* cursor, EntryRef entry);
    int SLConfigDescriptor(CBitCursor* body, EntryRef entry);

    // Bracket every public parse call: the outermost one without an entry lets
    // the held-back entries join the table at its end.
    void Enter(ESEntry* entry);
    void Leave(ESEntry* entry);

    ESEntry* m_pEntries;
    LONG m_nEntries;
    LONG m_nCapacity;
    ESEntry* m_pPending;
    LONG m_nPending;
    LONG m_nPendingCapacity;
    ESEntry* m_pRetired;  // replaced entries, freed when the outermost call ends
    LONG m_nRetired;
    LONG m_nRetiredCapacity;
    LONG m_nFilling;  // entries being filled right now
    LONG m_nDepth;    // MPEG-4 descriptor nesting
    LONG m_nCalls;    // public parse calls in progress

    CParseDescriptors(const CParseDescriptors&) = delete;
    CParseDescriptors& operator=(const CParseDescriptors&) = delete;
};

// Reads one SL_PacketHeader shaped by config from the cursor (*data, *bits
// left, *bitOffset), then skips the bits left modulo 8. 0, or 2 when a field
// lacks bits (the cursor then stands where that field begins).
int ParseSLPacketHeader(const SLConfigRecord* config, const BYTE** data, LONG* bits, LONG* bitOffset,
                        SLPacketHeaderRecord* header);
