#pragma once
#include "DescriptorRecords.h"
#include <windows.h>

// Parsed records of one packet of the input. Field names follow ISO/IEC
// 13818-1 where a field is a syntax element; unsigned 32-bit unless stated.

// A PSI section header (table_id up to last_section_number), zeroed before
// each parse.
struct PSISectionHeader
{
    DWORD pointer_field;  // only when a section starts in the packet
    DWORD table_id;
    DWORD section_syntax_indicator;
    // The section_length as read; with the long header (syntax indicator 1) it
    // is then replaced by the number of section bytes after the header (those
    // in the packet plus those still to come).
    DWORD section_length;
    DWORD table_id_extension;
    DWORD version_number;
    DWORD current_next_indicator;
    DWORD section_number;
    DWORD last_section_number;
    const BYTE* pSection;  // the section's first byte (its table_id)
};

// One transport-stream packet or program-stream packet, zeroed before each
// parse. Pointers point into the bytes that were parsed.
struct PacketInfo
{
    // Transport packet header.
    DWORD transport_error_indicator;
    DWORD payload_unit_start_indicator;  // 1 for every program-stream packet
    DWORD transport_priority;
    // Transport stream: the 13-bit PID; program stream: the 32-bit start code
    // of the packet (0x1BD, 0x1C0 ...); elementary files: -1.
    DWORD PID;
    LONG substreamId;  // -1 when none
    DWORD transport_scrambling_control;
    DWORD adaptationFieldPresent;  // first bit of adaptation_field_control

    // Adaptation field.
    DWORD adaptation_field_length;
    DWORD discontinuity_indicator;
    DWORD random_access_indicator;
    DWORD elementary_stream_priority_indicator;
    DWORD PCR_flag;
    LONGLONG PCR;  // base * 300 + extension
    DWORD OPCR_flag;
    LONGLONG OPCR;
    DWORD splicing_point_flag;
    DWORD splice_countdown;
    DWORD transport_private_data_flag;
    DWORD transport_private_data_length;
    DWORD adaptation_field_extension_flag;
    DWORD adaptation_field_extension_length;
    DWORD ltw_flag;
    DWORD piecewise_rate_flag;
    DWORD seamless_splice_flag;
    DWORD ltw_valid_flag;
    DWORD ltw_offset;
    DWORD piecewise_rate;
    DWORD splice_type;
    DWORD DTS_next_AU;  // its low 32 bits

    DWORD payloadPresent;  // second bit of adaptation_field_control; 1 for program streams
    // Transport stream: the 4-bit counter; program stream: the value the
    // stream's pin keeps (0 for a new stream).
    DWORD continuity_counter;

    // The payload after every header that was parsed.
    const BYTE* pPayload;
    LONG payloadBits;
    LONG payloadBitOffset;  // bit position in the first byte

    // PES header.
    DWORD PTS_DTS_flags;  // 2 PTS only, 3 PTS and DTS, 0 none
    LONGLONG PTS;         // the 33-bit value
    LONGLONG DTS;
    DWORD PESHeaderPresent;  // program-stream packets always
    DWORD packet_start_code_prefix;
    DWORD stream_id;
    // As read; when non-zero then reduced by the header bytes after it, so
    // that it counts the payload bytes.
    DWORD PES_packet_length;
    const BYTE* pPESStart;
    DWORD PESHeaderLength;  // bytes from the PES start to the payload
    DWORD ES_rate_flag;
    DWORD ES_rate;
    DWORD DSM_trick_mode_flag;
    DWORD trick_mode_control;
    DWORD field_id;
    DWORD rep_cntrl;
    DWORD frequency_truncation;
    DWORD intra_slice_refresh;
    DWORD additional_copy_info_flag;
    DWORD additional_copy_info;
    DWORD PES_scrambling_control;
    DWORD PES_priority;
    DWORD data_alignment_indicator;
    DWORD copyright;
    DWORD original_or_copy;
    DWORD ESCR_flag;
    LONGLONG ESCR;  // ESCR_base
    DWORD PES_CRC_flag;
    DWORD previous_PES_packet_CRC;
    DWORD PES_extension_flag;
    DWORD PES_private_data_flag;
    BYTE PES_private_data[16];
    DWORD pack_header_field_flag;
    DWORD pack_field_length;
    DWORD program_packet_sequence_counter_flag;
    DWORD program_packet_sequence_counter;
    DWORD MPEG1_MPEG2_identifier;
    DWORD original_stuff_length;
    // MPEG-1 packets put their STD_buffer elements here.
    DWORD P_STD_buffer_flag;
    DWORD P_STD_buffer_scale;
    DWORD P_STD_buffer_size;
    DWORD PES_extension_flag_2;
    DWORD PES_extension_field_length;
    DWORD PES_header_data_length;
    DWORD ESCR_extension;
    DWORD headerBytesAfterLength;  // PES header bytes after PES_packet_length

    // PSI section.
    DWORD sectionFlag;  // 1 when sectionHeader was parsed
    PSISectionHeader sectionHeader;

    // Offset in the input of the packet's first byte (for 192-byte transport
    // packets, of the 4-byte prefix).
    LONGLONG fileOffset;

    // MPEG-4 sync layer (transport streams).
    DWORD SLHeaderLength;
    SLPacketHeaderRecord SLPacketHeader;
};

// PTS_DTS_flags bit that says a PTS is present.
const DWORD PTS_FLAG = 2;

inline bool HasPTS(const PacketInfo& info)
{
    return (info.PTS_DTS_flags & PTS_FLAG) != 0;
}
