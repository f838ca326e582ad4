#pragma once
#include <windows.h>
#include <strmif.h>
#include <oleauto.h>

// Helpers that look at a media graph's filters and pins. They release what
// they take and return the failing call's HRESULT.

// This system's own naming interface: a component that has it names itself.
struct IMediaComponentName : public IUnknown
{
    // The name into out (size characters, terminated).
    virtual HRESULT STDMETHODCALLTYPE GetComponentName(WCHAR* out, int size) = 0;
};
extern "C" const IID IID_IMediaComponentName;
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IMediaComponentName, 0x6E0B4F3A, 0x2C7D, 0x4B1E, 0x9A, 0x55, 0x3D, 0x81, 0xC2, 0xF0, 0x6E, 0x47)
#endif

// The friendly name FindFilterByName looks for, and the two class ids
// FindFilterByClassIds looks for: the media helpers' companion filters.
extern const WCHAR HELPER_FILTER_NAME[];
extern const CLSID CLSID_HelperFilterA;
extern const CLSID CLSID_HelperFilterB;

// The graph's filter of that friendly name (one reference for the caller);
// the graph's own result (VFW_E_NOT_FOUND when there is none).
HRESULT FindFilterByName(IFilterGraph* graph, IBaseFilter** filter, const WCHAR* name = HELPER_FILTER_NAME);
// The first filter of the graph whose class id is one of the two; S_FALSE and
// null when there is none.
HRESULT FindFilterByClassIds(IFilterGraph* graph, IBaseFilter** filter, REFCLSID first = CLSID_HelperFilterA,
                             REFCLSID second = CLSID_HelperFilterB);

// The class id of the filter that owns a pin.
HRESULT FilterClassIdOfPin(IPin* pin, CLSID* clsid);
// TRUE when the filter that owns a pin is one of the platform's video
// renderers (video renderer, video mixing renderers 7 and 9, overlay mixer,
// enhanced video renderer), by its class id.
BOOL RendererKindOfFilter(IPin* pin);
// TRUE when the pin enumerates a media type of that major type.
BOOL PinOffersMajorType(IPin* pin, REFGUID majorType);
// TRUE when the pin's filter has exactly that name.
BOOL PinFilterHasName(IPin* pin, const WCHAR* name);

// Walks upstream from a filter's input pins to the first connection whose
// media type has the major type (MEDIATYPE_Video or MEDIATYPE_Audio): its
// media type goes to *type when set (free it with FreeMediaType) and its frame
// time (FrameTimeOfMediaType) to *frameTime and the rate to *frameRate when
// set. S_FALSE when no such connection is upstream.
HRESULT ConnectedVideoFrameRate(IBaseFilter* filter, REFGUID majorType, AM_MEDIA_TYPE* type, REFERENCE_TIME* frameTime,
                                double* frameRate);

// The name to show for a filter: from IMediaComponentName when it has it,
// else the registered name of its class, else its filter name, else
// "VESK Multimedia Component". Into out (size characters, cut to fit).
HRESULT FilterFriendlyName(IBaseFilter* filter, WCHAR* out, int size);
// The same as a new BSTR (the caller frees it).
HRESULT FilterFriendlyName(IBaseFilter* filter, BSTR* name);

// A media time converted to a frame number through the object's
// IMediaSeeking. E_UNEXPECTED for no object.
HRESULT MediaTimeToFrame(IUnknown* object, LONGLONG time, LONGLONG* frame);

// Asks the object's site (IObjectWithSite), or failing that the object, for
// IServiceProvider and calls QueryService.
HRESULT QueryServiceOfSite(IUnknown* object, REFGUID service, REFIID riid, void** out);
