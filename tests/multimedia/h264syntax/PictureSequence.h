#pragma once
// Runs a sequence of hand-built pictures (one slice each) through the
// decoder without reconstruction and reports their output.
#include "DecoderClient.h"
#include "H264StreamBuilder.h"
#include <vector>

struct PictureSpec
{
    bool idr = false;
    uint32_t sliceType = 0;  // P
    uint32_t nalRefIdc = 2;
    uint32_t frameNum = 0;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t deltaPoc0 = 0;
    uint32_t idrPicId = 0;
    bool field = false, bottom = false;
    std::vector<h264build::Mmco> mmco;
    bool noOutputOfPriorPics = false;
    bool longTermReference = false;
};

// An IDR I picture, a P reference picture, a B picture (not a reference
// unless nalRefIdc says so).
inline PictureSpec Idr(uint32_t lsb = 0, uint32_t idrPicId = 0)
{
    PictureSpec p;
    p.idr = true;
    p.sliceType = 7;
    p.nalRefIdc = 3;
    p.pocLsb = lsb;
    p.idrPicId = idrPicId;
    return p;
}

inline PictureSpec P(uint32_t frameNum, uint32_t lsb = 0, std::vector<h264build::Mmco> mmco = {})
{
    PictureSpec p;
    p.frameNum = frameNum;
    p.pocLsb = lsb;
    p.mmco = mmco;
    return p;
}

inline PictureSpec B(uint32_t frameNum, uint32_t lsb = 0, uint32_t nalRefIdc = 0)
{
    PictureSpec p = P(frameNum, lsb);
    p.sliceType = 1;
    p.nalRefIdc = nalRefIdc;
    return p;
}

inline h264build::Slice SliceOf(const PictureSpec& p)
{
    h264build::Slice s;
    s.idr = p.idr;
    s.sliceType = p.sliceType;
    s.nalRefIdc = p.nalRefIdc;
    s.frameNum = p.frameNum;
    s.pocLsb = p.pocLsb;
    s.deltaPocBottom = p.deltaPocBottom;
    s.deltaPoc[0] = p.deltaPoc0;
    s.idrPicId = p.idrPicId;
    s.field = p.field;
    s.bottom = p.bottom;
    s.adaptive = !p.mmco.empty();
    s.mmco = p.mmco;
    s.noOutputOfPriorPics = p.noOutputOfPriorPics;
    s.longTermReference = p.longTermReference;
    return s;
}

// Feeds the parameter sets and one slice per picture; the results of the
// slices go to sliceResults.
inline void RunPictures(DecoderClient& client, const h264build::Sps& sps, const h264build::Pps& pps,
                        const std::vector<PictureSpec>& pictures, std::vector<int32_t>* sliceResults = nullptr)
{
    client.FeedNal(h264build::BuildSps(sps));
    client.FeedNal(h264build::BuildPps(pps));
    for (const PictureSpec& p : pictures) {
        int32_t r = client.FeedNal(h264build::BuildSlice(SliceOf(p), sps, pps));
        if (sliceResults)
            sliceResults->push_back(r);
    }
}

inline std::vector<int32_t> OutputPocs(const DecoderClient& client)
{
    std::vector<int32_t> pocs;
    for (const DecoderClient::Frame& f : client.frames)
        pocs.push_back(f.poc);
    return pocs;
}

inline std::vector<int64_t> OutputOrder(const DecoderClient& client)
{
    std::vector<int64_t> order;
    for (const DecoderClient::Frame& f : client.frames)
        order.push_back(f.decodeIndex);
    return order;
}
