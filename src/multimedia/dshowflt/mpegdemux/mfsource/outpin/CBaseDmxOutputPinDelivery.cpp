// The output pin: the output queue, delivery, end of stream and the elementary-file scan.
#include "CBaseDmxOutputPin.h"
#include "OutputPinShared.h"
#include "PTSIntervalHelpers.h"
#include "CAutoLock.h"
#include "CMpg2TSDmx.h"
#include "CMyOutputQueue.h"
#include "CParseDescriptors.h"
#include "CSampleBufferPool.h"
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

// ---- Output queue and delivery ----

void CBaseDmxOutputPin::ReleaseSample()
{
    if (m_pSample) {
        m_pSample->Release();
        m_pSample = nullptr;
    }
}

// Creates the queue at most once, then marks the pin active; until then Deliver turns samples
// away. An unselected stream gets no queue but still becomes active, and Deliver drops its samples
// with S_OK. The pointer is set under the exclusive lock because delivering threads read it under
// the shared one.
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
            // The constructor reports failure through hr, so a queue object can exist and still be
            // unusable. It is deleted before m_pOutputQueue could point to it.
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

// The order matters. Clearing m_bActive first makes Deliver refuse new samples, then the waiting
// ones are freed under the shared lock, which is given back before the exclusive lock is taken for
// the deletion. The exclusive lock waits until no thread is still inside a call on the queue.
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
    // An ended or unselected pin counts as full, since it takes no more data.
    if (m_bEndOfStream || !IsStreamSelected())
        return TRUE;
    int count = 0;
    {
        SharedExclusiveGuard guard(&m_QueueLock, FALSE);
        if (m_pOutputQueue)
            count = m_pOutputQueue->GetQueueCount();
    }
    // A sample being allocated or delivered is outside the queue's count but still takes up a
    // place. With two samples queued and one in delivery the result is 2 + 1 = 3, which is full.
    if (m_bGettingBuffer || m_bDelivering)
        ++count;
    return count >= 3;
}

HRESULT CBaseDmxOutputPin::QueueInternalSample(InternalSample* s)
{
    return Deliver(s);
}

// Unselected streams and samples marked for dropping return success so that the caller carries on,
// while an inactive pin returns an error that the caller can see.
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

// Keeps at most one open sample in m_pSample and appends payload to it until something closes it.
// The lock is taken again in BufferSample and DeliverBufferedSample, so it has to be one that the
// same thread can enter repeatedly.
HRESULT CBaseDmxOutputPin::BufferAndDeliverSample(InternalSample* s)
{
    CAutoLock lock(&m_csSample);
    // New times, a discontinuity or a PES start describe the first byte of a sample, so the open
    // sample must go out before such data is stored. Otherwise the mark would apply to older
    // bytes.
    if (m_pSample && (s->flags & (SAMPLE_TIMES_VALID | SAMPLE_DISCONTINUITY | SAMPLE_PES_START))) {
        HRESULT hr = DeliverBufferedSample();
        if (FAILED(hr)) {
            ReleaseSample();
            return hr;
        }
    }
    // Without such a mark the data continues the open sample, which keeps the position and times
    // of its first piece; only the flags are merged.
    if (m_pSample) {
        m_sampleInfo.flags |= s->flags;
        return BufferSample(s);
    }
    m_sampleInfo.flags = s->flags;
    m_sampleInfo.pos = s->pos;
    m_sampleInfo.m_rtRelStartTime = s->m_rtRelStartTime;
    m_sampleInfo.m_rtEndTime = s->m_rtEndTime;
    m_sampleInfo.duration = s->duration;
    // A unit whose bytes reach the sample unchanged goes out in the buffer
    // over them; a payload that ends its packet fits its sample; one that
    // may be followed by more of its packet gets the usual piece size.
    const BOOL whole =
        m_pUnitView && (s->flags & SAMPLE_PES_END) && s->data == m_pUnitData && s->size == m_nUnitSize && s->size > 0;
    HRESULT hr =
        whole ? GetUnitSample(&m_pSample)
              : GetDeliveryBuffer(&m_pSample,
                                  (s->flags & SAMPLE_PES_END) && s->size > 0 ? s->size : PIN_DELIVERY_BUFFER_SIZE);
    if (FAILED(hr)) {
        // Later calls test m_pSample to see whether a sample is open, so it must be null after a
        // failed allocation.
        m_pSample = nullptr;
        TraceErrorAt(hr, __LINE__, __FILE__);
        TracePrintf("\n%s: BufferAndDeliverSample: SetDownStreamError(%s)", m_szName, HResultText(hr));
        return SetDownStreamError(hr);
    }
    if (s->flags & SAMPLE_TIMES_VALID) {
        // The platform sample carries the stream time itself.
        m_pSample->SetSampleTime(s->m_rtRelStartTime + m_pDmx->GetStartTime());
        // The length comes from the two times and not from the duration field. Setting it also
        // matters later: m_tLastDelivered only advances for samples that have a duration.
        m_pSample->SetSampleDuration(s->m_rtEndTime - s->m_rtRelStartTime);
    }
    if (s->flags & SAMPLE_DISCONTINUITY)
        m_pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
    if (s->flags & SAMPLE_SYNC_POINT)
        m_pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    if (whole) {
        // The sample already refers to the unit's bytes, so nothing is copied. A size of zero
        // tells the caller that all input was consumed, as BufferSample does.
        s->size = 0;
        return DeliverBufferedSample();
    }
    return BufferSample(s);
}

// Copies the payload into the open sample and starts further samples when it does not fit. For
// example, with 1000 bytes that end their packet and 300 bytes of room, 300 are copied and sent, a
// sample for the other 700 is fetched, and the second turn fills and sends it. s->size counts down
// to zero while s->data stays put, so copied is the read offset.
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
        // A sample is sent as soon as it is full, so an open one without room is treated as an
        // error. Past this check room is at least 1.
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
        // The media buffer does not notice the memcpy. Its current length must be raised by hand,
        // as the next append starts there and the receiver reads only that far.
        buffer->SetCurrentLength(current + (n > 0 ? n : 0));
        buffer->Unlock();
        buffer->Release();

        // A full buffer or the end of the packet closes the sample. Otherwise all input has been
        // copied, and the sample stays open for the next piece.
        if (n == room || (s->flags & SAMPLE_PES_END)) {
            hr = DeliverBufferedSample();
            if (hr != S_OK)
                return hr;
        }
        if (s->size < 1)
            return S_OK;
        // The exact size is used only for the last piece of a packet; if more may follow, or the
        // rest is larger than one piece, a buffer of the usual size is fetched.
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

// Builds a sample around one pooled buffer and creates the pool on first use. m_bGettingBuffer is
// set throughout so that IsQueueFull counts the sample before it exists. On failure out is left
// untouched.
HRESULT CBaseDmxOutputPin::GetDeliveryBuffer(IMFSample** out, LONG capacity)
{
    m_bGettingBuffer = TRUE;
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    if (!m_pBufferPool)
        m_pBufferPool = CSampleBufferPool::Create();
    HRESULT hr = m_pBufferPool ? MFCreateSample(&sample) : E_OUTOFMEMORY;
    // A request for zero bytes becomes one byte, so the pool is never asked for an empty buffer.
    if (SUCCEEDED(hr))
        hr = m_pBufferPool->CreateBuffer((DWORD)(capacity > 0 ? capacity : 1), &buffer);
    if (SUCCEEDED(hr))
        hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr)) {
        *out = sample;
        // The reference now belongs to the caller; clearing the local pointer keeps the cleanup
        // below from releasing it.
        sample = nullptr;
    }
    if (buffer)
        buffer->Release();
    if (sample)
        sample->Release();
    m_bGettingBuffer = FALSE;
    return hr;
}

// Wraps the existing view of the unit's bytes in a new sample instead of copying. AddBuffer takes
// its own reference, so the pin keeps its hold on m_pUnitView.
HRESULT CBaseDmxOutputPin::GetUnitSample(IMFSample** out)
{
    m_bGettingBuffer = TRUE;
    IMFSample* sample = nullptr;
    HRESULT hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr))
        hr = sample->AddBuffer(m_pUnitView);
    if (SUCCEEDED(hr)) {
        *out = sample;
        sample = nullptr;
    }
    if (sample)
        sample->Release();
    m_bGettingBuffer = FALSE;
    return hr;
}

// Closes the open sample and passes it on. After the end of the stream it is discarded with
// success, and with no open sample the call does nothing, so callers need not check first.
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
    // The sample is detached before delivery, so m_pSample is null whatever the result, and the
    // next data starts a fresh sample.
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
            // The queue gets a reference of its own, because DeliverBufferedSample releases its
            // reference once this call returns.
            sample->AddRef();
            r = m_pOutputQueue->Receive(sample, pos->pts, pos->offset);
            m_pDmx->NotifyStateWaiters();
            if (r != S_OK)
                TracePrintf("\n%s: m_pOutputQueue->Receive failed error %s", m_szName, HResultText(r));
            return r;
        }
    }
    // Without a queue the sample goes straight to the stream on the calling thread, after the
    // shared lock has been given back.
    r = DeliverDirectShowSample(sample, pos->pts, pos->offset);
    m_pDmx->NotifyStateWaiters();
    return r;
}

// Records what was delivered last, then hands the sample to the stream. The record has its own
// lock, which is released before DeliverPayload so that readers of the position do not wait for
// the delivery.
HRESULT CBaseDmxOutputPin::DeliverDirectShowSample(IMFSample* sample, LONGLONG pts, LONGLONG offset)
{
    m_bDelivering = TRUE;
    {
        CAutoLock lock(&m_csDelivery);
        LONGLONG time = -1, duration = -1;
        sample->GetSampleTime(&time);
        if (SUCCEEDED(sample->GetSampleDuration(&duration)))
            m_tLastDelivered = time;
        // Negative values mean unknown and leave the earlier position in place. The two parts are
        // updated separately, so a sample without a timestamp can still advance the offset.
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
        TracePrintf("\n%s: DeliverDirectShowSample failed error %s. Call SetDownStreamError", m_szName, HResultText(r));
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

// Empties the stages in the order data passes through them: the gathered PES packet, the last
// unit, then suspended samples. The end mark must come after all of them, as DeliverBufferedSample
// discards data once m_bEndOfStream is set.
HRESULT CBaseDmxOutputPin::EndOfStream()
{
    if (m_bEndOfStream)
        return S_OK;
    // Nothing of an unselected stream is waiting here, so the demultiplexer is told at once.
    if (!IsStreamSelected()) {
        m_pDmx->OnPinEndOfStream();
        return S_OK;
    }
    FlushPESBuffer();
    // The last access unit ends with the input.
    DeliverUnits(TRUE);
    // Samples still waiting for a base position go out now, or are dropped.
    ReleaseSuspendedAtEnd();
    m_pDmx->NotifyStateWaiters();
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
    // Set only after the last sample has gone out; set earlier, it would make
    // DeliverBufferedSample throw that sample away.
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
    // Taken only after BeginFlush, because a delivering thread holds this lock while it is inside
    // the queue's Receive. Taking it first would mean waiting for that delivery before the flush
    // could begin.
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
    // These are range checks on enumerator values, so the order of the stream kinds matters. Kinds
    // outside both ranges give S_FALSE and leave out unset.
    if (!((kind >= VIDEO_MPEG2 && kind <= VIDEO_MPEG4) || (kind >= AUDIO_MPEG1 && kind <= AUDIO_AC3_NO_HEADER)))
        return S_FALSE;
    if (!m_pParser)
        return E_UNEXPECTED;
    if (!reader || !buffer || chunkSize <= 0)
        return E_INVALIDARG;
    // Frames start after the file's own header.
    StreamPos running = {0, m_pParser->GetFileHeaderSize()};
    m_pParser->Clear();
    // The read cursor moves by the bytes actually read; the running offset
    // by the frames found.
    LONGLONG readOffset = running.offset;
    const BOOL audioFile =
        m_nFileType == FILETYPE_MPEG_AUDIO || m_nFileType == FILETYPE_AC3 || m_nFileType == FILETYPE_AMR;
    while (readOffset < end) {
        LONGLONG left = end - readOffset;
        LONG want = left < chunkSize ? static_cast<LONG>(left) : chunkSize;
        LONG got = 0;
        HRESULT hr = reader->SyncReadCount(readOffset, want, buffer, &got);
        // A failed read still reports the position reached by the frames found so far.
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
            // The entry is made before running advances, so it marks the start of the frame. With
            // a 100-byte header and a first key frame of 400 bytes lasting 1920, that frame is
            // stored as {0, 100} and the next begins at {1920, 500}.
            if (key && (IsVideo() || (IsAudio() && audioFile)))
                m_syncPoints.InsertUnique(running);
            running.pts += duration;
            running.offset += size;
        }
        // No frame in more than 4 MB: not a stream of this kind.
        if (!found && m_pParser->m_nUsed > (4 << 20))
            break;
        // A short read means the source has no more data. Bytes of an unfinished last frame are
        // not counted in running.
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
    return m_pParser ? m_pParser->GetID3TagParser() : nullptr;
}
