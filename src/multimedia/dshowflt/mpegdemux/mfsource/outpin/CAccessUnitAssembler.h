#pragma once
#include <windows.h>
#include "CBaseParse.h"
#include "CAssemblyBlock.h"
#include "CBuffer.h"
#include "CStartCodeIndex.h"
#include "PacketInfo.h"

// Cuts one stream's payload into access units (whole pictures, whole audio
// frames) at the boundaries its parser measures. The payload arrives in the
// pieces of the PES packets it came in: each piece may note the packet it
// began in (its origin), whose timestamp belongs to the first unit that
// begins in it. Units come out in order, each with the origin it began in.
class CAccessUnitAssembler
{
public:
    // One access unit: its bytes (valid until the next call that changes the
    // assembler), its measure, and where it began.
    struct Unit
    {
        const BYTE* data;
        LONG size;                 // bytes at data
        LONG duration;             // 90 kHz ticks; 0 when unknown
        BOOL key;                  // a unit decoding can start at
        const PacketInfo* origin;  // the packet the unit began in; null before any
        BOOL bFirstInOrigin;       // the first unit to begin in that packet: its timestamp is the unit's
        BOOL bFinal;               // the rest of the data, cut at no boundary
    };

    // A unit longer than this cannot be one: it goes out as it is.
    static const LONG kMaxUnitBytes = 16 << 20;

    CAccessUnitAssembler();
    ~CAccessUnitAssembler();

    // Notes that the bytes appended from now on began in the packet info
    // describes (its payload pointer is not kept). E_OUTOFMEMORY.
    HRESULT MarkOrigin(const PacketInfo& info);
    HRESULT Append(const BYTE* data, LONG length);
    // Bytes of the stream that the parser passed over (while it looked for a
    // point to start from): they are cut like the rest, so that a unit
    // beginning among them takes its packet's timestamp with it, but never
    // delivered.
    HRESULT AppendPassedOver(const BYTE* data, LONG length);
    // The next whole unit, measured by parser: 0 with unit filled, 2 when no
    // unit is whole yet. With bFinal the rest of the data is a unit of its
    // own (the end of the stream, a jump in it). The unit stays in the
    // assembler until Consume.
    int NextUnit(CBaseParse* parser, BOOL bFinal, Unit* unit);
    // Takes the unit NextUnit answered.
    void Consume(const Unit& unit);
    // A media buffer over the unit NextUnit answered, before Consume: its
    // bytes where they are. E_OUTOFMEMORY.
    HRESULT View(const Unit& unit, IMFMediaBuffer** out) { return m_data.View(unit.data, unit.size, out); }
    // Forgets every byte and origin.
    void Clear();
    LONG Pending() const { return m_data.Used(); }

private:
    struct Origin
    {
        PacketInfo info;  // the packet's header record, without its payload pointers
        LONGLONG at;      // where its bytes begin, counted from the first byte ever appended
        BOOL claimed;     // a unit that began in it has taken its timestamp
    };

    // The origin a unit beginning at position at began in (index), -1 none.
    int OriginOf(LONGLONG at) const;
    // Drops the origins no later unit can begin in.
    void DropOrigins();
    // The parser's MeasureNextFrame over the data, with the start codes
    // found in it once.
    int Measure(CBaseParse* parser, LONG* size, LONG* duration, BOOL* key);

    CAssemblyBlock m_data;      // the bytes not yet consumed, in pool blocks
    CStartCodeIndex m_codes;    // the start codes of m_data, found once
    LONGLONG m_nFront;          // position of m_data's first byte
    LONG m_nLastDuration;       // of the last unit measured
    LONGLONG m_nPassedOverEnd;  // bytes before this position are not delivered
    // The origins of the bytes held, in order of position: m_nOrigins used
    // of m_nOriginCapacity allocated.
    Origin* m_pOrigins;
    int m_nOrigins;
    int m_nOriginCapacity;

    CAccessUnitAssembler(const CAccessUnitAssembler&) = delete;
    CAccessUnitAssembler& operator=(const CAccessUnitAssembler&) = delete;
};
