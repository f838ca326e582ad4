#pragma once
#include <windows.h>

// One stretch of the input in which the PTS grows regularly with the byte
// offset: where it starts and ends in PTS (90 kHz), in bytes and in stream
// time (100 ns). A node of CPTSIntervalList, ordered by start offset.
struct PTSInterval
{
    LONGLONG nStartPTS;
    LONGLONG nStartOffset;
    LONGLONG nEndPTS;
    LONGLONG nEndOffset;  // offset of the last known position
    LONGLONG nStartTime;
    LONGLONG nEndTime;
    PTSInterval* pNext;  // higher offsets; null at the tail
    PTSInterval* pPrev;  // null at the head
};
