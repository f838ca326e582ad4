#pragma once
#include <windows.h>
#include <mfobjects.h>
#include <atomic>
#include "CAMEvent.h"
#include "CAMThread.h"
#include "CBaseDmx.h"
#include "CByteToTimeCache.h"
#include "CCritSec.h"
#include "CMpg2TSDmxAutomation.h"
#include "CPTSIntervalList.h"
#include "CSeeking.h"
#include "IDmxReceiveHooks.h"
#include "IDmxTimelineHooks.h"
#include "CMpegPacketParser.h"
#include "IPacketProcessor.h"
#include "DescriptorRecords.h"
#include "IPinDirectory.h"
#include "PTSSearchArray.h"
#include "StreamPos.h"

// Results with which the demultiplexer reports a stored failure.
const HRESULT E_ABORTED_BY_THIS_FILTER = (HRESULT)0xFEDCBA97;
const HRESULT E_ABORTED_BY_DOWNSTREAM_FILTER = (HRESULT)0xFEDCBA98;

// Commands of the duration thread (CAMThread::CallWorker).
enum DurationThreadCommand
{
    DURATION_CMD_RUN = 0,
    DURATION_CMD_PAUSE = 1,
    DURATION_CMD_EXIT = 2,
    DURATION_CMD_RESTART = 3,
};

const int MPEG_DMX_MAX_PINS = 128;
// Stream time resumes this many 90 kHz ticks (one 33 ms frame) after the last
// delivered sample when an input discontinuity re-bases the timeline.
const LONGLONG DISCONTINUITY_GAP_TICKS = 2970;
const LONG DEFAULT_DURATION_CHECK_INTERVAL_MS = 5000;

// The MPEG demultiplexer object: run control, the stored abort and downstream
// errors, the count of pins still streaming, pin lookups and small services
// for the pins, the time base, the seeking interface (CSeeking) and the
// repositioning, the timestamp searches, the stream extent and duration and
// the byte/time conversions, the growing input with its duration thread and
// the jump to live. It is the pin directory of packet parsing.
// The media source derives from it and supplies IUnknown, ReceiveUnit,
// AnyStreamNeedsData and the repositioning hook of the
// automation's position setters (BeginExternalReposition); the receive road
// supplies IDmxReceiveHooks; stream discovery supplies SetStream and
// IsDiscoveringStreams; the output pin's factory supplies CreateOutputPin.
//
// Lock order. A thread that holds a lock of this table takes only locks
// further down it; every other lock of the demultiplexer is a leaf (nothing
// is taken while it is held).
//   1. the media source's lock, then its operation queue's lock
//   2. reader lock (m_ReaderLock; shared by every read, the pull loop
//      included, exclusive only to replace the reader)
//   3. last-position lock (m_csLastPos; the end-of-input refresh takes
//      shared holds of the pin-array lock under it, the base-position lock
//      only after leaving it)
//   4. base-position lock (m_csBasePos; a pin sets the base while it
//      delivers, under the reader lock)
//   5. pin-array lock (m_PinLock; shared for walks, ForEachPin, exclusive
//      for removals), then the pin-creation lock
//   6. leaves: stream-information table, interval list, pins streaming,
//      last delivered position, byte-to-time cache, duration interval, the
//      pins' own locks
// A pin found by FindPinByPID is used without the pin-array lock: pins are
// removed only while stopped or during stream discovery, on the thread that
// parses the packets.
class CParseDescriptors;
class CPullMFPin;
class CID3TagParser;

class CMpg2TSDmx : public CBaseDmx,
                   public CSeeking,
                   public CMpg2TSDmxAutomation,
                   public IDmxTimelineHooks,
                   public IDmxReceiveHooks,
                   public IPinDirectory,
                   public IPacketProcessor
{
public:
    explicit CMpg2TSDmx(HRESULT* phr);
    // Stops the duration thread and releases every pin, whatever the run state.
    ~CMpg2TSDmx() override;

    // A new pass over the input: counts, parsers and positions of the pins,
    // then every pin's start. The last pin result that is not a failure;
    // E_FAIL when every pin failed; S_OK without pins.
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // A valid pin number goes to that pin's check; otherwise the input types
    // the demultiplexer accepts (S_OK, else S_FALSE).
    HRESULT CheckInputType(int pinNumber, const MediaType* mt) override;
    void ResetPinPositions() override;
    // Stops the duration thread and frees the search records, then removes
    // the pins; while not stopped S_FALSE and nothing changes.
    HRESULT RemoveAllPins() override;
    // Resets every pin's parser, tells the pins and, with bReset, starts a
    // resynchronisation: the base is unset until every video and audio pin
    // that had a position has reported its first one again.
    void InputDiscontinuity(BOOL bReset) override;
    // Prepares every pin with an active stream for the segment the seeking
    // interface describes; the arguments are not used.
    void NewSegment(LONGLONG tStart, LONGLONG tStop, double rate) override;

    // The media source's receive entry and need-data test. A unit is length
    // bytes of the input read at byte position; bDiscontinuity when it
    // starts a new stretch of reading.
    virtual HRESULT ReceiveUnit(const BYTE* data, LONG length, LONGLONG position, BOOL bDiscontinuity) = 0;
    virtual BOOL AnyStreamNeedsData() = 0;
    // Around each read of the input in the pull loop: the owner may let go
    // of its lock while the bytes are read, so that its clients are not held
    // up by the read. EndUnlockedRead answers S_FALSE when the owner was
    // shut down or repositioned meanwhile: the bytes read are then dropped.
    virtual void BeginUnlockedRead() = 0;
    virtual HRESULT EndUnlockedRead() = 0;
    // The run-state query. While the inner query does not answer S_OK, waits
    // up to timeoutMs (0: not at all) for the state event and asks again.
    virtual HRESULT GetState(DWORD timeoutMs, int* state);
    // *state = the run state. S_OK unless paused; paused: while starving with
    // no pin blocked and the pull loop's position set,
    // VFW_S_STATE_INTERMEDIATE; otherwise (starvation over) S_OK with fewer
    // than two active pins, else VFW_S_CANT_CUE.
    HRESULT GetState2(int* state);
    // Stores a pin's failure: DMX_STOP and DMX_STOP_AFTER_EOS come back
    // unchanged and are not stored; otherwise E_ABORTED_BY_THIS_FILTER, or 0
    // for 0 (which clears it).
    virtual HRESULT SetAbortError(HRESULT hr);
    // Passes a receive result: a stored error turns it into DMX_STOP (and is
    // cleared); DMX_STOP and DMX_STOP_AFTER_EOS clear the stored errors.
    virtual HRESULT OnError(HRESULT result);
    // Stores a delivery failure: E_ABORTED_BY_DOWNSTREAM_FILTER, or 0 for 0.
    virtual HRESULT SetDownStreamError(HRESULT hr);

    // A pin has delivered its end of stream; the last one of the pass sends
    // EVENTTYPE_ENDOFSTREAM.
    void OnPinEndOfStream();
    // Lookups in index order; null when none matches. FindPinByPID takes the
    // first pin with that PID, whatever its substream.
    IDmxOutputPin* FindPinByPID(LONG pid) override;
    IDmxOutputPin* FindPinBySubStreamID(LONG pid, LONG subStreamId);
    HRESULT RemovePinByPointer(IPacketPin* pin) override { return CBaseDmx::RemovePinByPointer(pin); }
    IDmxOutputPin* GetFirstVideoPin();

    // TRUE when Flags asks for it and the input is a transport or program stream.
    BOOL IgnoreCorruptedPackets();
    // TRUE when there is no pin or every pin has ended or has no selected stream.
    BOOL AreAllActivePinsFinished();
    void FreeAllQueuedSamples();
    // Clears every pin's sync points and the data start offset.
    void ClearSyncPointsAndStart();
    // Sets the state event.
    void SignalStateEvent();
    // A pin delivered or ended: sets the state event only while a state query
    // waits for it, so that the delivery path makes no kernel call.
    void NotifyStateWaiters();
    BOOL UseQueuedDelivery() { return FALSE; }
    BOOL IsSyncPointRecordingEnabled() { return TRUE; }
    // TRUE for every file type except the transport and program streams.
    BOOL IsElementaryFile();

    // Growing input (an input still being written while it is played).
    //
    // TRUE when the reader's length cannot be told or less is available than
    // its total; refreshes the reader's cached lengths. FALSE without a reader.
    BOOL IsFileGrowing();
    static BOOL IsReaderGrowing(MpegStreamReader* reader);
    // Switches growing-input mode on when the input grows (never off): the
    // pins learn the extent with unset positions and the duration thread
    // starts. VFW_E_NO_ALLOCATOR without a reader.
    HRESULT UpdateDVRMode() override;
    // Replaces the duration thread by a new, running one. E_OUTOFMEMORY, or
    // the thread base's failure.
    HRESULT CreateGetDurationThread();
    // Sends the duration thread its exit command and deletes it.
    void CloseGetDurationThread();
    // Makes the duration thread refresh the first and then the last position
    // at once.
    void WakeUpGetDurationThread();
    // Sends the duration thread run (TRUE) or pause (FALSE).
    void PauseDurationThread(BOOL bRun);
    BOOL HasDurationThread();
    LONG GetDurationCheckInterval();
    // Re-reads the first timestamp of the input, at most once per check
    // interval: S_OK when the start was cut away and the first position
    // moved, S_FALSE when nothing changed or it was checked too recently.
    HRESULT UpdateFirstPTS(BOOL bFirstOnly) override;
    // Re-reads the last timestamp of the input from its available end: S_OK
    // with a new last position, S_FALSE when the input is too short or has
    // not grown since the last look, 2 when no timestamp was found near the
    // end, or a failure. bFromThread: no backward retries.
    virtual HRESULT UpdateLastPTS(BOOL bFromThread);
    // UpdateLastPTS until a last timestamp is known, every 100 ms, for at
    // most 15 s (VFW_E_TIMEOUT).
    HRESULT WaitForLastPTS();
    // After a new last position: the duration, and with AutoLive a pending
    // jump to the live end when playback lags more than the tolerance.
    void OnLastPTSUpdated();
    // The pull loop, before each read: S_OK with *offset moved to the live
    // target when a jump is pending (sample times continue where playback
    // was), S_FALSE otherwise.
    HRESULT AdvanceToLiveIfNecessary(LONGLONG* offset);
    // The main pin's last delivered position: S_OK when its timestamp is
    // set, else S_FALSE (also without pins).
    HRESULT GetLastDeliveredPos(StreamPos* pos);
    // The start of the playback window from a stream time (negative: 0):
    // time, reported time, frame and byte offset. Returns the start in the
    // current time format.
    LONGLONG SetStartTime2(LONGLONG time);
    // The bodies of the automation's position setters (values already
    // checked), run inside the repositioning hook; a negative value counts
    // back from the live end. They answer the repositioning's result.
    HRESULT SetCurrentStreamOffset(LONGLONG off);
    HRESULT SetCurrentStreamPTS(LONGLONG ticks);
    HRESULT SetCurrentStreamTime(LONGLONG t);
    // Stores the duration-check interval (ms) and restarts the thread's wait.
    HRESULT SetDurationCheckInterval(LONG ms);
    // Runs one of the setters above serialised with the owner's other
    // operations: the owner takes its lock in BeginExternalReposition and
    // answers MF_E_SHUTDOWN once it is shut down.
    HRESULT RunExternalReposition(HRESULT (CMpg2TSDmx::*setter)(LONGLONG), LONGLONG value);
    virtual HRESULT BeginExternalReposition() { return S_OK; }
    virtual void EndExternalReposition() {}
    BOOL IsDVRMode() const { return m_bDVRMode; }

    // The time base. Positions are {pts (90 kHz), offset (bytes)}; a field is
    // set when it is neither INVALIDPTS nor MAX_INT64.
    //
    // Resets the positions as for a new input; desiredPTS is the stream time,
    // in PTS units, at which the next base is anchored.
    void ResetTimeBase(LONGLONG desiredPTS);
    // {INVALIDPTS, INVALIDPTS} while a resynchronisation is pending, else
    // the base position.
    StreamPos GetBasePos();
    // A video or audio pin's first timestamped position. The earliest one
    // fixes the base PTS (less the desired stream PTS), the smallest offset
    // its offset; the last pin of a resynchronisation installs it.
    void SetBasePos(StreamPos newPos);
    // Every pin's first position := pos.
    void SetPinsBasePos(StreamPos pos);
    // A PTS as a time from the base, and back; INVALIDPTS when the base or
    // the argument is unset.
    LONGLONG PTSToTime(LONGLONG pts);
    LONGLONG TimeToPTS(LONGLONG t);
    // The stream time of a position, through the interval that holds its
    // offset: 0 while the stream base is unset, INVALIDPTS for an unset pts.
    LONGLONG GetStreamTime(LONGLONG pts, LONGLONG offset);
    // The base becomes the smallest first position of the pins.
    void ResetBasePTS();
    void SetProtectBasePos(BOOL bProtect);
    CCritSec* GetBasePosLock() { return &m_csBasePos; }
    CPTSIntervalList* GetIntervalList() { return &m_IntervalList; }

    // The seeking interface (CSeeking) on the input.
    //
    // The duration in the current format, after a refresh from the pins and
    // the interval list; the snapshot the stop rule compares against.
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) override;
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override;
    // Also converts the start time to m_startPos; a start outside the
    // interval list switches this repositioning to a byte seek.
    HRESULT SetStartStopPosition(LONGLONG start, BOOL bStart, LONGLONG stop, BOOL bStop) override;
    // Frames of the main video pin (the first video pin); without one a frame
    // is a 100-ns unit.
    HRESULT FrameToTime(LONGLONG frame, LONGLONG* time) override;
    HRESULT TimeToFrame(LONGLONG time, LONGLONG* frame) override;
    int GetFilterState() override { return GetRunState(); }
    // Stop and restart streaming on every pin with a selected stream.
    void StopPins(BOOL bFlush) override;
    HRESULT RestartPins(BOOL bFlush) override;
    // IDmxTimelineHooks
    LONGLONG GetStartTime() override { return m_tStartTime.load(); }
    LONGLONG GetStartOffset() override { return m_nStartOffset.load(); }
    HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration, LONGLONG* startOffset,
                           LONGLONG* stopOffset) override;
    // FALSE for bCheck FALSE; otherwise TRUE once the duration is positive.
    BOOL HasDuration(BOOL bCheck) override;
    BOOL IsPlayingToEnd() override { return CSeeking::IsPlayingToEnd(); }
    LONGLONG GetRealDuration() override;
    void SetRealDuration(LONGLONG duration, LONGLONG streamLength) override;
    // At open, once the duration is known: play to the end, and report the
    // measured duration and stream length.
    void InitPlaybackWindow() override;
    // The main pin: the first video pin, else pin 0; null without pins.
    IDmxOutputPin* GetMainPin();

    // The open's map of a program stream's timeline: the interval list gets
    // one interval per part between the timestamp jumps and wraps that lie
    // between first and last. S_OK when it found any (the list is set),
    // S_FALSE when the input is one part (the list is left alone), or a
    // failure of the reads.
    HRESULT MapTimeline(MpegStreamReader* reader, const StreamPos& first, const StreamPos& last);

    // The repositioning.
    //
    // Turns the window into positions of the input, moves the pull loop and
    // prepares the pins. A repeated window while not running is done once;
    // a failed one is not remembered and leaves the base position as it was.
    HRESULT UpdateCurrentPosition(BOOL bFlush) override;
    HRESULT FindAndSeekToStartOffset();
    // Narrows [low, high] to [lowLimit, highLimit] and, for a time seek, to
    // what the byte-to-time conversion says of the two ends.
    void IntersectRange(LONGLONG startTime, LONGLONG startOffset, StreamPos* low, StreamPos* high,
                        const StreamPos* lowLimit, const StreamPos* highLimit);
    // The position from which every pin has data at or before in->pts: the
    // main video pin's key frame at or before in, within [low, high].
    HRESULT FindKeyFrameStartPos(MpegStreamReader* reader, BYTE* buffer, LONG size, const StreamPos* in,
                                 const StreamPos* low, const StreamPos* high, StreamPos* out);
    // The first position after which no pin has a timestamp below stopPTS;
    // follows the span across a timestamp jump.
    HRESULT FindStopPos(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG startPTS, LONGLONG stopPTS,
                        LONGLONG available, StreamPos* low, StreamPos* high, StreamPos* stopFound);
    // Stores pos and makes it the main pin's last delivered position.
    // E_UNEXPECTED without pins.
    HRESULT SetLastDeliveredPos(StreamPos pos);
    StreamPos GetDmxLastDeliveredPos();
    // Moves *offset back over count + 1 timestamps of the main video pin.
    HRESULT AdjustOffset(LONGLONG* offset, int count);
    // TRUE while a repositioning runs (the pins read it).
    BOOL IsSeeking() const { return m_bSeeking; }

    // Stream discovery at open.
    //
    // Resets what one input taught the demultiplexer; desiredPTS is the
    // stream time (90 kHz) at which the next base is anchored.
    void InitDemux(LONGLONG desiredPTS);
    // Detects the file type and reads until every important pin knows its
    // format: S_OK, VFW_E_INVALID_FILE_FORMAT, a reader failure, S_FALSE (an
    // elementary file that ends first) or 2 (a growing input).
    HRESULT ReadAndParseHeader(MpegStreamReader* reader);
    // 1 when the first important pin of unknown format has been given its
    // limit of bytes (or there is none), else 0.
    int IsHeaderReadComplete(LONGLONG position);
    // IPinDirectory
    HRESULT SetStream(LONG pid, int kind, int streamType) override;
    BOOL IsDiscoveringStreams() override;
    // Pins whose format stays unknown after a flush of their PES buffer are
    // removed; VFW_E_INVALID_FILE_FORMAT when none is left.
    HRESULT RemoveEmptyPins();
    // The video pin with the largest last position to index 0, the audio one
    // after it.
    void SortPins();
    // Elementary files: every pin's positions from zero. Multiplexed files:
    // every parser's discard flag from its pin. The open is single-threaded:
    // no lock is taken.
    void ResetElementaryPins();
    void UpdateDiscardFlags();
    // Every pin's PES buffer emptied, unparsed (the open's bookkeeping).
    void ClearPESBuffers();
    // Tells the first video pin's parser whether the stream begins with a
    // key picture: its first I frame is looked up from the start and its
    // first packet asked. S_OK past the checks; E_POINTER without a parser,
    // VFW_E_NO_ALLOCATOR without a reader.
    HRESULT CheckFirstKeyFrame();
    // Waits while every selected pin that has not ended is full. Pins deliver
    // straight through their queues, so there is always room: returns at once.
    void WaitForPinsToDrain();
    // MPEG audio files: the ID3v1 tag in the last 128 bytes ends the data
    // (m_nMediaDataEnd) and goes to the first pin's parser unless it already
    // holds a tag.
    void ReadID3v1Tag(MpegStreamReader* reader);
    // The ID3 tag store of an MPEG audio file: the first pin's MPEG audio
    // parser; null for other inputs. The caller holds the pin-array lock.
    CID3TagParser* GetID3TagStore();
    // The parser of the record's pin (every pin without a record) is reset.
    void ResetParsers(const PacketInfo* info, int kind);
    void SetParsingHeader(BOOL b) { m_bParsingHeader = b; }
    BOOL IsParsingHeader() const { return m_bParsingHeader; }
    int GetFileType() const { return m_nFileType; }
    // The file type, also for packet parsing.
    void SetFileType(int fileType);

    // The receive road. Receive takes one unit of input: 0, 3, 4 or a failure.
    int Receive(const BYTE* data, LONG length);
    // IPacketProcessor: 0, 2, 3, 5 or a failure.
    int ProcessPacketInfo(PacketInfo* info) override;
    // The packet buffer.
    HRESULT AppendPacketData(const BYTE* data, LONG length);
    void ResetPacketBuffer() override;
    void ResetHighestPTS() override;
    void ResetSectionBuffers() override;
    LONG GetBufferedCount() const { return PacketBytesUsed() - m_nPacketCursor; }
    // The bytes the packet walk reads: the packet buffer, or while a unit is
    // walked where it lies, that unit.
    const BYTE* PacketBytes() const { return m_pInPlace ? m_pInPlace : m_PacketBuffer.m_pData; }
    LONG PacketBytesUsed() const { return m_pInPlace ? m_nInPlaceLength : m_PacketBuffer.m_nUsed; }
    // Walks the packets of the bytes from m_nPacketCursor on: 0 when more
    // data is needed, DMX_STOP, or a failure.
    int ReceivePackets();
    // The input offset of the first unconsumed byte: the pull loop's position
    // less the buffered bytes; 0 without a pull loop.
    LONGLONG GetBufferFileOffset();
    LONGLONG GetHighestPTS() const { return m_nHighestPTS; }
    // The pull loop's position in bytes, told by the pull loop before each
    // unit is received.
    void SetReceivePosition(LONGLONG pos) { m_nReceivePos = pos; }
    // The demultiplexer's own pull loop (made by the constructor, released by
    // the destructor); borrowed.
    CPullMFPin* GetPullPin() { return m_pPullPin; }

    // The program tables of program streams: 0, 2, 3 or a failure.
    int ProcessSystemHeader(const PacketInfo* info);
    int ProcessProgramMap(const PacketInfo* info);
    // 1 when the pins no longer match the map and a stream is selected (a
    // rebuild is needed), else 0 (the map is kept, or the demultiplexer has
    // restarted).
    int ProgramDataHasChanged(const BYTE* data, LONG count);
    // 0 the pins match the map, 1 they do not, 2 the map is short.
    int UpdatePinsFromProgramMap(const BYTE* data, LONG bits);
    HRESULT SetProgramData(const BYTE* data, LONG count);
    LONG GetSystemHeaderBound(int index) const { return index >= 0 && index < 8 ? m_nSystemHeaderBounds[index] : -1; }
    LONG GetProgramDataLength() const { return m_ProgramData.m_nUsed; }
    // The stream-information table: takes over the parser's entries, merges
    // entries of the same ES_ID, hands each pin its entry and removes the
    // pins of streams the table does not list.
    void ProcessStreamInfo(CParseDescriptors* parser);
    // MPEG-4 descriptors for entries already in the table (matched by ES_ID).
    void UpdateStreamInfo(CParseDescriptors* parser);
    LONG GetStreamInfoCount();
    // A copy of entry index (the caller frees its blocks with FreeESEntry).
    HRESULT GetStreamInfo(LONG index, ESEntry* copy);
    // The automation member of the same name stays visible beside it.
    using CMpg2TSDmxAutomation::GetStreamInfo;

    // Timestamp searches. They read through the reader given (the caller
    // holds the reader lock shared) in steps of size bytes into buffer, and
    // collect for each pin of the search array the first timestamped packet
    // they meet.
    //
    // One entry per pin with a media stream (every pin while the header is
    // read), except exclude. remaining is 1 with bFirstOnly (the first
    // timestamp of any pin ends a scan). S_OK; S_FALSE without a pin;
    // E_OUTOFMEMORY.
    HRESULT AllocPTSSearchArray(PTSSearchArray* array, BOOL bFirstOnly, IDmxOutputPin* exclude);
    // bAllPins: every pin is wanted (video entries then examine 5 timestamps
    // at the end of the input).
    void FillPTSSearchEntry(PTSSearchEntry* entry, IDmxOutputPin* pin, BOOL bAllPins, BOOL bExcluded);
    // Counts off the entries whose pin already has a last position before pos.
    void DiscountKnownPins(PTSSearchArray* array, const StreamPos& pos);
    // Clears the last delivered position of every pin.
    void ForgetDeliveredPositions();
    // Forward scan from offset up to limit->offset: S_OK when remaining
    // reached 0; 3 when the range or the data ended first (entries still open
    // are closed with {limit->pts, offset}); a read failure or a negative
    // parse result.
    HRESULT GetNextPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, const StreamPos* limit,
                        PTSSearchArray* array);
    // Backward scan in windows of size bytes below offset, at most 512 KiB:
    // S_OK when remaining reached 0 with a timestamp found (3 without);
    // S_FALSE at the lower bound or the end of the data; other failures.
    HRESULT GetPrevPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, PTSSearchArray* array);
    // GetNextPTS, GetPrevPTS and GetPos hand the latest position they found
    // to CheckIfLastPTSShouldBeUpdated, which takes the base-position lock:
    // their callers must not hold the pin-array lock (GetPos takes the
    // reader lock itself and releases it first).
    //
    // The first timestamp of any pin at or after offset (S_FALSE: none).
    HRESULT GetNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, const StreamPos* limit,
                       StreamPos* out);
    // The timestamp found by the backward scan below offset (S_FALSE: none).
    HRESULT GetPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, StreamPos* out);
    // One-pin scans.
    HRESULT GetNextPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, LONGLONG offset,
                             const StreamPos* limit, StreamPos* out);
    HRESULT GetPrevPTSForPin(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, LONGLONG offset,
                             StreamPos* out);
    // The position of an offset, from 512 KiB after it or else before it;
    // takes the reader lock itself. S_OK, E_FAIL when nothing was found,
    // VFW_E_NO_ALLOCATOR without a reader.
    HRESULT GetPos(LONGLONG offset, StreamPos* out);
    // The last position at or before targetPTS between *low and *high
    // (interpolation by timestamp, then bisection); low and high become the
    // final bracket. S_OK; S_FALSE when no timestamp follows low.
    HRESULT GetPrevOffsetBinarySearch(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG targetPTS,
                                      StreamPos* low, StreamPos* high, StreamPos* out);
    // Key-frame walks from pos over the pin's packets: pos becomes the next
    // (at or after) or the previous (at or before) key frame of the pin.
    // S_OK when one was found, S_FALSE when the walk ended without one.
    HRESULT GetNextIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, StreamPos* pos);
    HRESULT GetPrevIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, StreamPos* pos);
    // Where the timestamps jump between before and after, whose timestamps
    // do not continue: the last position before the jump and the first after
    // it. S_OK; 2 when after has no timestamp.
    HRESULT FindDiscontinuityPTS(MpegStreamReader* reader, const StreamPos* before, const StreamPos* after,
                                 StreamPos* outBefore, StreamPos* outAfter);
    // The one-pin searches (CMpg2TSDmxPinSearch.cpp).
    //
    // The key-frame walks through a buffer of their own of 1880 bytes (for
    // elementary files the backward one answers from the sync points).
    HRESULT GetNextIOffset(MpegStreamReader* reader, IDmxOutputPin* pin, StreamPos* pos);
    HRESULT GetPrevIOffset(MpegStreamReader* reader, IDmxOutputPin* pin, StreamPos* pos);
    // The pin's last timestamped position at or before targetPTS between
    // *low and *high, by bisection over the pin's timestamps: S_OK (the first
    // one after low when the target lies before it); S_FALSE (*out = *low)
    // when the pin has no timestamp after low; a failure.
    HRESULT BisectPinPTS(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, LONGLONG targetPTS,
                         const StreamPos* low, const StreamPos* high, StreamPos* out);
    // BisectPinPTS, then the key-frame walk forward (the pin's key frame at
    // or after that position) or backward (at or before it); the walk's
    // answer.
    HRESULT FindNextIOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                  LONGLONG targetPTS, const StreamPos* low, const StreamPos* high, StreamPos* out);
    HRESULT FindPrevIOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                                  LONGLONG targetPTS, const StreamPos* low, const StreamPos* high, StreamPos* out);
    // The same through a buffer of their own of 1880 bytes: the backward one,
    // and the pin's key frame whose timestamp lies nearest the target of
    // those found both ways (S_FALSE when neither walk finds one).
    HRESULT FindPrevIOffsetBisect2(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG targetPTS,
                                   const StreamPos* low, const StreamPos* high, StreamPos* out);
    HRESULT FindPTSOffsetBisect(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG targetPTS, const StreamPos* low,
                                const StreamPos* high, StreamPos* out);
    // Steps over the PES packet whose start code begins at packet (avail
    // bytes held from there, at packetOffset in the input) by its length
    // field: the packet's size; 0 when the bytes held do not cover it, with
    // *resume where reading goes on (the packet's end, or its start when not
    // even its length field is held).
    static LONG SkipPESPacket(const BYTE* packet, LONG avail, LONGLONG packetOffset, LONGLONG* resume);
    // IDmxTimelineHooks: releases the end-of-input refresh state.
    void FreePTSSearchArrays() override;

    // Stream extent and duration.
    //
    // The first timestamped position from the start of the stream data.
    // S_FALSE (first->pts INVALIDPTS) for an input below 8192 bytes or
    // without a timestamp.
    HRESULT GetStreamFirstPTS(MpegStreamReader* reader, StreamPos* first, BOOL bFirstOnly);
    // The last timestamped position; falls back to the largest position the
    // pins reached and then to the stream base, so that it is set whenever
    // the base is.
    HRESULT GetStreamLastPTS(MpegStreamReader* reader, StreamPos* last, BOOL bFirstOnly, IDmxOutputPin* pin);
    // The backward walk from the available end. S_OK when every entry closed.
    HRESULT GetLastPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size, PTSSearchArray* array);
    // IDmxTimelineHooks
    void GetDmxMaxPTS(StreamPos* maxPos, int* count) override;
    HRESULT UpdateDuration2() override;
    // UpdateDuration2 after raising the last position to the pins' current
    // ones (the reporting paths).
    HRESULT UpdateDuration2FromPins();
    // UpdateDuration2FromPins, then the current duration and last position
    // become the reported ones (GetDuration, GetStopPosition).
    void RefreshReportedDuration();
    void GetMaxFrameDuration();
    LONGLONG GetMaxFrameDurationValue() const { return m_nMaxFrameDuration.load(); }
    // Raises the known end of the input to pos when it lies after it.
    void CheckIfLastPTSShouldBeUpdated(const StreamPos* pos);
    // MPEG audio files: the bit rate over the duration to the first pin.
    void UpdateBitrate(MpegStreamReader* reader);
    HRESULT GetAvailableLength(LONGLONG* available);

    // Byte and time conversion.
    //
    // IDmxTimelineHooks: S_OK, or S_FALSE when the position came from a scan
    // of the input.
    HRESULT ConvertTimeToPos(LONGLONG time, StreamPos* pos) override;
    // The stream time of a position through the interval list.
    void ByteToTime3(const StreamPos* pos, LONGLONG* time);
    // The stream time of a byte offset (0 for offset 0), through a cache of
    // the last conversions; with bNearOk, within a second after a cache miss
    // an offset within 1 MiB of a cached one reuses its time. S_OK.
    HRESULT ByteToTime(LONGLONG offset, LONGLONG* time, BOOL bNearOk) override;
    // The byte offset of a stream time: the interval list's estimate refined
    // by the pins' sync points. E_INVALIDARG for a negative time.
    HRESULT TimeToByte(LONGLONG time, LONGLONG* offset) override;
    // The pins' sync points around pos: A the latest at or before it (at
    // least the stream base), B the earliest at or after it (at most
    // {MAX_INT64, available}).
    void GetSyncPointRange(const StreamPos* pos, LONGLONG available, StreamPos* A, StreamPos* B);

    // The open's time-base bookkeeping after the header read: the stream
    // base, the first and the last position, the interval list (with the
    // jump of an input whose timestamps fall back), the duration and the
    // playback window. A failure of the last-timestamp search is returned.
    HRESULT CompleteConnect();

    HRESULT GetAbortError() const { return m_hrAbortError; }
    HRESULT GetDownStreamError() const { return m_hrDownStreamError; }
    HANDLE GetStateEvent() const { return m_evState; }

protected:
    LONG m_nFlags;  // DemuxFlagConstants
    LONGLONG m_nDataStartOffset;

    CCounter m_DurationThreadLock;                  // guards m_pDurationThread
    CAMThread* m_pDurationThread;                   // null when none
    CCritSec m_csDurationInterval;                  // guards m_nDurationCheckInterval
    LONG m_nDurationCheckInterval;                  // ms
    volatile DWORD m_nLastFirstCheckTick;           // tick of the last change of the first position
    volatile DWORD m_nNextTimeStarvationIsAllowed;  // no starvation notice before this tick
    // The pending jump to live (AutoLive lock): bytes, INVALIDPTS for none.
    LONGLONG m_nLiveTargetOffset;

    CCritSec m_csPinsStreaming;
    LONG m_nPinsStreaming;              // pins of this pass that have not ended
    CAMEvent m_evState;                 // auto reset: a pin delivered or ended
    std::atomic<LONG> m_nStateWaiters;  // state queries that may wait for m_evState
    DWORD m_dwStartTick;                // tick count of the last start
    HRESULT m_hrDownStreamError;
    HRESULT m_hrAbortError;

    // The time base. The base-position lock guards the fields up to
    // m_bSkipLiveCheck (lock order: after the reader lock, before the
    // pin-array lock).
    CCritSec m_csBasePos;
    BOOL m_bProtectBasePos;        // SetBasePos and ResetBasePTS change nothing
    StreamPos m_nStreamBasePos;    // where stream time 0 lies
    StreamPos m_nOldBasePTS;       // the base saved by an input discontinuity
    StreamPos m_nBasePos;          // samples after the last repositioning are timed from here
    StreamPos m_nStreamFirstPos;   // first timestamped position of the input
    StreamPos m_nStreamLastPos;    // last timestamped position of the input
    StreamPos m_nReportedLastPos;  // m_nStreamLastPos when last reported
    LONGLONG m_nDesiredStreamPTS;  // 90 kHz
    LONG m_nResyncCount;           // pins still to report after a discontinuity
    BOOL m_bSkipLiveCheck;         // the next live check skips once
    CPTSIntervalList m_IntervalList;

    // The repositioning.
    struct LastSeek
    {
        BOOL bValid;
        LONGLONG tStart;
        LONGLONG tStop;
        double dRate;
    };
    LastSeek m_lastSeek;  // the last window sought while not running
    volatile BOOL m_bSeeking;
    CCritSec m_csLastDelivered;  // guards m_lastDeliveredPos
    StreamPos m_lastDeliveredPos;

    // Stream discovery and the receive road.
    CMpegPacketParser m_PacketParser;
    BOOL m_bParsingHeader;          // the open is reading the header
    LONG m_nSystemHeaderBounds[8];  // rate_bound ... packet_rate_restriction_flag, -1 until read
    DWORD m_nProgramInfoLength;
    CBuffer m_ProgramData;   // the last program stream map's entries and CRC
    CBuffer m_PacketBuffer;  // bytes from m_nPacketCursor on are unconsumed
    LONG m_nPacketCursor;
    // A unit walked where it lies, when nothing was buffered before it: its
    // unconsumed rest goes into the packet buffer after the walk.
    const BYTE* m_pInPlace;
    LONG m_nInPlaceLength;
    LONGLONG m_nHighestPTS;
    LONGLONG m_nReceivePos;    // byte position after the unit being received
    LONGLONG m_nMediaDataEnd;  // where an elementary file's data ends (a trailing tag follows); unset: its end
    CCritSec m_csStreamInfo;   // guards the table; taken after the pin-array lock
    ESEntry* m_pStreamInfo;
    LONG m_nStreamInfoCount;
    CPullMFPin* m_pPullPin;

    // Stream extent. The largest frame duration of all pins (100 ns), set at
    // open and read by the end-of-input walk on the duration thread.
    std::atomic<LONGLONG> m_nMaxFrameDuration;
    // The last-position lock: the end-of-input refresh state below. The end
    // refresh holds it across its scan (under the reader lock and shared
    // holds of the pin-array lock) but takes the base-position lock only
    // after leaving it; nothing else is taken while it is held.
    // m_nStreamLastPos itself is written under the base-position lock.
    CCritSec m_csLastPos;
    PTSSearchArray m_LastPTSSearch;
    BOOL m_bLastPTSSearchAllocated;
    LONGLONG m_nLastAvailableData;  // available length at the last successful refresh
    LONGLONG m_nLastScanWindow;     // bytes; 10000 after a reset
    LONGLONG m_nMinScanWindow;
    LONGLONG m_nLastFoundOffset;
    LONGLONG m_nLastOffsetChecked;  // the input has been examined up to here
    BYTE* m_pScanBuffer;            // the refresh's scan buffer (new[])
    LONG m_nScanBufferSize;

    // Where the receive loop met a timestamp jump, for the interval list
    // (unset outside an input discontinuity).
    StreamPos m_jumpPos = {INVALIDPTS, INVALIDPTS};
    // Byte and time conversion: the last conversions and the tick count of
    // the last cache miss, under their own lock.
    CCritSec m_csByteToTime;
    CByteToTimeCache m_ByteToTimeCache;
    DWORD m_nLastByteToTimeMiss;

private:
    struct TimelineBorder;
    struct TimelineMap;
    HRESULT ProbeTimeline(TimelineMap* map, LONGLONG offset, LONGLONG end, StreamPos* out);
    static BOOL LooksContinuous(const TimelineMap* map, const StreamPos& a, const StreamPos& b);
    template <typename F> HRESULT WalkTimestamps(TimelineMap* map, LONGLONG from, LONGLONG to, F callback);
    HRESULT FindTimelineBorder(TimelineMap* map, const StreamPos& a, const StreamPos& b, TimelineBorder* border);
    HRESULT MapTimelineStretch(TimelineMap* map, const StreamPos& a, const StreamPos& b);
    HRESULT FindTimelineStart(TimelineMap* map, StreamPos* start);
    HRESULT FindTimelineEnd(TimelineMap* map, const StreamPos& last, LONGLONG partStart, LONGLONG* reach);

    // The setters' common steps: the seek of the window they set, and the
    // wait for the live end.
    HRESULT RepositionForSetter();
    StreamPos WaitForLivePos();
    // The automation members read and report the demultiplexer's state.
    friend class CMpg2TSDmxAutomation;

    // Walks the program-stream packets of one buffer (got bytes read at
    // input offset base) for a scan: S_OK when remaining reached 0, 1 when
    // the buffer is done (*next: where the next read starts), 3 when the
    // data ended inside a packet, or a failure. An entry of a pin that is
    // neither video nor audio closes on a packet without PTS with noPTSPos.
    int WalkPSBuffer(MpegStreamReader* reader, const BYTE* buffer, LONG got, LONGLONG base, PTSSearchArray* array,
                     const StreamPos& noPTSPos, LONGLONG* next);
    // The key-frame test of one packet of pin found by a walk: KEYFRAME_YES
    // (accept), KEYFRAME_NO or a failure; *pts may move to a later timestamp.
    int TestKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, PacketInfo* info, const BYTE* packet, LONG held,
                     LONGLONG heldEnd, LONG packetLength, LONGLONG startPTS, BOOL bForward, LONGLONG* pts);
    // The backward key-frame walk takes candidate: where the pin cuts access
    // units it gets the key picture's own time (GetKeyPictureTime), else a
    // packet without a timestamp gets the pin's timestamp before it; a timed
    // position becomes a sync point of the pin. S_OK or a failure.
    HRESULT AcceptPrevKeyFrame(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size,
                               StreamPos candidate, StreamPos* pos);
    // Whether the pin's parser finds a sync point anywhere in the payload of
    // the packet at packetOffset (packetLength bytes, the first held of them
    // at packet; the rest is read). The pin marks such a packet's sample a
    // sync point and times it with the packet's timestamp, also when another
    // picture begins in the packet before the key picture. KEYFRAME_YES,
    // KEYFRAME_NO or a failure.
    int TestSyncPointInPacket(MpegStreamReader* reader, IDmxOutputPin* pin, const BYTE* packet, LONG held,
                              LONGLONG packetOffset, LONG packetLength);
    // The presentation time (33-bit PTS) of the first key picture that
    // begins in or after the pin's packet at offset, for parsers that split
    // their stream into access units, cut as the pin cuts them after a seek
    // to that packet: the timestamp of its packet when it is the first unit
    // to begin there, otherwise read from the first later picture of its
    // epoch that is. S_OK; S_FALSE when the stream does not tell; a failure.
    // The pin's parser is reset.
    HRESULT GetKeyPictureTime(MpegStreamReader* reader, IDmxOutputPin* pin, LONGLONG offset, LONGLONG* time);
    // GetNextPTS and GetPrevPTS over every pin (pin null, first timestamp
    // only) or one pin; *latest gets the found position after all others,
    // which the callers hand to CheckIfLastPTSShouldBeUpdated.
    HRESULT ScanNextPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, const StreamPos* limit,
                        IDmxOutputPin* pin, StreamPos* out, StreamPos* latest);
    HRESULT ScanPrevPTS(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, IDmxOutputPin* pin,
                        StreamPos* out, StreamPos* latest);
    // Extends each interval the header read learned to the last position
    // before the next one.
    void CloseIntervalGaps(MpegStreamReader* reader);
    // Extends the interval that holds pos's part of the input to pos.
    void ExtendIntervalTo(const StreamPos& pos);
    // A search array of the one pin.
    HRESULT AllocPinSearchArray(PTSSearchArray* array, IDmxOutputPin* pin);
    // The end of input walk over program-stream packs (see GetLastPTS).
    HRESULT GetLastPSPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size, PTSSearchArray* array);
    // Applies one timestamped (or not) packet to its entry during the
    // end-of-input walk; TRUE when remaining reached 0.
    BOOL ApplyLastPTSPacket(PTSSearchArray* array, PTSSearchEntry* entry, const PacketInfo& info, LONGLONG packetOffset,
                            LONGLONG* windowMinPTS);
    // The transport-stream branches of the searches (CMpg2TSDmxTsSearch.cpp).
    //
    // GetNextPTS2 from *pos, no read starting at or after limitOffset: S_OK
    // when remaining reached 0; 1 when the range or the data ended (*pos:
    // where the walk got to, *hrRead: the last read's result); a failure.
    int ScanTSForward(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG* pos, LONGLONG limitOffset,
                      PTSSearchArray* array, const StreamPos& noPTSPos, HRESULT* hrRead);
    // GetPrevPTS2 in windows of whole packets below offset, down to
    // lowerBound.
    HRESULT GetPrevTSPTS2(MpegStreamReader* reader, BYTE* buffer, LONG size, LONGLONG offset, LONGLONG lowerBound,
                          const StreamPos& noPTSPos, PTSSearchArray* array);
    HRESULT GetNextTSIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, StreamPos* pos);
    HRESULT GetPrevTSIOffsetFast(MpegStreamReader* reader, IDmxOutputPin* pin, BYTE* buffer, LONG size, StreamPos* pos);
    HRESULT GetLastTSPTS(MpegStreamReader* reader, LONGLONG available, BYTE* buffer, LONG size, PTSSearchArray* array);
    int ReadElementaryHeader(MpegStreamReader* reader, LONG chunk);
    int ReadMultiplexedHeader(MpegStreamReader* reader);
    int PassPinResult(IDmxOutputPin* pin, int r);
    int RemoveUnknownPins();

    CMpg2TSDmx(const CMpg2TSDmx&) = delete;
    CMpg2TSDmx& operator=(const CMpg2TSDmx&) = delete;
};
