#pragma once
#include <windows.h>
#include <strmif.h>

// One connection of a filter graph: an output pin, the input pin it connects
// to and that pin's filter, each with a flag that the snapshot holds a
// reference on it.
struct GraphConnection
{
    IPin* pOutput;
    BOOL bOutputHeld;
    IPin* pInput;
    BOOL bInputHeld;
    IBaseFilter* pFilter;  // owner of pInput
    BOOL bFilterHeld;
};

// The connections downstream of a filter, recorded so that they can be broken
// and made again (for instance around a change of format).
class GraphSnapshot
{
public:
    GraphSnapshot();
    ~GraphSnapshot();  // releases every held pointer

    // Records, starting from filter, every connected output pin with its
    // connection and walks on into the downstream filter. Each filter is
    // walked once, the starting one included, so a connection that leads
    // back upstream is recorded once and not followed. A pin enumeration that
    // reports that the pins changed is started over. Adds to what is recorded
    // already. E_POINTER for no filter; E_GRAPH_TOO_DEEP when a chain of
    // filters is deeper than MAX_DEPTH; a failing call's HRESULT (what it
    // recorded so far stays recorded, for ReleaseAll).
    HRESULT Take(IBaseFilter* filter);
    // Disconnects both ends of every recorded connection; the first failure,
    // after trying all.
    HRESULT DisconnectAll();
    // Connects every recorded output pin directly to its input pin again
    // (IPin::Connect without a media type); the first failure, after trying
    // all.
    HRESULT ReconnectAll();
    // Releases every held pointer and forgets the records.
    void ReleaseAll();

    int Count() const { return m_nCount; }
    const GraphConnection* At(int i) const { return i >= 0 && i < m_nCount ? &m_pRecords[i] : nullptr; }

    // The deepest chain of filters Take follows.
    static const int MAX_DEPTH = 64;
    // Take's answer for a deeper chain: the snapshot is not complete.
    static constexpr HRESULT E_GRAPH_TOO_DEEP = (HRESULT)0x800703E9;  // HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW)
    // How often Take starts a pin enumeration over before it gives up.
    static const int MAX_RESTARTS = 16;

private:
    GraphSnapshot(const GraphSnapshot&) = delete;
    GraphSnapshot& operator=(const GraphSnapshot&) = delete;

    HRESULT Walk(IBaseFilter* filter, int depth);
    // Whether Take walked the filter already; otherwise it is marked walked.
    // E_OUTOFMEMORY when it cannot be marked.
    HRESULT MarkVisited(IBaseFilter* filter, bool* visited);
    HRESULT Add(IPin* output, IPin* input, IBaseFilter* filter);
    void Truncate(int count);

    GraphConnection* m_pRecords;
    int m_nCount;
    int m_nCapacity;
    // The identities (IUnknown) of the filters the current Take walked; not
    // referenced: the records and the caller keep the filters alive.
    IUnknown** m_pVisited;
    int m_nVisited;
    int m_nVisitedCapacity;
};
