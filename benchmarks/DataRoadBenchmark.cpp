// The demultiplexer's data road alone, without the media source, its
// events or a client: a file pulled through the pull loop, the packet walk,
// the pins' parsers and access-unit assembly into samples that a sink only
// counts. Prints per file MB/s, samples, microseconds per sample, and the
// process's user-mode CPU time per MB (the data road's own work; the kernel
// objects' round trips to the wineserver show in the wall time only).
//
//   cmake/wine-run.sh build/benchmarks/dataroad_benchmark.exe Z:/path/file.mpg ...
#include "CBaseDmxOutputPin.h"
#include "CPullMFPin.h"
#include "DiscoveryDmx.h"
#include "IPinSampleSink.h"
#include "MpegStreamReader.h"

#include <mfapi.h>
#include <cstdio>
#include <memory>
#include <vector>

using namespace discoverytest;

namespace {

class CountingSink : public IPinSampleSink
{
public:
    BOOL IsSelected() override { return TRUE; }
    HRESULT DeliverPayload(IMFSample* sample) override
    {
        DWORD n = 0;
        sample->GetTotalLength(&n);
        m_nBytes += n;
        ++m_nSamples;
        return S_OK;
    }
    HRESULT EndOfStream() override { return S_OK; }
    LONGLONG m_nBytes = 0;
    LONG m_nSamples = 0;
};

double UserSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    ULARGE_INTEGER u;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)u.QuadPart / 1e7;
}

int Run(const wchar_t* path)
{
    MpegStreamReader* reader = MpegStreamReader::Create();
    if (!reader || FAILED(reader->OpenFile(path))) {
        fwprintf(stderr, L"cannot open %ls\n", path);
        return 1;
    }
    reader->m_props.cbBuffer = 8192;
    LONGLONG total = 0;
    reader->Length(&total, nullptr);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    std::unique_ptr<DiscoveryDmx> dmx(new DiscoveryDmx());
    dmx->m_bRealPins = TRUE;
    dmx->SetReader(reader);
    dmx->SetParsingHeader(TRUE);
    dmx->InitDemux(0);
    if (dmx->ReadAndParseHeader(reader) != S_OK) {
        fwprintf(stderr, L"no header in %ls\n", path);
        return 1;
    }
    dmx->RemoveEmptyPins();
    dmx->SortPins();
    dmx->ClearPESBuffers();
    dmx->UpdateDiscardFlags();
    dmx->SetParsingHeader(FALSE);
    dmx->SetStreamBase({0, 0});
    std::vector<CountingSink> sinks(dmx->GetPinCount());
    for (int i = 0; i < dmx->GetPinCount(); ++i)
        CBaseDmxOutputPin::FromDmxPin(dmx->GetPin(i))->SetStream(&sinks[i]);
    dmx->SetRunState(DMX_STATE_RUNNING);
    dmx->StartStreaming();
    for (int i = 0; i < dmx->GetPinCount(); ++i)
        CBaseDmxOutputPin::FromDmxPin(dmx->GetPin(i))->CreateOutputQueue();
    CPullMFPin* pull = dmx->GetPullPin();
    pull->Connect();
    const double user0 = UserSeconds();
    QueryPerformanceCounter(&a);
    pull->Process();
    QueryPerformanceCounter(&b);
    const double user = UserSeconds() - user0;
    const double seconds = (double)(b.QuadPart - a.QuadPart) / (double)f.QuadPart;
    LONG samples = 0;
    LONGLONG bytes = 0;
    for (const CountingSink& s : sinks) {
        samples += s.m_nSamples;
        bytes += s.m_nBytes;
    }
    wprintf(L"%-40ls %8.1f MB %9.1f MB/s %8ld samples %8.2f us/sample %8.2f ms user CPU/MB %10.1f MB payload\n", path,
            total / 1048576.0, total / 1048576.0 / seconds, samples, seconds * 1e6 / (samples ? samples : 1),
            user * 1000 / (total / 1048576.0), bytes / 1048576.0);
    dmx->SetRunState(DMX_STATE_STOPPED);
    dmx->StopStreaming();
    dmx->SetReader(nullptr);
    reader->Release();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
    int status = 0;
    for (int i = 1; i < argc; ++i)
        status |= Run(argv[i]);
    MFShutdown();
    return status;
}
