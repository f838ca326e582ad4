#pragma once
#include <windows.h>
#include "VXFMpgSource.h"

// The automation half of the MPEG demultiplexer: IDispatch and every member
// of IVXFMpgSource. None of them is served yet; each answers E_NOTIMPL here,
// in this one place, until the automation interface is built. IUnknown is
// left to the object that owns the demultiplexer's lifetime (the media
// source).
class CMpg2TSDmxAutomation : public IVXFMpgSource
{
public:
    // IDispatch.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                     UINT* puArgErr) override;

    // IVXFMpgSource.
    HRESULT STDMETHODCALLTYPE put_CallbackObj(IUnknown* newVal) override;
    HRESULT STDMETHODCALLTYPE get_CallbackObj(IUnknown** pCallback) override;
    HRESULT STDMETHODCALLTYPE put_CallInSameThread(VARIANT_BOOL newVal) override;
    HRESULT STDMETHODCALLTYPE get_CallInSameThread(VARIANT_BOOL* pbVal) override;
    HRESULT STDMETHODCALLTYPE GetKlvParser(LONG streamPID, IVXKlvParser** pVal) override;
    HRESULT STDMETHODCALLTYPE get_IsStreaming(VARIANT_BOOL* pVal) override;
    HRESULT STDMETHODCALLTYPE EventNotification(EventNotificationConstants lEventType, double Param1, double Param2) override;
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
    HRESULT STDMETHODCALLTYPE GetStreamInfo(LONG streamIndex, LONG* pStreamPID, LONG* pStreamType, VARIANT* pStreamDescriptor) override;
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

protected:
    CMpg2TSDmxAutomation() = default;
    virtual ~CMpg2TSDmxAutomation() = default;
};
