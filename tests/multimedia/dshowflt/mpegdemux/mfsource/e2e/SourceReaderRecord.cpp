/*
 * Pulls samples synchronously from a source reader into one growing record per stream, so tests
 * can compare bytes and times afterwards. Open creates the source and reader and sizes the record
 * list, which Read needs filled because it uses a record's position as the reader's stream index.
 * Read picks a stream, requests one sample and hands it to Append, until its stop condition holds.
 * The Opened object owns both COM pointers and releases them when it goes out of scope.
 */
#include "SourceReaderRecord.h"
#include <gtest/gtest.h>
#include <mfapi.h>
#include <climits>
#include "MediaProbe.h"

namespace e2e {

void Append(IMFSample* sample, StreamRecord* record)
{
    Received r;
    r.timed = SUCCEEDED(sample->GetSampleTime(&r.time));
    r.clean = MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0;
    r.discontinuity = MFGetAttributeUINT32(sample, MFSampleExtension_Discontinuity, 0) != 0;
    // Taken before the payload is appended, so the size below is the growth: 100 bytes held and 40
    // added give at 100, size 40. If conversion or locking fails, the sample is still recorded,
    // with size 0.
    r.at = record->bytes.size();
    IMFMediaBuffer* buffer = nullptr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
        BYTE* p = nullptr;
        DWORD n = 0;
        if (SUCCEEDED(buffer->Lock(&p, nullptr, &n))) {
            record->bytes.insert(record->bytes.end(), p, p + n);
            buffer->Unlock();
        }
        buffer->Release();
    }
    r.size = record->bytes.size() - r.at;
    record->samples.push_back(r);
}

bool Read(IMFSourceReader* reader, std::vector<StreamRecord>* streams, size_t videoSamples)
{
    for (;;) {
        DWORD wanted = MAXDWORD;
        LONGLONG behind = LLONG_MAX;
        bool videoDone = false;
        for (DWORD i = 0; i < streams->size(); ++i) {
            const StreamRecord& s = (*streams)[i];
            if (IsEqualGUID(s.major, MFMediaType_Video) && videoSamples != 0 && s.samples.size() >= videoSamples)
                videoDone = true;
            if (s.ended)
                continue;
            // A stream without a timed sample yet ranks lowest, so it is read before those that
            // have one. With streams at 400000 and 360000, the second is read next; a tie goes to
            // the lower index.
            LONGLONG reached = LLONG_MIN;
            for (auto it = s.samples.rbegin(); it != s.samples.rend(); ++it)
                if (it->timed) {
                    reached = it->time;
                    break;
                }
            if (reached < behind) {
                behind = reached;
                wanted = i;
            }
        }
        if (wanted == MAXDWORD || videoDone)
            return true;
        DWORD index = 0, flags = 0;
        LONGLONG ts = 0;
        IMFSample* sample = nullptr;
        HRESULT hr = reader->ReadSample(wanted, 0, &index, &flags, &ts, &sample);
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR) || index >= streams->size()) {
            ADD_FAILURE() << "ReadSample: 0x" << std::hex << hr << " flags " << flags;
            if (sample)
                sample->Release();
            return false;
        }
        // A successful read can return no sample, for example at end of stream, so the flag is
        // checked separately.
        if (sample) {
            Append(sample, &(*streams)[index]);
            sample->Release();
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM)
            (*streams)[index].ended = true;
    }
}

Opened::~Opened()
{
    if (reader)
        reader->Release();
    if (source) {
        source->Shutdown();
        source->Release();
    }
}

void Open(const std::wstring& path, Opened* o)
{
    ASSERT_EQ(S_OK, mfprobe::CreateSourceFromURL(path.c_str(), &o->source));
    mfprobe::PresentationInfo info;
    ASSERT_EQ(S_OK, mfprobe::Describe(o->source, &info));
    o->duration = info.duration;
    ASSERT_GT(o->duration, 0);
    ASSERT_EQ(S_OK, MFCreateSourceReaderFromMediaSource(o->source, nullptr, &o->reader));
    ASSERT_EQ(S_OK, o->reader->SetStreamSelection((DWORD)MF_SOURCE_READER_ALL_STREAMS, TRUE));
    o->streams.resize(info.streams.size());
    for (size_t i = 0; i < info.streams.size(); ++i)
        o->streams[i].major = info.streams[i].major;
}

int VideoIndex(const std::vector<StreamRecord>& streams)
{
    for (size_t i = 0; i < streams.size(); ++i)
        if (IsEqualGUID(streams[i].major, MFMediaType_Video))
            return (int)i;
    return -1;
}

}  // namespace e2e
