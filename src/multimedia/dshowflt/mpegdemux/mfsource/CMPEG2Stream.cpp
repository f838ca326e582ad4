/*
 * Pairs the samples a demultiplexer pin delivers with the client's sample requests, and sends each
 * pair out as an event on the stream's own queue. Samples and request tokens wait in two lists. A
 * new request, a delivery, the end of the data or a start runs DispatchSamples, which matches them
 * while the stream is started, then announces the end or asks the source for more data. All state
 * is guarded by the source's lock: the client and delivery entries take it through SourceLock,
 * while the control methods, such as Start, Stop and Shutdown, take none and rely on their caller
 * to hold it.
 */
#include "CMPEG2Stream.h"
#include "ComPtr.h"
#include "CBaseDmxOutputPin.h"
#include "CMPEG2Source.h"
#include "StreamPos.h"
#include "Trace.h"
#include <mfapi.h>
#include <mferror.h>
#include <shlwapi.h>

// Keeps its own pointer and reference to the source, because the stream's pointer may be cleared
// while the lock is held.
CMPEG2Stream::SourceLock::SourceLock(CMPEG2Stream* stream) : m_pSource(stream->m_pSource)
{
    if (m_pSource) {
        m_pSource->AddRef();
        m_pSource->Lock();
    }
}

CMPEG2Stream::SourceLock::~SourceLock()
{
    if (m_pSource) {
        // The lock is a member of the source, so it must be left before a release that may destroy
        // the source.
        m_pSource->Unlock();
        m_pSource->Release();
    }
}

// The creator owns the first reference. The stream holds references to the source and the
// descriptor, but the pin is borrowed and never released here. A failure to make the event queue
// is reported only through phr.
CMPEG2Stream::CMPEG2Stream(CMPEG2Source* source, IMFStreamDescriptor* descriptor, CBaseDmxOutputPin* pin, HRESULT* phr,
                           DWORD identifier)
      : m_pPin(pin), m_cRef(1), m_pSource(source), m_pDescriptor(descriptor), m_pEventQueue(nullptr),
        m_state(STATE_STOPPED), m_bActive(FALSE), m_bSelected(FALSE), m_bEnded(FALSE), m_bEndSent(FALSE),
        m_nIdentifier(identifier), m_pTypes(nullptr), m_ppMFTypes(nullptr), m_nTypes(0)
{
    if (m_pSource)
        m_pSource->AddRef();
    if (m_pDescriptor)
        m_pDescriptor->AddRef();
    HRESULT hr = MFCreateEventQueue(&m_pEventQueue);
    if (phr)
        *phr = hr;
}

CMPEG2Stream::~CMPEG2Stream()
{
    m_Samples.Clear();
    m_Tokens.Clear();
    FreeMediaTypes();
    if (m_pEventQueue) {
        m_pEventQueue->Shutdown();
        m_pEventQueue->Release();
    }
    if (m_pDescriptor)
        m_pDescriptor->Release();
    if (m_pSource)
        m_pSource->Release();
}

// Leaves null pointers and a zero count, so it can run again from SetMediaTypes, Shutdown and the
// destructor.
void CMPEG2Stream::FreeMediaTypes()
{
    for (DWORD i = 0; i < m_nTypes; ++i)
        if (m_ppMFTypes[i])
            m_ppMFTypes[i]->Release();
    delete[] m_ppMFTypes;
    delete[] m_pTypes;
    m_ppMFTypes = nullptr;
    m_pTypes = nullptr;
    m_nTypes = 0;
}

STDMETHODIMP CMPEG2Stream::QueryInterface(REFIID riid, void** ppv)
{
    static const QITAB table[] = {
        QITABENT(CMPEG2Stream, IMFMediaEventGenerator),
        QITABENT(CMPEG2Stream, IMFMediaStream),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

STDMETHODIMP_(ULONG) CMPEG2Stream::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) CMPEG2Stream::Release()
{
    // The count is kept in a local because the object may be gone when it is returned.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

STDMETHODIMP CMPEG2Stream::GetEvent(DWORD flags, IMFMediaEvent** event)
{
    ComPtr<IMFMediaEventQueue> queue;
    {
        // GetEvent may block until an event arrives, and queuing one needs this lock, so the lock
        // covers only the fetching of the queue. The extra reference keeps the queue alive if
        // Shutdown releases it during the wait.
        SourceLock lock(this);
        if (HRESULT hr = CheckShutdown(m_state))
            return hr;
        m_pEventQueue->AddRef();
        queue.Attach(m_pEventQueue);
    }
    return queue->GetEvent(flags, event);
}

STDMETHODIMP CMPEG2Stream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state)
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    return m_pEventQueue->BeginGetEvent(callback, state);
}

STDMETHODIMP CMPEG2Stream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event)
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    return m_pEventQueue->EndGetEvent(result, event);
}

STDMETHODIMP CMPEG2Stream::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                      const PROPVARIANT* value)
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    return m_pEventQueue->QueueEventParamVar(type, extendedType, status, value);
}

STDMETHODIMP CMPEG2Stream::GetMediaSource(IMFMediaSource** source)
{
    if (!source)
        return E_POINTER;
    SourceLock lock(this);
    if (m_state == STATE_SHUTDOWN || !m_pSource)
        return MF_E_SHUTDOWN;
    return m_pSource->QueryInterface(IID_IMFMediaSource, (void**)source);
}

STDMETHODIMP CMPEG2Stream::GetStreamDescriptor(IMFStreamDescriptor** descriptor)
{
    if (!descriptor)
        return E_POINTER;
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    *descriptor = m_pDescriptor;
    m_pDescriptor->AddRef();
    return S_OK;
}

STDMETHODIMP CMPEG2Stream::RequestSample(IUnknown* token)
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    HRESULT hr = S_OK;
    // A paused stream accepts requests, which wait for the next start. An ended stream still
    // accepts them while samples are left.
    if (m_state == STATE_STOPPED || !m_bActive)
        hr = MF_E_INVALIDREQUEST;
    else if (m_bEnded && m_Samples.IsEmpty())
        hr = MF_E_END_OF_STREAM;
    else
        hr = m_Tokens.InsertBack(token);
    if (SUCCEEDED(hr))
        return DispatchSamples();
    // Refusals go to the source's event queue; the call itself succeeds.
    return m_pSource->QueueEvent(MEError, GUID_NULL, hr, nullptr);
}

// The sample carries its stream time already (the pin's
// ConvertToInternalSample, through the interval list): it is queued as it is.
HRESULT CMPEG2Stream::DeliverPayload(IMFSample* sample)
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    HRESULT hr = m_Samples.InsertBack(sample);
    if (FAILED(hr))
        return hr;
    DispatchSamples();
    return S_OK;
}

HRESULT CMPEG2Stream::EndOfStream()
{
    SourceLock lock(this);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    // Samples still queued go out first. If requests are lacking, the end waits until a later
    // RequestSample drains the list.
    m_bEnded = TRUE;
    return DispatchSamples();
}

void CMPEG2Stream::ReportError(HRESULT hr)
{
    if (m_state != STATE_SHUTDOWN && m_pSource)
        m_pSource->QueueEvent(MEError, GUID_NULL, hr, nullptr);
}

// Sends as many pairs as there are both samples and tokens. With three samples and two tokens, two
// events go out and one sample stays, so more data is requested; with one token, two stay and
// nothing is requested. Failures are reported as MEError on the source, and the result is S_OK
// regardless.
HRESULT CMPEG2Stream::DispatchSamples()
{
    if (m_state != STATE_STARTED)
        return S_OK;
    HRESULT hr = S_OK;
    while (!m_Samples.IsEmpty() && !m_Tokens.IsEmpty()) {
        ComPtr<IMFSample> sample;
        ComPtr<IUnknown> token;
        // Both lists are filled at the back and emptied at the front, so the oldest request gets
        // the oldest sample.
        m_Samples.RemoveFront(sample.Receive());
        m_Tokens.RemoveFront(token.Receive());
        if (token)
            hr = sample->SetUnknown(MFSampleExtension_Token, token.Get());
        if (SUCCEEDED(hr))
            hr = m_pEventQueue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.Get());
        if (SUCCEEDED(hr))
            TracePrintf("\nMEMediaSample sample sent...");
        if (FAILED(hr))
            break;
    }
    if (SUCCEEDED(hr)) {
        // The end needs no token: it goes out as soon as the last sample has left.
        if (m_Samples.IsEmpty() && m_bEnded) {
            // The end goes out once per start, however often the pin repeats it.
            if (!m_bEndSent) {
                m_bEndSent = TRUE;
                hr = m_pEventQueue->QueueEventParamVar(MEEndOfStream, GUID_NULL, S_OK, nullptr);
                if (SUCCEEDED(hr))
                    hr = m_pSource->QueueAsyncOperation(OP_END_OF_STREAM);
            }
        } else if (NeedsData() && m_Samples.GetCount() <= 1) {
            hr = m_pSource->RequestData();
        }
    }
    if (FAILED(hr))
        ReportError(hr);
    return S_OK;
}

// Fills two parallel arrays: entry i of m_pTypes is the pin's form of entry i of m_ppMFTypes,
// which SetPinMediaType relies on. A count of zero just drops the old types.
HRESULT CMPEG2Stream::SetMediaTypes(const MediaType* types, IMFMediaType* const* mfTypes, DWORD count)
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    FreeMediaTypes();
    if (count == 0)
        return S_OK;
    m_pTypes = new MediaType[count];
    m_ppMFTypes = new IMFMediaType*[count];
    if (!m_pTypes || !m_ppMFTypes) {
        delete[] m_pTypes;
        delete[] m_ppMFTypes;
        m_pTypes = nullptr;
        m_ppMFTypes = nullptr;
        return E_OUTOFMEMORY;
    }
    // Cleared before the count is set, so that FreeMediaTypes works after a partial fill. If Set
    // fails at index 1 of 3, entry 0 holds a reference and entries 1 and 2 are null.
    for (DWORD i = 0; i < count; ++i)
        m_ppMFTypes[i] = nullptr;
    m_nTypes = count;
    for (DWORD i = 0; i < count; ++i) {
        HRESULT hr = m_pTypes[i].Set(types[i]);
        if (FAILED(hr))
            return hr;
        m_ppMFTypes[i] = mfTypes[i];
        if (m_ppMFTypes[i])
            m_ppMFTypes[i]->AddRef();
    }
    return S_OK;
}

HRESULT CMPEG2Stream::Activate(BOOL active)
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    // Repeating the current setting keeps the queued samples and requests; only a change to
    // inactive drops them.
    if (active != m_bActive) {
        m_bActive = active;
        if (!active) {
            m_Samples.Clear();
            m_Tokens.Clear();
        }
    }
    return S_OK;
}

HRESULT CMPEG2Stream::SetSelected(BOOL selected)
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    m_bSelected = selected;
    return S_OK;
}

HRESULT CMPEG2Stream::SetPinMediaType(IMFMediaType* type)
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    if (!type)
        return E_POINTER;
    // The descriptor's types are the stream's own objects; a type set by
    // the client is matched by value. The platform's reverse conversion is
    // not used: it is not available everywhere.
    int found = -1;
    // Identity is tried first, since it is exact and cheap.
    for (DWORD i = 0; i < m_nTypes && found < 0; ++i)
        if (m_ppMFTypes[i] == type)
            found = (int)i;
    const DWORD needed =
        MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    for (DWORD i = 0; i < m_nTypes && found < 0; ++i) {
        DWORD flags = 0;
        // IsEqual also succeeds for types that differ, returning S_FALSE, so the flags decide. A
        // difference in user data alone does not prevent a match.
        if (m_ppMFTypes[i] && SUCCEEDED(m_ppMFTypes[i]->IsEqual(type, &flags)) && (flags & needed) == needed)
            found = (int)i;
    }
    if (found < 0)
        return MF_E_INVALIDMEDIATYPE;
    return m_pPin ? m_pPin->SetMediaType(&m_pTypes[found]) : S_OK;
}

// Without a seek, queued samples are kept and sent. A seek that is not in place drops them and
// waits for deliveries from the new position, though pending requests survive. A seek in place
// keeps the samples and the ended mark.
HRESULT CMPEG2Stream::Start(const PROPVARIANT* startTime, BOOL seek, BOOL inPlace)
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    HRESULT hr = S_OK;
    if (!seek) {
        hr = m_pEventQueue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, startTime);
    } else {
        hr = m_pEventQueue->QueueEventParamVar(MEStreamSeeked, GUID_NULL, S_OK, startTime);
        if (!inPlace)
            m_Samples.Clear();
    }
    if (!inPlace)
        m_bEnded = FALSE;
    // Cleared even in place: a stream that has ended with no samples left announces its end again
    // in the dispatch below.
    m_bEndSent = FALSE;
    if (SUCCEEDED(hr)) {
        // Set before the dispatch, which does nothing in any other state. The start event is
        // already queued, so the client sees it ahead of the first sample.
        m_state = STATE_STARTED;
        if (m_pPin)
            hr = m_pPin->CreateOutputQueue();
    }
    if (SUCCEEDED(hr) && (!seek || inPlace))
        DispatchSamples();
    return hr;
}

// Both lists are kept, so a start without a seek resumes where the pause left off.
HRESULT CMPEG2Stream::Pause()
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    m_state = STATE_PAUSED;
    return m_pEventQueue->QueueEventParamVar(MEStreamPaused, GUID_NULL, S_OK, nullptr);
}

HRESULT CMPEG2Stream::Stop()
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    if (m_pPin)
        m_pPin->DeleteOutputQueue();
    // Outstanding requests are dropped unanswered; the client must ask again after the next start.
    m_Tokens.Clear();
    m_Samples.Clear();
    m_state = STATE_STOPPED;
    return m_pEventQueue->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
}

HRESULT CMPEG2Stream::Shutdown()
{
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    m_state = STATE_SHUTDOWN;
    // Shutting the queue down wakes a client blocked in GetEvent.
    if (m_pEventQueue)
        m_pEventQueue->Shutdown();
    m_Samples.Clear();
    m_Tokens.Clear();
    FreeMediaTypes();
    if (m_pDescriptor) {
        m_pDescriptor->Release();
        m_pDescriptor = nullptr;
    }
    if (m_pEventQueue) {
        m_pEventQueue->Release();
        m_pEventQueue = nullptr;
    }
    // The member is cleared before the release, so anything the release sets off no longer finds a
    // source here.
    CMPEG2Source* source = m_pSource;
    m_pSource = nullptr;
    if (source)
        source->Release();
    return S_OK;
}

// The stream aims to hold two samples: with one queued it still asks, with two it does not. A
// paused, inactive or ended stream never asks.
BOOL CMPEG2Stream::NeedsData()
{
    return m_bActive && m_state == STATE_STARTED && !m_bEnded && m_Samples.GetCount() < 2;
}
