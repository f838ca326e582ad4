#pragma once
#include <windows.h>
#include "PacketInfo.h"

class CMpegPacketParser;
class MpegStreamReader;

// Bytes before the sync byte of each packet of a 192-byte transport stream.
const int TS_TIMESTAMP_PREFIX = 4;

// The size of one packet of a transport-stream file type (188 or 192 bytes).
LONG TransportPacketSize(int fileType);

// Walks the transport packets of an input forward for the timestamp
// searches: reads through the caller's buffer in steps of its size, finds
// each packet's sync byte with the packet parser (so the parser's file type
// decides 188- or 192-byte packets) and parses the packet. Bytes of a packet
// cut by the end of a read are kept and completed by the next read. A sync
// byte is taken only when the next packet's sync byte follows it, or the data
// end before it; the buffer should hold at least two packets.
// What TSPacketWalker::Next found, beside the parser's failures.
enum WalkResult
{
    WALK_PACKET = 0,   // a packet
    WALK_END = 1,      // no more packets
    WALK_INVALID = 2,  // a packet that does not parse
};

class TSPacketWalker
{
public:
    TSPacketWalker(CMpegPacketParser* parser, MpegStreamReader* reader, BYTE* buffer, LONG size);

    // Walks from offset on; no read starts at or after stopOffset (the
    // packets of the last read are still walked).
    void Start(LONGLONG offset, LONGLONG stopOffset);
    // The next packet, parsed into info: a WalkResult (after WALK_INVALID the
    // walk goes on one byte after the sync byte; after WALK_END ReadResult
    // tells the last read's result), or the parser's failure.
    int Next(PacketInfo* info);

    HRESULT ReadResult() const { return m_hrRead; }
    // Offset in the input after the bytes read so far.
    LONGLONG ReadPosition() const { return m_nReadPos; }

    // The packet Next answered: its first byte in the input (for 192-byte
    // packets that of the prefix), its sync byte in the buffer, the bytes the
    // buffer holds from the sync byte on and the input offset after them.
    LONGLONG PacketOffset() const { return m_nPacketOffset; }
    const BYTE* PacketData() const { return m_pBuffer + m_nPacket; }
    LONG Held() const { return m_nUsed - m_nPacket; }
    LONGLONG HeldEnd() const { return m_nReadPos; }

private:
    // Moves the unwalked bytes to the front and reads behind them; FALSE
    // when nothing more can be read.
    BOOL Refill();

    CMpegPacketParser* m_pParser;
    MpegStreamReader* m_pReader;
    BYTE* m_pBuffer;
    LONG m_nSize;
    LONG m_nUsed;            // bytes of the buffer that hold input
    LONG m_nCursor;          // the first byte not yet walked
    LONG m_nStep;            // bytes Next steps over before it looks again
    LONG m_nPacket;          // the sync byte of the packet answered last
    LONG m_nStride;          // bytes from one packet's sync byte to the next's
    LONGLONG m_nBufferBase;  // input offset of the buffer's first byte
    LONGLONG m_nReadPos;
    LONGLONG m_nStop;
    LONGLONG m_nPacketOffset;
    HRESULT m_hrRead;
    BOOL m_bEnded;

    TSPacketWalker(const TSPacketWalker&) = delete;
    TSPacketWalker& operator=(const TSPacketWalker&) = delete;
};
