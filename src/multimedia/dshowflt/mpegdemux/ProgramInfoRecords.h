#pragma once
#include "CBuffer.h"
#include "CPESBuffer.h"
#include "DescriptorRecords.h"
#include "PacketInfo.h"
#include <windows.h>

// The records of the program information tables (CProgramInfo). Each lives in
// a CBufferStructArray, which constructs it value-initialised (every scalar
// 0) and destroys it with what it owns. Field names follow ISO/IEC 13818-1
// and ATSC A/65.

// One program of the program association table.
struct PROGRAM_INFO
{
    LONG program_number;
    LONG PID;           // program_map_PID; key of the record
    LONG PCR_PID;       // from the program map
    LONG nStreamCount;  // CountKnownStreams of the entries, set when a changed map is taken
    ESEntry* pEntries;  // owned; C-runtime table freed with FreeESEntryArray
    LONG nEntries;
    PSISectionHeader sectionHeader;  // of the section being assembled
    LONG program_info_length;        // program_stream_info_length for a program stream map
    CPESBuffer sectionBuffer;        // a section that spans several packets
    // The map's elementary-stream loop through its CRC_32: the reference for
    // change detection.
    CBuffer programData;

    PROGRAM_INFO();
    ~PROGRAM_INFO();
    BOOL HasProgramData() const { return programData.m_nUsed > 0; }
    // Hands the stream entries, section header, program_info_length, section
    // buffer and program data over to other, taking other's in exchange.
    void SwapMapState(PROGRAM_INFO& other);

private:
    PROGRAM_INFO(const PROGRAM_INFO&) = delete;
    PROGRAM_INFO& operator=(const PROGRAM_INFO&) = delete;
};

// One PID that carries ATSC PSIP tables.
struct PSIP_ITEM
{
    LONG PID;        // key
    LONG tableType;  // the master guide table's table_type; -1 for the base PID
    PSISectionHeader sectionHeader;
    DWORD reserved;  // kept 0
    CPESBuffer sectionBuffer;

    PSIP_ITEM();

private:
    PSIP_ITEM(const PSIP_ITEM&) = delete;
    PSIP_ITEM& operator=(const PSIP_ITEM&) = delete;
};

// The last section taken of one PSIP table (0xC7, 0xC8, 0xC9).
struct PSIP_TABLE
{
    PSISectionHeader sectionHeader;  // its table_id is the key; pSection not kept
    LONG protocol_version;
    CBuffer body;  // the bytes after protocol_version up to the CRC_32

    PSIP_TABLE();

private:
    PSIP_TABLE(const PSIP_TABLE&) = delete;
    PSIP_TABLE& operator=(const PSIP_TABLE&) = delete;
};

// One virtual channel of a terrestrial or cable virtual channel table.
struct VCT_INFO
{
    LONG cable;           // 1 from a cable table (0xC9), else 0
    WCHAR short_name[8];  // the table's 7 UTF-16 units and a terminating 0
    LONG major_channel_number;
    LONG minor_channel_number;
    LONG modulation_mode;
    DWORD carrier_frequency;
    LONG program_number;  // key
    LONG service_type;
    LONG source_id;
    CBuffer descriptors;  // the channel's descriptor bytes

    VCT_INFO();
    // Exchanges every field, the descriptor bytes included.
    void Swap(VCT_INFO& other);

private:
    VCT_INFO(const VCT_INFO&) = delete;
    VCT_INFO& operator=(const VCT_INFO&) = delete;
};
