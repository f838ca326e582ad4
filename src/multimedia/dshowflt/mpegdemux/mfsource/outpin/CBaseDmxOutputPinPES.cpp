// The output pin: PES assembly and the parser drive.
#include "CBaseDmxOutputPin.h"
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

// ---- PES assembly and the parser drive ----

BOOL CBaseDmxOutputPin::IsCachingPES()
{
    // PES output needs each packet whole together with its header. Otherwise packets are gathered
    // only when damaged ones are to be left out, since that can be judged only once a packet has
    // ended.
    if (m_bPesOutput)
        return TRUE;
    return m_nStreamKind != PRIVATE_1 && m_pDmx->IgnoreCorruptedPackets() && m_nHeaderMode != HEADER_NONE;
}

// Returns 1 for a packet to skip and 0 for one to use. If 6 is expected, 6 is taken, 5 is a repeat
// and is skipped, and 9 means loss: the parser is reset, but the packet is used and 10 is expected
// next. The counter has four bits, so 15 is followed by 0.
int CBaseDmxOutputPin::CheckContinuityCounter(const PacketInfo* info)
{
    // The counter advances only with packets that carry payload, so the expected value stays as it
    // is.
    if (!info->payloadPresent)
        return 1;
    const BYTE counter = static_cast<BYTE>(info->continuity_counter & 0x0F);
    // After a known discontinuity any value is accepted and becomes the new starting point.
    if (!m_bDiscontinuity && counter != m_nContinuityCounter) {
        if (((counter + 1) & 0x0F) == m_nContinuityCounter) {
            TracePrintf("\nIgnore duplicate packet!!");
            return 1;
        }
        // The event is built from the gathered bytes and the current header, so it is sent before
        // the reset.
        SendCorruptedPacketEvent();
        ResetParser(RESET_RESYNC);
        TracePrintf("\n%s: *** Counter Discontinuity! ***, Received=%d, Expected=%d", m_szName, counter,
                    m_nContinuityCounter);
    }
    m_nContinuityCounter = static_cast<BYTE>((counter + 1) & 0x0F);
    return 0;
}

// The stated length includes the SL header, which is not in the buffer, so its size is added: a
// length of 1000 with a 10-byte SL header is complete at 990 bytes. Length 0 means unbounded and
// always passes. Surplus bytes pass too, as SendData cuts them off.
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
    // With nothing gathered there is no damaged packet to report.
    if (m_pesBuffer.GetSize() <= 0)
        return;
    const double pts = HasPTS(m_packetInfo) ? static_cast<double>(m_packetInfo.PTS) : static_cast<double>(INVALIDPTS);
    m_pDmx->EventNotification(EVENTTYPE_CORRUPTEDPACKET, pts, 0);
}

// Runs when a new packet starts: it judges the packet gathered so far, sends or discards it, and
// makes info the current header. m_packetInfo must still describe the old packet during the
// checks, so it is replaced last.
HRESULT CBaseDmxOutputPin::AddCachedPESBuffer(const PacketInfo* info)
{
    if (!IsCachingPES()) {
        m_packetInfo = *info;
        return S_OK;
    }
    // The gathered packet is discarded without a check, and the gap is marked as a discontinuity.
    if (m_bDropNextPES) {
        m_bDropNextPES = FALSE;
        m_pesBuffer.Clear();
        m_packetInfo = *info;
        m_bDiscontinuity = TRUE;
        return S_OK;
    }
    BOOL sound;
    // A section must match its count exactly. For PES, the new header can carry a checksum of the
    // previous packet, which is a stronger test than the length and is therefore tried first.
    if (m_packetInfo.sectionFlag)
        sound =
            m_pesBuffer.GetRemaining() + static_cast<LONG>(m_packetInfo.SLHeaderLength) == SectionCount(m_packetInfo);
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
    // The const is cast away because SendData may write a pending timestamp and file offset into
    // info. The data here is payload only, so it starts at 0.
    return SendData(const_cast<PacketInfo*>(info), data, length, 0);
}

// Puts the header in front of the payload and moves the read position behind it, so that
// GetRemaining counts payload alone. A 14-byte header with 500 payload bytes gives size 514, read
// position 14 and 500 remaining.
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
        // A packet cut short is thrown away here, while unbounded and headerless data is sent.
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
    // Clears the old header so that data arriving later is not measured against the length of a
    // finished packet.
    memset(&m_packetInfo, 0, sizeof(m_packetInfo));
    return S_OK;
}

// Trims the input to the packet's length, runs the parser over it and routes the result to this
// pin or to a substream's pin. The payload lies between start and end; bytes before start are a
// kept PES header.
HRESULT CBaseDmxOutputPin::SendData(PacketInfo* info, BYTE* data, LONG end, LONG start)
{
    // The header is stored because later pieces of the same packet arrive without one and are
    // counted against its length. When the cached packet is sent, info already is m_packetInfo.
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
        // The stored length doubles as a countdown: positive is what is still to come, 0 is
        // unbounded, and -1 means the packet is finished, so further bytes are dropped. For
        // example, length 5000 with 184 bytes available leaves 4816.
        if (length < 0)
            return S_OK;
        if (length > 0) {
            if (available < length) {
                SetPesLength(m_packetInfo, length - available);
            } else {
                // Looks at the h bytes just past the stated length. If they are all 0xFF they are
                // taken as padding and cut off; a single other value shows that the payload runs
                // on, and all h bytes are kept.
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
        // Sections use the same countdown, without the look past the end.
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

    // Until a first timestamp is seen, some data cannot be placed in time and is dropped. Video is
    // dropped only once its format is known, since before that the parser still needs the bytes to
    // find it.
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
    // Parse changes both payload and length, but SendUnits and NoteKeptVideoStart need the size as
    // it was before.
    const LONG payloadLength = length;
    int r = m_pParser->Parse(&payload, &length, &substream);
    if (r == PARSE_OTHER_KIND)
        r = ReplaceParser(&payload, &length, &substream);
    if (r == PARSE_MORE_DATA) {
        // Only the first timestamp is kept while the parser gathers data, because the frame it
        // finally hands out began in that packet.
        if (IsAudio() && HasPTS(*info) && !IsValueSet(m_pendingPos.pts)) {
            m_pendingPos = {info->PTS, info->fileOffset};
            UpdateExpectedPos(info->PTS, info->fileOffset);
        } else if (IsVideo()) {
            NoteKeptVideoStart(info, payloadLength);
        }
        return S_OK;
    }
    if (r == PARSE_FORMAT_CHANGED)
        return PARSE_FORMAT_CHANGED;
    if (r == PARSE_NEW_SUBSTREAM) {
        // The new pin gets the unparsed bytes, since it runs its own parser over them. A pin is
        // added only while streams are being discovered; after that, data of an unknown substream
        // is dropped with success.
        IParserHost* host = FindPinBySubStreamID(substream);
        if (!host && !m_pDmx->IsDiscoveringStreams())
            return S_OK;
        if (!host) {
            HRESULT hr = AddAndGetOutputPin(&host);
            if (FAILED(hr))
                return hr;
            if (!host)
                return E_FAIL;
            // The number must be set before the data is sent, so that the next packet finds this
            // pin and does not add another.
            host->SetSubStreamID(substream);
        }
        return static_cast<CBaseDmxOutputPin*>(host)->SendData(info, data, end, start);
    }
    if (r != PARSE_DONE)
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
    // The payload began in an earlier packet, so that packet's time and offset replace those of
    // the packet that completed it. The pending value is then cleared so that it is used once.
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
    // The duration was added to this pin although another one delivered the data, so it must not
    // stay pending here.
    if (pin != this)
        m_nPendingDuration = 0;
    return hr;
}

// Swaps in a parser for the current kind and parses the pending bytes again with it. The result is
// a parse code, or a failure code that SendData passes on as an error.
int CBaseDmxOutputPin::ReplaceParser(BYTE** data, LONG* length, LONG* substream)
{
    CBaseParse* old = m_pParser;
    m_pParser = nullptr;
    const int fileType = m_nHeaderMode == HEADER_PROGRAM     ? FILETYPE_PROGRAM
                         : m_nHeaderMode == HEADER_TRANSPORT ? FILETYPE_TS188
                                                             : FILETYPE_UNDECIDED;
    const int savedFileType = m_nFileType;
    HRESULT hr = CreateParser(m_nPID, m_nCurrentKind, m_nStreamType, fileType);
    // Creating the parser works from a file type derived from the header mode; the pin's own value
    // is put back whether or not that succeeded.
    m_nFileType = savedFileType;
    if (FAILED(hr) || !m_pParser) {
        delete m_pParser;
        // On failure the old parser returns to its place, so the pin is not left without one.
        m_pParser = old;
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    if (*length <= 0) {
        delete old;
        return PARSE_DONE;
    }
    // The pending bytes may lie in the old parser's buffer: copy them into a
    // buffer of the pin's own before the old parser goes, and hand the new
    // parser that copy as its input.
    HRESULT hrCopy = m_replaceInput.Set(*data, *length);
    delete old;
    if (FAILED(hrCopy)) {
        *data = nullptr;
        *length = 0;
        return PARSE_MORE_DATA;
    }
    *data = m_replaceInput.m_pData;
    *length = m_replaceInput.m_nUsed;
    // The output may point into m_replaceInput, which therefore has to stay unchanged until the
    // caller has delivered the payload.
    return m_pParser->Parse(data, length, substream);
}

int CBaseDmxOutputPin::SetStreamFormat(int kind, const BYTE* format40, const MediaType* mt, LONG, const BYTE*, LONG)
{
    // A known format that differs asks for a rebuild and changes nothing in the pin. The same
    // format again falls through and only sets the start position anew.
    if (m_bFormatKnown) {
        if (!IsSameWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat),
                              reinterpret_cast<const WAVEFORMATEX*>(format40))) {
            m_pDmx->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0);
            return PARSE_FORMAT_CHANGED;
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
    // With no timestamp yet, the first position stays open until a later packet brings one.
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
    // Durations are in 90 kHz ticks, with the fraction cut off: 25 frames per second gives 3600,
    // and 29.97 gives 3003. A missing or zero rate keeps the previous value.
    if (info && info->m_dFrameRate > 0)
        m_nMinFrameDuration = static_cast<LONGLONG>(90000.0 / info->m_dFrameRate);
    if (IsValueSet(m_pendingPos.pts)) {
        // The headers began in an earlier packet: the stream starts there.
        m_nextExpectedPos = m_startPos = m_pendingPos;
        m_bHaveTimestamp = TRUE;
        // Durations added up before this point belong to data ahead of the new start and would
        // shift the times that follow.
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
    // Nothing is held back, so the next delivery starts in its own packet and needs no earlier
    // timestamp.
    if (kept <= 0) {
        m_pendingPos = kUnsetPos;
        return;
    }
    // More bytes kept than this payload holds: they began in an earlier packet.
    if (kept > payloadLength)
        return;
    // The kept bytes began in this payload. Without a timestamp here the pending position is
    // cleared, as an older one would belong to data that is already gone.
    if (HasPTS(*info))
        m_pendingPos = {info->PTS, info->fileOffset};
    else
        m_pendingPos = kUnsetPos;
}

int CBaseDmxOutputPin::SendRebuildNeeded(const VideoStreamInfo*, const VideoStreamInfo*)
{
    m_pDmx->EventNotification(EVENTTYPE_REBUILDNEEDED, 0, 0);
    return PARSE_FORMAT_CHANGED;
}

// PARSE_DONE means the format equals the known one. A different format and one not yet known both
// give PARSE_MORE_DATA, so the caller cannot tell them apart by the result.
int CBaseDmxOutputPin::CompareStreamFormat(const BYTE* format40)
{
    if (m_bFormatKnown && IsSameWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(format40),
                                           reinterpret_cast<const WAVEFORMATEX*>(m_audioFormat)))
        return PARSE_DONE;
    return PARSE_MORE_DATA;
}
