#pragma once
#include <windows.h>

// What a sequence-header reader learns about a video stream. Readers
// zero-fill the record before filling it.
struct VideoStreamInfo
{
    LONG m_nWidth;  // after cropping where the coding crops
    LONG m_nHeight;
    double m_dFrameRate;  // frames per second
    LONG m_nLumaBitDepth;
    LONG m_nChromaBitDepth;
    LONG m_bHasSampleAspect;  // the next two fields hold the sample aspect ratio
    LONG m_nSampleAspectX;
    LONG m_nSampleAspectY;
    LONG m_bHasDisplayAspect;  // the next two fields hold the display aspect ratio
    LONG m_nDisplayAspectX;
    LONG m_nDisplayAspectY;
    DWORD m_nBitRate;  // bits per second
    LONG m_bInterlaced;
    LONG m_bMpeg2Syntax;      // MPEG-1/2 video: an extension follows the sequence header
    LONG m_bHasProfileLevel;  // the next two fields are valid
    LONG m_nProfile;
    LONG m_nLevel;
};

// Frame durations of a frame rate: 90 kHz ticks (32-bit) and 100-ns units,
// truncated; 0 for a rate that is not a positive number or whose duration
// does not fit.
inline LONG FrameDuration90k(double frameRate)
{
    if (!(frameRate > 0.0))
        return 0;
    double d = 90000.0 / frameRate;
    return d < 2147483648.0 ? (LONG)d : 0;
}

inline LONGLONG FrameDuration100ns(double frameRate)
{
    if (!(frameRate > 0.0))
        return 0;
    double d = 10000000.0 / frameRate;
    return d < 9223372036854775808.0 ? (LONGLONG)d : 0;
}
