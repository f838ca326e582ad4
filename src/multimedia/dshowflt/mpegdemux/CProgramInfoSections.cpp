/*
 * Keeps the sections of tables that arrive in pieces until each table can be built from all of
 * them. A section goes in through Store, which drops the leftovers of an older table, recognises
 * repetitions and marks the table as wanting a build. The user then asks NeedsBuild, reads the
 * bodies with LastSectionNumber and Section, and calls MarkBuilt. All of it works on one list,
 * m_Sections, through which the guards lock.
 */
#include "CProgramInfoSections.h"
#include "SharedExclusiveGuard.h"
#include <cstring>

PSI_SECTION::PSI_SECTION()
      : table_id(0), table_id_extension(0), version_number(0), section_number(0), last_section_number(0), bBuilt(FALSE)
{}

HRESULT CProgramInfoSections::Store(const PSISectionHeader& header, const BYTE* body, int length, BOOL* repeated)
{
    if (!repeated || (length > 0 && !body))
        return E_POINTER;
    *repeated = FALSE;
    if (length < 0 || header.section_number > header.last_section_number)
        return E_INVALIDARG;
    const LONG tableId = (LONG)header.table_id;
    SharedExclusiveGuard guard(&m_Sections, TRUE);
    PSI_SECTION* same = nullptr;
    // Counting down keeps the indexes still to visit valid when RemoveAt takes an element out. The
    // kept sections agree in extension, version and last number, so a differing header removes
    // them all and same stays null.
    for (int i = m_Sections.GetCount() - 1; i >= 0; --i) {
        PSI_SECTION* s = m_Sections.GetAt(i);
        if (s->table_id != tableId)
            continue;
        const bool sameTable = s->table_id_extension == (LONG)header.table_id_extension &&
                               s->version_number == (LONG)header.version_number &&
                               s->last_section_number == (LONG)header.last_section_number;
        if (!sameTable)
            m_Sections.RemoveAt(i);
        else if (s->section_number == (LONG)header.section_number)
            same = s;
    }
    // bBuilt is left alone, so a repetition triggers no second build.
    if (same && same->body.m_nUsed == length &&
        (length == 0 || memcmp(same->body.m_pData, body, (size_t)length) == 0)) {
        *repeated = TRUE;
        return S_OK;
    }
    // Changed bytes under a known section number overwrite the kept section; a second entry would
    // break the count in NeedsBuild.
    PSI_SECTION* section = same ? same : m_Sections.AppendNew();
    if (!section)
        return E_OUTOFMEMORY;
    HRESULT hr = section->body.Set(body, length);
    if (FAILED(hr)) {
        // A section half kept is no section.
        for (int i = m_Sections.GetCount() - 1; i >= 0; --i) {
            if (m_Sections.GetAt(i) == section)
                m_Sections.RemoveAt(i);
        }
        return hr;
    }
    section->table_id = tableId;
    section->table_id_extension = (LONG)header.table_id_extension;
    section->version_number = (LONG)header.version_number;
    section->section_number = (LONG)header.section_number;
    section->last_section_number = (LONG)header.last_section_number;
    // The table changed: it wants building again.
    const int count = m_Sections.GetCount();
    for (int i = 0; i < count; ++i) {
        PSI_SECTION* s = m_Sections.GetAt(i);
        if (s->table_id == tableId)
            s->bBuilt = FALSE;
    }
    return S_OK;
}

BOOL CProgramInfoSections::NeedsBuild(int tableId)
{
    SharedExclusiveGuard guard(&m_Sections, FALSE);
    const int last = LastSectionNumber(tableId);
    if (last < 0)
        return FALSE;
    // The sections kept for a table differ in their numbers only.
    int kept = 0;
    BOOL built = TRUE;
    const int count = m_Sections.GetCount();
    for (int i = 0; i < count; ++i) {
        PSI_SECTION* s = m_Sections.GetAt(i);
        if (s->table_id != tableId)
            continue;
        ++kept;
        built = built && s->bBuilt;
    }
    // Section numbers are distinct and at most last, so counting is enough: with last 2, three
    // kept sections are 0, 1 and 2, while two leave the table incomplete.
    return kept == last + 1 && !built;
}

// Marks whatever is kept now, so no Store may come between reading the sections for the build and
// this call.
void CProgramInfoSections::MarkBuilt(int tableId)
{
    SharedExclusiveGuard guard(&m_Sections, TRUE);
    const int count = m_Sections.GetCount();
    for (int i = 0; i < count; ++i) {
        PSI_SECTION* s = m_Sections.GetAt(i);
        if (s->table_id == tableId)
            s->bBuilt = TRUE;
    }
}

int CProgramInfoSections::LastSectionNumber(int tableId)
{
    // Any section of the table will do, since Store keeps only those with the same
    // last_section_number.
    PSI_SECTION* s = m_Sections.FindFirst([tableId](const PSI_SECTION& r) { return r.table_id == tableId; });
    return s ? (int)s->last_section_number : -1;
}

const CBuffer* CProgramInfoSections::Section(int tableId, int sectionNumber)
{
    PSI_SECTION* s = m_Sections.FindFirst([tableId, sectionNumber](const PSI_SECTION& r) {
        return r.table_id == tableId && r.section_number == sectionNumber;
    });
    return s ? &s->body : nullptr;
}

void CProgramInfoSections::Clear()
{
    m_Sections.Clear();
}
