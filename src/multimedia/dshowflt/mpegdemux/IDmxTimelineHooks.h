#pragma once
#include <windows.h>

struct StreamPos;

// What the demultiplexer's run control and time base need from the seeking
// interface, the timestamp searches, the duration and the growing-input code.
// CMpg2TSDmx implements them; tests may answer them plainly. None of them may be called from a destructor.
class IDmxTimelineHooks
{
public:
    // Seeking: the start of the current playback (100 ns) and its byte offset.
    virtual LONGLONG GetStartTime() = 0;
    virtual LONGLONG GetStartOffset() = 0;
    // Seeking: start, stop (at least start), rate, reported duration and, in
    // the byte format, the start and stop offsets.
    virtual HRESULT GetSeekingInfo(LONGLONG* tStart, LONGLONG* tStop, double* rate, LONGLONG* duration,
                                   LONGLONG* startOffset, LONGLONG* stopOffset) = 0;
    // Seeking: a frame number as a time (100 ns) and a time as a frame
    // number, through the main video pin's frame duration.
    virtual HRESULT FrameToTime(LONGLONG frame, LONGLONG* time) = 0;
    virtual HRESULT TimeToFrame(LONGLONG time, LONGLONG* frame) = 0;
    // Byte and time conversion: the position of a stream time. pos->offset
    // may be left as it was.
    virtual HRESULT ConvertTimeToPos(LONGLONG time, StreamPos* pos) = 0;

    // Duration: the largest position any pin with an active stream has
    // reached ({INVALIDPTS, INVALIDPTS} for none) and the number of video and
    // audio pins that have one.
    virtual void GetDmxMaxPTS(StreamPos* maxPos, int* count) = 0;
    // Duration: refreshes the real duration from the interval list.
    virtual HRESULT UpdateDuration2() = 0;

    // Seeking: the real duration (100 ns; -1 until computed) and the
    // available length of the input (bytes; MAX_INT64 when unknown) as the
    // duration code measures them; TRUE while playing to the end (no stop
    // time).
    virtual LONGLONG GetRealDuration() = 0;
    virtual void SetRealDuration(LONGLONG duration, LONGLONG streamLength) = 0;
    virtual BOOL IsPlayingToEnd() = 0;
    // Seeking, at open once the duration is known: play to the end, and the
    // reported duration and stream length become the real ones.
    virtual void InitPlaybackWindow() = 0;

    // Growing input: re-tests the mode (it may switch on, never off).
    virtual HRESULT UpdateDVRMode() = 0;
    // Growing input: re-reads the input's first timestamp.
    virtual HRESULT UpdateFirstPTS(BOOL bFirstOnly) = 0;
    // Timestamp searches: releases the search records and the scan state.
    virtual void FreePTSSearchArrays() = 0;

protected:
    ~IDmxTimelineHooks() = default;
};
