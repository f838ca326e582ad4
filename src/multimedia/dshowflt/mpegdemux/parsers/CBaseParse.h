#pragma once
#include "CBuffer.h"
#include "FrameOrder.h"
#include "IParserHost.h"
#include "MediaType.h"
#include "ParserCodes.h"
#include "VideoStreamInfo.h"
#include <dvdmedia.h>
#include <mmreg.h>
#include <vfwmsgs.h>

class CID3TagParser;
struct ESEntry;
class CStartCodeIndex;

// The parser interface that an output pin drives, and what every parser
// shares. The parser object is itself the accumulation buffer: bytes kept
// from one Parse call to the next. The operations' results are ParseResult
// codes or HRESULT failures; PARSE_NEW_SUBSTREAM writes the substream to
// *substream, PARSE_OTHER_KIND writes the new kind into the pin.
class CBaseParse : public CBuffer
{
public:
    // Parse states.
    enum
    {
        StateSearch = 0,         // nothing known: look for the first header
        StateSearchKept = 1,     // as 0, with the start of a header kept
        StatePass = 2,           // format known: payloads pass unchanged
        StateReset = 3,          // after a reset: cut to the first frame boundary
        StateResetKept = 4,      // as 3, with a partial start code kept
        StateDiscontinuity = 5,  // after a discontinuity: drop until a key frame
        StateDiscontinuityKept = 6,
    };
    // Bits of the start-key-frame flags.
    enum
    {
        StartsWithKeyFrame = 16,
        StartsWithNonKeyFrame = 32,
    };

    explicit CBaseParse(IParserHost* pin);
    ~CBaseParse() override;

    // On entry *data / *length delimit the payload; on 0 they delimit the
    // bytes to deliver (later in the payload, or in the accumulation buffer),
    // valid until the next call. The pin sets *substream to -1.
    virtual int Parse(BYTE** data, LONG* length, LONG* substream) = 0;
    // Reads the sequence header at data: 0, 2, 7 or a failure.
    virtual int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) = 0;
    // RESET_RESYNC: states 2 and 3 become 3, others 0; RESET_NEW_PASS: any
    // state but 0 becomes 5; RESET_DISCONTINUITY: 0. Empties the accumulation
    // and frame-assembly buffers (their blocks kept).
    virtual HRESULT Reset(int kind);
    // The first picture of [begin, end): 1 key, 2 P (or before any sequence
    // header), 3 B or other, 4 S-VOP, 6 too little data, -1 no start code.
    virtual int IsKeyFrame(const BYTE* begin, const BYTE* end) = 0;
    virtual int IsKeyPicture(const BYTE* begin, const BYTE* end);
    // First call: keeps info and header and hands the native type to the pin;
    // later calls: CompareVideoInfo. 0, 5 or a failure.
    virtual int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) = 0;
    // The types the pin offers, in order of preference: index 0 the native
    // type, index 1 its alternative. S_OK, VFW_S_NO_MORE_ITEMS or a failure.
    virtual HRESULT GetMediaType(const MediaType* native, int index, MediaType* out);
    // The type under which the platform's decoders take the stream, which
    // the stream offers in front of GetMediaType's: the native type (for DVD
    // LPCM its PCM form), without fixed-size samples, every sample
    // independent where each frame decodes on its own (PCM, MPEG audio layers
    // I and II, AC-3). Parsers whose coding the decoders know under another
    // subtype build that one. S_OK, VFW_S_NO_MORE_ITEMS while the format is
    // not known, or a failure.
    virtual HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out);
    // m_bPesOutput = (the chosen major type is MEDIATYPE_MPEG2_PES).
    virtual HRESULT SetMediaType(const MediaType* chosen);
    // S_OK, VFW_E_INVALID_MEDIA_TYPE (major types differ) or E_FAIL. The
    // subtype of the decoders' type is accepted too.
    virtual HRESULT CheckMediaType(const MediaType* native, const MediaType* proposed);
    // A sequence header after the first: 0, 5 or a failure.
    virtual int CompareVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length);
    // 0 when the data holds a point decoding can start from; the base: 1.
    virtual int CheckSyncPoint(const BYTE* data, LONG length);
    // Keeps a copy of the entry's decoder-specific bytes. S_OK, 2 or a failure.
    virtual HRESULT SetFormatData(const ESEntry* entry);
    // One whole frame from the front of buffer: its size, duration (90 kHz)
    // and key flag, removed from the buffer; 0, or 2 when none is whole. The
    // base: E_NOTIMPL.
    virtual int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer);
    // The duration (90 kHz) of the payload just delivered; the base: 1.
    virtual int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream);
    // The whole frame (access unit) at the front of data, without taking it:
    // its size in bytes (bytes in front of it that begin no frame included),
    // duration (90 kHz) and key flag. 0; 2 while no frame is whole yet;
    // E_NOTIMPL for a parser that does not split its stream into frames (the
    // base).
    virtual int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key);
    // TRUE when MeasureNextFrame splits the stream: the pin then delivers one
    // access unit per sample.
    virtual BOOL SplitsFrames() const { return FALSE; }
    // Where the whole access unit at frame (as GetNextFrame cut it) stands in
    // presentation order; the pin calls it once per unit, in decode order, and
    // times the unit as FrameOrder.h describes. FRAME_ORDER_KNOWN, or
    // FRAME_ORDER_UNKNOWN (also for a null or empty frame); E_POINTER. The
    // base: FRAME_ORDER_UNKNOWN with no duration.
    virtual int GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out);

    // What the pin asks of the codings that have it; the defaults are the
    // answer of every other coding.
    //
    // Bytes in front of an elementary file's first frame (an ID3v2 tag, the
    // AMR magic); 0 for files that begin with a frame.
    virtual LONGLONG GetFileHeaderSize() const { return 0; }
    // TRUE while the payloads begin with a DVD substream header, which carries
    // the frame timing.
    virtual BOOL HasSubstreamHeader() const { return FALSE; }
    // The average bit rate the demultiplexer measured, for the formats built
    // from now on; codings whose formats do not carry one ignore it.
    virtual void SetBitrate(LONG bitsPerSecond) { (void)bitsPerSecond; }
    // The stream's ID3 tags; null for codings that carry none.
    virtual CID3TagParser* GetID3TagParser() { return nullptr; }

    // 100-ns frame duration, written by FillVideoInfoHeader2.
    LONGLONG GetAvgTimePerFrame() const { return m_rtFrameDuration; }
    DWORD GetStartKeyFrameFlags() const { return m_nFlags & (StartsWithKeyFrame | StartsWithNonKeyFrame); }
    void SetStartKeyFrameFlags(DWORD flags);
    BOOL GetDiscardFlag() const { return m_bDiscard; }
    void SetDiscardFlag(BOOL discard) { m_bDiscard = discard; }
    // Copies the 40-byte audio format block (WAVEFORMATEX and extension).
    void SetAudioFormat(const BYTE* block40);
    void SetByteSwap(BOOL swap) { m_bByteSwap = swap; }
    int GetState() const { return m_nState; }
    // The start codes of the data MeasureNextFrame is given, kept by whoever
    // holds that data so that each byte is scanned once (null: the parser
    // scans; ranges outside the indexed data are scanned anyway).
    void SetStartCodeIndex(CStartCodeIndex* index) { m_pCodes = index; }

    // ParseSequenceHeader; on 0 also hands back data and length.
    int TryParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length, const BYTE** headerOut,
                               LONG* lengthOut);
    // The video part of every native video type, from m_videoInfo; also sets
    // m_rtFrameDuration.
    void FillVideoInfoHeader2(VIDEOINFOHEADER2* out);

    // The first start code with that code byte: found, *data moves to its
    // prefix and the result is 0. Not found: a partial start code at the end
    // is kept in the accumulation buffer and the state becomes state (without
    // one the buffer is emptied and the state stays); result 2.
    int SeekStartCodeOf(BYTE** data, LONG* length, BYTE code, int state);
    // The same for a start code of any code byte.
    int SeekStartCode(BYTE** data, LONG* length, int state);

    static const int kAudioFormatSize = 40;

protected:
    // The state machine that the header-searching video parsers share: a
    // "kept" state first appends the payload to the bytes already kept, then
    // the search, the resynchronisation after a reset or after a
    // discontinuity runs on the whole; an unknown state answers
    // unknownResult.
    int ParseByState(BYTE** data, LONG* length, int unknownResult);
    virtual int ParseSearch(BYTE** data, LONG* length);
    // The search state as the parse finds it (not just left a kept state):
    // ParseSearch, unless a parser begins its stream differently there.
    virtual int ParseSearchEntered(BYTE** data, LONG* length);
    virtual int ParseAfterReset(BYTE** data, LONG* length);
    virtual int ParseAfterDiscontinuity(BYTE** data, LONG* length);
    // Appends the payload to the accumulation buffer and hands the whole
    // buffer back through the same parameters: 0, or the failure.
    int AppendPayload(BYTE** data, LONG* length);
    // Keeps the bytes from tail to end in the accumulation buffer (tail may lie
    // in it) and moves to state; without bytes the buffer is emptied and the
    // state stays. 2, or a failure.
    int KeepTail(const BYTE* tail, LONG length, int state);
    // The GetDuration of the parsers that split frames: appends data to
    // m_frameBuffer and sums the durations of the whole frames GetNextFrame
    // takes from it; an unfinished frame stays for the next call. 0 or a
    // failure.
    int SumFrameDurations(LONGLONG* duration, const BYTE* data, LONG length);
    // GetNextFrame by MeasureNextFrame: the frame measured is taken from the
    // front of buffer.
    int TakeMeasuredFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer);
    // The end of a video MeasureNextFrame: the frame from data up to cut,
    // one frame period long. 0, or 2 when nothing lies before cut.
    int EndMeasuredFrame(const BYTE* data, const BYTE* cut, bool isKey, LONG* size, LONG* duration, BOOL* key) const;
    // FindStartCode over [from, end), through the start-code index when one
    // is set.
    const BYTE* FindCode(const BYTE* from, const BYTE* end) const;

    IParserHost* m_pPin;
    int m_nState;
    VideoStreamInfo m_videoInfo;
    LONGLONG m_rtFrameDuration;
    CBuffer m_seqHeader;
    BOOL m_bDiscard;
    CBuffer m_frameBuffer;
    DWORD m_nFlags;
    BYTE* m_pFormatData;
    LONG m_nFormatDataLen;
    BOOL m_bPesOutput;
    BOOL m_bByteSwap;
    BYTE m_audioFormat[kAudioFormatSize];
    CStartCodeIndex* m_pCodes;
};

// wFormatTag, nChannels, nSamplesPerSec and wBitsPerSample are equal.
bool IsSameWaveFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b);
// The wave format tag of the AMR parser's format block.
const WORD WAVE_FORMAT_AMR_NB_TAG = 0x7A22;
// 90 kHz ticks of one frame of an audio format (MPEG audio, AAC, AC-3, AMR);
// 0 for PCM, unknown formats or no format.
LONGLONG AudioFrameTicks(const WAVEFORMATEX* wf);

// The FORMAT_VideoInfo alternative of a FORMAT_VideoInfo2 or FORMAT_MPEG2Video
// video type. VFW_E_INVALID_MEDIA_TYPE when the block is too short for its
// type; E_OUTOFMEMORY.
HRESULT VideoInfo2MediaTypeToVideoInfo(const MediaType* in, MediaType* out);
