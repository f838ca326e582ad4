#pragma once
class CID3TagParser;
#include <windows.h>
#include <mfobjects.h>
#include "CAccessUnitAssembler.h"
#include "CBaseParse.h"
#include "CFrameOrderClock.h"
#include "CCounter.h"
#include "CCritSec.h"
#include "CPESBuffer.h"
#include "DescriptorRecords.h"
#include "IDmxOutputPin.h"
#include "IOutputQueueTarget.h"
#include "IParserHost.h"
#include "IPinSampleSink.h"
#include "InternalSample.h"
#include "LockedOffsetMap.h"
#include "MediaType.h"
#include "PacketInfo.h"
#include "StreamPos.h"

class CMpg2TSDmx;
class CMyOutputQueue;
class CSampleBufferPool;
struct SuspendedNode;
class MpegStreamReader;

// Capacity of a platform sample that a packet's payload goes into piece by
// piece; an access unit's sample fits the unit.
const LONG PIN_DELIVERY_BUFFER_SIZE = 8192;
// Samples held back while the base position is unset, at most; older ones
// are dropped (and counted in a trace) beyond it.
const int PIN_MAX_SUSPENDED_SAMPLES = 1024;
// The pin's stop time (100 ns): no limit, and nothing moves it.
const LONGLONG PIN_STOP_TIME = 0x7FFFFFFFFFFFFFFFLL;

// The demultiplexer's object for one elementary stream: it assembles the PES
// packets of its stream, drives its parser over them, turns what the parser
// delivers into timestamped platform samples and hands them through its
// output queue to the attached sink (the media stream).
class CBaseDmxOutputPin final : public IDmxOutputPin, public IParserHost, public IOutputQueueTarget
{
public:
    // Makes a parser for a stream kind; null on S_OK means pass-through.
    typedef HRESULT (*ParserCreator)(int kind, int fileType, IParserHost* host, CBaseParse** parser);

    CBaseDmxOutputPin(CMpg2TSDmx* dmx, int index);

    // The pin behind one of the demultiplexer's pins (every pin the
    // demultiplexer makes is one of these).
    static CBaseDmxOutputPin* FromDmxPin(IDmxOutputPin* pin) { return static_cast<CBaseDmxOutputPin*>(pin); }
    // The factory CreateParser uses; null restores the parser factory. For tests.
    static void SetParserCreator(ParserCreator creator);

    // IUnknown: reference counted, answers no interface.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IDmxOutputPin
    HRESULT CreateParser(int pid, int kind, int streamType, int fileType) override;
    HRESULT CheckMediaType(const MediaType* mt) override;
    HRESULT StartStreaming(BOOL bFewerThanTwoActive) override;
    HRESULT StopStreaming() override;
    void ResetParser(int kind) override;
    void InvalidatePositions() override;
    HRESULT EndOfStream() override;
    HRESULT QueueBeginFlush() override;
    HRESULT QueueEndFlush() override;
    void FreeQueuedSamples() override;
    void ClearSyncPoints() override { m_syncPoints.EraseBelow(nullptr); }
    BOOL get_IsImportant() override { return m_bImportant; }
    StreamPos GetFirstPos() override { return m_firstPos; }
    void SetFirstPos(const StreamPos& pos) override { m_firstPos = pos; }
    StreamPos GetLastMaxPos() override { return m_lastMaxPos; }
    HRESULT ResumeSuspendedSamples(const StreamPos& base) override;
    void OnInputDiscontinuity(BOOL bResetFirst) override;
    HRESULT PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset, LONGLONG stopOffset,
                              double rate) override;
    LONG GetPID() override { return m_nPID; }
    LONG GetSubStreamID() override { return m_nSubStreamID; }
    int GetMediaClass() override;
    BOOL IsStreamSelected() override;
    BOOL IsEndOfStream() override { return m_bEndOfStream; }
    BOOL IsBlocked() override { return m_bEndOfStream || IsQueueFull(); }
    BOOL IsQueueFull() override;
    void SetSeekStartPos(const StreamPos& pos) override;
    void SetLastDeliveredPos(const StreamPos& pos) override;
    void ResetForSeek() override;

    // IPacketPin
    BYTE GetContinuityCounter() override { return m_nContinuityCounter; }
    int GetCurrentKind() override { return m_nCurrentKind; }
    BOOL GetAudioTiming(LONGLONG* frameTicks, LONG* bytesPerSecond) override;
    BOOL HasSubstreams() override;
    int ParseSLHeader(const BYTE** data, LONG* bits, LONG* bitOffset, PacketInfo* info) override;
    CBaseParse* GetParser() override { return m_pParser; }

    // IParserHost
    int SetStreamFormat(int kind, const BYTE* format40, const MediaType* mt, LONG substream, const BYTE* data,
                        LONG length) override;
    int SetVideoStreamFormat(int code, const VideoStreamInfo* info, const BYTE* header, LONG length,
                             const MediaType* mt) override;
    int SendRebuildNeeded(const VideoStreamInfo* newInfo, const VideoStreamInfo* storedInfo) override;
    int CompareStreamFormat(const BYTE* format40) override;
    HRESULT SetSubStreamID(LONG id) override;
    void SetCurrentKind(int kind) override { m_nCurrentKind = kind; }
    IParserHost* FindPinBySubStreamID(LONG substream) override;
    HRESULT AddAndGetOutputPin(IParserHost** pin) override;
    void LockESInfo() override { m_csESInfo.Lock(); }
    void UnlockESInfo() override { m_csESInfo.Unlock(); }
    // The stream's descriptor record; read under LockESInfo.
    const ESEntry* GetESInfo() override { return &m_esInfo; }
    HRESULT UpdateStreamInfo(CParseDescriptors* parser) override;

    // Configuration.
    HRESULT SetStream(IPinSampleSink* stream);
    void SetStreamDuration(LONGLONG lastPTS, LONGLONG lastOffset, LONGLONG total, LONGLONG available) override;
    void put_IsImportant(BOOL important);
    int ChangeStreamType(int kind, int streamType);
    // Keeps a copy of the stream's descriptor record (transport streams); an
    // objectTypeIndication of its own retypes the stream and replaces the
    // parser. The first failure, else S_OK.
    HRESULT SetStreamInfo(const ESEntry* entry) override;
    // MPEG audio files: the average rate measured over the whole file goes
    // into the format block and the parser.
    void SetAudioBitrate(LONG bitsPerSecond) override;
    // Passes the pin's number to the demultiplexer's notice. S_OK.
    HRESULT NotifyDemux();
    // TRUE when the sample has no time, or its time does not exceed the
    // pin's stop time (no limit: the stop time is never moved).
    BOOL CheckStopTime(IMFSample* sample, LONGLONG count);
    BOOL IsFormatKnown() const { return m_bFormatKnown; }
    const char* GetName() const override { return m_szName; }
    int GetStreamKind() const { return m_nStreamKind; }

    // Media types.
    HRESULT GetMediaType(int index, MediaType* mt);
    // The type under which the platform's decoders take the stream, offered
    // in front of GetMediaType's (the parser's GetDecoderMediaType).
    HRESULT GetDecoderMediaType(MediaType* mt);
    HRESULT SetMediaType(const MediaType* mt);
    const MediaType& GetNativeType() const { return m_mtFormat; }

    // Queries.
    LONGLONG GetAvgTimePerFrame() override;
    void GetMaxPos(StreamPos* out) override;
    BOOL IsDeliveringPin();
    BOOL Matches(LONG pid, int kind, int streamType);
    LockedOffsetMap* GetSyncPoints() override { return &m_syncPoints; }
    StreamPos GetNextExpectedPos() const { return m_nextExpectedPos; }
    // Measures an elementary file frame by frame: the total duration (90 kHz)
    // and the end offset go to out. S_FALSE for kinds that are not measured.
    HRESULT ScanFrames(MpegStreamReader* reader, LONGLONG end, StreamPos* out, BYTE* buffer, LONG chunkSize) override;
    // The private-stream-1 substream id of a payload that begins with first.
    LONG GetSubstreamIdOf(BYTE first);
    // The ID3 tag reader of an MPEG audio pin's parser; null for other pins.
    CID3TagParser* GetID3TagParser();
    void ZeroPositions();
    void SyncDiscardFlag();
    HRESULT NewSegment(LONGLONG tStart, LONGLONG tStop, double rate);

    // Data entry points (the demultiplexer's thread).
    int CheckContinuityCounter(const PacketInfo* info);
    HRESULT AddCachedPESBuffer(const PacketInfo* info);
    HRESULT AddPayload(const PacketInfo* info, BYTE* data, LONG length);
    HRESULT SendData(PacketInfo* info, BYTE* data, LONG end, LONG start);
    HRESULT SendCachedPES();
    HRESULT FlushPESBuffer();
    BOOL IsPESComplete();
    BOOL IsCachingPES();
    // PES-output mode: a packet's header bytes go into the PES buffer ahead
    // of its payload, with the read position past them.
    BOOL IsPesOutput() const override { return m_bPesOutput; }
    HRESULT AddPESHeader(const PacketInfo* info) override;
    // Empties the PES buffer (the open's bookkeeping).
    void ClearPESBuffer() override { m_pesBuffer.Clear(); }
    // For a PES packet with a PTS (which may be corrected): TRUE when it breaks
    // the timeline the pin expects.
    BOOL IsDiscontinuity(LONGLONG* pts);

    // Samples.
    HRESULT DeliverParsedPayload(PacketInfo* info, BYTE* data, LONG end, BYTE* payload, LONG length);
    HRESULT UpdateExpectedPos(LONGLONG pts, LONGLONG offset);
    HRESULT SetFirstPos(const StreamPos& pos, LONGLONG duration);
    void RecordSyncPoint(const StreamPos& pos);
    void AddSyncPoint(const StreamPos* pos) override;
    int GetSuspendedCount();

    // Output queue and delivery.
    HRESULT CreateOutputQueue();
    HRESULT DeleteOutputQueue();
    HRESULT QueueInternalSample(InternalSample* s);
    HRESULT Deliver(InternalSample* s) override;
    HRESULT DeliverDirectShowSample(IMFSample* sample, const StreamPos* pos);
    HRESULT DeliverDirectShowSample(IMFSample* sample, LONGLONG pts, LONGLONG offset) override;
    // The end of stream a queue passes back to the pin.
    HRESULT DeliverEndOfStreamInQueue() override;
    // A threaded queue has passed the end of stream on: the demultiplexer
    // counts the pin as ended.
    void OnQueuedEndOfStream() override;
    StreamPos GetLastDeliveredPos();
    void GetLastDelivered(StreamPos* pos, LONGLONG* time) override;

    // Stop codes of the demultiplexer pass; everything else becomes 0.
    HRESULT SetAbortError(HRESULT hr);
    HRESULT SetDownStreamError(HRESULT) { return S_OK; }
    HRESULT FilterResult(HRESULT hr);

private:
    // What wraps the payloads the pin receives.
    enum HeaderMode
    {
        HEADER_NONE = 0,       // an elementary file: the bytes themselves
        HEADER_PROGRAM = 1,    // program-stream packets
        HEADER_TRANSPORT = 2,  // transport packets
    };
    // What building a sample gave, beside failures.
    enum SampleResult
    {
        SAMPLE_READY = 0,  // a sample to queue
        SAMPLE_NONE = 1,   // nothing to queue now: dropped, trimmed away or held back
    };

    ~CBaseDmxOutputPin();

    void UpdateName();
    BOOL IsAudio() { return GetMediaClass() == PIN_CLASS_AUDIO; }
    BOOL IsVideo() { return GetMediaClass() == PIN_CLASS_VIDEO; }
    void NoteKeptVideoStart(const PacketInfo* info, LONG payloadLength);
    BOOL IsRunningOrPaused();
    void FlushOrEmptyPESBuffer();
    StreamPos LaterPos();
    void SendCorruptedPacketEvent();
    int ReplaceParser(BYTE** data, LONG* length, LONG* substream);
    int DeliverPESPacket(InternalSample* s, PacketInfo* info, BYTE* data, LONG end, BYTE* payload, LONG length);
    // Time relative to the start of playback of a position (100 ns).
    LONGLONG TimeFromPlaybackStart(const StreamPos& pos);
    int ConvertToInternalSample(InternalSample* s, const StreamPos& base);
    HRESULT SuspendInternalSample(const InternalSample* s);
    int TrimAudioSample(InternalSample* s);
    // Detaches the suspended list (under its lock); FreeSampleList frees one.
    SuspendedNode* DetachSuspended(int* count);
    static void FreeSampleList(SuspendedNode* head);
    void ReleaseSuspendedAtEnd();

    HRESULT BufferAndDeliverSample(InternalSample* s);
    HRESULT BufferSample(InternalSample* s);
    // A platform sample with a buffer of capacity bytes from the pool.
    HRESULT GetDeliveryBuffer(IMFSample** out, LONG capacity);
    // A platform sample made of m_pUnitView.
    HRESULT GetUnitSample(IMFSample** out);

    // The access-unit road (CBaseDmxOutputPinUnits.cpp): a parser that
    // splits its stream into frames has each unit delivered as one sample.
    BOOL DeliversUnits() const;
    // What the parser delivered of a packet whose payload is packet,
    // packetLength: length bytes at payload, a part of the packet's payload
    // or bytes kept from earlier packets followed by the whole of it.
    HRESULT SendUnits(const PacketInfo* info, const BYTE* packet, LONG packetLength, const BYTE* payload, LONG length);
    // Delivers the whole units there are; with bFinal the rest as well.
    HRESULT DeliverUnits(BOOL bFinal);
    HRESULT DeliverUnit(const CAccessUnitAssembler::Unit& unit);
    // The unit's presentation time (90 kHz): its own timestamp, or one the
    // stream's presentation order or the unit before gives; INVALIDPTS.
    // Writes the unit's place in presentation order.
    LONGLONG UnitPresentationTime(const CAccessUnitAssembler::Unit& unit, LONGLONG ownPTS, FrameOrder* order);
    // Holds a picture until its time is known; delivers the held ones with
    // epochStart (INVALIDPTS: untimed).
    HRESULT HoldUnit(const CAccessUnitAssembler::Unit& unit, const PacketInfo& info, const FrameOrder& order);
    HRESULT ReleaseHeldUnits(LONGLONG epochStart);
    // One unit as one sample, timed at pts (INVALIDPTS: untimed). view, when
    // given, is a media buffer over exactly those bytes: the sample is made
    // of it without a copy when the bytes reach the sample unchanged.
    HRESULT EmitUnit(const BYTE* data, LONG size, LONG duration, BOOL key, PacketInfo* info, LONGLONG pts,
                     IMFMediaBuffer* view);
    // Starts the road over (delivering what is left first with bDeliver).
    void ResetUnits(BOOL bDeliver);
    HRESULT DeliverBufferedSample();
    void ReleaseSample();

    // The positions (90 kHz PTS, byte offset) of the receive road below are
    // written on the demultiplexer's thread, and by its open and
    // repositioning while that thread waits, without a lock of the pin; the
    // demultiplexer reads m_firstPos, m_lastMaxPos and the later of
    // m_lastSeenPos and m_nextExpectedPos (GetMaxPos) under its base-position
    // or pin-array lock.
    //
    // Key-frame positions (video, and audio of an audio file) that the
    // demultiplexer's searches start from; the map has its own lock.
    LockedOffsetMap m_syncPoints;
    // The timestamp and offset of a packet whose payload the parser kept
    // (it returned more data): the first timestamp of an audio stream, or the
    // packet a video parser's kept header bytes began in. The next payload
    // delivered, the format's start or the kept bytes' origin take it.
    StreamPos m_pendingPos;
    // Where the stream starts: the first timed position when the format
    // became known, or the start of a repositioning (SetSeekStartPos). An
    // elementary file's expected positions and units start from it.
    StreamPos m_startPos;
    // Where the next payload is expected: the last timestamp applied,
    // advanced by every sample's duration and size. It times the samples
    // that carry no timestamp (elementary files, audio) and is the reference
    // of IsDiscontinuity.
    StreamPos m_nextExpectedPos;
    // The duration (90 kHz) UpdateExpectedPos took for the sample at the
    // expected position: the pending duration, at least m_nMinFrameDuration.
    LONGLONG m_nLastDuration;
    // m_nextExpectedPos before the last timed sample advanced it: the second
    // reference of IsDiscontinuity; an audio sample without a timestamp is
    // timed only when the expected position has moved on from it.
    StreamPos m_prevExpectedPos;
    // FALSE: the next UpdateExpectedPos keeps m_nextExpectedPos (the format
    // just set it, or IsDiscontinuity found the timestamp continuing
    // m_prevExpectedPos).
    BOOL m_bUpdateNextExpectedPos;
    // A timestamp has been seen since the positions were last reset; before
    // it SendData drops video once its format is known, the first audio
    // packet, and what the parser's discard flag says.
    BOOL m_bHaveTimestamp;
    // Duration (90 kHz) of the parsed payload not yet in a sample: the next
    // sample's duration.
    LONGLONG m_nPendingDuration;
    // "PID(substream)" for the traces.
    char m_szName[40];
    // The stream's PID (transport), stream id (program stream) or -1, and
    // its private-stream-1 substream id or -1.
    LONG m_nPID;
    LONG m_nSubStreamID;
    // The kind the pin was made for (StreamKind), and the kind its parser
    // now decodes (a descriptor or the parser may retype the stream).
    int m_nStreamKind;
    int m_nCurrentKind;
    // The program map's stream type: Matches, and the replacement parsers.
    int m_nStreamType;
    // The packet headers around the payloads: HeaderMode.
    int m_nHeaderMode;
    // The input's FileType, as the pin was made.
    int m_nFileType;
    // Shared/exclusive hold on m_pOutputQueue: made and deleted exclusive,
    // used shared.
    CCounter m_QueueLock;
    CMyOutputQueue* m_pOutputQueue;
    // The stream's last timestamp and offset (SetStreamDuration); while the
    // input grows an unset timestamp with the total length. A new segment
    // starting past it delivers the end of stream at once.
    StreamPos m_streamEndPos;
    // The input's total and available length as SetStreamDuration gave them
    // (for the traces).
    LONGLONG m_nStreamTotal;
    LONGLONG m_nStreamAvailable;
    // Guards m_esInfo, the stream's descriptor record (LockESInfo).
    CCritSec m_csESInfo;
    ESEntry m_esInfo;
    // Guards the last delivered position and time, which the demultiplexer
    // reads from other threads (GetLastDelivered).
    CCritSec m_csDelivery;
    // The position of the last sample handed to the queue or the sink.
    StreamPos m_lastDeliveredPos;
    // Stream time (100 ns) of the last delivered sample that had a duration.
    LONGLONG m_tLastDelivered;
    // The stream counts for the header read and for the base position after
    // a jump.
    BOOL m_bImportant;
    // Timed samples not dropped since streaming started (the reported
    // position).
    LONG m_nSampleCount;
    // The demultiplexer, which owns the pin; the sink the samples go to
    // (the media stream; null before SetStream).
    CMpg2TSDmx* m_pDmx;
    IPinSampleSink* m_pStream;
    // The pin's index in the demultiplexer (its notices add 1).
    int m_nPinIndex;
    // The playback rate sample times are divided by; nothing moves it from
    // 1.0.
    double m_dRate;
    // The COM reference count.
    volatile LONG m_cRef;
    // The stream's parser; null passes the payload through.
    CBaseParse* m_pParser;
    // The next sample is marked discontinuous (a start, reset, jump or lost
    // packet).
    BOOL m_bDiscontinuity;
    // The transport continuity counter the next packet should carry (0xFF
    // before the first).
    BYTE m_nContinuityCounter;
    // The expected position the last discontinuous sample was timed at
    // (written only).
    StreamPos m_discontinuityPos;
    // The stream's native type, from the parser's format.
    MediaType m_mtFormat;
    // The first timed position since the pin was reset; a video or audio
    // pin's sets the demultiplexer's base position (SetFirstPos).
    StreamPos m_firstPos;
    // The parser has reported the stream's format; m_audioFormat holds an
    // audio stream's (a WAVEFORMATEX and its extra bytes).
    BOOL m_bFormatKnown;
    BYTE m_audioFormat[CBaseParse::kAudioFormatSize];
    // The end of stream has been delivered: nothing more goes out until
    // streaming starts again, the input jumps or a new segment begins.
    BOOL m_bEndOfStream;
    // A descriptor record with a sync-layer configuration came: the PES
    // packet being cached then is dropped and the next sample marked
    // discontinuous.
    BOOL m_bDropNextPES;
    // The header record of the PES packet (or section) being assembled; its
    // length fields count down the bytes still to come (OutputPinShared.h).
    PacketInfo m_packetInfo;
    // Stream time of the last timed video sample of a selected pin: one that
    // goes back by more than 2 s from it is taken as an input discontinuity.
    LONGLONG m_nLastSyncTime;
    // Guards the platform sample being filled and its record (m_pSample,
    // m_sampleInfo) on the way to the queue.
    CCritSec m_csSample;
    IMFSample* m_pSample;
    InternalSample m_sampleInfo;
    // The bytes of the PES packet being cached (IsCachingPES), checked whole
    // before the parser sees them.
    CPESBuffer m_pesBuffer;
    // The largest timestamp (modulo 2^33) of the packets delivered since the
    // last start or jump; one that does not exceed it moves it on by 1 ms.
    StreamPos m_lastSeenPos;
    // The later of m_lastSeenPos and m_nextExpectedPos when streaming last
    // started or the input jumped: the position before the break, which
    // SetBasePos compares with the new first positions.
    StreamPos m_lastMaxPos;
    // A timestamp has been applied since the pin was made: the gap tests
    // and the dropping of untimed audio after a break apply, and the
    // parser's discard flag follows it (SyncDiscardFlag).
    BOOL m_bTimestampApplied;
    // One frame period (90 kHz) from the video format; 0 otherwise.
    LONGLONG m_nMinFrameDuration;
    // A platform sample is being made: IsQueueFull counts it as queued.
    volatile BOOL m_bGettingBuffer;
    // Between CreateOutputQueue and DeleteOutputQueue: deliveries and
    // flushes are taken.
    BOOL m_bActive;
    // A sample is being handed to the sink: IsQueueFull counts it as queued.
    volatile BOOL m_bDelivering;
    // The first payload after a start: in a PES packet, and while no
    // timestamp was seen, an audio one is dropped (it may begin inside a
    // frame).
    BOOL m_bSkipFirstAudio;
    // The output type is MPEG-2 PES: samples carry the packet headers.
    BOOL m_bPesOutput;
    // The samples held back while the demultiplexer has no base position,
    // oldest first, at most PIN_MAX_SUSPENDED_SAMPLES; m_csSuspended guards
    // the list and its count.
    CCritSec m_csSuspended;
    SuspendedNode* m_pSuspendedHead;
    SuspendedNode* m_pSuspendedTail;
    int m_nSuspended;
    // The type the stream was set to (SetMediaType).
    MediaType m_mtOutput;
    // Kept S_OK: nothing stores a failure here (SetDownStreamError and
    // SetAbortError pass their codes on); FilterResult would stop the pass
    // on one.
    HRESULT m_hrDownStreamError;
    HRESULT m_hrAbortError;
    // Pending bytes handed to a replacement parser: a copy the parser does
    // not own.
    CBuffer m_replaceInput;
    // The access-unit road: the units being cut, the presentation times of
    // video units from their order, the time of the next audio unit, and the
    // key flag of the unit being delivered (-1 outside a unit's delivery).
    CAccessUnitAssembler m_units;
    CFrameOrderClock m_orderClock;
    LONGLONG m_nNextUnitPTS;
    int m_nUnitKey;
    // Pictures waiting for the first picture of their epoch with a timestamp.
    struct HeldUnit
    {
        CBuffer bytes;
        PacketInfo info;
        FrameOrder order;
        LONG duration;
        BOOL key;
    };
    static const int kMaxHeldUnits = 8;
    HeldUnit m_held[kMaxHeldUnits];
    int m_nHeld;
    // Memory of the samples' buffers, reused (made at the first sample).
    CSampleBufferPool* m_pBufferPool;
    // While a unit is delivered: a media buffer over its bytes (not held).
    IMFMediaBuffer* m_pUnitView;
    const BYTE* m_pUnitData;
    LONG m_nUnitSize;

    CBaseDmxOutputPin(const CBaseDmxOutputPin&) = delete;
    CBaseDmxOutputPin& operator=(const CBaseDmxOutputPin&) = delete;
};
