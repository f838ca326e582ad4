#pragma once
#include "CBuffer.h"
#include "CBufferStructArray.h"
#include "PacketInfo.h"
#include <windows.h>

// One kept section of a table with the long section header.
struct PSI_SECTION
{
    LONG table_id;
    LONG table_id_extension;
    LONG version_number;
    LONG section_number;
    LONG last_section_number;
    BOOL bBuilt;   // the table was built from its sections since this one came
    CBuffer body;  // the bytes between the section header and the CRC_32

    PSI_SECTION();

private:
    PSI_SECTION(const PSI_SECTION&) = delete;
    PSI_SECTION& operator=(const PSI_SECTION&) = delete;
};

// The sections of the program information tables (CProgramInfo) that may
// come in several sections: each section body kept by (table_id,
// table_id_extension, section_number), so that a table is built from all of
// its sections and a repetition is recognised as nothing new. A table is
// named by its table_id; the sections kept for it are those of one
// extension, one version and one last_section_number: a section that differs
// in any of these drops the others (the table changed). A table is complete
// when sections 0 to last_section_number are all kept.
class CProgramInfoSections
{
public:
    // Keeps a section (the CRC_32 already checked). *repeated is TRUE when
    // the same section, bytes and all, was kept already; nothing changes
    // then. E_INVALIDARG when its section_number exceeds its
    // last_section_number, E_OUTOFMEMORY.
    HRESULT Store(const PSISectionHeader& header, const BYTE* body, int length, BOOL* repeated);
    // TRUE when the table is complete and was not built since its last new
    // section.
    BOOL NeedsBuild(int tableId);
    // Records that the table was built from the sections kept now.
    void MarkBuilt(int tableId);
    // The last_section_number of the sections kept for the table; -1 when
    // none is kept.
    int LastSectionNumber(int tableId);
    // Section n of the table: its body, valid until the next Store or Clear;
    // null when it is not kept.
    const CBuffer* Section(int tableId, int sectionNumber);
    // Forgets every section.
    void Clear();

private:
    typedef CBufferStructArray<CBuffer, PSI_SECTION> SectionList;
    SectionList m_Sections;
};
