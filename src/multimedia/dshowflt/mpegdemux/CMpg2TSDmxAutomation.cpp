#include "CMpg2TSDmxAutomation.h"

HRESULT CMpg2TSDmxAutomation::GetTypeInfoCount(UINT*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetTypeInfo(UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_CallbackObj(IUnknown*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CallbackObj(IUnknown**)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_CallInSameThread(VARIANT_BOOL)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CallInSameThread(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetKlvParser(LONG, IVXKlvParser**)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_IsStreaming(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::EventNotification(EventNotificationConstants, double, double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_Flags(LONG)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_Flags(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::ConvertPTSToStreamPosition(double, double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_StreamPosition(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::RefreshPosition(LONG)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CurrentStreamPTS(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamPTS(double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_BaseStreamPTS(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_LastStreamPTS(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamPTS(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_StartStreamPTS(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetKlvSubkeyParser(VARIANT, IVXKlvParser**)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_DurationCheckInterval(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_DurationCheckInterval(double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::ConvertPTSToFrame(double, double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::ConvertFrameToPTS(double, double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_StreamCount(LONG*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::GetStreamInfo(LONG, LONG*, LONG*, VARIANT*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_StreamFlags(LONG, LONG)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_LastStreamOffset(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CurrentStreamOffset(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamOffset(double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamOffset(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_BaseStreamOffset(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_StartStreamOffset(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_AutoLive(VARIANT_BOOL*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_AutoLive(VARIANT_BOOL)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_AutoLiveTolerance(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_AutoLiveTolerance(double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_FirstStreamTime(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_BaseStreamTime(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_CurrentStreamTime(double*)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::put_CurrentStreamTime(double)
{
    return E_NOTIMPL;
}

HRESULT CMpg2TSDmxAutomation::get_LastStreamTime(double*)
{
    return E_NOTIMPL;
}
