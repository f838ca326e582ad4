#pragma once
// A Media Foundation client of the MPEG source: opens a file or byte stream
// through the platform's source resolver, describes the presentation and
// plays every selected stream to its end, counting what it receives. Used by
// the mfprobe tool and by the end-to-end tests.
#include <windows.h>
#include <mfidl.h>
#include <string>
#include <vector>

namespace mfprobe {

// Media Foundation's source resolver: a media source for a URL or a byte
// stream. The resolver's failure comes back unchanged.
HRESULT CreateSourceFromURL(const wchar_t* url, IMFMediaSource** source);
HRESULT CreateSourceFromByteStream(IMFByteStream* byteStream, const wchar_t* url, IMFMediaSource** source);

// One stream descriptor of the presentation and its current media type.
struct StreamInfo
{
    DWORD id = 0;
    bool selected = false;
    DWORD typeCount = 0;
    GUID major = GUID_NULL, subtype = GUID_NULL;
    UINT32 width = 0, height = 0;
    UINT32 frameRateNumerator = 0, frameRateDenominator = 0;
    UINT32 aspectNumerator = 0, aspectDenominator = 0;  // pixel aspect ratio
    UINT32 interlaceMode = 0;
    UINT32 sampleRate = 0, channels = 0, bitsPerSample = 0, blockAlign = 0, avgBytesPerSecond = 0;
    UINT32 avgBitrate = 0;
};

struct PresentationInfo
{
    std::vector<StreamInfo> streams;
    LONGLONG duration = -1;  // 100-ns units; -1 when the descriptor has none
    DWORD characteristics = 0;
};

HRESULT Describe(IMFMediaSource* source, PresentationInfo* info);

// What one stream delivered.
struct StreamTally
{
    DWORD id = 0;
    ULONGLONG samples = 0, keyFrames = 0, bytes = 0, discontinuities = 0, untimed = 0;
    LONGLONG firstTime = 0, lastTime = 0;  // of the timed samples
    LONGLONG minTime = 0, maxTime = 0;     // of the timed samples
    // Timed samples more than a second before the latest time so far: steps
    // back in stream time beyond any reordering of pictures.
    ULONGLONG backSteps = 0;
    bool ended = false;
};

struct PlayResult
{
    std::vector<StreamTally> streams;  // in the order the streams started
    bool started = false, endOfPresentation = false;
    // Requests the source refused as coming after a stream's end (MEError
    // with MF_E_END_OF_STREAM on the source).
    ULONG lateRequests = 0;
    HRESULT status = S_OK;  // first failure: an event's, a call's, or a time-out
};

struct PlayOptions
{
    bool emptyStart = false;       // Start with VT_EMPTY instead of VT_I8 0
    DWORD eventTimeoutMs = 30000;  // longest wait for any one event
    // How the client asks for samples: a stream asks while it is no more
    // than pullWindow (100 ns) ahead of the stream that lags most, with up
    // to requestsInFlight requests outstanding. A strict player keeps one
    // request in flight on the lagging stream only (window 0).
    LONGLONG pullWindow = 10000000;
    int requestsInFlight = 4;
    // Called for every sample, with the stream's identifier.
    void (*onSample)(void* context, DWORD streamId, IMFSample* sample) = nullptr;
    // Called about once a second while playing.
    void (*onProgress)(void* context, const PlayResult& sofar) = nullptr;
    void* context = nullptr;
};

// Starts the source and pulls samples from every selected stream until the
// end of the presentation (or a failure or a time-out), then shuts the source
// down. The result's status says how it ended.
HRESULT PlayToEnd(IMFMediaSource* source, const PlayOptions& options, PlayResult* result);

// Text for people: a subtype's name, a stream's line, a time in seconds.
std::string SubtypeName(const GUID& subtype);
std::string DescribeStream(const StreamInfo& stream);
std::string SecondsText(LONGLONG time);

}  // namespace mfprobe
