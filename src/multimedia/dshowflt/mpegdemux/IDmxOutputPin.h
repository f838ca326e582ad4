#pragma once
#include <windows.h>
#include <unknwn.h>
#include "IPacketPin.h"
#include "ParserCodes.h"
#include "StreamPos.h"

class LockedOffsetMap;
class MediaType;
class MpegStreamReader;
struct ESEntry;

// Media classes of an output pin, from its current stream kind.
enum PinMediaClass
{
    PIN_CLASS_VIDEO = 0,  // kinds 0 to 5
    PIN_CLASS_AUDIO = 1,  // kinds 6 to 12
    PIN_CLASS_DATA = 2,   // PRIVATE_1
    PIN_CLASS_OTHER = 4,
};

// What the demultiplexer asks of one of its output pins, on top of what
// packet parsing asks (IPacketPin). The output pin (CBaseDmxOutputPin)
// implements it; tests use fakes. The demultiplexer holds one reference to
// each pin it creates and releases it when it removes the pin. Walks over
// the pins call it under a shared hold of the pin-array lock (ForEachPin),
// removals under the exclusive hold; the packet road calls the pin that
// FindPinByPID found without the lock, which is safe because pins are
// removed only while stopped or during stream discovery, on the packet
// road's own thread (see the lock order in CMpg2TSDmx.h).
class IDmxOutputPin : public IUnknown, public IPacketPin
{
public:
    // Configuration right after creation, before the pin becomes visible in
    // the pin array: identifiers, the stream kind that selects the parser,
    // the stream_type code and the demultiplexer's file type.
    virtual HRESULT CreateParser(int pid, int kind, int streamType, int fileType) = 0;

    // The parser's check of a proposed output type; E_FAIL without a parser.
    virtual HRESULT CheckMediaType(const MediaType* mt) = 0;

    // Run control: a new pass over the input (bFewerThanTwoActive: fewer than
    // two pins have a selected stream) and its end.
    virtual HRESULT StartStreaming(BOOL bFewerThanTwoActive) = 0;
    virtual HRESULT StopStreaming() = 0;
    // Resets the pin and its parser (kind: a ResetKind, passed on to the
    // parser); all but RESET_RESYNC mark the next sample a discontinuity.
    virtual void ResetParser(int kind) = 0;
    // Forgets the expected and pending positions.
    virtual void InvalidatePositions() = 0;

    // Ends the pin's output; the pin reports it back through the
    // demultiplexer's OnPinEndOfStream once delivered.
    virtual HRESULT EndOfStream() = 0;
    // Flushes of the output queue.
    virtual HRESULT QueueBeginFlush() = 0;
    virtual HRESULT QueueEndFlush() = 0;
    // Drops every sample the output queues hold.
    virtual void FreeQueuedSamples() = 0;
    // Empties the list of sync points.
    virtual void ClearSyncPoints() = 0;

    // The time base. The pin's first position is reported once to the
    // demultiplexer's SetBasePos; m_lastMaxPos is the largest position it had
    // reached before the last input discontinuity or start.
    virtual BOOL get_IsImportant() = 0;
    virtual StreamPos GetFirstPos() = 0;
    virtual void SetFirstPos(const StreamPos& pos) = 0;
    virtual StreamPos GetLastMaxPos() = 0;
    // Releases the samples held back while the base position was unset.
    virtual HRESULT ResumeSuspendedSamples(const StreamPos& base) = 0;
    // After every pin's ResetParser(RESET_DISCONTINUITY): the pin keeps its
    // largest position as m_lastMaxPos and, with bResetFirst, forgets its first position.
    virtual void OnInputDiscontinuity(BOOL bResetFirst) = 0;
    // A new segment after a repositioning (100 ns times, byte offsets).
    virtual HRESULT PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset, LONGLONG stopOffset,
                                      double rate) = 0;

    // Queries.
    virtual LONG GetPID() = 0;
    virtual LONG GetSubStreamID() = 0;    // -1 for none
    virtual int GetMediaClass() = 0;      // a PinMediaClass
    virtual BOOL IsStreamSelected() = 0;  // a media stream is attached and selected
    virtual BOOL IsEndOfStream() = 0;     // end of stream has been passed on
    // The pin takes no more data now: its end of stream is sent or its output
    // queue is at its limit.
    virtual BOOL IsBlocked() = 0;
    // The output queue is full (also TRUE when ended or not selected).
    virtual BOOL IsQueueFull() = 0;

    // The receive road (the demultiplexer's thread). Results: 0 done or more
    // data needed, 2, 3, 5 or a failure (as the pin's parser answers).
    //
    // data[start, end) goes to the parser with info as its packet record;
    // elementary files hand over each unit this way.
    virtual HRESULT SendData(PacketInfo* info, BYTE* data, LONG end, LONG start) = 0;
    // A PES packet begins: the data gathered for the previous one is parsed,
    // and info becomes the header of the one that follows.
    virtual HRESULT AddCachedPESBuffer(const PacketInfo* info) = 0;
    // Payload bytes of the current PES packet.
    virtual HRESULT AddPayload(const PacketInfo* info, BYTE* data, LONG length) = 0;
    // 1 for a duplicate transport packet (dropped), else 0.
    virtual int CheckContinuityCounter(const PacketInfo* info) = 0;
    // For a PES packet with a PTS: TRUE when it breaks the timeline the pin
    // expects (the PTS may be corrected).
    virtual BOOL IsDiscontinuity(LONGLONG* pts) = 0;
    // A non-zero result of the data entry points goes through SetAbortError
    // and then FilterResult, which gives what the receive loop answers.
    virtual HRESULT SetAbortError(HRESULT hr) = 0;
    virtual HRESULT FilterResult(HRESULT hr) = 0;
    // Stream discovery: the parser has built the stream's media type.
    virtual BOOL IsFormatKnown() const = 0;
    // Parses what the PES buffer still holds.
    virtual HRESULT FlushPESBuffer() = 0;
    // The program stream map retypes the stream; a new kind replaces the parser.
    virtual int ChangeStreamType(int kind, int streamType) = 0;
    // Same PID, stream kind and stream-type code.
    virtual BOOL Matches(LONG pid, int kind, int streamType) = 0;
    // Selected and of the video, audio or data class.
    virtual BOOL IsDeliveringPin() = 0;
    // The last position delivered; pts INVALIDPTS when none.
    virtual StreamPos GetLastDeliveredPos() = 0;
    // The last position delivered and the stream time (100 ns) of the last
    // sample delivered, read together.
    virtual void GetLastDelivered(StreamPos* pos, LONGLONG* time)
    {
        *pos = GetLastDeliveredPos();
        *time = INVALIDPTS;
    }
    // The position the pin expects its next PES packet at.
    virtual StreamPos GetNextExpectedPos() const = 0;
    // Elementary files at open: the parser's discard flag off and the expected
    // positions {0, 0}. Multiplexed files: the parser's discard flag from the pin.
    virtual void ZeroPositions() = 0;
    virtual void SyncDiscardFlag() = 0;
    // The stream's record from the program stream map or the MPEG-4
    // descriptors; the pin copies what it keeps. Pins that keep no stream
    // information ignore it.
    virtual HRESULT SetStreamInfo(const ESEntry* entry)
    {
        (void)entry;
        return S_OK;
    }
    // Empties the PES buffer without parsing it.
    virtual void ClearPESBuffer() = 0;
    // PES-output mode (the output type is MPEG-2 PES): each packet's header
    // bytes go to the PES buffer ahead of its payload. Pins without the mode
    // answer FALSE and take nothing.
    virtual BOOL IsPesOutput() const = 0;
    virtual HRESULT AddPESHeader(const PacketInfo* info)
    {
        (void)info;
        return S_OK;
    }

    // The timeline's view of the pin, for the timestamp searches and the
    // duration. Pins that keep no timeline (test fakes) may leave the
    // defaults.
    //
    // The pin's name for trace lines.
    virtual const char* GetName() const = 0;
    // The largest position the pin has reached: the later by PTS of its last
    // seen and its next expected position.
    virtual void GetMaxPos(StreamPos* out) = 0;
    // The parser's frame duration in 100 ns; 0 when unknown.
    virtual LONGLONG GetAvgTimePerFrame() = 0;
    // An audio pin's format: 90 kHz ticks of one frame (0 for PCM or an
    // unknown format) and bytes per second (0 when unknown). FALSE for other
    // pins or while the format is unknown.
    virtual BOOL GetAudioTiming(LONGLONG* frameTicks, LONG* bytesPerSecond) = 0;
    // The input's extent as the last-timestamp search found it.
    virtual void SetStreamDuration(LONGLONG lastPTS, LONGLONG lastOffset, LONGLONG total, LONGLONG available)
    {
        (void)lastPTS;
        (void)lastOffset;
        (void)total;
        (void)available;
    }
    // The pin's sync points (key frames by offset); null when it keeps none.
    virtual LockedOffsetMap* GetSyncPoints() = 0;
    // Records a key frame found by a search (video pins, and audio pins of
    // audio elementary files).
    virtual void AddSyncPoint(const StreamPos* pos) = 0;
    // MPEG audio files: the bit rate measured over the file's duration.
    virtual void SetAudioBitrate(LONG bitsPerSecond) = 0;
    // Elementary files: measures the file frame by frame up to end; out gets
    // the total duration (90 kHz, from 0) and the end offset. S_FALSE for
    // kinds that are not measured.
    virtual HRESULT ScanFrames(MpegStreamReader* reader, LONGLONG end, StreamPos* out, BYTE* buffer, LONG chunkSize)
    {
        (void)reader;
        (void)end;
        (void)out;
        (void)buffer;
        (void)chunkSize;
        return S_FALSE;
    }

    // The repositioning's view of the pin.
    //
    // Elementary files: the pin's positions restart at pos.
    virtual void SetSeekStartPos(const StreamPos& pos) = 0;
    // The last delivered position becomes pos.
    virtual void SetLastDeliveredPos(const StreamPos& pos) = 0;
    // After a repositioning: the end-of-stream mark cleared and the parsing
    // state reset as ResetParser(RESET_NEW_PASS) does.
    virtual void ResetForSeek() = 0;

protected:
    ~IDmxOutputPin() = default;
};
