#pragma once
#include "CBuffer.h"
#include "MediaType.h"
#include "VideoStreamInfo.h"

// The small reader of the parameter sets of an H.264 or H.265 stream (the
// kinds derive from it, with a carry buffer as their second base). Feed
// results: 0 parameter sets read, 1 none yet (or already read), 7 a parameter
// set is cut off by the end of the data, or a failure.
class CMiniParser
{
public:
    enum
    {
        StateSearching = 0,
        StateRead = 1,
        StateCutOff = 2,
    };

    CMiniParser();
    virtual ~CMiniParser();

    virtual int Feed(const BYTE* data, LONG length) = 0;
    virtual HRESULT GetMediaType(MediaType* mt) = 0;

    int GetState() const { return m_nState; }
    const VideoStreamInfo& GetStreamInfo() const { return m_streamInfo; }

protected:
    // The parameter-set reader of a coding: 0 read, 7 cut off, anything else
    // not a parameter set. data starts at a start code prefix.
    typedef int (*PfnReadParameterSets)(void* context, VideoStreamInfo* info, const BYTE* data, LONG length);

    struct FeedRules
    {
        // nal_unit_type of a unit from its first header byte.
        BYTE nTypeShift;
        BYTE nTypeMask;
        BYTE nStartType;  // the unit that starts the parameter sets
        int nUnitsAfter;  // units kept after it (H.264 1, H.265 2)
    };

    // The Feed of both kinds: carry holds the last bytes of data that held no
    // start code.
    int FeedUnits(CBuffer* carry, const BYTE* data, LONG length, const FeedRules& rules, PfnReadParameterSets read,
                  void* context);
    // "vids", the FOURCC subtype, fixed-size samples, FORMAT_VideoInfo: a
    // VIDEOINFOHEADER from the stream info followed by the parameter-set
    // bytes, biCompression the FOURCC.
    HRESULT BuildMediaType(MediaType* mt, DWORD fourcc);

    int m_nState;
    VideoStreamInfo m_streamInfo;
    LONGLONG m_rtFrameDuration;
    CBuffer m_parameterSets;

private:
    int ReadFrom(const BYTE* data, LONG length, const FeedRules& rules, PfnReadParameterSets read, void* context,
                 bool* found);

    CMiniParser(const CMiniParser&) = delete;
    CMiniParser& operator=(const CMiniParser&) = delete;
};
