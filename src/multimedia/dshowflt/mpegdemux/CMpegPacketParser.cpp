/*
 * Finds packets in transport and program streams, decodes their headers into a PacketInfo and
 * passes the good ones to a packet processor. SyncToNextPacket places the cursor, ParsePacketInfo
 * picks the parser by file type, and packets that carry data end in ParsePayload, which tells
 * table sections from PES headers. ProcessProgramAssociation gathers its section over several
 * packets and stores the PMT PID that ParsePayload then compares against. The reading methods at
 * the end use the same parsers to walk the packets of one stream and test them for key frames.
 */
#include "CMpegPacketParser.h"
#include "CBaseParse.h"
#include "CBitCursor.h"
#include "DmxResults.h"
#include "FileDetection.h"
#include "IPacketPin.h"
#include "IPacketProcessor.h"
#include "IPinDirectory.h"
#include "MpegHelpers.h"
#include "MpegStreamReader.h"
#include "Private1Substream.h"
#include "StartCodes.h"
#include "StreamKindMapping.h"
#include "Trace.h"

#include <cstring>
#include <new>

namespace {

// These are whole 32-bit start codes, prefix included. Tests on a single code byte cast them down,
// so 0x1BA is compared as 0xBA.
const DWORD PACK_START_CODE = 0x1BA;
const DWORD PROGRAM_END_CODE = 0x1B9;
const DWORD LOWEST_PACKET_CODE = 0x1B0;
// In a 192-byte file each transport packet of 188 bytes follows a prefix of 4 bytes.
const int TS192_PREFIX = 4;
const int TS_HEADER_BYTES = 4;
// The searches need only a packet's PES header.
const int SEARCH_HEADER_BYTES = 400;
// Bytes read at a time by the packet-by-PID reader: ten transport packets.
const int PID_READ_BYTES = 1880;
// Most pins the demultiplexer holds; bounds the removal loop.
const int MAX_PINS = 128;

// Four bytes are required, not three, so that after a true answer the code byte behind the prefix
// can be read as well.
bool HasStartCodePrefix(const BYTE* p, LONG left)
{
    return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

DWORD ReadBE16(const BYTE* p)
{
    return ((DWORD)p[0] << 8) | p[1];
}

DWORD ReadBE32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3];
}

// The prefix of the first start code in [from, end) whose code byte is at
// least minCode; null when there is none.
const BYTE* FindStartCodeAtLeast(const BYTE* from, const BYTE* end, BYTE minCode)
{
    while (from < end) {
        const BYTE* code = FindStartCode(from, (LONG)(end - from));
        if (!code)
            return nullptr;
        // FindStartCode answers with the address of the code byte, so the prefix begins three
        // bytes earlier.
        if (*code >= minCode)
            return code - 3;
        from = code;  // the code byte may begin the next prefix
    }
    return nullptr;
}

bool ReadBit(CBitCursor& c, DWORD* value)
{
    return c.Read32(1, value);
}

// A 33-bit timestamp after its 4-bit prefix: 3 + 15 + 15 bits, each followed
// by a marker bit.
bool ReadTimestamp(CBitCursor& c, LONGLONG* ts)
{
    // The marker bits are skipped without a check. Parts 1, 2 and 3 give (1 << 30) + (2 << 15) + 3
    // = 1073807363.
    DWORD hi, mid, lo;
    if (!c.Skip(4) || !c.Read32(3, &hi) || !c.Skip(1) || !c.Read32(15, &mid) || !c.Skip(1) || !c.Read32(15, &lo) ||
        !c.Skip(1))
        return false;
    *ts = ((LONGLONG)hi << 30) | ((LONGLONG)mid << 15) | lo;
    return true;
}

// program_clock_reference: 33-bit base, 6 reserved bits, 9-bit extension.
bool ReadClockReference(CBitCursor& c, LONGLONG* value)
{
    // The base counts at 90 kHz and the extension at 27 MHz, so the result is in 27 MHz units:
    // base 90000 with extension 150 gives 27000150.
    ULONGLONG base;
    DWORD ext;
    if (!c.Read(33, &base) || !c.Skip(6) || !c.Read32(9, &ext))
        return false;
    *value = (LONGLONG)base * 300 + ext;
    return true;
}

// The cursor covers just the adaptation field, so a flag that promises more than the field holds
// makes a read fail and the packet invalid. The optional parts must be read in this order, because
// each begins where the one before it ends.
bool ParseAdaptationField(CBitCursor& c, PacketInfo* info)
{
    if (!ReadBit(c, &info->discontinuity_indicator) || !ReadBit(c, &info->random_access_indicator) ||
        !ReadBit(c, &info->elementary_stream_priority_indicator) || !ReadBit(c, &info->PCR_flag) ||
        !ReadBit(c, &info->OPCR_flag) || !ReadBit(c, &info->splicing_point_flag) ||
        !ReadBit(c, &info->transport_private_data_flag) || !ReadBit(c, &info->adaptation_field_extension_flag))
        return false;
    if (info->PCR_flag && !ReadClockReference(c, &info->PCR))
        return false;
    if (info->OPCR_flag && !ReadClockReference(c, &info->OPCR))
        return false;
    if (info->splicing_point_flag && !c.Read32(8, &info->splice_countdown))
        return false;
    if (info->transport_private_data_flag) {
        if (!c.Read32(8, &info->transport_private_data_length) ||
            !c.Skip((LONG)info->transport_private_data_length * 8))
            return false;
    }
    // The extension length is stored but not used for stepping. Bytes behind the known parts do no
    // harm, since ParseTransportPacket skips the whole field by its own length.
    if (info->adaptation_field_extension_flag) {
        if (!c.Read32(8, &info->adaptation_field_extension_length) || !ReadBit(c, &info->ltw_flag) ||
            !ReadBit(c, &info->piecewise_rate_flag) || !ReadBit(c, &info->seamless_splice_flag) || !c.Skip(5))
            return false;
        if (info->ltw_flag && (!ReadBit(c, &info->ltw_valid_flag) || !c.Read32(15, &info->ltw_offset)))
            return false;
        if (info->piecewise_rate_flag && (!c.Skip(2) || !c.Read32(22, &info->piecewise_rate)))
            return false;
        if (info->seamless_splice_flag) {
            // splice_type shares its byte with the prefix of DTS_next_AU.
            LONGLONG dts;
            // Two cursors read the same bits: c takes the 4-bit splice_type, while the copy passes
            // over those bits as the prefix that ReadTimestamp skips. Then c takes the copy's
            // position, 40 bits after the start.
            CBitCursor at = c;
            if (!c.Read32(4, &info->splice_type) || !ReadTimestamp(at, &dts))
                return false;
            c = at;
            info->DTS_next_AU = (DWORD)dts;
        }
    }
    return true;
}

// Every control value uses 5 bits after the 3-bit control (2 + 1 + 2, 5, or 2 + 3), so the field
// is one byte in each case and the next one starts on a byte boundary.
bool ParseTrickMode(CBitCursor& c, PacketInfo* info)
{
    if (!c.Read32(3, &info->trick_mode_control))
        return false;
    switch (info->trick_mode_control) {
    case 0:  // fast forward
    case 3:  // fast reverse
        return c.Read32(2, &info->field_id) && ReadBit(c, &info->intra_slice_refresh) &&
               c.Read32(2, &info->frequency_truncation);
    case 1:  // slow motion
    case 4:  // slow reverse
        return c.Read32(5, &info->rep_cntrl);
    case 2:  // freeze frame
        return c.Read32(2, &info->field_id) && c.Skip(3);
    default: return c.Skip(5);
    }
}

// One byte of flags, with 3 reserved bits in the middle, announces the parts that follow in stream
// order. The cursor is limited to the PES header, so a length that leads out of it fails the
// packet.
bool ParsePESExtension(CBitCursor& c, PacketInfo* info)
{
    if (!ReadBit(c, &info->PES_private_data_flag) || !ReadBit(c, &info->pack_header_field_flag) ||
        !ReadBit(c, &info->program_packet_sequence_counter_flag) || !ReadBit(c, &info->P_STD_buffer_flag) ||
        !c.Skip(3) || !ReadBit(c, &info->PES_extension_flag_2))
        return false;
    if (info->PES_private_data_flag && !c.ReadBytes(16, info->PES_private_data))
        return false;
    if (info->pack_header_field_flag) {
        // The pack header itself is not read.
        if (!c.Read32(8, &info->pack_field_length) || !c.Skip((LONG)info->pack_field_length * 8))
            return false;
    }
    if (info->program_packet_sequence_counter_flag) {
        if (!c.Skip(1) || !c.Read32(7, &info->program_packet_sequence_counter) || !c.Skip(1) ||
            !ReadBit(c, &info->MPEG1_MPEG2_identifier) || !c.Read32(6, &info->original_stuff_length))
            return false;
    }
    if (info->P_STD_buffer_flag) {
        if (!c.Skip(2) || !ReadBit(c, &info->P_STD_buffer_scale) || !c.Read32(13, &info->P_STD_buffer_size))
            return false;
    }
    if (info->PES_extension_flag_2) {
        if (!c.Skip(1) || !c.Read32(7, &info->PES_extension_field_length) ||
            !c.Skip((LONG)info->PES_extension_field_length * 8))
            return false;
    }
    return true;
}

// The MPEG-2 PES header after PES_packet_length; c ends on the payload.
bool ParseMpeg2PESHeader(CBitCursor& c, PacketInfo* info)
{
    // The fixed part is 3 bytes: two bytes of marker and flags, then PES_header_data_length.
    if (!c.Skip(2) || !c.Read32(2, &info->PES_scrambling_control) || !ReadBit(c, &info->PES_priority) ||
        !ReadBit(c, &info->data_alignment_indicator) || !ReadBit(c, &info->copyright) ||
        !ReadBit(c, &info->original_or_copy) || !c.Read32(2, &info->PTS_DTS_flags) || !ReadBit(c, &info->ESCR_flag) ||
        !ReadBit(c, &info->ES_rate_flag) || !ReadBit(c, &info->DSM_trick_mode_flag) ||
        !ReadBit(c, &info->additional_copy_info_flag) || !ReadBit(c, &info->PES_CRC_flag) ||
        !ReadBit(c, &info->PES_extension_flag) || !c.Read32(8, &info->PES_header_data_length))
        return false;
    LONG headerBits = (LONG)info->PES_header_data_length * 8;
    if (headerBits > c.BitsLeft())
        return false;
    // The optional fields must lie inside PES_header_data_length: a header
    // whose flags promise more is not a valid one.
    CBitCursor f = c.Sub(headerBits);
    // The value 2 announces a PTS alone and 3 a PTS and a DTS. The value 1 has bit 2 clear and is
    // not 3, so it reads neither.
    if ((info->PTS_DTS_flags & 2) && !ReadTimestamp(f, &info->PTS))
        return false;
    if (info->PTS_DTS_flags == 3 && !ReadTimestamp(f, &info->DTS))
        return false;
    if (info->ESCR_flag) {
        // The 33 bits are split as in ReadTimestamp, but 2 reserved bits come first instead of a
        // 4-bit prefix and a 9-bit extension follows, so the 6 bytes are read here.
        DWORD hi, mid, lo;
        if (!f.Skip(2) || !f.Read32(3, &hi) || !f.Skip(1) || !f.Read32(15, &mid) || !f.Skip(1) || !f.Read32(15, &lo) ||
            !f.Skip(1) || !f.Read32(9, &info->ESCR_extension) || !f.Skip(1))
            return false;
        info->ESCR = ((LONGLONG)hi << 30) | ((LONGLONG)mid << 15) | lo;
    }
    if (info->ES_rate_flag && (!f.Skip(1) || !f.Read32(22, &info->ES_rate) || !f.Skip(1)))
        return false;
    if (info->DSM_trick_mode_flag && !ParseTrickMode(f, info))
        return false;
    if (info->additional_copy_info_flag && (!f.Skip(1) || !f.Read32(7, &info->additional_copy_info)))
        return false;
    if (info->PES_CRC_flag && !f.Read32(16, &info->previous_PES_packet_CRC))
        return false;
    if (info->PES_extension_flag && !ParsePESExtension(f, info))
        return false;
    // Steps by the declared length, not to where f stopped, so stuffing is passed over: with a
    // length of 10 and only a 5-byte PTS, the other 5 bytes are skipped.
    return c.Skip(headerBits);
}

// The MPEG-1 packet header after the packet length: stuffing, STD buffer,
// timestamps. c ends on the payload.
bool ParseMpeg1PacketHeader(CBitCursor& c, PacketInfo* info)
{
    DWORD two;
    for (;;) {
        // Two bits tell what comes next: 3 begins a stuffing byte, 1 the STD buffer field,
        // anything else the timestamps or the closing byte. The cursor goes back to the mark
        // because these bits belong to the field that is read next.
        CBitCursor mark = c;
        if (!c.Read32(2, &two))
            return false;
        if (two != 3) {
            c = mark;
            break;
        }
        if (!c.Skip(6))  // stuffing byte 0xFF
            return false;
    }
    if (two == 1) {
        info->P_STD_buffer_flag = 1;
        if (!c.Skip(2) || !ReadBit(c, &info->P_STD_buffer_scale) || !c.Read32(13, &info->P_STD_buffer_size))
            return false;
    }
    // '0010' PTS, '0011' PTS and DTS, otherwise '0000 1111': no timestamps.
    CBitCursor peek = c;
    // The code is only peeked at, since ReadTimestamp skips the same 4 bits as its prefix.
    DWORD code;
    if (!peek.Read32(4, &code))
        return false;
    if (code == 2 || code == 3) {
        if (!ReadTimestamp(c, &info->PTS) || (code == 3 && !ReadTimestamp(c, &info->DTS)))
            return false;
        // The codes 2 and 3 have the same meaning as in the MPEG-2 header, so they are stored
        // unchanged.
        info->PTS_DTS_flags = code;
        return true;
    }
    return c.Skip(8);
}

}  // namespace

BOOL IsTransportFileType(int fileType)
{
    return fileType == FILETYPE_TS188 || fileType == FILETYPE_TS192;
}

// The ids start at -1, which no PID or start code read from a stream equals, so comparisons with
// them fail until one is set. Both pointers may be null: the methods test them before use.
CMpegPacketParser::CMpegPacketParser(IPinDirectory* pins, IPacketProcessor* processor)
      : m_nNetworkPID(-1), m_nPMTPID(-1), m_nSystemHeaderStreamId(-1), m_nProgramMapStreamId(-1), m_pPins(pins),
        m_pProcessor(processor), m_nFileType(FILETYPE_UNDECIDED)
{
    memset(&m_patHeader, 0, sizeof(m_patHeader));
}

// Forgets the PMT PID, the program stream ids and a half-gathered program association, so that a
// continuation packet is not joined to old bytes. The network PID and the file type are kept.
void CMpegPacketParser::InitPacketState()
{
    m_nPMTPID = -1;
    m_nSystemHeaderStreamId = -1;
    m_nProgramMapStreamId = -1;
    memset(&m_patHeader, 0, sizeof(m_patHeader));
    m_patBuffer.Clear();
}

// Cursor and left move together past bytes that belong to no packet, even when no whole packet is
// found, so a caller can drop those bytes, add data and call again. What marks a packet depends on
// the file type: a start code, a sync byte behind a 4-byte prefix, or for all other types the
// answer of FindTransportSync.
int CMpegPacketParser::SyncToNextPacket(const BYTE** cursor, LONG* left, LONG* packetLength)
{
    if (!cursor || !left || !packetLength)
        return E_POINTER;
    *packetLength = 0;
    const BYTE* p = *cursor;
    LONG n = *left;
    if (!p || n <= 0) {
        *left = n < 0 ? 0 : n;
        return m_nFileType == FILETYPE_PROGRAM ? 2 : 1;
    }

    if (m_nFileType == FILETYPE_PROGRAM) {
        for (;;) {
            const BYTE* code = FindStartCode(p, n);
            if (!code) {
                // Keep a tail that may begin a start code in the next data.
                LONG keep = n < 3 ? n : 3;
                *packetLength = n - keep;
                *cursor = p + (n - keep);
                *left = keep;
                return PACKET_INVALID;
            }
            // Gives up the bytes ahead of the prefix: with the code byte at p + 10 the prefix
            // begins at p + 7, and n falls by 7.
            n -= (LONG)(code - 3 - p);
            p = code - 3;
            *cursor = p;
            *left = n;
            if (*code < (BYTE)LOWEST_PACKET_CODE) {
                // Not a packet: search on from the code byte.
                n -= 3;
                p += 3;
                continue;
            }
            LONG total;
            if (*code == (BYTE)PACK_START_CODE) {
                if (n < 5)
                    return PACKET_INVALID;
                // The top bits of the fifth byte tell the pack versions apart. An MPEG-2 pack has
                // 14 bytes plus the stuffing count in the low three bits of p[13]: 0xFB gives 14 +
                // 3 = 17.
                if ((p[4] & 0xC0) == 0)
                    total = 12;  // MPEG-1 pack
                else {
                    if (n < 14)
                        return PACKET_INVALID;
                    total = 14 + (p[13] & 7);
                }
            } else if (*code == (BYTE)PROGRAM_END_CODE) {
                *packetLength = 4;
                return PACKET_END;
            } else {
                if (n < 6)
                    return PACKET_INVALID;
                // The length field does not count the start code and itself, 6 bytes together: a
                // field of 0x07E2 (2018) makes a packet of 2024 bytes.
                total = 6 + (LONG)ReadBE16(p + 4);
            }
            *packetLength = total;
            // When the end of the packet is not there yet, the cursor already stands on its start
            // code and *packetLength tells the size that is needed.
            return n >= total ? 0 : 2;
        }
    }

    if (m_nFileType == FILETYPE_TS192) {
        const LONG size = TS_PACKET_SIZE + TS192_PREFIX;
        // Asking for all 192 bytes keeps the test of p[4] inside the data and makes sure that a
        // packet found here is complete.
        if (n < size)
            return PACKET_PACK_HEADER;
        for (;;) {
            if (p[TS192_PREFIX] == TS_SYNC_BYTE) {
                *cursor = p + TS192_PREFIX;
                *left = n - TS192_PREFIX;
                *packetLength = TS_PACKET_SIZE;
                return PACKET_READY;
            }
            // Stops at the last place tested, with 192 bytes left. The next call tests that place
            // again and gets further once data has been added.
            if (n - 1 < size)
                break;
            ++p;
            --n;
        }
        *cursor = p;
        *left = n;
        return PACKET_PACK_HEADER;
    }

    int at = FindTransportSync(p, n);
    if (at >= 0) {
        *cursor = p + at;
        *left = n - at;
        *packetLength = TS_PACKET_SIZE;
        return PACKET_READY;
    }
    // Keeps the last 187 bytes, where a packet may have begun without being complete: of 1000
    // bytes, 813 are passed over.
    if (n >= TS_PACKET_SIZE) {
        LONG skip = n - (TS_PACKET_SIZE - 1);
        *cursor = p + skip;
        *left = n - skip;
    }
    return PACKET_PACK_HEADER;
}

int CMpegPacketParser::ParsePacketInfo(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset)
{
    if (!info)
        return E_POINTER;
    // Everything is cleared first, because the parsers fill only those fields whose flags are set.
    // The substream id needs -1 for none.
    memset(info, 0, sizeof(*info));
    info->substreamId = -1;
    // The data of a 192-byte packet begins behind the prefix, while the stored offset is that of
    // the prefix: data at 196 gives 192.
    info->fileOffset = m_nFileType == FILETYPE_TS192 ? fileOffset - TS192_PREFIX : fileOffset;
    if (!data || length <= 0)
        return PACKET_INVALID;
    if (IsTransportFileType(m_nFileType))
        return ParseTransportPacket(info, data, length);
    return ParseProgramStreamPacket(info, data, length, fileOffset);
}

int CMpegPacketParser::ParseProgramStreamPacket(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset)
{
    if (length < 4)
        return PACKET_INVALID;
    const BYTE* end = data + length;
    const BYTE* p = data;
    DWORD code = ReadBE32(p);
    // Data that does not begin with a pack or packet start code is searched for one from its
    // second byte on.
    if (!HasStartCodePrefix(p, length) || code < LOWEST_PACKET_CODE) {
        p = FindStartCodeAtLeast(p + 1, end, (BYTE)LOWEST_PACKET_CODE);
        if (!p)
            return PACKET_INVALID;
        code = ReadBE32(p);
    }
    // For program streams the PID field holds the whole start code, such as 0x1E0 for a video
    // stream, and pins are looked up by that value.
    info->PID = code;
    LONG n = (LONG)(end - p);

    // A pack header has no payload, so only its length is checked, by the same rule as in
    // SyncToNextPacket: 1 when it is whole, 2 when it is cut short.
    if (code == PACK_START_CODE) {
        if (n < 5)
            return PACKET_INVALID;
        if ((p[4] & 0xC0) == 0)
            return n >= 12 ? 1 : 2;
        if (n < 14)
            return PACKET_INVALID;
        return n >= 14 + (p[13] & 7) ? 1 : 2;
    }
    if (code == PROGRAM_END_CODE)
        return PACKET_END;

    if (n < 6)
        return PACKET_INVALID;
    LONG packetEnd = 6 + (LONG)ReadBE16(p + 4);
    if (packetEnd > n)
        return PACKET_INVALID;
    LONG rest = n - packetEnd;
    // Up to 6 bytes behind the declared end are too few for another packet with content, so they
    // are counted as part of this one.
    if (rest <= 6)
        packetEnd = n;
    else if (!(HasStartCodePrefix(p + packetEnd, rest) && p[packetEnd + 3] >= (BYTE)PACK_START_CODE)) {
        // A length field of 0 or too small: the packet runs on to the next
        // pack or packet start code.
        const BYTE* next = FindStartCodeAtLeast(p + packetEnd, end, (BYTE)PACK_START_CODE);
        packetEnd = next ? (LONG)(next - p) : n;
    }
    // The offset is moved to the start code that was found. ParsePSPacket clears info again, so
    // values set before this call do not survive it.
    return ParsePSPacket(info, p, packetEnd, fileOffset + (p - data), code);
}

int CMpegPacketParser::ParseTransportPacket(PacketInfo* info, const BYTE* data, LONG length)
{
    CBitCursor c(data, length * 8);
    DWORD control;
    if (!c.Skip(8) || !ReadBit(c, &info->transport_error_indicator) ||
        !ReadBit(c, &info->payload_unit_start_indicator) || !ReadBit(c, &info->transport_priority) ||
        !c.Read32(13, &info->PID) || !c.Read32(2, &info->transport_scrambling_control) || !c.Read32(2, &control) ||
        !c.Read32(4, &info->continuity_counter))
        return PACKET_INVALID;
    // The upper bit announces an adaptation field and the lower one a payload: 1 is payload only,
    // 2 field only, 3 both.
    info->adaptationFieldPresent = (control >> 1) & 1;
    info->payloadPresent = control & 1;

    LONG payloadBytes = TS_PACKET_SIZE - TS_HEADER_BYTES;
    if (info->adaptationFieldPresent) {
        if (!c.Read32(8, &info->adaptation_field_length))
            return PACKET_INVALID;
        // At most 183 bytes fit: 188 less the 4-byte header and the length byte.
        if (info->adaptation_field_length > (DWORD)(TS_PACKET_SIZE - TS_HEADER_BYTES - 1))
            return PACKET_INVALID;
        LONG fieldBits = (LONG)info->adaptation_field_length * 8;
        if (fieldBits > c.BitsLeft())
            return PACKET_INVALID;
        // A length of 0 is valid and stands for a single stuffing byte; there is no flags byte to
        // parse then.
        if (fieldBits > 0) {
            CBitCursor field = c.Sub(fieldBits);
            if (!ParseAdaptationField(field, info))
                return PACKET_INVALID;
        }
        c.Skip(fieldBits);
        // The length byte counts too: a field of 7 bytes leaves 188 - 4 - 1 - 7 = 176 bytes of
        // payload.
        payloadBytes = TS_PACKET_SIZE - TS_HEADER_BYTES - 1 - (LONG)info->adaptation_field_length;
    }
    // Data shorter than a whole packet yields just the payload bytes that are there.
    if (payloadBytes > c.BitsLeft() / 8)
        payloadBytes = c.BitsLeft() / 8;
    return ParsePayload(info, c.m_pData, payloadBytes, info->fileOffset);
}

// Sets the values that a transport header would supply, so that ParsePayload can handle both kinds
// alike. A program stream packet always begins a PES packet, hence the fixed start indicator.
int CMpegPacketParser::ParsePSPacket(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset,
                                     DWORD startCode)
{
    if (!info)
        return E_POINTER;
    memset(info, 0, sizeof(*info));
    info->payload_unit_start_indicator = 1;
    info->payloadPresent = 1;
    info->PID = startCode;
    info->substreamId = -1;
    info->PESHeaderPresent = 1;
    info->fileOffset = fileOffset;
    if (startCode == PACK_START_CODE)
        return PACKET_READY;
    if (!data || length < 0)
        return PACKET_INVALID;

    // Private stream 1, audio and video are the ids that get a pin. A missing pin is requested
    // here, before ParsePayload looks for it. These packets carry no continuity counter of their
    // own, so the pin supplies the value.
    if (startCode == 0x1BD || (startCode >= 0x1C0 && startCode <= 0x1EF)) {
        IPacketPin* pin = m_pPins ? m_pPins->FindPinByPID((LONG)startCode) : nullptr;
        if (pin)
            info->continuity_counter = pin->GetContinuityCounter();
        else {
            // A pin that cannot be made leaves the packet without one: it is
            // ignored by the processing.
            info->continuity_counter = 0;
            if (m_pPins)
                m_pPins->SetStream((LONG)startCode, StreamIdToKind(startCode), (int)startCode);
        }
    }
    return ParsePayload(info, data, length, fileOffset);
}

// The header is read through local copies, and the payload fields move behind it only on success.
// After a failure they still cover the whole data, though sectionFlag is set.
int CMpegPacketParser::ParseSection(PacketInfo* info, BOOL payloadUnitStart)
{
    const BYTE* p = info->pPayload;
    LONG bits = info->payloadBits;
    LONG bitOffset = info->payloadBitOffset;
    info->sectionFlag = 1;
    int r = ParsePSISectionHeader(payloadUnitStart, &info->sectionHeader, &p, &bits, &bitOffset);
    if (r != PACKET_READY)
        return r;
    info->pPayload = p;
    info->payloadBits = bits;
    info->payloadBitOffset = bitOffset;
    return PACKET_READY;
}

int CMpegPacketParser::ParsePayload(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset)
{
    if (!info)
        return E_POINTER;
    if (!data || length < 0)
        return PACKET_INVALID;
    info->fileOffset = fileOffset;
    // Until a header is parsed, the payload is the whole data.
    info->pPayload = data;
    info->payloadBits = length * 8;
    info->payloadBitOffset = 0;
    const bool transport = IsTransportFileType(m_nFileType) != FALSE;
    const LONG pid = (LONG)info->PID;

    // These program stream packets are passed on unparsed, with the whole data as payload.
    if (!transport && (pid == m_nSystemHeaderStreamId || pid == m_nProgramMapStreamId))
        return PACKET_READY;
    // PID 0 carries the program association. Only a packet that starts a section has a header to
    // parse; the others go on as raw bytes, to be appended to the section begun earlier.
    if (transport && (pid == 0 || pid == m_nPMTPID))
        return info->payload_unit_start_indicator ? ParseSection(info, TRUE) : 0;

    // Packets without payload, continuations, and streams that have no pin while no discovery is
    // running need no header parsing, so they are ready as they stand.
    IPacketPin* pin = m_pPins ? m_pPins->FindPinByPID(pid) : nullptr;
    if (!info->payloadPresent || (!pin && !(m_pPins && m_pPins->IsDiscoveringStreams())) ||
        !info->payload_unit_start_indicator)
        return PACKET_READY;
    // The start indicator is set whenever this point is reached, so the section begins with its
    // pointer field.
    if (pin && pin->GetCurrentKind() == MPEG4_STREAM_SECTIONS)
        return ParseSection(info, info->payload_unit_start_indicator);

    // PES header.
    info->PESHeaderPresent = 1;
    info->headerBytesAfterLength = 0;
    info->pPESStart = data;
    CBitCursor c(data, length * 8);
    if (!c.Read32(24, &info->packet_start_code_prefix) || !c.Read32(8, &info->stream_id) ||
        !c.Read32(16, &info->PES_packet_length))
        return PACKET_INVALID;
    if (info->packet_start_code_prefix != 1)
        return PACKET_INVALID;
    // Packets with these ids have no optional header: their payload follows directly on the 6
    // bytes read above.
    switch (info->stream_id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
        break;
    default: {
        // An MPEG-2 header begins with the bits 10, which no MPEG-1 header does (11, 01 or 00).
        // The bits are peeked at because both parsers read them again.
        CBitCursor peek = c;
        DWORD marker;
        if (!peek.Read32(2, &marker))
            return PACKET_INVALID;
        bool parsed = marker == 2 ? ParseMpeg2PESHeader(c, info) : ParseMpeg1PacketHeader(c, info);
        if (!parsed)
            return PACKET_INVALID;
        break;
    }
    }

    // PES_packet_length does not count the first 6 bytes. With a header of 14 bytes in all,
    // headerBytes is 8, and a declared length of 2000 leaves 1992 bytes of payload.
    const DWORD headerBytes = (DWORD)(c.m_pData - data) - 6;
    // A length of 0 means that none was given, as is allowed for video in transport streams. It
    // stays 0 rather than being reduced below zero.
    if (info->PES_packet_length != 0) {
        if (info->PES_packet_length < headerBytes)
            return PACKET_INVALID;  // the declared packet ends inside its own header
        info->headerBytesAfterLength = headerBytes;
        info->PES_packet_length -= headerBytes;
    }
    info->PESHeaderLength = headerBytes + 6;

    const BYTE* payload = c.m_pData;
    LONG bits = c.BitsLeft();
    LONG bitOffset = c.m_nBitOffset;
    // The substream id is taken from the first payload byte, before the pin may move the payload
    // start; an empty payload has none.
    if (pin && pin->HasSubstreams())
        info->substreamId = bits >= 8 ? GetPrivate1SubstreamId(*payload) : -1;
    if (pin) {
        int r = pin->ParseSLHeader(&payload, &bits, &bitOffset, info);
        if (r != PACKET_READY)
            return r;
        // The pin moves the payload through pointers, so its result is checked against c, which
        // still stands at the original payload start.
        if (bits < 0 || bits > c.BitsLeft() || payload < c.m_pData)
            return PACKET_INVALID;
    }
    info->pPayload = payload;
    info->payloadBits = bits;
    info->payloadBitOffset = bitOffset;
    return PACKET_READY;
}

int CMpegPacketParser::ParsePSISectionHeader(BOOL payloadUnitStart, PSISectionHeader* header, const BYTE** data,
                                             LONG* bitsLeft, LONG* bitOffset)
{
    if (!header || !data || !bitsLeft || !bitOffset)
        return E_POINTER;
    memset(header, 0, sizeof(*header));
    CBitCursor c(*data, *bitsLeft, *bitOffset);
    if (payloadUnitStart) {
        // pointer_field counts the bytes ahead of the section, such as the end of the previous
        // one, and these are passed over.
        if (!c.Read32(8, &header->pointer_field) || !c.Skip((LONG)header->pointer_field * 8))
            return PACKET_INVALID;
    }
    // Marks the table_id, the first byte the CRC covers; ProcessProgramAssociation copies the
    // section from here.
    header->pSection = c.m_pData;
    if (!c.Read32(8, &header->table_id) || !ReadBit(c, &header->section_syntax_indicator) || !c.Skip(3) ||
        !c.Read32(12, &header->section_length))
        return PACKET_INVALID;
    // When the section ends within this data, the cursor is cut to it, so stuffing behind it is
    // not taken for content. Otherwise missing holds the number of bytes that later packets must
    // bring.
    LONG missing = 0;
    LONG sectionBits = (LONG)header->section_length * 8;
    if (sectionBits <= c.BitsLeft())
        c = c.Sub(sectionBits);
    else
        missing = (LONG)header->section_length - c.BitsLeft() / 8;
    if (header->section_syntax_indicator) {
        if (!c.Read32(16, &header->table_id_extension) || !c.Skip(2) || !c.Read32(5, &header->version_number) ||
            !ReadBit(c, &header->current_next_indicator) || !c.Read32(8, &header->section_number) ||
            !c.Read32(8, &header->last_section_number))
            return PACKET_INVALID;
        // From here on the length counts only what follows the 5 extension bytes. With a length of
        // 300 and 180 bytes at hand, missing is 120, and the result is 175 + 120 = 295.
        header->section_length = (DWORD)(c.BitsLeft() / 8 + missing);
    }
    *data = c.m_pData;
    *bitsLeft = c.BitsLeft();
    *bitOffset = c.m_nBitOffset;
    return PACKET_READY;
}

int CMpegPacketParser::ParseAndProcessPacketInfo(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset)
{
    int r = ParsePacketInfo(info, data, length, fileOffset);
    // A pack header has nothing to process and counts as done. Other results that are not ready go
    // back to the caller, and the processor is not called.
    if (r == PACKET_PACK_HEADER)
        return PACKET_READY;
    if (r != PACKET_READY)
        return r;
    return m_pProcessor ? m_pProcessor->ProcessPacketInfo(info) : E_POINTER;
}

// Gathers one section from its packets: a starting packet replaces the buffer, later ones append
// to it. Only when section_length bytes follow the header and the CRC matches are the PIDs taken
// over and the pins removed.
int CMpegPacketParser::ProcessProgramAssociation(const PacketInfo* info)
{
    if (!info)
        return E_POINTER;
    if (info->payload_unit_start_indicator) {
        // The distance between the two pointers is the header size copied below, so the payload
        // must not lie before the section.
        if (!info->sectionFlag || !info->sectionHeader.pSection || info->pPayload < info->sectionHeader.pSection)
            return PACKET_INVALID;
        m_patHeader = info->sectionHeader;
        int headerBytes = (int)(info->pPayload - info->sectionHeader.pSection);
        HRESULT hr = m_patBuffer.Assign(info->sectionHeader.pSection, headerBytes);
        if (FAILED(hr))
            return hr;
        // The header stays in the buffer because the CRC covers it, while the read position moves
        // behind it so that the remaining size can be compared with section_length.
        m_patBuffer.SetReadPosition(headerBytes);
    } else if (m_patBuffer.GetSize() == 0) {
        return PACKET_READY;  // the rest of a section whose start was not seen
    }
    if (info->payloadBits > 0 && info->pPayload) {
        HRESULT hr = m_patBuffer.Append(info->pPayload, info->payloadBits / 8);
        if (FAILED(hr))
            return hr;
    }

    // The section bytes after its header; stuffing beyond them is not read.
    const int sectionBytes = (int)m_patHeader.section_length;
    if (sectionBytes < 0 || m_patBuffer.GetRemaining() < sectionBytes)
        return PACKET_READY;  // not complete yet
    // Without room for the 4 CRC bytes the section cannot be checked, so it is dropped.
    if (sectionBytes < 4) {
        m_patBuffer.Clear();
        TracePrintf("\nCMpg2TSDmx::ProcessPacketInfo: Discard ProgramAssociationBuffer with bad CRC!");
        return PACKET_INVALID;
    }

    // Entries of 4 bytes run up to the CRC: 12 section bytes put the CRC at entry + 8 and hold 2
    // entries.
    const BYTE* entry = m_patBuffer.GetReadPointer();
    const BYTE* crcAt = entry + sectionBytes - 4;
    const int entries = (sectionBytes - 4) / 4;
    LONG* pids = new (std::nothrow) LONG[entries > 0 ? entries : 1];
    if (!pids)
        return E_OUTOFMEMORY;
    LONG networkPID = -1, pmtPID = -1;
    int listed = 0;
    for (int i = 0; i < entries; ++i, entry += 4) {
        DWORD program = ReadBE16(entry);
        // The upper three bits are reserved: 0xE100 gives PID 0x100.
        LONG pid = (LONG)(ReadBE16(entry + 2) & 0x1FFF);
        // Program number 0 names the network PID. Among the others the first usable PID becomes
        // the PMT PID; 0x1FFF is the PID of null packets and is not accepted.
        if (program == 0)
            networkPID = pid;
        else if (pmtPID == -1 && pid != 0x1FFF)
            pmtPID = pid;
        pids[listed++] = pid;
    }
    // crcAt points into the buffer, so the check must come before Clear. What was read from the
    // entries stays in locals until the check has passed.
    int r = CheckCRC32(m_patBuffer.GetData(), crcAt, ReadBE32(crcAt));
    m_patBuffer.Clear();
    if (r != PACKET_READY) {
        delete[] pids;
        TracePrintf("\nCMpg2TSDmx::ProcessPacketInfo: Discard ProgramAssociationBuffer with bad CRC!");
        return r;
    }
    // A table without a network entry keeps the earlier network PID, whereas the PMT PID is
    // replaced even by -1.
    if (networkPID != -1)
        m_nNetworkPID = networkPID;
    m_nPMTPID = pmtPID;
    // PIDs listed in this table carry tables, not elementary streams, so pins made for them are
    // removed. The lookup repeats because several pins may share a PID, and the bound ends the
    // loop if a pin stays listed.
    for (int i = 0; i < listed && m_pPins; ++i) {
        for (int n = 0; n <= MAX_PINS; ++n) {
            IPacketPin* pin = m_pPins->FindPinByPID(pids[i]);
            if (!pin || FAILED(m_pPins->RemovePinByPointer(pin)))
                break;
        }
    }
    delete[] pids;
    return PACKET_READY;
}

// fileOffset is the position behind the caller's data, so the packet itself begins *left bytes
// earlier. The cursor moves only when the packet was parsed.
int CMpegPacketParser::ReadAndParsePSPacketInfo(const BYTE** cursor, LONG* left, MpegStreamReader* reader,
                                                LONGLONG fileOffset, PacketInfo* info, LONG* pesLength, DWORD startCode)
{
    if (!cursor || !left || !info || !pesLength || (!*cursor && *left > 0) || *left < 0)
        return E_POINTER;
    BYTE block[SEARCH_HEADER_BYTES];
    const BYTE* p = *cursor;
    LONG have = *left;
    bool completed = false;
    // Too little data for a header search is copied into the local block and filled up from the
    // reader; the caller's own data is not changed.
    if (have < SEARCH_HEADER_BYTES) {
        if (have > 0)
            memcpy(block, p, (size_t)have);
        LONG want = SEARCH_HEADER_BYTES - have;
        HRESULT hr = reader ? ReadAtOffset(reader, &fileOffset, block + have, &want) : E_POINTER;
        // At the end of the input the packet may still be complete: only
        // fewer than 6 bytes end the search.
        if (hr != S_OK && hr != S_FALSE) {
            if (IsEndOfInput(hr))
                return PACKET_END;
            return hr;
        }
        have += want;
        p = block;
        completed = true;
    }
    if (have < 6)
        return PACKET_END;
    LONG pes = (LONG)ReadBE16(p + 4);
    // The packet is cut to the bytes at hand, which is enough because only its header is wanted.
    LONG packet = pes + 6 < have ? pes + 6 : have;
    int r = ParsePSPacket(info, p, packet, fileOffset - *left, startCode);
    *pesLength = pes;
    // The payload pointers lead into the local block, which ends with this call, so they are
    // cleared.
    if (completed) {
        info->pPayload = nullptr;
        info->payloadBits = 0;
        info->pPESStart = nullptr;
    }
    if (r == PACKET_READY) {
        // Steps no farther than the caller's data reaches: a packet of 2006 bytes with 500 left
        // moves the cursor by 500, and *pesLength still tells the full size.
        LONG step = pes + 6 < *left ? pes + 6 : *left;
        *cursor += step;
        *left -= step;
    }
    return r;
}

// *fileOffset is kept at the position behind the last byte in packets, so a packet's own offset is
// *fileOffset less the unread bytes. On success packets still stands at the start of the packet
// found, and the caller consumes *packetLength bytes to go on.
int CMpegPacketParser::ReadAndParsePacketInfoForPID(MpegStreamReader* reader, CPESBuffer* packets, LONG pid,
                                                    LONGLONG* fileOffset, PacketInfo* info, LONG* packetLength)
{
    if (!reader || !packets || !fileOffset || !info || !packetLength)
        return E_POINTER;
    for (;;) {
        int sync;
        LONG length = 0;
        for (;;) {
            // The cursor is fetched anew in every round, because compacting and extending the
            // buffer may move its bytes.
            const BYTE* cursor = packets->GetReadPointer();
            LONG left = packets->GetRemaining();
            sync = SyncToNextPacket(&cursor, &left, &length);
            // Turns the moved cursor back into a read position: 1000 bytes with 300 left give
            // position 700.
            packets->SetReadPosition(packets->GetSize() - left);
            if (sync == 0 || sync == 3 || FAILED(sync))
                break;
            // No whole packet: read ten transport packets' worth more.
            packets->Compact();
            BYTE* end = nullptr;
            if (FAILED(packets->Extend(&end, PID_READ_BYTES)))
                return E_OUTOFMEMORY;
            LONG got = PID_READ_BYTES;
            HRESULT hr = ReadAtOffset(reader, fileOffset, end, &got);
            // Only bytes that the read delivered are added to the used length, so a short read
            // does not expose unfilled room.
            packets->m_nUsed += got;
            *fileOffset += got;
            // The last bytes of the input still hold packets: only a read
            // that brings nothing ends the walk.
            if (FAILED(hr))
                return hr;
            if (got == 0)
                return hr == S_OK ? S_FALSE : hr;
        }
        if (FAILED(sync))
            return sync;

        const BYTE* at = packets->GetReadPointer();
        LONG left = packets->GetRemaining();
        int r = ParsePacketInfo(info, at, length, *fileOffset - left);
        if (r == PACKET_INVALID) {
            TracePrintf("\nReadAndParsePacketInfo: Error in ParsePacketInfo!");
            // The sync position was a false one, so the search starts again one byte further on.
            packets->Consume(1);
            continue;
        }
        if (r != PACKET_READY && r != PACKET_PACK_HEADER)
            return r;
        if (r == PACKET_READY && (LONG)info->PID == pid) {
            *packetLength = length;
            return PACKET_READY;
        }
        // A pack header or a packet of another stream.
        if (left < length) {
            // The packet extends past the data, so the part that is here is dropped and the walk
            // ends without a match.
            packets->Consume(left);
            return PACKET_PACK_HEADER;
        }
        packets->Consume(length);
    }
}

// packets serves as working space: it is emptied, filled with data and emptied again after the
// scan, so data must not point into it. The offset is passed by value, and the caller's position
// stays as it was.
int CMpegPacketParser::IsKeyFrameAtPacket(MpegStreamReader* reader, CPESBuffer* packets, PacketInfo* info, LONG pid,
                                          LONGLONG fileOffset, const BYTE* data, LONG length, LONGLONG* pts,
                                          LONG stepLength, DWORD startCode)
{
    if (!packets || !info)
        return E_POINTER;
    // The transport header itself marks a point where decoding can start, so the payload need not
    // be examined.
    if (IsTransportFileType(m_nFileType) && info->adaptationFieldPresent && info->random_access_indicator)
        return KEYFRAME_YES;
    packets->Clear();
    if (length > 0 && data) {
        HRESULT hr = packets->Append(data, length);
        if (FAILED(hr))
            return hr;
    }
    int r = ScanForKeyFrame(reader, packets, info, pid, &fileOffset, pts, stepLength, startCode);
    packets->Clear();
    return r;
}

// Asks the pin's parser about one packet after another until it gives a definite answer. Without a
// pin, a parser or a positive step length the answer is no.
int CMpegPacketParser::ScanForKeyFrame(MpegStreamReader* reader, CPESBuffer* packets, PacketInfo* info, LONG pid,
                                       LONGLONG* fileOffset, LONGLONG* pts, LONG stepLength, DWORD startCode)
{
    if (!reader || !packets || !info || !fileOffset)
        return E_POINTER;
    IPacketPin* pin = m_pPins ? m_pPins->FindPinByPID(pid) : nullptr;
    CBaseParse* parser = pin ? pin->GetParser() : nullptr;
    if (!parser || stepLength <= 0)
        return KEYFRAME_NO;

    if (!IsTransportFileType(m_nFileType)) {
        // A program stream packet may be only partly in the buffer. It is completed to stepLength
        // and parsed again, which makes the payload pointers in info lead into packets.
        LONG have = packets->GetRemaining();
        if (have < stepLength) {
            packets->Compact();
            BYTE* end = nullptr;
            if (FAILED(packets->Extend(&end, stepLength - have)))
                return E_OUTOFMEMORY;
            LONG got = stepLength - have;
            HRESULT hr = ReadAtOffset(reader, fileOffset, end, &got);
            packets->m_nUsed += got;
            *fileOffset += got;
            // A short read counts as no key frame too, because the packet would be incomplete.
            if (hr != S_OK)
                return KEYFRAME_NO;
        }
        LONG left = packets->GetRemaining();
        if (ParsePSPacket(info, packets->GetReadPointer(), stepLength, *fileOffset - left, startCode) != PACKET_READY)
            return KEYFRAME_NO;
    }

    for (;;) {
        const BYTE* payload = info->pPayload;
        LONG bytes = info->payloadBits / 8;
        // An empty payload is treated like a parser that cannot decide yet: both give -1 and lead
        // on to the next packet.
        int test = payload && bytes > 0 ? parser->IsKeyFrame(payload, payload + bytes) : -1;
        if (test != -1)
            return test == PARSE_KEY_FRAME ? KEYFRAME_YES : (test == 2 ? KEYFRAME_ACCEPTABLE : KEYFRAME_NO);
        // The test needs more of the stream: the next packet of the PID.
        if (packets->GetRemaining() < stepLength) {
            packets->Consume(packets->GetRemaining());
            return KEYFRAME_NO;
        }
        // The tested packet is consumed only now, since info may point into it until the parser
        // has answered.
        packets->Consume(stepLength);
        if (ReadAndParsePacketInfoForPID(reader, packets, pid, fileOffset, info, &stepLength) != PACKET_READY)
            return KEYFRAME_NO;
        // *pts follows the latest packet that carries a PTS. The PTS of the first packet is not
        // written here.
        if (info->PESHeaderPresent && HasPTS(*info) && pts)
            *pts = info->PTS;
        if (stepLength <= 0)
            return KEYFRAME_NO;
    }
}
