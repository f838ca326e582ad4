#pragma once
#include <windows.h>

// Where one access unit, taken in decode order, stands in presentation order,
// as the video parsers read it from the stream itself (GetFrameOrder).
//
// Presentation order runs in epochs. An epoch begins at a restart unit and
// holds it and every unit after it in decode order up to the next restart.
// Each unit of an epoch is presented nOffset ticks after the epoch's anchor:
//   MPEG-1/2 video  anchor: the first picture of the group of pictures in
//                   presentation order (temporal_reference 0); nOffset is
//                   temporal_reference x the frame duration (a second field
//                   half a frame later). Restarts at a group of pictures
//                   header, and at a sequence header in front of an I picture.
//   H.264           anchor: the restart picture; nOffset is the picture order
//                   count difference x half the frame duration (a frame
//                   counts 2, a field 1). Restarts at an IDR picture and at a
//                   picture with memory_management_control_operation 5.
//   H.265           anchor: the restart picture; nOffset is the picture order
//                   count difference x the frame duration (or the VUI's ticks
//                   per count step). Restarts at an IRAP picture that resets
//                   the count (IDR, BLA, a CRA after an end of sequence).
//   MPEG-4 Part 2   anchor: the restart VOP; nOffset is the VOP time
//                   (modulo_time_base, vop_time_increment / resolution)
//                   difference in ticks. Restarts when the VOP time of an I-,
//                   P- or S-VOP runs back.
// The first unit whose order is known after the parser was made or Reset
// restarts as well; its anchor is the unit itself (MPEG-1/2: temporal
// reference 0 when a group of pictures or sequence header comes with it).
// Pictures shown before the restart picture (leading pictures of an open
// group of pictures, H.265 RASL and RADL pictures) have negative offsets.
//
// Consecutive epochs follow one another without gap or overlap: an epoch's
// anchor is presented right after the units of the epoch before it, at that
// epoch's anchor plus the sum of its units' nFrameDuration. (Leading
// pictures of an H.265 IDR or BLA picture in mid-stream, shown before it and
// after the epoch before, break this: counted from the restart picture, they
// fall on the times of that epoch's last pictures.)
//
// What the pin does with it (CFrameOrderClock does it), per stream, in 90 kHz
// ticks: it keeps epochStart (the presentation time of the epoch's anchor,
// or unset) and epochLength. Before the first unit and after each reset of
// the parser, epochLength is 0, and epochStart is the start time (of the
// stream, or of the position sought) on the elementary road and unset on the
// program-stream road. Then for each access unit in decode order, where "its
// PTS" is the PES PTS of the packet in which it is the first unit to begin
// (continuous: a 33-bit wrap taken out first):
//   1. bRestart: epochStart += epochLength when set; epochLength = 0.
//   2. With its PTS: the unit's time is its PTS; when bKnown, epochStart =
//      PTS - nOffset.
//      Without, bKnown and epochStart set: the unit's time is epochStart +
//      nOffset.
//      Otherwise the unit gets no time; on the elementary road the first unit
//      after a reset has the start time all the same.
//   3. epochLength += nFrameDuration.
// So in a program stream a unit without a PTS is timed from the nearest
// earlier unit of its epoch that has one, refPTS + (nOffset - refOffset), and
// an elementary stream from its start; times never follow decode order where
// presentation order differs from it.
struct FrameOrder
{
    BOOL bKnown;              // the unit's place in presentation order was read
    BOOL bRestart;            // an epoch begins with this unit (only with bKnown)
    LONGLONG nOffset;         // ticks from the epoch's anchor to this unit; 0 unless bKnown
    LONGLONG nFrameDuration;  // ticks the unit is presented for: a frame, half of one for a field picture; 0 unknown
};

// Results of GetFrameOrder.
enum FrameOrderResult
{
    FRAME_ORDER_KNOWN = 0,    // bKnown is TRUE
    FRAME_ORDER_UNKNOWN = 2,  // bKnown is FALSE; nFrameDuration may still be set
};

// The record of a unit whose order is unknown.
inline void SetFrameOrderUnknown(FrameOrder* out, LONGLONG frameDuration)
{
    out->bKnown = FALSE;
    out->bRestart = FALSE;
    out->nOffset = 0;
    out->nFrameDuration = frameDuration;
}

// What every reader does first: E_POINTER without out; otherwise *out is
// marked unknown, and the result is FRAME_ORDER_UNKNOWN without bytes, S_OK
// when there are bytes to read.
inline int BeginFrameOrder(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out)
{
    if (!out)
        return E_POINTER;
    SetFrameOrderUnknown(out, frameDuration);
    if (!frame || size <= 0)
        return FRAME_ORDER_UNKNOWN;
    return S_OK;
}

// The record of a known unit.
inline void SetFrameOrderKnown(FrameOrder* out, BOOL restart, LONGLONG offset, LONGLONG frameDuration)
{
    out->bKnown = TRUE;
    out->bRestart = restart;
    out->nOffset = offset;
    out->nFrameDuration = frameDuration;
}

// The most significant part of a picture order count whose least significant
// part (modulo maxLsb) is lsb, from those of the previous picture that the
// count is derived from (H.264 picture order count type 0, H.265): the count
// moves by less than half of maxLsb.
inline LONGLONG PicOrderCntMsb(LONGLONG prevMsb, LONGLONG prevLsb, LONGLONG lsb, LONGLONG maxLsb)
{
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
        return prevMsb + maxLsb;
    if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
        return prevMsb - maxLsb;
    return prevMsb;
}
