/*
 * Checks the lookup of search entries by PID and substream, and the pass that closes finished
 * entries and reports whether none is left open. Each test builds a small array by hand and
 * inspects the entries in place.
 */
#include "PTSSearchArray.h"

#include <gtest/gtest.h>
#include <new>

namespace {

// Allocates exactly as many entries as listed and overwrites the old pointer without freeing it,
// so pass an array that holds none yet.
void Fill(PTSSearchArray& a, std::initializer_list<PTSSearchEntry> entries)
{
    a.entries = new (std::nothrow) PTSSearchEntry[entries.size()];
    a.count = 0;
    for (const PTSSearchEntry& e : entries)
        a.entries[a.count++] = e;
}

// The defaults describe an entry still being searched: open, one left to count, not passed.
PTSSearchEntry Entry(int pid, int substream, int open = 1, int count = 1, int passed = 0)
{
    PTSSearchEntry e = {};
    e.pid = pid;
    e.substream = substream;
    e.open = open;
    e.count = count;
    e.passed = passed;
    e.found = {INVALIDPTS, -1};
    e.maxPos = {INVALIDPTS, MAX_INT64};
    e.packetSize = 0x7FFFFFFF;
    return e;
}

TEST(FindPTSSearchEntry, ByPIDAndSubstream)
{
    PTSSearchArray a;
    EXPECT_EQ(nullptr, FindPTSSearchEntry(a, 0x1BD, -1));
    // Substream 0x81 stands before 0x80, so the wildcard -1 must return the first match in array
    // order.
    Fill(a, {Entry(0x1E0, -1), Entry(0x1BD, 0x81), Entry(0x1BD, 0x80)});
    EXPECT_EQ(&a.entries[1], FindPTSSearchEntry(a, 0x1BD, -1));  // any substream
    EXPECT_EQ(&a.entries[2], FindPTSSearchEntry(a, 0x1BD, 0x80));
    EXPECT_EQ(nullptr, FindPTSSearchEntry(a, 0x1BD, 0x82));
    EXPECT_EQ(&a.entries[0], FindPTSSearchEntry(a, 0x1E0, -1));
    EXPECT_EQ(nullptr, FindPTSSearchEntry(a, 0x1C0, -1));
}

TEST(ClearPTSSearchEntryMarks, ClosesEntriesThatRanOutOrPassed)
{
    PTSSearchArray empty;
    EXPECT_TRUE(ClearPTSSearchEntryMarks(empty));

    PTSSearchArray a;
    Fill(a, {Entry(1, -1, 1, 0), Entry(2, -1, 1, 3, 1), Entry(3, -1, 1, 2), Entry(4, -1, 0, 5)});
    // False because the third entry is still open.
    EXPECT_FALSE(ClearPTSSearchEntryMarks(a));
    EXPECT_EQ(0, a.entries[0].open);  // count below 1
    EXPECT_EQ(0, a.entries[1].open);  // passed
    EXPECT_EQ(1, a.entries[2].open);
    EXPECT_EQ(0, a.entries[3].open);
    a.entries[2].count = 0;
    EXPECT_TRUE(ClearPTSSearchEntryMarks(a));
}

}  // namespace
