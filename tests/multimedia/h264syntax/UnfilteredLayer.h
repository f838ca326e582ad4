#pragma once
// The decoder's own macroblock layer with its deblocking filter left out: the
// pictures as reconstructed, before filtering.
#include "H264MacroblockLayer.h"

class UnfilteredLayer : public IH264MacroblockLayer
{
public:
    explicit UnfilteredLayer(IH264MacroblockLayer* own) : m_pOwn(own) {}
    int32_t DecodeSliceData(H264_DECODER* d) override { return m_pOwn->DecodeSliceData(d); }
    void DeblockPicture(H264_DECODER*) override {}

private:
    IH264MacroblockLayer* m_pOwn;
};
