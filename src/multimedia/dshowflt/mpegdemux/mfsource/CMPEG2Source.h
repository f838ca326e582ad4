#pragma once
#include <windows.h>
#include <mfidl.h>
#include "BaseObject.h"
#include "CCritSec.h"
#include "CMpg2TSDmx.h"
#include "OpQueue.h"
#include "SourceOp.h"
#include "SourceState.h"

class CMPEG2Stream;
class StartOp;

const DWORD MPEG2_SOURCE_MAX_STREAMS = 32;
// The fastest forward rate the source plays; no reverse rates, no thinning.
const float MPEG2_SOURCE_MAX_RATE = 20.0f;

// The media source, which is at the same time the demultiplexer: it opens the
// input, makes one media stream per demultiplexer pin and a presentation
// descriptor, and runs start, pause, stop, the streams' data requests and
// their ends as queued operations on the platform's work queue, one at a
// time under the source lock. The source lock guards the source and all its
// streams; it is taken before the operation queue's lock and every lock of
// the demultiplexer.
class CMPEG2Source : public MediaFoundationSamples::BaseObject,
                     public OpQueue<SourceOp>,
                     public IMFMediaSource,
                     public CMpg2TSDmx,
                     public IMFRateControl,
                     public IMFRateSupport,
                     public IMFGetService
{
public:
    // A new source with one reference: E_POINTER, E_OUTOFMEMORY or the event
    // queue's failure.
    static HRESULT CreateInstance(CMPEG2Source** out);

    // Opens the input (once): a local file when the URL names one, else the
    // byte stream. S_OK leaves the source stopped; VFW_E_INVALID_FILE_FORMAT
    // for inputs it does not play.
    HRESULT Open(IMFByteStream* byteStream, const wchar_t* url);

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

    // IMFMediaSource
    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override;
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                       const PROPVARIANT* startPosition) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Shutdown() override;

    // IMFRateControl
    STDMETHODIMP SetRate(BOOL thin, float rate) override;
    STDMETHODIMP GetRate(BOOL* thin, float* rate) override;
    // IMFRateSupport
    STDMETHODIMP GetSlowestRate(MFRATE_DIRECTION direction, BOOL thin, float* rate) override;
    STDMETHODIMP GetFastestRate(MFRATE_DIRECTION direction, BOOL thin, float* rate) override;
    STDMETHODIMP IsRateSupported(BOOL thin, float rate, float* nearest) override;
    // IMFGetService
    STDMETHODIMP GetService(REFGUID service, REFIID riid, void** ppv) override;

    // The operation queue.
    HRESULT DispatchOperation(SourceOp* op) override;
    HRESULT ValidateOperation(SourceOp* op) override;
    HRESULT QueueAsyncOperation(SourceOpType type);
    // Asks the pull loop for more data (the caller holds the source lock):
    // one request waits at a time, since every work item costs the
    // platform a thread switch and, on this platform, memory it never frees.
    HRESULT RequestData();

    // The demultiplexer's receive entry and need-data test.
    HRESULT ReceiveUnit(const BYTE* data, LONG length, LONGLONG position, BOOL bDiscontinuity) override;
    BOOL AnyStreamNeedsData() override;
    // The pull loop's reads run with the source lock released; a shutdown
    // or a repositioning waits for the read in progress to end and makes the
    // loop drop what it read.
    void BeginUnlockedRead() override;
    HRESULT EndUnlockedRead() override;
    HRESULT CreateOutputPin(int index, const WCHAR* name, IDmxOutputPin** ppPin) override;

    void Lock() { m_csSource.Lock(); }
    void Unlock() { m_csSource.Unlock(); }
    SourceState GetSourceState() const { return m_state; }
    DWORD GetStreamCount() const { return m_nStreams; }
    // Borrowed; null outside 0 to count - 1.
    CMPEG2Stream* GetStream(DWORD index) const { return index < m_nStreams ? m_pStreams[index] : nullptr; }
    DWORD GetStreamsToEnd() const { return m_nStreamsToEnd; }

    // The automation's position setters reposition under the source lock;
    // MF_E_SHUTDOWN once the source is shut down.
    HRESULT BeginExternalReposition() override;
    void EndExternalReposition() override;

protected:
    CMPEG2Source(HRESULT* phr);
    ~CMPEG2Source() override;

private:
    HRESULT CreateStreams();
    HRESULT InitPresentationDescriptor();
    HRESULT ValidatePresentationDescriptor(IMFPresentationDescriptor* descriptor);
    HRESULT CreateStreamForPin(int index);
    CMPEG2Stream* FindStream(DWORD identifier);
    HRESULT ShutdownLocked();
    // Under the source lock: waits until no pull-loop read is in progress,
    // and makes the one that was drop its bytes.
    void WaitForRead();
    HRESULT OpenReader(IMFByteStream* byteStream, const wchar_t* url);

    // The operations.
    HRESULT BeginOperation(SourceOp* op);
    void EndOperation();
    HRESULT DoStart(StartOp* op);
    HRESULT DoPause();
    HRESULT DoStop();
    HRESULT DoRequestData();
    HRESULT DoEndOfStream();
    // Activates the streams the descriptor selects; *changed tells whether
    // the selection differs from the one before.
    HRESULT SelectStreams(IMFPresentationDescriptor* descriptor, BOOL* changed);
    HRESULT StartStreams(IMFPresentationDescriptor* descriptor, LONGLONG t, BOOL seek, BOOL inPlace);
    // The client's side of the start events (under the source lock): it
    // has taken one from the queue; it asks for the next event, so it has
    // handled those it took.
    void NoteEventTaken(IMFMediaEvent* event);
    void NoteNextEventAsked();
    // Moves the demultiplexer and its pull loop to stream time t.
    HRESULT PositionAt(LONGLONG t);
    // The current position of playback (100 ns).
    LONGLONG CurrentPosition();
    void ClearLastSeek();

    volatile LONG m_cRef;
    CCritSec m_csSource;
    SourceState m_state;
    IMFMediaEventQueue* m_pEventQueue;
    IMFPresentationDescriptor* m_pDescriptor;
    CMPEG2Stream* m_pStreams[MPEG2_SOURCE_MAX_STREAMS];
    BYTE m_nStreamIds[MPEG2_SOURCE_MAX_STREAMS];
    DWORD m_nStreams;
    DWORD m_nStreamsToEnd;
    BOOL m_bEndOfPresentationSent;  // once per start
    BOOL m_bDataRequested;          // a request for data waits in the operation queue
    // The pull loop reads with the source lock released (m_bReading); each
    // shutdown and repositioning counts one in m_nReadEpoch, so that the read
    // finds on its return that it was overtaken. m_cvRead wakes the waiters.
    BOOL m_bReading;
    LONG m_nReadEpoch;
    LONG m_nReadEpochAtRead;
    CONDITION_VARIABLE m_cvRead;
    // Where the current start began (-1: none), and its start events
    // (MESourceStarted, MESourceSeeked): queued and not yet handled by the
    // client, and of those the ones it has taken but not yet handled.
    LONGLONG m_rtStartedAt;
    LONG m_nStartsUnhandled;
    LONG m_nStartsTaken;
    SourceOp* m_pCurrentOp;

    CMPEG2Source(const CMPEG2Source&) = delete;
    CMPEG2Source& operator=(const CMPEG2Source&) = delete;
};
