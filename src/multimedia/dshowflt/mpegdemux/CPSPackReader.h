#pragma once
#include <windows.h>

class MpegStreamReader;

// Walks a program stream pack by pack and packet by packet through a window
// buffer, reading at file offsets. Every step moves forward; a position whose
// bytes are missing or do not hold a start code makes the walker resynchronise
// on the next pack start code.
//
// Results: 0 done, 1 nothing found (Resync), 2 program end (NextPacket) or
// the end limit reached (GetData), or a failure.
class CPSPackReader
{
public:
    // Neither the reader nor the window is owned; the window must hold at
    // least 16 bytes.
    CPSPackReader(MpegStreamReader* reader, BYTE* window, LONG capacity);

    // The next packet or pack: *streamId is the byte after the start-code
    // prefix (0xBA: a new pack). Before the first pack, and whenever the bytes
    // of the next position cannot be read or hold no start code, the walker
    // resynchronises and reports 0xBA with Resync's result.
    int NextPacket(BYTE* streamId);
    // Scans forward from after the current position (from 0 before the first
    // pack) for the next pack start code up to the end limit: 0 with the
    // walker on it, 1 when there is none.
    int Resync();
    // The same from offset on (a pack starting at offset is found).
    int ResyncFrom(LONGLONG offset);
    // From offset on, the first pack or packet start code (a packet starting
    // at offset is found): MPEG-1 system streams may carry many packets per
    // pack, so that a walk from inside one need not wait for the next pack.
    // 0 with the walker on it (on a packet, GetPacketOffset tells where; the
    // pack it lies in is not known, GetPackOffset answers one byte before
    // it), 1 when there is none.
    int ResyncToPacketFrom(LONGLONG offset);
    // Up to n bytes at offset, clipped at the end limit and the window's
    // capacity: *data points into the window, *count is the number available
    // (fewer at the end of the input). 2 when offset is at or after the end
    // limit; a read failure.
    int GetData(LONGLONG offset, LONG n, const BYTE** data, LONG* count);
    // Reads n bytes at offset into the window (E_POINTER when n exceeds the
    // capacity); the read's result.
    HRESULT Refill(LONGLONG offset, LONG n);
    // Nothing at or after end is read.
    void SetEnd(LONGLONG end) { m_nEnd = end; }

    // The current pack's offset (-1 before the first) and the current
    // packet's (-1 while on the pack header).
    LONGLONG GetPackOffset() const { return m_nPackOffset; }
    LONGLONG GetPacketOffset() const { return m_nPacketOffset; }

private:
    MpegStreamReader* m_pReader;
    BYTE* m_pWindow;
    LONG m_nCapacity;
    LONG m_nValid;
    LONGLONG m_nPackOffset;
    LONGLONG m_nPacketOffset;
    LONGLONG m_nWindowOffset;
    LONGLONG m_nEnd;

    // n bytes at offset exactly, or null.
    const BYTE* Bytes(LONGLONG offset, LONG n);
    // The resynchronisations: on a pack, or also on a packet.
    int SyncFrom(LONGLONG offset, bool bPackets);
};
