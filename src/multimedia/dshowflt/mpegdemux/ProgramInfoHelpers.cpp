/*
 * Turns the packets of a program map into checked stream entries and compares or summarises such
 * entries. AssembleSection first gathers a whole section, leaving the header and the data in one
 * contiguous block. ReadProgramMapEntries then walks the stream loop into a parser and verifies
 * the CRC, after which MergeStreamEntries can move the parser's entries into the program.
 * CheckProgramMapStreams walks the same loop with a throwaway parser, only to compare it with what
 * the program already has. Stream types pass through StreamTypeFromPMT in the checks, the counts
 * and the summary, so these agree on the kind of a stream.
 */
#include "ProgramInfoHelpers.h"
#include "CBitCursor.h"
#include "CParseDescriptors.h"
#include "MpegHelpers.h"
#include "ProgramInfoRecords.h"
#include "StreamKindMapping.h"
#include "Trace.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kBadMapTrace[] = "\nCProgramInfo.ProcessPMT: Discard bad program map buffer (corrupted packet or bad CRC)";

DWORD ReadBE32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3];
}

// Names of the kinds a summary lists; null for kinds it folds or leaves out.
const char* SummaryName(int kind)
{
    switch (kind) {
    case VIDEO_MPEG2:
    case VIDEO_MPEG2_IPMP: return "MPEG2 Video";
    case VIDEO_H264: return "H264 Video";
    case VIDEO_H265: return "H265 Video";
    case VIDEO_MPEG1: return "MPEG1 Video";
    case VIDEO_MPEG4: return "MPEG4 Video";
    case AUDIO_MPEG1: return "MPEG1 Audio";
    case AUDIO_AAC: return "AAC Audio";
    case AUDIO_AMR: return "AMR Audio";
    case AUDIO_AC3_NO_HEADER: return "AC3 Audio";
    case AUDIO_LPCM_NO_HEADER: return "LPCM Audio";
    case AUDIO_DTS: return "DTS Audio";
    case PRIVATE_KLVA: return "KLV Metadata";
    case PRIVATE_SECTIONS: return "Private Stream";
    case MPEG4_STREAM_PES: return "MPEG4 Stream";
    default: return nullptr;
    }
}

// The kind a summary counts a kind under.
int FoldKind(int kind)
{
    // A kind returned here for a folded group must have a text in SummaryName, or GetStreamsText
    // would count the group as other streams.
    switch (kind) {
    case AUDIO_AC3_WITH_HEADER: return AUDIO_AC3_NO_HEADER;
    case AUDIO_LPCM_WITH_HEADER: return AUDIO_LPCM_NO_HEADER;
    case PRIVATE_KLVB:
    case PRIVATE_KLVC:
    case PRIVATE_KLVD: return PRIVATE_KLVA;
    case PRIVATE_PES:
    case PRIVATE_1:
    case PRIVATE_2:
    case PRIVATE_USER:
    case PRIVATE_STREAM_0x80: return PRIVATE_SECTIONS;
    default: return kind;
    }
}

// One entry header of a program stream map at the cursor.
int ReadPSMStreamEntry(int& bitsLeft, const BYTE*& cursor, int& bitPos, int& streamType, int& streamId, int& infoLength)
{
    // Reads through a copy of the cursor; the caller's three values change only after all 32 bits
    // were read, so a short entry leaves them untouched.
    CBitCursor c(cursor, bitsLeft, bitPos);
    DWORD type, id, length;
    if (!c.Read32(8, &type) || !c.Read32(8, &id) || !c.Read32(16, &length))
        return 2;
    streamType = (int)type;
    streamId = (int)id;
    infoLength = (int)length;
    cursor = c.m_pData;
    bitsLeft = c.BitsLeft();
    bitPos = c.m_nBitOffset;
    return 0;
}

}  // namespace

int AssembleSection(const PacketInfo& packet, PSISectionHeader& header, CPESBuffer& buffer, const BYTE*& data,
                    int& bits)
{
    if (bits < 0 || (bits > 0 && !data))
        return 2;
    const int payloadBytes = bits / 8;
    if (packet.payload_unit_start_indicator) {
        const BYTE* section = packet.sectionHeader.pSection;
        // data must lie at or after the section start, since their distance is taken as the header
        // size below.
        if (!packet.sectionFlag || !section || !data || data < section)
            return 2;
        // Kept by the caller between calls: the packets that continue the section have no header
        // of their own and rely on this section_length.
        header = packet.sectionHeader;
        const int sectionBytes = (int)header.section_length;
        // With 8 header bytes, section_length 300 and 170 payload bytes, the buffer takes 178
        // bytes and 130 are still to come.
        if (sectionBytes > payloadBytes) {
            const int headerBytes = (int)(data - section);
            HRESULT hr = buffer.Assign(section, headerBytes + payloadBytes);
            if (FAILED(hr))
                return hr;
            // Skips the header, so that GetRemaining counts the same bytes as section_length.
            buffer.SetReadPosition(headerBytes);
            return 1;
        }
        // Parsed in place; what the buffer held is of no use any more.
        buffer.Clear();
        bits = sectionBytes * 8;
        return 0;
    }

    const int sectionBytes = (int)header.section_length;
    // No section start seen, or the section was already handed out.
    if (buffer.GetSize() == 0 || buffer.GetRemaining() >= sectionBytes)
        return 1;
    if (payloadBytes > 0) {
        HRESULT hr = buffer.Append(data, payloadBytes);
        if (FAILED(hr))
            return hr;
    }
    if (buffer.GetRemaining() < sectionBytes)
        return 1;
    // Until now pSection pointed into the first packet's bytes. It has to move to the buffer so
    // that the section start and data share one block, which the CRC check needs.
    header.pSection = buffer.GetData();
    data = buffer.GetReadPointer();
    // The last packet may bring bytes beyond the section; they are left out here.
    bits = sectionBytes * 8;
    return 0;
}

int CheckSectionCRC(const BYTE* begin, const BYTE* crcPos)
{
    return CheckCRC32(begin, crcPos, ReadBE32(crcPos));
}

int StreamTypeFromPMT(int streamType)
{
    if (streamType == 0x86) {
        TracePrintf("\nPrivate6 - DTS?");
        return PRIVATE_USER;
    }
    return StreamTypeToKind(streamType);
}

int CountKnownStreams(const ESEntry* entries, int count)
{
    int known = 0;
    for (int i = 0; entries && i < count; ++i) {
        if (entries[i].key <= 0)
            continue;
        int kind = StreamTypeFromPMT(entries[i].stream_type);
        // A range test on the enum: it depends on the order of the kinds from VIDEO_MPEG2 to
        // AUDIO_DTS.
        if ((kind >= VIDEO_MPEG2 && kind <= AUDIO_DTS) || kind == MPEG4_STREAM_PES)
            ++known;
    }
    return known;
}

HRESULT GetStreamsText(CBuffer& text, const ESEntry* entries, int count)
{
    int perKind[STREAM_KIND_LAST + 1] = {};
    int counted = 0;
    for (int i = 0; entries && i < count; ++i) {
        if (entries[i].key <= 0)
            continue;
        ++counted;
        int kind = StreamTypeFromPMT(entries[i].stream_type);
        // An entry outside the table is still in counted, so it ends up under "Other Stream".
        if (kind >= 0 && kind <= STREAM_KIND_LAST)
            ++perKind[FoldKind(kind)];
    }

    CBuffer summary;
    HRESULT hr = S_OK;
    int named = 0;
    for (int kind = 0; kind <= STREAM_KIND_LAST && SUCCEEDED(hr); ++kind) {
        const char* name = SummaryName(kind);
        if (!name || perKind[kind] == 0)
            continue;
        hr = summary.AppendFormatted("%s%s", named ? ", " : "", name);
        if (SUCCEEDED(hr) && perKind[kind] > 1)
            hr = summary.AppendFormatted(" x %d", perKind[kind]);
        // Adds entries, not names, so that counted - named is the number without a name. Two H264
        // entries and one unnamed give counted 3 and named 2, hence "H264 Video x 2, Other
        // Stream".
        named += perKind[kind];
    }
    if (SUCCEEDED(hr) && named < counted) {
        hr = summary.AppendFormatted("%sOther Stream", named ? ", " : "");
        if (SUCCEEDED(hr) && counted - named > 1)
            hr = summary.AppendFormatted(" x %d", counted - named);
    }
    if (FAILED(hr))
        return hr;
    if (summary.m_nUsed <= 1)
        return 1;
    return text.AppendFormatted(" Streams=(%s)", (const char*)summary.m_pData);
}

int CheckStreamEntry(const PROGRAM_INFO& program, int streamType, int pid, int& count)
{
    int kind = StreamTypeFromPMT(streamType);
    // A type without a kind is no mismatch, but it does not raise count either.
    if (kind == MPEG_STREAM_UNKNOWN)
        return 0;
    const ESEntry* known = FindESEntryByPID(program.pEntries, (int)program.nEntries, pid);
    if (!known || known->stream_type != streamType || StreamTypeFromPMT(known->stream_type) != kind)
        return 1;
    ++count;
    return 0;
}

int ReadProgramMapLoop(const BYTE*& data, int& bits, int& bitPos, int layout, CParseDescriptors& parser,
                       BOOL keepDescriptors, const PROGRAM_INFO* program, int* matches)
{
    if (bits > 0 && !data)
        return E_POINTER;
    if (bitPos < 0 || bitPos > 7)
        return E_INVALIDARG;
    // The last 32 bits are the CRC_32. Two PMT entries of 40 bits without descriptors start at 112
    // bits, go to 72 and then 32, where the loop ends.
    while (bits > 32) {
        int streamType = 0, id = 0, infoLength = 0;
        int r = layout == PROGRAM_MAP_PSM ? ReadPSMStreamEntry(bits, data, bitPos, streamType, id, infoLength)
                                          : ReadPMTStreamEntry(bits, data, bitPos, streamType, id, infoLength);
        if (r != 0)
            return 2;
        // Gives a program stream entry the same number as the start code in PacketInfo::PID:
        // stream id 0xE0 becomes 0x1E0.
        const int key = layout == PROGRAM_MAP_PSM ? 0x100 + id : id;
        // Descriptor loops are whole bytes: an entry that leaves the cursor
        // inside a byte, or a loop longer than the data, is damage.
        if (bitPos != 0 || infoLength > bits / 8)
            return 2;
        ESEntry* entry = parser.FindOrAddESEntry(key, streamType);
        if (!entry)
            return E_OUTOFMEMORY;
        if (infoLength > 0) {
            if (keepDescriptors) {
                BYTE* copy = nullptr;
                int copyLength = 0;
                HRESULT hr = CopyBlob(copy, copyLength, data, infoLength);
                if (FAILED(hr))
                    return hr;
                // The old block goes only after the copy succeeded, so a failed copy leaves the
                // entry intact and a repeated key does not leak.
                free(entry->pDescriptors);
                entry->pDescriptors = copy;
                entry->descriptorLength = copyLength;
            }
            int pr = parser.ParseDescriptors(data, infoLength, entry);
            // Failure codes pass through unchanged; any other non-zero result is reported as
            // damage.
            if (pr != 0)
                return pr < 0 ? pr : 2;
            data += infoLength;
            bits -= infoLength * 8;
        }
        if (program) {
            // CheckStreamEntry needs a counter even when the caller wants no matches.
            int dummy = 0;
            if (CheckStreamEntry(*program, streamType, key, matches ? *matches : dummy) != 0)
                return 1;
        }
    }
    return 0;
}

int CheckProgramMapStreams(const PROGRAM_INFO& program, const BYTE* data, int bits, int layout)
{
    CParseDescriptors parser;
    int bitPos = 0;
    int matches = 0;
    int r = ReadProgramMapLoop(data, bits, bitPos, layout, parser, FALSE, &program, &matches);
    if (r != 0)
        return r;
    // The loop has already refused entries the program lacks; this catches streams missing from
    // the map. Two matches against three known streams give 1.
    return matches >= CountKnownStreams(program.pEntries, (int)program.nEntries) ? 0 : 1;
}

HRESULT MergeStreamEntries(PROGRAM_INFO& program, CParseDescriptors& parser)
{
    ESEntry* entries = nullptr;
    LONG count = 0;
    // Taken before the old entries are freed, so a failure leaves the program as it was.
    HRESULT hr = parser.TakeEntries(&entries, &count);
    if (FAILED(hr))
        return hr;
    FreeESEntryArray(&program.pEntries, &program.nEntries);
    program.pEntries = entries;
    program.nEntries = count;

    for (LONG i = 0; i < program.nEntries; ++i) {
        ESEntry* e = &program.pEntries[i];
        if (e->key == 0 || e->ES_ID == 0)
            continue;
        for (LONG j = 0; j < program.nEntries; ++j) {
            ESEntry* other = &program.pEntries[j];
            if (j == i || other->ES_ID != e->ES_ID)
                continue;
            e->objectTypeIndication = other->objectTypeIndication;
            e->streamType = other->streamType;
            // Moves the descriptor blocks to e before other is freed; in the reverse order they
            // would be lost.
            TakeESEntryBlocks(e, other);
            FreeESEntry(other);
            // Closes the gap: with 5 entries and j = 1, the 3 records behind it move down. From
            // here on e may point at a different record, so it must not be used again.
            memmove(other, other + 1, (size_t)(program.nEntries - 1 - j) * sizeof(ESEntry));
            --program.nEntries;
            // The current entry slid down by one. With i = 3 and j = 1 it is now at 2, and the
            // loop goes on at 3 with the entry that was at 4.
            if (j < i)
                --i;
            break;
        }
    }
    return S_OK;
}

int ReadProgramMapEntries(const BYTE* data, int bits, int bitPos, const PSISectionHeader& header,
                          CParseDescriptors& parser)
{
    int r = ReadProgramMapLoop(data, bits, bitPos, PROGRAM_MAP_PMT, parser, TRUE, nullptr, nullptr);
    if (r == E_OUTOFMEMORY || r == 2)
        TracePrintf(kBadMapTrace);
    if (r != 0)
        return r;
    const BYTE* section = header.pSection;
    // data now stands on the CRC_32: four whole bytes must be left, and the section must start at
    // or before them.
    if (bits < 32 || bitPos != 0 || !section || section > data) {
        TracePrintf(kBadMapTrace);
        return 2;
    }
    // The parser is already filled at this point, so its entries may be used only when the result
    // is 0.
    if (CheckSectionCRC(section, data) != 0) {
        TracePrintf(kBadMapTrace);
        return 2;
    }
    return 0;
}
