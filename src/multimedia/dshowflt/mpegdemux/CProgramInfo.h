#pragma once
#include "CBuffer.h"
#include "CBufferStructArray.h"
#include "CProgramInfoSections.h"
#include "PacketInfo.h"
#include "ProgramInfoRecords.h"
#include <oleauto.h>
#include <windows.h>

// The program-specific information of a transport stream in one object: the
// programs of the program association table with their program maps, the
// ATSC PSIP master guide table and virtual channel tables, and, for program
// streams, the program stream map. It answers questions about the programs
// and lets a caller choose the program to play. Nothing feeds it on its own:
// a caller creates one, hands it the table packets and queries it.
//
// Tables that come in several sections (the program association table, the
// PSIP tables) are kept section by section and taken once sections 0 to
// last_section_number of one version are all there; a repetition of a
// section already kept is nothing new.
//
// Table input answers 0 when a new or changed table was taken, 1 when there
// was nothing new (or the section or table is still incomplete), 2 when the
// data is short, damaged or fails its CRC (the tables kept stay as they
// were), or a failure HRESULT; E_REBUILDNEEDED reports a changed program map
// the caller has to react to (ClearProgramData lets the next map be taken
// again).
//
// Each record list has its own shared/exclusive lock; the scalar fields and
// the PAT copy have none: one thread feeds the tables. Record pointers handed
// out stay valid only until the next change of their list.
class CProgramInfo
{
public:
    typedef void (*PfnTableCallback)(int tableId, void* context);

    typedef CBufferStructArray<CBuffer, PROGRAM_INFO> ProgramList;
    typedef CBufferStructArray<CBuffer, PSIP_ITEM> PSIPItemList;
    typedef CBufferStructArray<CBuffer, PSIP_TABLE> PSIPTableList;
    typedef CBufferStructArray<CBuffer, VCT_INFO> VCTList;

    // The PID of the ATSC PSIP base tables.
    static const int ATSC_BASE_PID = 0x1FFB;

    CProgramInfo();
    virtual ~CProgramInfo();

    // Table input.

    // A program_association_section: data at its first program entry (the
    // section header parsed), bitLength over the program loop and the CRC_32,
    // sectionStart at its table_id byte, the eight bytes of the long section
    // header in front of data.
    int ProcessPAT(const BYTE* data, int bitOffset, int bitLength, const BYTE* sectionStart);
    // A transport packet of a program's map PID; data/bits: its payload (after
    // the section header when the packet starts a section). E_REBUILDNEEDED
    // also when the map's known streams are not expectedStreams.
    int ProcessPMT(const PacketInfo& packet, const BYTE* data, int bitOffset, int bitLength, int expectedStreams);
    // A program stream map packet, data at its packet_start_code_prefix; the
    // program is the one AddProgram made for the packet's PID.
    int ProcessPSM(const PacketInfo& packet, const BYTE* data, int bitOffset, int bitLength);
    // A transport packet of a PSIP PID (its payload pointer, bits and bit
    // offset; after the section header when it starts a section).
    int ProcessPSIP(const PacketInfo& packet);

    // Programs.

    // Inputs without a program association (a program stream): one program,
    // program_number 1, on pid. S_FALSE when that program exists already.
    HRESULT AddProgram(int pid);
    // Chooses the program at index (from 0; negative indexes are refused).
    // TRUE when the selected program-map PID is the one it was before.
    BOOL SelectProgram(int index);
    HRESULT GetSelectedProgramIndex(int* index);
    HRESULT GetSelectedProgramPID(int* pid);
    HRESULT GetProgramCount(int* count);
    // The selected program's stream entries (valid until the program list or
    // the program's map changes).
    HRESULT GetSelectedProgramStreams(const ESEntry** entries, int* count);
    // index -1: the selected program. what 0: the PID, 2: the stream count.
    HRESULT GetProgramValue(int index, int what, int* value);
    // what 0: "0x<PID>"; 1: the channel name or "PID=0x<PID>"; 2: the stream
    // count; 3: name, PID and streams; 4: as 3 with the channel number.
    HRESULT GetProgramText(int index, int what, BSTR* text);
    BOOL IsProgramPID(int pid);
    BOOL IsProgramMapKnown();

    PROGRAM_INFO* FindProgramByPID(int pid);
    PSIP_ITEM* FindPSIPItem(int pid);
    PSIP_TABLE* FindPSIPTable(int tableId);
    VCT_INFO* FindVCTInfo(int programNumber);
    ESEntry* FindStreamEntry(PROGRAM_INFO* program, int pid);
    PSIP_ITEM* AddPSIPItem(int pid, int tableType);
    PSIP_TABLE* AddPSIPTable(int tableId);
    // Stores a channel: exchanged with the one of the same program_number
    // from the same kind of table (terrestrial or cable), or appended (its
    // descriptors move into the list). Null on allocation failure.
    VCT_INFO* UpdateVCTInfo(VCT_INFO& channel);
    // Called with (table id, context) after a new PSIP table was taken.
    void SetTableCallback(PfnTableCallback callback, void* context);

    // Forgets the programs, the network and selected map PIDs and the PAT.
    void Reset();
    // Every program forgets its map, so that the next one is taken again.
    void ClearProgramData();
    // Every program drops the section it was assembling.
    void ResetSections();

    // Read access for diagnosis and tests.
    int GetNetworkPID() const { return m_nNetworkPID; }
    int GetSelectedPMTPID() const { return m_nSelectedPMTPID; }
    int GetAddedPID() const { return m_nAddedPID; }
    ProgramList& Programs() { return m_Programs; }
    PSIPItemList& PSIPItems() { return m_PSIPItems; }
    PSIPTableList& PSIPTables() { return m_PSIPTables; }
    VCTList& Channels() { return m_VCTInfo; }

protected:
    BOOL ProgramDataHasChanged(PROGRAM_INFO* program, const BYTE* data, int length, int layout);
    HRESULT SetProgramData(PROGRAM_INFO* program, const BYTE* data, int length);
    // One section's table body (after protocol_version): read and checked;
    // with addItems or store also taken (the PIDs of its tables, its
    // channels).
    int ProcessMGT(const BYTE* body, int length, BOOL addItems);
    int ProcessVCT(int tableId, const BYTE* body, int length, BOOL store);
    // Take a complete table from its kept sections: the master guide
    // table's PIDs; the channels of one virtual channel table, which replace
    // the channels taken from that table before.
    int BuildMGT();
    int RebuildChannels(int tableId);
    // The program at min(selected index, count - 1) under the caller's hold
    // of the program list; null when there is none.
    PROGRAM_INFO* SelectedProgramUnlocked();
    // The program of a query's index (-1: the selected one), under the
    // caller's hold; DISP_E_BADINDEX outside the list.
    HRESULT ProgramAtIndexUnlocked(int index, PROGRAM_INFO** program);
    HRESULT BuildProgramText(PROGRAM_INFO* program, int what, CBuffer& text);

    int m_nSelectedProgram;
    int m_nNetworkPID;      // PID of program_number 0
    int m_nSelectedPMTPID;  // 0: none
    CBuffer m_PATCopy;      // the program loop of the last PAT taken (all its sections), without CRC_32s
    int m_nAddedPID;        // the PID given to AddProgram
    ProgramList m_Programs;
    PSIPItemList m_PSIPItems;
    PSIPTableList m_PSIPTables;
    PfnTableCallback m_pfnTableCallback;
    void* m_pTableCallbackContext;
    VCTList m_VCTInfo;
    // The sections of the program association and PSIP tables, which a
    // table is built from once all of one version are there.
    CProgramInfoSections m_PATSections;
    CProgramInfoSections m_PSIPSections;

private:
    CProgramInfo(const CProgramInfo&) = delete;
    CProgramInfo& operator=(const CProgramInfo&) = delete;
};
