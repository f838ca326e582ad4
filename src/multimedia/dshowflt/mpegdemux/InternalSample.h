#pragma once
#include <windows.h>
#include "PacketInfo.h"
#include "StreamPos.h"

// Flag bits of an InternalSample.
enum InternalSampleFlags
{
    SAMPLE_DROP = 1,         // begins before the start of playback
    SAMPLE_TIMES_VALID = 4,  // start and end time are set
    SAMPLE_DISCONTINUITY = 8,
    SAMPLE_SYNC_POINT = 16,
    SAMPLE_PES_START = 32,  // begins a PES packet
    SAMPLE_PES_END = 64,    // its PES packet ends with it
};

// The description of one delivered frame (or pass-through payload) before it
// becomes platform samples.
class InternalSample
{
public:
    InternalSample();
    ~InternalSample();

    // Back to the initial state; owned data is freed.
    void Init();
    void FreeData();
    // Borrows the bytes (owned FALSE) or copies them into a new block.
    // FALSE when the copy cannot be allocated (the record then has no data).
    BOOL SetData(const BYTE* data, LONG size, BOOL owned);
    // Everything of source, its data through SetData.
    BOOL CopyFrom(const InternalSample& source, BOOL owned);
    // As CopyFrom, with length bytes of source's data from offset.
    BOOL CopyRange(const InternalSample& source, LONG offset, LONG length, BOOL owned);

    DWORD flags;
    StreamPos pos;
    BOOL ownsData;
    LONG size;
    LONGLONG m_rtRelStartTime;  // 100 ns, relative to the base position
    LONGLONG m_rtEndTime;       // 100 ns
    LONGLONG duration;          // 90 kHz
    BYTE* data;
    PacketInfo packet;  // its pPayload is null

private:
    void CopyFields(const InternalSample& source);
    InternalSample(const InternalSample&) = delete;
    InternalSample& operator=(const InternalSample&) = delete;
};
