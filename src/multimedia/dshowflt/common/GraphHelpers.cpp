/*
 * Answers questions about a DirectShow graph from its interfaces: which filter owns a pin, what
 * that filter is called, what media type feeds it and which services its site offers. Questions
 * about a pin's filter go through FilterOfPin, whose caller must release the filter it gets.
 * ConnectedVideoFrameRate relies on Upstream, which recurses from input pins into the filters that
 * feed them and hands back one media type with its format block. Nothing is remembered between
 * calls, so each answer reflects the graph at that moment.
 */
#include "GraphHelpers.h"
#include "MediaTypeFunctions.h"
#include "MissingGuids.h"
#include "TraceText.h"
#include "VideoMediaTypes.h"
#include <ocidl.h>
#include <servprov.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <wchar.h>

extern "C" const IID IID_IMediaComponentName = {
    0x6E0B4F3A, 0x2C7D, 0x4B1E, {0x9A, 0x55, 0x3D, 0x81, 0xC2, 0xF0, 0x6E, 0x47}};

const WCHAR HELPER_FILTER_NAME[] = L"VESK Frame Tap";
const CLSID CLSID_HelperFilterA = {0x1F6C2A90, 0x5D3B, 0x4E8A, {0x8C, 0x21, 0x47, 0x9B, 0x0E, 0x6D, 0xA3, 0x15}};
const CLSID CLSID_HelperFilterB = {0x1F6C2A91, 0x5D3B, 0x4E8A, {0x8C, 0x21, 0x47, 0x9B, 0x0E, 0x6D, 0xA3, 0x15}};

namespace {

const WCHAR kDefaultName[] = L"VESK Multimedia Component";
const int MAX_UPSTREAM_DEPTH = 64;

// QueryPinInfo adds a reference to the filter it reports; that reference is passed on to the
// caller here, not released. After a failure *filter is null or, for a null pin, was set to null
// before the test.
HRESULT FilterOfPin(IPin* pin, IBaseFilter** filter)
{
    *filter = nullptr;
    if (!pin)
        return E_POINTER;
    PIN_INFO info;
    // Cleared beforehand so that a pin that succeeds without naming a filter is caught by the null
    // test below.
    info.pFilter = nullptr;
    HRESULT hr = pin->QueryPinInfo(&info);
    if (FAILED(hr))
        return hr;
    if (!info.pFilter)
        return E_UNEXPECTED;
    *filter = info.pFilter;
    return S_OK;
}

void CopyText(WCHAR* out, int size, const WCHAR* text)
{
    // wcsncpy writes no terminator when the text fills the count, so the last place is set by
    // hand: with size 5, "Video" becomes "Vide". The size must be at least 1.
    wcsncpy(out, text, size - 1);
    out[size - 1] = 0;
}

// Depth-first search against the data flow. S_FALSE means "keep looking", S_OK means *found now
// owns a media type the caller must free, and a failure ends the search on the way back up,
// because the loop runs only while the result is S_FALSE.
HRESULT Upstream(IBaseFilter* filter, REFGUID majorType, AM_MEDIA_TYPE* found, int depth)
{
    // Ends the recursion in a graph that loops back on itself. The answer is S_FALSE and not an
    // error, so the other input pins are still tried.
    if (depth >= MAX_UPSTREAM_DEPTH)
        return S_FALSE;
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    if (!pins)
        return E_UNEXPECTED;
    HRESULT result = S_FALSE;
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (result == S_FALSE && pins->Next(1, &pin, &fetched) == S_OK && pin) {
        PIN_DIRECTION direction;
        IPin* upstream = nullptr;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT &&
            SUCCEEDED(pin->ConnectedTo(&upstream)) && upstream) {
            AM_MEDIA_TYPE mt = {};
            if (SUCCEEDED(upstream->ConnectionMediaType(&mt))) {
                // On a match the plain struct copy moves the format block to *found, so mt must
                // not be freed as well; a type that does not match is freed at once.
                if (mt.majortype == majorType) {
                    *found = mt;
                    result = S_OK;
                } else
                    FreeMediaType(mt);
            }
            // Reached when the type differs or could not be read. The search goes on through the
            // filter that owns the upstream pin; if that filter cannot be had, the result stays
            // S_FALSE and the next pin gets its turn.
            if (result == S_FALSE) {
                IBaseFilter* next = nullptr;
                if (SUCCEEDED(FilterOfPin(upstream, &next))) {
                    result = Upstream(next, majorType, found, depth + 1);
                    next->Release();
                }
            }
            upstream->Release();
        }
        pin->Release();
        pin = nullptr;
    }
    pins->Release();
    return result;
}

}  // namespace

HRESULT FindFilterByName(IFilterGraph* graph, IBaseFilter** filter, const WCHAR* name)
{
    if (!graph || !filter || !name)
        return E_POINTER;
    *filter = nullptr;
    return graph->FindFilterByName(name, filter);
}

HRESULT FindFilterByClassIds(IFilterGraph* graph, IBaseFilter** filter, REFCLSID first, REFCLSID second)
{
    if (!graph || !filter)
        return E_POINTER;
    *filter = nullptr;
    IEnumFilters* filters = nullptr;
    HRESULT hr = graph->EnumFilters(&filters);
    if (FAILED(hr))
        return hr;
    if (!filters)
        return E_UNEXPECTED;
    IBaseFilter* f = nullptr;
    ULONG fetched = 0;
    // Stays S_FALSE when the enumeration ends without a match, which tells "not there" from a
    // failing call.
    hr = S_FALSE;
    while (filters->Next(1, &f, &fetched) == S_OK && f) {
        CLSID clsid;
        // The match keeps the reference that Next added and the caller inherits it; leaving the
        // loop here skips the Release that the other filters get.
        if (SUCCEEDED(f->GetClassID(&clsid)) && (clsid == first || clsid == second)) {
            *filter = f;
            hr = S_OK;
            break;
        }
        f->Release();
        f = nullptr;
    }
    filters->Release();
    return hr;
}

HRESULT FilterClassIdOfPin(IPin* pin, CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    IBaseFilter* filter = nullptr;
    HRESULT hr = FilterOfPin(pin, &filter);
    if (FAILED(hr))
        return hr;
    hr = filter->GetClassID(clsid);
    filter->Release();
    return hr;
}

// A pin whose filter or class id cannot be read counts as no renderer, so FALSE does not tell the
// two cases apart.
BOOL RendererKindOfFilter(IPin* pin)
{
    CLSID clsid;
    if (FAILED(FilterClassIdOfPin(pin, &clsid)))
        return FALSE;
    return clsid == CLSID_VideoRenderer || clsid == CLSID_VideoMixingRenderer || clsid == CLSID_VideoMixingRenderer9 ||
           clsid == CLSID_OverlayMixer || clsid == CLSID_EnhancedVideoRenderer;
}

BOOL PinOffersMajorType(IPin* pin, REFGUID majorType)
{
    if (!pin)
        return FALSE;
    IEnumMediaTypes* types = nullptr;
    if (FAILED(pin->EnumMediaTypes(&types)) || !types)
        return FALSE;
    BOOL offered = FALSE;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    while (!offered && types->Next(1, &mt, &fetched) == S_OK && mt) {
        offered = mt->majortype == majorType;
        // The enumerator allocates the structure itself as well as its format block, so
        // DeleteMediaType is used here, where FreeMediaType would leave the structure behind. The
        // comparison has to come first.
        DeleteMediaType(mt);
        mt = nullptr;
    }
    types->Release();
    return offered;
}

BOOL PinFilterHasName(IPin* pin, const WCHAR* name)
{
    if (!name)
        return FALSE;
    IBaseFilter* filter = nullptr;
    if (FAILED(FilterOfPin(pin, &filter)))
        return FALSE;
    FILTER_INFO info;
    // QueryFilterInfo adds a reference to the graph it reports. The pointer is cleared beforehand
    // and released after use, or the graph would be kept alive.
    info.pGraph = nullptr;
    BOOL same = FALSE;
    if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        // Bounds the comparison below even if the filter left its name without a terminator.
        info.achName[MAX_FILTER_NAME - 1] = 0;
        same = wcscmp(info.achName, name) == 0;
        if (info.pGraph)
            info.pGraph->Release();
    }
    filter->Release();
    return same;
}

HRESULT ConnectedVideoFrameRate(IBaseFilter* filter, REFGUID majorType, AM_MEDIA_TYPE* type, REFERENCE_TIME* frameTime,
                                double* frameRate)
{
    if (!filter)
        return E_POINTER;
    AM_MEDIA_TYPE found = {};
    HRESULT hr = Upstream(filter, majorType, &found, 0);
    // S_FALSE is returned as it is, and in that case, as on failure, none of the outputs is
    // written.
    if (hr != S_OK)
        return hr;
    double rate = 0;
    // The rate is worked out while the format block is still owned here, before it is given away
    // or freed.
    REFERENCE_TIME t = FrameTimeOfMediaType(&found, &rate);
    if (frameTime)
        *frameTime = t;
    if (frameRate)
        *frameRate = rate;
    // Exactly one side ends up owning the format block: the caller when it asked for the type,
    // otherwise it is freed here.
    if (type)
        *type = found;
    else
        FreeMediaType(found);
    return S_OK;
}

// Each source is tried only if the earlier ones gave no text, and errors from them are swallowed.
// With a valid buffer the result is therefore S_OK even for a null filter, which gets the default
// name.
HRESULT FilterFriendlyName(IBaseFilter* filter, WCHAR* out, int size)
{
    if (!out)
        return E_POINTER;
    if (size < 1)
        return E_INVALIDARG;
    out[0] = 0;
    if (filter) {
        IMediaComponentName* named = nullptr;
        if (SUCCEEDED(filter->QueryInterface(IID_IMediaComponentName, (void**)&named)) && named) {
            HRESULT hr = named->GetComponentName(out, size);
            named->Release();
            // The end is forced whatever the component wrote, before out[0] is looked at. An empty
            // or failed answer is wiped so that the next source starts clean.
            out[size - 1] = 0;
            if (SUCCEEDED(hr) && out[0])
                return S_OK;
            out[0] = 0;
        }
        CLSID clsid;
        // A class id in text form is 38 characters with its braces, plus the terminator, so 40 is
        // enough; StringFromGUID2 returns 0 if it were not.
        WCHAR clsidText[40];
        WCHAR registered[260];
        if (SUCCEEDED(filter->GetClassID(&clsid)) && StringFromGUID2(clsid, clsidText, 40) &&
            RegisteredClassName(clsidText, registered, 260)) {
            CopyText(out, size, registered);
            return S_OK;
        }
        FILTER_INFO info;
        info.pGraph = nullptr;
        if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
            info.achName[MAX_FILTER_NAME - 1] = 0;
            if (info.pGraph)
                info.pGraph->Release();
            if (info.achName[0]) {
                CopyText(out, size, info.achName);
                return S_OK;
            }
        }
    }
    CopyText(out, size, kDefaultName);
    return S_OK;
}

HRESULT FilterFriendlyName(IBaseFilter* filter, BSTR* name)
{
    if (!name)
        return E_POINTER;
    // The name passes through this fixed buffer, so the BSTR holds at most 259 characters.
    WCHAR text[260];
    HRESULT hr = FilterFriendlyName(filter, text, 260);
    if (FAILED(hr))
        return hr;
    *name = SysAllocString(text);
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT MediaTimeToFrame(IUnknown* object, LONGLONG time, LONGLONG* frame)
{
    if (!frame)
        return E_POINTER;
    if (!object)
        return E_UNEXPECTED;
    IMediaSeeking* seeking = nullptr;
    HRESULT hr = object->QueryInterface(IID_IMediaSeeking, (void**)&seeking);
    if (FAILED(hr))
        return hr;
    // ConvertTimeFormat takes the target value and format first and the source after them.
    hr = seeking->ConvertTimeFormat(frame, &TIME_FORMAT_FRAME, time, &TIME_FORMAT_MEDIA_TIME);
    seeking->Release();
    return hr;
}

HRESULT QueryServiceOfSite(IUnknown* object, REFGUID service, REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!object)
        return E_UNEXPECTED;
    IServiceProvider* provider = nullptr;
    IObjectWithSite* withSite = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IObjectWithSite, (void**)&withSite)) && withSite) {
        withSite->GetSite(IID_IServiceProvider, (void**)&provider);
        withSite->Release();
    }
    // Covers an object without a site, one whose site is not set and a site that has no
    // IServiceProvider: in these cases the object itself is asked.
    if (!provider) {
        HRESULT hr = object->QueryInterface(IID_IServiceProvider, (void**)&provider);
        if (FAILED(hr))
            return hr;
        if (!provider)
            return E_NOINTERFACE;
    }
    HRESULT hr = provider->QueryService(service, riid, out);
    provider->Release();
    return hr;
}
