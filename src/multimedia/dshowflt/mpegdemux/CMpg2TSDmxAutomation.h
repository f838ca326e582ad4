#pragma once
#include <windows.h>
#include "VXFMpgSource.h"
#include "CCritSec.h"
#include "CID3MediaContent.h"
#include "StreamPos.h"

class CMpg2TSDmx;

// The automation half of the MPEG demultiplexer: IDispatch and every member
// of IVXFMpgSource, and the ID3 tag of an MPEG audio file as IAMMediaContent
// (GetMediaContent). IUnknown is left to the object that owns the
// demultiplexer's lifetime (the media source); only CMpg2TSDmx derives from
// this class, and the members reach the demultiplexer through it.
//
// The members run on application threads, outside the media source's lock.
// Positions are reported from a snapshot that the open fills
// (SetPositionSnapshot) and RefreshPosition renews; the snapshot has its own
// lock, taken last and only for the copy.
//
// IDispatch goes through the type library VXFMpgSourcePLib 1.0. It is loaded
// once per object, in the library's own locale whatever locale the caller
// passes: from the registry (LoadRegTypeLib), else from the resources of the
// module that holds this code. Invoke answers a member's failure as
// DISP_E_EXCEPTION with the member's HRESULT in the EXCEPINFO's scode when
// the caller passes an EXCEPINFO, and as the member's HRESULT itself when it
// passes none.
//
// After MarkShutDown every member of IVXFMpgSource and IAMMediaContent
// answers MF_E_SHUTDOWN (after the E_POINTER test of a null output).
class CMpg2TSDmxAutomation : public IVXFMpgSource
{
public:
    // IDispatch.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IVXFMpgSource.
    HRESULT STDMETHODCALLTYPE put_CallbackObj(IUnknown* newVal) override;
    HRESULT STDMETHODCALLTYPE get_CallbackObj(IUnknown** pCallback) override;
    HRESULT STDMETHODCALLTYPE put_CallInSameThread(VARIANT_BOOL newVal) override;
    HRESULT STDMETHODCALLTYPE get_CallInSameThread(VARIANT_BOOL* pbVal) override;
    HRESULT STDMETHODCALLTYPE GetKlvParser(LONG streamPID, IVXKlvParser** pVal) override;
    HRESULT STDMETHODCALLTYPE get_IsStreaming(VARIANT_BOOL* pVal) override;
    HRESULT STDMETHODCALLTYPE EventNotification(EventNotificationConstants lEventType, double Param1,
                                                double Param2) override;
    HRESULT STDMETHODCALLTYPE put_Flags(LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_Flags(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE ConvertPTSToStreamPosition(double PTS, double* pStreamPosition) override;
    HRESULT STDMETHODCALLTYPE get_StreamPosition(double* pStreamPosition) override;
    HRESULT STDMETHODCALLTYPE RefreshPosition(LONG Flags) override;
    HRESULT STDMETHODCALLTYPE get_CurrentStreamPTS(double* pPTS) override;
    HRESULT STDMETHODCALLTYPE put_CurrentStreamPTS(double newVal) override;
    HRESULT STDMETHODCALLTYPE get_BaseStreamPTS(double* PTS) override;
    HRESULT STDMETHODCALLTYPE get_LastStreamPTS(double* PTS) override;
    HRESULT STDMETHODCALLTYPE get_FirstStreamPTS(double* PTS) override;
    HRESULT STDMETHODCALLTYPE get_StartStreamPTS(double* PTS) override;
    HRESULT STDMETHODCALLTYPE GetKlvSubkeyParser(VARIANT Key, IVXKlvParser** pVal) override;
    HRESULT STDMETHODCALLTYPE get_DurationCheckInterval(double* Interval) override;
    HRESULT STDMETHODCALLTYPE put_DurationCheckInterval(double newVal) override;
    HRESULT STDMETHODCALLTYPE ConvertPTSToFrame(double PTS, double* pFrame) override;
    HRESULT STDMETHODCALLTYPE ConvertFrameToPTS(double Frame, double* pPTS) override;
    HRESULT STDMETHODCALLTYPE get_StreamCount(LONG* pCount) override;
    HRESULT STDMETHODCALLTYPE GetStreamInfo(LONG streamIndex, LONG* pStreamPID, LONG* pStreamType,
                                            VARIANT* pStreamDescriptor) override;
    HRESULT STDMETHODCALLTYPE put_StreamFlags(LONG nStreamPID, LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_LastStreamOffset(double* pOffset) override;
    HRESULT STDMETHODCALLTYPE get_CurrentStreamOffset(double* pOffset) override;
    HRESULT STDMETHODCALLTYPE put_CurrentStreamOffset(double newVal) override;
    HRESULT STDMETHODCALLTYPE get_FirstStreamOffset(double* pOffset) override;
    HRESULT STDMETHODCALLTYPE get_BaseStreamOffset(double* pOffset) override;
    HRESULT STDMETHODCALLTYPE get_StartStreamOffset(double* pOffset) override;
    HRESULT STDMETHODCALLTYPE get_AutoLive(VARIANT_BOOL* pAutoLive) override;
    HRESULT STDMETHODCALLTYPE put_AutoLive(VARIANT_BOOL newVal) override;
    HRESULT STDMETHODCALLTYPE get_AutoLiveTolerance(double* pAutoLiveTolerance) override;
    HRESULT STDMETHODCALLTYPE put_AutoLiveTolerance(double newVal) override;
    HRESULT STDMETHODCALLTYPE get_FirstStreamTime(double* pTime) override;
    HRESULT STDMETHODCALLTYPE get_BaseStreamTime(double* pTime) override;
    HRESULT STDMETHODCALLTYPE get_CurrentStreamTime(double* pTime) override;
    HRESULT STDMETHODCALLTYPE put_CurrentStreamTime(double newVal) override;
    HRESULT STDMETHODCALLTYPE get_LastStreamTime(double* pTime) override;

    // The ID3 tag of an MPEG audio file. The media source does not hand it
    // out through QueryInterface; its IUnknown is this object's.
    IAMMediaContent* GetMediaContent() { return &m_MediaContent; }

    // The media source has shut down: from now on every member answers
    // MF_E_SHUTDOWN.
    void MarkShutDown();
    BOOL IsShutDown() const { return m_bShutDown != 0; }

    // The open's position snapshot: start and current := streamBase, base :=
    // base, first := first, last := last; the current time becomes 0 (stream
    // time 0 lies at the stream base). The other times keep their values
    // until RefreshPosition.
    void SetPositionSnapshot(const StreamPos& streamBase, const StreamPos& base, const StreamPos& first,
                             const StreamPos& last);

protected:
    CMpg2TSDmxAutomation();
    virtual ~CMpg2TSDmxAutomation();

    // The live-playback switches (AutoLive lock).
    CCritSec m_csAutoLive;
    BOOL m_bAutoLive;
    LONGLONG m_nAutoLiveTolerance;  // 90 kHz ticks

    // Cleared at construction and by the open; set by no operation.
    BOOL m_bIsStreaming;

private:
    // The position records of the snapshot, each {timestamp, offset}, and
    // the times (100 ns) of base, current, first and last.
    struct PositionSnapshot
    {
        StreamPos start, base, current, first, last;
        LONGLONG tBase, tCurrent, tFirst, tLast;
    };

    CMpg2TSDmx* Dmx();
    PositionSnapshot ReadSnapshot();
    // The IVXFMpgSource type information, loaded on first use.
    HRESULT GetSourceTypeInfo(ITypeInfo** ppInfo);
    // E_POINTER for a null out, MF_E_SHUTDOWN after shutdown, else S_OK.
    HRESULT CheckCall(const void* out);

    CCritSec m_csSnapshot;
    PositionSnapshot m_Snapshot;

    CCritSec m_csTypeInfo;
    ITypeInfo* m_pTypeInfo;  // one reference, or null until loaded

    CCritSec m_csCallback;  // guards the callback fields
    BOOL m_bCallInSameThread;

    volatile LONG m_bShutDown;
    CID3MediaContent m_MediaContent;

    CMpg2TSDmxAutomation(const CMpg2TSDmxAutomation&) = delete;
    CMpg2TSDmxAutomation& operator=(const CMpg2TSDmxAutomation&) = delete;
};
