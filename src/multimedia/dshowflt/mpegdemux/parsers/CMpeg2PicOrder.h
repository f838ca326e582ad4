#pragma once
#include "FrameOrder.h"

// The presentation order of MPEG-1/2 video pictures: temporal_reference in
// the picture header, counted from the group of pictures (or from the
// sequence header in front of an I picture), and the picture structure of
// the picture coding extension for field pictures.
class CMpeg2PicOrder
{
public:
    CMpeg2PicOrder();

    // The next picture restarts the order, as after a seek.
    void Restart();
    // One picture with the headers in front of it. FRAME_ORDER_KNOWN, or
    // FRAME_ORDER_UNKNOWN when it holds no whole picture header (or a field
    // picture's coding extension is cut). frameDuration: 90 kHz ticks of one
    // frame, 0 unknown.
    int Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out);

    // temporal_reference counts modulo this.
    static const LONG kReferenceModulo = 1024;

private:
    bool m_bStarted;         // a picture of the current epoch has been read
    LONG m_nBase;            // the anchor's reference, unwrapped
    LONG m_nLast;            // the previous picture's reference, unwrapped
    bool m_bFirstField;      // the previous picture was a first field
    LONG m_nFieldReference;  // its reference, unwrapped
};
