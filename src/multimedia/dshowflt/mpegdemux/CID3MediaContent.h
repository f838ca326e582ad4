#pragma once
#include <windows.h>
#include <qnetwork.h>

class CMpg2TSDmxAutomation;

// IAMMediaContent over the ID3 tag of an MPEG audio file: a part of the
// demultiplexer's automation half, whose IUnknown it shares. Its getters
// answer E_NOTIMPL unless the input is an MPEG audio file whose first pin's
// parser holds an ID3 tag; then they read the tag's fields (the caller frees
// the string). Rating and the logo, watermark and banner getters answer
// E_NOTIMPL. IDispatch is not served: no type information, E_NOTIMPL for
// GetIDsOfNames and Invoke.
class CID3MediaContent : public IAMMediaContent
{
public:
    explicit CID3MediaContent(CMpg2TSDmxAutomation* owner) : m_pOwner(owner) {}

    // IUnknown: the owner's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IAMMediaContent.
    HRESULT STDMETHODCALLTYPE get_AuthorName(BSTR* pbstrAuthorName) override;
    HRESULT STDMETHODCALLTYPE get_Title(BSTR* pbstrTitle) override;
    HRESULT STDMETHODCALLTYPE get_Rating(BSTR* pbstrRating) override;
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* pbstrDescription) override;
    HRESULT STDMETHODCALLTYPE get_Copyright(BSTR* pbstrCopyright) override;
    HRESULT STDMETHODCALLTYPE get_BaseURL(BSTR* pbstrBaseURL) override;
    HRESULT STDMETHODCALLTYPE get_LogoURL(BSTR* pbstrLogoURL) override;
    HRESULT STDMETHODCALLTYPE get_LogoIconURL(BSTR* pbstrLogoURL) override;
    HRESULT STDMETHODCALLTYPE get_WatermarkURL(BSTR* pbstrWatermarkURL) override;
    HRESULT STDMETHODCALLTYPE get_MoreInfoURL(BSTR* pbstrMoreInfoURL) override;
    HRESULT STDMETHODCALLTYPE get_MoreInfoBannerImage(BSTR* pbstrMoreInfoBannerImage) override;
    HRESULT STDMETHODCALLTYPE get_MoreInfoBannerURL(BSTR* pbstrMoreInfoBannerURL) override;
    HRESULT STDMETHODCALLTYPE get_MoreInfoText(BSTR* pbstrMoreInfoText) override;

private:
    // One field: the ID3v1 field index (0: none), the ID3v2.2 and ID3v2.3
    // frame ids (at most two each, null-terminated lists).
    struct FieldIds
    {
        int v1Field;
        const char* ids22[3];
        const char* ids23[3];
    };
    HRESULT ReadField(BSTR* text, const FieldIds& field, BOOL bComment);

    CMpg2TSDmxAutomation* m_pOwner;

    CID3MediaContent(const CID3MediaContent&) = delete;
    CID3MediaContent& operator=(const CID3MediaContent&) = delete;
};
