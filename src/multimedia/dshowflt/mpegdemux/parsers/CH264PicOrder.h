#pragma once
#include "CBuffer.h"
#include "FrameOrder.h"
#include <cstdint>

struct H264_SPS;

// The presentation order of H.264 access units: the picture order count of
// each picture (types 0, 1 and 2), computed from its first slice header with
// the sequence parameter sets (read by the H.264 syntax library) and the few
// picture parameter set fields that the slice header up to
// dec_ref_pic_marking needs. Units are Annex B (start codes) or NAL units
// with big-endian length prefixes.
class CH264PicOrder
{
public:
    CH264PicOrder();
    ~CH264PicOrder();

    // The next unit restarts the order, as after a seek; parameter sets stay.
    void Restart();
    // Reads the parameter sets among the units of data into the tables.
    // lengthSize: bytes of each length prefix, 0 for start codes.
    void ReadParameterSets(const BYTE* data, LONG length, LONG lengthSize);
    // One access unit: the parameter sets in front of its first slice, that
    // slice, then any parameter sets after it (for the pictures that follow).
    // FRAME_ORDER_KNOWN, or FRAME_ORDER_UNKNOWN when it holds no slice of a
    // picture (types 1, 2 and 5) whose header and parameter sets read.
    // frameDuration: 90 kHz ticks of one frame, 0 unknown.
    int Read(const BYTE* frame, LONG size, LONG lengthSize, LONGLONG frameDuration, FrameOrder* out);
    // A sequence and a picture parameter set have been read.
    bool HasParameterSets() const { return m_bHaveSps && m_bHavePps; }

    // NAL unit types.
    enum
    {
        NalSlice = 1,
        NalSliceA = 2,  // data partition A: the slice header, then the partition's data
        NalIdrSlice = 5,
        NalSps = 7,
        NalPps = 8,
    };
    static const int kMaxSps = 32;
    static const int kMaxPps = 256;
    // Bytes of a slice NAL unit read for its header: enough for the longest
    // reordering and weight tables of real streams.
    static const LONG kSliceHeaderBytes = 2048;

private:
    // What the slice header says about the picture.
    struct SliceHeader
    {
        int32_t nalType;
        int32_t nalRefIdc;
        uint32_t ppsId;
        uint32_t frameNum;
        bool field;
        bool bottomField;
        uint32_t pocLsb;
        int32_t deltaPocBottom;
        int32_t deltaPoc[2];
        bool mmco5;
    };
    // The picture parameter set fields the slice header depends on.
    struct Pps
    {
        bool valid;
        uint8_t spsId;
        bool bottomFieldPicOrderInFramePresent;
        bool redundantPicCntPresent;
        bool weightedPred;
        uint8_t weightedBipredIdc;
        uint8_t numRefIdxL0DefaultMinus1;
        uint8_t numRefIdxL1DefaultMinus1;
    };
    // Picture order counts of a picture.
    struct Poc
    {
        LONGLONG msb;  // type 0
        LONGLONG top;
        LONGLONG bottom;
        LONGLONG frameNumOffset;
    };

    // payload: the unit after its header byte, emulation bytes still in it;
    // at most maxBytes are taken. false when nothing is left.
    bool LoadRbsp(const BYTE* payload, LONG length, LONG maxBytes);
    void ReadSps(const BYTE* payload, LONG length);
    void ReadPps(const BYTE* payload, LONG length);
    // false when the fields up to the picture order count do not read; the
    // marking after them (memory_management_control_operation 5) is taken as
    // absent when it does not read.
    bool ReadSliceHeader(const BYTE* unit, LONG length, SliceHeader* slice);
    void ComputePoc(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const;
    void ComputePocType0(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const;
    void ComputePocType1(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const;
    void ComputePocType2(const H264_SPS* sps, const SliceHeader& slice, Poc* poc) const;
    // The order of the picture whose first slice is unit.
    int ReadPicture(const BYTE* unit, LONG length, LONGLONG frameDuration, FrameOrder* out);
    // PicOrderCnt of the picture: a frame's smaller count, a field's own.
    static LONGLONG PictureCount(const SliceHeader& slice, const Poc& poc);
    // Keeps what the next picture's count is derived from.
    void Remember(const H264_SPS* sps, const SliceHeader& slice, const Poc& poc);

    H264_SPS* m_pSps[kMaxSps];
    Pps m_pps[kMaxPps];
    bool m_bHaveSps;
    bool m_bHavePps;
    CBuffer m_rbsp;

    // Order state.
    bool m_bStarted;         // a picture of the current epoch has been read
    LONGLONG m_nAnchor;      // picture order count of the epoch's anchor
    LONGLONG m_nPrevPocMsb;  // type 0: of the previous reference picture
    LONGLONG m_nPrevPocLsb;
    LONGLONG m_nPrevFrameNumOffset;  // types 1 and 2: of the previous picture
    uint32_t m_nPrevFrameNum;
};
