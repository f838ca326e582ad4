// Damaged inputs through the full source: every fixture cut short at many
// points and with bytes changed at random. Each either opens and plays to
// its end or is refused; none crashes, hangs or leaves an object alive.
// MPEG_E2E_DAMAGE_CASES sets the number of random changes per fixture (a
// larger run than the default).
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "EndToEnd.h"
#include "Fixtures.h"
#include "MediaProbe.h"

namespace {

const char* const kInputs[] = {
    "ps_mpeg2_mp2.vob", "ps_mpeg2_ac3.vob",  "ps_mpeg2_lpcm.vob", "ps_mpeg2_3streams.vob", "ps_mpeg1_mp2.mpg",
    "ps_vcd.mpg",       "cat_back.mpg",      "es_mpeg1.m1v",      "es_mpeg2.m2v",          "es_h264.h264",
    "es_hevc.hevc",     "es_mpeg4.m4v",      "es_mp2.mp2",        "es_mp3_id3v23.mp3",     "es_aac.adts",
    "es_ac3.ac3",       "es_amr_frames.amr",
};

const DWORD kCaseTimeoutMs = 30000;

struct Outcome
{
    HRESULT open = E_PENDING;
    HRESULT play = S_OK;
    bool endOfPresentation = false;
};

// One damaged input: opened from a file (cuts) or from memory through the
// byte stream (changed bytes).
struct Job
{
    std::vector<BYTE> bytes;
    bool fromFile = false;
    Outcome outcome;
};

DWORD WINAPI RunJob(void* parameter)
{
    Job* job = static_cast<Job*>(parameter);
    IMFMediaSource* source = nullptr;
    if (job->fromFile) {
        std::wstring path = fixtures::WriteTemp("e2e_damaged.mpg", job->bytes.data(), job->bytes.size());
        job->outcome.open = path.empty() ? E_FAIL : mfprobe::CreateSourceFromURL(path.c_str(), &source);
    } else {
        IMFByteStream* stream = nullptr;
        job->outcome.open = e2e::MemoryByteStream(job->bytes.data(), job->bytes.size(), &stream);
        if (SUCCEEDED(job->outcome.open)) {
            job->outcome.open = mfprobe::CreateSourceFromByteStream(stream, L"http://host/damaged.mpg", &source);
            stream->Release();
        }
    }
    if (SUCCEEDED(job->outcome.open)) {
        mfprobe::PlayOptions options;
        options.eventTimeoutMs = 10000;
        mfprobe::PlayResult result;
        job->outcome.play = mfprobe::PlayToEnd(source, options, &result);
        job->outcome.endOfPresentation = result.endOfPresentation;
        source->Release();
    }
    return 0;
}

// Runs the job on a thread of its own; a job that does not end in time ends
// the program, naming the case, instead of hanging the run.
Outcome Run(Job& job, const std::string& what)
{
    HANDLE thread = CreateThread(nullptr, 0, RunJob, &job, 0, nullptr);
    if (thread == nullptr)
        return Outcome();
    if (WaitForSingleObject(thread, kCaseTimeoutMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "damaged input hangs: %s\n", what.c_str());
        fflush(stderr);
        ExitProcess(3);
    }
    CloseHandle(thread);
    return job.outcome;
}

// Whether the input opened.
bool ExpectPlaysOrIsRefused(Job& job, const std::string& what)
{
    Outcome outcome = Run(job, what);
    EXPECT_NE(outcome.open, E_PENDING) << what;
    if (SUCCEEDED(outcome.open)) {
        EXPECT_EQ(outcome.play, S_OK) << what;
        EXPECT_TRUE(outcome.endOfPresentation) << what;
    }
    EXPECT_EQ(e2e::ServerIdle(), S_OK) << what;
    return SUCCEEDED(outcome.open);
}

// The points at which a fixture is cut: the edges of the probe window and of
// the 8192-byte read units, and evenly spread points.
std::vector<size_t> CutPoints(size_t size)
{
    std::vector<size_t> points = {0, 1, 3, 4, 5, 13, 14, 100, 2047, 2048, 4047, 4048, 8191, 8192, 8193, 16384};
    for (int i = 1; i < 8; i++)
        points.push_back(size * i / 8);
    points.push_back(size - 1);
    std::vector<size_t> inside;
    for (size_t p : points)
        if (p < size)
            inside.push_back(p);
    return inside;
}

int RandomCasesPerInput()
{
    const char* text = getenv("MPEG_E2E_DAMAGE_CASES");
    int n = text != nullptr ? atoi(text) : 0;
    return n > 0 ? n : 8;
}

}  // namespace

TEST(DamagedInput, CutShortAtManyPointsOpensOrIsRefusedAndPlaysToTheEnd)
{
    int total = 0, opened = 0;
    for (const char* name : kInputs) {
        std::vector<BYTE> whole;
        ASSERT_TRUE(fixtures::Read(name, &whole)) << name;
        for (size_t cut : CutPoints(whole.size())) {
            Job job;
            job.fromFile = true;
            job.bytes.assign(whole.begin(), whole.begin() + cut);
            opened += ExpectPlaysOrIsRefused(job, std::string(name) + " cut at " + std::to_string(cut)) ? 1 : 0;
            total++;
        }
    }
    // Cuts past the first read units leave enough to play: the cases are not
    // all refusals.
    EXPECT_GT(opened, total / 3) << opened << " of " << total << " opened";
}

TEST(DamagedInput, ChangedBytesOpenOrAreRefusedAndPlayToTheEnd)
{
    const int cases = RandomCasesPerInput();
    int total = 0, opened = 0;
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (const char* name : kInputs) {
        std::vector<BYTE> whole;
        ASSERT_TRUE(fixtures::Read(name, &whole)) << name;
        for (int c = 0; c < cases; c++) {
            Job job;
            job.bytes = whole;
            std::string what = std::string(name) + " case " + std::to_string(c) + ":";
            // Odd cases change scattered bytes, even ones overwrite a burst
            // (a lost or garbled sector); the first cases hit the header.
            size_t span = c < 2 ? std::min<size_t>(whole.size(), 4096) : whole.size();
            if (c % 2 == 1) {
                int flips = 1 + (int)(next() % 32);
                for (int f = 0; f < flips; f++) {
                    size_t at = next() % span;
                    job.bytes[at] ^= (BYTE)(1 + next() % 255);
                }
                what += " " + std::to_string(flips) + " bytes changed";
            } else {
                size_t at = next() % span, length = 1 + next() % 512;
                for (size_t i = at; i < at + length && i < job.bytes.size(); i++)
                    job.bytes[i] = (BYTE)next();
                what += " burst at " + std::to_string(at);
            }
            opened += ExpectPlaysOrIsRefused(job, what) ? 1 : 0;
            total++;
        }
    }
    EXPECT_GT(opened, total / 2) << opened << " of " << total << " opened";
}
