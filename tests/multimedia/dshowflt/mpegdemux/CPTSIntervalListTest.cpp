/*
 * Checks a list of intervals that relates PTS, byte offsets and a continuous stream time. BuildA
 * and BuildThree fill a TestList with known intervals, the tests change it, and snapshots of the
 * nodes are compared with expected values. Stream time runs on with one gap between neighbours
 * however the PTS jumps, and Invariants checks this along with the links and ranges. PTS counts
 * 90000 ticks a second and time counts units of 100 ns, so 9 ticks make 1000 units, rounded down.
 * The last tests cover random sequences of operations, two writing threads and the trace output.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include "../common/TraceCapture.h"
#include "CAutoLock.h"
#include "CPTSIntervalList.h"
#include "PTSIntervalHelpers.h"

namespace {

// The largest byte distance at which RecordBasePTS still joins a point to an interval's end.
const LONGLONG kMiB = 0x100000;
// The default gap: 2970 ticks, 330000 in 100 ns.
const LONGLONG kGap = 330000;

// The node fields in one comparable value.
struct Values
{
    // The expected values below are brace lists in this order, as is the one in Nodes. Swapping
    // two fields would still compile and compare the wrong things.
    LONGLONG startPTS, endPTS, startOffset, endOffset, startTime, endTime;
    bool operator==(const Values& o) const
    {
        return startPTS == o.startPTS && endPTS == o.endPTS && startOffset == o.startOffset &&
               endOffset == o.endOffset && startTime == o.startTime && endTime == o.endTime;
    }
};

// googletest finds this function through the namespace of Values, so it has to stay beside it.
// Without it a failed comparison would show raw bytes.
void PrintTo(const Values& v, std::ostream* os)
{
    *os << "[pts " << v.startPTS << ".." << v.endPTS << ", off " << v.startOffset << ".." << v.endOffset << ", t "
        << v.startTime << ".." << v.endTime << "]";
}

// Opens the list's internals to the tests and can make allocation fail.
class TestList : public CPTSIntervalList
{
public:
    using CPTSIntervalList::RemoveSmallGap;

    PTSInterval* Head() { return m_pHead; }
    // Null when the list has too few nodes. The index counts from the head at the time of the
    // call, so it can mean another node after an insertion or removal.
    PTSInterval* At(int i)
    {
        PTSInterval* n = m_pHead;
        while (n && i-- > 0)
            n = n->pNext;
        return n;
    }
    int Count()
    {
        int c = 0;
        for (PTSInterval* n = m_pHead; n; n = n->pNext)
            ++c;
        return c;
    }
    // Copies the values, so a snapshot taken before an operation can be compared with the list
    // after it. Takes no lock itself.
    std::vector<Values> Nodes()
    {
        std::vector<Values> v;
        for (PTSInterval* n = m_pHead; n; n = n->pNext)
            v.push_back({n->nStartPTS, n->nEndPTS, n->nStartOffset, n->nEndOffset, n->nStartTime, n->nEndTime});
        return v;
    }
    std::string Dump()
    {
        std::string s;
        for (const Values& v : Nodes()) {
            // Six numbers of at most 20 characters and about 26 of fixed text stay below 200.
            char line[200];
            snprintf(line, sizeof line, "\n  [pts %lld..%lld, off %lld..%lld, t %lld..%lld]", (long long)v.startPTS,
                     (long long)v.endPTS, (long long)v.startOffset, (long long)v.endOffset, (long long)v.startTime,
                     (long long)v.endTime);
            s += line;
        }
        return s.empty() ? "\n  (empty)" : s;
    }

    bool m_bFailAlloc = false;

protected:
    // The flag is read at each allocation, so a test can first build a list and then let later
    // nodes fail. A null return stands for lack of memory.
    PTSInterval* AllocNode() override { return m_bFailAlloc ? nullptr : CPTSIntervalList::AllocNode(); }
};

// What every operation keeps: sound links, start offsets ascending, each node
// one gap after its predecessor in stream time, no range that ends before it
// starts, no unset value in a node.
::testing::AssertionResult Invariants(TestList& list)
{
    // Held for the whole walk and for the dump, so that a writer on another thread cannot change
    // the links in between. Some tests already hold this lock when they come here, so the same
    // thread must be able to take it twice.
    CAutoLock lock(list.GetLock());
    // Taken from the list and not from kGap, so the check also fits a list with another gap.
    const LONGLONG g = PTSDiffToTime(list.GetTimeGap());
    PTSInterval* p = nullptr;
    int i = 0;
    // Between neighbours only start offsets and times are compared. Equal starts and overlapping
    // bytes pass, because a node inserted without update shares the bytes of its predecessor, and
    // PTS may fall from node to node after a splice.
    for (PTSInterval* n = list.Head(); n; p = n, n = n->pNext, ++i) {
        const char* fault = nullptr;
        // The first fault wins. Unset values are looked for before the ranges, since comparing an
        // unset value with a real one would report a misleading fault.
        if (n->pPrev != p)
            fault = "broken link";
        else if (!IsValueSet(n->nStartPTS) || !IsValueSet(n->nEndPTS) || !IsValueSet(n->nStartOffset) ||
                 !IsValueSet(n->nEndOffset) || !IsValueSet(n->nStartTime) || !IsValueSet(n->nEndTime))
            fault = "unset value";
        else if (n->nStartPTS > n->nEndPTS)
            fault = "PTS range inverted";
        else if (n->nStartOffset > n->nEndOffset)
            fault = "offset range inverted";
        else if (n->nStartTime > n->nEndTime)
            fault = "time range inverted";
        else if (p && n->nStartOffset < p->nStartOffset)
            fault = "start offsets not ascending";
        else if (p && n->nStartTime != p->nEndTime + g)
            fault = "stream time not chained with the gap";
        if (fault)
            return ::testing::AssertionFailure() << fault << " at node " << i << list.Dump();
    }
    // After the loop p is the last node, or null for an empty list, which then must have no tail
    // either.
    if (list.GetLastInterval() != p)
        return ::testing::AssertionFailure() << "tail not last" << list.Dump();
    return ::testing::AssertionSuccess();
}

// A: PTS 10 s..11 s over bytes 0..500000, stream time 0..1 s.
void BuildA(TestList& list)
{
    // A failed ASSERT returns from this helper only; the calling test goes on with whatever the
    // list holds.
    ASSERT_EQ(S_OK, list.RecordBasePTS(900000, 0, 0, FALSE));
    list.UpdateIntervalList({990000, 500000});
}

// A, then a splice back to PTS 1 s at byte 750000 (B, 0.5 s), then a point a
// scan found at PTS 88.9 s (C, 0.5 s).
void BuildThree(TestList& list)
{
    BuildA(list);
    // The PTS falls from 990000 to 90000, so B begins. Its stream time comes from the chain, not
    // from the PTS: 10000000 + 330000 = 10330000.
    list.UpdateIntervalList({90000, 750000});
    list.UpdateIntervalList({135000, 1000000});
    // The time of 100000000 leaves no mark without the update: C starts one gap after B, at
    // 15330000 + 330000 = 15660000.
    ASSERT_EQ(S_OK, list.RecordBasePTS(8000000, 100000000, 1500000, FALSE));
    list.UpdateIntervalList({8045000, 1750000});
}

const Values kA = {900000, 990000, 0, 500000, 0, 10000000};
const Values kB = {90000, 135000, 750000, 1000000, 10330000, 15330000};
const Values kC = {8000000, 8045000, 1500000, 1750000, 15660000, 20660000};

}  // namespace

TEST(PTSIntervalList, EmptyList)
{
    TestList list;
    // An empty list reports 10 ms, not zero.
    EXPECT_EQ(100000, list.GetEndTime());
    EXPECT_EQ(nullptr, list.GetLastInterval());
    for (int key = 0; key < 3; ++key) {
        for (int mode = 0; mode < 3; ++mode)
            EXPECT_EQ(nullptr, list.FindInterval(key, mode, 0));
        EXPECT_EQ(nullptr, list.FindNearestInterval(key, 0));
    }

    StreamPos pos = {123, 456};
    EXPECT_EQ(E_FAIL, list.ConvertTimeToPos(5000000, &pos));
    // A failed conversion clears the position, so the 123 and 456 do not survive.
    EXPECT_EQ(0, pos.pts);
    EXPECT_EQ(0, pos.offset);
    EXPECT_EQ(E_POINTER, list.ConvertTimeToPos(0, nullptr));

    // Without intervals the time is the distance from the base PTS: 450000 ticks are 5 s. An unset
    // base counts as 0, so that 900000 ticks give 10 s in the next two checks.
    EXPECT_EQ(50000000, list.ConvertPTSToTime(900000, {450000, 0}));
    EXPECT_EQ(100000000, list.ConvertPTSToTime(900000, {INVALIDPTS, 0}));
    EXPECT_EQ(100000000, list.ConvertPTSToTime(900000, {MAX_INT64, 0}));
    EXPECT_EQ(-1, list.ConvertPTSToTime(0, {0, 0}));

    // Changes of an empty list leave it empty.
    list.SetEndPTSIntervalList({900000, 0});
    list.SetStartPTSIntervalList({900000, 0});
    list.SetStreamBasePosition({900000, 0});
    list.OnSetBasePos({900000, 0});
    list.Clear();
    EXPECT_EQ(0, list.Count());

    // The first point becomes the head: one byte, no duration yet.
    EXPECT_EQ(S_OK, list.RecordBasePTS(900000, 70000, 4000, TRUE));
    ASSERT_EQ(1, list.Count());
    // Only here, with no predecessor to chain from, is the passed time of 70000 taken as the start
    // time as it stands.
    EXPECT_EQ((Values{900000, 900000, 4000, 4001, 70000, 70000}), list.Nodes()[0]);
    EXPECT_EQ(70000, list.GetEndTime());
    EXPECT_EQ(list.Head(), list.GetLastInterval());

    // A sync point on an empty list starts it at stream time 0.
    TestList other;
    other.UpdateIntervalList({900000, 4000});
    EXPECT_EQ((std::vector<Values>{{900000, 900000, 4000, 4001, 0, 0}}), other.Nodes());
}

// A program stream read from start to end: sync points, a splice back in PTS,
// a point from a scan with a time of its own, a base position, the input
// shrinking at both ends. After every operation the invariants hold and the
// list has the expected size and end time.
TEST(PTSIntervalList, ScenarioKeepsInvariantsAfterEveryOperation)
{
    struct Step
    {
        const char* what;
        // The lambdas below capture nothing, which is what lets them convert to a plain function
        // pointer.
        void (*op)(TestList&);
        int count;
        LONGLONG endTime;
        LONGLONG headStartTime;
    };
    const Step steps[] = {
        {"open: first position", [](TestList& l) { l.RecordBasePTS(900000, 0, 0, FALSE); }, 1, 0, 0},
        {"sync point 0.5 s on",
         [](TestList& l) {
             l.UpdateIntervalList({945000, 250000});
         },
         1, 5000000, 0},
        {"sync point 1 s on",
         [](TestList& l) {
             l.UpdateIntervalList({990000, 500000});
         },
         1, 10000000, 0},
        {"splice: PTS back to 1 s",
         [](TestList& l) {
             l.UpdateIntervalList({90000, 750000});
         },
         2, 10330000, 0},
        {"sync point after the splice",
         [](TestList& l) {
             l.UpdateIntervalList({135000, 1000000});
         },
         2, 15330000, 0},
        {"scan: PTS leap with a time of its own",
         [](TestList& l) { l.RecordBasePTS(8000000, 100000000, 1500000, FALSE); }, 3, 15660000, 0},
        {"sync point after the leap",
         [](TestList& l) {
             l.UpdateIntervalList({8045000, 1750000});
         },
         3, 20660000, 0},
        {"base position inside the first interval",
         [](TestList& l) {
             // PTS 945000 lies 0.5 s into A and becomes time zero, so all times drop by 5000000:
             // the head to -5000000, the end from 20660000 to 15660000.
             l.OnSetBasePos({945000, 600000});
         },
         3, 15660000, -5000000},
        {"a sync point already known",
         [](TestList& l) {
             // Both PTS and offset lie inside C, so nothing may change.
             l.UpdateIntervalList({8022500, 1625000});
         },
         3, 15660000, -5000000},
        {"input end moved back into B",
         [](TestList& l) {
             // B starts at 5330000 by now; 22500 ticks more are 2500000, which gives the end time
             // of 7830000. C lies behind the new end and goes.
             l.SetEndPTSIntervalList({112500, 875000});
         },
         2, 7830000, -5000000},
        {"input start moved forward into A",
         [](TestList& l) {
             // The start moves on by 67500 ticks, or 7500000, from -5000000 to 2500000. The end
             // time is not touched.
             l.SetStartPTSIntervalList({967500, 375000});
         },
         2, 7830000, 2500000},
        {"stream base at the new start",
         [](TestList& l) {
             // Takes the head from 2500000 to 0 and the end time down by the same amount.
             l.SetStreamBasePosition({967500, 375000});
         },
         2, 5330000, 0},
    };

    TestList list;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.op(list);
        // An ASSERT, because the lines after it follow the links and read through the head.
        ASSERT_TRUE(Invariants(list));
        EXPECT_EQ(step.count, list.Count()) << list.Dump();
        EXPECT_EQ(step.endTime, list.GetEndTime()) << list.Dump();
        EXPECT_EQ(step.headStartTime, list.Head()->nStartTime) << list.Dump();
    }
    EXPECT_EQ((std::vector<Values>{{967500, 990000, 375000, 500000, 0, 2500000},
                                   {90000, 112500, 750000, 875000, 2830000, 5330000}}),
              list.Nodes());
}

TEST(PTSIntervalList, BuildingBlocksOfTheOtherTests)
{
    TestList list;
    BuildThree(list);
    EXPECT_EQ((std::vector<Values>{kA, kB, kC}), list.Nodes());
    EXPECT_TRUE(Invariants(list));
}

// A point within 2 s of PTS and 1 MiB of an interval's end extends it; one
// tick or one byte more makes a new interval, one gap after the first.
TEST(PTSIntervalList, CloseToTheEndExtendsBeyondMakesANewInterval)
{
    struct Case
    {
        LONGLONG dPTS, dOffset;
        int count;
    };
    // Both limits are inclusive: 180000 ticks are 2 s. The negative steps show that the distance
    // counts in both directions, although a lower PTS extends only the bytes and leaves the end
    // PTS alone.
    const Case cases[] = {
        {180000, kMiB, 1}, {180001, kMiB, 2}, {180000, kMiB + 1, 2}, {-180000, 1, 1}, {-180001, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dPTS << " ticks, " << c.dOffset << " bytes");
        TestList list;
        BuildA(list);
        const LONGLONG pts = kA.endPTS + c.dPTS;
        const LONGLONG offset = kA.endOffset + c.dOffset;
        // The time agrees with the PTS step, so that only the PTS and byte distances decide the
        // outcome.
        EXPECT_EQ(S_OK, list.RecordBasePTS(pts, kA.endTime + PTSDiffToTime(c.dPTS), offset, FALSE));
        ASSERT_TRUE(Invariants(list));
        ASSERT_EQ(c.count, list.Count());
        PTSInterval* a = list.Head();
        EXPECT_EQ(offset, c.count == 1 ? a->nEndOffset : a->pNext->nStartOffset);
        if (c.count == 1) {
            EXPECT_EQ(c.dPTS > 0 ? pts : kA.endPTS, a->nEndPTS);
            // The end of A at 1 s plus the 2 s step.
            EXPECT_EQ(c.dPTS > 0 ? 30000000 : kA.endTime, a->nEndTime);
        } else {
            EXPECT_EQ(kA.endTime + kGap, a->pNext->nStartTime);
            EXPECT_EQ(pts, a->pNext->nStartPTS);
        }
    }
}

// Two neighbouring intervals become one when the second starts close enough
// after (or slightly before) the end of the first.
TEST(PTSIntervalList, SmallGapThresholds)
{
    struct Case
    {
        const char* what;
        LONGLONG gapTime;  // 100 ns; 0 for the default
        LONGLONG d;        // start PTS of the second minus end PTS of the first
        LONGLONG startOffset;
        bool merged;
    };
    const LONGLONG end = kA.endOffset;
    // How far back the second interval may start depends on its bytes. Inside the bytes of the
    // first it may lie less than 45000 ticks back, or up to two gaps if that is more: a gap of 250
    // ms is 22500 ticks, so exactly 45000 still merges. Past the bytes only the two gaps count, 2
    // * 2970 = 5940. Forward, both the 2 s and the 1 MiB are exclusive.
    const Case cases[] = {
        {"44999 back, inside the bytes", 0, -44999, end - 100000, true},
        {"45000 back, inside the bytes", 0, -45000, end - 100000, false},
        {"45000 back with a 250 ms gap", 2500000, -45000, end - 100000, true},
        {"45001 back with a 250 ms gap", 2500000, -45001, end - 100000, false},
        {"2 gaps back, past the bytes", 0, -5940, end + 100000, true},
        {"2 gaps and a tick back", 0, -5941, end + 100000, false},
        {"just before 2 s on", 0, 179999, end + 100000, true},
        {"2 s on", 0, 180000, end + 100000, false},
        {"adjacent, 1 MiB less a byte on", 0, 0, end + kMiB - 1, true},
        {"adjacent, 1 MiB on", 0, 0, end + kMiB, false},
        {"forward, 1 MiB on", 0, 1000, end + kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestList list;
        // Set before the list is built, because the start time of the second node is chained with
        // the gap.
        if (c.gapTime)
            list.SetTimeGap(c.gapTime);
        BuildA(list);
        // Recorded far from A so that it stays a node of its own. The fields are then overwritten
        // to put it at the exact distance of the case.
        ASSERT_EQ(S_OK, list.RecordBasePTS(9000000, 0, 3000000, FALSE));
        ASSERT_EQ(2, list.Count());
        PTSInterval* second = list.At(1);
        second->nStartPTS = kA.endPTS + c.d;
        second->nEndPTS = kA.endPTS + 450000;
        second->nStartOffset = c.startOffset;
        second->nEndOffset = c.startOffset + 200000;

        // RemoveSmallGap is called directly here and works on a node, so the test takes the lock
        // itself.
        CAutoLock lock(list.GetLock());
        // Zero means merged, 1 that both nodes stay.
        EXPECT_EQ(c.merged ? 0 : 1, list.RemoveSmallGap(second));
        ASSERT_EQ(c.merged ? 1 : 2, list.Count());
        if (c.merged) {
            // The merged time follows from the joined PTS range, not from the old times: 90000 +
            // 450000 ticks are 6 s. The byte end is the larger of the two, as the second range can
            // end inside the first.
            EXPECT_EQ((Values{kA.startPTS, kA.endPTS + 450000, 0, std::max(kA.endOffset, c.startOffset + 200000), 0,
                              60000000}),
                      list.Nodes()[0]);
        }
    }
}

// The same through the public road: a new head whose successor lies close
// after it absorbs the successor.
TEST(PTSIntervalList, ANewHeadAbsorbsACloseSuccessor)
{
    TestList list;
    ASSERT_EQ(S_OK, list.RecordBasePTS(990000, 0, kMiB, FALSE));
    list.UpdateIntervalList({1035000, kMiB + 250000});
    // The new head covers bytes 0 to 1, so its successor at 1 MiB is 1 MiB less one byte away,
    // just inside the limit. The joined range of 135000 ticks gives 15000000.
    ASSERT_EQ(S_OK, list.RecordBasePTS(900000, 0, 0, FALSE));
    EXPECT_EQ((std::vector<Values>{{900000, 1035000, 0, kMiB + 250000, 0, 15000000}}), list.Nodes());
    EXPECT_TRUE(Invariants(list));
}

// A sync point more than 0.5 s of PTS below an interval's end, past its
// bytes, starts a new interval one gap after it; at 0.5 s it only extends
// the bytes. (Within 2 s and 1 MiB of the end the new point would grow the
// interval instead, so the point lies 1.5 MB on.)
TEST(PTSIntervalList, SetEndIntervalTimestampDecrease)
{
    {
        TestList list;
        BuildA(list);
        list.UpdateIntervalList({kA.endPTS - 45001, 2000000});
        ASSERT_TRUE(Invariants(list));
        EXPECT_EQ(
            (std::vector<Values>{kA, {kA.endPTS - 45001, kA.endPTS - 45001, 2000000, 2000001, 10330000, 10330000}}),
            list.Nodes());
    }
    {
        TestList list;
        BuildA(list);
        list.UpdateIntervalList({kA.endPTS - 45000, 2000000});
        ASSERT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{kA.startPTS, kA.endPTS, 0, 2000000, 0, kA.endTime}}), list.Nodes());
    }
    {
        // The next interval starts above the point in PTS and bytes: it
        // starts at the point instead, one gap after A.
        TestList list;
        BuildThree(list);
        // The node pointer and the direct call need a list that stands still. Invariants takes the
        // same lock again below.
        CAutoLock lock(list.GetLock());
        EXPECT_FALSE(list.SetEndInterval(list.At(0), {10000, 600000}));
        ASSERT_TRUE(Invariants(list));
        const std::vector<Values> nodes = list.Nodes();
        ASSERT_EQ(3u, nodes.size());
        // From PTS 10000 to 135000 are 125000 ticks, or 13888888 units, so B ends at 10330000 +
        // 13888888 = 24218888.
        EXPECT_EQ((Values{10000, 135000, 600000, 1000000, 10330000, 24218888}), nodes[1]);
        // C keeps its length of 5000000 and only moves, to one gap after the new end of B.
        EXPECT_EQ((Values{8000000, 8045000, 1500000, 1750000, 24548888, 29548888}), nodes[2]);
        // A null interval is a permitted argument and gives false.
        EXPECT_FALSE(list.SetEndInterval(nullptr, {10000, 600000}));
    }
}

TEST(PTSIntervalList, ConvertPTSToTime)
{
    // A, then B 5 s of PTS later: the PTS rises across the gap.
    TestList list;
    BuildA(list);
    ASSERT_EQ(S_OK, list.RecordBasePTS(1440000, 0, 2000000, FALSE));
    list.UpdateIntervalList({1485000, 2250000});
    ASSERT_EQ(2, list.Count());
    ASSERT_EQ(10330000, list.At(1)->nStartTime);

    struct Case
    {
        const char* what;
        LONGLONG pts, time;
    };
    // Between A and B 450000 ticks of PTS are spread over the gap of 330000 time units. The
    // middle, 225000 ticks on, gives 165000; a single tick gives 0.73, which is cut to 0, so the
    // time stays at A's end. Outside the list the nearest end is returned.
    const Case cases[] = {
        {"inside A", 945000, 5000000},
        {"A's end", 990000, 10000000},
        {"gap, a tick after A", 990001, 10000000},
        {"gap, middle", 1215000, 10165000},
        {"gap, a tick before B", 1439999, 10329999},
        {"B's start", 1440000, 10330000},
        {"before everything: A's start", 450000, 0},
        {"after everything: B's end", 2000000, 15330000},
        {"zero", 0, -1},
        {"negative", -5, -1},
        {"unset", INVALIDPTS, -1},
        {"no limit", MAX_INT64, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.time, list.ConvertPTSToTime(c.pts, {INVALIDPTS, 0})) << c.what;
}

TEST(PTSIntervalList, ConvertTimeToPos)
{
    TestList rising;
    BuildA(rising);
    ASSERT_EQ(S_OK, rising.RecordBasePTS(1440000, 0, 2000000, FALSE));
    rising.UpdateIntervalList({1485000, 2250000});

    TestList falling;
    BuildThree(falling);

    // A single point: its start and end time are equal, which an interpolation must not divide by.
    TestList point;
    ASSERT_EQ(S_OK, point.RecordBasePTS(900000, 0, 0, FALSE));

    struct Case
    {
        const char* what;
        TestList* list;
        LONGLONG time;
        HRESULT hr;
        StreamPos pos;
    };
    // In a gap PTS and offset are interpolated between the neighbours. Halfway from A to B in the
    // falling list the PTS goes from 990000 to 90000 and gives 540000, the offset from 500000 to
    // 750000 and gives 625000. S_FALSE tells the caller that the PTS falls across this gap; the
    // position is filled in all the same.
    const Case cases[] = {
        {"inside A", &rising, 5000000, S_OK, {945000, 250000}},
        {"rising gap, middle", &rising, 10165000, S_OK, {1215000, 1250000}},
        {"falling gap, middle", &falling, 10165000, S_FALSE, {540000, 625000}},
        {"before the head", &rising, -1, S_OK, {900000, 0}},
        {"after the tail", &rising, 99000000, S_OK, {1485000, 2250000}},
        {"a point interval: no division by its zero length", &point, 0, S_OK, {900000, 0}},
    };
    for (const Case& c : cases) {
        // Values that no case expects, so an output left unwritten shows up.
        StreamPos pos = {-7, -7};
        EXPECT_EQ(c.hr, c.list->ConvertTimeToPos(c.time, &pos)) << c.what;
        EXPECT_EQ(c.pos.pts, pos.pts) << c.what;
        EXPECT_EQ(c.pos.offset, pos.offset) << c.what;
    }
}

TEST(PTSIntervalList, FindIntervalByKeyAndMode)
{
    TestList list;
    BuildThree(list);
    PTSInterval* a = list.At(0);
    PTSInterval* b = list.At(1);
    PTSInterval* c = list.At(2);
    using L = CPTSIntervalList;
    struct Case
    {
        const char* what;
        int key, mode;
        LONGLONG value;
        PTSInterval* found;
    };
    // The row with key 7 expects a lookup by time. The nearest mode measures distance for PTS:
    // 500000 is 365000 above the end of B but 400000 below the start of A, so B wins. For offsets
    // it does not: 10 lies inside A and still gives the tail, and only a value below the head
    // gives the head.
    const Case cases[] = {
        {"offset in B", L::KEY_OFFSET, L::FIND_CONTAINING, 800000, b},
        {"offset at C's end", L::KEY_OFFSET, L::FIND_CONTAINING, 1750000, c},
        {"offset in the gap", L::KEY_OFFSET, L::FIND_CONTAINING, 600000, nullptr},
        {"offset in the gap after A", L::KEY_OFFSET, L::FIND_IN_GAP_AFTER, 600000, a},
        {"offset in the gap after B", L::KEY_OFFSET, L::FIND_IN_GAP_AFTER, 1200000, b},
        {"offset past the tail", L::KEY_OFFSET, L::FIND_IN_GAP_AFTER, 2000000, nullptr},
        {"PTS in A, list not ordered by PTS", L::KEY_PTS, L::FIND_CONTAINING, 950000, a},
        {"PTS in B", L::KEY_PTS, L::FIND_CONTAINING, 100000, b},
        {"time in C", 7, L::FIND_CONTAINING, 16000000, c},
        {"time in the gap after B", L::KEY_TIME, L::FIND_IN_GAP_AFTER, 15500000, b},
        {"nearest PTS below B", L::KEY_PTS, L::FIND_NEAREST, 80000, b},
        {"nearest PTS between B and A", L::KEY_PTS, L::FIND_NEAREST, 500000, b},
        {"nearest PTS after C", L::KEY_PTS, L::FIND_NEAREST, 9000000, c},
        {"nearest PTS unset", L::KEY_PTS, L::FIND_NEAREST, INVALIDPTS, nullptr},
        {"nearest offset: the tail", L::KEY_OFFSET, L::FIND_NEAREST, 10, c},
        {"nearest offset before the head", L::KEY_OFFSET, L::FIND_NEAREST, -10, a},
    };
    for (const Case& cs : cases)
        EXPECT_EQ(cs.found, list.FindInterval(cs.key, cs.mode, cs.value)) << cs.what;

    // The mode column is not used in this table. Offset 625000 is 125000 from both the end of A
    // and the start of B, and the tie goes to the later one. A PTS that no interval contains gives
    // the tail here, where FindInterval would look for the closest.
    const Case nearest[] = {
        {"offset in A", L::KEY_OFFSET, 0, 100, a},
        {"offset at A's end belongs to the gap", L::KEY_OFFSET, 0, 500000, a},
        {"offset nearer to A", L::KEY_OFFSET, 0, 624999, a},
        {"offset midway: the later one", L::KEY_OFFSET, 0, 625000, b},
        {"offset beyond the tail", L::KEY_OFFSET, 0, 5000000, c},
        {"offset before the head", L::KEY_OFFSET, 0, -5, a},
        {"PTS in B", L::KEY_PTS, 0, 100000, b},
        {"PTS nowhere: the tail", L::KEY_PTS, 0, 50000, c},
        {"time in B", L::KEY_TIME, 0, 12000000, b},
    };
    for (const Case& cs : nearest)
        EXPECT_EQ(cs.found, list.FindNearestInterval(cs.key, cs.value)) << cs.what;
}

TEST(PTSIntervalList, SetEndPTSIntervalList)
{
    struct Case
    {
        const char* what;
        StreamPos end;
        std::vector<Values> nodes;
    };
    // In a gap the PTS decides which neighbour takes the new end. PTS 100000 is below A's end at
    // 990000, so B is pulled to byte 600000 and ends 10000 ticks after its start, at 10330000 +
    // 1111111 = 11441111. PTS 1000000 is above it, so A grows to 100000 ticks, or 11111111.
    // Whatever lies behind the new end is removed.
    const Case cases[] = {
        {"inside B: B ends there, C goes", {112500, 875000}, {kA, {90000, 112500, 750000, 875000, 10330000, 12830000}}},
        {"in the gap after A, PTS below A's end: B shrinks to the end",
         {100000, 600000},
         {kA, {90000, 100000, 600000, 600000, 10330000, 11441111}}},
        {"in the gap after A, PTS above A's end: A extends",
         {1000000, 600000},
         {{900000, 1000000, 0, 600000, 0, 11111111}}},
        {"past the tail: C extends",
         {8100000, 2000000},
         {kA, kB, {8000000, 8100000, 1500000, 2000000, 15660000, 26771111}}},
        {"past the tail, PTS below C's start: a new interval",
         {50000, 2000000},
         {kA, kB, kC, {50000, 50000, 2000000, 2000001, 20990000, 20990000}}},
        {"past the tail, PTS 2 s below C's end: a new interval",
         {7800000, 2000000},
         {kA, kB, kC, {7800000, 7800000, 2000000, 2000001, 20990000, 20990000}}},
        {"at A's last byte, PTS below A's start: what follows goes",
         {10, 500000},
         {kA, {10, 10, 500000, 500001, 10330000, 10330000}}},
        {"before the head: the head shrinks to it", {800000, -100}, {{800000, 800000, -100, -100, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestList list;
        BuildThree(list);
        list.SetEndPTSIntervalList(c.end);
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ(c.nodes, list.Nodes());
    }
}

TEST(PTSIntervalList, SetEndPTSIntervalListKeepsAnEndPTSWithin1sBelow)
{
    struct Case
    {
        LONGLONG endPTS, kept;
    };
    // The old end is 1170000. At 1080000 the new one is exactly 90000 ticks lower, and the old PTS
    // is kept; one tick lower it is taken. A higher PTS is taken as it is.
    const Case cases[] = {{1080000, 1170000}, {1079999, 1079999}, {1200000, 1200000}};
    for (const Case& c : cases) {
        TestList list;
        ASSERT_EQ(S_OK, list.RecordBasePTS(900000, 0, 0, FALSE));
        // Extends the interval by 3 s and 1500000 bytes at once: the 2 s and 1 MiB limits of
        // RecordBasePTS do not hold back a sync point.
        list.UpdateIntervalList({1170000, 1500000});
        list.SetEndPTSIntervalList({c.endPTS, 1600000});
        EXPECT_TRUE(Invariants(list));
        ASSERT_EQ(1, list.Count()) << c.endPTS;
        EXPECT_EQ(c.kept, list.Head()->nEndPTS) << c.endPTS;
        // The byte end moves in all three cases, also where the PTS stays.
        EXPECT_EQ(1600000, list.Head()->nEndOffset) << c.endPTS;
        // The end time follows the PTS that was kept: 270000 ticks give 30000000.
        EXPECT_EQ(PTSDiffToTime(c.kept - 900000), list.Head()->nEndTime) << c.endPTS;
    }
}

TEST(PTSIntervalList, SetStartPTSIntervalList)
{
    {
        // The start moves past A and B to C's start: both go.
        TestList list;
        BuildThree(list);
        list.SetStartPTSIntervalList({8000000, 1500000});
        EXPECT_TRUE(Invariants(list));
        // C keeps its start time of 15660000. Moving the start does not set the stream time back
        // to zero; SetStreamBasePosition does that.
        EXPECT_EQ((std::vector<Values>{kC}), list.Nodes());
    }
    {
        // A point inside A but with a PTS far above its start becomes an
        // interval of its own.
        TestList list;
        BuildA(list);
        list.SetStartPTSIntervalList({5000000, 250000});
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ(2, list.Count());
    }
    {
        // A reaches beyond the start of an interval found inside its bytes:
        // a new start past that interval's start discards A.
        TestList list;
        BuildA(list);
        // The inserted node takes over the end of A, PTS 990000 and byte 500000, so it still
        // covers the new start once A is gone.
        ASSERT_EQ(S_OK, list.RecordBasePTS(9000, 5000000, 250000, FALSE));
        ASSERT_EQ(2, list.Count());
        list.SetStartPTSIntervalList({945000, 300000});
        EXPECT_TRUE(Invariants(list));
        ASSERT_EQ(1, list.Count());
        // The remaining interval keeps its own start and is not trimmed to 300000.
        EXPECT_EQ(250000, list.Head()->nStartOffset);
    }
    {
        // A's end PTS was fitted to a later time than its end time: moving
        // its start forward by the PTS step does not put the start after
        // the end.
        TestList list;
        BuildThree(list);
        // The point falls into B with a time 2 s after A's start, so A's end PTS becomes 900000 +
        // 180000 = 1080000, while its end time only reaches 10330000. From here on the two ranges
        // of A differ in length.
        ASSERT_EQ(S_OK, list.RecordBasePTS(100000, 20000000, 800000, TRUE));
        ASSERT_EQ((Values{900000, 1080000, 0, 500000, 0, 10330000}), list.Nodes()[0]);
        list.SetStartPTSIntervalList({1035000, 250000});
        EXPECT_TRUE(Invariants(list));
        // The start moves on by 135000 ticks, or 15000000, past the end time of 10330000. The end
        // time is raised to the start, which leaves a time range of zero length.
        EXPECT_EQ((Values{1035000, 1080000, 250000, 500000, 15000000, 15000000}), list.Nodes()[0]);
    }
    {
        // A start beyond the bytes of a lone interval.
        TestList list;
        BuildA(list);
        list.SetStartPTSIntervalList({1000000, 800000});
        EXPECT_TRUE(Invariants(list));
        // No bytes remain, so the interval starts and ends at 800000. The start time moves on by
        // 100000 ticks to 11111111, and the end is put one gap later: 2970 ticks, 330000 units.
        EXPECT_EQ((std::vector<Values>{{1000000, 1002970, 800000, 800000, 11111111, 11441111}}), list.Nodes());
    }
}

TEST(PTSIntervalList, OnSetBasePosReexpressesTheIntervalsBeforeTheBase)
{
    TestList list;
    BuildThree(list);
    list.OnSetBasePos({945000, 600000});
    EXPECT_TRUE(Invariants(list));
    // Only the times change, each by -5000000. What lies before the base keeps its place in the
    // list with a negative time.
    EXPECT_EQ((std::vector<Values>{{900000, 990000, 0, 500000, -5000000, 5000000},
                                   {90000, 135000, 750000, 1000000, 5330000, 10330000},
                                   {8000000, 8045000, 1500000, 1750000, 10660000, 15660000}}),
              list.Nodes());
    // The base PTS itself is now time zero.
    EXPECT_EQ(0, list.ConvertPTSToTime(945000, {INVALIDPTS, 0}));

    // A negative PTS is refused like the unset ones.
    for (LONGLONG pts : {-1LL, INVALIDPTS, MAX_INT64}) {
        TestList other;
        BuildThree(other);
        other.OnSetBasePos({pts, 600000});
        EXPECT_EQ((std::vector<Values>{kA, kB, kC}), other.Nodes()) << pts;
    }
}

TEST(PTSIntervalList, SetStreamBasePositionStartsTheHeadAtZero)
{
    TestList list;
    BuildThree(list);
    // Cuts the head at the position as well as setting it to zero, so unlike after OnSetBasePos no
    // negative times remain.
    list.SetStreamBasePosition({945000, 250000});
    EXPECT_TRUE(Invariants(list));
    EXPECT_EQ((std::vector<Values>{{945000, 990000, 250000, 500000, 0, 5000000},
                                   {90000, 135000, 750000, 1000000, 5330000, 10330000},
                                   {8000000, 8045000, 1500000, 1750000, 10660000, 15660000}}),
              list.Nodes());
}

TEST(PTSIntervalList, RecordWithUpdateFitsThePreviousInterval)
{
    {
        // The new point lies after A in time: A's end follows that time.
        TestList list;
        BuildA(list);
        // The time of 12000000 is 1.2 s, or 108000 ticks, so A's end PTS becomes 1008000. Its
        // bytes stay, and the new point starts one gap later at 12330000.
        ASSERT_EQ(S_OK, list.RecordBasePTS(2000000, 12000000, 700000, TRUE));
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{900000, 1008000, 0, 500000, 0, 12000000},
                                       {2000000, 2000000, 700000, 700001, 12330000, 12330000}}),
                  list.Nodes());
    }
    {
        // Before A's end in time, beyond its bytes: A and everything before
        // it move back by the overlap and a frame.
        TestList list;
        BuildA(list);
        // A ends at 10000000, which is 6000000 after the point. With the gap its start goes to
        // -6330000; its end takes the passed time of 4000000, and the point follows one gap later.
        ASSERT_EQ(S_OK, list.RecordBasePTS(2000000, 4000000, 700000, TRUE));
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{900000, 990000, 0, 500000, -6330000, 4000000},
                                       {2000000, 2000000, 700000, 700001, 4330000, 4330000}}),
                  list.Nodes());
    }
    {
        // Inside A's bytes but before A's start in time: A shrinks to its
        // start instead of ending before it.
        TestList list;
        BuildA(list);
        // The bytes are divided at the point: A keeps them up to 249999 and the new node takes the
        // rest to 500000. In PTS and time the new node is still a single point.
        ASSERT_EQ(S_OK, list.RecordBasePTS(5000000, -2000000, 250000, TRUE));
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{900000, 900000, 0, 249999, 0, 0},
                                       {5000000, 5000000, 250000, 500000, 330000, 330000}}),
                  list.Nodes());
    }
    {
        // At A's first byte: A keeps that one byte.
        TestList list;
        BuildA(list);
        // Ending A one byte before the point would give -1, below its own start, so the end stops
        // at 0.
        ASSERT_EQ(S_OK, list.RecordBasePTS(5000000, 1000000, 0, TRUE));
        EXPECT_TRUE(Invariants(list));
        ASSERT_EQ(2, list.Count());
        EXPECT_EQ(0, list.Head()->nEndOffset);
    }
    {
        // A point close to B's start with an earlier time fits A's end to
        // B's start, never before A's own start.
        TestList list;
        BuildThree(list);
        ASSERT_EQ(S_OK, list.RecordBasePTS(100000, -1000000, 800000, TRUE));
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((Values{900000, 900000, 0, 500000, 0, 0}), list.Nodes()[0]);
        // B does not take the passed time of -1000000 but follows A, which now ends at 0.
        EXPECT_EQ(kGap, list.Nodes()[1].startTime);
    }
    {
        // A point close to A's end with a later time: A grows and B moves
        // along as a whole.
        TestList list;
        BuildThree(list);
        // The point is 10000 ticks and 100000 bytes past A's end, close enough to extend it. The
        // end time then comes from the PTS, 100000 ticks or 11111111, and not from the passed
        // 40000000.
        ASSERT_EQ(S_OK, list.RecordBasePTS(1000000, 40000000, 600000, TRUE));
        EXPECT_TRUE(Invariants(list));
        const std::vector<Values> nodes = list.Nodes();
        EXPECT_EQ((Values{900000, 1000000, 0, 600000, 0, 11111111}), nodes[0]);
        EXPECT_EQ(kB.endTime - kB.startTime, nodes[1].endTime - nodes[1].startTime);
    }
}

TEST(PTSIntervalList, WithoutUpdateAnInsertedNodeSharesTheBytes)
{
    TestList list;
    BuildA(list);
    // A stays as it was although the new node starts inside its bytes. The new node ends where A
    // ends, so its PTS runs from 9000 to 990000, 981000 ticks.
    ASSERT_EQ(S_OK, list.RecordBasePTS(9000, 5000000, 250000, FALSE));
    EXPECT_EQ((std::vector<Values>{kA, {9000, 990000, 250000, 500000, 10330000, 10330000 + PTSDiffToTime(981000)}}),
              list.Nodes());
    // A later point inside both ranges goes after the second one, so that
    // start offsets keep ascending.
    ASSERT_EQ(S_OK, list.RecordBasePTS(4000000, 0, 400000, FALSE));
    EXPECT_TRUE(Invariants(list));
    ASSERT_EQ(3, list.Count());
    EXPECT_EQ(400000, list.At(2)->nStartOffset);
}

TEST(PTSIntervalList, UnsetValuesAreNotRecorded)
{
    for (LONGLONG unset : {INVALIDPTS, MAX_INT64}) {
        SCOPED_TRACE(unset);
        TestList list;
        BuildThree(list);
        // Several of the calls below have no result that is looked at; comparing with this copy is
        // what shows that they changed nothing.
        const std::vector<Values> before = list.Nodes();
        EXPECT_EQ(E_INVALIDARG, list.RecordBasePTS(unset, 0, 600000, FALSE));
        EXPECT_EQ(E_INVALIDARG, list.RecordBasePTS(990000, unset, 600000, TRUE));
        EXPECT_EQ(E_INVALIDARG, list.RecordBasePTS(990000, 0, unset, FALSE));
        list.UpdateIntervalList({unset, 600000});
        list.UpdateIntervalList({990000, unset});
        list.SetEndPTSIntervalList({unset, 600000});
        list.SetEndPTSIntervalList({990000, unset});
        list.SetStartPTSIntervalList({unset, 600000});
        list.SetStreamBasePosition({990000, unset});
        list.OnSetBasePos({unset, 600000});
        list.RecordSplitPoint({unset, 250000}, 0);
        list.RecordSplitPoint({5000000, 250000}, unset);
        {
            CAutoLock lock(list.GetLock());
            EXPECT_FALSE(list.SetEndInterval(list.At(0), {unset, 600000}));
            list.SetStartInterval(list.At(1), {990000, unset});
        }
        EXPECT_EQ(before, list.Nodes());
        EXPECT_EQ(-1, list.ConvertPTSToTime(unset, {0, 0}));

        // A refused gap leaves the default of 2970 ticks in force.
        list.SetTimeGap(unset);
        EXPECT_EQ(2970, list.GetTimeGap());
    }
    TestList list;
    list.SetTimeGap(-1);
    EXPECT_EQ(2970, list.GetTimeGap());
    // 40 ms, which is 3600 ticks.
    list.SetTimeGap(400000);
    EXPECT_EQ(3600, list.GetTimeGap());
    // Zero is a valid gap, unlike a negative one.
    list.SetTimeGap(0);
    EXPECT_EQ(0, list.GetTimeGap());
}

TEST(PTSIntervalList, OutOfMemoryLeavesTheListAsItWas)
{
    TestList empty;
    empty.m_bFailAlloc = true;
    EXPECT_EQ(E_OUTOFMEMORY, empty.RecordBasePTS(900000, 0, 0, FALSE));
    empty.UpdateIntervalList({900000, 0});
    EXPECT_EQ(0, empty.Count());

    TestList list;
    BuildThree(list);
    const std::vector<Values> before = list.Nodes();
    // Switched on only now, because BuildThree itself needs nodes.
    list.m_bFailAlloc = true;
    // With the update the previous interval would be fitted first: it is not.
    EXPECT_EQ(E_OUTOFMEMORY, list.RecordBasePTS(5000000, 12000000, 2000000, TRUE));
    EXPECT_EQ(E_OUTOFMEMORY, list.RecordBasePTS(5000000, 12000000, 600000, FALSE));
    // Past C's bytes and 200000 ticks below its start, so the point cannot extend C and needs a
    // node.
    list.UpdateIntervalList({kC.startPTS - 200000, 2000000});
    // Inside C's bytes but 10 s of PTS after its end, so C would have to be divided. It must not
    // be cut short when the new node cannot be had.
    list.RecordSplitPoint({kC.endPTS + 900000, 1600000}, 30000000);
    EXPECT_EQ(before, list.Nodes());

    // Growing an interval needs no node.
    EXPECT_EQ(S_OK, list.RecordBasePTS(kC.endPTS + 45000, 25660000, 2000000, FALSE));
    EXPECT_EQ(2000000, list.At(2)->nEndOffset);
    EXPECT_TRUE(Invariants(list));
}

TEST(PTSIntervalList, RecordSplitPoint)
{
    {
        // Inside A's bytes, more than 2 s of PTS after A's end: A ends one
        // gap before the point's time, the point starts an interval, and A's
        // old end (now a PTS decrease) one more.
        TestList list;
        BuildA(list);
        // A ends at 3000000 - 330000 = 2670000, which is 24030 ticks after its start: PTS 924030.
        // Its old end at byte 500000 is not lost but returns as a third interval at 3330000.
        list.RecordSplitPoint({1260000, 250000}, 3000000);
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{900000, 924030, 0, 249999, 0, 2670000},
                                       {1260000, 1260000, 250000, 250001, 3000000, 3000000},
                                       {990000, 990000, 500000, 500001, 3330000, 3330000}}),
                  list.Nodes());
    }
    {
        // Within 2 s: an ordinary sync point.
        TestList list;
        BuildA(list);
        // Exactly 180000 ticks after A's end, so nothing is divided. The passed time is not used:
        // 270000 ticks from A's start give 30000000.
        list.RecordSplitPoint({1170000, 700000}, 3000000);
        EXPECT_TRUE(Invariants(list));
        EXPECT_EQ((std::vector<Values>{{900000, 1170000, 0, 700000, 0, 30000000}}), list.Nodes());
    }
}

TEST(PTSIntervalList, SetStartIntervalSlidesAnOverlap)
{
    TestList list;
    BuildThree(list);
    CAutoLock lock(list.GetLock());
    list.SetStartInterval(list.At(1), {80000, 740000});
    EXPECT_TRUE(Invariants(list));
    // A start 10000 ticks earlier makes B 1111111 longer, 6111111 in all. Its start time would
    // fall to 9218889, before the end of A, so B as a whole moves up to 10330000 and keeps the new
    // length.
    const LONGLONG length = kB.endTime - (kB.startTime - PTSDiffToTime(10000));
    EXPECT_EQ((Values{80000, 135000, 740000, 1000000, 10330000, 10330000 + length}), list.Nodes()[1]);
    // Never before the predecessor's start.
    list.SetStartInterval(list.At(1), {70000, -5});
    EXPECT_EQ(0, list.At(1)->nStartOffset);
    EXPECT_TRUE(Invariants(list));
}

// A deterministic random walk over a modelled input (segments whose PTS
// jump back, leap forward or continue) through every operation, checking
// the invariants after each.
TEST(PTSIntervalList, RandomWalkKeepsInvariants)
{
    struct Segment
    {
        LONGLONG offset0, offset1, pts0;
    };
    unsigned seed = 0;
    // A linear congruential generator; the unsigned arithmetic may wrap. The lowest 8 bits repeat
    // after short cycles and are dropped, which leaves 24 bits.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (unsigned run = 1; run <= 3000; ++run) {
        // Each run starts from its own number and does not depend on the runs before it, so the
        // number in a failure message is enough to repeat that run alone.
        seed = run;
        Segment segments[4];
        const int count = 1 + next() % 4;
        LONGLONG offset = 0, pts = 90000 + next() % 900000;
        for (int i = 0; i < count; ++i) {
            const LONGLONG length = 200000 + next() % 5000000;
            segments[i] = {offset, offset + length, pts};
            offset += length;
            // The modelled input has 500000 bytes a second, the same rate as A.
            const LONGLONG endPTS = pts + length * 90000 / 500000;
            const unsigned kind = next() % 3;
            // A splice to somewhere below 10 s, a leap of at least 10 s, or a continuation 3000
            // ticks on, slightly more than the default gap.
            pts = kind == 0 ? next() % 900000 : kind == 1 ? endPTS + 900000 + next() % 9000000 : endPTS + 3000;
        }
        const LONGLONG total = offset;
        // Gives the PTS that the modelled input has at an offset. The last segment takes all that
        // is left, so the index stays within the array.
        auto at = [&](LONGLONG o) {
            int i = 0;
            while (i < count - 1 && o >= segments[i].offset1)
                ++i;
            return StreamPos{segments[i].pts0 + (o - segments[i].offset0) * 90000 / 500000, o};
        };

        TestList list;
        const StreamPos first = at(0);
        list.RecordBasePTS(first.pts, 0, 0, FALSE);
        LONGLONG cursor = 0;
        std::string log;
        for (int step = 0; step < 100; ++step) {
            const unsigned op = next() % 14;
            // Operations 0 to 4 move on by less than 400000 bytes each and start again at the end
            // of the input, much like a player reading it; the others pick an offset anywhere.
            const StreamPos p = at(op < 5 ? (cursor += next() % 400000) % total : next() % total);
            // Asked before the operation changes the list, so operations 4, 5 and 9 get a time
            // that fits its present state, or -1 when there is none.
            const LONGLONG t = list.ConvertPTSToTime(p.pts, first);
            log += " " + std::to_string(op);
            switch (op) {
            case 0:
            case 1:
            case 2:
            case 3: list.UpdateIntervalList(p); break;
            case 4:
            case 5: list.RecordBasePTS(p.pts, t, p.offset, next() % 2); break;
            case 6: list.SetEndPTSIntervalList(p); break;
            case 7: list.SetStartPTSIntervalList(p); break;
            case 8: {
                // One lock covers finding the node and changing it, so the pointer stays valid in
                // between.
                CAutoLock lock(list.GetLock());
                PTSInterval* n = list.FindInterval(CPTSIntervalList::KEY_OFFSET, 0, p.offset);
                if (!n)
                    n = list.FindInterval(CPTSIntervalList::KEY_OFFSET, 1, p.offset);
                // Here the end is never set to a PTS below the node's start. Operation 13 goes
                // without this condition.
                if (n && p.pts >= n->nStartPTS)
                    list.SetEndInterval(n, p);
                break;
            }
            case 9: list.RecordSplitPoint(p, t); break;
            case 10: list.OnSetBasePos(p); break;
            case 11: list.SetStreamBasePosition(p); break;
            // Times between -20 s and 179.9 s that have nothing to do with the PTS, with the
            // update on, so neighbouring intervals are fitted to contradictory values.
            case 12: list.RecordBasePTS(p.pts, (LONGLONG)(next() % 2000) * 1000000 - 200000000, p.offset, TRUE); break;
            case 13: {
                CAutoLock lock(list.GetLock());
                // The value is an offset or a PTS whatever the key is, so the node found often has
                // nothing to do with p. The invariants have to hold even then.
                PTSInterval* n = list.FindNearestInterval(next() % 3, next() % 2 ? p.offset : p.pts);
                if (n && next() % 2)
                    list.SetStartInterval(n, p);
                else if (n)
                    list.SetEndInterval(n, p);
                break;
            }
            }
            // Stops at the first broken list, so the last number in the log is the operation that
            // broke it.
            ASSERT_TRUE(Invariants(list)) << "run " << run << ", operations" << log;
        }
    }
}

// Writers on two threads, a reader holding the lock: the reader always sees
// a consistent list.
TEST(PTSIntervalList, ConcurrentUseUnderTheLock)
{
    TestList list;
    BuildA(list);
    std::atomic<int> running(2);
    auto writer = [&list, &running](LONGLONG base) {
        for (int i = 1; i <= 2000; ++i) {
            // A step is 0.1 s and 50000 bytes. The first writer covers bytes 10 to 110 million,
            // the second 50 to 150 million, so both work on the same stretch of the list and keep
            // interrupting each other's PTS.
            list.UpdateIntervalList({base + i * 9000, base * 10 + i * 50000});
            // Adds a leap of 100 s now and then, with the update on every second time, to force
            // new nodes.
            if (i % 50 == 0)
                list.RecordBasePTS(base + i * 9000 + 9000000, 0, base * 10 + i * 50000 + 10000, i % 100 == 0);
            // Pulls the end back, which removes nodes behind it, also those of the other writer,
            // while the reader may be about to walk them.
            if (i % 500 == 0)
                list.SetEndPTSIntervalList({base + i * 9000, base * 10 + i * 50000 - 20000});
        }
        // Only tells the reader when to stop; the joins below are what guarantee that both writers
        // are done.
        --running;
    };
    std::thread w1(writer, 1000000);
    std::thread w2(writer, 5000000);
    int faults = 0, reads = 0;
    // The second condition gives at least one read even if both writers finish first.
    while (running > 0 || reads == 0) {
        // Faults are counted and not asserted here: returning from the test with threads still
        // joinable would end the whole program.
        if (!Invariants(list))
            ++faults;
        StreamPos pos;
        // The results are not looked at. The calls add readers that do their own locking between
        // the changes.
        list.ConvertTimeToPos(reads * 100000, &pos);
        list.GetEndTime();
        ++reads;
    }
    w1.join();
    w2.join();
    EXPECT_EQ(0, faults) << "in " << reads << " reads";
    EXPECT_TRUE(Invariants(list));
}

class PTSIntervalListTrace : public TraceCapture
{};

TEST_F(PTSIntervalListTrace, NothingWhileTracingIsOff)
{
    // The grouping flag alone does not switch tracing on.
    TraceFlags = TRACE_FLAG_GROUPED;
    TestList list;
    BuildThree(list);
    list.SetEndPTSIntervalList({112500, 875000});
    list.TraceIntervals("label", nullptr);
    EXPECT_TRUE(s_lines.empty()) << All();
}

TEST_F(PTSIntervalListTrace, ListWithMarkedNode)
{
    TestList list;
    BuildA(list);
    list.UpdateIntervalList({90000, 750000});
    TraceFlags = TRACE_FLAG_ON;
    // The building steps ran before tracing was switched on; with the lines cleared as well, only
    // the call below is compared.
    s_lines.clear();
    list.TraceIntervals("After something", list.At(1));
    // Sizes are cut to whole units of 1024 bytes: 500000 gives 488KB, 750000 gives 732KB. The
    // second interval is still a single point, so both its ends read the same, and the stars mark
    // the node passed in.
    EXPECT_EQ("\r\nAfter something: Intervals list:"
              "\r\n         (pts=10.000s,0ms,0 bytes)(pts=11.000s,1.000s,488KB)"
              "\r\n         (pts=1.000s,1.033s,732KB)(pts=1.000s,1.033s,732KB) ***",
              All());
}

TEST_F(PTSIntervalListTrace, OperationLines)
{
    TraceFlags = TRACE_FLAG_ON;
    TestList list;
    list.RecordBasePTS(900000, 0, 0, FALSE);
    list.UpdateIntervalList({990000, 500000});
    list.UpdateIntervalList({90000, 750000});
    // One tick is less than a millisecond, so the refused PTS of -1 is traced as 0ms.
    list.OnSetBasePos({-1, 0});
    const std::string all = All();
    // Each text is searched for on its own, so other lines and the order of the lines do not
    // matter.
    for (const char* expected : {
             "\r\nPTSIntervalList::RecordBasePTS(PTS=10.000s, time=0ms, offset=0 bytes)",
             "\r\nCPTSIntervalList::AddNewNode(NULL)",
             "\r\n                            (PTS=10.000s,time=0ms,off=0 bytes)",
             "\r\nAfter UpdateIntervalList: Intervals list:",
             "\r\nCPTSIntervalList::SetEndInterval((pts=10.000s,0ms,0 bytes)(pts=11.000s,1.000s,488KB), "
             "(pts=1.000s,off=732KB)). The timestamp has decreased, so create a new interval",
             "\r\nCPTSIntervalList::OnSetBasePos((pts=0ms,off=0 bytes)) - don't do anything because basePos.pts "
             "seems invalid",
         })
        EXPECT_NE(std::string::npos, all.find(expected)) << expected << "\nin:" << all;
}
