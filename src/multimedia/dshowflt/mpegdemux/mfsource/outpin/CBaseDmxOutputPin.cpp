#include "CBaseDmxOutputPin.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "CMyOutputQueue.h"
#include "CParseAMR.h"
#include "CParseDescriptors.h"
#include "CParseMpeg1Audio.h"
#include "CParsePrivate1.h"
#include "FileType.h"
#include "MpegStreamReader.h"
#include "ParserFactory.h"
#include "Private1Substream.h"
#include "SharedExclusiveGuard.h"
#include "StreamKind.h"
#include "Trace.h"
#include "TraceText.h"

#include <mfapi.h>
#include <mferror.h>
#include <uuids.h>
#include <stdio.h>
#include <string.h>

namespace
{
const StreamPos kUnsetPos = {INVALIDPTS, INVALIDPTS};

CBaseDmxOutputPin::ParserCreator g_pParserCreator = nullptr;

// A PES packet's remaining payload count and a section's remaining byte count
// are kept in the record's unsigned fields but counted signed: -1 marks a
// complete packet.
LONG PesLength(const PacketInfo& info)
{
    return static_cast<LONG>(info.PES_packet_length);
}

void SetPesLength(PacketInfo& info, LONG value)
{
    info.PES_packet_length = static_cast<DWORD>(value);
}

LONG SectionCount(const PacketInfo& info)
{
    return static_cast<LONG>(info.sectionHeader.section_length);
}

void SetSectionCount(PacketInfo& info, LONG value)
{
    info.sectionHeader.section_length = static_cast<DWORD>(value);
}

const char* PosText(const StreamPos& pos)
{
    static char text[4][64];
    static LONG next = 0;
    char* out = text[InterlockedIncrement(&next) & 3];
    snprintf(out, 64, "{%lld, %lld}", static_cast<long long>(pos.pts), static_cast<long long>(pos.offset));
    return out;
}
}  // namespace

struct SuspendedNode
{
    InternalSample sample;
    SuspendedNode* next = nullptr;
};

void CBaseDmxOutputPin::SetParserCreator(ParserCreator creator)
{
    g_pParserCreator = creator;
}

CBaseDmxOutputPin::CBaseDmxOutputPin(CMpg2TSDmx* dmx, int index)
    : m_pendingPos(kUnsetPos),
      m_startPos(kUnsetPos),
      m_nextExpectedPos(kUnsetPos),
      m_nLastDuration(0),
      m_prevExpectedPos(kUnsetPos),
      m_bUpdateNextExpectedPos(TRUE),
      m_bHaveTimestamp(FALSE),
      m_nPendingDuration(0),
      m_nPID(-1),
      m_nSubStreamID(-1),
      m_nStreamKind(-1),
      m_nCurrentKind(-1),
      m_nStreamType(-1),
      m_nHeaderMode(0),
      m_nFileType(-1),
      m_pOutputQueue(nullptr),
      m_streamEndPos(kUnsetPos),
      m_nStreamTotal(0),
      m_nStreamAvailable(0),
      m_lastDeliveredPos(kUnsetPos),
      m_tLastDelivered(0),
      m_bImportant(TRUE),
      m_nSampleCount(0),
      m_pDmx(dmx),
      m_pStream(nullptr),
      m_nPinIndex(index),
      m_dRate(1.0),
      m_cRef(1),
      m_pParser(nullptr),
      m_bDiscontinuity(TRUE),
      m_nContinuityCounter(0xFF),
      m_discontinuityPos({0, 0}),
      m_firstPos(kUnsetPos),
      m_bFormatKnown(FALSE),
      m_bEndOfStream(FALSE),
      m_bDropNextPES(FALSE),
      m_nLastSyncTime(INVALIDPTS),
      m_pSample(nullptr),
      m_lastSeenPos(kUnsetPos),
      m_lastMaxPos(kUnsetPos),
      m_bTimestampApplied(FALSE),
      m_nMinFrameDuration(0),
      m_bGettingBuffer(FALSE),
      m_bActive(FALSE),
      m_bDelivering(FALSE),
      m_bSkipFirstAudio(TRUE),
      m_bKindParser(FALSE),
      m_bPesOutput(FALSE),
      m_pSuspendedHead(nullptr),
      m_pSuspendedTail(nullptr),
      m_nSuspended(0),
      m_hrDownStreamError(S_OK),
      m_hrAbortError(S_OK),
      m_nNextUnitPTS(INVALIDPTS),
      m_nUnitKey(-1),
      m_nHeld(0)
{
    m_szName[0] = 0;
    memset(m_audioFormat, 0, sizeof(m_audioFormat));
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    memset(&m_esInfo, 0, sizeof(m_esInfo));
    TracePrintf("\nCBaseDmxOutputPin::SetStreamDuration(lastPTS=%s, lastOff=%s, total=%s, available=%s)",
                Int64Text(m_streamEndPos.pts), Int64Text(m_streamEndPos.offset), Int64Text(m_nStreamTotal),
                Int64Text(m_nStreamAvailable));
}

CBaseDmxOutputPin::~CBaseDmxOutputPin()
{
    delete m_pOutputQueue;
    delete m_pParser;
    FreeESEntry(&m_esInfo);
    FreeSampleList(DetachSuspended(nullptr));
    ReleaseSample();
    m_syncPoints.EraseBelow(nullptr);
}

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
    m_nHeaderMode = (fileType == 0 || fileType == 1) ? 2 : (fileType == 6 ? 1 : 0);
    if (kind < -1 || kind > 25)
        return S_OK;
    CBaseParse* parser = nullptr;
    HRESULT hr = g_pParserCreator ? g_pParserCreator(kind, fileType, this, &parser)
                                  : CreateParserForKind(kind, fileType, this, &parser);
    m_pParser = parser;
    m_bKindParser = parser && !g_pParserCreator;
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
    m_pStream = stream;
    return S_OK;
}

void CBaseDmxOutputPin::SetStreamDuration(LONGLONG lastPTS, LONGLONG lastOffset, LONGLONG total, LONGLONG available)
{
    TracePrintf("\nCBaseDmxOutputPin::SetStreamDuration(lastPTS=%s, lastOff=%s, total=%s, available=%s)",
                Int64Text(lastPTS), Int64Text(lastOffset), Int64Text(total), Int64Text(available));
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
    m_nCurrentKind = kind;
    BYTE* data = nullptr;
    LONG length = 0;
    if (m_pParser && m_pParser->m_nUsed > 0) {
        data = m_pParser->m_pData;
        length = m_pParser->m_nUsed;
    }
    LONG substream = -1;
    return ReplaceParser(&data, &length, &substream);
}

int CBaseDmxOutputPin::GetMediaClass()
{
    if (m_nCurrentKind >= 0 && m_nCurrentKind <= 5)
        return PIN_CLASS_VIDEO;
    if (m_nCurrentKind >= 6 && m_nCurrentKind <= 12)
        return PIN_CLASS_AUDIO;
    if (m_nCurrentKind == 20)
        return PIN_CLASS_DATA;
    return PIN_CLASS_OTHER;
}

BOOL CBaseDmxOutputPin::HasSubstreams()
{
    return m_nStreamKind == 10 || m_nStreamKind == 12 || m_nStreamKind == 20;
}

int CBaseDmxOutputPin::ParseSLHeader(const BYTE** data, LONG* bits, LONG* bitOffset, PacketInfo* info)
{
    CAutoLock lock(&m_csESInfo);
    if (!m_esInfo.pSLConfig)
        return 0;
    const LONG bitsBefore = *bits;
    int r = ParseSLPacketHeader(m_esInfo.pSLConfig, data, bits, bitOffset, &info->SLPacketHeader);
    if (r != 0)
        return r;
    info->SLHeaderLength = static_cast<DWORD>((bitsBefore - *bits) / 8);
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
        return result;
    }

    m_nCurrentKind = kind;
    BYTE* data = nullptr;
    LONG length = 0;
    LONG substream = -1;
    int r = ReplaceParser(&data, &length, &substream);
    if (r != 0) {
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
    const DWORD bytesPerSecond = static_cast<DWORD>(bitsPerSecond / 8);
    reinterpret_cast<WAVEFORMATEX*>(m_audioFormat)->nAvgBytesPerSec = bytesPerSecond;
    if (m_pParser && m_bKindParser && (m_nStreamKind == AUDIO_MPEG1 || m_nStreamKind == AUDIO_AAC))
        static_cast<CParseMpeg1Audio*>(m_pParser)->SetBitrate(bitsPerSecond);
    if (m_mtFormat.cbFormat >= 14 && m_mtFormat.pbFormat) {
        CBuffer block;
        if (FAILED(block.Set(m_mtFormat.pbFormat, static_cast<LONG>(m_mtFormat.cbFormat))))
            return;
        reinterpret_cast<WAVEFORMATEX*>(block.m_pData)->nAvgBytesPerSec = bytesPerSecond;
        m_mtFormat.SetFormat(block.m_pData, static_cast<ULONG>(block.m_nUsed));
    }
}

HRESULT CBaseDmxOutputPin::NotifyDemux()
{
    m_pDmx->OnPinNotify(m_nPinIndex + 1);
    return S_OK;
}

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
    if (!m_bFormatKnown || !IsAudio())
        return FALSE;
    const WAVEFORMATEX* wf = reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat);
    *frameTicks = AudioFrameTicks(wf);
    *bytesPerSecond = wf->nAvgBytesPerSec <= 0x7FFFFFFF ? (LONG)wf->nAvgBytesPerSec : 0;
    return TRUE;
}

LONGLONG CBaseDmxOutputPin::GetAvgTimePerFrame()
{
    return m_pParser ? m_pParser->GetAvgTimePerFrame() : 0;
}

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
    if (hr == 3 || hr == 4 || hr == 0)
        return hr;
    TracePrintf("\nCBaseDmxOutputPin::SetAbortError(%s)", HResultText(hr));
    return S_OK;
}

HRESULT CBaseDmxOutputPin::FilterResult(HRESULT hr)
{
    if (hr == 3 || hr == 4)
        return hr;
    if (m_hrDownStreamError != S_OK || m_hrAbortError != S_OK)
        return 3;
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

void CBaseDmxOutputPin::FlushOrEmptyPESBuffer()
{
    if (IsRunningOrPaused())
        FlushPESBuffer();
    else
        m_pesBuffer.Clear();
}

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
        m_pParser->Reset(1);
        m_pendingPos.pts = INVALIDPTS;
        m_bDiscontinuity = TRUE;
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
        if (elementary) {
            m_bHaveTimestamp = TRUE;
            m_nextExpectedPos = m_startPos;
            TracePrintf("\nOutPin::StartStreaming: m_nextExpectedPos=%s", PosText(m_nextExpectedPos));
            m_prevExpectedPos = {INVALIDPTS, m_startPos.offset - 1};
        }
        m_pParser->SetByteSwap(IsEqualGUID(m_mtOutput.subtype, MEDIASUBTYPE_PCM));
        ResetUnits(FALSE);
        suspended = DetachSuspended(nullptr);
    }
    // Freed outside the sample lock.
    FreeSampleList(suspended);
    return S_OK;
}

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

void CBaseDmxOutputPin::OnInputDiscontinuity(BOOL bResetFirst)
{
    m_bEndOfStream = FALSE;
    FlushOrEmptyPESBuffer();
    if (m_pParser) {
        m_pParser->Reset(1);
        m_pendingPos.pts = INVALIDPTS;
    }
    m_bDiscontinuity = TRUE;
    m_lastMaxPos = LaterPos();
    m_lastSeenPos = kUnsetPos;
    if (bResetFirst)
        m_firstPos = kUnsetPos;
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
    ResetUnits(kind == 2);
    FlushOrEmptyPESBuffer();
    if (m_pParser) {
        m_pParser->Reset(kind);
        m_pendingPos.pts = INVALIDPTS;
    }
    if (kind != 0)
        m_bDiscontinuity = TRUE;
}

void CBaseDmxOutputPin::ResetForSeek()
{
    m_bEndOfStream = FALSE;
    ResetParser(1);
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

HRESULT CBaseDmxOutputPin::PrepareNewSegment(LONGLONG tStart, LONGLONG tStop, LONGLONG startOffset,
                                             LONGLONG stopOffset, double rate)
{
    TracePrintf("\nCBaseDmxOutputPin::PrepareNewSegment(%s, %s, %.2f)", Int64Text(tStart), Int64Text(tStop), rate);
    m_hrAbortError = m_hrDownStreamError = S_OK;
    m_nLastSyncTime = INVALIDPTS;
    m_lastDeliveredPos = kUnsetPos;
    m_pesBuffer.Clear();
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    m_nPendingDuration = 0;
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
    IDmxOutputPin* pin = m_pDmx->FindPinBySubStreamID(m_nPID, substream);
    return pin ? FromDmxPin(pin) : nullptr;
}

HRESULT CBaseDmxOutputPin::AddAndGetOutputPin(IParserHost** pin)
{
    IDmxOutputPin* made = nullptr;
    HRESULT hr = m_pDmx->AddAndGetOutputPin(&made, m_nPID, m_nStreamKind, m_nStreamType);
    *pin = (SUCCEEDED(hr) && made) ? FromDmxPin(made) : nullptr;
    return hr;
}

// ---- PES assembly and the parser drive ----

BOOL CBaseDmxOutputPin::IsCachingPES()
{
    if (m_bPesOutput)
        return TRUE;
    return m_nStreamKind != 20 && m_pDmx->IgnoreCorruptedPackets() &&
           (m_nFileType == 0 || m_nFileType == 1 || m_nFileType == 6);
}

int CBaseDmxOutputPin::CheckContinuityCounter(const PacketInfo* info)
{
    if (!info->payloadPresent)
        return 1;
    const BYTE counter = static_cast<BYTE>(info->continuity_counter & 0x0F);
    if (!m_bDiscontinuity && counter != m_nContinuityCounter) {
        if (((counter + 1) & 0x0F) == m_nContinuityCounter) {
            TracePrintf("\nIgnore duplicate packet!!");
            return 1;
        }
        SendCorruptedPacketEvent();
        ResetParser(0);
        TracePrintf("\n%s: *** Counter Discontinuity! ***, Received=%d, Expected=%d", m_szName, counter,
                    m_nContinuityCounter);
    }
    m_nContinuityCounter = static_cast<BYTE>((counter + 1) & 0x0F);
    return 0;
}

BOOL CBaseDmxOutputPin::IsPESComplete()
{
    const LONG length = PesLength(m_packetInfo);
    const LONG sl = static_cast<LONG>(m_packetInfo.SLHeaderLength);
    if (length == 0 || length == m_pesBuffer.GetRemaining() + sl)
        return TRUE;
    return length <= m_pesBuffer.GetSize() + sl;
}

void CBaseDmxOutputPin::SendCorruptedPacketEvent()
{
    if (m_pesBuffer.GetSize() <= 0)
        return;
    const double pts = HasPTS(m_packetInfo) ? static_cast<double>(m_packetInfo.PTS) : static_cast<double>(INVALIDPTS);
    m_pDmx->EventNotification(EVENTTYPE_CORRUPTEDPACKET, pts, 0);
}

HRESULT CBaseDmxOutputPin::AddCachedPESBuffer(const PacketInfo* info)
{
    if (!IsCachingPES()) {
        m_packetInfo = *info;
        return S_OK;
    }
    if (m_bDropNextPES) {
        m_bDropNextPES = FALSE;
        m_pesBuffer.Clear();
        m_packetInfo = *info;
        m_bDiscontinuity = TRUE;
        return S_OK;
    }
    BOOL sound;
    if (m_packetInfo.sectionFlag)
        sound = m_pesBuffer.GetRemaining() + static_cast<LONG>(m_packetInfo.SLHeaderLength) == SectionCount(m_packetInfo);
    else if (info->PESHeaderPresent && info->PES_CRC_flag)
        sound = m_pesBuffer.CheckCRC(static_cast<WORD>(info->previous_PES_packet_CRC)) == 0;
    else if (m_packetInfo.PESHeaderPresent)
        sound = IsPESComplete();
    else
        sound = TRUE;

    HRESULT hr = S_OK;
    if (!sound) {
        if (m_pesBuffer.GetRemaining() > 0)
            TracePrintf("\n%s: AddCachedPESBuffer: discarded PES packet (%d bytes)", m_szName,
                        m_pesBuffer.GetRemaining());
        m_bDiscontinuity = TRUE;
        SendCorruptedPacketEvent();
    } else if (m_pesBuffer.GetSize() > 0) {
        hr = SendCachedPES();
    }
    m_pesBuffer.Clear();
    m_packetInfo = *info;
    return FilterResult(hr);
}

HRESULT CBaseDmxOutputPin::AddPayload(const PacketInfo* info, BYTE* data, LONG length)
{
    if (IsCachingPES())
        return SetAbortError(m_pesBuffer.Append(data, length));
    return SendData(const_cast<PacketInfo*>(info), data, length, 0);
}

HRESULT CBaseDmxOutputPin::AddPESHeader(const PacketInfo* info)
{
    if (!m_bPesOutput || !info || !info->pPESStart || info->PESHeaderLength == 0)
        return S_OK;
    HRESULT hr = m_pesBuffer.Append(info->pPESStart, static_cast<LONG>(info->PESHeaderLength));
    if (FAILED(hr))
        return hr;
    return m_pesBuffer.SetReadPosition(m_pesBuffer.GetSize());
}

HRESULT CBaseDmxOutputPin::SendCachedPES()
{
    HRESULT hr = SendData(&m_packetInfo, m_pesBuffer.GetData(), m_pesBuffer.GetSize(), m_pesBuffer.GetReadPosition());
    m_pesBuffer.Clear();
    return hr;
}

HRESULT CBaseDmxOutputPin::FlushPESBuffer()
{
    if (IsCachingPES() && m_pesBuffer.GetRemaining() > 0) {
        if (m_packetInfo.PESHeaderPresent && !IsPESComplete())
            m_pesBuffer.Clear();
        else
            SendCachedPES();
    }
    {
        CAutoLock lock(&m_csSample);
        if (m_pSample) {
            DeliverBufferedSample();
            TracePrintf("\n%s: FlushPESBuffer: after DeliverBufferedSample: m_pSample=0x%08X", m_szName,
                        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(m_pSample)));
        }
    }
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    return S_OK;
}

HRESULT CBaseDmxOutputPin::SendData(PacketInfo* info, BYTE* data, LONG end, LONG start)
{
    if (info->PESHeaderPresent) {
        if (info != &m_packetInfo)
            m_packetInfo = *info;
        if (HasPTS(*info))
            m_bHaveTimestamp = TRUE;
    } else if (info->sectionFlag) {
        if (info != &m_packetInfo)
            m_packetInfo = *info;
    }

    if (m_packetInfo.PESHeaderPresent) {
        LONG length = PesLength(m_packetInfo);
        const LONG available = end - start;
        if (length < 0)
            return S_OK;
        if (length > 0) {
            if (available < length) {
                SetPesLength(m_packetInfo, length - available);
            } else {
                const LONG h = static_cast<LONG>(m_packetInfo.headerBytesAfterLength);
                BOOL longer = FALSE;
                if (h > 0 && length + h <= available) {
                    for (LONG i = 0; i < h; ++i) {
                        if (data[start + length + i] != 0xFF) {
                            longer = TRUE;
                            break;
                        }
                    }
                }
                end = start + length + (longer ? h : 0);
                SetPesLength(m_packetInfo, -1);
            }
        }
    } else if (m_packetInfo.sectionFlag) {
        LONG count = SectionCount(m_packetInfo);
        if (count < 0)
            return S_OK;
        if (count > 0) {
            if (end - start < count) {
                SetSectionCount(m_packetInfo, count - (end - start));
            } else {
                end = start + count;
                SetSectionCount(m_packetInfo, -1);
            }
        }
    }

    BYTE* payload = data + start;
    LONG length = end - start;
    if (!m_pParser)
        return DeliverParsedPayload(info, data, end, payload, length);

    if (!m_bHaveTimestamp) {
        const int mc = GetMediaClass();
        BOOL drop;
        if (mc == PIN_CLASS_VIDEO)
            drop = m_bFormatKnown;
        else if (mc == PIN_CLASS_AUDIO)
            // Only a packet can begin inside a frame: an elementary file never
            // carries a timestamp, and its first chunk holds the first frames.
            drop = m_bSkipFirstAudio && m_packetInfo.PESHeaderPresent;
        else
            drop = m_pParser->GetDiscardFlag();
        if (drop) {
            m_bSkipFirstAudio = FALSE;
            return S_OK;
        }
    }

    m_bSkipFirstAudio = FALSE;
    LONG substream = -1;
    const LONG payloadLength = length;
    int r = m_pParser->Parse(&payload, &length, &substream);
    if (r == 10)
        r = ReplaceParser(&payload, &length, &substream);
    if (r == 2) {
        if (IsAudio() && HasPTS(*info) && !IsValueSet(m_pendingPos.pts)) {
            m_pendingPos = {info->PTS, info->fileOffset};
            UpdateExpectedPos(info->PTS, info->fileOffset);
        } else if (IsVideo()) {
            NoteKeptVideoStart(info, payloadLength);
        }
        return S_OK;
    }
    if (r == 5)
        return 5;
    if (r == 6) {
        IParserHost* host = FindPinBySubStreamID(substream);
        if (!host && !m_pDmx->IsDiscoveringStreams())
            return S_OK;
        if (!host) {
            HRESULT hr = AddAndGetOutputPin(&host);
            if (FAILED(hr))
                return hr;
            if (!host)
                return E_FAIL;
            host->SetSubStreamID(substream);
        }
        return static_cast<CBaseDmxOutputPin*>(host)->SendData(info, data, end, start);
    }
    if (r != 0)
        return SetAbortError(r);
    if (substream == -1 && DeliversUnits())
        return SendUnits(info, data + start, payloadLength, payload, length);
    if (substream != -1) {
        // A substream whose frames are cut: its headers are the container's,
        // nothing of the stream is passed over.
        IParserHost* host = FindPinBySubStreamID(substream);
        CBaseDmxOutputPin* pin = static_cast<CBaseDmxOutputPin*>(host);
        if (pin && pin->DeliversUnits())
            return pin->FilterResult(pin->SendUnits(info, payload, length, payload, length));
    }

    LONGLONG d = 0;
    m_pParser->GetDuration(&d, payload, length, substream);
    m_nPendingDuration += d;
    if (IsValueSet(m_pendingPos.pts)) {
        info->PTS_DTS_flags |= PTS_FLAG;
        info->PTS = m_pendingPos.pts;
        info->fileOffset = m_pendingPos.offset;
        m_pendingPos = kUnsetPos;
    }
    if (HasPTS(*info))
        UpdateExpectedPos(info->PTS, info->fileOffset);

    if (substream == -1)
        return DeliverParsedPayload(info, data, end, payload, length);

    IParserHost* host = FindPinBySubStreamID(substream);
    if (!host) {
        TracePrintf("SendData: I am dropping data, because I could not find pin with SubStreamID %x",
                    static_cast<unsigned>(substream));
        m_nPendingDuration = 0;
        return S_OK;
    }
    CBaseDmxOutputPin* pin = static_cast<CBaseDmxOutputPin*>(host);
    HRESULT hr = pin->DeliverParsedPayload(info, data, end, payload, length);
    hr = pin->FilterResult(hr);
    if (pin != this)
        m_nPendingDuration = 0;
    return hr;
}

int CBaseDmxOutputPin::ReplaceParser(BYTE** data, LONG* length, LONG* substream)
{
    CBaseParse* old = m_pParser;
    m_pParser = nullptr;
    const int fileType = m_nHeaderMode == 1 ? 6 : (m_nHeaderMode == 2 ? 1 : -1);
    const int savedFileType = m_nFileType;
    HRESULT hr = CreateParser(m_nPID, m_nCurrentKind, m_nStreamType, fileType);
    m_nFileType = savedFileType;
    if (FAILED(hr) || !m_pParser) {
        delete m_pParser;
        m_pParser = old;
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    if (*length <= 0) {
        delete old;
        return 0;
    }
    // The pending bytes may lie in the old parser's buffer: copy them into a
    // buffer of the pin's own before the old parser goes, and hand the new
    // parser that copy as its input.
    HRESULT hrCopy = m_replaceInput.Set(*data, *length);
    delete old;
    if (FAILED(hrCopy)) {
        *data = nullptr;
        *length = 0;
        return 2;
    }
    *data = m_replaceInput.m_pData;
    *length = m_replaceInput.m_nUsed;
    return m_pParser->Parse(data, length, substream);
}

int CBaseDmxOutputPin::SetStreamFormat(int kind, const BYTE* format40, const MediaType* mt, LONG, const BYTE*, LONG)
{
    if (m_bFormatKnown) {
        if (!IsSameWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat),
                              reinterpret_cast<const WAVEFORMATEX*>(format40))) {
            m_pDmx->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0);
            return 5;
        }
    } else if (m_pParser) {
        // The payload's duration is counted once, by the parse that delivers
        // it; asking for it here would feed its frames to the parser twice.
        m_pParser->SetAudioFormat(format40);
    }
    memcpy(m_audioFormat, format40, sizeof(m_audioFormat));
    if (mt)
        m_mtFormat.Set(*mt);
    m_bFormatKnown = TRUE;
    m_nCurrentKind = kind;
    if (IsValueSet(m_pendingPos.pts)) {
        // The parser found the format only in a later packet, but the first
        // frame it hands out began in the packet whose timestamp is pending:
        // that timestamp is the stream's first one.
        m_nextExpectedPos = m_startPos = m_pendingPos;
        m_bHaveTimestamp = TRUE;
        m_bUpdateNextExpectedPos = FALSE;
    } else if (m_packetInfo.PESHeaderPresent && HasPTS(m_packetInfo)) {
        m_nextExpectedPos = m_startPos = {m_packetInfo.PTS, m_packetInfo.fileOffset};
        m_bHaveTimestamp = IsValueSet(m_packetInfo.PTS);
        m_bUpdateNextExpectedPos = FALSE;
    }
    if (IsValueSet(m_nextExpectedPos.pts))
        SetFirstPos(m_nextExpectedPos, 0);
    if (m_pParser)
        m_pParser->SetAudioFormat(format40);
    return 0;
}

int CBaseDmxOutputPin::SetVideoStreamFormat(int, const VideoStreamInfo* info, const BYTE*, LONG, const MediaType* mt)
{
    if (mt)
        m_mtFormat.Set(*mt);
    m_bFormatKnown = TRUE;
    if (info && info->m_dFrameRate > 0)
        m_nMinFrameDuration = static_cast<LONGLONG>(90000.0 / info->m_dFrameRate);
    if (IsValueSet(m_pendingPos.pts)) {
        // The headers began in an earlier packet: the stream starts there.
        m_nextExpectedPos = m_startPos = m_pendingPos;
        m_bHaveTimestamp = TRUE;
        m_nPendingDuration = 0;
        m_nLastDuration = 0;
    } else if (m_packetInfo.PESHeaderPresent && HasPTS(m_packetInfo)) {
        m_nextExpectedPos = m_startPos = {m_packetInfo.PTS, m_packetInfo.fileOffset};
        m_bHaveTimestamp = IsValueSet(m_packetInfo.PTS);
        m_nPendingDuration = 0;
        m_nLastDuration = 0;
    }
    if (IsValueSet(m_nextExpectedPos.pts))
        SetFirstPos(m_nextExpectedPos, m_nLastDuration);
    return 0;
}

// The video parser keeps the start of its headers until the slice that ends
// them arrives, possibly several packets later: the first headers, and again
// those it searches for when streaming starts anew with the format known.
// What it delivers then begins in the packet its kept bytes began in: that
// packet's timestamp and offset are the stream's start, not those of the
// packet that completed them.
void CBaseDmxOutputPin::NoteKeptVideoStart(const PacketInfo* info, LONG payloadLength)
{
    const LONG kept = m_pParser && m_pParser->GetState() == CBaseParse::StateSearchKept ? m_pParser->m_nUsed : 0;
    if (kept <= 0) {
        m_pendingPos = kUnsetPos;
        return;
    }
    // More bytes kept than this payload holds: they began in an earlier packet.
    if (kept > payloadLength)
        return;
    if (HasPTS(*info))
        m_pendingPos = {info->PTS, info->fileOffset};
    else
        m_pendingPos = kUnsetPos;
}

int CBaseDmxOutputPin::SendRebuildNeeded(const VideoStreamInfo*, const VideoStreamInfo*)
{
    m_pDmx->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0);
    return 5;
}

int CBaseDmxOutputPin::CompareStreamFormat(const BYTE* format40)
{
    if (m_bFormatKnown && IsSameWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(format40),
                                           reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat)))
        return 0;
    return 2;
}

// ---- Samples and timestamps ----

HRESULT CBaseDmxOutputPin::UpdateExpectedPos(LONGLONG pts, LONGLONG offset)
{
    if (m_bUpdateNextExpectedPos) {
        // The timestamp is where this sample starts; the conversion advances
        // the position by the sample's duration, once.
        m_nLastDuration = m_nPendingDuration > m_nMinFrameDuration ? m_nPendingDuration : m_nMinFrameDuration;
        m_nextExpectedPos = {pts, offset};
    } else {
        m_bUpdateNextExpectedPos = TRUE;
    }
    m_bHaveTimestamp = IsValueSet(m_nextExpectedPos.pts);
    m_bTimestampApplied = TRUE;
    if (m_bFormatKnown && !IsValueSet(m_firstPos.pts) && IsValueSet(m_nextExpectedPos.pts))
        return SetFirstPos(m_nextExpectedPos, 0);
    return S_OK;
}

HRESULT CBaseDmxOutputPin::SetFirstPos(const StreamPos& pos, LONGLONG duration)
{
    if (IsValueSet(m_firstPos.pts))
        return S_OK;
    m_firstPos = {pos.pts - duration, pos.offset};
    const int mc = GetMediaClass();
    if (mc == PIN_CLASS_VIDEO || mc == PIN_CLASS_AUDIO)
        m_pDmx->SetBasePos(m_firstPos);
    return S_OK;
}

void CBaseDmxOutputPin::RecordSyncPoint(const StreamPos& pos)
{
    m_pDmx->GetIntervalList()->UpdateIntervalList(pos);
    AddSyncPoint(&pos);
}

void CBaseDmxOutputPin::AddSyncPoint(const StreamPos* pos)
{
    if (pos->offset < 0)
        return;
    const BOOL audioFile = m_nFileType == 5 || m_nFileType == 8 || m_nFileType == 9;
    if (IsVideo() || (IsAudio() && audioFile))
        m_syncPoints.InsertUnique(*pos);
}

BOOL CBaseDmxOutputPin::IsDiscontinuity(LONGLONG* pts)
{
    if (!IsValueSet(m_nextExpectedPos.pts))
        return FALSE;
    const int mc = GetMediaClass();
    auto test = [&](LONGLONG expected, BOOL correct) -> BOOL {
        if (!IsValueSet(expected) || !m_bTimestampApplied)
            return FALSE;
        // Modulo 2^33: a timestamp wrap continues the stream.
        const LONGLONG delta = PTSWrapDelta(*pts - m_nPendingDuration, expected);
        const LONGLONG avg = GetAvgTimePerFrame();
        auto gapTooBig = [&](LONGLONG d) {
            const LONGLONG f = avg * 9 / 1000;
            return (d > 180000 && d > 5 * f) || (d < -45000 && d < -5 * f);
        };
        if (mc != PIN_CLASS_AUDIO)
            return gapTooBig(delta);
        // Substream headers carry their own frame timing: no gap test.
        if (m_nStreamKind == 20
            && (!m_pParser || (m_bKindParser && static_cast<CParsePrivate1*>(m_pParser)->HasSubstreamHeader())))
            return FALSE;
        if (delta >= 0)
            return gapTooBig(delta);
        if (delta >= -36000) {
            if (correct) {
                TracePrintf("\n%s: CBaseDmxOutputPin::IsDiscontinuity - audio PTS is slightly incorrect! Correct %s "
                            "to %s",
                            m_szName, Int64Text(*pts), Int64Text(m_nextExpectedPos.pts));
                *pts = m_nextExpectedPos.pts;
            }
            return FALSE;
        }
        if (correct)
            TracePrintf("\n%s: CBaseDmxOutputPin::IsDiscontinuity - audio PTS cannot go backward! (%s after %s) Force "
                        "a discontinuity",
                        m_szName, Int64Text(*pts), Int64Text(expected));
        return TRUE;
    };
    if (!test(m_nextExpectedPos.pts, TRUE))
        return FALSE;
    TracePrintf("\n\n%s: IsDiscontinuity: pPTS=%s different than m_nextExpectedPos=%s, call Dmx.GetExpectedPts...",
                m_szName, Int64Text(*pts), Int64Text(m_nextExpectedPos.pts));
    if (IsValueSet(m_prevExpectedPos.pts) && !test(m_prevExpectedPos.pts, FALSE) && mc != PIN_CLASS_AUDIO) {
        TracePrintf(" - set m_bUpdateNextExpectedPos = FALSE");
        m_bUpdateNextExpectedPos = FALSE;
        return FALSE;
    }
    return TRUE;
}

HRESULT CBaseDmxOutputPin::DeliverParsedPayload(PacketInfo* info, BYTE* data, LONG end, BYTE* payload, LONG length)
{
    InternalSample sample;
    int r = DeliverPESPacket(&sample, info, data, end, payload, length);
    if (r == 0)
        return QueueInternalSample(&sample);
    return r == 1 ? S_OK : r;
}

int CBaseDmxOutputPin::DeliverPESPacket(InternalSample* s, PacketInfo* info, BYTE* data, LONG end, BYTE* payload,
                                        LONG length)
{
    if (m_pDmx->GetRunState() == DMX_STATE_STOPPED) {
        m_bDiscontinuity = FALSE;
        m_nPendingDuration = 0;
        return 1;
    }
    if (info->PESHeaderPresent && m_bPesOutput)
        s->SetData(data, end, FALSE);
    else
        s->SetData(payload, length, FALSE);

    if (!IsValueSet(m_firstPos.pts) && IsValueSet(m_nextExpectedPos.pts)) {
        const int mc = GetMediaClass();
        if (mc == PIN_CLASS_VIDEO || mc == PIN_CLASS_AUDIO) {
            SetFirstPos(m_nextExpectedPos, 0);
            if (mc == PIN_CLASS_VIDEO)
                RecordSyncPoint(m_nextExpectedPos);
        } else {
            m_firstPos = m_nextExpectedPos;
        }
    }

    s->packet = *info;
    s->packet.pPayload = nullptr;

    if (HasPTS(*info)) {
        if (!IsValueSet(m_lastSeenPos.pts) || PTSWrapDelta(info->PTS, m_lastSeenPos.pts) > 0)
            m_lastSeenPos = {info->PTS, info->fileOffset};
        else
            m_lastSeenPos = {m_lastSeenPos.pts + 90, m_lastSeenPos.offset + 1};
    }

    s->duration = m_nPendingDuration;
    m_nPendingDuration = 0;

    CAutoLock lock(m_pDmx->GetBasePosLock());
    const StreamPos base = m_pDmx->GetBasePos();
    if (info->adaptationFieldPresent && info->random_access_indicator)
        s->flags |= SAMPLE_SYNC_POINT;
    else if (!IsVideo())
        s->flags |= SAMPLE_SYNC_POINT;
    else if (m_nUnitKey >= 0)
        s->flags |= m_nUnitKey ? SAMPLE_SYNC_POINT : 0;
    else if (m_pParser && m_pParser->CheckSyncPoint(payload, length) == 0)
        s->flags |= SAMPLE_SYNC_POINT;
    if (m_bDiscontinuity)
        s->flags |= SAMPLE_DISCONTINUITY;

    BOOL suspended;
    {
        CAutoLock suspendLock(&m_csSuspended);
        suspended = m_pSuspendedHead != nullptr;
    }
    if (suspended)
        return SuspendInternalSample(s);
    return ConvertToInternalSample(s, base);
}

// A sample's time relative to the start of playback: its stream time (the
// demultiplexer's one mapping of positions to stream time, continuous across
// wraps and jumps) less the stream time playback started at.
LONGLONG CBaseDmxOutputPin::TimeFromPlaybackStart(const StreamPos& pos)
{
    return m_pDmx->GetStreamTime(pos.pts, pos.offset) - m_pDmx->GetStartTime();
}

int CBaseDmxOutputPin::ConvertToInternalSample(InternalSample* s, const StreamPos& base)
{
    const int mc = GetMediaClass();
    const BOOL baseSet = IsValueSet(base.pts);
    BOOL timed = FALSE;
    if ((s->flags & SAMPLE_DISCONTINUITY) && IsValueSet(m_nextExpectedPos.pts)) {
        s->pos = m_nextExpectedPos;
        m_discontinuityPos = m_nextExpectedPos;
        if (!baseSet) {
            s->m_rtRelStartTime = -1;
            m_bDiscontinuity = FALSE;
            return SuspendInternalSample(s);
        }
        s->flags |= SAMPLE_TIMES_VALID;
        s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
        timed = TRUE;
    } else if (!s->packet.PESHeaderPresent || !baseSet) {
        // An elementary file carries no timestamps: each unit is timed at the
        // expected position, the start of the frame in progress where the
        // unit starts, which the durations of the frames completed advance.
        // A unit that completes no frame (inside a large frame, or the tail
        // of the last one) shares that frame's time.
        const BOOL timedElementary = m_nFileType != FILETYPE_UNDECIDED && IsElementaryFileType(m_nFileType);
        if (timedElementary && baseSet && IsValueSet(m_nextExpectedPos.pts)) {
            s->pos.pts = m_nextExpectedPos.pts;
            m_nLastDuration = 0;
            s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
            s->flags |= SAMPLE_TIMES_VALID;
            timed = TRUE;
        } else {
            s->pos = {-1, INVALIDPTS};
            s->m_rtRelStartTime = -1;
        }
    } else if (HasPTS(s->packet)) {
        s->flags |= SAMPLE_TIMES_VALID;
        s->pos = {s->packet.PTS, s->packet.fileOffset};
        s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
        timed = TRUE;
    } else {
        s->pos = {-1, INVALIDPTS};
        if (mc == PIN_CLASS_AUDIO && IsValueSet(m_nextExpectedPos.pts) &&
            m_nextExpectedPos.pts != m_prevExpectedPos.pts) {
            s->pos = m_nextExpectedPos;
            s->m_rtRelStartTime = TimeFromPlaybackStart(s->pos);
            s->flags |= SAMPLE_TIMES_VALID;
            timed = TRUE;
        }
    }

    if (!timed) {
        if (IsValueSet(m_nextExpectedPos.pts))
            m_nextExpectedPos.pts += s->duration;
        if (IsValueSet(m_nextExpectedPos.offset))
            m_nextExpectedPos.offset += s->size;
        if (m_bTimestampApplied && mc == PIN_CLASS_AUDIO && m_bDiscontinuity) {
            if (m_pParser)
                m_pParser->Reset(1);
            return 1;
        }
    } else {
        if (mc == PIN_CLASS_VIDEO) {
            if (s->flags & SAMPLE_SYNC_POINT)
                RecordSyncPoint(s->pos);
            if (IsStreamSelected()) {
                // In stream time: the start of playback may move between two
                // samples (a repositioning from another thread).
                const LONGLONG streamTime = s->m_rtRelStartTime + m_pDmx->GetStartTime();
                if (m_nLastSyncTime != INVALIDPTS && streamTime < m_nLastSyncTime - 20000000) {
                    TracePrintf("\nCBaseDmxOutputPin::ConvertToInternalSample(%s) - large gap! m_nLastSyncTime=%s, "
                                "pSample->m_rtRelStartTime=%s",
                                m_szName, Int64Text(m_nLastSyncTime), Int64Text(s->m_rtRelStartTime));
                    m_pesBuffer.Clear();
                    m_pDmx->InputDiscontinuity(TRUE);
                    for (int i = 0; i < m_pDmx->GetPinCount(); ++i) {
                        IDmxOutputPin* pin = m_pDmx->GetPin(i);
                        if (pin)
                            pin->InvalidatePositions();
                    }
                }
                m_nLastSyncTime = streamTime;
            }
        }
        s->m_rtEndTime = s->m_rtRelStartTime + PTSDiffToTime(s->duration);
        m_prevExpectedPos = m_nextExpectedPos;
        // Once per sample: the next payload is expected right after this one.
        if (IsValueSet(m_nextExpectedPos.pts))
            m_nextExpectedPos.pts += s->duration;
        if (IsValueSet(m_nextExpectedPos.offset))
            m_nextExpectedPos.offset += s->size;
        if (m_dRate != 1.0 && m_dRate > 0) {
            s->m_rtRelStartTime = static_cast<LONGLONG>(s->m_rtRelStartTime / m_dRate);
            s->m_rtEndTime = static_cast<LONGLONG>(s->m_rtEndTime / m_dRate);
        }
        if (s->m_rtEndTime == s->m_rtRelStartTime)
            s->m_rtEndTime = s->m_rtRelStartTime + 1;
        if (s->m_rtRelStartTime < 0)
            s->flags |= SAMPLE_DROP;
        else
            ++m_nSampleCount;
    }

    if (s->packet.PESHeaderPresent)
        s->flags |= SAMPLE_PES_START;
    // An access unit is a platform sample of its own.
    if (PesLength(m_packetInfo) < 0 || m_nUnitKey >= 0)
        s->flags |= SAMPLE_PES_END;

    if (mc == PIN_CLASS_AUDIO && (s->flags & SAMPLE_DROP)) {
        if (!m_pParser)
            return 1;
        if (s->m_rtEndTime > 0) {
            if (m_bPesOutput) {
                TracePrintf("\nCBaseDmxOutputPin::ConvertToInternalSample: I am sending a sample with start time < 0 "
                            "and end time > 0 after a seek.\n                                            Check if this "
                            "is correct or whether I should skip this sample");
                m_bDiscontinuity = FALSE;
                return 0;
            }
            if (TrimAudioSample(s) == 0) {
                m_bDiscontinuity = FALSE;
                return 0;
            }
        }
        m_pParser->Reset(1);
        return 1;
    }
    m_bDiscontinuity = FALSE;
    return 0;
}

int CBaseDmxOutputPin::TrimAudioSample(InternalSample* s)
{
    CBuffer work;
    if (!s->data || s->size <= 0 || FAILED(work.Set(s->data, s->size)))
        return 1;
    LONGLONG start = s->m_rtRelStartTime;
    for (;;) {
        LONG size = 0, duration = 0;
        BOOL key = FALSE;
        if (m_pParser->GetNextFrame(&size, &duration, &key, &work) != 0 || size <= 0)
            return 1;
        start += PTSDiffToTime(static_cast<LONGLONG>(duration));
        if (start >= 0) {
            s->m_rtRelStartTime = start;
            s->flags &= ~static_cast<DWORD>(SAMPLE_DROP);
            s->SetData(work.m_pData, work.m_nUsed, TRUE);
            return 0;
        }
        if (work.m_nUsed <= 0)
            return 1;
    }
}

SuspendedNode* CBaseDmxOutputPin::DetachSuspended(int* count)
{
    CAutoLock lock(&m_csSuspended);
    SuspendedNode* head = m_pSuspendedHead;
    if (count)
        *count = m_nSuspended;
    m_pSuspendedHead = m_pSuspendedTail = nullptr;
    m_nSuspended = 0;
    return head;
}

void CBaseDmxOutputPin::FreeSampleList(SuspendedNode* head)
{
    while (head) {
        SuspendedNode* next = head->next;
        delete head;
        head = next;
    }
}

int CBaseDmxOutputPin::GetSuspendedCount()
{
    CAutoLock lock(&m_csSuspended);
    return m_nSuspended;
}

HRESULT CBaseDmxOutputPin::SuspendInternalSample(const InternalSample* s)
{
    SuspendedNode* node = new SuspendedNode;
    if (!node)
        return E_OUTOFMEMORY;
    if (!node->sample.CopyFrom(*s, TRUE)) {
        delete node;
        return E_OUTOFMEMORY;
    }
    SuspendedNode* dropped = nullptr;
    {
        CAutoLock lock(&m_csSuspended);
        if (m_nSuspended >= PIN_MAX_SUSPENDED_SAMPLES) {
            // Bounded: the oldest record goes.
            dropped = m_pSuspendedHead;
            m_pSuspendedHead = dropped->next;
            if (!m_pSuspendedHead)
                m_pSuspendedTail = nullptr;
            dropped->next = nullptr;
            --m_nSuspended;
        }
        if (m_pSuspendedTail)
            m_pSuspendedTail->next = node;
        else
            m_pSuspendedHead = node;
        m_pSuspendedTail = node;
        ++m_nSuspended;
    }
    if (dropped) {
        TracePrintf("\n%s: SuspendInternalSample: dropped 1 suspended sample (limit %d)", m_szName,
                    PIN_MAX_SUSPENDED_SAMPLES);
        FreeSampleList(dropped);
    }
    return 1;
}

HRESULT CBaseDmxOutputPin::ResumeSuspendedSamples(const StreamPos& base)
{
    // Taken off the list first: converting a record may suspend nothing new,
    // as the base is now set, and the list is not held while delivering.
    int count = 0;
    SuspendedNode* head = DetachSuspended(&count);
    if (!head)
        return S_OK;
    m_nextExpectedPos = head->sample.pos;
    m_prevExpectedPos = kUnsetPos;
    HRESULT result = S_OK;
    while (head) {
        SuspendedNode* node = head;
        head = head->next;
        if (result == S_OK) {
            int r = ConvertToInternalSample(&node->sample, base);
            if (r == 0) {
                HRESULT hr = QueueInternalSample(&node->sample);
                if (hr != S_OK)
                    result = hr;
            } else if (r != 1) {
                result = r;
            }
        }
        delete node;
    }
    return result;
}

void CBaseDmxOutputPin::ReleaseSuspendedAtEnd()
{
    HRESULT hr = S_OK;
    StreamPos base = kUnsetPos;
    {
        CAutoLock lock(m_pDmx->GetBasePosLock());
        base = m_pDmx->GetBasePos();
        if (IsValueSet(base.pts))
            hr = ResumeSuspendedSamples(base);
    }
    int count = 0;
    FreeSampleList(DetachSuspended(&count));
    if (count > 0)
        TracePrintf("\n%s: EOS: dropped %d suspended samples (no base position)", m_szName, count);
    else if (FAILED(hr))
        TracePrintf("\n%s: EOS: resuming the suspended samples failed %s", m_szName, HResultText(hr));
}

// ---- Output queue and delivery ----

void CBaseDmxOutputPin::ReleaseSample()
{
    if (m_pSample) {
        m_pSample->Release();
        m_pSample = nullptr;
    }
}

HRESULT CBaseDmxOutputPin::CreateOutputQueue()
{
    if (IsStreamSelected()) {
        SharedExclusiveGuard guard(&m_QueueLock, TRUE);
        if (!m_pOutputQueue) {
            TracePrintf("\n%s: CreateOutputQueue", m_szName);
            HRESULT hr = S_OK;
            CMyOutputQueue* queue = new CMyOutputQueue(this, &hr, FALSE, FALSE, 3, 1, FALSE);
            if (!queue)
                return E_OUTOFMEMORY;
            if (FAILED(hr)) {
                delete queue;
                return hr;
            }
            m_pOutputQueue = queue;
        }
    }
    m_bActive = TRUE;
    return S_OK;
}

HRESULT CBaseDmxOutputPin::DeleteOutputQueue()
{
    m_bActive = FALSE;
    FreeQueuedSamples();
    SharedExclusiveGuard guard(&m_QueueLock, TRUE);
    delete m_pOutputQueue;
    m_pOutputQueue = nullptr;
    return S_OK;
}

void CBaseDmxOutputPin::FreeQueuedSamples()
{
    SharedExclusiveGuard guard(&m_QueueLock, FALSE);
    if (m_pOutputQueue)
        m_pOutputQueue->FreeSamples();
}

BOOL CBaseDmxOutputPin::IsQueueFull()
{
    if (m_bEndOfStream || !IsStreamSelected())
        return TRUE;
    int count = 0;
    {
        SharedExclusiveGuard guard(&m_QueueLock, FALSE);
        if (m_pOutputQueue)
            count = m_pOutputQueue->GetQueueCount();
    }
    if (m_bGettingBuffer || m_bDelivering)
        ++count;
    return count >= 3;
}

HRESULT CBaseDmxOutputPin::QueueInternalSample(InternalSample* s)
{
    return Deliver(s);
}

HRESULT CBaseDmxOutputPin::Deliver(InternalSample* s)
{
    if (!IsStreamSelected())
        return S_OK;
    if (!m_bActive) {
        TracePrintf("\n%s: Deliver was ignored because the pin is inactive", m_szName);
        return VFW_E_WRONG_STATE;
    }
    if (s->flags & SAMPLE_DROP)
        return S_OK;
    return BufferAndDeliverSample(s);
}

HRESULT CBaseDmxOutputPin::BufferAndDeliverSample(InternalSample* s)
{
    CAutoLock lock(&m_csSample);
    if (m_pSample && (s->flags & (SAMPLE_TIMES_VALID | SAMPLE_DISCONTINUITY | SAMPLE_PES_START))) {
        HRESULT hr = DeliverBufferedSample();
        if (FAILED(hr)) {
            ReleaseSample();
            return hr;
        }
    }
    if (m_pSample) {
        m_sampleInfo.flags |= s->flags;
        return BufferSample(s);
    }
    m_sampleInfo.flags = s->flags;
    m_sampleInfo.pos = s->pos;
    m_sampleInfo.m_rtRelStartTime = s->m_rtRelStartTime;
    m_sampleInfo.m_rtEndTime = s->m_rtEndTime;
    m_sampleInfo.duration = s->duration;
    // A payload that ends its packet fits its sample; one that may be
    // followed by more of its packet gets the usual piece size.
    HRESULT hr = GetDeliveryBuffer(&m_pSample, (s->flags & SAMPLE_PES_END) && s->size > 0 ? s->size
                                                                                      : PIN_DELIVERY_BUFFER_SIZE);
    if (FAILED(hr)) {
        m_pSample = nullptr;
        TraceErrorAt(hr, __LINE__, __FILE__);
        TracePrintf("\n%s: BufferAndDeliverSample: SetDownStreamError(%s)", m_szName, HResultText(hr));
        return SetDownStreamError(hr);
    }
    if (s->flags & SAMPLE_TIMES_VALID) {
        // The platform sample carries the stream time itself.
        m_pSample->SetSampleTime(s->m_rtRelStartTime + m_pDmx->GetStartTime());
        m_pSample->SetSampleDuration(s->m_rtEndTime - s->m_rtRelStartTime);
    }
    if (s->flags & SAMPLE_DISCONTINUITY)
        m_pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    if (s->flags & SAMPLE_SYNC_POINT)
        m_pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    return BufferSample(s);
}

HRESULT CBaseDmxOutputPin::BufferSample(InternalSample* s)
{
    CAutoLock lock(&m_csSample);
    LONG copied = 0;
    for (;;) {
        IMFMediaBuffer* buffer = nullptr;
        HRESULT hr = m_pSample->ConvertToContiguousBuffer(&buffer);
        BYTE* dst = nullptr;
        DWORD maxLength = 0, current = 0;
        if (SUCCEEDED(hr))
            hr = buffer->Lock(&dst, &maxLength, &current);
        if (SUCCEEDED(hr) && maxLength <= current) {
            buffer->Unlock();
            hr = TYPE_E_BUFFERTOOSMALL;
        }
        if (FAILED(hr)) {
            if (buffer)
                buffer->Release();
            ReleaseSample();
            return m_pDmx->AbortAndSendEOS(hr);
        }
        const LONG room = static_cast<LONG>(maxLength - current);
        const LONG n = s->size < room ? s->size : room;
        if (n > 0)
            memcpy(dst + current, s->data + copied, n);
        copied += n > 0 ? n : 0;
        s->size -= n > 0 ? n : 0;
        buffer->SetCurrentLength(current + (n > 0 ? n : 0));
        buffer->Unlock();
        buffer->Release();

        if (n == room || (s->flags & SAMPLE_PES_END)) {
            hr = DeliverBufferedSample();
            if (hr != S_OK)
                return hr;
        }
        if (s->size < 1)
            return S_OK;
        hr = GetDeliveryBuffer(&m_pSample, s->size > PIN_DELIVERY_BUFFER_SIZE || !(s->flags & SAMPLE_PES_END)
                                               ? PIN_DELIVERY_BUFFER_SIZE
                                               : s->size);
        if (FAILED(hr)) {
            m_pSample = nullptr;
            TracePrintf("\n%s: BufferSample: GetDeliveryBuffer failed %s. Calling SetDownStreamError...", m_szName,
                        HResultText(hr));
            return SetDownStreamError(hr);
        }
        // A continuation carries no time and no marks.
        m_sampleInfo.flags = 0;
    }
}

HRESULT CBaseDmxOutputPin::GetDeliveryBuffer(IMFSample** out, LONG capacity)
{
    m_bGettingBuffer = TRUE;
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr))
        hr = MFCreateMemoryBuffer((DWORD)(capacity > 0 ? capacity : 1), &buffer);
    if (SUCCEEDED(hr))
        hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr)) {
        *out = sample;
        sample = nullptr;
    }
    if (buffer)
        buffer->Release();
    if (sample)
        sample->Release();
    m_bGettingBuffer = FALSE;
    return hr;
}

HRESULT CBaseDmxOutputPin::DeliverBufferedSample()
{
    CAutoLock lock(&m_csSample);
    if (m_bEndOfStream) {
        TracePrintf("\n%s: DeliverBufferedSample: %s", m_szName, "EOS");
        ReleaseSample();
        return S_OK;
    }
    if (!m_pSample)
        return S_OK;
    IMFSample* sample = m_pSample;
    m_pSample = nullptr;
    // The demultiplexer's reported position follows the delivered samples.
    m_pDmx->UpdateReportedPosition(m_nSampleCount, (m_sampleInfo.flags & SAMPLE_TIMES_VALID) != 0,
                                   m_sampleInfo.m_rtRelStartTime);
    HRESULT r = DeliverDirectShowSample(sample, &m_sampleInfo.pos);
    sample->Release();
    if (r != S_OK)
        TracePrintf("\n%s: DeliverBufferedSample: Deliver returned %s", m_szName, HResultText(r));
    m_sampleInfo.flags = 0;
    return r;
}

HRESULT CBaseDmxOutputPin::DeliverDirectShowSample(IMFSample* sample, const StreamPos* pos)
{
    HRESULT r;
    {
        SharedExclusiveGuard guard(&m_QueueLock, FALSE);
        if (m_pOutputQueue) {
            sample->AddRef();
            r = m_pOutputQueue->Receive(sample, pos->pts, pos->offset);
            m_pDmx->SignalStateEvent();
            if (r != S_OK)
                TracePrintf("\n%s: m_pOutputQueue->Receive failed error %s", m_szName, HResultText(r));
            return r;
        }
    }
    r = DeliverDirectShowSample(sample, pos->pts, pos->offset);
    m_pDmx->SignalStateEvent();
    return r;
}

HRESULT CBaseDmxOutputPin::DeliverDirectShowSample(IMFSample* sample, LONGLONG pts, LONGLONG offset)
{
    m_bDelivering = TRUE;
    {
        CAutoLock lock(&m_csDelivery);
        LONGLONG time = -1, duration = -1;
        sample->GetSampleTime(&time);
        if (SUCCEEDED(sample->GetSampleDuration(&duration)))
            m_tLastDelivered = time;
        if (pts >= 0)
            m_lastDeliveredPos.pts = pts;
        if (offset >= 0)
            m_lastDeliveredPos.offset = offset;
    }
    HRESULT r = S_OK;
    if (m_pStream)
        r = m_pStream->DeliverPayload(sample);
    m_bDelivering = FALSE;
    if (r != S_OK)
        TracePrintf("\n%s: DeliverDirectShowSample failed error %s. Call SetDownStreamError", m_szName,
                    HResultText(r));
    return SetDownStreamError(r);
}

StreamPos CBaseDmxOutputPin::GetLastDeliveredPos()
{
    CAutoLock lock(&m_csDelivery);
    return m_lastDeliveredPos;
}

void CBaseDmxOutputPin::GetLastDelivered(StreamPos* pos, LONGLONG* time)
{
    CAutoLock lock(&m_csDelivery);
    *pos = m_lastDeliveredPos;
    *time = m_tLastDelivered;
}

HRESULT CBaseDmxOutputPin::EndOfStream()
{
    if (m_bEndOfStream)
        return S_OK;
    if (!IsStreamSelected()) {
        m_pDmx->OnPinEndOfStream();
        return S_OK;
    }
    FlushPESBuffer();
    // The last access unit ends with the input.
    DeliverUnits(TRUE);
    // Samples still waiting for a base position go out now, or are dropped.
    ReleaseSuspendedAtEnd();
    m_pDmx->SignalStateEvent();
    m_pStream->EndOfStream();
    return DeliverEndOfStreamInQueue();
}

HRESULT CBaseDmxOutputPin::DeliverEndOfStreamInQueue()
{
    TracePrintf("\n%s: EOS", m_szName);
    {
        SharedExclusiveGuard guard(&m_QueueLock, FALSE);
        if (m_pOutputQueue) {
            m_pOutputQueue->EOS();
        } else {
            CAutoLock lock(&m_csSample);
            DeliverBufferedSample();
        }
    }
    m_bEndOfStream = TRUE;
    return FilterResult(S_OK);
}

HRESULT CBaseDmxOutputPin::QueueBeginFlush()
{
    if (!m_bActive) {
        TracePrintf("\n%s: CBaseDmxOutputPin::QueueBeginFlush is ignored because the pin is inactive!", m_szName);
        return S_OK;
    }
    if (!IsStreamSelected())
        return S_OK;
    {
        SharedExclusiveGuard guard(&m_QueueLock, FALSE);
        if (m_pOutputQueue)
            m_pOutputQueue->BeginFlush();
    }
    CAutoLock lock(&m_csSample);
    ReleaseSample();
    return S_OK;
}

HRESULT CBaseDmxOutputPin::QueueEndFlush()
{
    if (!m_bActive) {
        TracePrintf("\n%s: CBaseDmxOutputPin::QueueEndFlush is ignored because the pin is inactive!", m_szName);
        return S_OK;
    }
    if (!IsStreamSelected())
        return S_OK;
    SharedExclusiveGuard guard(&m_QueueLock, FALSE);
    if (m_pOutputQueue)
        m_pOutputQueue->EndFlush();
    return S_OK;
}

// ---- Elementary files ----

HRESULT CBaseDmxOutputPin::ScanFrames(MpegStreamReader* reader, LONGLONG end, StreamPos* out, BYTE* buffer,
                                      LONG chunkSize)
{
    // Every video coding an elementary file can hold is measured, MPEG-1 and
    // MPEG-4 Part 2 included: their parsers split frames like the others.
    const int kind = m_nStreamKind;
    if (!((kind >= VIDEO_MPEG2 && kind <= VIDEO_MPEG4) || (kind >= AUDIO_MPEG1 && kind <= AUDIO_AC3_NO_HEADER)))
        return S_FALSE;
    if (!m_pParser)
        return E_UNEXPECTED;
    if (!reader || !buffer || chunkSize <= 0)
        return E_INVALIDARG;
    // Frames start after the file's own header.
    LONGLONG start = 0;
    if (m_bKindParser && (kind == 6 || kind == 7))
        start = static_cast<CParseMpeg1Audio*>(m_pParser)->GetID3v2TagSize();
    else if (m_bKindParser && kind == 8)
        start = static_cast<CParseAMR*>(m_pParser)->GetHeaderSize();
    StreamPos running = {0, start};
    m_pParser->Clear();
    // The read cursor moves by the bytes actually read; the running offset
    // by the frames found.
    LONGLONG readOffset = running.offset;
    const BOOL audioFile = m_nFileType == 5 || m_nFileType == 8 || m_nFileType == 9;
    while (readOffset < end) {
        LONGLONG left = end - readOffset;
        LONG want = left < chunkSize ? static_cast<LONG>(left) : chunkSize;
        LONG got = 0;
        HRESULT hr = reader->SyncReadCount(readOffset, want, buffer, &got);
        if (FAILED(hr)) {
            *out = running;
            return hr;
        }
        if (got <= 0)
            break;
        readOffset += got;
        hr = m_pParser->Append(buffer, got);
        if (FAILED(hr))
            return hr;
        BOOL found = FALSE;
        for (;;) {
            LONG size = 0, duration = 0;
            BOOL key = FALSE;
            if (m_pParser->GetNextFrame(&size, &duration, &key, m_pParser) != 0 || size <= 0)
                break;
            found = TRUE;
            if (key && (IsVideo() || (IsAudio() && audioFile)))
                m_syncPoints.InsertUnique(running);
            running.pts += duration;
            running.offset += size;
        }
        // No frame in more than 4 MB: not a stream of this kind.
        if (!found && m_pParser->m_nUsed > (4 << 20))
            break;
        if (got < want)
            break;
    }
    m_pParser->Clear();
    *out = running;
    return S_OK;
}

LONG CBaseDmxOutputPin::GetSubstreamIdOf(BYTE first)
{
    return GetPrivate1SubstreamId(first);
}

CID3TagParser* CBaseDmxOutputPin::GetID3TagParser()
{
    if (!m_pParser || !m_bKindParser || (m_nStreamKind != 6 && m_nStreamKind != 7))
        return nullptr;
    return static_cast<CParseMpeg1Audio*>(m_pParser);
}
