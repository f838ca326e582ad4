/*
 * Records the connections downstream of a filter so that they can be broken and made again later.
 * Take walks the graph depth first: Walk lists one filter's connected output pins through Add,
 * then recurses into the filters behind them, while MarkVisited stops it from walking a filter
 * twice. The records hold references, so pins and filters outlive a DisconnectAll and are still
 * there for ReconnectAll. Since Take appends, ReleaseAll has to come first when a fresh picture is
 * wanted.
 */
#include "GraphSnapshot.h"
#include <stdlib.h>
#include <string.h>
#include <vfwmsgs.h>

namespace {

// The identity of a COM object (its IUnknown), not referenced; the pointer
// itself when the object does not answer.
IUnknown* IdentityOf(IUnknown* object)
{
    // COM requires an object to answer IID_IUnknown with the same pointer each time, whichever
    // interface is asked, so these pointers can be compared where two IBaseFilter pointers might
    // differ. Only the address matters, hence the immediate Release.
    IUnknown* identity = nullptr;
    if (FAILED(object->QueryInterface(IID_IUnknown, (void**)&identity)) || !identity)
        return object;
    identity->Release();
    return identity;
}

}  // namespace

GraphSnapshot::GraphSnapshot()
      : m_pRecords(nullptr), m_nCount(0), m_nCapacity(0), m_pVisited(nullptr), m_nVisited(0), m_nVisitedCapacity(0)
{}

GraphSnapshot::~GraphSnapshot()
{
    ReleaseAll();
    free(m_pRecords);
    free(m_pVisited);
}

// Drops records from the end until count are left, releasing what each one holds. Walk uses it to
// undo a partial enumeration and ReleaseAll to empty the list; the array itself is kept for reuse.
void GraphSnapshot::Truncate(int count)
{
    while (m_nCount > count) {
        GraphConnection& c = m_pRecords[--m_nCount];
        if (c.bOutputHeld && c.pOutput)
            c.pOutput->Release();
        if (c.bInputHeld && c.pInput)
            c.pInput->Release();
        if (c.bFilterHeld && c.pFilter)
            c.pFilter->Release();
        memset(&c, 0, sizeof c);
    }
}

void GraphSnapshot::ReleaseAll()
{
    Truncate(0);
}

HRESULT GraphSnapshot::Add(IPin* output, IPin* input, IBaseFilter* filter)
{
    if (m_nCount == m_nCapacity) {
        // The capacity goes 8, 16, 32 and so on. The result of realloc is tested before it
        // replaces the member, because on failure the old array is still valid and still owned.
        int capacity = m_nCapacity ? m_nCapacity * 2 : 8;
        GraphConnection* grown = (GraphConnection*)realloc(m_pRecords, capacity * sizeof(GraphConnection));
        if (!grown)
            return E_OUTOFMEMORY;
        m_pRecords = grown;
        m_nCapacity = capacity;
    }
    GraphConnection& c = m_pRecords[m_nCount++];
    c.pOutput = output;
    c.bOutputHeld = output != nullptr;
    c.pInput = input;
    c.bInputHeld = input != nullptr;
    c.pFilter = filter;
    c.bFilterHeld = filter != nullptr;
    // The record takes references of its own, so the caller still releases the ones it got from
    // the enumeration.
    if (output)
        output->AddRef();
    if (input)
        input->AddRef();
    if (filter)
        filter->AddRef();
    return S_OK;
}

HRESULT GraphSnapshot::MarkVisited(IBaseFilter* filter, bool* visited)
{
    IUnknown* identity = IdentityOf(filter);
    for (int i = 0; i < m_nVisited; i++) {
        if (m_pVisited[i] == identity) {
            *visited = true;
            return S_OK;
        }
    }
    *visited = false;
    if (m_nVisited == m_nVisitedCapacity) {
        int capacity = m_nVisitedCapacity ? m_nVisitedCapacity * 2 : 8;
        IUnknown** grown = (IUnknown**)realloc(m_pVisited, capacity * sizeof(IUnknown*));
        if (!grown)
            return E_OUTOFMEMORY;
        m_pVisited = grown;
        m_nVisitedCapacity = capacity;
    }
    m_pVisited[m_nVisited++] = identity;
    return S_OK;
}

HRESULT GraphSnapshot::Take(IBaseFilter* filter)
{
    if (!filter)
        return E_POINTER;
    // The marks are bare addresses, good only while the filters live, and a later object could
    // reuse one. They are therefore cleared before and after each Take, while the array stays
    // allocated.
    m_nVisited = 0;
    bool visited = false;
    // The starting filter is marked before the walk so that a connection leading back to it is not
    // followed.
    HRESULT hr = MarkVisited(filter, &visited);
    if (SUCCEEDED(hr))
        hr = Walk(filter, 0);
    m_nVisited = 0;
    return hr;
}

HRESULT GraphSnapshot::Walk(IBaseFilter* filter, int depth)
{
    if (depth >= MAX_DEPTH)
        return E_GRAPH_TOO_DEEP;
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    if (!pins)
        return E_UNEXPECTED;
    // Records of this filter's pins start here; downstream filters are walked
    // after the enumeration, so that a restart only drops this filter's.
    int first = m_nCount;
    int restarts = 0;
    for (;;) {
        IPin* pin = nullptr;
        ULONG fetched = 0;
        hr = pins->Next(1, &pin, &fetched);
        if (hr == VFW_E_ENUM_OUT_OF_SYNC) {
            // Sixteen restarts are allowed; the seventeenth report leaves the loop with hr still
            // VFW_E_ENUM_OUT_OF_SYNC, so Take fails and does not loop for ever on a filter that
            // keeps changing.
            if (++restarts > MAX_RESTARTS)
                break;
            // After Reset the pins are delivered from the beginning, so the records made so far
            // for this filter would otherwise appear twice.
            Truncate(first);
            hr = pins->Reset();
            if (FAILED(hr))
                break;
            continue;
        }
        if (hr != S_OK || fetched != 1 || !pin) {
            if (pin && fetched == 1)
                pin->Release();
            // S_FALSE is the normal end of the enumeration and becomes S_OK; a real failure is
            // kept.
            hr = SUCCEEDED(hr) ? S_OK : hr;
            break;
        }
        PIN_DIRECTION direction;
        IPin* connected = nullptr;
        // Input pins, unconnected pins and pins that fail these queries are passed over: hr is
        // still S_OK from Next. Only a failing QueryPinInfo or Add ends the walk.
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT &&
            SUCCEEDED(pin->ConnectedTo(&connected)) && connected) {
            PIN_INFO info;
            info.pFilter = nullptr;
            hr = connected->QueryPinInfo(&info);
            if (SUCCEEDED(hr)) {
                hr = Add(pin, connected, info.pFilter);
                if (info.pFilter)
                    info.pFilter->Release();
            }
            connected->Release();
        }
        pin->Release();
        if (FAILED(hr))
            break;
    }
    pins->Release();
    if (FAILED(hr))
        return hr;
    // Fixed before the recursion, because nested walks append to the same array. The records are
    // reached by index each time, as an append may move the array. For a chain A to B to C, A's
    // walk handles only the A-B record and B's walk adds and handles B-C.
    int last = m_nCount;
    for (int i = first; i < last; i++) {
        IBaseFilter* next = m_pRecords[i].pFilter;
        if (!next)
            continue;
        // A filter walked already, upstream or from a sibling, is not
        // walked again: its connections are recorded.
        bool seen = false;
        hr = MarkVisited(next, &seen);
        if (FAILED(hr))
            return hr;
        if (seen)
            continue;
        // Keeps the filter alive through its walk independently of the record it was read from.
        next->AddRef();
        hr = Walk(next, depth + 1);
        next->Release();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT GraphSnapshot::DisconnectAll()
{
    HRESULT result = S_OK;
    for (int i = 0; i < m_nCount; i++) {
        GraphConnection& c = m_pRecords[i];
        // IPin::Disconnect breaks only the side it is called on, so both pins are told. A pin that
        // is not connected answers S_FALSE, which does not count as a failure.
        HRESULT hr = c.pOutput ? c.pOutput->Disconnect() : S_OK;
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
        hr = c.pInput ? c.pInput->Disconnect() : S_OK;
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    return result;
}

HRESULT GraphSnapshot::ReconnectAll()
{
    HRESULT result = S_OK;
    for (int i = 0; i < m_nCount; i++) {
        GraphConnection& c = m_pRecords[i];
        if (!c.pOutput || !c.pInput)
            continue;
        // Connect is called on the output pin, as DirectShow expects, and the null media type
        // leaves the two pins to agree on a format, which may differ from the one they had before.
        HRESULT hr = c.pOutput->Connect(c.pInput, nullptr);
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    return result;
}
