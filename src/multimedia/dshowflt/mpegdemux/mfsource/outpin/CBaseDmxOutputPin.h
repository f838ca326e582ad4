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
    HRESULT SendUnits(const PacketInfo* info, const BYTE* packet, LONG packetLength, const BYTE* payload,
                      LONG length);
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

    LockedOffsetMap m_syncPoints;
    StreamPos m_pendingPos;
    StreamPos m_startPos;
    StreamPos m_nextExpectedPos;
    LONGLONG m_nLastDuration;
    StreamPos m_prevExpectedPos;
    BOOL m_bUpdateNextExpectedPos;
    BOOL m_bHaveTimestamp;
    LONGLONG m_nPendingDuration;
    char m_szName[40];
    LONG m_nPID;
    LONG m_nSubStreamID;
    int m_nStreamKind;
    int m_nCurrentKind;
    int m_nStreamType;
    // The packet headers around the payloads: HeaderMode.
    int m_nHeaderMode;
    int m_nFileType;
    CCounter m_QueueLock;
    CMyOutputQueue* m_pOutputQueue;
    StreamPos m_streamEndPos;
    LONGLONG m_nStreamTotal;
    LONGLONG m_nStreamAvailable;
    CCritSec m_csESInfo;
    ESEntry m_esInfo;
    CCritSec m_csDelivery;
    StreamPos m_lastDeliveredPos;
    LONGLONG m_tLastDelivered;
    BOOL m_bImportant;
    LONG m_nSampleCount;
    CMpg2TSDmx* m_pDmx;
    IPinSampleSink* m_pStream;
    int m_nPinIndex;
    double m_dRate;
    volatile LONG m_cRef;
    CBaseParse* m_pParser;
    BOOL m_bDiscontinuity;
    BYTE m_nContinuityCounter;
    StreamPos m_discontinuityPos;
    MediaType m_mtFormat;
    StreamPos m_firstPos;
    BOOL m_bFormatKnown;
    BYTE m_audioFormat[CBaseParse::kAudioFormatSize];
    BOOL m_bEndOfStream;
    BOOL m_bDropNextPES;
    PacketInfo m_packetInfo;
    LONGLONG m_nLastSyncTime;
    CCritSec m_csSample;
    IMFSample* m_pSample;
    InternalSample m_sampleInfo;
    CPESBuffer m_pesBuffer;
    StreamPos m_lastSeenPos;
    StreamPos m_lastMaxPos;
    BOOL m_bTimestampApplied;
    LONGLONG m_nMinFrameDuration;
    volatile BOOL m_bGettingBuffer;
    BOOL m_bActive;
    volatile BOOL m_bDelivering;
    BOOL m_bSkipFirstAudio;
    BOOL m_bPesOutput;
    CCritSec m_csSuspended;
    SuspendedNode* m_pSuspendedHead;
    SuspendedNode* m_pSuspendedTail;
    int m_nSuspended;
    MediaType m_mtOutput;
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
