#pragma once
#include "FrameOrder.h"

// Code bytes of MPEG-4 Part 2 video start codes.
enum Mpeg4VideoCode
{
    MPEG4_VOL_FIRST_CODE = 0x20,  // video_object_layer_start_code 0x20 .. 0x2F
    MPEG4_VOL_LAST_CODE = 0x2F,
    MPEG4_GOV_CODE = 0xB3,
    MPEG4_VOP_CODE = 0xB6,
};

inline bool IsMpeg4VolCode(BYTE code)
{
    return code >= MPEG4_VOL_FIRST_CODE && code <= MPEG4_VOL_LAST_CODE;
}

// The time fields of a video object layer that VOP headers depend on.
struct Mpeg4VolTiming
{
    DWORD resolution;    // vop_time_increment_resolution; 0 unknown
    LONG incrementBits;  // bits of vop_time_increment
};

// The presentation order of MPEG-4 Part 2 VOPs: the VOP time of each, from
// modulo_time_base and vop_time_increment with the layer's resolution and
// the group of VOPs' time_code. I-, P- and S-VOPs count their seconds from
// the reference VOP (or group of VOPs) before them in decode order, B-VOPs
// from the reference VOP before that one.
class CMpeg4VopOrder
{
public:
    CMpeg4VopOrder();

    // The next VOP restarts the order, as after a seek; the layer's timing
    // stays. Once a VOP has been read, the seconds of the VOPs after a
    // restart are taken as unknown until a group of VOPs: its time code is
    // then moved by whole seconds to follow the reference VOP before it
    // within a second.
    void Restart();
    // Reads the timing of the VOL headers among the start codes of data.
    void ReadHeaders(const BYTE* data, LONG length);
    // One VOP with the headers in front of it. FRAME_ORDER_KNOWN, or
    // FRAME_ORDER_UNKNOWN without a layer's timing or a whole VOP time.
    // frameDuration: 90 kHz ticks of one frame, 0 unknown.
    int Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out);
    bool HasTiming() const { return m_timing.resolution != 0; }

    // vop_coding_type.
    enum
    {
        VopI = 0,
        VopP = 1,
        VopB = 2,
        VopS = 3,
    };

private:
    // The VOP header from its code byte: false when cut or damaged.
    bool ReadVopTime(const BYTE* code, LONG left, DWORD* type, DWORD* seconds, DWORD* increment) const;
    static bool ReadTimeCode(const BYTE* code, LONG left, LONGLONG* seconds);

    Mpeg4VolTiming m_timing;
    bool m_bAnyVop;         // a VOP has been read since construction
    bool m_bStarted;        // a VOP of the current epoch has been read
    bool m_bAligned;        // time codes of groups of VOPs apply as they are, less m_nShift
    bool m_bHaveReference;  // a reference VOP of the epoch has been read
    bool m_bTimeCodePending;
    LONGLONG m_nTimeCode;       // seconds of the last group of VOPs
    LONGLONG m_nShift;          // seconds taken off time codes
    LONGLONG m_nBase;           // seconds of the last reference VOP
    LONGLONG m_nLastBase;       // seconds of the reference VOP before it
    LONGLONG m_nLastReference;  // ticks of the last reference VOP
    LONGLONG m_nAnchor;         // ticks of the epoch's anchor
};
