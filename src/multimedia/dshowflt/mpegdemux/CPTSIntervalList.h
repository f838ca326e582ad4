#pragma once
#include <windows.h>
#include "CCritSec.h"
#include "PTSInterval.h"
#include "StreamPos.h"

// The map between byte offsets, PTS and one continuous stream time that the
// demultiplexer learns while it reads: an ordered list of intervals, each a
// stretch of the input with regularly growing PTS. Consecutive intervals are
// chained in stream time: each starts one gap after its predecessor ends,
// whatever their PTS, so jumps and holes of the PTS still give a growing
// stream time; across a 33-bit wrap the time continues exactly. No node
// spans a wrap.
//
// This list is the one place for timestamp wraps and for stream time: how
// a wrap is timed (ChainedStartTime) and what stream time a position has
// (through CMpg2TSDmx::GetStreamTime) are decided here. The open fills it
// (CMpg2TSDmxTimeline.cpp, CompleteConnect), playing extends it; the other
// sites that meet a wrap only compare timestamps modulo 2^33
// (PTSWrapDelta) and the pin stamps each sample with the time from here
// (ConvertToInternalSample); nothing downstream retimes a sample.
//
// After every public operation the list keeps these invariants: start
// offsets ascend, each node starts exactly one gap (in 100 ns) after its
// predecessor ends, and no node ends before it starts in PTS, offset or time.
// Points with an unset PTS, offset or time (INVALIDPTS or MAX_INT64) are not
// recorded: nodes hold set values only.
//
// One recursive lock guards the nodes; every public operation holds it for
// its whole run. Nodes returned by the Find and GetLast operations stay valid
// only while the caller holds GetLock().
class CPTSIntervalList
{
public:
    // Keys of FindInterval and FindNearestInterval; any other value is time.
    enum Key
    {
        KEY_PTS = 0,
        KEY_OFFSET = 1,
        KEY_TIME = 2
    };
    // Modes of FindInterval.
    enum Mode
    {
        FIND_CONTAINING = 0,
        FIND_IN_GAP_AFTER = 1,
        FIND_NEAREST = 2
    };

    // Gap between intervals at construction: 2970 ticks (33 ms).
    static const LONGLONG DEFAULT_GAP_TICKS = 2970;
    // End time of an empty list: 10 ms.
    static const LONGLONG EMPTY_END_TIME = 100000;

    CPTSIntervalList();
    virtual ~CPTSIntervalList();

    // The gap from a time t (100 ns); takes no lock (set at open, before other
    // threads use the list). An unset or negative t leaves the gap as it is.
    void SetTimeGap(LONGLONG t);
    // The gap in 90 kHz ticks.
    LONGLONG GetTimeGap() const { return m_nGap; }

    // Records a point whose stream time is known. With bUpdate the interval
    // before it is fitted to end before the point. E_INVALIDARG for an unset
    // value, E_OUTOFMEMORY (list unchanged) when no node can be allocated.
    HRESULT RecordBasePTS(LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdate);
    // Records a point whose stream time follows from the list (a sync point).
    void UpdateIntervalList(const StreamPos& pos);
    // Extends node towards pos; TRUE when node changed. FALSE for a null node
    // or an unset position.
    BOOL SetEndInterval(PTSInterval* node, const StreamPos& pos);
    // Re-expresses the times of the intervals before base.offset relative to
    // base.pts. Nothing happens for a negative or unset base.pts.
    void OnSetBasePos(StreamPos base);
    // Drops what lies before pos and makes the first interval start at time 0.
    void SetStreamBasePosition(const StreamPos& pos);
    // Moves the start of the list to pos (the input's first position moved).
    void SetStartPTSIntervalList(const StreamPos& pos);
    // Cuts the list at pos (the input's last position moved back).
    void SetEndPTSIntervalList(const StreamPos& pos);
    // Splits the interval holding pos.offset when pos lies more than 2 s of
    // PTS after its end: the interval ends one gap before time, a node for pos
    // and time follows it, and the old end is recorded again. Otherwise pos is
    // recorded through UpdateIntervalList.
    void RecordSplitPoint(const StreamPos& pos, LONGLONG time);
    // Moves node's start back to pos; slides the following intervals when the
    // node then overlaps its predecessor in stream time.
    void SetStartInterval(PTSInterval* node, const StreamPos& pos);
    // Frees every node.
    void Clear();
    // One continuous part of the input: its first and its last position.
    struct Part
    {
        StreamPos start;
        StreamPos end;
    };
    // The list becomes one interval per part, in the order given (ascending
    // offsets), chained in stream time from 0 at the first part's start.
    // E_INVALIDARG for unset or descending positions, E_OUTOFMEMORY; the
    // list is unchanged on failure.
    HRESULT SetParts(const Part* parts, int count);

    // The last node's end time, EMPTY_END_TIME for an empty list: the duration.
    // It includes the reach of the last frames (SetEndReach).
    LONGLONG GetEndTime();
    // The frames of the last packets start up to this many ticks after the
    // last node's end PTS (audio packets hold several frames after their
    // timestamp): the duration covers them. Cleared with the list.
    void SetEndReach(LONGLONG ticks) { m_nEndReachTicks = ticks > 0 ? ticks : 0; }
    // The tail or null; takes no lock.
    PTSInterval* GetLastInterval();
    // See Key and Mode; null when nothing matches.
    PTSInterval* FindInterval(int key, int mode, LONGLONG value);
    // The first node with start <= value < end, else the nearest one (the
    // tail when value lies beyond every start); null for an empty list.
    PTSInterval* FindNearestInterval(int key, LONGLONG value);
    // The timestamps jump between before (the furthest position delivered
    // before the jump) and after (the first one past it), as playback found:
    // after starts an interval of its own, chained one gap after the part
    // before ends. Nothing happens where the open mapped the input, or when
    // an interval starts at after already.
    HRESULT RecordJump(const StreamPos& before, const StreamPos& after);
    // TRUE when the list was set from a map of the whole input (SetParts)
    // and one of its nodes holds pos: pos.offset within its bytes and
    // pos.pts within its timestamps (modulo 2^33). Such a part keeps its
    // place in stream time.
    BOOL IsMappedPosition(const StreamPos& pos);
    // Stream time of a PTS; -1 for a PTS <= 0 or unset. On an empty list the
    // PTS is taken relative to base.pts when that is set.
    LONGLONG ConvertPTSToTime(LONGLONG pts, const StreamPos& base);
    // Position of a stream time. S_FALSE when it lies in a gap across which
    // the PTS does not rise; E_FAIL with {0, 0} for an empty list.
    HRESULT ConvertTimeToPos(LONGLONG time, StreamPos* out);

    // "\n<label>: Intervals list:" and a line per node, marked with " ***";
    // only while tracing is on.
    void TraceIntervals(const char* label, const PTSInterval* marked);

    // The lock to hold while using nodes the list returned.
    CCritSec* GetLock() { return &m_csIntervals; }

protected:
    // A new node, null when out of memory.
    virtual PTSInterval* AllocNode();

    // The gap in 100-ns units.
    LONGLONG GapTime() const;
    HRESULT AddNewNode(PTSInterval* prev, LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdate);
    HRESULT UpdateStartInterval(PTSInterval* node, LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdatePrev);
    HRESULT UpdateEnd(PTSInterval* node, LONGLONG pts, LONGLONG time, LONGLONG offset, BOOL bUpdateNext);
    void UpdateEndTime(PTSInterval* node, LONGLONG t);
    void UpdateStart(PTSInterval* node, const StreamPos& pos);
    // 0 when node was merged into its predecessor (and freed), 1 otherwise.
    int RemoveSmallGap(PTSInterval* node);
    // Where node starts in stream time after prev: one gap after prev's end,
    // or, across a 33-bit wrap, exactly where the timestamps continue.
    LONGLONG ChainedStartTime(const PTSInterval* prev, const PTSInterval* node) const;
    // Chains every node after its predecessor (ChainedStartTime); TRUE when
    // any moved.
    BOOL RecalculateStreamTime();
    // Unlinks and frees node.
    void RemoveNode(PTSInterval* node);
    // Frees every node after node.
    void RemoveAfter(PTSInterval* node);

    CCritSec m_csIntervals;
    PTSInterval* m_pHead;
    LONGLONG m_nGap;            // 90 kHz ticks
    BOOL m_bMapped;             // the nodes came from SetParts
    LONGLONG m_nEndReachTicks;  // how far the last frames start after the tail's end PTS

private:
    CPTSIntervalList(const CPTSIntervalList&) = delete;
    CPTSIntervalList& operator=(const CPTSIntervalList&) = delete;
};
