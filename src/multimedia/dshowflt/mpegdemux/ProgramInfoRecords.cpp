/*
 * Sets up, releases and exchanges the records of the program tables. The swaps let a caller build
 * new state in a second record and exchange it in one call, each side then owning what the other
 * held.
 */
#include "ProgramInfoRecords.h"
#include <cstring>
#include <utility>

// sectionHeader() zeroes the plain struct, so pSection starts out null.
PROGRAM_INFO::PROGRAM_INFO()
      : program_number(0), PID(0), PCR_PID(0), nStreamCount(0), pEntries(nullptr), nEntries(0), sectionHeader(),
        program_info_length(0)
{}

PROGRAM_INFO::~PROGRAM_INFO()
{
    FreeESEntryArray(&pEntries, &nEntries);
}

void PROGRAM_INFO::SwapMapState(PROGRAM_INFO& other)
{
    // The program's number, its PIDs and nStreamCount stay where they are. Header and section
    // buffer must move together, because section_length in the one tells when the other is
    // complete.
    std::swap(pEntries, other.pEntries);
    std::swap(nEntries, other.nEntries);
    std::swap(sectionHeader, other.sectionHeader);
    std::swap(program_info_length, other.program_info_length);
    // Both sides use the C-runtime heap, so the exchanges cannot fail.
    sectionBuffer.Swap(&other.sectionBuffer);
    programData.Swap(&other.programData);
}

PSIP_ITEM::PSIP_ITEM() : PID(0), tableType(0), sectionHeader(), reserved(0) {}

PSIP_TABLE::PSIP_TABLE() : sectionHeader(), protocol_version(0) {}

VCT_INFO::VCT_INFO()
      : cable(0), short_name(), major_channel_number(0), minor_channel_number(0), modulation_mode(0),
        carrier_frequency(0), program_number(0), service_type(0), source_id(0)
{}

void VCT_INFO::Swap(VCT_INFO& other)
{
    std::swap(cable, other.cable);
    // Must keep the size of short_name, as sizeof(name) sets the length of all three copies.
    WCHAR name[8];
    memcpy(name, short_name, sizeof(name));
    memcpy(short_name, other.short_name, sizeof(name));
    memcpy(other.short_name, name, sizeof(name));
    std::swap(major_channel_number, other.major_channel_number);
    std::swap(minor_channel_number, other.minor_channel_number);
    std::swap(modulation_mode, other.modulation_mode);
    std::swap(carrier_frequency, other.carrier_frequency);
    std::swap(program_number, other.program_number);
    std::swap(service_type, other.service_type);
    std::swap(source_id, other.source_id);
    descriptors.Swap(&other.descriptors);
}
