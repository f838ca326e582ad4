#pragma once
#include <windows.h>

// Stream records built from the descriptors of a program map and from MPEG-4
// Systems descriptors (ISO/IEC 14496-1). Field names follow the standards.

// The sync-layer configuration of a stream (SLConfigDescriptor). Always
// zero-filled (memset) before it is filled, so that two records, padding
// included, compare equal byte for byte when their fields do.
struct SLConfigRecord
{
    DWORD predefined;
    DWORD useAccessUnitStartFlag;
    DWORD useAccessUnitEndFlag;
    DWORD useRandomAccessPointFlag;
    DWORD hasRandomAccessUnitsOnlyFlag;
    DWORD usePaddingFlag;
    DWORD useTimeStampsFlag;
    ULONGLONG startDecodingTimeStamp;
    ULONGLONG startCompositionTimeStamp;
    DWORD useIdleFlag;
    DWORD durationFlag;
    DWORD timeScale;
    DWORD accessUnitDuration;
    DWORD compositionUnitDuration;
    DWORD timeStampResolution;
    DWORD OCRResolution;
    DWORD timeStampLength;
    DWORD OCRLength;
    DWORD AU_Length;
    DWORD instantBitrateLength;
    DWORD degradationPriorityLength;
    DWORD AU_seqNumLength;
    DWORD packetSeqNumLength;
};

// One SL_PacketHeader as its configuration shapes it; fields the configuration
// leaves out stay 0.
struct SLPacketHeaderRecord
{
    DWORD accessUnitStartFlag;
    DWORD accessUnitEndFlag;
    DWORD OCRflag;
    DWORD idleFlag;
    DWORD randomAccessPointFlag;
    DWORD paddingFlag;
    DWORD paddingBits;
    ULONGLONG packetSequenceNumber;
    DWORD DegPrioflag;
    ULONGLONG degradationPriority;
    ULONGLONG objectClockReference;
    ULONGLONG AU_sequenceNumber;
    DWORD decodingTimeStampFlag;
    DWORD compositionTimeStampFlag;
    DWORD instantBitrateFlag;
    ULONGLONG decodingTimeStamp;
    ULONGLONG compositionTimeStamp;
    ULONGLONG accessUnitLength;
    ULONGLONG instantBitrate;
};

// One elementary stream. The three blocks (pSLConfig, pDescriptors,
// pDecoderSpecificInfo) are C-runtime allocations owned by whoever holds the
// entry; an entry is moved by value with them, copied with CopyESEntry.
struct ESEntry
{
    // Transport stream: the PID; program stream: 0x100 + elementary_stream_id;
    // 0 for an entry made by a descriptor list.
    LONG key;
    LONG stream_type;           // the program map's stream_type
    LONG objectTypeIndication;  // DecoderConfigDescriptor
    LONG streamType;            // DecoderConfigDescriptor; 1 = object descriptors
    SLConfigRecord* pSLConfig;  // null when none
    LONG ES_ID;                 // ES_Descriptor, SL_descriptor or FMC_descriptor
    LONG descriptorLength;
    BYTE* pDescriptors;  // the stream's descriptor loop from the program map
    LONG decoderSpecificInfoLength;
    BYTE* pDecoderSpecificInfo;  // the body of the DecoderSpecificInfo
    LONG registrationLength;     // 0 to 8
    BYTE registration[8];        // format_identifier first
};

// Frees the three blocks of an entry; pointers become null, lengths 0.
void FreeESEntry(ESEntry* entry);

// Frees each of the count entries' blocks and then the table (a C-runtime
// block); *table becomes null and *count 0. A count of 0 or less frees only
// the table.
void FreeESEntryArray(ESEntry** table, LONG* count);

// Copies src into dst (whose blocks are not freed: free them first) with new
// allocations for the three blocks. A block that cannot be allocated is left
// out (null, length 0), the rest is still copied, and the result is
// E_OUTOFMEMORY; otherwise S_OK.
HRESULT CopyESEntry(ESEntry* dst, const ESEntry* src);

// Moves each block that src has into dst, freeing the one dst held there; src
// is left without those blocks. Blocks src lacks stay with dst.
void TakeESEntryBlocks(ESEntry* dst, ESEntry* src);
