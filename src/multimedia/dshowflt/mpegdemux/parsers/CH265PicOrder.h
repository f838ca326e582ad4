#pragma once
#include "FrameOrder.h"

struct HevcSpsStore;
struct HevcPpsStore;

// The presentation order of H.265 access units: PicOrderCntVal of each
// picture of the base layer, from slice_pic_order_cnt_lsb of its first slice
// segment and the count of the previous picture of temporal sub-layer 0 that
// is neither a leading nor a sub-layer non-reference picture. The sequence
// and picture parameter sets (the last of each read) come from the units.
class CH265PicOrder
{
public:
    CH265PicOrder();
    ~CH265PicOrder();

    // The next picture restarts the order, as after a seek; parameter sets
    // stay.
    void Restart();
    // Reads the sequence and picture parameter sets among the units of data
    // (start codes).
    void ReadParameterSets(const BYTE* data, LONG length);
    // One access unit; parameter sets after its first slice segment are read
    // for the pictures that follow. FRAME_ORDER_KNOWN, or FRAME_ORDER_UNKNOWN
    // when it holds no slice segment of the base layer whose header and
    // parameter sets read.
    // frameDuration: 90 kHz ticks of one picture, 0 unknown.
    int Read(const BYTE* frame, LONG size, LONGLONG frameDuration, FrameOrder* out);
    bool HasParameterSets() const { return m_bSpsValid && m_bPpsValid; }

private:
    // unit: the 2-byte NAL unit header; the reader runs to end.
    void ReadSps(const BYTE* unit, const BYTE* end);
    void ReadPps(const BYTE* unit, const BYTE* end);
    // The count of the picture whose first slice segment is at unit; false
    // when its header does not read.
    bool ReadPicture(const BYTE* unit, const BYTE* end, LONGLONG frameDuration, FrameOrder* out);

    HevcSpsStore* m_pSps;  // allocated when the first one is read
    HevcPpsStore* m_pPps;
    bool m_bSpsValid;
    bool m_bPpsValid;
    bool m_bStarted;        // a picture of the current epoch has been read
    bool m_bEndOfSequence;  // an end of sequence came after the last picture
    LONGLONG m_nPrevLsb;    // of the previous picture of sub-layer 0
    LONGLONG m_nPrevMsb;
    LONGLONG m_nAnchor;
};
