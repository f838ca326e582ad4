// mfprobe: opens a media file through Media Foundation's source resolver and
// prints what a client receives: the streams with their media types, the
// selection and the duration, then per stream the samples (count, first and
// last time, key frames, bytes).
#include <windows.h>
#include <mfapi.h>
#include <stdio.h>
#include <string>
#include "MediaProbe.h"

namespace {

// Context of both callbacks: PrintSample reads listSamples, PrintProgress reads duration, which is
// in 100-ns units and -1 when unknown. It is a local of Run and outlives the PlayToEnd call that
// uses it.
struct Progress
{
    LONGLONG duration;
    bool listSamples;
};

// One line per delivered sample: stream, time, duration, bytes and marks.
void PrintSample(void* context, DWORD streamId, IMFSample* sample)
{
    const Progress* progress = static_cast<const Progress*>(context);
    if (!progress->listSamples)
        return;
    // A missing duration prints as -1 and a missing time as "-", so the number of columns stays
    // the same. "sample 1 400000 400000 1500 K" is a key frame of stream 1 at 40 ms, lasting 40
    // ms, with 1500 bytes.
    LONGLONG time = 0, duration = 0;
    const bool timed = SUCCEEDED(sample->GetSampleTime(&time));
    if (FAILED(sample->GetSampleDuration(&duration)))
        duration = -1;
    DWORD bytes = 0;
    sample->GetTotalLength(&bytes);
    // A sample without the attribute leaves its mark at 0, and nothing is printed for it.
    UINT32 clean = 0, discontinuity = 0;
    sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
    sample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity);
    if (timed)
        printf("sample %lu %lld %lld %lu%s%s\n", (unsigned long)streamId, time, duration, (unsigned long)bytes,
               clean ? " K" : "", discontinuity ? " D" : "");
    else
        printf("sample %lu - %lld %lu%s%s\n", (unsigned long)streamId, duration, (unsigned long)bytes,
               clean ? " K" : "", discontinuity ? " D" : "");
}

void PrintProgress(void* context, const mfprobe::PlayResult& sofar)
{
    const Progress* progress = static_cast<const Progress*>(context);
    ULONGLONG samples = 0, bytes = 0;
    // The stream that is furthest ahead stands for the progress: 150000000 of 600000000 shows as
    // 25.0%. Until a timed sample arrives it shows 0.000 s.
    LONGLONG reached = 0;
    for (const mfprobe::StreamTally& tally : sofar.streams) {
        samples += tally.samples;
        bytes += tally.bytes;
        if (tally.lastTime > reached)
            reached = tally.lastTime;
    }
    // The carriage return rewrites one line on stderr, which keeps it out of the report on stdout.
    // An unknown or zero duration gives no percentage.
    if (progress->duration > 0)
        fprintf(stderr, "\r  %5.1f%%  %s  %llu samples  %llu bytes",
                100.0 * (double)reached / (double)progress->duration, mfprobe::SecondsText(reached).c_str(), samples,
                bytes);
    else
        fprintf(stderr, "\r  %s  %llu samples  %llu bytes", mfprobe::SecondsText(reached).c_str(), samples, bytes);
    fflush(stderr);
}

// Returns the exit code of the process: 0 after a complete play, 1 when opening, describing or
// playing failed.
int Run(const wchar_t* url, bool emptyStart, bool listSamples)
{
    printf("file: %ls\n", url);
    IMFMediaSource* source = nullptr;
    HRESULT hr = mfprobe::CreateSourceFromURL(url, &source);
    if (FAILED(hr)) {
        printf("the source resolver failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    mfprobe::PresentationInfo info;
    hr = mfprobe::Describe(source, &info);
    if (FAILED(hr)) {
        printf("no presentation: 0x%08lX\n", (unsigned long)hr);
        // PlayToEnd, which shuts the source down otherwise, is not reached on this path.
        source->Shutdown();
        source->Release();
        return 1;
    }
    if (info.duration >= 0)
        printf("duration: %s (%lld)\n", mfprobe::SecondsText(info.duration).c_str(), info.duration);
    else
        printf("duration: unknown\n");
    printf("streams: %u\n", (unsigned)info.streams.size());
    for (const mfprobe::StreamInfo& stream : info.streams)
        printf("  %s\n", mfprobe::DescribeStream(stream).c_str());
    fflush(stdout);

    Progress progress = {info.duration, listSamples};
    mfprobe::PlayOptions options;
    options.emptyStart = emptyStart;
    options.onProgress = PrintProgress;
    options.onSample = PrintSample;
    options.context = &progress;
    mfprobe::PlayResult result;
    DWORD started = GetTickCount();
    hr = mfprobe::PlayToEnd(source, options, &result);
    DWORD elapsed = GetTickCount() - started;
    // PlayToEnd makes no progress report in its first second, so a shorter run has left no open
    // line on stderr to finish.
    if (elapsed >= 1000)
        fprintf(stderr, "\n");
    fflush(stderr);
    printf("samples:\n");
    // Printed before hr is looked at, so that a failed or timed-out play still shows what had
    // arrived. A stream without timed samples shows 0.000 s for both times.
    for (const mfprobe::StreamTally& tally : result.streams) {
        printf("  stream %lu: %llu samples, first %s, last %s, %llu key frames, %llu bytes%s\n",
               (unsigned long)tally.id, tally.samples, mfprobe::SecondsText(tally.firstTime).c_str(),
               mfprobe::SecondsText(tally.lastTime).c_str(), tally.keyFrames, tally.bytes,
               tally.ended ? "" : " (not ended)");
    }
    printf("end of presentation: %s, %.3f s\n", result.endOfPresentation ? "yes" : "no", elapsed / 1000.0);
    // PlayToEnd has already shut the source down; only the reference remains to be given up.
    source->Release();
    if (FAILED(hr)) {
        printf("playback failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    bool emptyStart = false, listSamples = false;
    const wchar_t* url = nullptr;
    // Options may stand before or after the file. Any argument that is not one of the two options
    // is taken as the file, and the last such argument counts.
    for (int i = 1; i < argc; i++) {
        if (wcscmp(argv[i], L"--empty-start") == 0)
            emptyStart = true;
        else if (wcscmp(argv[i], L"--samples") == 0)
            listSamples = true;
        else
            url = argv[i];
    }
    if (url == nullptr) {
        fprintf(stderr, "usage: mfprobe [--empty-start] [--samples] FILE\n");
        return 2;
    }
    // Has to come before the first output to stdout. Unbuffered, the lines appear at once and are
    // not lost if the process dies during the play.
    setvbuf(stdout, nullptr, _IONBF, 0);
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) {
        fprintf(stderr, "MFStartup failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    int code = Run(url, emptyStart, listSamples);
    // Balances the successful MFStartup, and comes after Run has released the source.
    MFShutdown();
    return code;
}
