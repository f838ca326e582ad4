/*
 * Opens a media source, reads its stream descriptors and drives it to the end of its presentation
 * while counting what arrives. PlayToEnd takes one event at a time from an EventPump, updates the
 * tallies in PlayResult and then lets RequestInOrder ask for more samples; all of this runs on the
 * caller's thread, so PlayState needs no lock. result->streams, state.streams and state.pending
 * are parallel vectors: stream i has pump tag i + 1, the source has tag 0. The first failure stays
 * in result->status and ends the loop, after which the source is shut down and the callbacks are
 * waited for.
 */
#include "MediaProbe.h"
#include <algorithm>
#include <climits>
#include "EventPump.h"
#include <mfapi.h>
#include <mferror.h>
#include <stdio.h>
#include <uuids.h>

namespace mfprobe {

namespace {

template <class T> void SafeRelease(T*& p)
{
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// Common end of both Create functions: takes over the resolver's object and releases it whether or
// not the query works, so that only the reference in *source is left. hr is the resolver's result;
// when it is a failure nothing is queried, object may be null, and *source stays null as the
// caller set it.
HRESULT SourceFromObject(HRESULT hr, IUnknown* object, IMFMediaSource** source)
{
    if (SUCCEEDED(hr))
        hr = object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(source));
    if (object != nullptr)
        object->Release();
    return hr;
}

struct NamedGuid
{
    const GUID* guid;
    const char* name;
};

}  // namespace

HRESULT CreateSourceFromURL(const wchar_t* url, IMFMediaSource** source)
{
    *source = nullptr;
    IMFSourceResolver* resolver = nullptr;
    HRESULT hr = MFCreateSourceResolver(&resolver);
    if (FAILED(hr))
        return hr;
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    IUnknown* object = nullptr;
    hr = resolver->CreateObjectFromURL(url, MF_RESOLUTION_MEDIASOURCE, nullptr, &type, &object);
    resolver->Release();
    return SourceFromObject(hr, object, source);
}

HRESULT CreateSourceFromByteStream(IMFByteStream* byteStream, const wchar_t* url, IMFMediaSource** source)
{
    *source = nullptr;
    IMFSourceResolver* resolver = nullptr;
    HRESULT hr = MFCreateSourceResolver(&resolver);
    if (FAILED(hr))
        return hr;
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    IUnknown* object = nullptr;
    hr = resolver->CreateObjectFromByteStream(byteStream, url, MF_RESOLUTION_MEDIASOURCE, nullptr, &type, &object);
    resolver->Release();
    return SourceFromObject(hr, object, source);
}

// Describes each stream by its current media type. An error in one stream ends the loop and is
// returned, with the streams before it left in info.
HRESULT Describe(IMFMediaSource* source, PresentationInfo* info)
{
    *info = PresentationInfo();
    HRESULT hr = source->GetCharacteristics(&info->characteristics);
    IMFPresentationDescriptor* pd = nullptr;
    if (SUCCEEDED(hr))
        hr = source->CreatePresentationDescriptor(&pd);
    if (FAILED(hr))
        return hr;
    // The duration is optional: without the attribute info->duration keeps its -1 and the
    // description goes on.
    UINT64 duration = 0;
    if (SUCCEEDED(pd->GetUINT64(MF_PD_DURATION, &duration)))
        info->duration = (LONGLONG)duration;
    DWORD count = 0;
    hr = pd->GetStreamDescriptorCount(&count);
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; i++) {
        StreamInfo stream;
        BOOL selected = FALSE;
        // Null at the start of each round, so that the releases at its end also suit a round that
        // failed halfway.
        IMFStreamDescriptor* sd = nullptr;
        IMFMediaTypeHandler* handler = nullptr;
        IMFMediaType* type = nullptr;
        hr = pd->GetStreamDescriptorByIndex(i, &selected, &sd);
        if (SUCCEEDED(hr))
            hr = sd->GetStreamIdentifier(&stream.id);
        if (SUCCEEDED(hr))
            hr = sd->GetMediaTypeHandler(&handler);
        if (SUCCEEDED(hr))
            hr = handler->GetMediaTypeCount(&stream.typeCount);
        if (SUCCEEDED(hr))
            hr = handler->GetCurrentMediaType(&type);
        if (SUCCEEDED(hr)) {
            stream.selected = selected != FALSE;
            type->GetGUID(MF_MT_MAJOR_TYPE, &stream.major);
            type->GetGUID(MF_MT_SUBTYPE, &stream.subtype);
            // A missing attribute is no failure: the size and ratio helpers leave the zeros of
            // StreamInfo, the others fall back to 0. Video and audio attributes can therefore be
            // read from any type; an audio stream ends up with width 0 and frame rate 0/0.
            MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &stream.width, &stream.height);
            MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &stream.frameRateNumerator, &stream.frameRateDenominator);
            MFGetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, &stream.aspectNumerator, &stream.aspectDenominator);
            stream.interlaceMode = MFGetAttributeUINT32(type, MF_MT_INTERLACE_MODE, 0);
            stream.avgBitrate = MFGetAttributeUINT32(type, MF_MT_AVG_BITRATE, 0);
            stream.sampleRate = MFGetAttributeUINT32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
            stream.channels = MFGetAttributeUINT32(type, MF_MT_AUDIO_NUM_CHANNELS, 0);
            stream.bitsPerSample = MFGetAttributeUINT32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
            stream.blockAlign = MFGetAttributeUINT32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0);
            stream.avgBytesPerSecond = MFGetAttributeUINT32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
            info->streams.push_back(stream);
        }
        SafeRelease(type);
        SafeRelease(handler);
        SafeRelease(sd);
    }
    pd->Release();
    return hr;
}

namespace {

// The streams of one play: their tallies, their interfaces and how many
// samples each has asked for and not yet received.
struct PlayState
{
    std::vector<IMFMediaStream*> streams;  // same order as result->streams
    std::vector<int> pending;
};

// Keeps the first failure: a Shutdown that fails after a time-out does not replace the time-out.
void Fail(PlayResult* result, HRESULT hr)
{
    if (SUCCEEDED(result->status))
        result->status = hr;
}

// Only an accepted request counts as pending. MF_E_END_OF_STREAM is not a failure of the play; it
// leaves the count as it was, which RequestInOrder takes as the sign to stop asking.
void RequestSample(PlayState& state, PlayResult* result, size_t index)
{
    if (result->streams[index].ended)
        return;
    HRESULT hr = state.streams[index]->RequestSample(nullptr);
    if (SUCCEEDED(hr))
        state.pending[index]++;
    else if (hr != MF_E_END_OF_STREAM)
        Fail(result, hr);
}

void CountSample(const PlayOptions& options, StreamTally& tally, IMFSample* sample)
{
    LONGLONG time = 0;
    if (SUCCEEDED(sample->GetSampleTime(&time))) {
        // Neither counter includes this sample yet, so 0 means that no timed one came before.
        // After 3 samples, all untimed, a fourth with a time still sets firstTime.
        if (tally.samples - tally.untimed == 0) {
            tally.firstTime = tally.minTime = tally.maxTime = time;
        } else {
            // Compared with the greatest time before this sample: after 50000000 (5 s), one at
            // 40000000 is exactly a second back and does not count, one at 39000000 does. maxTime
            // never falls, so after a long step back the samples go on counting until they come
            // within a second of it again.
            if (time < tally.maxTime - 10000000)
                tally.backSteps++;
            tally.minTime = std::min(tally.minTime, time);
            tally.maxTime = std::max(tally.maxTime, time);
        }
        // The latest in order of arrival, not the greatest: reordered pictures can lower it, and
        // ReachedTime with it.
        tally.lastTime = time;
    } else
        tally.untimed++;
    tally.samples++;
    if (MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0)
        tally.keyFrames++;
    if (MFGetAttributeUINT32(sample, MFSampleExtension_Discontinuity, 0) != 0)
        tally.discontinuities++;
    DWORD length = 0;
    if (SUCCEEDED(sample->GetTotalLength(&length)))
        tally.bytes += length;
    // The tally already includes this sample. PlayToEnd releases its reference right afterwards,
    // so a callback that keeps the sample needs a reference of its own.
    if (options.onSample != nullptr)
        options.onSample(options.context, tally.id, sample);
}

// The time up to which a stream has delivered: its last timed sample, or
// the earliest possible time before it has delivered one.
LONGLONG ReachedTime(const StreamTally& tally)
{
    // Untimed samples do not move a stream forward: while it has sent nothing else it stays at
    // LLONG_MIN and holds back the streams that have a timed sample.
    return tally.samples - tally.untimed == 0 ? LLONG_MIN : tally.lastTime;
}

// A player consumes its streams in presentation order: a stream asks for its
// next sample only while it is no more than the pull window ahead of the
// stream that lags most. Asking every stream at the same sample rate instead
// would make the source read far ahead for the sparse stream and pile up
// samples of the dense one. Several requests kept outstanding per stream let
// the source work on the next while the client counts the last.
void RequestInOrder(const PlayOptions& options, PlayState& state, PlayResult* result)
{
    // Ended streams are left out, as their last time would otherwise hold back the longer streams
    // for good.
    LONGLONG lagging = LLONG_MAX;
    for (const StreamTally& tally : result->streams)
        if (!tally.ended && ReachedTime(tally) < lagging)
            lagging = ReachedTime(tally);
    for (size_t i = 0; i < result->streams.size(); ++i) {
        const StreamTally& tally = result->streams[i];
        LONGLONG reached = ReachedTime(tally);
        // With lagging at 2000000 and a window of 10000000, a stream at 12000000 may still ask and
        // one at 13000000 waits. While lagging is LLONG_MIN, only streams without a timed sample
        // ask, and no difference is taken.
        if (reached != lagging && (lagging == LLONG_MIN || reached - lagging > options.pullWindow))
            continue;
        while (!tally.ended && state.pending[i] < options.requestsInFlight && SUCCEEDED(result->status)) {
            int before = state.pending[i];
            RequestSample(state, result, i);
            // A request refused at the end of the stream changes neither the count nor the status,
            // so without this test the loop would repeat it endlessly.
            if (state.pending[i] == before)
                break;
        }
    }
}

bool AllEnded(const PlayResult* result)
{
    for (const StreamTally& tally : result->streams)
        if (!tally.ended)
            return false;
    return true;
}

}  // namespace

HRESULT PlayToEnd(IMFMediaSource* source, const PlayOptions& options, PlayResult* result)
{
    *result = PlayResult();
    EventPump* pump = EventPump::Create();
    if (pump == nullptr)
        return E_OUTOFMEMORY;
    PlayState state;
    IMFPresentationDescriptor* pd = nullptr;
    HRESULT hr = source->CreatePresentationDescriptor(&pd);
    if (SUCCEEDED(hr))
        hr = pump->Watch(source, 0);
    if (SUCCEEDED(hr)) {
        PROPVARIANT start;
        PropVariantInit(&start);
        // VT_I8 with 0 starts at time 0; the VT_EMPTY left by PropVariantInit stands for the
        // current position.
        if (!options.emptyStart) {
            start.vt = VT_I8;
            start.hVal.QuadPart = 0;
        }
        hr = source->Start(pd, &GUID_NULL, &start);
    }
    if (FAILED(hr))
        Fail(result, hr);

    DWORD lastProgress = GetTickCount();
    while (SUCCEEDED(result->status)) {
        // Both are needed: the source and its streams are separate generators, so the end of the
        // presentation can leave the queue before a stream's last events. With no streams at all
        // AllEnded is true, and the source's event is enough.
        if (result->endOfPresentation && AllEnded(result))
            break;
        UINT tag = 0;
        IMFMediaEvent* event = nullptr;
        HRESULT generatorStatus = S_OK;
        hr = pump->Next(options.eventTimeoutMs, &tag, &event, &generatorStatus);
        if (FAILED(hr)) {
            Fail(result, hr);
            break;
        }
        // Without an event the item reports a generator that failed and will deliver nothing more.
        if (event == nullptr) {
            Fail(result, generatorStatus);
            break;
        }
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        event->GetType(&type);
        event->GetStatus(&status);
        // For a new stream or a sample the value holds the object's reference, which
        // PropVariantClear drops at the end of the round. What is used or kept below is therefore
        // queried for a reference of its own.
        PROPVARIANT value;
        PropVariantInit(&value);
        event->GetValue(&value);
        // Tested before the general failure check, which would end the play on this status. The
        // pending count is not touched here; the stream's MEEndOfStream sets it to 0.
        if (tag == 0 && type == MEError && status == MF_E_END_OF_STREAM) {
            // A request that reached a stream after its end: its end-of-stream
            // event is on its way.
            result->lateRequests++;
        } else if (FAILED(status))
            Fail(result, status);
        else if (tag == 0) {
            switch (type) {
            case MENewStream:
            case MEUpdatedStream: {
                IMFMediaStream* stream = nullptr;
                // The queried reference goes into state.streams and is released after the
                // shutdown. A stream whose descriptor cannot be read keeps identifier 0 in its
                // tally.
                if (value.vt == VT_UNKNOWN && value.punkVal != nullptr &&
                    SUCCEEDED(value.punkVal->QueryInterface(IID_IMFMediaStream, reinterpret_cast<void**>(&stream)))) {
                    StreamTally tally;
                    IMFStreamDescriptor* sd = nullptr;
                    if (SUCCEEDED(stream->GetStreamDescriptor(&sd))) {
                        sd->GetStreamIdentifier(&tally.id);
                        sd->Release();
                    }
                    // The size before the push is the new index: the third stream gets index 2 and
                    // tag 3, which the branch for stream events turns back into 2.
                    size_t index = result->streams.size();
                    result->streams.push_back(tally);
                    state.streams.push_back(stream);
                    state.pending.push_back(0);
                    hr = pump->Watch(stream, (UINT)index + 1);
                    if (FAILED(hr))
                        Fail(result, hr);
                }
                break;
            }
            case MESourceStarted: result->started = true; break;
            case MEEndOfPresentation: result->endOfPresentation = true; break;
            // Failure codes were dealt with above, so an MEError that gets here carries a success
            // code and ends the play as E_FAIL.
            case MEError: Fail(result, FAILED(status) ? status : E_FAIL); break;
            default: break;
            }
        } else if (tag <= result->streams.size()) {
            size_t index = tag - 1;
            StreamTally& tally = result->streams[index];
            if (type == MEMediaSample && value.vt == VT_UNKNOWN && value.punkVal != nullptr) {
                IMFSample* sample = nullptr;
                if (SUCCEEDED(value.punkVal->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(&sample)))) {
                    CountSample(options, tally, sample);
                    sample->Release();
                }
                // Lowered even if the value turned out not to be an IMFSample: the request has
                // been answered, and a count stuck at requestsInFlight would keep the stream from
                // asking again.
                state.pending[index]--;
            } else if (type == MEEndOfStream) {
                // Requests still open at the end will bring no more samples, so they are written
                // off. From here on RequestInOrder neither asks this stream nor waits for it.
                tally.ended = true;
                state.pending[index] = 0;
            } else if (type == MEError)
                Fail(result, FAILED(status) ? status : E_FAIL);
        }
        PropVariantClear(&value);
        event->Release();
        // A sample, an end or a new stream can change which stream lags, so requests are
        // reconsidered after each event. A new stream gets its first requests here, in the round
        // that announced it.
        if (SUCCEEDED(result->status))
            RequestInOrder(options, state, result);

        // Looked at only after an event, so a long wait in Next delays the report.
        if (options.onProgress != nullptr && GetTickCount() - lastProgress >= 1000) {
            lastProgress = GetTickCount();
            options.onProgress(options.context, *result);
        }
    }

    // Also reached when the start failed: the loop is then skipped, and pd may be null. The source
    // cannot be played again afterwards, but the caller still owns its reference.
    HRESULT shutdown = source->Shutdown();
    if (FAILED(shutdown))
        Fail(result, shutdown);
    for (IMFMediaStream* stream : state.streams)
        stream->Release();
    SafeRelease(pd);
    // The shut-down event queues drop the pump's callbacks, and with them
    // their references to the source and its streams.
    if (!pump->WaitUntilReleased(options.eventTimeoutMs))
        Fail(result, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    // Gives up only this function's reference. If the wait timed out, a remaining listener still
    // holds the pump and the last one to go deletes it.
    pump->Release();
    return result->status;
}

// Tries the table first, then the GUID pattern built around a 32-bit code, and otherwise prints
// the whole GUID.
std::string SubtypeName(const GUID& subtype)
{
    static const NamedGuid names[] = {
        {&MEDIASUBTYPE_MPEG1Payload, "MPEG-1 video"},
        {&MEDIASUBTYPE_MPEG1Packet, "MPEG-1 video packets"},
        {&MEDIASUBTYPE_MPEG2_VIDEO, "MPEG-2 video"},
        {&MEDIASUBTYPE_MPEG1AudioPayload, "MPEG-1 audio"},
        {&MEDIASUBTYPE_MPEG2_AUDIO, "MPEG-2 audio"},
        {&MEDIASUBTYPE_DOLBY_AC3, "AC-3"},
        {&MFAudioFormat_Dolby_AC3, "AC-3"},
        {&MFAudioFormat_MPEG, "MPEG audio"},
        {&MFAudioFormat_MP3, "MP3"},
        {&MFAudioFormat_AAC, "AAC"},
        {&MFAudioFormat_PCM, "PCM"},
        {&MFVideoFormat_MPEG2, "MPEG-2 video"},
        {&MFVideoFormat_H264, "H.264"},
        {&MFVideoFormat_HEVC, "H.265"},
        {&MFVideoFormat_MPG1, "MPEG-1 video"},
        {&MFAudioFormat_AMR_NB, "AMR"},
    };
    for (const NamedGuid& n : names)
        if (IsEqualGUID(*n.guid, subtype))
            return n.name;
    char text[64];
    // FOURCC subtypes {XXXXXXXX-0000-0010-8000-00AA00389B71}.
    static const GUID base = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    if (subtype.Data2 == base.Data2 && subtype.Data3 == base.Data3 && memcmp(subtype.Data4, base.Data4, 8) == 0) {
        // The first character is in the lowest byte: 0x3231564E gives 4E 56 31 32, printed as
        // 'NV12'. A code with an unprintable byte is shown as a number instead: 0x0161 becomes
        // "format 0x0161".
        DWORD code = subtype.Data1;
        char c[4] = {(char)(code & 0xFF), (char)((code >> 8) & 0xFF), (char)((code >> 16) & 0xFF), (char)(code >> 24)};
        bool printable = true;
        for (char ch : c)
            printable = printable && ch >= 0x20 && ch < 0x7F;
        if (printable)
            snprintf(text, sizeof text, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
        else
            snprintf(text, sizeof text, "format 0x%04lX", (unsigned long)code);
        return text;
    }
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)subtype.Data1,
             subtype.Data2, subtype.Data3, subtype.Data4[0], subtype.Data4[1], subtype.Data4[2], subtype.Data4[3],
             subtype.Data4[4], subtype.Data4[5], subtype.Data4[6], subtype.Data4[7]);
    return text;
}

std::string DescribeStream(const StreamInfo& stream)
{
    char text[256];
    const char* kind = IsEqualGUID(stream.major, MFMediaType_Video)   ? "video"
                       : IsEqualGUID(stream.major, MFMediaType_Audio) ? "audio"
                                                                      : "other";
    // n is the length so far, and each further part is written at text + n.
    int n = snprintf(text, sizeof text, "stream %lu: %-10s %s %s", (unsigned long)stream.id,
                     stream.selected ? "selected" : "deselected", kind, SubtypeName(stream.subtype).c_str());
    if (IsEqualGUID(stream.major, MFMediaType_Video)) {
        n += snprintf(text + n, sizeof text - n, ", %ux%u", stream.width, stream.height);
        // A denominator of 0 means that the type had no such ratio; the part is left out, which
        // also avoids the division. 30000/1001 prints as 29.970 fps.
        if (stream.frameRateDenominator != 0)
            n += snprintf(text + n, sizeof text - n, ", %.3f fps",
                          (double)stream.frameRateNumerator / stream.frameRateDenominator);
        if (stream.aspectDenominator != 0)
            n += snprintf(text + n, sizeof text - n, ", pixel aspect %u:%u", stream.aspectNumerator,
                          stream.aspectDenominator);
        // In MFVideoInterlaceMode 0 is unknown and 2 is progressive; the values above are the
        // interlaced layouts and the mixed one, which is shown as interlaced too.
        if (stream.interlaceMode > 2)
            n += snprintf(text + n, sizeof text - n, ", interlaced");
    } else if (IsEqualGUID(stream.major, MFMediaType_Audio)) {
        n += snprintf(text + n, sizeof text - n, ", %u Hz, %u channel%s", stream.sampleRate, stream.channels,
                      stream.channels == 1 ? "" : "s");
        if (stream.bitsPerSample != 0)
            n += snprintf(text + n, sizeof text - n, ", %u bits", stream.bitsPerSample);
    }
    if (n < (int)sizeof text && stream.typeCount > 1)
        snprintf(text + n, sizeof text - n, " (%lu media types)", (unsigned long)stream.typeCount);
    return text;
}

// Takes 100-ns units and rounds to milliseconds: 12345678 gives "1.235 s".
std::string SecondsText(LONGLONG time)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f s", (double)time / 10000000.0);
    return text;
}

}  // namespace mfprobe
