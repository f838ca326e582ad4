#pragma once
#include "CPESBuffer.h"
#include "PacketInfo.h"
#include <windows.h>

class IPacketProcessor;
class IPinDirectory;
class MpegStreamReader;

enum PacketResult
{
    PACKET_READY = 0,        // a packet to process
    PACKET_PACK_HEADER = 1,  // a pack header: nothing to process (ParsePacketInfo); more
                             // data needed (SyncToNextPacket, transport streams)
    PACKET_INVALID = 2,      // the bytes are short or not a valid packet; more data
                             // needed (SyncToNextPacket, program streams)
    PACKET_END = 3,          // a program end code; for the search readers also the end
                             // of the input
};

// The key-frame test of the searches.
enum KeyFrameAnswer
{
    KEYFRAME_YES = 0,
    KEYFRAME_NO = 1,
    KEYFRAME_ACCEPTABLE = 12,  // a P picture: taken once a search has looked long enough
};

// The packet level of the demultiplexer: finds where packets begin, parses
// program-stream packs and packets, transport-stream packets with their
// adaptation fields, PES headers (MPEG-2 and MPEG-1 syntax) and PSI section
// headers into PacketInfo records, assembles and reads the program
// association table, and fetches single packets at a file offset for the
// timestamp and key-frame searches.
//
// The bytes come from a file that may be damaged or hostile: every element is
// checked against the bits left before it is read, no read leaves the bytes
// given, and every length is checked before it is used.
//
// Results of the parse operations: PacketResult codes or HRESULT failures.
//
// The parser reaches the demultiplexer's pins through IPinDirectory and its
// packet processing through IPacketProcessor; both outlive the parser.
class CMpegPacketParser
{
public:
    CMpegPacketParser(IPinDirectory* pins, IPacketProcessor* processor);

    // The input's file type (FileType); FILETYPE_UNDECIDED until detected.
    void SetFileType(int fileType) { m_nFileType = fileType; }
    int GetFileType() const { return m_nFileType; }

    // Forgets what one input taught: the PMT PID, the system-header and
    // program-map stream ids, the program association being assembled.
    void InitPacketState();

    // Finds the next packet at *cursor (*left bytes). 0: a whole packet of
    // *packetLength bytes starts at *cursor; 1 or 2: more data needed (the
    // bytes that cannot begin a packet are consumed; program streams report
    // their count in *packetLength); 3: a program end code (4 bytes) at
    // *cursor.
    int SyncToNextPacket(const BYTE** cursor, LONG* left, LONG* packetLength);

    // Parses the packet that starts at data (length bytes, at fileOffset in the
    // input; for 192-byte transport packets data is the sync byte after the
    // prefix): 0, 1 (pack header), 2, 3 or a failure. A program-stream packet
    // runs from its start code to its declared end; up to 6 more bytes are
    // attached, and more that do not begin a pack or packet start code are
    // attached up to the next one (packets whose length field is 0 or short).
    int ParsePacketInfo(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset);
    // A program-stream packet with start code startCode (data begins with it):
    // creates the pin of a new private-stream-1, MPEG audio or video stream,
    // then parses the payload. 0, 2 or a failure.
    int ParsePSPacket(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset, DWORD startCode);
    // The payload level: PES header, PSI section header, or the whole data.
    // 0, 2 or a failure. A PES_packet_length shorter than the header bytes
    // that follow it makes the packet invalid (2).
    int ParsePayload(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset);
    // A PSI section header at *data / *bitsLeft / *bitOffset, which move past
    // it; the bits left are cut to the section when it ends inside the data.
    // 0, or 2 when the data ends inside the header (nothing moved then).
    int ParsePSISectionHeader(BOOL payloadUnitStart, PSISectionHeader* header, const BYTE** data, LONG* bitsLeft,
                              LONG* bitOffset);
    // ParsePacketInfo, then, for 0, the processor's ProcessPacketInfo and its
    // result; a pack header (1) gives 0; other results as parsed.
    int ParseAndProcessPacketInfo(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset);

    // The program association table (PID 0): assembles the section across
    // packets and, once it is complete, reads its entries within the section
    // length, checks its CRC_32 and on success sets the network PID and the
    // PMT PID and removes the pins of every PID listed. 0 (also while
    // incomplete), 2 for a bad CRC or a section too short for one, or a
    // failure.
    int ProcessProgramAssociation(const PacketInfo* info);

    // Readers for the searches.

    // Parses the program-stream packet at *cursor (*left bytes buffered, the
    // input continuing at fileOffset) from at most its first 400 bytes,
    // completing short buffers by reading; *pesLength gets its 16-bit length.
    // On 0 the cursor moves past the packet (or over all that is buffered).
    // 3 when fewer than 6 bytes exist or the read fails at the end of the
    // input; other read failures are returned. When bytes had to be read, the
    // record's pointers are null (they would point into a temporary block).
    int ReadAndParsePSPacketInfo(const BYTE** cursor, LONG* left, MpegStreamReader* reader, LONGLONG fileOffset,
                                 PacketInfo* info, LONG* pesLength, DWORD startCode);
    // The next packet of pid in packets (whose unread bytes end at *fileOffset
    // in the input), reading 1880 bytes at a time: 0 with the read position on
    // it and its length in *packetLength; S_FALSE once a read brings no more
    // bytes (those of a short last read are still walked); a read failure; 1
    // when a packet of another stream is not wholly buffered; 3 at a program
    // end.
    int ReadAndParsePacketInfoForPID(MpegStreamReader* reader, CPESBuffer* packets, LONG pid, LONGLONG* fileOffset,
                                     PacketInfo* info, LONG* packetLength);
    // Whether the pin of pid begins a key frame in the packet just parsed into
    // info (data / length: the caller's bytes from that packet on, fileOffset
    // the input offset after them): a KeyFrameAnswer. packets is emptied before and
    // after; *pts gets the PTS of a following packet that had to be read.
    int IsKeyFrameAtPacket(MpegStreamReader* reader, CPESBuffer* packets, PacketInfo* info, LONG pid,
                           LONGLONG fileOffset, const BYTE* data, LONG length, LONGLONG* pts, LONG stepLength,
                           DWORD startCode);
    // The key-frame test over the packet at the read position of packets and,
    // while the test needs more data, over the following packets of pid.
    int ScanForKeyFrame(MpegStreamReader* reader, CPESBuffer* packets, PacketInfo* info, LONG pid, LONGLONG* fileOffset,
                        LONGLONG* pts, LONG stepLength, DWORD startCode);

    // Transport streams: the PID of program 0 and of the first program's map
    // (-1 until a program association names them), the last program
    // association's section header and the buffer it is assembled in.
    LONG m_nNetworkPID;
    LONG m_nPMTPID;
    PSISectionHeader m_patHeader;
    CPESBuffer m_patBuffer;
    // Program streams: the stream ids whose packets are the system header and
    // the program stream map (0x1BB and 0x1BC), -1 otherwise. Their payload is
    // the whole packet.
    LONG m_nSystemHeaderStreamId;
    LONG m_nProgramMapStreamId;

private:
    int ParseProgramStreamPacket(PacketInfo* info, const BYTE* data, LONG length, LONGLONG fileOffset);
    int ParseTransportPacket(PacketInfo* info, const BYTE* data, LONG length);
    int ParseSection(PacketInfo* info, BOOL payloadUnitStart);

    IPinDirectory* m_pPins;
    IPacketProcessor* m_pProcessor;
    int m_nFileType;

    CMpegPacketParser(const CMpegPacketParser&) = delete;
    CMpegPacketParser& operator=(const CMpegPacketParser&) = delete;
};

// TRUE for the transport-stream file types (188- and 192-byte packets).
BOOL IsTransportFileType(int fileType);
