#pragma once
// What a client reading through Media Foundation's source reader receives:
// every sample of every stream with its time, flags and bytes.
#include <windows.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <string>
#include <vector>

namespace e2e {

// One sample of a stream as the source reader handed it out.
struct Received
{
    bool timed = false, clean = false, discontinuity = false;
    LONGLONG time = 0;
    size_t at = 0;  // where its bytes begin in the stream's payload
    size_t size = 0;
};

struct StreamRecord
{
    GUID major = GUID_NULL;
    std::vector<BYTE> bytes;
    std::vector<Received> samples;
    bool ended = false;
};

// Records the sample at the end of the stream's record.
void Append(IMFSample* sample, StreamRecord* record);

// Reads the streams in presentation order (the one furthest behind next)
// until each has ended, or until `videoSamples` video samples when that is
// not 0; false (and a test failure) when the reader fails.
bool Read(IMFSourceReader* reader, std::vector<StreamRecord>* streams, size_t videoSamples = 0);

// A source opened through the resolver with a source reader on it, every
// stream selected.
struct Opened
{
    IMFMediaSource* source = nullptr;
    IMFSourceReader* reader = nullptr;
    LONGLONG duration = -1;
    std::vector<StreamRecord> streams;
    ~Opened();
};

// Opens path into o (test assertions on failure).
void Open(const std::wstring& path, Opened* o);

// The index of the first video stream, -1 when there is none.
int VideoIndex(const std::vector<StreamRecord>& streams);

}  // namespace e2e
