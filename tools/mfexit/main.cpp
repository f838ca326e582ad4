// mfexit: the end of a playback as clients do it, for the exit stress
// (scripts/exit-stress.sh). Opens a file through Media Foundation's source
// resolver, plays a little (some runs seek), stops, shuts the source down,
// shuts Media Foundation down and exits. The seed chooses how much is played,
// whether and where it seeks and how it ends (stop and wait, stop without
// waiting, pause first, or shut down while playing; the last references
// released before or after MFShutdown), so that many runs cover the races of
// the end. Every wait is bounded: a run that does not end hangs in the exit.
// Prints a last line "done: ..." before it returns from main. Exit code 0, or
// 1 when a call failed (the failure is printed).
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>
#include "EventPump.h"
#include "MediaProbe.h"

namespace {

const DWORD kEventWaitMs = 5000;

// How a run ends.
enum EndMode
{
    END_STOP_AND_WAIT,    // Stop, then wait for MESourceStopped
    END_STOP_NO_WAIT,     // Stop, then shut down at once
    END_PAUSE_THEN_STOP,  // Pause, wait, then Stop and wait
    END_SHUTDOWN_ONLY,    // shut down while playing
    END_MODES,
};

struct Plan
{
    int samplesBeforeSeek;
    bool seek;
    int seekPercent;
    int samplesAfterSeek;
    EndMode end;
    bool releaseAfterMFShutdown;
};

Plan PlanFromSeed(unsigned seed)
{
    unsigned x = seed * 2654435761u + 12345u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    Plan plan;
    plan.samplesBeforeSeek = (int)(next() % 40);
    plan.seek = next() % 3 == 0;
    plan.seekPercent = (int)(next() % 100);
    plan.samplesAfterSeek = (int)(next() % 20);
    plan.end = (EndMode)(next() % END_MODES);
    plan.releaseAfterMFShutdown = next() % 4 == 0;
    return plan;
}

// The source, its streams and the client's side of their events.
class Client
{
public:
    Client() : m_pSource(nullptr), m_pDescriptor(nullptr), m_pPump(nullptr), m_nSamples(0) {}

    int Samples() const { return m_nSamples; }

    HRESULT Open(const wchar_t* url)
    {
        m_pPump = EventPump::Create();
        if (m_pPump == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = mfprobe::CreateSourceFromURL(url, &m_pSource);
        if (SUCCEEDED(hr))
            hr = m_pSource->CreatePresentationDescriptor(&m_pDescriptor);
        if (SUCCEEDED(hr))
            hr = m_pPump->Watch(m_pSource, 0);
        return hr;
    }

    LONGLONG Duration() const
    {
        UINT64 duration = 0;
        return SUCCEEDED(m_pDescriptor->GetUINT64(MF_PD_DURATION, &duration)) ? (LONGLONG)duration : 0;
    }

    // A start, or a seek while started (answered by MESourceSeeked).
    HRESULT Start(LONGLONG position, bool seek)
    {
        PROPVARIANT start;
        PropVariantInit(&start);
        start.vt = VT_I8;
        start.hVal.QuadPart = position;
        HRESULT hr = m_pSource->Start(m_pDescriptor, &GUID_NULL, &start);
        if (SUCCEEDED(hr))
            hr = WaitFor(seek ? MESourceSeeked : MESourceStarted);
        return hr;
    }

    // Asks every stream for samples until `count` have come (or the streams
    // end, or nothing comes in time).
    HRESULT Play(int count)
    {
        int received = 0;
        RequestAll();
        while (received < count) {
            MediaEventType type = MEUnknown;
            HRESULT hr = NextEvent(&type);
            if (FAILED(hr))
                return hr;
            if (type == MEMediaSample) {
                received++;
                m_nSamples++;
                RequestAll();
            }
            if (type == MEEndOfPresentation)
                break;
        }
        return S_OK;
    }

    HRESULT Stop(bool wait)
    {
        HRESULT hr = m_pSource->Stop();
        if (SUCCEEDED(hr) && wait)
            hr = WaitFor(MESourceStopped);
        return hr;
    }

    HRESULT Pause()
    {
        HRESULT hr = m_pSource->Pause();
        if (SUCCEEDED(hr))
            hr = WaitFor(MESourcePaused);
        return hr;
    }

    HRESULT Shutdown() { return m_pSource != nullptr ? m_pSource->Shutdown() : S_OK; }

    void Release()
    {
        for (IMFMediaStream* stream : m_streams)
            stream->Release();
        m_streams.clear();
        if (m_pDescriptor != nullptr)
            m_pDescriptor->Release();
        m_pDescriptor = nullptr;
        if (m_pSource != nullptr)
            m_pSource->Release();
        m_pSource = nullptr;
        if (m_pPump != nullptr) {
            // The shut-down event queues let go of the pump's callbacks.
            m_pPump->WaitUntilReleased(kEventWaitMs);
            m_pPump->Release();
        }
        m_pPump = nullptr;
    }

private:
    void RequestAll()
    {
        for (IMFMediaStream* stream : m_streams)
            stream->RequestSample(nullptr);
    }

    // The next event of the source or a stream; new streams are watched.
    HRESULT NextEvent(MediaEventType* type)
    {
        UINT tag = 0;
        IMFMediaEvent* event = nullptr;
        HRESULT status = S_OK;
        HRESULT hr = m_pPump->Next(kEventWaitMs, &tag, &event, &status);
        if (FAILED(hr))
            return hr;
        if (event == nullptr)
            return FAILED(status) ? status : E_FAIL;
        event->GetType(type);
        PROPVARIANT value;
        PropVariantInit(&value);
        event->GetValue(&value);
        if (tag == 0 && (*type == MENewStream || *type == MEUpdatedStream) && value.vt == VT_UNKNOWN &&
            value.punkVal != nullptr) {
            IMFMediaStream* stream = nullptr;
            if (SUCCEEDED(value.punkVal->QueryInterface(IID_IMFMediaStream, reinterpret_cast<void**>(&stream)))) {
                if (*type == MENewStream) {
                    m_streams.push_back(stream);
                    m_pPump->Watch(stream, (UINT)m_streams.size());
                } else
                    stream->Release();
            }
        }
        PropVariantClear(&value);
        event->Release();
        return S_OK;
    }

    HRESULT WaitFor(MediaEventType wanted)
    {
        for (;;) {
            MediaEventType type = MEUnknown;
            HRESULT hr = NextEvent(&type);
            if (FAILED(hr))
                return hr;
            if (type == wanted)
                return S_OK;
        }
    }

    IMFMediaSource* m_pSource;
    IMFPresentationDescriptor* m_pDescriptor;
    EventPump* m_pPump;
    std::vector<IMFMediaStream*> m_streams;
    int m_nSamples;
};

bool Check(const char* what, HRESULT hr)
{
    if (SUCCEEDED(hr))
        return true;
    printf("%s failed: 0x%08lX\n", what, (unsigned long)hr);
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mfexit FILE SEED\n");
        return 2;
    }
    const Plan plan = PlanFromSeed((unsigned)wcstoul(argv[2], nullptr, 10));
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL)))
        return 1;
    bool ok = true;
    Client client;
    ok = Check("open", client.Open(argv[1])) && Check("start", client.Start(0, false)) &&
         Check("play", client.Play(plan.samplesBeforeSeek));
    if (ok && plan.seek)
        ok = Check("seek", client.Start(client.Duration() / 100 * plan.seekPercent, true)) &&
             Check("play after the seek", client.Play(plan.samplesAfterSeek));
    if (ok) {
        switch (plan.end) {
        case END_STOP_AND_WAIT: ok = Check("stop", client.Stop(true)); break;
        case END_STOP_NO_WAIT: ok = Check("stop", client.Stop(false)); break;
        case END_PAUSE_THEN_STOP: ok = Check("pause", client.Pause()) && Check("stop", client.Stop(true)); break;
        default: break;
        }
    }
    ok = Check("shutdown", client.Shutdown()) && ok;
    if (!plan.releaseAfterMFShutdown)
        client.Release();
    MFShutdown();
    if (plan.releaseAfterMFShutdown)
        client.Release();
    CoUninitialize();
    // The last line: what remains is the process's exit.
    printf("done: %d samples%s, end %d%s\n", client.Samples(), plan.seek ? ", a seek" : "", (int)plan.end,
           plan.releaseAfterMFShutdown ? ", released after MFShutdown" : "");
    fflush(stdout);
    return ok ? 0 : 1;
}
