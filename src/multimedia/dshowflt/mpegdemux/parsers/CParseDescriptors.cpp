/*
 * Walks nested, length-prefixed descriptors and collects what they say about elementary streams in
 * a growable table of entries. The public parse calls bracket their work with Enter and Leave,
 * turn the caller's entry into an EntryRef and descend through DescriptorList and Mpeg4Descriptor,
 * which call each other. Three arrays share the entries: the table itself, the entries held back
 * while another is being filled, and replaced ones kept until the outermost call ends. The
 * counters m_nFilling and m_nCalls decide which array is touched and when, so they must stay
 * balanced on each way out. ParseSLPacketHeader stands apart and uses only a finished SL
 * configuration.
 */
#include "CParseDescriptors.h"
#include "Trace.h"
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Room for need entries in *table (capacity *capacity), growing by doubling.
HRESULT Reserve(ESEntry** table, LONG* capacity, LONG need)
{
    if (need <= *capacity)
        return S_OK;
    const LONG maxEntries = (LONG)(INT_MAX / sizeof(ESEntry));
    if (need > maxEntries)
        return E_OUTOFMEMORY;
    // Capacity 0 with need 1 gives 4, and capacity 4 with need 5 gives 8. Above half of maxEntries
    // doubling could pass the limit, so the limit itself is taken.
    LONG grown = *capacity < 4 ? 4 : (*capacity > maxEntries / 2 ? maxEntries : *capacity * 2);
    if (grown < need)
        grown = need;
    // The result goes to a local first, so on failure *table still points to the old, intact
    // array. Success may move the array, which makes earlier pointers into it stale.
    void* p = realloc(*table, (size_t)grown * sizeof(ESEntry));
    if (!p)
        return E_OUTOFMEMORY;
    *table = (ESEntry*)p;
    *capacity = grown;
    return S_OK;
}

// The expandable size of an MPEG-4 descriptor: one to four bytes of seven bits.
bool ReadExpandableSize(CBitCursor* c, LONG* size)
{
    LONG value = 0;
    for (int i = 0; i < 4; ++i) {
        DWORD b;
        if (!c->Read32(8, &b))
            return false;
        // The bytes 0x81 0x00 give (1 << 7) | 0 = 128. Four bytes give at most 268435455, so that
        // size * 8 still fits a LONG.
        value = (value << 7) | (LONG)(b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    *size = value;
    return true;
}

// Skips a URL: URLlength (8) and that many bytes.
bool SkipUrl(CBitCursor* c)
{
    DWORD len;
    return c->Read32(8, &len) && c->Skip((LONG)len * 8);
}

// Bad data is positive while failure HRESULTs are negative; callers use the sign to forgive the
// first and pass on the second.
enum : int
{
    kDone = 0,
    kBadData = 2
};

}  // namespace

CParseDescriptors::CParseDescriptors()
      : m_pEntries(nullptr), m_nEntries(0), m_nCapacity(0), m_pPending(nullptr), m_nPending(0), m_nPendingCapacity(0),
        m_pRetired(nullptr), m_nRetired(0), m_nRetiredCapacity(0), m_nFilling(0), m_nDepth(0), m_nCalls(0)
{}

CParseDescriptors::~CParseDescriptors()
{
    FreeESEntryArray(&m_pEntries, &m_nEntries);
    FreeESEntryArray(&m_pPending, &m_nPending);
    FreeESEntryArray(&m_pRetired, &m_nRetired);
}

// For a held-back entry the pointer holds only until the next AddEntry, so callers resolve the
// reference again after nested parsing instead of keeping the pointer.
ESEntry* CParseDescriptors::Resolve(const EntryRef& ref)
{
    if (ref.p)
        return ref.p;
    if (ref.nPending >= 0 && ref.nPending < m_nPending)
        return &m_pPending[ref.nPending];
    return nullptr;
}

CParseDescriptors::EntryRef CParseDescriptors::MakeRef(ESEntry* entry)
{
    // A held-back entry is addressed by index: its array may grow meanwhile.
    EntryRef ref = {entry, -1};
    if (entry && m_pPending && entry >= m_pPending && entry < m_pPending + m_nPending) {
        ref.p = nullptr;
        ref.nPending = (LONG)(entry - m_pPending);
    }
    return ref;
}

HRESULT CParseDescriptors::AddEntry(EntryRef* ref)
{
    // While an entry is being filled the table must not move: new entries are
    // held back in their own array and addressed by index.
    if (m_nFilling > 0) {
        HRESULT hr = Reserve(&m_pPending, &m_nPendingCapacity, m_nPending + 1);
        if (FAILED(hr))
            return hr;
        // Reserve does not clear new room, and later code frees pDecoderSpecificInfo and tests
        // pSLConfig, so both must start as null.
        memset(&m_pPending[m_nPending], 0, sizeof(ESEntry));
        ref->p = nullptr;
        ref->nPending = m_nPending++;
        return S_OK;
    }
    HRESULT hr = Reserve(&m_pEntries, &m_nCapacity, m_nEntries + 1);
    if (FAILED(hr))
        return hr;
    memset(&m_pEntries[m_nEntries], 0, sizeof(ESEntry));
    // The pointer may be kept because DescriptorList raises m_nFilling right after this, and
    // further entries then go to the held-back array.
    ref->p = &m_pEntries[m_nEntries++];
    ref->nPending = -1;
    return S_OK;
}

HRESULT CParseDescriptors::JoinPending()
{
    // Joining can move the table, so it waits until no entry is being filled.
    if (m_nPending == 0 || m_nFilling > 0)
        return S_OK;
    if (m_nPending > INT_MAX - m_nEntries)
        return E_OUTOFMEMORY;
    // Room is made before anything is copied; on failure both arrays are unchanged and the
    // held-back entries can join later.
    HRESULT hr = Reserve(&m_pEntries, &m_nCapacity, m_nEntries + m_nPending);
    if (FAILED(hr))
        return hr;
    memcpy(&m_pEntries[m_nEntries], m_pPending, (size_t)m_nPending * sizeof(ESEntry));
    m_nEntries += m_nPending;
    // Only the array is freed. The copied entries in the table now own the blocks that pSLConfig
    // and pDecoderSpecificInfo point to.
    free(m_pPending);
    m_pPending = nullptr;
    m_nPending = 0;
    m_nPendingCapacity = 0;
    return S_OK;
}

HRESULT CParseDescriptors::StartNewTable()
{
    // An entry being filled keeps its table: the new entries are added to it.
    if (m_nFilling > 0)
        return S_OK;
    // Entries still held back belong to the old table and must be retired or freed with it, or
    // they would turn up in the new one.
    HRESULT hr = JoinPending();
    if (FAILED(hr))
        return hr;
    if (m_nCalls > 0 && m_nEntries > 0) {
        // The bytes being parsed may lie in a block of an old entry: keep the
        // old entries until the outermost parse call ends.
        hr = Reserve(&m_pRetired, &m_nRetiredCapacity, m_nRetired + m_nEntries);
        if (FAILED(hr))
            return hr;
        memcpy(&m_pRetired[m_nRetired], m_pEntries, (size_t)m_nEntries * sizeof(ESEntry));
        m_nRetired += m_nEntries;
        // The retired copies own the blocks of these entries, so again only the array goes.
        free(m_pEntries);
        m_pEntries = nullptr;
        m_nEntries = 0;
    }
    FreeESEntryArray(&m_pEntries, &m_nEntries);
    // Without this, Reserve would take the old capacity for real and hand out room in an array
    // that is gone.
    m_nCapacity = 0;
    return S_OK;
}

void CParseDescriptors::Enter(ESEntry* entry)
{
    ++m_nCalls;
    if (entry)
        ++m_nFilling;
}

// m_nFilling drops first, since JoinPending does nothing while it is above zero. After a call with
// an entry the held-back entries stay apart, so the caller's pointer remains good.
void CParseDescriptors::Leave(ESEntry* entry)
{
    if (entry)
        --m_nFilling;
    if (--m_nCalls == 0) {
        if (!entry)
            JoinPending();
        FreeESEntryArray(&m_pRetired, &m_nRetired);
        m_nRetiredCapacity = 0;
    }
}

ESEntry* CParseDescriptors::FindOrAddESEntry(LONG key, LONG stream_type)
{
    // This may move the table, as may the Reserve below, so pointers from earlier calls must not
    // be used afterwards.
    if (FAILED(JoinPending()))
        return nullptr;
    // A key of 0 or less matches nothing and adds a new entry each time. When a key is found, the
    // stream_type of that entry is left as it was.
    if (key > 0) {
        for (LONG i = 0; i < m_nEntries; ++i) {
            if (m_pEntries[i].key == key)
                return &m_pEntries[i];
        }
    }
    if (FAILED(Reserve(&m_pEntries, &m_nCapacity, m_nEntries + 1)))
        return nullptr;
    ESEntry* e = &m_pEntries[m_nEntries++];
    memset(e, 0, sizeof(*e));
    e->key = key;
    e->stream_type = stream_type;
    return e;
}

ESEntry* CParseDescriptors::GetEntry(LONG index)
{
    if (index < 0)
        return nullptr;
    if (index < m_nEntries)
        return &m_pEntries[index];
    // With 3 entries in the table and 2 held back, index 4 becomes 1 and gives the second
    // held-back entry.
    index -= m_nEntries;
    return index < m_nPending ? &m_pPending[index] : nullptr;
}

HRESULT CParseDescriptors::TakeEntries(ESEntry** table, LONG* count)
{
    if (!table || !count)
        return E_POINTER;
    HRESULT hr = JoinPending();
    if (FAILED(hr))
        return hr;
    *table = m_pEntries;
    *count = m_nEntries;
    // The entries and their blocks now belong to the caller, so the destructor must not find them
    // here.
    m_pEntries = nullptr;
    m_nEntries = 0;
    m_nCapacity = 0;
    return S_OK;
}

int CParseDescriptors::ParseDescriptors(const BYTE* data, LONG length, ESEntry* entry)
{
    if (!data || length < 3)
        return kDone;
    Enter(entry);
    EntryRef ref = MakeRef(entry);
    int result = kDone;
    LONG pos = 0;
    // One or two bytes left at the end are passed over without an error.
    while (length - pos >= 3) {
        BYTE tag = data[pos];
        LONG len = data[pos + 1];
        // The declared length must fit in what follows the two header bytes. Whatever earlier
        // descriptors wrote to the entry stays there.
        if (len > length - pos - 2) {
            result = kBadData;
            break;
        }
        const BYTE* body = data + pos + 2;
        if (tag == 5) {
            // registration_descriptor
            if (ESEntry* e = Resolve(ref)) {
                // At most 8 bytes are kept: a body of 12 gives a registrationLength of 8.
                LONG n = len < 8 ? len : 8;
                memcpy(e->registration, body, (size_t)n);
                e->registrationLength = n;
            }
        } else if (tag == 29) {
            // IOD_descriptor: Scope_of_IOD_label, IOD_label, InitialObjectDescriptor
            if (len < 2) {
                result = kBadData;
                break;
            }
            CBitCursor c(body + 2, (len - 2) * 8);
            int r = Mpeg4Descriptor(&c, ref);
            // Only a failure HRESULT ends the loop. A malformed descriptor inside is dropped, as
            // pos moves on by len whatever was made of the body.
            if (r < 0) {
                result = r;
                break;
            }
        } else if (tag == 30 || tag == 31) {
            // SL_descriptor, FMC_descriptor: ES_ID first
            if (len < 2) {
                result = kBadData;
                break;
            }
            if (ESEntry* e = Resolve(ref))
                e->ES_ID = (body[0] << 8) | body[1];
        } else if (tag == 38) {
            // metadata_descriptor
            if (len < 2) {
                result = kBadData;
                break;
            }
            CBitCursor c(body, len * 8);
            DWORD appFormat, format;
            // The result needs no check, as len >= 2 guarantees these 16 bits.
            c.Read32(16, &appFormat);
            if (appFormat == 0xFFFF && !c.Skip(32)) {
                result = kBadData;
                break;
            }
            if (!c.Read32(8, &format)) {
                result = kBadData;
                break;
            }
            ESEntry* e = Resolve(ref);
            // The four identifier bytes take the place of any registration stored by an earlier
            // descriptor of tag 5.
            if (format == 0xFF && c.BitsLeft() >= 32 && e) {
                c.ReadBytes(4, e->registration);
                e->registrationLength = 4;
            }
        }
        pos += 2 + len;
    }
    // The breaks above all lead here, so the counts raised by Enter are lowered on errors too.
    Leave(entry);
    return result;
}

int CParseDescriptors::ParseMPEG4Descriptor(CBitCursor* cursor, ESEntry* entry)
{
    if (!cursor)
        return E_POINTER;
    Enter(entry);
    EntryRef ref = MakeRef(entry);
    int r = Mpeg4Descriptor(cursor, ref);
    Leave(entry);
    return r;
}

int CParseDescriptors::ParseDescriptorList(CBitCursor* cursor, ESEntry* entry)
{
    // Checked before Enter, so this early return leaves the counters balanced.
    if (!cursor)
        return E_POINTER;
    Enter(entry);
    EntryRef ref = MakeRef(entry);
    int r = DescriptorList(cursor, ref);
    Leave(entry);
    return r;
}

int CParseDescriptors::ParseObjectDescriptionStream(CBitCursor* cursor, ESEntry* entry)
{
    if (!cursor)
        return E_POINTER;
    Enter(entry);
    EntryRef ref = MakeRef(entry);
    int r = ObjectDescriptionCommand(cursor, ref);
    Leave(entry);
    return r;
}

// With an entry, all descriptors of the list fill that one; without, each gets its own. An entry
// added for a descriptor that then fails stays in the table.
int CParseDescriptors::DescriptorList(CBitCursor* cursor, EntryRef entry)
{
    bool haveEntry = entry.p || entry.nPending >= 0;
    if (!haveEntry) {
        HRESULT hr = StartNewTable();
        if (FAILED(hr))
            return hr;
    }
    // Fewer than 8 bits cannot hold a descriptor: they are the padding that
    // follows descriptors not aligned to a byte (ES_DescrUpdate).
    while (cursor->BitsLeft() >= 8) {
        EntryRef target = entry;
        if (!haveEntry) {
            HRESULT hr = AddEntry(&target);
            if (FAILED(hr))
                return hr;
        }
        // The target is being filled while its descriptor is read.
        ++m_nFilling;
        int r = Mpeg4Descriptor(cursor, target);
        --m_nFilling;
        if (r != kDone)
            return r;
    }
    cursor->Skip(cursor->BitsLeft());
    return kDone;
}

int CParseDescriptors::Mpeg4Descriptor(CBitCursor* cursor, EntryRef entry)
{
    DWORD tag;
    LONG size;
    // Kept so that a truncated or oversized header leaves the cursor where the descriptor began.
    CBitCursor start = *cursor;
    if (!cursor->Read32(8, &tag) || !ReadExpandableSize(cursor, &size) || (LONGLONG)size * 8 > cursor->BitsLeft()) {
        *cursor = start;
        return kBadData;
    }
    // Nested reads are confined to the declared size, and after is worked out from that size
    // alone. Unknown tags and unread trailing bytes are thus stepped over.
    CBitCursor body = cursor->Sub(size * 8);
    CBitCursor after = *cursor;
    after.Skip(size * 8);
    // Tested before the increment, so this return has nothing to undo. Depths 0 to 7 are accepted,
    // which allows eight levels and bounds the recursion.
    if (m_nDepth >= kMaxNesting)
        return kBadData;
    ++m_nDepth;

    int r = kDone;
    switch (tag) {
    case 1: {
        // ObjectDescriptor
        DWORD urlFlag = 0;
        if (!body.Skip(10) || !body.Read32(1, &urlFlag) || !body.Skip(5) || (urlFlag && !SkipUrl(&body))) {
            r = kBadData;
            break;
        }
        // A malformed child is reported to the caller here, whereas the cases for tags 2, 3 and 4
        // turn it into kDone.
        r = DescriptorList(&body, entry);
        break;
    }
    case 2: {
        // InitialObjectDescriptor: its descriptors fill entries of their own.
        DWORD urlFlag = 0;
        if (!body.Skip(10) || !body.Read32(1, &urlFlag) || !body.Skip(5) ||
            (urlFlag ? !SkipUrl(&body) : !body.Skip(40))) {
            r = kBadData;
            break;
        }
        // An empty reference makes DescriptorList add entries. They are held back if an outer
        // entry is being filled; otherwise they start a new table.
        EntryRef none = {nullptr, -1};
        r = DescriptorList(&body, none);
        // Entries read before the damage are kept, and the cursor can move past this descriptor.
        // Failure HRESULTs still go up.
        if (r > 0)
            r = kDone;
        break;
    }
    case 3: {
        // ES_Descriptor
        DWORD esId, dependence, urlFlag, ocrFlag;
        if (!body.Read32(16, &esId) || !body.Read32(1, &dependence) || !body.Read32(1, &urlFlag) ||
            !body.Read32(1, &ocrFlag) || !body.Skip(5)) {
            r = kBadData;
            break;
        }
        // Stored before the optional fields are read, so the ID survives if those are truncated.
        if (ESEntry* e = Resolve(entry))
            e->ES_ID = (LONG)esId;
        if ((dependence && !body.Skip(16)) || (urlFlag && !SkipUrl(&body)) || (ocrFlag && !body.Skip(16))) {
            r = kBadData;
            break;
        }
        // The nested decoder and SL configurations fill the same entry as the ES_ID.
        r = DescriptorList(&body, entry);
        if (r > 0)
            r = kDone;
        break;
    }
    case 4: {
        // DecoderConfigDescriptor
        DWORD oti, streamType;
        if (!body.Read32(8, &oti) || !body.Read32(6, &streamType)) {
            r = kBadData;
            break;
        }
        if (ESEntry* e = Resolve(entry)) {
            e->objectTypeIndication = (LONG)oti;
            e->streamType = (LONG)streamType;
        }
        // upStream, reserved, bufferSizeDB, maxBitrate, avgBitrate
        if (!body.Skip(2 + 88)) {
            r = kBadData;
            break;
        }
        r = DescriptorList(&body, entry);
        if (r > 0)
            r = kDone;
        break;
    }
    case 5: {
        // DecoderSpecificInfo: the whole body
        if (!Resolve(entry))
            break;
        BYTE* copy = nullptr;
        if (size > 0) {
            // The new block is filled before the old one is freed, so running out of memory leaves
            // the entry's previous data in place. A size of 0 stores null.
            copy = (BYTE*)malloc((size_t)size);
            if (!copy) {
                r = E_OUTOFMEMORY;
                break;
            }
            body.ReadBytes(size, copy);
        }
        ESEntry* e = Resolve(entry);
        free(e->pDecoderSpecificInfo);
        e->pDecoderSpecificInfo = copy;
        e->decoderSpecificInfoLength = size;
        break;
    }
    case 6: r = SLConfigDescriptor(&body, entry); break;
    default: break;
    }
    --m_nDepth;
    if (r == kDone)
        *cursor = after;
    return r;
}

int CParseDescriptors::SLConfigDescriptor(CBitCursor* body, EntryRef entry)
{
    SLConfigRecord sl;
    // Fields that the chosen form does not carry stay 0, and the tests on durationFlag and
    // useTimeStampsFlag below rely on that. The entry is written only at the end, so a truncated
    // body leaves its former configuration alone.
    memset(&sl, 0, sizeof(sl));
    DWORD predefined;
    if (!body->Read32(8, &predefined))
        return kBadData;
    sl.predefined = predefined;
    if (predefined == 0) {
        // The order of this array is the order of the bits in the data, one bit for each flag.
        DWORD* flags[] = {&sl.useAccessUnitStartFlag,
                          &sl.useAccessUnitEndFlag,
                          &sl.useRandomAccessPointFlag,
                          &sl.hasRandomAccessUnitsOnlyFlag,
                          &sl.usePaddingFlag,
                          &sl.useTimeStampsFlag,
                          &sl.useIdleFlag,
                          &sl.durationFlag};
        for (DWORD* f : flags) {
            if (!body->Read32(1, f))
                return kBadData;
        }
        if (!body->Read32(32, &sl.timeStampResolution) || !body->Read32(32, &sl.OCRResolution) ||
            !body->Read32(8, &sl.timeStampLength) || !body->Read32(8, &sl.OCRLength) ||
            !body->Read32(8, &sl.AU_Length) || !body->Read32(8, &sl.instantBitrateLength) ||
            !body->Read32(4, &sl.degradationPriorityLength) || !body->Read32(5, &sl.AU_seqNumLength) ||
            !body->Read32(5, &sl.packetSeqNumLength) || !body->Skip(2))
            return kBadData;
    } else if (predefined == 1) {
        // useTimeStampsFlag stays 0 here, so a 32-bit start time stamp is read further down.
        sl.timeStampResolution = 1000;
        sl.timeStampLength = 32;
    } else if (predefined == 2) {
        sl.useTimeStampsFlag = 1;
    } else {
        TracePrintf("Unknown predefined: %d. The allowed values are 0, 1, 2", (int)predefined);
        return kDone;
    }
    if (sl.durationFlag) {
        if (!body->Read32(32, &sl.timeScale) || !body->Read32(16, &sl.accessUnitDuration) ||
            !body->Read32(16, &sl.compositionUnitDuration))
            return kBadData;
    }
    if (!sl.useTimeStampsFlag) {
        LONG n = (LONG)sl.timeStampLength;
        if (!body->Read(n, &sl.startDecodingTimeStamp))
            return kBadData;
        // The second stamp takes what is left instead of failing: with n = 32 and 8 bits left, 8
        // are read.
        LONG m = n < body->BitsLeft() ? n : body->BitsLeft();
        body->Read(m, &sl.startCompositionTimeStamp);
    }
    ESEntry* e = Resolve(entry);
    if (e) {
        // A second configuration for the same entry overwrites the block it already has, so
        // nothing is leaked.
        if (!e->pSLConfig) {
            e->pSLConfig = (SLConfigRecord*)malloc(sizeof(SLConfigRecord));
            if (!e->pSLConfig)
                return E_OUTOFMEMORY;
        }
        memcpy(e->pSLConfig, &sl, sizeof(sl));
    }
    return kDone;
}

int CParseDescriptors::ObjectDescriptionCommand(CBitCursor* cursor, EntryRef entry)
{
    DWORD tag;
    LONG size;
    CBitCursor start = *cursor;
    if (!cursor->Read32(8, &tag) || !ReadExpandableSize(cursor, &size) || (LONGLONG)size * 8 > cursor->BitsLeft()) {
        *cursor = start;
        return kBadData;
    }
    CBitCursor body = cursor->Sub(size * 8);
    CBitCursor after = *cursor;
    after.Skip(size * 8);

    int r = kDone;
    switch (tag) {
    case 1:
        // ObjectDescrUpdate
        r = DescriptorList(&body, entry);
        break;
    case 2: {
        // ObjectDescrRemove
        DWORD id;
        // Ends when fewer than 10 bits remain, which also covers the padding. Removals are only
        // traced; the table does not change.
        while (body.Read32(10, &id))
            TracePrintf("\nParseObjectDescriptionStream: ObjectDescrRemoveTag(objectDescriptorID=0x%02X)",
                        (unsigned)id);
        break;
    }
    case 3:
        // ES_DescrUpdate
        if (!body.Skip(10)) {
            r = kBadData;
            break;
        }
        r = DescriptorList(&body, entry);
        break;
    case 4: {
        // ES_DescrRemove
        if (!body.Skip(10)) {
            r = kBadData;
            break;
        }
        // The ES_IDs begin on a byte boundary, so the rest of the byte after the 10-bit ID is
        // passed over.
        body.AlignToByte();
        DWORD esId;
        while (body.Read32(16, &esId))
            TracePrintf("\nParseObjectDescriptionStream: ES_DescriptorRemove(ES_ID=0x%02X)", (unsigned)esId);
        break;
    }
    default: break;
    }
    // An unknown command counts as done and is skipped by its declared size.
    if (r == kDone)
        *cursor = after;
    return r;
}

int ParseSLPacketHeader(const SLConfigRecord* config, const BYTE** data, LONG* bits, LONG* bitOffset,
                        SLPacketHeaderRecord* header)
{
    if (!config || !data || !bits || !bitOffset || !header)
        return E_POINTER;
    // Fields absent from the packet read as 0, and the tests below depend on flags that were not
    // read being 0.
    memset(header, 0, sizeof(*header));
    CBitCursor c(*data, *bits, *bitOffset);
    // Lengths of a configuration read from a file are at most 255; anything
    // that does not fit a LONG fails the read.
    auto len = [](DWORD v) { return v > 0x7FFFFFFF ? (LONG)-1 : (LONG)v; };
    int result = 2;
    // Runs once; a break leaves result at 2 and goes on to the code that writes the cursor back.
    do {
        if (config->useAccessUnitStartFlag && !c.Read32(1, &header->accessUnitStartFlag))
            break;
        if (config->useAccessUnitEndFlag && !c.Read32(1, &header->accessUnitEndFlag))
            break;
        if (config->OCRLength > 0 && !c.Read32(1, &header->OCRflag))
            break;
        if (config->useIdleFlag && !c.Read32(1, &header->idleFlag))
            break;
        if (config->usePaddingFlag && !c.Read32(1, &header->paddingFlag))
            break;
        if (header->paddingFlag && !c.Read32(3, &header->paddingBits))
            break;
        // An idle packet, or one with the padding flag and zero paddingBits, carries none of the
        // fields below.
        if (!header->idleFlag && !(header->paddingFlag && header->paddingBits == 0)) {
            if (config->packetSeqNumLength > 0 &&
                !c.Read(len(config->packetSeqNumLength), &header->packetSequenceNumber))
                break;
            if (config->degradationPriorityLength > 0 && !c.Read32(1, &header->DegPrioflag))
                break;
            if (header->DegPrioflag && !c.Read(len(config->degradationPriorityLength), &header->degradationPriority))
                break;
            if (header->OCRflag && !c.Read(len(config->OCRLength), &header->objectClockReference))
                break;
            if (header->accessUnitStartFlag) {
                if (config->useRandomAccessPointFlag && !c.Read32(1, &header->randomAccessPointFlag))
                    break;
                if (config->AU_seqNumLength > 0 && !c.Read(len(config->AU_seqNumLength), &header->AU_sequenceNumber))
                    break;
                // The flags come before the values: both time stamp flags and the bit rate flag
                // are read first, then the fields they announce.
                if (config->useTimeStampsFlag &&
                    (!c.Read32(1, &header->decodingTimeStampFlag) || !c.Read32(1, &header->compositionTimeStampFlag)))
                    break;
                if (config->instantBitrateLength > 0 && !c.Read32(1, &header->instantBitrateFlag))
                    break;
                if (header->decodingTimeStampFlag && !c.Read(len(config->timeStampLength), &header->decodingTimeStamp))
                    break;
                if (header->compositionTimeStampFlag &&
                    !c.Read(len(config->timeStampLength), &header->compositionTimeStamp))
                    break;
                if (config->AU_Length > 0 && !c.Read(len(config->AU_Length), &header->accessUnitLength))
                    break;
                if (header->instantBitrateFlag && !c.Read(len(config->instantBitrateLength), &header->instantBitrate))
                    break;
            }
        }
        // With 45 bits left, 5 are skipped, so that a whole number of bytes remains for the
        // payload.
        c.Skip(c.BitsLeft() % 8);
        result = 0;
    } while (false);
    *data = c.m_pData;
    *bits = c.m_nBits;
    *bitOffset = c.m_nBitOffset;
    return result;
}
