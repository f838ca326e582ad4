/*
 * Turns an MPEG file or byte stream into a Media Foundation source: Open parses the header through
 * the demultiplexer base, wraps each remaining pin in a stream and builds the presentation
 * descriptor. Start, Pause, Stop and the streams' requests for data become queued operations,
 * which DispatchOperation runs one at a time under m_csSource and which report their outcome as
 * events. Data is pulled inside a request operation, and the lock is released around each read so
 * that other calls can get in. Whoever must reposition or shut down first calls WaitForRead, whose
 * epoch count makes the interrupted read's bytes be discarded. Open has to succeed before Start or
 * Stop is accepted, and nothing works after shutdown.
 */
#include "CMPEG2Source.h"
#include "ComPtr.h"
#include "CAutoLock.h"
#include "CBaseDmxOutputPin.h"
#include "CMPEG2Stream.h"
#include "CPullMFPin.h"
#include "FileDetection.h"
#include "MediaType.h"
#include "MediaTypeConversion.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"
#include "StartOp.h"
#include "Trace.h"
#include "TraceText.h"
#include <mfapi.h>
#include <mferror.h>
#include <shlwapi.h>
#include <uuids.h>
#include <cmath>
#include <cwchar>

namespace {

const DWORD READ_BUFFER_SIZE = 8192;
const LONG READ_BUFFER_COUNT = 4;

BOOL StartsWithNoCase(const wchar_t* s, const wchar_t* prefix)
{
    return _wcsnicmp(s, prefix, wcslen(prefix)) == 0;
}

// URLs of these schemes are read through the byte stream.
BOOL IsNetworkUrl(const wchar_t* url)
{
    return StartsWithNoCase(url, L"http:") || StartsWithNoCase(url, L"https:") || StartsWithNoCase(url, L"ftp:");
}

// DoStart reports a start as MESourceStarted or MESourceSeeked, so both count as start events. A
// null event, or one whose type cannot be read, does not.
BOOL IsStartEvent(IMFMediaEvent* event)
{
    MediaEventType type = MEUnknown;
    return event && SUCCEEDED(event->GetType(&type)) && (type == MESourceStarted || type == MESourceSeeked);
}

}  // namespace

HRESULT CMPEG2Source::CreateInstance(CMPEG2Source** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    HRESULT hr = S_OK;
    CMPEG2Source* source = new CMPEG2Source(&hr);
    if (!source)
        return E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = MFCreateEventQueue(&source->m_pEventQueue);
    // The Release deletes the half-made source; its destructor runs ShutdownLocked, which
    // tolerates a missing event queue.
    if (FAILED(hr)) {
        source->Release();
        return hr;
    }
    *out = source;
    return S_OK;
}

// The source stays in STATE_INVALID until Open. An m_rtStartedAt of -1 means that no successful
// start is on record. The base is handed m_csSource as its owner lock.
CMPEG2Source::CMPEG2Source(HRESULT* phr)
      : CMpg2TSDmx(phr), m_cRef(1), m_state(STATE_INVALID), m_pEventQueue(nullptr), m_pDescriptor(nullptr),
        m_nStreams(0), m_nStreamsToEnd(0), m_bEndOfPresentationSent(FALSE), m_bDataRequested(FALSE), m_bReading(FALSE),
        m_nReadEpoch(0), m_nReadEpochAtRead(0), m_rtStartedAt(-1), m_nStartsUnhandled(0), m_nStartsTaken(0), m_pCurrentOp(nullptr)
{
    for (DWORD i = 0; i < MPEG2_SOURCE_MAX_STREAMS; ++i) {
        m_pStreams[i] = nullptr;
        m_nStreamIds[i] = 0;
    }
    InitializeConditionVariable(&m_cvRead);
    SetOwnerLock(&m_csSource);
}

CMPEG2Source::~CMPEG2Source()
{
    {
        CAutoLock lock(&m_csSource);
        // A read in progress works without the source lock, so it has to end before the reader and
        // the streams go.
        WaitForRead();
        if (m_state != STATE_SHUTDOWN)
            ShutdownLocked();
        SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
        // The pins belong to the base and outlive this destructor's body. They must drop their
        // stream pointers before the streams are released below.
        ForEachPin([&](IDmxOutputPin* pin) { CBaseDmxOutputPin::FromDmxPin(pin)->SetStream(nullptr); });
    }
    for (DWORD i = 0; i < MPEG2_SOURCE_MAX_STREAMS; ++i) {
        if (m_pStreams[i])
            m_pStreams[i]->Release();
        m_pStreams[i] = nullptr;
    }
    m_nStreams = 0;
    ClearQueue();
}

// IUnknown

STDMETHODIMP CMPEG2Source::QueryInterface(REFIID riid, void** ppv)
{
    // IMFMediaEventGenerator is a base of IMFMediaSource, so its entry names the path through that
    // interface.
    static const QITAB table[] = {
        QITABENT(CMPEG2Source, IMFMediaSource),
        QITABENTMULTI(CMPEG2Source, IMFMediaEventGenerator, IMFMediaSource),
        QITABENT(CMPEG2Source, IVXFMpgSource),
        QITABENT(CMPEG2Source, IMFRateControl),
        QITABENT(CMPEG2Source, IMFRateSupport),
        QITABENT(CMPEG2Source, IMFGetService),
        {nullptr, 0},
    };
    return QISearch(this, table, riid, ppv);
}

STDMETHODIMP_(ULONG) CMPEG2Source::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_cRef);
}

STDMETHODIMP_(ULONG) CMPEG2Source::Release()
{
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete this;
    return (ULONG)n;
}

// Open

HRESULT CMPEG2Source::OpenReader(IMFByteStream* byteStream, const wchar_t* url)
{
    SetReader(nullptr);
    MpegStreamReader* reader = MpegStreamReader::Create();
    if (!reader)
        return E_OUTOFMEMORY;

    // The byte stream's origin name, when it has one, is the URL.
    wchar_t* origin = nullptr;
    ComPtr<IMFAttributes> attributes;
    if (byteStream && SUCCEEDED(byteStream->QueryInterface(IID_IMFAttributes, (void**)attributes.Receive()))) {
        UINT32 length = 0;
        if (FAILED(attributes->GetAllocatedString(MF_BYTESTREAM_ORIGIN_NAME, &origin, &length)))
            origin = nullptr;
    }
    // The origin name wins over the url argument when it is there and not empty. With neither, no
    // file is tried and the byte stream is used.
    const wchar_t* name = origin && *origin ? origin : url;
    if (name && !IsNetworkUrl(name)) {
        const wchar_t* path = name;
        if (StartsWithNoCase(path, L"file:///"))
            path += 8;
        if (StartsWithNoCase(path, L"file://"))
            path += 7;
        // A failure here is not an error of the open: HasFile stays false and the byte stream
        // takes over below.
        if (FAILED(reader->OpenFile(path)))
            TracePrintf("\nCMPEG2Source::Open: %S is read through the byte stream", path);
    }
    if (origin)
        CoTaskMemFree(origin);
    if (!reader->HasFile())
        reader->SetByteStream(byteStream);

    SetReader(reader);
    // Left on when this method returns; Open turns it off on every one of its paths once the
    // header work is over.
    SetParsingHeader(TRUE);
    reader->RefreshLengths();
    reader->Release();
    return S_OK;
}

// Works once per source: a second call finds another state than STATE_INVALID and is refused. The
// order is fixed, since pins come from the header, streams from the pins, and the descriptor from
// the streams.
HRESULT CMPEG2Source::Open(IMFByteStream* byteStream, const wchar_t* url)
{
    CAutoLock lock(&m_csSource);
    if (m_state != STATE_INVALID)
        return m_state == STATE_SHUTDOWN ? MF_E_SHUTDOWN : MF_E_INVALIDREQUEST;

    HRESULT hr = OpenReader(byteStream, url);
    if (SUCCEEDED(hr)) {
        InitDemux(0);
        m_PacketBuffer.Clear();
        m_nPacketCursor = 0;
        hr = GetPullPin() ? GetPullPin()->Connect() : E_FAIL;
    }
    if (FAILED(hr)) {
        SetParsingHeader(FALSE);
        ShutdownLocked();
        return hr;
    }

    int r = 0;
    {
        // Keeps the reader in place while the header is parsed. The block ends before the result
        // is looked at, because ShutdownLocked replaces the reader under this same lock held
        // exclusively and would wait for this guard.
        SharedExclusiveGuard guard(GetReaderLock(), FALSE);
        MpegStreamReader* reader = GetReader();
        // Asks for 4 buffers of 8192 bytes, 32768 bytes together, with no alignment and no prefix.
        reader->m_props.cBuffers = READ_BUFFER_COUNT;
        reader->m_props.cbBuffer = READ_BUFFER_SIZE;
        reader->m_props.cbAlign = 1;
        reader->m_props.cbPrefix = 0;
        r = (int)ReadAndParseHeader(reader);
    }
    if (r != 0) {
        TracePrintf("\nCMPEG2Source::Open: ReadAndParseHeader returned %d", r);
        SetParsingHeader(FALSE);
        ShutdownLocked();
        return VFW_E_INVALID_FILE_FORMAT;
    }
    // Has to come before CreateStreams, because a stream's identifier is its pin's index in the
    // array as it stands then.
    RemoveEmptyPins();
    if (GetPinCount() == 0) {
        TracePrintf("\nCMPEG2Source::Open returned 0! Connection failed!");
        SetParsingHeader(FALSE);
        return VFW_E_INVALID_FILE_FORMAT;
    }
    hr = CompleteConnect();
    SetParsingHeader(FALSE);
    if (FAILED(hr))
        return hr;

    // An intermediate state: InitPresentationDescriptor moves on to STATE_STOPPED once the
    // descriptor exists, and a failure on the way shuts the source down.
    m_state = STATE_OPENING;
    hr = CreateStreams();
    if (SUCCEEDED(hr))
        hr = InitPresentationDescriptor();
    if (FAILED(hr)) {
        ShutdownLocked();
        return hr;
    }
    return S_OK;
}

// Builds the type list, the descriptor and the stream for one pin and enters the stream in the
// table. The caller holds the pin array lock. Success and failure share the cleanup at the end, so
// each step runs only while hr is a success.
HRESULT CMPEG2Source::CreateStreamForPin(int index)
{
    CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(GetPin(index));
    if (!pin)
        return E_UNEXPECTED;
    // The types: first the one under which the platform's decoders take the
    // stream, then the parser's own in their order.
    MediaType decoderType;
    HRESULT hrDecoder = pin->GetDecoderMediaType(&decoderType);
    if (FAILED(hrDecoder))
        return hrDecoder;
    // Only S_OK brings a decoder type; another success code means there is none. With one, and two
    // parser types, first is 1 and count ends at 3: entry 0 is the decoder type, entries 1 and 2
    // are the pin's types 0 and 1.
    const DWORD first = hrDecoder == S_OK ? 1 : 0;
    DWORD count = first;
    for (;;) {
        MediaType mt;
        if (pin->GetMediaType((int)(count - first), &mt) != S_OK)
            break;
        ++count;
    }
    // A decoder type alone is not enough; the parser has to offer at least one type of its own.
    if (count == first)
        return E_FAIL;

    MediaType* types = new MediaType[count];
    IMFMediaType** mfTypes = new IMFMediaType*[count];
    HRESULT hr = types && mfTypes ? S_OK : E_OUTOFMEMORY;
    // Nulled before anything can fail, so that the cleanup can walk the whole table after a
    // partial fill.
    if (mfTypes)
        for (DWORD t = 0; t < count; ++t)
            mfTypes[t] = nullptr;
    for (DWORD t = 0; t < count && SUCCEEDED(hr); ++t) {
        hr = t < first ? types[t].Set(decoderType) : pin->GetMediaType((int)(t - first), &types[t]);
        // The pin may answer with a success code other than S_OK when it has no such type. That
        // would pass SUCCEEDED with an unfilled entry, so it is turned into a failure.
        if (hr != S_OK)
            hr = FAILED(hr) ? hr : E_FAIL;
        if (SUCCEEDED(hr))
            hr = MediaTypeToMF(types[t], &mfTypes[t]);
    }

    ComPtr<IMFStreamDescriptor> descriptor;
    ComPtr<IMFMediaTypeHandler> handler;
    CMPEG2Stream* stream = nullptr;
    if (SUCCEEDED(hr))
        hr = MFCreateStreamDescriptor((DWORD)index, count, mfTypes, descriptor.Receive());
    if (SUCCEEDED(hr))
        hr = descriptor->GetMediaTypeHandler(handler.Receive());
    if (SUCCEEDED(hr)) {
        // The decoders' type is current; without one, the parser's first
        // (its MPEG-2 type for an MPEG-1 stream).
        DWORD current = 0;
        if (!first && pin->GetMediaClass() == PIN_CLASS_VIDEO && count > 1 &&
            IsEqualGUID(types[0].subtype, MEDIASUBTYPE_MPEG1Payload))
            current = 1;
        hr = handler->SetCurrentMediaType(mfTypes[current]);
    }
    if (SUCCEEDED(hr)) {
        HRESULT hrStream = S_OK;
        stream = new CMPEG2Stream(this, descriptor.Get(), pin, &hrStream, (DWORD)index);
        hr = stream ? hrStream : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        hr = stream->SetMediaTypes(types, mfTypes, count);
    if (SUCCEEDED(hr)) {
        if (m_nStreams < MPEG2_SOURCE_MAX_STREAMS) {
            pin->SetStream(stream);
            // The table owns this reference, which the destructor releases; the creation reference
            // is dropped further down whether or not the stream was entered.
            stream->AddRef();
            m_pStreams[m_nStreams] = stream;
            // Stored as a byte, which is why CreateStreams casts the index in the same way before
            // it looks for it.
            m_nStreamIds[m_nStreams] = (BYTE)index;
            ++m_nStreams;
        } else {
            hr = E_FAIL;
        }
    }
    if (stream) {
        // A stream that did not make it into the table lets go of its source.
        if (FAILED(hr))
            stream->Shutdown();
        stream->Release();
    }
    if (mfTypes)
        for (DWORD t = 0; t < count; ++t)
            if (mfTypes[t])
                mfTypes[t]->Release();
    delete[] mfTypes;
    delete[] types;
    return hr;
}

HRESULT CMPEG2Source::CreateStreams()
{
    SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
    const int n = GetPinCount();
    if (n < 1)
        return MF_E_INVALID_FILE_FORMAT;
    for (int p = 0; p < n; ++p) {
        // A pin that already has a stream is passed over, so a repeated call adds streams only for
        // the pins without one.
        if (FindStream((DWORD)(BYTE)p))
            continue;
        HRESULT hr = CreateStreamForPin(p);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Collects the streams' descriptors into the presentation descriptor and makes the default
// selection: the first video and the first audio stream. With video, audio, audio the first two
// are selected and the third is deselected.
HRESULT CMPEG2Source::InitPresentationDescriptor()
{
    if (m_nStreams == 0)
        return E_FAIL;
    // Null entries let the cleanup below release just what was obtained, even when the first loop
    // stops early.
    IMFStreamDescriptor* descriptors[MPEG2_SOURCE_MAX_STREAMS] = {};
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < m_nStreams && SUCCEEDED(hr); ++i)
        hr = m_pStreams[i]->GetStreamDescriptor(&descriptors[i]);
    IMFPresentationDescriptor* pd = nullptr;
    if (SUCCEEDED(hr))
        hr = MFCreatePresentationDescriptor(m_nStreams, descriptors, &pd);
    BOOL videoFound = FALSE, audioFound = FALSE;
    for (DWORD i = 0; i < m_nStreams && SUCCEEDED(hr); ++i) {
        ComPtr<IMFMediaTypeHandler> handler;
        GUID major = GUID_NULL;
        hr = descriptors[i]->GetMediaTypeHandler(handler.Receive());
        if (SUCCEEDED(hr))
            hr = handler->GetMajorType(&major);
        if (FAILED(hr))
            break;
        if (!videoFound && major == MFMediaType_Video) {
            videoFound = TRUE;
            hr = pd->SelectStream(i);
        } else if (!audioFound && major == MFMediaType_Audio) {
            audioFound = TRUE;
            hr = pd->SelectStream(i);
        } else {
            hr = pd->DeselectStream(i);
        }
    }
    if (SUCCEEDED(hr)) {
        // An unknown duration is left unset rather than reported as 2^64 - 1.
        LONGLONG start = 0, stop = 0, duration = -1, startOffset = 0, stopOffset = 0;
        double rate = 1.0;
        GetSeekingInfo(&start, &stop, &rate, &duration, &startOffset, &stopOffset);
        if (duration >= 0)
            pd->SetUINT64(MF_PD_DURATION, (UINT64)duration);
        if (m_pDescriptor)
            m_pDescriptor->Release();
        // Ownership moves to the member; pd is nulled so that the release below leaves it alone.
        m_pDescriptor = pd;
        pd = nullptr;
        m_state = STATE_STOPPED;
    }
    if (pd)
        pd->Release();
    for (DWORD i = 0; i < m_nStreams; ++i)
        if (descriptors[i])
            descriptors[i]->Release();
    return hr;
}

// The pointer returned carries no reference of its own; the stream table keeps the stream alive.
// Null means that no stream has this identifier.
CMPEG2Stream* CMPEG2Source::FindStream(DWORD identifier)
{
    for (DWORD i = 0; i < m_nStreams; ++i)
        if (m_nStreamIds[i] == identifier)
            return m_pStreams[i];
    return nullptr;
}

// The demultiplexer's entries

HRESULT CMPEG2Source::ReceiveUnit(const BYTE* data, LONG length, LONGLONG, BOOL)
{
    return OnError(Receive(data, length));
}

BOOL CMPEG2Source::AnyStreamNeedsData()
{
    SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
    // One stream in need is enough. Streams are asked whether or not they are selected here, so
    // that decision is left to NeedsData.
    for (DWORD i = 0; i < m_nStreams; ++i)
        if (m_pStreams[i] && m_pStreams[i]->NeedsData())
            return TRUE;
    return FALSE;
}

HRESULT CMPEG2Source::CreateOutputPin(int index, const WCHAR*, IDmxOutputPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = new CBaseDmxOutputPin(this, index);
    return *ppPin ? S_OK : E_OUTOFMEMORY;
}

// Gives 0 when the position cannot be had, so a restart of a running source without a position
// would then go back to the beginning.
LONGLONG CMPEG2Source::CurrentPosition()
{
    LONGLONG current = 0, stop = 0;
    if (FAILED(GetPositions(&current, &stop)))
        return 0;
    return current;
}

HRESULT CMPEG2Source::PositionAt(LONGLONG t)
{
    // Moves the current position only; the stop position stays as it was.
    return SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

void CMPEG2Source::ClearLastSeek()
{
    m_lastSeek.bValid = FALSE;
}

// IMFMediaEventGenerator

STDMETHODIMP CMPEG2Source::GetEvent(DWORD flags, IMFMediaEvent** event)
{
    ComPtr<IMFMediaEventQueue> queue;
    {
        CAutoLock lock(&m_csSource);
        if (HRESULT hr = CheckShutdown(m_state))
            return hr;
        NoteNextEventAsked();
        // The wait below may last until the next event, so it runs without the source lock: the
        // operation that queues that event needs the lock. The added reference keeps the queue
        // alive if a shutdown releases the member meanwhile.
        m_pEventQueue->AddRef();
        queue.Attach(m_pEventQueue);
    }
    HRESULT hr = queue->GetEvent(flags, event);
    if (SUCCEEDED(hr)) {
        CAutoLock lock(&m_csSource);
        NoteEventTaken(*event);
    }
    return hr;
}

STDMETHODIMP CMPEG2Source::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state)
{
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    // Asking for the next event is taken as the sign that the client has finished with the
    // previous one.
    NoteNextEventAsked();
    return m_pEventQueue->BeginGetEvent(callback, state);
}

STDMETHODIMP CMPEG2Source::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event)
{
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    HRESULT hr = m_pEventQueue->EndGetEvent(result, event);
    if (SUCCEEDED(hr))
        NoteEventTaken(*event);
    return hr;
}

// Counts a start event as taken but not yet handled. The bound keeps the difference in
// NoteNextEventAsked from going negative, for instance when a start event came in through
// QueueEvent, which DoStart did not count.
void CMPEG2Source::NoteEventTaken(IMFMediaEvent* event)
{
    if (IsStartEvent(event) && m_nStartsTaken < m_nStartsUnhandled)
        ++m_nStartsTaken;
}

// Settles the starts the client has taken. DoStart makes m_nStartsUnhandled 1, taking the event
// makes m_nStartsTaken 1, and asking for the next brings both to 0. Until that moment Start still
// sees an unhandled start.
void CMPEG2Source::NoteNextEventAsked()
{
    m_nStartsUnhandled -= m_nStartsTaken;
    m_nStartsTaken = 0;
}

STDMETHODIMP CMPEG2Source::QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                                      const PROPVARIANT* value)
{
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    return m_pEventQueue->QueueEventParamVar(type, extendedType, status, value);
}

// IMFMediaSource

STDMETHODIMP CMPEG2Source::GetCharacteristics(DWORD* characteristics)
{
    if (!characteristics)
        return E_POINTER;
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    *characteristics = MFMEDIASOURCE_CAN_SEEK | MFMEDIASOURCE_CAN_PAUSE;
    return S_OK;
}

STDMETHODIMP CMPEG2Source::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor)
{
    if (!descriptor)
        return E_POINTER;
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    if (m_state == STATE_INVALID || m_state == STATE_OPENING || !m_pDescriptor)
        return MF_E_NOT_INITIALIZED;
    // Clients change the selection on their own copy, so the default selection in m_pDescriptor
    // stays as it was built.
    return m_pDescriptor->Clone(descriptor);
}

// More than a check: it also stores the selection and the current media type in each stream it
// finds, and does so during the Start call, before the operation is queued. A descriptor with
// nothing selected is refused with E_INVALIDARG.
HRESULT CMPEG2Source::ValidatePresentationDescriptor(IMFPresentationDescriptor* descriptor)
{
    if (GetPinCount() == 0)
        return E_UNEXPECTED;
    DWORD count = 0;
    HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
    if (FAILED(hr))
        return hr;
    BOOL anySelected = FALSE;
    for (DWORD i = 0; i < count; ++i) {
        BOOL selected = FALSE;
        ComPtr<IMFStreamDescriptor> sd;
        hr = descriptor->GetStreamDescriptorByIndex(i, &selected, sd.Receive());
        if (FAILED(hr))
            return hr;
        DWORD id = 0;
        hr = sd->GetStreamIdentifier(&id);
        CMPEG2Stream* stream = SUCCEEDED(hr) ? FindStream(id) : nullptr;
        ComPtr<IMFMediaTypeHandler> handler;
        ComPtr<IMFMediaType> type;
        if (stream) {
            if (selected)
                anySelected = TRUE;
            hr = stream->SetSelected(selected);
            if (SUCCEEDED(hr))
                hr = sd->GetMediaTypeHandler(handler.Receive());
            if (SUCCEEDED(hr))
                hr = handler->GetCurrentMediaType(type.Receive());
            if (SUCCEEDED(hr))
                hr = stream->SetPinMediaType(type.Get());
        }
        if (FAILED(hr))
            return hr;
        if (!stream)
            break;
    }
    return anySelected ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CMPEG2Source::Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                                 const PROPVARIANT* startPosition)
{
    if (!descriptor || !startPosition)
        return E_INVALIDARG;
    // Positions are accepted only in the default time format, in units of 100 ns. VT_EMPTY asks to
    // go on from the current position, or from 0 when stopped.
    if ((timeFormat && !IsEqualGUID(*timeFormat, GUID_NULL)) ||
        (startPosition->vt != VT_I8 && startPosition->vt != VT_EMPTY))
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    if (m_state == STATE_INVALID || m_state == STATE_OPENING)
        return MF_E_NOT_INITIALIZED;
    HRESULT hr = ValidatePresentationDescriptor(descriptor);
    if (FAILED(hr))
        return hr;
    ComPtr<StartOp> op(StartOp::Create(descriptor));
    if (!op)
        return E_OUTOFMEMORY;
    // Settled at the time of the call, because the client may take and finish the pending start
    // event before the operation gets to run.
    op->SetMayRepeat(m_state == STATE_STARTED && m_nStartsUnhandled > 0);
    hr = op->SetData(*startPosition);
    if (SUCCEEDED(hr))
        hr = QueueOperation(op.Get());
    return hr;
}

STDMETHODIMP CMPEG2Source::Pause()
{
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    // The playing state is not examined here; DoPause refuses a source that is not started and
    // reports that in its event.
    return QueueAsyncOperation(OP_PAUSE);
}

STDMETHODIMP CMPEG2Source::Stop()
{
    CAutoLock lock(&m_csSource);
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    if (m_state == STATE_INVALID || m_state == STATE_OPENING)
        return MF_E_NOT_INITIALIZED;
    return QueueAsyncOperation(OP_STOP);
}

STDMETHODIMP CMPEG2Source::Shutdown()
{
    CAutoLock lock(&m_csSource);
    // Comes before the state check because the wait gives up the lock, and another thread may shut
    // the source down in that time.
    WaitForRead();
    if (HRESULT hr = CheckShutdown(m_state))
        return hr;
    return ShutdownLocked();
}

// Takes the source apart under the source lock, which the caller holds. Open's failure paths and
// the destructor use it too, so the members may still be null. The streams are shut down but stay
// in the table, which keeps its references until the destructor.
HRESULT CMPEG2Source::ShutdownLocked()
{
    {
        SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
        for (DWORD i = 0; i < m_nStreams; ++i)
            if (m_pStreams[i])
                m_pStreams[i]->Shutdown();
    }
    if (m_pEventQueue) {
        // Shut down before it is released, because a client waiting in GetEvent holds its own
        // reference and has to be woken.
        m_pEventQueue->Shutdown();
        m_pEventQueue->Release();
        m_pEventQueue = nullptr;
    }
    if (m_pDescriptor) {
        m_pDescriptor->Release();
        m_pDescriptor = nullptr;
    }
    // The duration thread reads through the reader: it ends first, then the
    // reader goes under the reader lock held exclusively.
    CloseGetDurationThread();
    SetReader(nullptr);
    if (m_pCurrentOp) {
        m_pCurrentOp->Release();
        m_pCurrentOp = nullptr;
    }
    MarkShutDown();
    m_state = STATE_SHUTDOWN;
    return S_OK;
}

// On S_OK the source lock stays held and the caller must call EndExternalReposition; on failure
// the lock has already been released. The state is read after the wait, which may have let a
// shutdown through.
HRESULT CMPEG2Source::BeginExternalReposition()
{
    m_csSource.Lock();
    WaitForRead();
    if (m_state == STATE_SHUTDOWN || m_state == STATE_INVALID) {
        m_csSource.Unlock();
        return m_state == STATE_SHUTDOWN ? MF_E_SHUTDOWN : MF_E_INVALIDREQUEST;
    }
    return S_OK;
}

void CMPEG2Source::EndExternalReposition()
{
    m_csSource.Unlock();
}

// Raises the epoch, which tells a read in progress that its bytes are stale, and sleeps until that
// read is over, giving up the source lock meanwhile. With no read running the raise has no effect,
// since BeginUnlockedRead takes the current value afresh. The loop covers wake-ups that come while
// a read is still on.
void CMPEG2Source::WaitForRead()
{
    ++m_nReadEpoch;
    while (m_bReading)
        m_csSource.Wait(&m_cvRead);
}

// The pull loop runs as an operation, inside the work item's hold of the
// source lock (held once): the read lets go of it.
void CMPEG2Source::BeginUnlockedRead()
{
    // Set before the lock is released, so that the next thread to get the lock finds the read and
    // waits for it.
    m_bReading = TRUE;
    m_nReadEpochAtRead = m_nReadEpoch;
    m_csSource.Unlock();
}

// Takes the lock back and tells the pull loop whether its bytes still count. If the read began at
// epoch 5 and a repositioning thread has raised it to 6, the answer is S_FALSE and the loop must
// stop; S_OK means that nobody interfered.
HRESULT CMPEG2Source::EndUnlockedRead()
{
    m_csSource.Lock();
    m_bReading = FALSE;
    // The waiting threads go on only when the lock is released, so the rest of this method still
    // runs ahead of them.
    WakeAllConditionVariable(&m_cvRead);
    if (m_nReadEpoch == m_nReadEpochAtRead)
        return S_OK;
    // The loop ends without its bytes; the streams still waiting for data
    // have it read again once the repositioning is done.
    if (m_state != STATE_SHUTDOWN)
        RequestData();
    return S_FALSE;
}

// IMFRateControl, IMFRateSupport, IMFGetService

STDMETHODIMP CMPEG2Source::SetRate(BOOL, float rate)
{
    if (rate < 0)
        return MF_E_REVERSE_UNSUPPORTED;
    // NaN needs its own test, because every comparison with it is false and it would pass both
    // limits.
    if (std::isnan(rate) || rate > MPEG2_SOURCE_MAX_RATE)
        return MF_E_UNSUPPORTED_RATE;
    // The rate is stored first, so that the seeking interface finds it set
    // and does not reposition; a rate of 0 it refuses, and the pins keep
    // theirs.
    m_dRate = rate;
    CMpg2TSDmx::SetRate((double)rate);
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = rate;
    return QueueEvent(MESourceRateChanged, GUID_NULL, S_OK, &value);
}

STDMETHODIMP CMPEG2Source::GetRate(BOOL*, float* rate)
{
    if (!rate)
        return E_POINTER;
    LONGLONG start = 0, stop = 0, duration = 0, startOffset = 0, stopOffset = 0;
    double r = 1.0;
    // Reads the rate back from the seeking side rather than from a copy kept here.
    HRESULT hr = GetSeekingInfo(&start, &stop, &r, &duration, &startOffset, &stopOffset);
    if (FAILED(hr))
        return hr;
    *rate = (float)r;
    return S_OK;
}

STDMETHODIMP CMPEG2Source::GetSlowestRate(MFRATE_DIRECTION direction, BOOL thin, float* rate)
{
    if (thin)
        return MF_E_THINNING_UNSUPPORTED;
    if (direction == MFRATE_REVERSE)
        return MF_E_REVERSE_UNSUPPORTED;
    if (!rate)
        return E_POINTER;
    *rate = 0.0f;
    return S_OK;
}

STDMETHODIMP CMPEG2Source::GetFastestRate(MFRATE_DIRECTION direction, BOOL thin, float* rate)
{
    if (thin)
        return MF_E_THINNING_UNSUPPORTED;
    if (direction == MFRATE_REVERSE)
        return MF_E_REVERSE_UNSUPPORTED;
    if (!rate)
        return E_POINTER;
    *rate = MPEG2_SOURCE_MAX_RATE;
    return S_OK;
}

STDMETHODIMP CMPEG2Source::IsRateSupported(BOOL, float rate, float*)
{
    // Applies the same limits as SetRate: 0 up to MPEG2_SOURCE_MAX_RATE inclusive, which are also
    // the values reported as slowest and fastest.
    if (rate < 0)
        return MF_E_REVERSE_UNSUPPORTED;
    if (std::isnan(rate) || rate > MPEG2_SOURCE_MAX_RATE)
        return MF_E_UNSUPPORTED_RATE;
    return S_OK;
}

STDMETHODIMP CMPEG2Source::GetService(REFGUID service, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(service, MF_RATE_CONTROL_SERVICE))
        return MF_E_UNSUPPORTED_SERVICE;
    // The service is the source itself, so the rate interfaces come from its own interface table.
    return QueryInterface(riid, ppv);
}

// The operations

HRESULT CMPEG2Source::QueueAsyncOperation(SourceOpType type)
{
    ComPtr<SourceOp> op(SourceOp::Create(type));
    if (!op)
        return E_OUTOFMEMORY;
    return QueueOperation(op.Get());
}

// Refuses a new operation while one is current. The current operation stays set even while the
// pull loop has released the lock for a read, so a Stop that arrives then has to wait for the
// request to finish.
HRESULT CMPEG2Source::ValidateOperation(SourceOp*)
{
    return m_pCurrentOp ? MF_E_NOTACCEPTING : S_OK;
}

HRESULT CMPEG2Source::BeginOperation(SourceOp* op)
{
    if (m_pCurrentOp)
        return E_FAIL;
    m_pCurrentOp = op;
    op->AddRef();
    return S_OK;
}

// Clears the current operation before it turns to the queue; in the other order ValidateOperation
// would refuse the next one. A shutdown may have cleared it already.
void CMPEG2Source::EndOperation()
{
    if (m_pCurrentOp) {
        m_pCurrentOp->Release();
        m_pCurrentOp = nullptr;
    }
    ProcessQueue();
}

// Runs inside the work item's hold of the source lock, taken once: the pull
// loop's reads release it.
HRESULT CMPEG2Source::DispatchOperation(SourceOp* op)
{
    // Operations left over from before the shutdown are dropped silently, since there is no event
    // queue to report to.
    if (m_state == STATE_SHUTDOWN)
        return S_OK;
    HRESULT hr = BeginOperation(op);
    if (FAILED(hr)) {
        QueueEvent(MEError, GUID_NULL, hr, nullptr);
        return hr;
    }
    switch (op->Op()) {
    case OP_START: hr = DoStart(static_cast<StartOp*>(op)); break;
    case OP_PAUSE: hr = DoPause(); break;
    case OP_STOP: hr = DoStop(); break;
    case OP_REQUEST_DATA: hr = DoRequestData(); break;
    case OP_END_OF_STREAM: hr = DoEndOfStream(); break;
    default: hr = E_UNEXPECTED; break;
    }
    EndOperation();
    // The state is looked at again because the source may have been shut down while the operation
    // ran.
    if (FAILED(hr) && m_state != STATE_SHUTDOWN)
        QueueEvent(MEError, GUID_NULL, hr, nullptr);
    return hr;
}

// Activates or deactivates each stream as the descriptor says and announces the selected ones.
// With video active and audio not, selecting both queues MEUpdatedStream and then MENewStream,
// sets *changed and leaves m_nStreamsToEnd at 2, the number DoEndOfStream counts down from.
HRESULT CMPEG2Source::SelectStreams(IMFPresentationDescriptor* descriptor, BOOL* changed)
{
    SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
    m_nStreamsToEnd = 0;
    *changed = FALSE;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < m_nStreams && SUCCEEDED(hr); ++i) {
        BOOL selected = FALSE;
        ComPtr<IMFStreamDescriptor> sd;
        hr = descriptor->GetStreamDescriptorByIndex(i, &selected, sd.Receive());
        if (FAILED(hr))
            break;
        DWORD id = 0;
        hr = sd->GetStreamIdentifier(&id);
        CMPEG2Stream* stream = SUCCEEDED(hr) ? FindStream(id) : nullptr;
        if (SUCCEEDED(hr) && !stream)
            hr = E_INVALIDARG;
        if (FAILED(hr))
            break;
        // Read before Activate changes it; both the comparison and the choice of event need the
        // old value.
        const BOOL wasActive = stream->IsActive();
        // The negations reduce both flags to 0 or 1, so that two different nonzero values do not
        // count as a change.
        if (!wasActive != !selected)
            *changed = TRUE;
        hr = stream->Activate(selected);
        if (SUCCEEDED(hr) && selected) {
            ++m_nStreamsToEnd;
            hr = m_pEventQueue->QueueEventParamUnk(wasActive ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK,
                                                   static_cast<IMFMediaStream*>(stream));
        }
    }
    return hr;
}

// Hands the same start time to every selected stream and stops at the first failure, which DoStart
// then reports for the source as a whole.
HRESULT CMPEG2Source::StartStreams(IMFPresentationDescriptor* descriptor, LONGLONG t, BOOL seek, BOOL inPlace)
{
    SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
    DWORD count = 0;
    HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
    PROPVARIANT start;
    PropVariantInit(&start);
    start.vt = VT_I8;
    start.hVal.QuadPart = t;
    for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i) {
        BOOL selected = FALSE;
        ComPtr<IMFStreamDescriptor> sd;
        hr = descriptor->GetStreamDescriptorByIndex(i, &selected, sd.Receive());
        if (FAILED(hr))
            break;
        DWORD id = 0;
        hr = sd->GetStreamIdentifier(&id);
        CMPEG2Stream* stream = SUCCEEDED(hr) ? FindStream(id) : nullptr;
        if (SUCCEEDED(hr) && !stream)
            hr = E_INVALIDARG;
        if (SUCCEEDED(hr) && selected)
            hr = stream->Start(&start, seek, inPlace);
    }
    return hr;
}

// Runs a start in a fixed order: select the streams, move and start the demultiplexer, start the
// streams, then queue the source's own event. Once a step fails, the later ones that depend on hr
// are skipped and the final event carries the failure.
HRESULT CMPEG2Source::DoStart(StartOp* op)
{
    ComPtr<IMFPresentationDescriptor> descriptor;
    HRESULT hr = op->GetPresentationDescriptor(descriptor.Receive());
    const PROPVARIANT& position = op->Data();
    LONGLONG t = 0;
    BOOL seek = FALSE;
    BOOL resume = FALSE;
    // From stopped, position 0 is a plain start and 50000000 (5 seconds) is a seek; from started
    // or paused, any given position is a seek. Without a position, a stopped source starts at 0
    // and the others resume where they are.
    if (position.vt == VT_I8) {
        t = position.hVal.QuadPart;
        seek = m_state != STATE_STOPPED || t > 0;
    } else if (m_state != STATE_STOPPED) {
        t = CurrentPosition();
        resume = TRUE;
    }
    BOOL selectionChanged = TRUE;
    if (SUCCEEDED(hr))
        hr = SelectStreams(descriptor.Get(), &selectionChanged);
    // The running start asked for again, with the same streams, before the
    // client had handled the event that reported it (a client that starts
    // its source whenever it has not yet seen it started): the source is
    // where it was asked to be. Moving it back would hand the samples the
    // client took meanwhile over a second time. It is answered as a seek
    // to where it is.
    const BOOL repeated = op->MayRepeat() && seek && !selectionChanged && m_state == STATE_STARTED &&
                          m_rtStartedAt >= 0 && t == m_rtStartedAt;
    if (repeated)
        TracePrintf("\nCMPEG2Source::DoStart: the start at %d ms is repeated in place", (int)(t / 10000));
    // A resume from pause is not positioned either, since the source is still where it paused. A
    // resume while running is positioned, at the current position.
    if (SUCCEEDED(hr) && !repeated && !(resume && m_state == STATE_PAUSED))
        hr = PositionAt(t);
    if (SUCCEEDED(hr) && !repeated)
        hr = StartStreaming();

    // The source's own event is made now and queued only once every stream
    // has started: a failed start sends one failure event, nothing else.
    ComPtr<IMFMediaEvent> event;
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_I8;
    value.hVal.QuadPart = t;
    if (SUCCEEDED(hr)) {
        if (!seek)
            TracePrintf("\nStart At : %d", (int)(t / 10000));
        // The client learns from the event type whether this was a seek. After a resume it gave no
        // position, so the actual start time is attached as an attribute.
        hr = MFCreateMediaEvent(seek ? MESourceSeeked : MESourceStarted, GUID_NULL, S_OK, &value, event.Receive());
        if (SUCCEEDED(hr) && resume)
            hr = event->SetUINT64(MF_EVENT_SOURCE_ACTUAL_START, (UINT64)t);
    }
    m_state = STATE_STARTED;
    ClearLastSeek();
    SetRunState(DMX_STATE_RUNNING);
    if (seek)
        TracePrintf("\nSeek At : %d", (int)(t / 10000));
    // A new start earns a new end of presentation, even if the last one had been reported.
    m_bEndOfPresentationSent = FALSE;
    if (SUCCEEDED(hr))
        hr = StartStreams(descriptor.Get(), t, seek, repeated);
    // The -1 after a failure keeps a later start at the same time from being taken for a
    // repetition.
    m_rtStartedAt = SUCCEEDED(hr) ? t : -1;
    HRESULT hrQueue = SUCCEEDED(hr) ? m_pEventQueue->QueueEvent(event.Get())
                                    : m_pEventQueue->QueueEventParamVar(MESourceStarted, GUID_NULL, hr, nullptr);
    // Counted only when the event really was queued; a failed start's event counts as well. The
    // count is up to date before a client can note the event as taken, because that needs the
    // source lock, which is held here.
    if (SUCCEEDED(hrQueue))
        ++m_nStartsUnhandled;
    if (SUCCEEDED(hr))
        hr = hrQueue;
    return hr;
}

// Allowed only from the started state. MESourcePaused is queued in either case, with the outcome
// as its status.
HRESULT CMPEG2Source::DoPause()
{
    HRESULT hr = S_OK;
    if (m_state == STATE_STARTED) {
        {
            SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
            for (DWORD i = 0; i < m_nStreams && SUCCEEDED(hr); ++i)
                if (m_pStreams[i]->IsActive())
                    hr = m_pStreams[i]->Pause();
        }
        m_state = STATE_PAUSED;
        ClearLastSeek();
        // The demultiplexer has no separate paused state here; DoStart sets it running again.
        SetRunState(DMX_STATE_STOPPED);
    } else {
        hr = MF_E_INVALID_STATE_TRANSITION;
    }
    HRESULT hrQueue = m_pEventQueue->QueueEventParamVar(MESourcePaused, GUID_NULL, hr, nullptr);
    return FAILED(hr) ? hr : hrQueue;
}

// Can be repeated: a source that is already stopped goes through the same steps and reports
// MESourceStopped again. The state becomes stopped even when a stream or the reader fails, and the
// event's status carries that failure.
HRESULT CMPEG2Source::DoStop()
{
    HRESULT hr = S_OK;
    {
        SharedExclusiveGuard guard(GetPinArrayLock(), FALSE);
        for (DWORD i = 0; i < m_nStreams && SUCCEEDED(hr); ++i)
            if (m_pStreams[i]->IsActive())
                hr = m_pStreams[i]->Stop();
    }
    {
        // The reader's buffers, the pull pin's position and the reader's position are reset
        // together under the reader lock, so that none of them keeps a place in the old data.
        SharedExclusiveGuard guard(GetReaderLock(), FALSE);
        MpegStreamReader* reader = GetReader();
        if (reader)
            reader->Flush();
        if (GetPullPin())
            GetPullPin()->ResetPosition();
        if (SUCCEEDED(hr) && reader)
            hr = reader->Seek(0, 0, 1, nullptr);
    }
    m_state = STATE_STOPPED;
    ClearLastSeek();
    SetRunState(DMX_STATE_STOPPED);
    HRESULT hrQueue = m_pEventQueue->QueueEventParamVar(MESourceStopped, GUID_NULL, hr, nullptr);
    return FAILED(hr) ? hr : hrQueue;
}

HRESULT CMPEG2Source::RequestData()
{
    // Requests made before the operation runs share it: three streams asking in a row queue one
    // operation. The flag is set only after the queueing succeeded, so that a failed request can
    // be made again.
    if (m_bDataRequested)
        return S_OK;
    HRESULT hr = QueueAsyncOperation(OP_REQUEST_DATA);
    if (SUCCEEDED(hr))
        m_bDataRequested = TRUE;
    return hr;
}

HRESULT CMPEG2Source::DoRequestData()
{
    // Samples delivered while the data is read may ask again.
    m_bDataRequested = FALSE;
    // Runs the pull loop inside this operation; the source lock is released and retaken around its
    // reads.
    if (GetPullPin())
        GetPullPin()->Process();
    return S_OK;
}

// Runs once for each stream that ends. With two streams selected the first takes the count from 2
// to 1 and nothing is sent; the second brings it to 0 and queues MEEndOfPresentation.
HRESULT CMPEG2Source::DoEndOfStream()
{
    // The count never wraps, and the presentation ends once per start.
    if (m_nStreamsToEnd > 0)
        --m_nStreamsToEnd;
    if (m_nStreamsToEnd == 0 && !m_bEndOfPresentationSent) {
        m_bEndOfPresentationSent = TRUE;
        return m_pEventQueue->QueueEventParamVar(MEEndOfPresentation, GUID_NULL, S_OK, nullptr);
    }
    return S_OK;
}
