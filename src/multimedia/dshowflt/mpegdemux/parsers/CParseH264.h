#pragma once
#include "CBaseParse.h"
#include "CH264PicOrder.h"
#include "CMiniParserH264.h"
#include "H264BitReader.h"

// The parser of H.264 video (kind VIDEO_H264): Annex B byte streams, or NAL
// units with big-endian length prefixes after an avcC record. It finds the
// first parameter sets and slice, reads the sequence parameter set into
// VideoStreamInfo, builds the "h264" (or "avc1") type, resynchronises after a
// reset or a discontinuity and splits the delivered bytes into access units
// to measure their durations.
class CParseH264 : public CBaseParse
{
public:
    explicit CParseH264(IParserHost* pin);
    ~CParseH264() override;

    int Parse(BYTE** data, LONG* length, LONG* substream) override;
    int ParseSequenceHeader(VideoStreamInfo* info, const BYTE* data, LONG length) override;
    // The first unit of type 7, 5 or 1: 1 for 7 and 5, the slice class for 1,
    // -1 without one.
    int IsKeyFrame(const BYTE* begin, const BYTE* end) override;
    // As IsKeyFrame with types 5 and 1 only.
    int IsKeyPicture(const BYTE* begin, const BYTE* end) override;
    int SetVideoInfo(const VideoStreamInfo* info, const BYTE* header, LONG length) override;
    // Index 2 (Q264, or "h264" for an "avc1" or Q264 native type) and 3 (its
    // FORMAT_VideoInfo form) exist in start-code mode only.
    HRESULT GetMediaType(const MediaType* native, int index, MediaType* out) override;
    HRESULT CheckMediaType(const MediaType* native, const MediaType* proposed) override;
    // Start-code mode: "H264" with the sequence and picture parameter sets
    // as its sequence header, profile_idc and level_idc as profile and level.
    // Length mode: the base's.
    HRESULT GetDecoderMediaType(const MediaType* native, MediaType* out) override;
    int CheckSyncPoint(const BYTE* data, LONG length) override;
    // Reads an avcC record (objectTypeIndication 0x21): S_OK, 2 or a failure.
    HRESULT SetFormatData(const ESEntry* entry) override;
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override;
    int MeasureNextFrame(const BYTE* data, LONG length, LONG* size, LONG* duration, BOOL* key) override;
    BOOL SplitsFrames() const override { return TRUE; }
    int GetDuration(LONGLONG* duration, const BYTE* data, LONG length, LONG substream) override;
    // The picture order count of the unit's first slice, with the parameter
    // sets read from the units so far (or, before any, from the header).
    int GetFrameOrder(const BYTE* frame, LONG size, FrameOrder* out) override;
    // The base's reset; the presentation order restarts with the next unit.
    HRESULT Reset(int kind) override;

    // Reads m_nNalLengthSize bytes big-endian into m_nNalLength: 0, or 2 when
    // fewer are left.
    int ReadNalLength(const BYTE* data, LONG length);
    // The first unit in [*position, end) whose (header AND 0x1F) is t1, t2 or
    // t3: *position moves to its header byte, the result is that byte; -1.
    int FindNalUnitOfType(const BYTE** position, const BYTE* end, int t1, int t2, int t3);
    // From *position (a start code search position, or a length prefix): 1
    // with *position on the header byte of the first unit that starts an
    // access unit (a first slice; parameter sets when withParameterSets), or
    // 0. *next receives where the search goes on after that unit.
    int FindAccessUnitEnd(const BYTE** position, const BYTE* end, bool withParameterSets, const BYTE** next);

    BOOL IsStartCodeMode() const { return m_bStartCodes; }
    LONG NalPrefixSize() const { return m_bStartCodes ? 3 : m_nNalLengthSize; }

    // Bytes kept from a parameter-set candidate while the slice that ends it
    // is missing; beyond them the candidate is dropped.
    static const LONG kMaxHeaderCandidate = 1 << 20;

private:
    struct ParameterSet
    {
        LONG length;
        BYTE* bytes;
    };

    int ParseSearch(BYTE** data, LONG* length) override;
    int ParseAfterReset(BYTE** data, LONG* length) override;
    int ParseAfterDiscontinuity(BYTE** data, LONG* length) override;
    // After an avcC record the search state begins with ParseAvcCFirst.
    int ParseSearchEntered(BYTE** data, LONG* length) override;
    int ParseAvcCFirst(BYTE** data, LONG* length);
    // The next unit from *p: its header byte and where the walk goes on, or
    // null (start codes: none found; lengths: the prefix or the unit runs past
    // end).
    const BYTE* NextUnit(const BYTE** p, const BYTE* end);
    int BuildH264FormatBlock(MediaType* type, const BYTE* header, LONG length);
    static HRESULT ReadParameterSetList(const BYTE** p, const BYTE* end, LONG count, ParameterSet** list);
    static HRESULT AppendStartCodeNal(CBuffer* out, const BYTE* bytes, LONG length);
    void FreeParameterSets();

    H264BitReader m_sliceReader;
    LONG m_nAvcConfigVersion;
    LONG m_nAvcProfileCompat;
    LONG m_nAvcProfile;
    LONG m_nAvcLevel;
    LONG m_nNalLengthSize;
    LONG m_nSpsCount;
    ParameterSet* m_pSpsList;
    LONG m_nPpsCount;
    ParameterSet* m_pPpsList;
    BOOL m_bFromAvcC;
    BOOL m_bAvcCPending;
    BOOL m_bStartCodes;
    DWORD m_nNalLength;
    CMiniParserH264 m_miniParser;
    CH264PicOrder m_order;
};
