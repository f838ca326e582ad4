// The memory-debug allocator: records of allocations, reallocations and
// frees, wrong-kind and unrecorded releases (reported and not carried out),
// the enable count and the leak report, seen through the trace facility's
// line sink and the records themselves.
#include <winsock2.h>

#include "MemDump.h"
#include "ScopedDebugFree.h"
#include "TraceCapture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The reports print this name before the line number, so the expected texts below are built from
// the same constant.
const char kFile[] = "src\\owner.cpp";

// The format attribute makes the compiler check the arguments against fmt, which matters because
// the expected reports mix %p, %u and %d.
std::string Format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    // Text beyond 1023 characters would be cut by vsnprintf without a sign, so expected texts have
    // to stay below that length.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Records are keyed by a number, so heap pointers, global memory, handles and sockets can all be
// looked up in the same way once they are cast.
UINT_PTR Addr(const void* p)
{
    return reinterpret_cast<UINT_PTR>(p);
}

// Every test starts and ends with no record, and sees what the allocator
// reports through the trace line sink.
class MemDumpTest : public TraceCapture
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first. A failed assertion here skips the test body, so a
        // record left by an earlier test cannot distort the counts that follow.
        TraceCapture::SetUp();
        ASSERT_EQ(0, MemDumpItemCount()) << "a previous test left records";
    }
    void TearDown() override
    {
        // The count is checked before the base fixture is torn down. A test that releases
        // everything therefore needs no count check of its own at its end.
        EXPECT_EQ(0, MemDumpItemCount()) << "the test left records";
        TraceCapture::TearDown();
    }

    // Returns a copy of the record, so a test can compare it with a later state. When no record is
    // found, the failure is noted and the zeroed item comes back; ASSERT_TRUE cannot be used in a
    // function that returns a value.
    static MemDumpItem Record(const void* p)
    {
        MemDumpItem item = {};
        EXPECT_TRUE(MemDumpFindItem(Addr(p), &item));
        return item;
    }
};

// --- Records of allocations ------------------------------------------------

struct AllocCase
{
    const char* name;
    std::function<void*(int line)> allocate;
    // For the string forms this is the length without the terminator, in bytes: 5 for "hello" and
    // 6 for L"abc" with its two-byte characters.
    DWORD expectedSize;
    const char* expectedText;  // the block's contents, when it has any
    // Unlike expectedSize, this includes the terminator, so the comparison also proves that it was
    // copied: 6 bytes for "hello", 8 for L"abc".
    size_t textBytes;
};

TEST_F(MemDumpTest, EveryAllocationFormRecordsItsBlockSizeLineFileAndNextIndex)
{
    // The rows cover the edges as well as the plain calls: a size of 0 and an empty string must
    // still give a real block with a record, calloc records the product 3 * 7 = 21, and a realloc
    // of null acts as a first allocation.
    const AllocCase cases[] = {
        {"malloc", [](int line) { return DebugMalloc(10, line, kFile); }, 10, nullptr, 0},
        {"malloc 0", [](int line) { return DebugMalloc(0, line, kFile); }, 0, nullptr, 0},
        {"calloc", [](int line) { return DebugCalloc(3, 7, line, kFile); }, 21,
         "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21},
        {"realloc of null", [](int line) { return DebugRealloc(nullptr, 12, line, kFile); }, 12, nullptr, 0},
        {"strdup", [](int line) { return (void*)DebugStrdup("hello", line, kFile); }, 5, "hello", 6},
        {"strdup empty", [](int line) { return (void*)DebugStrdup("", line, kFile); }, 0, "", 1},
        {"wcsdup", [](int line) { return (void*)DebugWcsdup(L"abc", line, kFile); }, 6, (const char*)L"abc", 8},
    };
    int line = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the allocation, because this is the number the new record must receive.
        DWORD index = MemDumpNextIndex();
        void* block = c.allocate(++line);
        ASSERT_NE(nullptr, block);
        // Exactly one, since each round frees its block before the next begins.
        EXPECT_EQ(1, MemDumpItemCount());
        MemDumpItem item = Record(block);
        EXPECT_EQ(Addr(block), item.address);
        EXPECT_EQ((DWORD)MEMDUMP_HEAP, item.kind);
        EXPECT_EQ(c.expectedSize, item.size);
        EXPECT_EQ((DWORD)line, item.line);
        EXPECT_STREQ(kFile, item.file);
        EXPECT_EQ(index, item.allocIndex);
        // One allocation takes one index, whichever form it has.
        EXPECT_EQ(index + 1, MemDumpNextIndex());
        if (c.expectedText) {
            EXPECT_EQ(0, memcmp(c.expectedText, block, c.textBytes));
        }

        EXPECT_TRUE(DebugFree(block, line, kFile));
        // With a null item the lookup only answers whether a record exists. The address is used as
        // a number here; the freed block is not read.
        EXPECT_FALSE(MemDumpFindItem(Addr(block), nullptr));
    }
    EXPECT_TRUE(s_lines.empty()) << All();
}

// Null input counts as success for the frees: DebugFree answers TRUE, and DebugGlobalFree answers
// null, which is its success value. The duplicating calls pass the null on, and TearDown confirms
// that none of this left a record.
TEST_F(MemDumpTest, NullStringsAndNullFreesDoNothing)
{
    EXPECT_EQ(nullptr, DebugStrdup(nullptr, 1, kFile));
    EXPECT_EQ(nullptr, DebugWcsdup(nullptr, 1, kFile));
    EXPECT_TRUE(DebugFree(nullptr, 1, kFile));
    EXPECT_EQ(nullptr, DebugGlobalFree(nullptr, 1, kFile));
    EXPECT_TRUE(s_lines.empty()) << All();
}

TEST_F(MemDumpTest, FileNamesLongerThanTheRecordAreCut)
{
    // Longer than MAX_PATH (260), so the record keeps the first 259 characters and has room for
    // the terminator.
    std::string longName(400, 'f');
    void* block = DebugMalloc(1, 7, longName.c_str());
    MemDumpItem item = Record(block);
    EXPECT_EQ(std::string(MAX_PATH - 1, 'f'), item.file);
    EXPECT_TRUE(DebugFree(block, 8, kFile));

    // A missing file name is stored as an empty string, so code that reads the record never has to
    // deal with a null name.
    void* unnamed = DebugMalloc(1, 9, nullptr);
    EXPECT_STREQ("", Record(unnamed).file);
    EXPECT_TRUE(DebugFree(unnamed, 10, nullptr));
}

TEST_F(MemDumpTest, ScopedDebugFreeReleasesThroughTheAllocator)
{
    void* block = DebugMalloc(4, 1, kFile);
    {
        // The holder gets the line and file for the release up front, because the free happens
        // when the inner scope closes. The count goes from 1 inside the scope to 0 after it.
        ScopedDebugFree holder(block, 2, kFile);
        EXPECT_EQ(1, MemDumpItemCount());
    }
    EXPECT_EQ(0, MemDumpItemCount());
    EXPECT_TRUE(s_lines.empty()) << All();
}

// --- Reallocation ----------------------------------------------------------

TEST_F(MemDumpTest, ReallocationMovesTheRecordToTheNewBlockWithTheNextIndex)
{
    // The file name and line differ from those of the realloc below, so the checks can tell a
    // rewritten record from the old one.
    char* block = static_cast<char*>(DebugMalloc(8, 10, "first.cpp"));
    ASSERT_NE(nullptr, block);
    // Fills all 8 bytes without a terminator, which is why the contents are compared with memcmp
    // and not as a string.
    memcpy(block, "12345678", 8);
    DWORD index = MemDumpNextIndex();

    // Big enough that the heap has to move it.
    char* grown = static_cast<char*>(DebugRealloc(block, 100000, 20, kFile));
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(0, memcmp(grown, "12345678", 8));
    EXPECT_EQ(1, MemDumpItemCount());
    MemDumpItem item = Record(grown);
    EXPECT_EQ(100000u, item.size);
    EXPECT_EQ(20u, item.line);
    EXPECT_STREQ(kFile, item.file);
    EXPECT_EQ((DWORD)MEMDUMP_HEAP, item.kind);
    // A realloc takes a fresh index, just as an allocation does; the index of the first malloc is
    // not kept.
    EXPECT_EQ(index, item.allocIndex);
    EXPECT_EQ(index + 1, MemDumpNextIndex());
    // If the heap grew the block in place, the old address is also the new one and rightly has a
    // record, so the check applies only after a move.
    if (grown != block) {
        EXPECT_FALSE(MemDumpFindItem(Addr(block), nullptr));
    }

    // A zero size frees the block and its record.
    EXPECT_EQ(nullptr, DebugRealloc(grown, 0, 30, kFile));
    EXPECT_EQ(0, MemDumpItemCount());
    EXPECT_TRUE(s_lines.empty()) << All();
}

TEST_F(MemDumpTest, ReallocationThatFailsKeepsTheBlockAndItsRecord)
{
    void* block = DebugMalloc(16, 10, kFile);
    MemDumpItem before = Record(block);
    // Cast to size_t, -16 becomes a size just below the top of the address range, which no heap
    // can supply. The null result therefore means failure, and the caller still owns the block.
    EXPECT_EQ(nullptr, DebugRealloc(block, (size_t)-16, 20, kFile));
    MemDumpItem after = Record(block);
    EXPECT_EQ(before.size, after.size);
    EXPECT_EQ(before.line, after.line);
    EXPECT_EQ(before.allocIndex, after.allocIndex);
    EXPECT_TRUE(DebugFree(block, 30, kFile));
}

TEST_F(MemDumpTest, ReallocationOfAnUnrecordedOrForeignBlockIsReportedAndLeftAlone)
{
    // A block the allocator never saw: reported, untouched, null.
    void* foreign = malloc(24);
    ASSERT_NE(nullptr, foreign);
    // Null here means refused, not freed, so the test still owns the block and gives it back with
    // plain free further down.
    EXPECT_EQ(nullptr, DebugRealloc(foreign, 48, 41, kFile));
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(Format("\n%s(41): Trying to realloc un-allocated memory.\nMemory: %p, Size:48", kFile, foreign),
              s_lines[0]);
    EXPECT_EQ(0, MemDumpItemCount());
    free(foreign);

    // Global memory through the heap's realloc: reported, record kept.
    s_lines.clear();
    // Moveable memory yields a handle and not a pointer to the bytes; that handle value is what
    // the record is keyed by and what the report prints.
    HGLOBAL global = DebugGlobalAlloc(GMEM_MOVEABLE, 64, 50, kFile);
    ASSERT_NE(nullptr, global);
    EXPECT_EQ(nullptr, DebugRealloc(global, 128, 51, kFile));
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(Format("\n%s(51): Wrong type of realloc (FAR) on memory (GLOBAL).\nMemory: %p", kFile, (void*)global),
              s_lines[0]);
    EXPECT_EQ((DWORD)MEMDUMP_GLOBAL, Record(global).kind);
    // The size is asked of the system and not of the record, so it shows that the memory itself
    // was neither resized to 128 nor freed.
    EXPECT_EQ(64u, GlobalSize(global)) << "the global memory must be untouched";
    EXPECT_EQ(nullptr, DebugGlobalFree(global, 52, kFile));
}

// --- Wrong-kind and unrecorded releases -------------------------------------

// Makes an object of one kind; releases it the wrong way; releases it the
// right way.
struct WrongKindCase
{
    const char* name;
    // Returns the object as a number, so blocks, global memory and handles fit one table; each
    // release casts it back to its own type.
    std::function<UINT_PTR()> make;
    std::function<bool(UINT_PTR)> releaseWrongly;  // true when it answered success
    std::function<bool(UINT_PTR)> releaseRightly;
    // The kind the record must still have after the wrong release.
    DWORD recordKind;
    const char* message;  // format with the file, line 77 and the address
};

// Each row runs the same sequence: make the object, release it wrongly, check the single report
// and the surviving record, then release it correctly. The last step matters twice: it proves that
// the object was still alive, and it leaves no record for the next row.
TEST_F(MemDumpTest, AReleaseOfTheWrongKindIsReportedAndKeepsObjectAndRecord)
{
    auto makeBlock = [] { return Addr(DebugMalloc(32, 70, kFile)); };
    auto makeGlobal = [] { return Addr(DebugGlobalAlloc(GMEM_FIXED, 32, 70, kFile)); };
    auto makeHandle = [] { return Addr(TrackHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr), 70, kFile)); };
    auto asFree = [](UINT_PTR a) { return DebugFree(reinterpret_cast<void*>(a), 77, kFile) != FALSE; };
    // DebugGlobalFree answers null on success, the reverse of the BOOL calls, so each lambda turns
    // its answer into true for success.
    auto asGlobal = [](UINT_PTR a) { return DebugGlobalFree(reinterpret_cast<HGLOBAL>(a), 77, kFile) == nullptr; };
    auto asHandle = [](UINT_PTR a) { return DebugCloseHandle(reinterpret_cast<HANDLE>(a), 77, kFile) != FALSE; };
    auto asUntrack = [](UINT_PTR a) { return UntrackHandle(reinterpret_cast<HANDLE>(a), 77, kFile) != FALSE; };
    // The two texts know only FAR and GLOBAL. In the rows below the text follows the release that
    // was called: DebugFree gives the first one, while global frees, handle closes and untracking
    // give the second, even when the record is a handle.
    const char* farOnGlobal = "\n%s(77): Wrong type of free (FAR) on memory (GLOBAL).\nMemory: %p";
    const char* globalOnFar = "\n%s(77): Wrong type of free (GLOBAL) on memory (FAR).\nMemory: %p";

    const WrongKindCase cases[] = {
        {"global memory freed as a heap block", makeGlobal, asFree, asGlobal, MEMDUMP_GLOBAL, farOnGlobal},
        {"handle freed as a heap block", makeHandle, asFree, asHandle, MEMDUMP_HANDLE, farOnGlobal},
        {"heap block freed as global memory", makeBlock, asGlobal, asFree, MEMDUMP_HEAP, globalOnFar},
        {"handle freed as global memory", makeHandle, asGlobal, asHandle, MEMDUMP_HANDLE, globalOnFar},
        {"heap block closed as a handle", makeBlock, asHandle, asFree, MEMDUMP_HEAP, globalOnFar},
        {"global memory untracked as a handle", makeGlobal, asUntrack, asGlobal, MEMDUMP_GLOBAL, globalOnFar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_lines.clear();
        UINT_PTR object = c.make();
        ASSERT_NE(0u, object);
        EXPECT_FALSE(c.releaseWrongly(object));
        // One report per refused release. The assertion has to be fatal because the next line
        // reads s_lines[0].
        ASSERT_EQ(1u, s_lines.size());
        EXPECT_EQ(Format(c.message, kFile, reinterpret_cast<void*>(object)), s_lines[0]);
        MemDumpItem item = Record(reinterpret_cast<void*>(object));
        EXPECT_EQ(c.recordKind, item.kind);
        // Still alive: the right release succeeds and leaves nothing behind.
        s_lines.clear();
        EXPECT_TRUE(c.releaseRightly(object));
        EXPECT_TRUE(s_lines.empty()) << All();
        EXPECT_EQ(0, MemDumpItemCount());
    }
}

// After the first release the record is gone, so the second finds nothing under that address and
// stops at the report. Without that lookup the heap or the system would be handed a dead block or
// handle.
TEST_F(MemDumpTest, ASecondFreeIsReportedAsUnallocatedAndNotCarriedOut)
{
    struct Case
    {
        const char* name;
        std::function<UINT_PTR()> make;
        std::function<bool(UINT_PTR)> release;
    };
    const Case cases[] = {
        {"heap block", [] { return Addr(DebugMalloc(40, 1, kFile)); },
         [](UINT_PTR a) { return DebugFree(reinterpret_cast<void*>(a), 88, kFile) != FALSE; }},
        {"global memory", [] { return Addr(DebugGlobalAlloc(GMEM_FIXED, 40, 1, kFile)); },
         [](UINT_PTR a) { return DebugGlobalFree(reinterpret_cast<HGLOBAL>(a), 88, kFile) == nullptr; }},
        {"handle", [] { return Addr(TrackHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr), 1, kFile)); },
         [](UINT_PTR a) { return DebugCloseHandle(reinterpret_cast<HANDLE>(a), 88, kFile) != FALSE; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_lines.clear();
        UINT_PTR object = c.make();
        ASSERT_NE(0u, object);
        EXPECT_TRUE(c.release(object));
        EXPECT_TRUE(s_lines.empty()) << All();
        // Nothing is allocated between the two releases, so the address cannot have gained a new
        // record in the meantime.
        EXPECT_FALSE(c.release(object));
        ASSERT_EQ(1u, s_lines.size());
        EXPECT_EQ(Format("\n%s(88): Trying to free un-allocated memory(%p)", kFile, reinterpret_cast<void*>(object)),
                  s_lines[0]);
    }
}

TEST_F(MemDumpTest, FreeMemDumpItemAnswersWhetherItRemovedARecord)
{
    // Only the address of this local serves as a key. The two record functions do bookkeeping
    // alone and release nothing, so a stack address works even under the handle kind.
    int object = 0;
    ASSERT_TRUE(AllocMemDumpItem(MEMDUMP_HANDLE, Addr(&object), 0, 5, kFile));
    EXPECT_TRUE(FreeMemDumpItem(MEMDUMP_HANDLE, Addr(&object), 6, kFile));
    EXPECT_TRUE(s_lines.empty()) << All();
    EXPECT_FALSE(FreeMemDumpItem(MEMDUMP_HANDLE, Addr(&object), 7, kFile));
    ASSERT_EQ(1u, s_lines.size());
    EXPECT_EQ(Format("\n%s(7): Trying to free un-allocated memory(%p)", kFile, (void*)&object), s_lines[0]);
}

// While tracking is on, a handle without a record is treated like an unrecorded block: one report,
// a FALSE answer and no close. Code that passes a handle to DebugCloseHandle must have tracked it
// first.
TEST_F(MemDumpTest, AnUntrackedHandleIsNotClosedWhileTracking)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    EXPECT_FALSE(DebugCloseHandle(event, 3, kFile));
    EXPECT_EQ(1u, s_lines.size());
    // SetEvent would fail on a closed handle, so its success shows that the refusal came before
    // any close.
    EXPECT_TRUE(SetEvent(event)) << "the handle must still be open";
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(MemDumpTest, InvalidHandleValuesAreNeitherRecordedNorReported)
{
    // TrackHandle returns the handle it was given, valid or not, so it can be wrapped around a
    // create call and the result tested as usual.
    EXPECT_EQ(nullptr, TrackHandle(nullptr, 1, kFile));
    EXPECT_EQ(INVALID_HANDLE_VALUE, TrackHandle(INVALID_HANDLE_VALUE, 1, kFile));
    EXPECT_EQ(0, MemDumpItemCount());
    EXPECT_FALSE(DebugCloseHandle(INVALID_HANDLE_VALUE, 2, kFile));
    EXPECT_FALSE(UntrackHandle(INVALID_HANDLE_VALUE, 2, kFile));
    // The answers differ by form: for the invalid value the handle calls return FALSE, while the
    // socket call returns 0, which is success for a socket close.
    EXPECT_EQ(0, DebugCloseSocket(INVALID_SOCKET, 2, kFile));
    EXPECT_TRUE(s_lines.empty()) << All();
}

// Untracking suits a handle whose ownership passes to code that closes it by other means: the
// record goes, the handle stays open, and plain CloseHandle can follow.
TEST_F(MemDumpTest, UntrackRemovesTheRecordAndLeavesTheHandleOpen)
{
    HANDLE event = TrackHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr), 1, kFile);
    ASSERT_NE(nullptr, event);
    MemDumpItem item = Record(event);
    EXPECT_EQ((DWORD)MEMDUMP_HANDLE, item.kind);
    EXPECT_EQ(0u, item.size);
    EXPECT_TRUE(UntrackHandle(event, 2, kFile));
    EXPECT_EQ(0, MemDumpItemCount());
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(s_lines.empty()) << All();
}

TEST_F(MemDumpTest, GlobalMemoryAndSocketsAreRecordedAndReleased)
{
    HGLOBAL global = DebugGlobalAlloc(GMEM_MOVEABLE, 100, 60, kFile);
    ASSERT_NE(nullptr, global);
    MemDumpItem item = Record(global);
    EXPECT_EQ((DWORD)MEMDUMP_GLOBAL, item.kind);
    // The record of global memory has size 0 although 100 bytes were asked for, so leak reports
    // give no size for this kind.
    EXPECT_EQ(0u, item.size);
    EXPECT_EQ(60u, item.line);
    EXPECT_EQ(nullptr, DebugGlobalFree(global, 61, kFile));
    EXPECT_EQ(0, MemDumpItemCount());

    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    // Sockets have no kind of their own; they are recorded as handles under the socket's numeric
    // value. The result can be ignored because it is the same value.
    TrackHandle(reinterpret_cast<HANDLE>(s), 62, kFile);
    EXPECT_EQ((DWORD)MEMDUMP_HANDLE, Record(reinterpret_cast<void*>(s)).kind);
    EXPECT_EQ(0, DebugCloseSocket(s, 63, kFile));
    EXPECT_EQ(0, MemDumpItemCount());
    // The first close removed the record, so this one is reported and returns SOCKET_ERROR, the
    // usual failure value of a socket call.
    EXPECT_EQ(SOCKET_ERROR, DebugCloseSocket(s, 64, kFile)) << "a second close is refused";
    EXPECT_EQ(1u, s_lines.size());
    WSACleanup();
}

// --- The enable count ------------------------------------------------------

TEST_F(MemDumpTest, WithTrackingOffNothingIsRecordedOrReported)
{
    // Made while tracking is on, so that its release can be tried later with tracking off.
    void* recorded = DebugMalloc(8, 1, kFile);
    // The setting is a count and not a switch, and tracking is on only while it is above 0. From
    // 1, the two FALSE calls bring it to -1 and the TRUE call to 0, so each disable needs its own
    // enable.
    EnableMemDump(FALSE);
    EnableMemDump(FALSE);
    EnableMemDump(TRUE);  // count 0: still off

    void* block = DebugMalloc(8, 2, kFile);
    char* text = DebugStrdup("x", 3, kFile);
    HANDLE event = TrackHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr), 4, kFile);
    HGLOBAL global = DebugGlobalAlloc(GMEM_FIXED, 8, 5, kFile);
    // Still only the block from before the switch; the four objects just made have no records.
    EXPECT_EQ(1, MemDumpItemCount());
    // With tracking off, an unrecorded block is reallocated normally. The same call with tracking
    // on would be reported and answered with null.
    void* grown = DebugRealloc(block, 64, 6, kFile);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(1, MemDumpItemCount());
    // These releases are carried out without a record and without a report, so code that runs with
    // tracking off does not leak what it made.
    EXPECT_TRUE(DebugFree(grown, 7, kFile));
    EXPECT_TRUE(DebugFree(text, 7, kFile));
    EXPECT_TRUE(DebugCloseHandle(event, 7, kFile));
    EXPECT_EQ(nullptr, DebugGlobalFree(global, 7, kFile));
    EXPECT_TRUE(s_lines.empty()) << All();

    // A block recorded while tracking was on still loses its record.
    EXPECT_TRUE(DebugFree(recorded, 8, kFile));
    EXPECT_EQ(0, MemDumpItemCount());

    // This also restores the count the test began with; without it, later tests would find nothing
    // recorded.
    EnableMemDump(TRUE);  // count 1: on again
    void* again = DebugMalloc(8, 9, kFile);
    EXPECT_EQ(1, MemDumpItemCount());
    EXPECT_TRUE(DebugFree(again, 10, kFile));
}

// --- The leak report -------------------------------------------------------

TEST_F(MemDumpTest, TheLeakReportListsTheLiveRecordsWithRunningNumbersAndTheirIndexes)
{
    // The three blocks get base, base + 1 and base + 2, which lets the report's index column be
    // predicted.
    DWORD base = MemDumpNextIndex();
    void* first = DebugMalloc(11, 201, "a.cpp");
    void* second = DebugMalloc(22, 202, "b.cpp");
    void* third = DebugMalloc(33, 203, "c.cpp");
    // Freeing the middle block leaves a gap, so that the running number and the allocation index
    // differ in the report.
    ASSERT_TRUE(DebugFree(second, 204, kFile));

    // A null path sends the report to the trace output; a path sends it to a file instead.
    EXPECT_EQ(S_OK, DumpMemLeaks(nullptr));
    // One line for the creation time, a begin mark, the column heading, two records and an end
    // mark make six.
    ASSERT_EQ(6u, s_lines.size()) << All();
    // A search from the end limited to position 0 can match only at the start, so this tests for a
    // prefix. The date and time after it vary and are only checked for being present.
    EXPECT_EQ(0u, s_lines[0].rfind("Created at ", 0)) << s_lines[0];
    EXPECT_GT(s_lines[0].size(), strlen("Created at "));
    EXPECT_EQ("\n=========== Begin Memory leaks =====================================", s_lines[1]);
    EXPECT_EQ("\nFile(Line) LeakIndex    Address   Size     AllocIndex    ", s_lines[2]);
    EXPECT_EQ(Format("\na.cpp(201) : 0001 %p 00000011 %d", first, (int)base), s_lines[3]);
    // The second live record is numbered 0002 but has index base + 2: the first column counts
    // report rows, the last identifies the allocation. Sizes are decimal and padded to eight
    // digits.
    EXPECT_EQ(Format("\nc.cpp(203) : 0002 %p 00000033 %d", third, (int)base + 2), s_lines[4]);
    EXPECT_EQ("\n=========== End Memory leaks =======================================", s_lines[5]);

    EXPECT_TRUE(DebugFree(first, 205, kFile));
    EXPECT_TRUE(DebugFree(third, 206, kFile));
    s_lines.clear();
    // S_FALSE is a success code, so a caller must compare the result with S_OK to learn whether
    // anything leaked.
    EXPECT_EQ(S_FALSE, DumpMemLeaks(nullptr));
    EXPECT_TRUE(s_lines.empty()) << All();
}

// Adds a temporary report file to the record checks of the base fixture.
class MemDumpFileTest : public MemDumpTest
{
protected:
    void SetUp() override
    {
        MemDumpTest::SetUp();
        char dir[MAX_PATH];
        ASSERT_NE(0u, GetTempPathA(MAX_PATH, dir));
        // The process id keeps test runs that go on at the same time from sharing a file. The temp
        // path already ends in a backslash, so none is added.
        m_path = Format("%smemdump-%lu.txt", dir, GetCurrentProcessId());
        // Removes a file left by an earlier run, which would otherwise defeat the check that an
        // empty report creates none.
        DeleteFileA(m_path.c_str());
    }
    void TearDown() override
    {
        DeleteFileA(m_path.c_str());
        MemDumpTest::TearDown();
    }
    // Returns an empty string when the file cannot be opened, so the caller's comparisons fail
    // instead of this helper. Text mode turns line ends into a single \n, the form the expected
    // text uses.
    std::string ReadAll()
    {
        std::string text;
        FILE* f = fopen(m_path.c_str(), "rt");
        if (!f)
            return text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }
    std::string m_path;
};

TEST_F(MemDumpFileTest, TheLeakReportFileHoldsTheTableOfLiveRecords)
{
    // With no records the call must return before it creates the file.
    EXPECT_EQ(S_FALSE, DumpMemLeaks(m_path.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(m_path.c_str())) << "no records, no file";

    DWORD base = MemDumpNextIndex();
    void* first = DebugMalloc(5, 12, "x.cpp");
    // A handle beside a heap block shows that both kinds share the table, the handle with size 0.
    HANDLE event = TrackHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr), 34, "y.cpp");
    EXPECT_EQ(S_OK, DumpMemLeaks(m_path.c_str()));
    EXPECT_TRUE(s_lines.empty()) << "the file form writes nothing to the debugger: " << All();

    std::string text = ReadAll();
    std::string expectedTail = "\nIndex    Memory   Size     Line Index    File"
                               "\n-------- -------- -------- ---- ----- -------------------------------" +
                               Format("\n00000001 %p 00000005 0012 %05u x.cpp", first, (unsigned)base) +
                               Format("\n00000002 %p 00000000 0034 %05u y.cpp", (void*)event, (unsigned)base + 1);
    EXPECT_EQ(0u, text.rfind("Created at ", 0)) << text;
    // Must be fatal: with a shorter text the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(text.size(), expectedTail.size());
    EXPECT_EQ(expectedTail, text.substr(text.size() - expectedTail.size()));
    // Only the date and time stand between the two.
    std::string created = text.substr(0, text.size() - expectedTail.size());
    EXPECT_EQ(std::string::npos, created.find('\n')) << created;

    // A file that cannot be created is a failure.
    EXPECT_TRUE(FAILED(DumpMemLeaks("Z:\\no\\such\\folder\\leaks.txt")));

    EXPECT_TRUE(DebugFree(first, 1, kFile));
    EXPECT_TRUE(DebugCloseHandle(event, 1, kFile));
}

// --- Report texts ----------------------------------------------------------

TEST_F(MemDumpTest, ReportTextsAreFormattedAndCutToTheBuffer)
{
    MemDumpPrintf("\nvalue %d and %s", 42, "text");
    // A null format still produces a line, an empty one, so it counts among the three below.
    MemDumpPrintf(nullptr);
    std::string longText(5000, 'z');
    MemDumpPrintf("%s", longText.c_str());
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\nvalue 42 and text", s_lines[0]);
    EXPECT_EQ("", s_lines[1]);
    // Over-long text is cut to leave room for the terminator, and the rest is dropped rather than
    // sent as a further line.
    EXPECT_EQ(std::string(MEMDUMP_TEXT_SIZE - 1, 'z'), s_lines[2]);

    s_lines.clear();
    // The call returns to its caller after writing three separate lines; only the last carries the
    // formatted text.
    MemDumpFatal("broken list at %d", 3);
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\n......", s_lines[0]);
    EXPECT_EQ("VESK Memory Dump Fatal Error", s_lines[1]);
    EXPECT_EQ("broken list at 3", s_lines[2]);
}

// --- Threads ---------------------------------------------------------------

DWORD WINAPI AllocateAndFree(void*)
{
    // Each round makes 8 blocks and reallocates 4 of them, so it takes 12 indexes, or 2400 per
    // thread over 200 rounds.
    for (int round = 0; round < 200; ++round) {
        void* blocks[8];
        for (auto& b : blocks)
            b = DebugMalloc(16, round, kFile);
        for (int i = 0; i < 8; i += 2)
            blocks[i] = DebugRealloc(blocks[i], 64, round, kFile);
        // A refused free means that the block's record was lost or damaged by another thread. The
        // thread then ends with code 1, which is how the test learns of it.
        for (auto b : blocks)
            if (!DebugFree(b, round, kFile))
                return 1;
    }
    return 0;
}

TEST_F(MemDumpTest, ThreadsAllocatingAtOnceKeepEveryRecord)
{
    // WaitForMultipleObjects accepts at most 64 handles, which limits how far this number can be
    // raised.
    const int kThreads = 6;
    DWORD base = MemDumpNextIndex();
    HANDLE threads[kThreads];
    for (auto& t : threads) {
        t = CreateThread(nullptr, 0, AllocateAndFree, nullptr, 0, nullptr);
        ASSERT_NE(nullptr, t);
    }
    // The time limit turns a deadlock in the allocator's locking into a failed test instead of a
    // hang.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads, TRUE, 60000));
    for (auto t : threads) {
        // A value the thread never returns, so a failed GetExitCodeThread is not taken for
        // success.
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(t);
    }
    EXPECT_EQ(0, MemDumpItemCount());
    // 6 threads * 200 rounds * (8 mallocs + 4 reallocs) = 14400 indexes. Two threads given the
    // same index would leave the total short.
    EXPECT_EQ(base + kThreads * 200 * (8 + 4), MemDumpNextIndex());
    EXPECT_TRUE(s_lines.empty()) << All();
}

}  // namespace
