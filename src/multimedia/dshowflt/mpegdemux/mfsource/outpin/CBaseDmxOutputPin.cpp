/*
 * Keeps the state of one demultiplexed stream: its identity, the parser for its current kind, its
 * positions, and the output queue and sample sink behind it. CreateParser has to supply a parser
 * before StartStreaming can succeed; ChangeStreamType and SetStreamInfo may later ask
 * ReplaceParser for another one. Positions pair a PTS with a byte offset, and kUnsetPos or
 * INVALIDPTS marks what is unknown. At a restart or a jump, an ordinary stream forgets its
 * expected positions, while an elementary file keeps them or counts on from a given start.
 */
#include "CBaseDmxOutputPin.h"
#include "CSampleBufferPool.h"
#include "OutputPinShared.h"
#include "PTSIntervalHelpers.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "CMyOutputQueue.h"
#include "CParseDescriptors.h"
#include "FileDetection.h"
#include "MpegStreamReader.h"
#include "ParserFactory.h"
#include "Private1Substream.h"
#include "SharedExclusiveGuard.h"
#include "StreamKindMapping.h"
#include "Trace.h"
#include "TraceText.h"

#include <mfapi.h>
#include <mferror.h>
#include <uuids.h>
#include <stdio.h>
#include <string.h>

namespace {
// One setting for all pins: CreateParser calls it when it is set and falls back to
// CreateParserForKind when it is null.
CBaseDmxOutputPin::ParserCreator g_pParserCreator = nullptr;
}  // namespace

void CBaseDmxOutputPin::SetParserCreator(ParserCreator creator)
{
    g_pParserCreator = creator;
}

CBaseDmxOutputPin::CBaseDmxOutputPin(CMpg2TSDmx* dmx, int index)
      : m_pendingPos(kUnsetPos), m_startPos(kUnsetPos), m_nextExpectedPos(kUnsetPos), m_nLastDuration(0),
        m_prevExpectedPos(kUnsetPos), m_bUpdateNextExpectedPos(TRUE), m_bHaveTimestamp(FALSE), m_nPendingDuration(0),
        m_nPID(-1), m_nSubStreamID(-1), m_nStreamKind(-1), m_nCurrentKind(-1), m_nStreamType(-1),
        m_nHeaderMode(HEADER_NONE), m_nFileType(-1), m_pOutputQueue(nullptr), m_streamEndPos(kUnsetPos),
        m_nStreamTotal(0), m_nStreamAvailable(0), m_lastDeliveredPos(kUnsetPos), m_tLastDelivered(0),
        m_bImportant(TRUE), m_nSampleCount(0), m_pDmx(dmx), m_pStream(nullptr), m_nPinIndex(index), m_dRate(1.0),
        m_cRef(1), m_pParser(nullptr), m_bDiscontinuity(TRUE), m_nContinuityCounter(0xFF), m_discontinuityPos({0, 0}),
        m_firstPos(kUnsetPos), m_bFormatKnown(FALSE), m_bEndOfStream(FALSE), m_bDropNextPES(FALSE),
        m_nLastSyncTime(INVALIDPTS), m_pSample(nullptr), m_lastSeenPos(kUnsetPos), m_lastMaxPos(kUnsetPos),
        m_bTimestampApplied(FALSE), m_nMinFrameDuration(0), m_bGettingBuffer(FALSE), m_bActive(FALSE),
        m_bDelivering(FALSE), m_bSkipFirstAudio(TRUE), m_bPesOutput(FALSE), m_pSuspendedHead(nullptr),
        m_pSuspendedTail(nullptr), m_nSuspended(0), m_hrDownStreamError(S_OK), m_hrAbortError(S_OK),
        m_nNextUnitPTS(INVALIDPTS), m_nUnitKey(-1), m_nHeld(0), m_pBufferPool(nullptr), m_pUnitView(nullptr),
        m_pUnitData(nullptr), m_nUnitSize(0)
{
    m_szName[0] = 0;
    memset(m_audioFormat, 0, sizeof(m_audioFormat));
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    // Zeroed so that the first SetStreamInfo, or the destructor, does not pass stray pointers to
    // FreeESEntry.
    memset(&m_esInfo, 0, sizeof(m_esInfo));
    TracePrintf("\nCBaseDmxOutputPin::SetStreamDuration(lastPTS=%s, lastOff=%s, total=%s, available=%s)",
                Int64Text(m_streamEndPos.pts), Int64Text(m_streamEndPos.offset), Int64Text(m_nStreamTotal),
                Int64Text(m_nStreamAvailable));
}

CBaseDmxOutputPin::~CBaseDmxOutputPin()
{
    delete m_pOutputQueue;
    // The parser was created with this pin as its host, so it goes while the pin's members still
    // exist.
    delete m_pParser;
    FreeESEntry(&m_esInfo);
    FreeSampleList(DetachSuspended(nullptr));
    ReleaseSample();
    m_syncPoints.EraseBelow(nullptr);
    if (m_pBufferPool)
        m_pBufferPool->Release();
}

// Offers no interface, IUnknown included; the output pointer is still nulled so that a caller
// never keeps a stale one.
STDMETHODIMP CBaseDmxOutputPin::QueryInterface(REFIID, void** ppv)
{
    if (ppv)
        *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CBaseDmxOutputPin::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) CBaseDmxOutputPin::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return n;
}

// Builds the label used in the traces, from the PID and the substream in hexadecimal. PID 0x100
// alone gives "100" and four spaces, with substream 0x80 it gives "100(80)"; the spaces keep both
// forms equally wide.
void CBaseDmxOutputPin::UpdateName()
{
    if (m_nSubStreamID == -1)
        snprintf(m_szName, sizeof(m_szName), "%03X    ", static_cast<unsigned>(m_nPID) & 0xFFFFFFFF);
    else
        snprintf(m_szName, sizeof(m_szName), "%03X(%02X)", static_cast<unsigned>(m_nPID),
                 static_cast<unsigned>(m_nSubStreamID));
}

HRESULT CBaseDmxOutputPin::CreateParser(int pid, int kind, int streamType, int fileType)
{
    m_nPID = pid;
    UpdateName();
    m_nStreamKind = m_nCurrentKind = kind;
    m_nStreamType = streamType;
    m_nFileType = fileType;
    m_nHeaderMode = (fileType == FILETYPE_TS192 || fileType == FILETYPE_TS188) ? HEADER_TRANSPORT
                    : fileType == FILETYPE_PROGRAM                             ? HEADER_PROGRAM
                                                                               : HEADER_NONE;
    // A kind outside -1 to 25 is not an error, but it creates no parser. S_OK therefore does not
    // prove that m_pParser is set, which is why the other methods test it.
    if (kind < -1 || kind > 25)
        return S_OK;
    CBaseParse* parser = nullptr;
    HRESULT hr = g_pParserCreator ? g_pParserCreator(kind, fileType, this, &parser)
                                  : CreateParserForKind(kind, fileType, this, &parser);
    m_pParser = parser;
    return hr;
}

HRESULT CBaseDmxOutputPin::SetSubStreamID(LONG id)
{
    m_nSubStreamID = id;
    UpdateName();
    return S_OK;
}

HRESULT CBaseDmxOutputPin::SetStream(IPinSampleSink* stream)
{
    // Stored without taking a reference, so the stream has to outlive its use here or be replaced
    // by null, which IsStreamSelected accepts.
    m_pStream = stream;
    return S_OK;
}

void CBaseDmxOutputPin::SetStreamDuration(LONGLONG lastPTS, LONGLONG lastOffset, LONGLONG total, LONGLONG available)
{
    TracePrintf("\nCBaseDmxOutputPin::SetStreamDuration(lastPTS=%s, lastOff=%s, total=%s, available=%s)",
                Int64Text(lastPTS), Int64Text(lastOffset), Int64Text(total), Int64Text(available));
    // The last PTS is taken over only when the whole stream is available. With total 1000 and
    // available 400 the end becomes {INVALIDPTS, 1000}: the offset is known, the time is not.
    if (total == available)
        m_streamEndPos = {lastPTS, lastOffset};
    else
        m_streamEndPos = {INVALIDPTS, total};
    m_nStreamTotal = total;
    m_nStreamAvailable = available;
}

void CBaseDmxOutputPin::put_IsImportant(BOOL important)
{
    m_bImportant = important;
    TracePrintf("\n%s: put_IsImportant(%s)", m_szName, important ? "TRUE" : "FALSE");
}

int CBaseDmxOutputPin::ChangeStreamType(int kind, int streamType)
{
    if (kind == m_nCurrentKind)
        return 0;
    m_nStreamType = streamType;
    // m_nStreamKind is left alone here: Matches and HasSubstreams go by that original kind, while
    // GetMediaClass follows the current one.
    m_nCurrentKind = kind;
    BYTE* data = nullptr;
    LONG length = 0;
    // The bytes the old parser still holds are passed on to ReplaceParser. The pointer leads into
    // that parser's own buffer, not to a copy, so it is good only as long as the buffer is.
    if (m_pParser && m_pParser->m_nUsed > 0) {
        data = m_pParser->m_pData;
        length = m_pParser->m_nUsed;
    }
    LONG substream = -1;
    return ReplaceParser(&data, &length, &substream);
}

int CBaseDmxOutputPin::GetMediaClass()
{
    // The range tests rely on the order of the kind enumeration: a new video or audio kind has to
    // lie between the ends named here, or the pin falls into another class and IsDeliveringPin may
    // answer FALSE.
    if (m_nCurrentKind >= VIDEO_MPEG2 && m_nCurrentKind <= VIDEO_MPEG2_IPMP)
        return PIN_CLASS_VIDEO;
    if (m_nCurrentKind >= AUDIO_MPEG1 && m_nCurrentKind <= AUDIO_LPCM_WITH_HEADER)
        return PIN_CLASS_AUDIO;
    if (m_nCurrentKind == PRIVATE_1)
        return PIN_CLASS_DATA;
    return PIN_CLASS_OTHER;
}

BOOL CBaseDmxOutputPin::HasSubstreams()
{
    return m_nStreamKind == AUDIO_AC3_WITH_HEADER || m_nStreamKind == AUDIO_LPCM_WITH_HEADER ||
           m_nStreamKind == PRIVATE_1;
}

// Reads the SL packet header in front of the payload and advances data, bits and bitOffset through
// ParseSLPacketHeader. Without an SL configuration it answers 0 and consumes nothing, so callers
// can use it for every stream.
int CBaseDmxOutputPin::ParseSLHeader(const BYTE** data, LONG* bits, LONG* bitOffset, PacketInfo* info)
{
    // Held for the whole parse, because SetStreamInfo frees and replaces the configuration under
    // the same lock.
    CAutoLock lock(&m_csESInfo);
    if (!m_esInfo.pSLConfig)
        return 0;
    const LONG bitsBefore = *bits;
    int r = ParseSLPacketHeader(m_esInfo.pSLConfig, data, bits, bitOffset, &info->SLPacketHeader);
    if (r != 0)
        return r;
    // The header's length is what the parse took off the bit count: 800 bits before and 760 after
    // make 5 bytes.
    info->SLHeaderLength = static_cast<DWORD>((bitsBefore - *bits) / 8);
    // A PTS already in info wins. Only without one are the SL time stamps used, composition time
    // as PTS and decoding time as DTS; with both present the flags become PTS_FLAG | 1.
    if (!HasPTS(*info)) {
        const SLPacketHeaderRecord& sl = info->SLPacketHeader;
        info->PTS_DTS_flags = 0;
        if (sl.compositionTimeStampFlag) {
            info->PTS_DTS_flags = PTS_FLAG;
            info->PTS = static_cast<LONGLONG>(sl.compositionTimeStamp);
        }
        if (sl.decodingTimeStampFlag) {
            info->PTS_DTS_flags |= 1;
            info->DTS = static_cast<LONGLONG>(sl.decodingTimeStamp);
        }
    }
    return 0;
}

HRESULT CBaseDmxOutputPin::UpdateStreamInfo(CParseDescriptors* parser)
{
    m_pDmx->UpdateStreamInfo(parser);
    return S_OK;
}

// Replaces the stored descriptor and, when its object type changed, selects the matching kind and
// has the parser replaced. The steps after a failed copy still run, but the first failure is the
// one returned. The lock is held throughout, so ParseSLHeader cannot see a half-replaced
// descriptor.
HRESULT CBaseDmxOutputPin::SetStreamInfo(const ESEntry* entry)
{
    if (!entry)
        return E_POINTER;
    CAutoLock lock(&m_csESInfo);
    const LONG previousType = m_esInfo.objectTypeIndication;
    FreeESEntry(&m_esInfo);
    HRESULT result = CopyESEntry(&m_esInfo, entry);
    if (m_esInfo.pSLConfig)
        m_bDropNextPES = TRUE;
    // An unchanged object type keeps the running parser and its state; only the descriptor has
    // been refreshed.
    if (m_esInfo.objectTypeIndication == previousType)
        return result;

    const LONG type = m_esInfo.objectTypeIndication;
    int kind;
    if (type == 32)
        kind = VIDEO_MPEG4;
    else if (type == 33)
        kind = VIDEO_H264;
    else if (type == 64)
        kind = AUDIO_AAC;
    else if (type >= 96 && type <= 101)
        kind = VIDEO_MPEG2;
    else if (type >= 102 && type <= 104) {
        TracePrintf("\nCBaseDmxOutputPin::SetStreamInfo: Audio ISO/IEC 13818-7 detected. Try AAC...");
        kind = AUDIO_AAC;
    } else if (type == 105 || type == 107)
        kind = AUDIO_MPEG1;
    else if (type == 106)
        kind = VIDEO_MPEG1;
    else {
        if (type == 108)
            TracePrintf("\nCBaseDmxOutputPin::SetStreamInfo: JPEG stream detected! Ignore it...");
        // A type without a parser kind is no error: the current kind and parser stay, and the
        // answer is that of the copy.
        return result;
    }

    m_nCurrentKind = kind;
    BYTE* data = nullptr;
    LONG length = 0;
    LONG substream = -1;
    // Unlike ChangeStreamType, this passes no bytes of the old parser on: data is null and length
    // 0.
    int r = ReplaceParser(&data, &length, &substream);
    if (r != PARSE_DONE) {
        // A failed copy outranks this failure. A positive code would pass for success in an
        // HRESULT, so it becomes E_FAIL.
        if (SUCCEEDED(result))
            result = r < 0 ? r : E_FAIL;
        return result;
    }
    if (m_esInfo.pDecoderSpecificInfo && m_esInfo.decoderSpecificInfoLength > 0) {
        HRESULT hr = m_pParser->SetFormatData(&m_esInfo);
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    return result;
}

void CBaseDmxOutputPin::SetAudioBitrate(LONG bitsPerSecond)
{
    if (!IsEqualGUID(m_mtFormat.majortype, MEDIATYPE_Audio))
        return;
    // The parser takes bits per second, the wave format bytes: 384,000 becomes 48,000.
    const DWORD bytesPerSecond = static_cast<DWORD>(bitsPerSecond / 8);
    reinterpret_cast<WAVEFORMATEX*>(m_audioFormat)->nAvgBytesPerSec = bytesPerSecond;
    if (m_pParser)
        m_pParser->SetBitrate(bitsPerSecond);
    // nAvgBytesPerSec lies in bytes 8 to 11 of a WAVEFORMATEX, so a block of 14 bytes is long
    // enough to hold it.
    if (m_mtFormat.cbFormat >= 14 && m_mtFormat.pbFormat) {
        // The rate is changed in a copy, so SetFormat never receives the very block it is about to
        // replace.
        CBuffer block;
        if (FAILED(block.Set(m_mtFormat.pbFormat, static_cast<LONG>(m_mtFormat.cbFormat))))
            return;
        reinterpret_cast<WAVEFORMATEX*>(block.m_pData)->nAvgBytesPerSec = bytesPerSecond;
        m_mtFormat.SetFormat(block.m_pData, static_cast<ULONG>(block.m_nUsed));
    }
}

HRESULT CBaseDmxOutputPin::NotifyDemux()
{
    // The demultiplexer is told pin numbers that count from 1: the pin with index 0 reports as 1,
    // here and in SetMediaType.
    m_pDmx->OnPinNotify(m_nPinIndex + 1);
    return S_OK;
}

// Only a known time later than PIN_STOP_TIME answers FALSE; a null sample, a sample without a
// time, and one exactly at the limit all answer TRUE.
BOOL CBaseDmxOutputPin::CheckStopTime(IMFSample* sample, LONGLONG)
{
    LONGLONG time = 0;
    if (!sample || FAILED(sample->GetSampleTime(&time)))
        return TRUE;
    return time <= PIN_STOP_TIME;
}

BOOL CBaseDmxOutputPin::IsStreamSelected()
{
    return m_pStream && m_pStream->IsSelected();
}

BOOL CBaseDmxOutputPin::IsDeliveringPin()
{
    int mc = GetMediaClass();
    return IsStreamSelected() && (mc == PIN_CLASS_VIDEO || mc == PIN_CLASS_AUDIO || mc == PIN_CLASS_DATA);
}

BOOL CBaseDmxOutputPin::Matches(LONG pid, int kind, int streamType)
{
    return m_nPID == pid && m_nStreamKind == kind && m_nStreamType == streamType;
}

BOOL CBaseDmxOutputPin::GetAudioTiming(LONGLONG* frameTicks, LONG* bytesPerSecond)
{
    // Until the format is known m_audioFormat holds no usable values; on FALSE both outputs stay
    // untouched.
    if (!m_bFormatKnown || !IsAudio())
        return FALSE;
    // nAvgBytesPerSec is unsigned, so a rate above 0x7FFFFFFF is reported as 0 instead of turning
    // negative in the LONG.
    const WAVEFORMATEX* wf = reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat);
    *frameTicks = AudioFrameTicks(wf);
    *bytesPerSecond = wf->nAvgBytesPerSec <= 0x7FFFFFFF ? (LONG)wf->nAvgBytesPerSec : 0;
    return TRUE;
}

LONGLONG CBaseDmxOutputPin::GetAvgTimePerFrame()
{
    return m_pParser ? m_pParser->GetAvgTimePerFrame() : 0;
}

// Picks the position with the higher PTS; the offsets are not compared. With 90000 last seen and
// 93600 expected, the expected one is returned. An unset PTS yields to the other position, and
// with both unset the result is unset as well, so callers have to check it.
StreamPos CBaseDmxOutputPin::LaterPos()
{
    if (!IsValueSet(m_lastSeenPos.pts))
        return m_nextExpectedPos;
    if (!IsValueSet(m_nextExpectedPos.pts))
        return m_lastSeenPos;
    return m_lastSeenPos.pts > m_nextExpectedPos.pts ? m_lastSeenPos : m_nextExpectedPos;
}

void CBaseDmxOutputPin::GetMaxPos(StreamPos* out)
{
    *out = LaterPos();
}

HRESULT CBaseDmxOutputPin::SetAbortError(HRESULT hr)
{
    if (hr == DMX_STOP || hr == DMX_STOP_AFTER_EOS || hr == S_OK)
        return hr;
    TracePrintf("\nCBaseDmxOutputPin::SetAbortError(%s)", HResultText(hr));
    return S_OK;
}

// Once a downstream or abort error is stored, any result but the two stop codes becomes DMX_STOP,
// even S_OK. This lasts until StartStreaming, StopStreaming or PrepareNewSegment clears the stored
// errors.
HRESULT CBaseDmxOutputPin::FilterResult(HRESULT hr)
{
    if (hr == DMX_STOP || hr == DMX_STOP_AFTER_EOS)
        return hr;
    if (m_hrDownStreamError != S_OK || m_hrAbortError != S_OK)
        return DMX_STOP;
    return hr;
}

HRESULT CBaseDmxOutputPin::CheckMediaType(const MediaType* mt)
{
    if (!m_pParser)
        return E_FAIL;
    return m_pParser->CheckMediaType(&m_mtFormat, mt);
}

HRESULT CBaseDmxOutputPin::GetMediaType(int index, MediaType* mt)
{
    // This is a success code, so a loop over the types has to compare with it; FAILED would not
    // end the loop.
    if (!m_pParser)
        return VFW_S_NO_MORE_ITEMS;
    return m_pParser->GetMediaType(&m_mtFormat, index, mt);
}

HRESULT CBaseDmxOutputPin::GetDecoderMediaType(MediaType* mt)
{
    if (!m_pParser)
        return VFW_S_NO_MORE_ITEMS;
    return m_pParser->GetDecoderMediaType(&m_mtFormat, mt);
}

// Stores the type, then offers it to the parser, and tells the demultiplexer last, so that the
// demultiplexer does not hear of a type the parser refused.
HRESULT CBaseDmxOutputPin::SetMediaType(const MediaType* mt)
{
    HRESULT hr = m_mtOutput.Set(*mt);
    if (FAILED(hr))
        return hr;
    m_bPesOutput = IsEqualGUID(mt->majortype, MEDIATYPE_MPEG2_PES);
    if (m_pParser) {
        hr = m_pParser->SetMediaType(mt);
        if (FAILED(hr))
            return hr;
    }
    return m_pDmx->OnPinMediaType(m_nPinIndex + 1, mt);
}

BOOL CBaseDmxOutputPin::IsRunningOrPaused()
{
    int state = m_pDmx->GetRunState();
    return state == DMX_STATE_RUNNING || state == DMX_STATE_PAUSED;
}

// Leftover PES data goes through FlushPESBuffer only while the demultiplexer runs or is paused; in
// any other state it is discarded.
void CBaseDmxOutputPin::FlushOrEmptyPESBuffer()
{
    if (IsRunningOrPaused())
        FlushPESBuffer();
    else
        m_pesBuffer.Clear();
}

// Brings the pin to the start of a new pass, under the sample lock. Without a parser it answers
// E_UNEXPECTED, by which time the current sample and the stored errors have already been cleared.
HRESULT CBaseDmxOutputPin::StartStreaming(BOOL)
{
    SuspendedNode* suspended = nullptr;
    {
        CAutoLock lock(&m_csSample);
        ReleaseSample();
        m_hrAbortError = m_hrDownStreamError = S_OK;
        if (!m_pParser)
            return E_UNEXPECTED;
        m_bEndOfStream = FALSE;
        FlushOrEmptyPESBuffer();
        m_pParser->Reset(RESET_NEW_PASS);
        m_pendingPos.pts = INVALIDPTS;
        m_bDiscontinuity = TRUE;
        // Has to come before the resets below, since LaterPos reads m_lastSeenPos and
        // m_nextExpectedPos; it preserves how far the previous pass got.
        m_lastMaxPos = LaterPos();
        m_lastSeenPos = kUnsetPos;
        const BOOL elementary = m_pDmx->IsElementaryFile();
        if (!elementary) {
            m_nextExpectedPos = m_prevExpectedPos = kUnsetPos;
            m_nLastDuration = 0;
            m_bHaveTimestamp = FALSE;
        }
        m_discontinuityPos = {0, 0};
        m_nSampleCount = 0;
        m_nLastSyncTime = INVALIDPTS;
        m_lastDeliveredPos = m_pendingPos = kUnsetPos;
        m_pesBuffer.Clear();
        memset(&m_packetInfo, 0, sizeof(m_packetInfo));
        m_bSkipFirstAudio = TRUE;
        m_nPendingDuration = 0;
        m_bDropNextPES = FALSE;
        // An elementary file's positions are counted from m_startPos instead of being learnt from
        // time stamps, so the pin counts as having a timestamp at once.
        if (elementary) {
            m_bHaveTimestamp = TRUE;
            m_nextExpectedPos = m_startPos;
            TracePrintf("\nOutPin::StartStreaming: m_nextExpectedPos=%s", FormatStreamPos(&m_nextExpectedPos));
            // One byte before the start, so the previous position differs from the next expected
            // one from the outset: a start offset of 0 gives -1.
            m_prevExpectedPos = {INVALIDPTS, m_startPos.offset - 1};
        }
        // Follows the output type stored by SetMediaType, so that type has to be set before
        // streaming starts.
        m_pParser->SetByteSwap(IsEqualGUID(m_mtOutput.subtype, MEDIASUBTYPE_PCM));
        ResetUnits(FALSE);
        suspended = DetachSuspended(nullptr);
    }
    // Freed outside the sample lock.
    FreeSampleList(suspended);
    return S_OK;
}

// Drops held data and stored errors. The expected and last seen positions are not reset here,
// because the next StartStreaming still derives m_lastMaxPos from them.
HRESULT CBaseDmxOutputPin::StopStreaming()
{
    CAutoLock lock(&m_csSample);
    ReleaseSample();
    ResetUnits(FALSE);
    if (m_pParser)
        m_pParser->Clear();
    m_pesBuffer.Clear();
    m_hrAbortError = m_hrDownStreamError = S_OK;
    return S_OK;
}

// Makes the pin ready for input that does not continue what came before. Unlike StartStreaming it
// leaves stored errors, the sample count and the suspended samples alone; bResetFirst also forgets
// the first position, so that a new one can be taken.
void CBaseDmxOutputPin::OnInputDiscontinuity(BOOL bResetFirst)
{
    m_bEndOfStream = FALSE;
    FlushOrEmptyPESBuffer();
    if (m_pParser) {
        m_pParser->Reset(RESET_NEW_PASS);
        m_pendingPos.pts = INVALIDPTS;
    }
    m_bDiscontinuity = TRUE;
    m_lastMaxPos = LaterPos();
    m_lastSeenPos = kUnsetPos;
    if (bResetFirst)
        m_firstPos = kUnsetPos;
    // The expected positions of an elementary file survive, because they are counted and could not
    // be picked up again from later time stamps.
    if (!m_pDmx->IsElementaryFile()) {
        m_nextExpectedPos = m_prevExpectedPos = m_pendingPos = kUnsetPos;
        m_nLastDuration = 0;
        m_bHaveTimestamp = FALSE;
    }
}

void CBaseDmxOutputPin::ResetParser(int kind)
{
    // At a jump in the input the last unit before it is whole; at a
    // repositioning what was read goes.
    ResetUnits(kind == RESET_DISCONTINUITY);
    FlushOrEmptyPESBuffer();
    if (m_pParser) {
        m_pParser->Reset(kind);
        m_pendingPos.pts = INVALIDPTS;
    }
    // A resync leaves m_bDiscontinuity as it was; every other kind of reset marks a break.
    if (kind != RESET_RESYNC)
        m_bDiscontinuity = TRUE;
}

void CBaseDmxOutputPin::ResetForSeek()
{
    m_bEndOfStream = FALSE;
    ResetParser(RESET_NEW_PASS);
}

void CBaseDmxOutputPin::SetSeekStartPos(const StreamPos& pos)
{
    // StartStreaming starts an elementary file's positions from m_startPos.
    m_startPos = pos;
    m_nextExpectedPos = pos;
    m_prevExpectedPos = {INVALIDPTS, pos.offset - 1};
}

void CBaseDmxOutputPin::SetLastDeliveredPos(const StreamPos& pos)
{
    CAutoLock lock(&m_csDelivery);
    m_lastDeliveredPos = pos;
}

// Sets the positions to a known zero, whereas InvalidatePositions marks them as unknown and also
// withdraws m_bHaveTimestamp.
void CBaseDmxOutputPin::ZeroPositions()
{
    if (m_pParser)
        m_pParser->SetDiscardFlag(FALSE);
    m_nextExpectedPos = m_prevExpectedPos = {0, 0};
    m_nLastDuration = 0;
}

void CBaseDmxOutputPin::InvalidatePositions()
{
    m_nextExpectedPos = m_prevExpectedPos = m_pendingPos = kUnsetPos;
    m_nLastDuration = 0;
    m_bHaveTimestamp = FALSE;
}

void CBaseDmxOutputPin::SyncDiscardFlag()
{
    if (m_pParser)
        m_pParser->SetDiscardFlag(m_bTimestampApplied);
}

HRESULT CBaseDmxOutputPin::PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset, LONGLONG stopOffset,
                                             double rate)
{
    TracePrintf("\nCBaseDmxOutputPin::PrepareNewSegment(%s, %s, %.2f)", Int64Text(tStart), Int64Text(tStop), rate);
    // Errors left from before the seek would make FilterResult answer DMX_STOP for the new segment
    // too.
    m_hrAbortError = m_hrDownStreamError = S_OK;
    m_nLastSyncTime = INVALIDPTS;
    m_lastDeliveredPos = kUnsetPos;
    m_pesBuffer.Clear();
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    m_nPendingDuration = 0;
    // Streams of one file can end at different offsets. If this one ends at 3000, a start at 5000
    // delivers end of stream and opens no segment, while a start at exactly 3000 still opens one.
    // An unknown end offset skips the test.
    if (m_streamEndPos.offset != INVALIDPTS && startOffset > m_streamEndPos.offset) {
        TracePrintf("\nCBaseDmxOutputPin::PrepareNewSegment(tStart=%s,startOff=%s, tStop=%s,stopOff=%s). Seeking "
                    "past the end of a short stream %s, so I will just deliver end of stream",
                    Int64Text(tStart), Int64Text(startOffset), Int64Text(tStop), Int64Text(stopOffset),
                    Int64Text(m_streamEndPos.offset));
        EndOfStream();
        return S_OK;
    }
    return NewSegment(tStart, tStop, rate);
}

HRESULT CBaseDmxOutputPin::NewSegment(LONGLONG tStart, LONGLONG tStop, double rate)
{
    m_bEndOfStream = FALSE;
    TracePrintf("\n%s: CBaseDmxOutputPin::NewSegment(%s, %s, %.2f)", m_szName, Int64Text(tStart), Int64Text(tStop),
                rate);
    if (m_pDmx->IsElementaryFile())
        m_nPendingDuration = 0;
    // Held over both the test and the call, so that they see the same queue. Without a queue the
    // segment is not forwarded and the answer is still S_OK.
    SharedExclusiveGuard guard(&m_QueueLock, FALSE);
    if (m_pOutputQueue) {
        TracePrintf("\n%s: CBaseDmxOutputPin::NewSegment: m_pOutputQueue->NewSegment(%s, %s, %.2f)", m_szName,
                    Int64Text(tStart), Int64Text(tStop), rate);
        m_pOutputQueue->NewSegment(tStart, tStop, rate);
    }
    return S_OK;
}

IParserHost* CBaseDmxOutputPin::FindPinBySubStreamID(LONG substream)
{
    // The search is limited to this pin's PID, as substream numbers tell pins apart only within
    // one PID.
    IDmxOutputPin* pin = m_pDmx->FindPinBySubStreamID(m_nPID, substream);
    return pin ? FromDmxPin(pin) : nullptr;
}

HRESULT CBaseDmxOutputPin::AddAndGetOutputPin(IParserHost** pin)
{
    IDmxOutputPin* made = nullptr;
    // The added pin gets this pin's PID, original kind and stream type. The demultiplexer may
    // succeed without giving a pin, in which case *pin is null, so callers have to test the
    // pointer as well as the result.
    HRESULT hr = m_pDmx->AddAndGetOutputPin(&made, m_nPID, m_nStreamKind, m_nStreamType);
    *pin = (SUCCEEDED(hr) && made) ? FromDmxPin(made) : nullptr;
    return hr;
}
