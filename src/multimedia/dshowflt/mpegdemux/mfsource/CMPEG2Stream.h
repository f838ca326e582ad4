#pragma once
#include <windows.h>
#include <mfidl.h>
#include "BaseObject.h"
#include "ComPtrList.h"
#include "IPinSampleSink.h"
#include "MediaType.h"
#include "SourceState.h"

class CMPEG2Source;
class CBaseDmxOutputPin;

// The media stream of one elementary stream (one demultiplexer pin): it pairs
// the samples its pin delivers with the platform's request tokens in arrival
// order, re-bases each sample time to the start of the input and sends it as
// MEMediaSample; when it runs short it queues a data request on its source.
// It has no lock of its own: every method runs under the source's lock, and
// after Shutdown every method answers MF_E_SHUTDOWN.
class CMPEG2Stream : public MediaFoundationSamples::BaseObject, public IMFMediaStream, public IPinSampleSink
{
public:
    // References source and descriptor and makes the event queue (its
    // failure goes to *phr). pin is borrowed: the demultiplexer owns it.
    CMPEG2Stream(CMPEG2Source* source, IMFStreamDescriptor* descriptor, CBaseDmxOutputPin* pin, HRESULT* phr,
                 DWORD identifier);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override;
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extendedType, HRESULT status,
                            const PROPVARIANT* value) override;
    // IMFMediaStream
    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override;
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
    STDMETHODIMP RequestSample(IUnknown* token) override;

    // IPinSampleSink (the pin, on the data request's thread).
    BOOL IsSelected() override { return m_bSelected; }
    HRESULT DeliverPayload(IMFSample* sample) override;
    HRESULT EndOfStream() override;

    // Calls from the source, under its lock.
    //
    // The media types of the stream descriptor, each beside the value it was
    // made from: SetPinMediaType maps a platform type back through them.
    HRESULT SetMediaTypes(const MediaType* types, IMFMediaType* const* mfTypes, DWORD count);
    HRESULT Activate(BOOL active);
    HRESULT SetSelected(BOOL selected);
    // The pin gets the value the descriptor's current type was made from;
    // MF_E_INVALIDMEDIATYPE for a type the stream never offered.
    HRESULT SetPinMediaType(IMFMediaType* type);
    // inPlace (a seek to where the stream is): the stream goes on with
    // what it holds and where its pin is; an end it has already sent goes
    // out again after the seek event.
    HRESULT Start(const PROPVARIANT* startTime, BOOL seek, BOOL inPlace);
    HRESULT Pause();
    HRESULT Stop();
    HRESULT Shutdown();
    // Active, started, not ended and fewer than 2 samples queued.
    BOOL NeedsData();

    BOOL IsActive() const { return m_bActive; }
    BOOL IsEnded() const { return m_bEnded; }
    DWORD GetIdentifier() const { return m_nIdentifier; }
    SourceState GetState() const { return m_state; }
    DWORD GetQueuedSampleCount() const { return m_Samples.GetCount(); }
    DWORD GetQueuedTokenCount() const { return m_Tokens.GetCount(); }

private:
    ~CMPEG2Stream() override;

    // Enters the source's lock while the stream has a source, holding a
    // reference to it.
    class SourceLock
    {
    public:
        explicit SourceLock(CMPEG2Stream* stream);
        ~SourceLock();

    private:
        CMPEG2Source* m_pSource;
    };

    HRESULT DispatchSamples();
    void ReportError(HRESULT hr);
    void FreeMediaTypes();

    CBaseDmxOutputPin* m_pPin;
    volatile LONG m_cRef;
    CMPEG2Source* m_pSource;
    IMFStreamDescriptor* m_pDescriptor;
    IMFMediaEventQueue* m_pEventQueue;
    SourceState m_state;
    BOOL m_bActive;
    BOOL m_bSelected;
    BOOL m_bEnded;
    BOOL m_bEndSent;  // MEEndOfStream sent since the last start
    MediaFoundationSamples::ComPtrList<IMFSample> m_Samples;
    MediaFoundationSamples::ComPtrList<IUnknown, true> m_Tokens;
    DWORD m_nIdentifier;
    MediaType* m_pTypes;  // m_nTypes values beside m_ppMFTypes
    IMFMediaType** m_ppMFTypes;
    DWORD m_nTypes;
};
