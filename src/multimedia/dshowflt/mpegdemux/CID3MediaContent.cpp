/*
 * Answers media-content properties from an ID3 tag. Each getter that is served keeps its field and
 * frame ids in a static entry and passes it to ReadField, which checks for shutdown, locks the pin
 * array and lets the tag store make the string. Reference counting and interface queries go to the
 * owner, so both share one lifetime.
 */
#include "CID3MediaContent.h"
#include "CID3TagParser.h"
#include "CMpg2TSDmx.h"
#include "SharedExclusiveGuard.h"
#include <mferror.h>

namespace {

// Slots left out of an initialiser are null, so {"TP1"} counts 1 and {"TCR", "WCP"} counts 2.
LONG CountIds(const char* const* ids)
{
    LONG n = 0;
    while (n < 2 && ids[n])
        ++n;
    return n;
}

}  // namespace

HRESULT CID3MediaContent::QueryInterface(REFIID riid, void** ppv)
{
    return m_pOwner->QueryInterface(riid, ppv);
}

ULONG CID3MediaContent::AddRef()
{
    return m_pOwner->AddRef();
}

ULONG CID3MediaContent::Release()
{
    return m_pOwner->Release();
}

HRESULT CID3MediaContent::GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

// GetTypeInfoCount reports 0, so no index is in range.
HRESULT CID3MediaContent::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (!ppTInfo)
        return E_POINTER;
    *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT CID3MediaContent::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::ReadField(BSTR* text, const FieldIds& field, BOOL bComment)
{
    if (!text)
        return E_POINTER;
    *text = nullptr;
    // The output is already null here, so a caller that frees it after a failure frees nothing.
    if (m_pOwner->IsShutDown())
        return MF_E_SHUTDOWN;
    // The downcast holds only while the owner is the automation half of a CMpg2TSDmx.
    CMpg2TSDmx* dmx = static_cast<CMpg2TSDmx*>(m_pOwner);
    // The pin, and with it the parser that holds the tag, stays while the
    // pin array is held.
    SharedExclusiveGuard guard(dmx->GetPinArrayLock(), FALSE);
    CID3TagParser* store = dmx->GetID3TagStore();
    if (!store)
        return E_NOTIMPL;
    const ID3FrameIdList ids22 = {CountIds(field.ids22), field.ids22};
    const ID3FrameIdList ids23 = {CountIds(field.ids23), field.ids23};
    if (bComment)
        return store->GetCommentFrameText(text, field.v1Field, &ids22, &ids23);
    return store->GetFrameText(text, field.v1Field, &ids22, &ids23);
}

HRESULT CID3MediaContent::get_AuthorName(BSTR* pbstrAuthorName)
{
    static const FieldIds kField = {2, {"TP1"}, {"TPE1"}};
    return ReadField(pbstrAuthorName, kField, FALSE);
}

HRESULT CID3MediaContent::get_Title(BSTR* pbstrTitle)
{
    static const FieldIds kField = {1, {"TT2"}, {"TIT2"}};
    return ReadField(pbstrTitle, kField, FALSE);
}

HRESULT CID3MediaContent::get_Rating(BSTR*)
{
    return E_NOTIMPL;
}

// Comment frames carry a language and a short description ahead of their text, so they are read by
// a method of their own.
HRESULT CID3MediaContent::get_Description(BSTR* pbstrDescription)
{
    static const FieldIds kField = {5, {"COM"}, {"COMM"}};
    return ReadField(pbstrDescription, kField, TRUE);
}

HRESULT CID3MediaContent::get_Copyright(BSTR* pbstrCopyright)
{
    // No ID3v1 field is used here; each tag version offers a text frame (TCOP) and a link frame
    // (WCOP).
    static const FieldIds kField = {0, {"TCR", "WCP"}, {"TCOP", "WCOP"}};
    return ReadField(pbstrCopyright, kField, FALSE);
}

HRESULT CID3MediaContent::get_BaseURL(BSTR* pbstrBaseURL)
{
    static const FieldIds kField = {0, {"WAR", "WPB"}, {"WOAR", "WPUB"}};
    return ReadField(pbstrBaseURL, kField, FALSE);
}

HRESULT CID3MediaContent::get_LogoURL(BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::get_LogoIconURL(BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::get_WatermarkURL(BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::get_MoreInfoURL(BSTR* pbstrMoreInfoURL)
{
    static const FieldIds kField = {0, {"WCM"}, {"WCOM"}};
    return ReadField(pbstrMoreInfoURL, kField, FALSE);
}

HRESULT CID3MediaContent::get_MoreInfoBannerImage(BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::get_MoreInfoBannerURL(BSTR*)
{
    return E_NOTIMPL;
}

HRESULT CID3MediaContent::get_MoreInfoText(BSTR* pbstrMoreInfoText)
{
    static const FieldIds kField = {0, {"TCO"}, {"TCON"}};
    return ReadField(pbstrMoreInfoText, kField, FALSE);
}
