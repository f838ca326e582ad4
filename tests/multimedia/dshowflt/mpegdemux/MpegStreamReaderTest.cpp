/*
 * Tests the synchronous reader over its two kinds of source, a Win32 file handle and an
 * IMFByteStream. The parameterised fixture runs the same expectations against both over one
 * temporary file, so that callers need not know which source is behind the reader. Later tests use
 * a fake byte stream to force short reads, failures, an unknown length and growing input.
 * ReadAtOffset sits on top of the reader and keeps its cached lengths up to date. Throughout, S_OK
 * means the full length was read, S_FALSE that the input ended first, and a failure code that the
 * read did not succeed.
 */
#include "MpegStreamReader.h"
#include "FakeByteStream.h"
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <string>
#include <vector>

namespace {

const LONGLONG kMax = 0x7FFFFFFFFFFFFFFFLL;
const BYTE kUntouched = 0xCD;

std::vector<BYTE> PatternBytes(int n)
{
    std::vector<BYTE> bytes(n);
    // The i * 7 part repeats after 256 bytes; adding i >> 8 makes neighbouring blocks differ, so a
    // read that is wrong by 256 bytes is noticed. Byte 0 is 0 and byte 256 is 1. A byte depends on
    // its index alone, so a longer pattern begins with the shorter one.
    for (int i = 0; i < n; ++i)
        bytes[i] = (BYTE)(i * 7 + (i >> 8));
    return bytes;
}

// Owns one reference to a reader.
struct ReaderRef
{
    MpegStreamReader* p = nullptr;
    ReaderRef() = default;
    // Takes over the reference that Create returned without adding one. Copying is deleted below
    // because two owners would release the same reference twice.
    explicit ReaderRef(MpegStreamReader* r) : p(r) {}
    ~ReaderRef()
    {
        if (p)
            p->Release();
    }
    MpegStreamReader* operator->() const { return p; }
    ReaderRef(const ReaderRef&) = delete;
    ReaderRef& operator=(const ReaderRef&) = delete;
};

// The reader takes its own reference to the stream, so the caller still has to release the one it
// holds. The returned reader belongs to the caller.
MpegStreamReader* ReaderOnFake(FakeByteStream* stream)
{
    MpegStreamReader* r = MpegStreamReader::Create();
    if (r)
        r->SetByteStream(stream);
    return r;
}

enum class Source
{
    File,        // the reader's own file handle
    ByteStream,  // Media Foundation's file byte stream over the same file
};

class ReaderOverFile : public ::testing::TestWithParam<Source>
{
protected:
    // Runs once for the tests of a source. Media Foundation has to be started before SetUp can
    // call MFCreateFile, and the tests share one file of 10000 bytes that they only read.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
        s_bytes = PatternBytes(10000);
        s_path = fixtures::WriteTemp("reader_cases.bin", s_bytes.data(), s_bytes.size());
        ASSERT_FALSE(s_path.empty());
    }
    static void TearDownTestSuite()
    {
        DeleteFileW(s_path.c_str());
        MFShutdown();
    }

    void SetUp() override
    {
        m_reader.p = MpegStreamReader::Create();
        ASSERT_NE(nullptr, m_reader.p);
        if (GetParam() == Source::File) {
            ASSERT_EQ(S_OK, m_reader->OpenFile(s_path.c_str()));
        } else {
            IMFByteStream* stream = nullptr;
            ASSERT_EQ(S_OK, MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                                         s_path.c_str(), &stream));
            m_reader->SetByteStream(stream);
            // The reader holds its own reference now; keeping this one would leak the stream and
            // leave the file open.
            stream->Release();
            ASSERT_FALSE(m_reader->HasFile());
        }
    }

    LONGLONG Size() const { return (LONGLONG)s_bytes.size(); }

    // Destroyed with each test object, so the reader lets go of its source before
    // TearDownTestSuite deletes the file and shuts Media Foundation down.
    ReaderRef m_reader;
    static std::vector<BYTE> s_bytes;
    static std::wstring s_path;
};

std::vector<BYTE> ReaderOverFile::s_bytes;
std::wstring ReaderOverFile::s_path;

struct ReadCase
{
    const char* name;
    LONGLONG position;  // from the start; kMax - n stands for itself
    LONG length;
    HRESULT expected;
    // Bytes copied before the input ended. It also marks where the untouched part of the buffer
    // begins.
    LONG expectedCount;
};

TEST_P(ReaderOverFile, ReadsAsTheTableSays)
{
    const LONGLONG n = Size();
    const ReadCase cases[] = {
        {"inside", 100, 500, S_OK, 500},
        {"whole input", 0, (LONG)n, S_OK, (LONG)n},
        {"last byte", n - 1, 1, S_OK, 1},
        {"straddles the end", n - 10, 100, S_FALSE, 10},
        {"starts at the end", n, 10, S_FALSE, 0},
        {"starts beyond the end", n + 1000, 10, S_FALSE, 0},
        {"zero length reads nothing", 50, 0, S_OK, 0},
        {"negative length", 0, -1, E_INVALIDARG, 0},
        {"negative position", -1, 10, E_INVALIDARG, 0},
        {"end beyond the largest offset", kMax - 5, 10, E_INVALIDARG, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: through the interface and through the counting read.
        for (int counted = 0; counted < 2; ++counted) {
            // The 16 spare bytes keep their fill value unless the reader writes beyond the
            // requested length.
            std::vector<BYTE> buffer(c.length > 0 ? c.length + 16 : 16, kUntouched);
            // Starts at -1 so that a count of 0 after a refused read is shown to be stored by the
            // call.
            LONG count = -1;
            HRESULT hr = counted ? m_reader->SyncReadCount(c.position, c.length, buffer.data(), &count)
                                 : m_reader->SyncRead(c.position, c.length, buffer.data());
            EXPECT_EQ(c.expected, hr);
            if (counted) {
                EXPECT_EQ(c.expectedCount, count);
            }
            for (LONG i = 0; i < c.expectedCount; ++i)
                ASSERT_EQ(s_bytes[(size_t)(c.position + i)], buffer[i]) << "byte " << i;
            // For S_FALSE this covers the unread rest as well: a read of 100 bytes at 9990 fills
            // 10 and must leave the other 90 alone.
            for (size_t i = c.expectedCount; i < buffer.size(); ++i)
                ASSERT_EQ(kUntouched, buffer[i]) << "byte " << i << " was written";
        }
    }
}

TEST_P(ReaderOverFile, ZeroLengthNeedsNoBuffer)
{
    // Length is looked at before the buffer, so null is accepted when there is nothing to copy.
    EXPECT_EQ(S_OK, m_reader->SyncRead(10, 0, nullptr));
    EXPECT_EQ(E_POINTER, m_reader->SyncRead(10, 1, nullptr));
}

TEST_P(ReaderOverFile, ReadsDoNotDependOnTheCurrentPosition)
{
    LONGLONG now = -1;
    // The current position is moved to 5000 first; reads before and after it must still deliver
    // the bytes of their own offsets.
    ASSERT_EQ(S_OK, m_reader->Seek(0, 5000, 0, &now));
    BYTE b[4];
    ASSERT_EQ(S_OK, m_reader->SyncRead(3, 4, b));
    EXPECT_EQ(0, memcmp(b, &s_bytes[3], 4));
    ASSERT_EQ(S_OK, m_reader->SyncRead(9000, 4, b));
    EXPECT_EQ(0, memcmp(b, &s_bytes[9000], 4));
}

TEST_P(ReaderOverFile, LengthGivesTheSameValueTwiceAndChecksItsOutputs)
{
    LONGLONG total = -1, available = -1;
    EXPECT_EQ(S_OK, m_reader->Length(&total, &available));
    EXPECT_EQ(Size(), total);
    EXPECT_EQ(Size(), available);
    // Either output may be null, and asking for neither still succeeds.
    EXPECT_EQ(S_OK, m_reader->Length(nullptr, nullptr));
    total = -1;
    EXPECT_EQ(S_OK, m_reader->Length(&total, nullptr));
    EXPECT_EQ(Size(), total);
}

TEST_P(ReaderOverFile, SeekAndSetPointerMoveFromTheStartAndFromHere)
{
    LONGLONG now = -1;
    EXPECT_EQ(S_OK, m_reader->Seek(0, 100, 0, &now));
    EXPECT_EQ(100, now);
    EXPECT_EQ(S_OK, m_reader->Seek(1, 50, 0, &now));
    EXPECT_EQ(150, now);
    // The argument orders differ: Seek takes the origin first, SetPointer takes the distance
    // first. Swapping them compiles without complaint, since both are integers.
    EXPECT_EQ(S_OK, m_reader->SetPointer(-20, 1, &now));
    EXPECT_EQ(130, now);
    EXPECT_EQ(S_OK, m_reader->SetPointer(7, 0, nullptr));
    // A move of 0 from the current position is the way to ask where the reader stands, here after
    // a SetPointer that returned no position.
    EXPECT_EQ(S_OK, m_reader->Seek(1, 0, 0, &now));
    EXPECT_EQ(7, now);
}

TEST_P(ReaderOverFile, FromTheEndIsRefused)
{
    // The reader refuses it for a file; Wine's byte stream refuses it too.
    LONGLONG now = 1234;
    EXPECT_EQ(E_INVALIDARG, m_reader->Seek(2, 0, 0, &now));
    EXPECT_EQ(E_INVALIDARG, m_reader->SetPointer(0, 2, &now));
    EXPECT_EQ(1234, now);
}

TEST_P(ReaderOverFile, ReadAtOffsetReportsTheBytesReadAndRefreshesTheCache)
{
    // The cache starts at 0, so the first read reaches the cached end and makes ReadAtOffset fetch
    // the lengths.
    EXPECT_EQ(0, m_reader->m_nAvailableLength);
    std::vector<BYTE> buffer(200, kUntouched);
    LONGLONG offset = Size() - 50;
    // Length goes in as the bytes wanted and comes back as the bytes read: from 9950 of 10000, 200
    // becomes 50. The offset is not advanced.
    LONG length = 200;
    EXPECT_EQ(S_FALSE, ReadAtOffset(m_reader.p, &offset, buffer.data(), &length));
    EXPECT_EQ(50, length);
    EXPECT_EQ(Size() - 50, offset);
    EXPECT_EQ(Size(), m_reader->m_nTotalLength);
    EXPECT_EQ(Size(), m_reader->m_nAvailableLength);
    EXPECT_EQ(0, memcmp(buffer.data(), &s_bytes[(size_t)(Size() - 50)], 50));
    EXPECT_EQ(kUntouched, buffer[50]);

    offset = 10;
    length = 100;
    EXPECT_EQ(S_OK, ReadAtOffset(m_reader.p, &offset, buffer.data(), &length));
    EXPECT_EQ(100, length);

    length = -1;
    // A refused read reports 0 bytes, so length has to be set again before the next call.
    EXPECT_EQ(E_INVALIDARG, ReadAtOffset(m_reader.p, &offset, buffer.data(), &length));
    EXPECT_EQ(0, length);
    offset = -1;
    length = 10;
    EXPECT_EQ(E_INVALIDARG, ReadAtOffset(m_reader.p, &offset, buffer.data(), &length));
    EXPECT_EQ(E_POINTER, ReadAtOffset(m_reader.p, nullptr, buffer.data(), &length));
    EXPECT_EQ(E_POINTER, ReadAtOffset(nullptr, &offset, buffer.data(), &length));
}

TEST_P(ReaderOverFile, FlushGoesToTheByteStreamOnly)
{
    if (GetParam() == Source::File) {
        EXPECT_EQ(E_NOINTERFACE, m_reader->Flush());
        EXPECT_EQ(E_NOINTERFACE, m_reader->BeginFlush());
    } else {
        // Whatever the byte stream answers comes back (Wine: E_NOTIMPL).
        HRESULT hr = m_reader->Flush();
        EXPECT_NE(E_NOINTERFACE, hr);
        // BeginFlush gives the same answer as Flush, for the byte stream as for the file.
        EXPECT_EQ(hr, m_reader->BeginFlush());
    }
    // Reading still works afterwards.
    BYTE b;
    EXPECT_EQ(S_OK, m_reader->SyncRead(0, 1, &b));
}

INSTANTIATE_TEST_SUITE_P(Sources, ReaderOverFile, ::testing::Values(Source::File, Source::ByteStream),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             // Gives the test names a readable ending in place of an index. The
                             // names must be unique and free of spaces and punctuation.
                             return info.param == Source::File ? "File" : "ByteStream";
                         });

TEST(MpegStreamReader, AnswersNoInterfaceAndNoAsynchronousPart)
{
    ReaderRef reader(MpegStreamReader::Create());
    ASSERT_NE(nullptr, reader.p);
    // Any non-null start value will do; it makes visible that a refused query clears the output.
    // Even IUnknown is refused, so a reader is used through the pointer from Create.
    void* out = &out;
    EXPECT_EQ(E_NOINTERFACE, reader->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_NOINTERFACE, reader->QueryInterface(IID_IAsyncReader, &out));
    EXPECT_EQ(E_NOTIMPL, reader->RequestAllocator(nullptr, nullptr, nullptr));
    EXPECT_EQ(E_NOTIMPL, reader->Request(nullptr, 0));
    EXPECT_EQ(E_NOTIMPL, reader->WaitForNext(0, nullptr, nullptr));
    EXPECT_EQ(E_NOTIMPL, reader->SyncReadAligned(nullptr));
    EXPECT_EQ(E_NOTIMPL, reader->EndFlush());
    // A new reader starts with one reference, which ReaderRef gives back at the end; this pair
    // must therefore stay balanced.
    EXPECT_EQ(2u, reader->AddRef());
    EXPECT_EQ(1u, reader->Release());
}

TEST(MpegStreamReader, WithoutASourceEveryDataOperationAnswersNoInterface)
{
    ReaderRef reader(MpegStreamReader::Create());
    BYTE b[4];
    LONGLONG v = 0;
    EXPECT_EQ(E_NOINTERFACE, reader->SyncRead(0, 4, b));
    EXPECT_EQ(E_NOINTERFACE, reader->Length(&v, &v));
    EXPECT_EQ(E_NOINTERFACE, reader->Seek(0, 0, 0, &v));
    EXPECT_EQ(E_NOINTERFACE, reader->SetPointer(0, 0, &v));
    EXPECT_EQ(E_NOINTERFACE, reader->Flush());
    EXPECT_EQ(E_NOINTERFACE, reader->BeginFlush());
    // An invalid-handle value is no file either.
    reader->AttachFile(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(reader->HasFile());
    EXPECT_EQ(E_NOINTERFACE, reader->SyncRead(0, 4, b));
}

TEST(MpegStreamReader, AFailingWin32CallIsAFailure)
{
    std::vector<BYTE> bytes = PatternBytes(100);
    std::wstring path = fixtures::WriteTemp("reader_writeonly.bin", bytes.data(), bytes.size());
    ASSERT_FALSE(path.empty());
    {
        // The inner block ends the reader, and with it the handle, before DeleteFileW. The handle
        // is opened without delete sharing, so deleting while it is open would fail.
        ReaderRef reader(MpegStreamReader::Create());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), reader->OpenFile(L"Z:\\no\\such\\file.mpg"));
        // A handle without read access: ReadFile fails. The reader owns it.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        reader->AttachFile(h);
        BYTE b[10];
        LONG count = -1;
        HRESULT hr = reader->SyncReadCount(0, 10, b, &count);
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(0, count);
    }
    DeleteFileW(path.c_str());
}

TEST(MpegStreamReaderOnByteStream, UsesTheByteStreamWhenTheHandleIsZeroOrInvalid)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(64));
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE}) {
        ReaderRef reader(ReaderOnFake(stream));
        // Attaching such a handle after the byte stream is set must not hide the stream.
        reader->AttachFile(h);
        BYTE b[8];
        EXPECT_EQ(S_OK, reader->SyncRead(8, 8, b));
        EXPECT_EQ(0, memcmp(b, &stream->m_bytes[8], 8));
        LONGLONG total = 0;
        EXPECT_EQ(S_OK, reader->Length(&total, nullptr));
        EXPECT_EQ(64, total);
    }
    EXPECT_EQ(1u, stream->RefCount());  // each reader released its reference
    stream->Release();
}

TEST(MpegStreamReaderOnByteStream, GathersShortReadsAndReportsTheEndAsFalse)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(1000));
    // With at most 7 bytes a call, 600 bytes need at least 86 calls. The reader has to loop until
    // the length is filled or a call brings nothing.
    stream->m_nMaxChunk = 7;
    ReaderRef reader(ReaderOnFake(stream));
    std::vector<BYTE> buffer(600);
    LONG count = 0;
    EXPECT_EQ(S_OK, reader->SyncReadCount(100, 600, buffer.data(), &count));
    EXPECT_EQ(600, count);
    EXPECT_EQ(0, memcmp(buffer.data(), &stream->m_bytes[100], 600));
    // The byte stream answers S_OK with 0 bytes at the end: still S_FALSE.
    EXPECT_EQ(S_FALSE, reader->SyncReadCount(990, 600, buffer.data(), &count));
    EXPECT_EQ(10, count);
    stream->Release();
}

TEST(MpegStreamReaderOnByteStream, ReturnsTheByteStreamsFailuresAndCopiesNothing)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(100));
    ReaderRef reader(ReaderOnFake(stream));
    // The stream's own code must come back unchanged, not a general failure, with a count of 0.
    stream->m_hrRead = E_ACCESSDENIED;
    std::vector<BYTE> buffer(10, kUntouched);
    LONG count = -1;
    EXPECT_EQ(E_ACCESSDENIED, reader->SyncReadCount(0, 10, buffer.data(), &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(std::vector<BYTE>(10, kUntouched), buffer);
    stream->m_hrLength = MF_E_INVALIDREQUEST;
    LONGLONG total = 77;
    EXPECT_EQ(MF_E_INVALIDREQUEST, reader->Length(&total, nullptr));
    // On failure the output keeps the caller's value.
    EXPECT_EQ(77, total);
    // A success code other than S_OK shows that the flush result is passed on as it is.
    stream->m_hrFlush = S_FALSE;
    EXPECT_EQ(S_FALSE, reader->Flush());
    EXPECT_EQ(1, stream->m_nFlushes);
    // Drops the test's own reference. The reader still holds one until the end of the scope, so
    // the stream outlives this line.
    stream->Release();
}

TEST(MpegStreamReaderOnByteStream, AnUnknownLengthIsNoLengthAndReadsStillWork)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(5000));
    stream->m_bUnknownLength = true;
    ReaderRef reader(ReaderOnFake(stream));
    LONGLONG total = 11, available = 12;
    EXPECT_EQ(MF_E_BYTESTREAM_UNKNOWN_LENGTH, reader->Length(&total, &available));
    EXPECT_EQ(11, total);
    EXPECT_EQ(12, available);
    // With no length to be had, both cached values stay 0. A cached 0 therefore does not mean
    // empty input, and the read below must not be limited by it: 5000 - 1000 gives 4000 bytes and
    // S_FALSE.
    EXPECT_TRUE(FAILED(reader->RefreshLengths()));
    EXPECT_EQ(0, reader->m_nTotalLength);
    EXPECT_EQ(0, reader->m_nAvailableLength);

    std::vector<BYTE> buffer(8192);
    LONGLONG offset = 1000;
    LONG length = 8192;
    EXPECT_EQ(S_FALSE, ReadAtOffset(reader.p, &offset, buffer.data(), &length));
    EXPECT_EQ(4000, length);
    EXPECT_EQ(0, memcmp(buffer.data(), &stream->m_bytes[1000], 4000));
    stream->Release();
}

TEST(MpegStreamReaderOnByteStream, SeekPassesOriginAndFlagsThrough)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(100));
    ReaderRef reader(ReaderOnFake(stream));
    LONGLONG now = -1;
    EXPECT_EQ(S_OK, reader->Seek(1, 30, MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO, &now));
    EXPECT_EQ(msoCurrent, stream->m_lastOrigin);
    EXPECT_EQ(MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO, stream->m_lastFlags);
    EXPECT_EQ(30, now);
    // SetPointer has no flags to give, so the stream must see 0 and not those of the earlier Seek.
    EXPECT_EQ(S_OK, reader->SetPointer(5, 0, &now));
    EXPECT_EQ(0u, stream->m_lastFlags);
    EXPECT_EQ(5, now);
    // Another origin is the byte stream's to judge.
    reader->Seek(2, -1, 0, nullptr);
    EXPECT_EQ(2, (int)stream->m_lastOrigin);
    stream->Release();
}

TEST(MpegStreamReaderOnByteStream, ReadAtOffsetRefreshesOnlyWhenTheReadReachesTheCachedEnd)
{
    FakeByteStream* stream = new FakeByteStream(PatternBytes(1000));
    ReaderRef reader(ReaderOnFake(stream));
    ASSERT_EQ(S_OK, reader->RefreshLengths());
    // The refresh above cached an end of 1000. Counting length calls from here tells a cached
    // answer from a fresh one; bytes 0 to 199 stay clear of the end and need none.
    int calls = stream->m_nLengthCalls;

    BYTE buffer[200];
    LONGLONG offset = 0;
    LONG length = 200;
    EXPECT_EQ(S_OK, ReadAtOffset(reader.p, &offset, buffer, &length));
    EXPECT_EQ(calls, stream->m_nLengthCalls);

    // The input grows; a read reaching the cached end finds the new bytes.
    std::vector<BYTE> more = PatternBytes(1500);
    // Adds 500 bytes that continue the same pattern. The read of 900 to 1099 crosses the cached
    // end, so exactly one new length call follows and the cache rises to 1500.
    stream->m_bytes.insert(stream->m_bytes.end(), more.begin() + 1000, more.end());
    offset = 900;
    length = 200;
    EXPECT_EQ(S_OK, ReadAtOffset(reader.p, &offset, buffer, &length));
    EXPECT_EQ(calls + 1, stream->m_nLengthCalls);
    EXPECT_EQ(200, length);
    EXPECT_EQ(1500, reader->m_nAvailableLength);
    EXPECT_EQ(0, memcmp(buffer, &more[900], 200));
    stream->Release();
}

}  // namespace
