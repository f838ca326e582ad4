#include "CAccessUnitAssembler.h"
#include <cstdlib>
#include <cstring>

CAccessUnitAssembler::CAccessUnitAssembler()
      : m_nFront(0), m_nLastDuration(0), m_nPassedOverEnd(0), m_pOrigins(nullptr), m_nOrigins(0), m_nOriginCapacity(0)
{}

CAccessUnitAssembler::~CAccessUnitAssembler()
{
    free(m_pOrigins);
}

HRESULT CAccessUnitAssembler::MarkOrigin(const PacketInfo& info)
{
    const LONGLONG at = m_nFront + m_data.Used();
    // A packet none of whose bytes came yet gives way to the next one.
    if (m_nOrigins > 0 && m_pOrigins[m_nOrigins - 1].at == at)
        --m_nOrigins;
    if (m_nOrigins == m_nOriginCapacity) {
        const int capacity = m_nOriginCapacity ? 2 * m_nOriginCapacity : 8;
        Origin* grown = static_cast<Origin*>(realloc(m_pOrigins, sizeof(Origin) * (size_t)capacity));
        if (!grown)
            return E_OUTOFMEMORY;
        m_pOrigins = grown;
        m_nOriginCapacity = capacity;
    }
    Origin& o = m_pOrigins[m_nOrigins++];
    o.info = info;
    o.info.pPayload = nullptr;
    o.info.pPESStart = nullptr;
    o.at = at;
    o.claimed = FALSE;
    return S_OK;
}

HRESULT CAccessUnitAssembler::Append(const BYTE* data, LONG length)
{
    if (length <= 0)
        return S_OK;
    if (!data)
        return E_POINTER;
    return m_data.Append(data, length);
}

HRESULT CAccessUnitAssembler::AppendPassedOver(const BYTE* data, LONG length)
{
    HRESULT hr = Append(data, length);
    if (SUCCEEDED(hr) && length > 0)
        m_nPassedOverEnd = m_nFront + m_data.Used();
    return hr;
}

int CAccessUnitAssembler::OriginOf(LONGLONG at) const
{
    int found = -1;
    for (int i = 0; i < m_nOrigins && m_pOrigins[i].at <= at; ++i)
        found = i;
    return found;
}

int CAccessUnitAssembler::NextUnit(CBaseParse* parser, BOOL bFinal, Unit* unit)
{
    if (!parser || !unit)
        return E_POINTER;
    LONG size = 0, duration = 0;
    BOOL key = FALSE;
    // Units among the bytes passed over go, taking their packets'
    // timestamps with them; what precedes the first unit after them (a tail
    // of one that began earlier) goes alone.
    while (m_nFront < m_nPassedOverEnd && m_data.Used() > 0) {
        const LONG passed = (LONG)(m_nPassedOverEnd - m_nFront);
        int r = Measure(parser, &size, &duration, &key);
        Unit dropped = {m_data.Data(), passed, 0, FALSE, nullptr, FALSE, FALSE};
        if (r == PARSE_DONE && size > 0 && size <= passed) {
            const int o = OriginOf(m_nFront);
            if (o >= 0)
                m_pOrigins[o].claimed = TRUE;
            dropped.size = size;
        } else if (r == PARSE_MORE_DATA && !bFinal && m_data.Used() <= passed) {
            return PARSE_MORE_DATA;
        }
        Consume(dropped);
    }
    if (m_data.Used() <= 0)
        return PARSE_MORE_DATA;
    int r = Measure(parser, &size, &duration, &key);
    BOOL whole = r == PARSE_DONE && size > 0 && size <= m_data.Used();
    if (!whole) {
        if (r < 0 && r != E_NOTIMPL)
            return r;
        if (!bFinal && m_data.Used() <= kMaxUnitBytes)
            return PARSE_MORE_DATA;
        // The rest is one unit: the end of the data, or more than any unit.
        // It lasts as long as the unit before and is a key unit when it
        // begins like one.
        size = m_data.Used();
        duration = m_nLastDuration;
        key = parser->IsKeyFrame(m_data.Data(), m_data.Data() + size) == PARSE_KEY_FRAME;
    } else {
        m_nLastDuration = duration;
    }
    const int o = OriginOf(m_nFront);
    unit->data = m_data.Data();
    unit->size = size;
    unit->duration = duration;
    unit->key = key;
    unit->origin = o >= 0 ? &m_pOrigins[o].info : nullptr;
    unit->bFirstInOrigin = o >= 0 && !m_pOrigins[o].claimed;
    unit->bFinal = !whole;
    if (o >= 0)
        m_pOrigins[o].claimed = TRUE;
    return PARSE_DONE;
}

int CAccessUnitAssembler::Measure(CBaseParse* parser, LONG* size, LONG* duration, BOOL* key)
{
    m_codes.Bind(m_data.Data(), m_nFront, m_data.Used());
    parser->SetStartCodeIndex(&m_codes);
    const int r = parser->MeasureNextFrame(m_data.Data(), m_data.Used(), size, duration, key);
    parser->SetStartCodeIndex(nullptr);
    return r;
}

void CAccessUnitAssembler::Consume(const Unit& unit)
{
    LONG n = unit.size;
    if (n <= 0)
        return;
    if (n > m_data.Used())
        n = m_data.Used();
    m_data.Consume(n);
    m_nFront += n;
    DropOrigins();
}

void CAccessUnitAssembler::DropOrigins()
{
    // The origin the front lies in stays; those before it go.
    const int keep = OriginOf(m_nFront);
    if (keep <= 0)
        return;
    memmove(m_pOrigins, m_pOrigins + keep, sizeof(Origin) * (size_t)(m_nOrigins - keep));
    m_nOrigins -= keep;
}

void CAccessUnitAssembler::Clear()
{
    m_nFront += m_data.Used();
    m_data.Clear();
    m_nOrigins = 0;
    m_codes.Reset(m_nFront);
}
