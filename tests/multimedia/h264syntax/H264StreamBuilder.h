/*
 * Turns structs of syntax element values into H.264 NAL units, bit by bit through a BitWriter.
 * Which fields a slice header holds, and how wide they are, depends on the Sps and Pps passed with
 * the Slice, so these must match the parameter sets the decoder was given or the header parses
 * wrongly. Values are written as given, with no range check here. The slice and parameter set
 * builders all finish through Nal, which closes the payload before escaping it.
 */
#pragma once
// Hand-built parameter sets and slice headers for the decoder tests, written
// with the syntax of the standard; slice data as the test writes it, or a
// few bytes that decoding without reconstruction does not read.
#include "BitWriter.h"
#include <cstdint>
#include <utility>
#include <vector>

namespace h264build {

struct Sps
{
    uint32_t profile = 77;
    uint32_t level = 30;
    bool constraintSet3 = false;
    uint32_t id = 0;
    uint32_t chromaFormat = 1;  // written for profiles 100 and above
    // The slice header writes frame_num in this many bits plus 4, so the default gives 4 bits and
    // frameNum 0 to 15.
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    // Plus 4 gives the width of pocLsb: the default 2 makes 6 bits, values 0 to 63.
    uint32_t log2MaxPocLsbMinus4 = 2;
    bool deltaPicOrderAlwaysZero = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    std::vector<int32_t> offsetForRefFrame;
    uint32_t numRefFrames = 1;
    bool gapsAllowed = false;
    // The defaults make a picture of 2 by 2 macroblocks, 32 by 32 luma samples. With frameMbsOnly
    // false a map unit spans two macroblock rows, so the same height value then means twice as
    // many rows.
    uint32_t widthInMbsMinus1 = 1;
    uint32_t heightInMapUnitsMinus1 = 1;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool crop = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool bitstreamRestriction = false;
    uint32_t numReorderFrames = 0;
    uint32_t maxDecFrameBuffering = 0;
};

struct Pps
{
    uint32_t id = 0;
    uint32_t spsId = 0;
    bool cabac = false;
    bool picOrderPresent = false;
    uint32_t numSliceGroupsMinus1 = 0;
    uint32_t mapType = 0;
    // Written for as many entries as the vector has, while the syntax expects numSliceGroupsMinus1
    // + 1 of them; the test must keep the two in step.
    std::vector<uint32_t> runLengthMinus1;
    // One pair per slice group except the last, which takes the map units left over. The loop runs
    // over topLeft, so bottomRight needs at least as many entries.
    std::vector<uint32_t> topLeft, bottomRight;
    bool changeDirection = false;
    uint32_t changeRateMinus1 = 0;
    uint32_t picSizeInMapUnitsMinus1 = 0;
    std::vector<uint32_t> sliceGroupId;
    uint32_t numRefIdxL0Minus1 = 0, numRefIdxL1Minus1 = 0;
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    int32_t initQpMinus26 = 0, initQsMinus26 = 0, chromaQpOffset = 0;
    bool deblockingControl = false;
    bool constrainedIntra = false;
    bool redundantPicCnt = false;
};

struct Mmco
{
    uint32_t op;
    uint32_t a;  // difference_of_pic_nums_minus1, long_term_pic_num or max_long_term_frame_idx_plus1
    uint32_t b;  // long_term_frame_idx
};

struct Slice
{
    bool idr = true;
    uint32_t nalRefIdc = 3;
    uint32_t firstMb = 0;
    uint32_t sliceType = 7;  // as written: 0-4, or 5-9
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    bool field = false, bottom = false;
    uint32_t idrPicId = 0;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t deltaPoc[2] = {0, 0};
    uint32_t redundantPicCnt = 0;
    bool directSpatial = true;
    bool overrideRefs = false;
    uint32_t numRefIdxMinus1[2] = {0, 0};
    // (modification_of_pic_nums_idc, value) per list, the ending 3 added.
    std::vector<std::pair<uint32_t, uint32_t>> reorder[2];
    uint32_t lumaLog2Denom = 0, chromaLog2Denom = 0;
    int32_t lumaWeight0 = 1, lumaOffset0 = 0;  // written for list-0 entry 0, flags elsewhere 0
    bool noOutputOfPriorPics = false, longTermReference = false;
    bool adaptive = false;
    std::vector<Mmco> mmco;  // the ending 0 added
    uint32_t cabacInitIdc = 0;
    int32_t qpDelta = 0;
    int32_t qsDelta = 0;
    uint32_t disableDeblocking = 0;
    int32_t alphaDiv2 = 0, betaDiv2 = 0;
    uint32_t sliceGroupChangeCycle = 0;
    uint32_t cycleBits = 0;  // bits of slice_group_change_cycle when written
};

inline std::vector<uint8_t> Nal(BitWriter& w)
{
    // The stop bit belongs to the payload, so it has to be in place before the escaping runs over
    // the bytes. This changes the writer, so call Nal once per writer, after the last field.
    w.Trailing();
    return w.Escaped();
}

inline std::vector<uint8_t> BuildSps(const Sps& s)
{
    BitWriter w;
    // nal_ref_idc 3 and NAL type 7: (3 << 5) | 7 = 0x67.
    w.U(8, 0x67);
    w.U(8, s.profile);
    w.U(3, 0);
    w.U(1, s.constraintSet3);
    w.U(4, 0);
    w.U(8, s.level);
    w.UE(s.id);
    if (s.profile >= 100) {
        w.UE(s.chromaFormat);
        // Both bit depths are 8 (written minus 8), with no transform bypass and no scaling
        // matrices.
        w.UE(0);
        w.UE(0);
        w.U(1, 0);
        w.U(1, 0);
    }
    w.UE(s.log2MaxFrameNumMinus4);
    w.UE(s.pocType);
    if (s.pocType == 0) {
        w.UE(s.log2MaxPocLsbMinus4);
    } else if (s.pocType == 1) {
        w.U(1, s.deltaPicOrderAlwaysZero);
        w.SE(s.offsetForNonRefPic);
        w.SE(s.offsetForTopToBottomField);
        w.UE((uint32_t)s.offsetForRefFrame.size());
        for (int32_t o : s.offsetForRefFrame)
            w.SE(o);
    }
    w.UE(s.numRefFrames);
    w.U(1, s.gapsAllowed);
    w.UE(s.widthInMbsMinus1);
    w.UE(s.heightInMapUnitsMinus1);
    w.U(1, s.frameMbsOnly);
    // Present only when field coding is possible; an extra bit here would shift every later field.
    if (!s.frameMbsOnly)
        w.U(1, s.mbaff);
    // The standard requires 1 when frameMbsOnly is false, and 1 is also legal for frame-only
    // streams, so it can stay fixed.
    w.U(1, 1);  // direct_8x8_inference_flag
    w.U(1, s.crop);
    if (s.crop) {
        w.UE(s.cropLeft);
        w.UE(s.cropRight);
        w.UE(s.cropTop);
        w.UE(s.cropBottom);
    }
    // One field drives two flags: this bit announces the VUI, and bitstream_restriction_flag
    // inside it is then 1, since the reorder and buffering counts are all the VUI is used for.
    w.U(1, s.bitstreamRestriction);
    if (s.bitstreamRestriction) {
        w.U(1, 0);  // aspect_ratio_info_present_flag
        w.U(1, 0);  // overscan_info_present_flag
        w.U(1, 0);  // video_signal_type_present_flag
        w.U(1, 0);  // chroma_loc_info_present_flag
        w.U(1, 0);  // timing_info_present_flag
        w.U(1, 0);  // nal_hrd_parameters_present_flag
        w.U(1, 0);  // vcl_hrd_parameters_present_flag
        w.U(1, 0);  // pic_struct_present_flag
        w.U(1, 1);  // bitstream_restriction_flag
        w.U(1, 1);
        w.UE(0);
        w.UE(0);
        w.UE(16);
        w.UE(16);
        w.UE(s.numReorderFrames);
        w.UE(s.maxDecFrameBuffering);
    }
    return Nal(w);
}

inline std::vector<uint8_t> BuildPps(const Pps& p)
{
    BitWriter w;
    w.U(8, 0x68);
    w.UE(p.id);
    w.UE(p.spsId);
    w.U(1, p.cabac);
    w.U(1, p.picOrderPresent);
    w.UE(p.numSliceGroupsMinus1);
    if (p.numSliceGroupsMinus1 > 0) {
        w.UE(p.mapType);
        if (p.mapType == 0) {
            for (uint32_t r : p.runLengthMinus1)
                w.UE(r);
        } else if (p.mapType == 2) {
            for (size_t i = 0; i < p.topLeft.size(); ++i) {
                w.UE(p.topLeft[i]);
                w.UE(p.bottomRight[i]);
            }
        } else if (p.mapType >= 3 && p.mapType <= 5) {
            w.U(1, p.changeDirection);
            w.UE(p.changeRateMinus1);
        } else if (p.mapType == 6) {
            w.UE(p.picSizeInMapUnitsMinus1);
            int bits = 0;
            // Ceil(log2(number of groups)): three groups give 1 < 3, 2 < 3, then 4, so each id
            // takes 2 bits.
            while ((1u << bits) < p.numSliceGroupsMinus1 + 1)
                ++bits;
            for (uint32_t id : p.sliceGroupId)
                w.U(bits, id);
        }
    }
    w.UE(p.numRefIdxL0Minus1);
    w.UE(p.numRefIdxL1Minus1);
    w.U(1, p.weightedPred);
    w.U(2, p.weightedBipred);
    w.SE(p.initQpMinus26);
    w.SE(p.initQsMinus26);
    w.SE(p.chromaQpOffset);
    w.U(1, p.deblockingControl);
    w.U(1, p.constrainedIntra);
    w.U(1, p.redundantPicCnt);
    return Nal(w);
}

inline void WriteReorder(BitWriter& w, const std::vector<std::pair<uint32_t, uint32_t>>& commands)
{
    // An empty list costs a single 0 bit and no ending 3; a parser reads commands only after a 1.
    w.U(1, commands.empty() ? 0 : 1);
    if (commands.empty())
        return;
    for (const auto& c : commands) {
        w.UE(c.first);
        if (c.first != 3)
            w.UE(c.second);
    }
    w.UE(3);
}

// The NAL header byte and the slice header.
inline void WriteSliceHeader(BitWriter& w, const Slice& s, const Sps& sps, const Pps& pps)
{
    // An IDR slice with nalRefIdc 3 gives 0x65, a non-IDR slice with nalRefIdc 0 gives 0x01.
    w.U(8, (s.nalRefIdc << 5) | (s.idr ? 5u : 1u));
    w.UE(s.firstMb);
    w.UE(s.sliceType);
    w.UE(s.ppsId);
    w.U((int)sps.log2MaxFrameNumMinus4 + 4, s.frameNum);
    if (!sps.frameMbsOnly) {
        w.U(1, s.field);
        if (s.field)
            w.U(1, s.bottom);
    }
    if (s.idr)
        w.UE(s.idrPicId);
    if (sps.pocType == 0) {
        w.U((int)sps.log2MaxPocLsbMinus4 + 4, s.pocLsb);
        // The bottom field's delta exists only for frames; a field picture carries its own order
        // count.
        if (pps.picOrderPresent && !s.field)
            w.SE(s.deltaPocBottom);
    }
    if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        w.SE(s.deltaPoc[0]);
        if (pps.picOrderPresent && !s.field)
            w.SE(s.deltaPoc[1]);
    }
    if (pps.redundantPicCnt)
        w.UE(s.redundantPicCnt);
    uint32_t type = s.sliceType % 5;
    if (type == 1)
        w.U(1, s.directSpatial);
    if (type == 0 || type == 1 || type == 3) {
        w.U(1, s.overrideRefs);
        if (s.overrideRefs) {
            w.UE(s.numRefIdxMinus1[0]);
            if (type == 1)
                w.UE(s.numRefIdxMinus1[1]);
        }
    }
    if (type != 2 && type != 4)
        WriteReorder(w, s.reorder[0]);
    if (type == 1)
        WriteReorder(w, s.reorder[1]);
    // Explicit weights only: weightedBipred 2 is implicit weighting, which the decoder derives
    // without a table in the header.
    if ((pps.weightedPred && (type == 0 || type == 3)) || (pps.weightedBipred == 1 && type == 1)) {
        w.UE(s.lumaLog2Denom);
        w.UE(s.chromaLog2Denom);
        uint32_t lists = type == 1 ? 2 : 1;
        for (uint32_t l = 0; l < lists; ++l) {
            // The table needs one entry per active reference, so the count follows the slice's
            // override when there is one and the Pps default otherwise.
            uint32_t n =
                (s.overrideRefs ? s.numRefIdxMinus1[l] : (l ? pps.numRefIdxL1Minus1 : pps.numRefIdxL0Minus1)) + 1;
            for (uint32_t i = 0; i < n; ++i) {
                bool first = l == 0 && i == 0;
                w.U(1, first);
                if (first) {
                    w.SE(s.lumaWeight0);
                    w.SE(s.lumaOffset0);
                }
                w.U(1, 0);
            }
        }
    }
    if (s.nalRefIdc) {
        if (s.idr) {
            w.U(1, s.noOutputOfPriorPics);
            w.U(1, s.longTermReference);
        } else {
            w.U(1, s.adaptive);
            if (s.adaptive) {
                // Op 3 with a = 0 and b = 1 writes 3, 0, 1. Op 5 takes no operand, and op 6 uses
                // only b.
                for (const Mmco& m : s.mmco) {
                    w.UE(m.op);
                    if (m.op == 1 || m.op == 3 || m.op == 2 || m.op == 4)
                        w.UE(m.a);
                    if (m.op == 3 || m.op == 6)
                        w.UE(m.b);
                }
                w.UE(0);
            }
        }
    }
    if (pps.cabac && type != 2 && type != 4)
        w.UE(s.cabacInitIdc);
    w.SE(s.qpDelta);
    if (type == 3 || type == 4) {
        if (type == 3)
            w.U(1, 0);
        w.SE(s.qsDelta);
    }
    if (pps.deblockingControl) {
        w.UE(s.disableDeblocking);
        // The value 1 switches the filter off, so no offsets follow it.
        if (s.disableDeblocking != 1) {
            w.SE(s.alphaDiv2);
            w.SE(s.betaDiv2);
        }
    }
    // The standard's width is Ceil(Log2(map units / change rate + 1)). It is not computed here, so
    // the test must set cycleBits: 4 map units at rate 1 need 3 bits.
    if (pps.numSliceGroupsMinus1 > 0 && pps.mapType >= 3 && pps.mapType <= 5)
        w.U((int)s.cycleBits, s.sliceGroupChangeCycle);
}

// A slice NAL unit whose data writeData writes after the header.
template <class WriteData>
std::vector<uint8_t> BuildSliceWith(const Slice& s, const Sps& sps, const Pps& pps, WriteData writeData)
{
    BitWriter w;
    WriteSliceHeader(w, s, sps, pps);
    // The data starts at whatever bit the header ended on; writeData must add any alignment it
    // needs itself.
    writeData(w);
    return Nal(w);
}

// A slice with a few bytes of slice data.
inline std::vector<uint8_t> BuildSlice(const Slice& s, const Sps& sps, const Pps& pps)
{
    return BuildSliceWith(s, sps, pps, [](BitWriter& w) {
        w.U(8, 0xA5);
        w.U(8, 0x5A);
    });
}

}  // namespace h264build
