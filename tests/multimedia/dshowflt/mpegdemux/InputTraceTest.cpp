/*
 * Checks that type mapping and byte stream reads leave their trace lines while tracing is on, and
 * that mapping leaves none while it is off. Lines gather in the capture fixture, which each test
 * searches after its calls.
 */
#include "../common/TraceCapture.h"
#include "FakeByteStream.h"
#include "FileDetection.h"
#include "MpegStreamReader.h"
#include "StreamKindMapping.h"

#include <gtest/gtest.h>

namespace {

class InputTrace : public TraceCapture
{};

TEST_F(InputTrace, WritesTheLinesOfTheInputRoad)
{
    TraceFlags = TRACE_FLAG_ON;
    EXPECT_EQ(-1, FileTypeToKind(42));
    EXPECT_EQ(0, FileTypeToStreamType(-7));
    EXPECT_EQ(AUDIO_AC3_NO_HEADER, StreamTypeToKind(0x81));
    FakeByteStream* stream = new FakeByteStream(std::vector<BYTE>(16, 1));
    MpegStreamReader* reader = MpegStreamReader::Create();
    reader->SetByteStream(stream);
    BYTE b[4];
    EXPECT_EQ(S_OK, reader->SyncRead(0, 4, b));
    reader->Release();
    stream->Release();
    const std::string all = All();
    EXPECT_NE(std::string::npos, all.find("Unknown stream type!: 42")) << all;
    EXPECT_NE(std::string::npos, all.find("Unknown stream type!: -7")) << all;
    EXPECT_NE(std::string::npos, all.find("\r\nAC3")) << all;
    EXPECT_NE(std::string::npos, all.find("\r\nSyncRead.. ByteStream")) << all;
}

TEST_F(InputTrace, StaysSilentWithTracingOff)
{
    // Nonzero, but without the tracing bit: silence here shows that a specific flag is tested, not
    // just any set bit.
    TraceFlags = 0x10;
    FileTypeToKind(42);
    StreamTypeToKind(0x81);
    EXPECT_TRUE(s_lines.empty());
}

}  // namespace
