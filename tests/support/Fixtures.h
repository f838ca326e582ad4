#pragma once
// Test files made by scripts/make-fixtures.sh into the build tree, and
// ffprobe's view of each (NAME.streams.json, NAME.format.json,
// NAME.packets.csv; for elementary video NAME.frames.csv and, for MPEG-2,
// H.264 and H.265, ffmpeg's header trace NAME.headers.txt; for video with B
// pictures, ffprobe's display order NAME.display.csv; for a few audio
// files ffmpeg's decoding as little-endian 16-bit PCM, NAME.s16le, read with
// Read) as the independent ground truth.
#include <windows.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

// The fixture directory as a Windows path: FIXTURE_DIR from the environment
// (the test programs get "Z:/<build>/fixtures"), else the build tree's.
std::string Dir();
std::string Path(const std::string& name);
std::wstring WidePath(const std::string& name);

// Names of the media files in the directory (ffprobe's views, decoded PCM
// and the stamp left out), sorted.
std::vector<std::string> List();

// The whole file; false when it cannot be read.
bool Read(const std::string& name, std::vector<BYTE>* bytes);

// The non-empty lines of the file at a full path, without their line ends;
// false when it cannot be read.
bool ReadLinesAt(const std::string& path, std::vector<std::string>* lines);
// The comma-separated cells of one line, empty cells kept.
std::vector<std::string> SplitComma(const std::string& line);

// Writes bytes to NAME in the process's temporary directory and returns its
// path (empty on failure); for truncated and damaged copies of fixtures.
std::wstring WriteTemp(const std::string& name, const BYTE* data, size_t length);

// One JSON object of ffprobe flattened to its scalar fields: nested objects
// give "tags.title", "disposition.default"; strings lose their quotes.
struct ProbeFields
{
    std::map<std::string, std::string> fields;
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    std::string Get(const std::string& key) const;
    int64_t GetInt(const std::string& key, int64_t fallback = -1) const;
};

// NAME.streams.json: one entry per stream, in ffprobe's index order.
bool ReadStreams(const std::string& name, std::vector<ProbeFields>* streams);
// The value of a ratio as ffprobe prints it ("30000/1001", "16:9", "25");
// 0 for a zero denominator.
double Ratio(const std::string& text);
// A fixture's name as a test name: every character but letters and digits
// becomes '_'.
std::string TestName(const std::string& fixture);
// NAME.format.json: the "format" object (tags of the container, ID3 fields).
bool ReadFormat(const std::string& name, ProbeFields* format);

// One line of NAME.packets.csv. Values that ffprobe prints as N/A are
// reported through the has* flags; packets without a position are frames
// that ffprobe split itself.
struct ProbePacket
{
    int streamIndex = -1;
    bool hasPts = false, hasDts = false, hasPos = false;
    int64_t pts = 0, dts = 0, pos = 0;
    int size = 0;
    bool keyFrame = false;
};
bool ReadPackets(const std::string& name, std::vector<ProbePacket>* packets);
// The packets of the nth stream of a codec type ("video", "audio"), in
// decode order; empty when there is none.
std::vector<ProbePacket> PacketsOfType(const std::string& name, const char* codecType, int nth = 0);

// One decoded frame of NAME.frames.csv, in display order.
struct ProbeFrame
{
    bool keyFrame = false;
    char pictType = '?';  // 'I', 'P', 'B' ...
};
bool ReadFrames(const std::string& name, std::vector<ProbeFrame>* frames);

// One decoded frame of NAME.display.csv, in display order: the file
// position of the access unit it was decoded from and its picture type.
struct DisplayFrame
{
    int64_t pos = -1;
    char pictType = '?';
};
bool ReadDisplayFrames(const std::string& name, std::vector<DisplayFrame>* frames);

// One line of NAME.headers.txt in stream order: a syntax element with its
// value, or a title ("Sequence Header", "Packet: ...") with hasValue false.
struct TraceField
{
    std::string name;
    int64_t value = 0;
    bool hasValue = false;
};
bool ReadTraceHeaders(const std::string& name, std::vector<TraceField>* fields);
// The first value of an element, or fallback.
int64_t TraceValue(const std::vector<TraceField>& fields, const std::string& name, int64_t fallback = -1);
bool HasTraceSection(const std::vector<TraceField>& fields, const std::string& title);

}  // namespace fixtures
