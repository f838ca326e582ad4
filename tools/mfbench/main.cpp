// mfbench: pulls every selected stream of a file through the MPEG source
// (reached through Media Foundation's source resolver) and prints how fast,
// how long the open took and the process's peak memory. One file per run, so
// that the peak belongs to that file.
#include <windows.h>
#include <mfapi.h>
#include <psapi.h>
#include <stdio.h>
#include "MediaProbe.h"
#include <algorithm>

namespace {

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(to.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

double CpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime; };
    return (double)(ticks(kernel) + ticks(user)) / 1e7;
}

// The source DLL's count of its kernel-event calls; -1 when the build does
// not count them or the DLL is not loaded.
LONG KernelEventCalls()
{
    HMODULE module = GetModuleHandleW(L"VXFMpgSource.dll");
    typedef LONG(WINAPI * Counter)();
    Counter counter = module ? (Counter)(void*)GetProcAddress(module, "MpegSourceKernelEventCalls") : nullptr;
    return counter ? counter() : -1;
}

ULONGLONG FileSize(const wchar_t* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data))
        return 0;
    return ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // --player: one request in flight, on the stream that lags most.
    const bool player = argc == 3 && wcscmp(argv[1], L"--player") == 0;
    if (argc != 2 && !player) {
        fprintf(stderr, "usage: mfbench [--player] FILE\n");
        return 2;
    }
    const wchar_t* path = argv[argc - 1];
    if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL)))
        return 1;
    LARGE_INTEGER t0, t1, t2;
    QueryPerformanceCounter(&t0);
    IMFMediaSource* source = nullptr;
    HRESULT hr = mfprobe::CreateSourceFromURL(path, &source);
    mfprobe::PresentationInfo info;
    if (SUCCEEDED(hr))
        hr = mfprobe::Describe(source, &info);
    QueryPerformanceCounter(&t1);
    if (FAILED(hr)) {
        printf("open failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    mfprobe::PlayOptions options;
    if (player) {
        options.pullWindow = 0;
        options.requestsInFlight = 1;
    }
    mfprobe::PlayResult result;
    const LONG calls0 = KernelEventCalls();
    const double cpu0 = CpuSeconds();
    hr = mfprobe::PlayToEnd(source, options, &result);
    QueryPerformanceCounter(&t2);
    const double cpu = CpuSeconds() - cpu0;
    const LONG calls1 = KernelEventCalls();
    const long long kernelCalls = calls0 >= 0 && calls1 >= 0 ? (long long)calls1 - calls0 : -1;
    source->Release();

    ULONGLONG payload = 0, samples = 0, backSteps = 0;
    LONGLONG minTime = 0, maxTime = 0;
    bool timed = false;
    for (const mfprobe::StreamTally& tally : result.streams) {
        payload += tally.bytes;
        samples += tally.samples;
        backSteps += tally.backSteps;
        if (tally.samples == tally.untimed)
            continue;
        minTime = timed ? std::min(minTime, tally.minTime) : tally.minTime;
        maxTime = timed ? std::max(maxTime, tally.maxTime) : tally.maxTime;
        timed = true;
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    double open = Seconds(t0, t1), play = Seconds(t1, t2);
    ULONGLONG size = FileSize(path);
    // file bytes/s, payload bytes, samples, open s, play s, peak working set, peak private bytes, end,
    // smallest and largest sample time and the duration (s), steps back in time, the source's kernel-event
    // calls while playing (-1: not counted), the process's CPU seconds while playing
    printf("%.0f %llu %llu %.4f %.3f %lu %lu %s %.3f %.3f %.3f %llu %lld %.3f\n", play > 0 ? (double)size / play : 0.0,
           payload, samples, open, play, (unsigned long)memory.PeakWorkingSetSize,
           (unsigned long)memory.PeakPagefileUsage, SUCCEEDED(hr) && result.endOfPresentation ? "ended" : "failed",
           minTime / 1e7, maxTime / 1e7, info.duration / 1e7, backSteps, kernelCalls, cpu);
    MFShutdown();
    return SUCCEEDED(hr) ? 0 : 1;
}
