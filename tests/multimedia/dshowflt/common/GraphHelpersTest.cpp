/*
 * Runs the filter graph helpers against fake filters, pins, enumerators, seeking and service
 * objects, so no real graph is needed. A test wires FakeFilter objects together through AddPin and
 * Link, calls a helper, and reads the fakes' fields to see what was connected, reset or asked.
 * Each fake starts with a reference count of 1 and frees nothing when it falls, so another value
 * at the end means a reference was kept or given back too often. Snapshots hold references of
 * their own and must be released before those counts are checked.
 */
#include "GraphHelpers.h"
#include "GraphSnapshot.h"
#include "MediaType.h"
#include "MediaTypeFunctions.h"
#include "MissingGuids.h"
#include "VideoMediaTypes.h"
#include <gtest/gtest.h>
#include <ocidl.h>
#include <servprov.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Small fakes of the graph interfaces. They live on the stack: reference
// counts are only counted, so that a test can see every reference given back.

template <class I> class Counted : public I
{
public:
    // The starting 1 stands for the object itself. One Release too many shows as 0, and another
    // wraps the unsigned count round, so both differ from the 1 that the tests expect.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    ULONG m_nRefs = 1;
};

class FakeFilter;

class FakeEnumMediaTypes : public Counted<IEnumMediaTypes>
{
public:
    // The list is held by pointer, so types added to it after construction are seen by the next
    // enumeration.
    explicit FakeEnumMediaTypes(const std::vector<MediaType>* types) : m_pTypes(types) {}
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Next(ULONG n, AM_MEDIA_TYPE** out, ULONG* fetched) override
    {
        // Each entry handed out is a fresh allocation made by CreateMediaType, which the caller
        // must free. When fewer than n are left, the rest of the list is delivered with S_FALSE,
        // as COM enumerators do; at the end that means S_FALSE with got at 0.
        ULONG got = 0;
        while (got < n && m_nPos < m_pTypes->size())
            out[got++] = CreateMediaType(&(*m_pTypes)[m_nPos++]);
        if (fetched)
            *fetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP Reset() override
    {
        m_nPos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes**) override { return E_NOTIMPL; }
    const std::vector<MediaType>* m_pTypes;
    size_t m_nPos = 0;
};

// A pin whose connection is a plain pointer to its peer. The pointer holds no reference, so
// connecting and disconnecting leave the counts alone and what remains above 1 comes from the code
// under test. The pin belongs to the filter that made it, and m_pOwner is not counted either.
class FakePin : public Counted<IPin>
{
public:
    FakePin(FakeFilter* owner, PIN_DIRECTION direction) : m_pOwner(owner), m_direction(direction) {}
    virtual ~FakePin() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *out = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Connect(IPin* peer, const AM_MEDIA_TYPE*) override
    {
        // The attempt is counted before it can be refused. The cast relies on the peer being a
        // FakePin too, which holds as long as graphs are built from these fakes.
        m_nConnects++;
        FakePin* other = static_cast<FakePin*>(peer);
        // Either end being taken is enough for a refusal. This is what makes a connection recorded
        // twice visible, since the second attempt to restore it fails.
        if (m_pConnected || other->m_pConnected)
            return VFW_E_ALREADY_CONNECTED;
        m_pConnected = other;
        other->m_pConnected = this;
        return S_OK;
    }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override
    {
        m_nDisconnects++;
        if (!m_pConnected)
            return S_FALSE;
        // Only this end is cleared; the peer still points here until its own Disconnect is called.
        // Code that takes a graph apart therefore has to disconnect both pins, as it must with
        // real DirectShow pins.
        m_pConnected = nullptr;
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin** pin) override
    {
        *pin = m_pConnected;
        // An unconnected pin has by now set the caller's pointer to null, so nothing is left to
        // release on failure. On success the caller owns the reference added below.
        if (!m_pConnected)
            return VFW_E_NOT_CONNECTED;
        m_pConnected->AddRef();
        return S_OK;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* type) override
    {
        // The type outlives a disconnect in m_connectionType but is refused while there is no
        // peer, so a reconnected pin reports its former type again.
        if (!m_pConnected)
            return VFW_E_NOT_CONNECTED;
        return CopyMediaType(type, &m_connectionType);
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override
    {
        *direction = m_direction;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** out) override
    {
        // One enumerator embedded in the pin serves all callers. It is rewound here, so a second
        // enumeration of the same pin would disturb one still under way.
        m_enumTypes.m_nPos = 0;
        m_enumTypes.AddRef();
        *out = &m_enumTypes;
        return S_OK;
    }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    FakeFilter* m_pOwner;
    PIN_DIRECTION m_direction;
    FakePin* m_pConnected = nullptr;
    MediaType m_connectionType;
    // This must be declared before m_enumTypes, which is initialised with its address.
    std::vector<MediaType> m_offered;
    FakeEnumMediaTypes m_enumTypes{&m_offered};
    int m_nConnects = 0;
    int m_nDisconnects = 0;
};

// Walks a filter's pin list and can pretend that the list changed. The counter of such reports
// lives in the filter and is reached through a pointer, so a test can set it at any moment between
// two calls.
class FakeEnumPins : public Counted<IEnumPins>
{
public:
    FakeEnumPins(std::vector<FakePin*>* pins, int* outOfSync) : m_pPins(pins), m_pOutOfSync(outOfSync) {}
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Next(ULONG n, IPin** out, ULONG* fetched) override
    {
        // Reports once, after the first pin, that the pins changed.
        if (m_nPos == 1 && *m_pOutOfSync > 0) {
            (*m_pOutOfSync)--;
            if (fetched)
                *fetched = 0;
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        ULONG got = 0;
        while (got < n && m_nPos < m_pPins->size()) {
            // A call for several pins from position 0 steps past position 1 in one go and would
            // not meet the report. It shows up for callers that fetch one pin at a time.
            out[got] = (*m_pPins)[m_nPos++];
            out[got++]->AddRef();
        }
        if (fetched)
            *fetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP Reset() override
    {
        m_nPos = 0;
        // EnumPins rewinds by setting m_nPos directly, so this counts just the resets that the
        // caller asked for.
        m_nResets++;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins**) override { return E_NOTIMPL; }
    std::vector<FakePin*>* m_pPins;
    int* m_pOutOfSync;
    size_t m_nPos = 0;
    int m_nResets = 0;
};

class FakeFilter : public Counted<IBaseFilter>, public IMediaComponentName
{
public:
    FakeFilter(const WCHAR* name, const CLSID& clsid) : m_name(name), m_clsid(clsid) {}
    // The filter owns its pins. Peers in other filters may still hold a pointer to a deleted pin,
    // but no destructor here follows it, so filters can be destroyed in whatever order suits the
    // test.
    ~FakeFilter()
    {
        for (FakePin* p : m_pins)
            delete p;
    }
    FakePin* AddPin(PIN_DIRECTION direction)
    {
        // Pins keep the order in which they were added, and the tests address them by that index
        // in m_pins.
        FakePin* p = new FakePin(this, direction);
        m_pins.push_back(p);
        return p;
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        // The four interfaces lie on one inheritance chain that ends in IBaseFilter, so one
        // pointer serves them all. IUnknown goes the same way, which keeps the object's identity
        // the same for each query.
        if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
            *out = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        // The name interface exists only while m_componentName has text. Filling or clearing that
        // string lets a test switch between a filter with a name of its own and one without.
        if (riid == IID_IMediaComponentName && !m_componentName.empty()) {
            *out = static_cast<IMediaComponentName*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // IBaseFilter and IMediaComponentName each bring their own IUnknown. Overriding the pair here
    // covers both, so references taken through either interface end up in the one m_nRefs declared
    // in this class, which hides the field of Counted.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    STDMETHODIMP GetClassID(CLSID* clsid) override
    {
        *clsid = m_clsid;
        return S_OK;
    }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP Pause() override { return E_NOTIMPL; }
    STDMETHODIMP Run(REFERENCE_TIME) override { return E_NOTIMPL; }
    STDMETHODIMP GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumPins(IEnumPins** out) override
    {
        // As with the media types, one embedded enumerator is shared and rewound, so only one
        // enumeration of a filter can be under way at a time.
        m_enumPins.m_nPos = 0;
        m_enumPins.AddRef();
        *out = &m_enumPins;
        return S_OK;
    }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override
    {
        wcsncpy(info->achName, m_name.c_str(), MAX_FILTER_NAME - 1);
        // wcsncpy leaves no terminator when the name fills the whole count, so the last element is
        // set by hand.
        info->achName[MAX_FILTER_NAME - 1] = 0;
        info->pGraph = m_pGraph;
        // The caller receives a counted graph pointer and has to release it, as QueryFilterInfo
        // requires. With no graph, the default here, the pointer is null.
        if (m_pGraph)
            m_pGraph->AddRef();
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetComponentName(WCHAR* out, int size) override
    {
        wcsncpy(out, m_componentName.c_str(), size);
        return S_OK;
    }

    ULONG m_nRefs = 1;
    std::wstring m_name;
    std::wstring m_componentName;
    CLSID m_clsid;
    IFilterGraph* m_pGraph = nullptr;
    std::vector<FakePin*> m_pins;
    int m_nOutOfSync = 0;
    // Both pointers refer to members declared above it, so m_pins and m_nOutOfSync have to stay in
    // front of this field.
    FakeEnumPins m_enumPins{&m_pins, &m_nOutOfSync};
};

// Defined out here because the conversion to IBaseFilter and the AddRef need the complete
// FakeFilter. The caller must release pFilter; a helper that forgets to shows up as a filter count
// of 2.
STDMETHODIMP FakePin::QueryPinInfo(PIN_INFO* info)
{
    info->pFilter = m_pOwner;
    m_pOwner->AddRef();
    info->dir = m_direction;
    info->achName[0] = 0;
    return S_OK;
}

// Connects two pins and stores the type on both ends by hand, since FakePin::Connect ignores the
// type it is given. Without a type both ends keep an empty one, which lets a test look past a
// connection. A failed assertion leaves this function but not the test that called it.
void Link(FakePin* output, FakePin* input, const MediaType* type = nullptr)
{
    ASSERT_EQ(S_OK, output->Connect(input, nullptr));
    if (type) {
        output->m_connectionType = *type;
        input->m_connectionType = *type;
    }
}

const CLSID CLSID_FakeSource = {0xA1, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
const CLSID CLSID_FakeDecoder = {0xA2, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};

// source -> splitter -> video decoder -> renderer, splitter -> audio renderer,
// plus an unconnected splitter output.
class GraphTest : public ::testing::Test
{
protected:
    GraphTest()
          : source(L"Source", CLSID_FakeSource), splitter(L"Splitter", CLSID_FakeDecoder),
            decoder(L"Decoder", CLSID_FakeDecoder), renderer(L"Renderer", CLSID_VideoMixingRenderer9),
            audio(L"Audio", CLSID_DSoundRender)
    {}
    // The building is done here and not in the constructor because gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    void SetUp() override
    {
        stream.SetType(&MEDIATYPE_Stream);
        video.SetFormatType(&FORMAT_VideoInfo);
        ASSERT_EQ(S_OK, BuildVideoMediaType(&video, nullptr, 64, 48, 400000, COLORSPACE_YUY2));
        sound.SetType(&MEDIATYPE_Audio);
        Link(source.AddPin(PINDIR_OUTPUT), splitter.AddPin(PINDIR_INPUT), &stream);
        // The order of these calls fixes the splitter's indices: 0 is the input, 1 the video
        // output, 2 the unconnected output and 3 the audio output. The tests rely on them.
        FakePin* splitVideo = splitter.AddPin(PINDIR_OUTPUT);
        splitter.AddPin(PINDIR_OUTPUT);  // not connected
        FakePin* splitAudio = splitter.AddPin(PINDIR_OUTPUT);
        Link(splitVideo, decoder.AddPin(PINDIR_INPUT));
        Link(decoder.AddPin(PINDIR_OUTPUT), renderer.AddPin(PINDIR_INPUT), &video);
        Link(splitAudio, audio.AddPin(PINDIR_INPUT), &sound);
    }
    // Call this once the snapshots are gone or released. It looks at filters, pins and both kinds
    // of enumerator, so a forgotten Release on a passing object is found as well as one on a
    // result.
    void ExpectRefsBalanced()
    {
        for (FakeFilter* f : {&source, &splitter, &decoder, &renderer, &audio}) {
            EXPECT_EQ(1u, f->m_nRefs) << "filter";
            EXPECT_EQ(1u, f->m_enumPins.m_nRefs) << "pin enumerator";
            for (FakePin* p : f->m_pins) {
                EXPECT_EQ(1u, p->m_nRefs) << "pin";
                EXPECT_EQ(1u, p->m_enumTypes.m_nRefs) << "type enumerator";
            }
        }
    }

    MediaType stream, video, sound;
    FakeFilter source, splitter, decoder, renderer, audio;
};

TEST_F(GraphTest, SnapshotRecordsDisconnectsReconnectsAndReleases)
{
    {
        // The inner block ends the snapshot's life before ExpectRefsBalanced runs, so here the
        // destructor has to give everything back without a call to ReleaseAll.
        GraphSnapshot snapshot;
        ASSERT_EQ(S_OK, snapshot.Take(&source));
        ASSERT_EQ(4, snapshot.Count());
        EXPECT_EQ(source.m_pins[0], snapshot.At(0)->pOutput);
        EXPECT_EQ(splitter.m_pins[0], snapshot.At(0)->pInput);
        EXPECT_EQ(static_cast<IBaseFilter*>(&splitter), snapshot.At(0)->pFilter);
        std::vector<IBaseFilter*> filters;
        for (int i = 0; i < snapshot.Count(); i++) {
            EXPECT_TRUE(snapshot.At(i)->bOutputHeld && snapshot.At(i)->bInputHeld && snapshot.At(i)->bFilterHeld);
            filters.push_back(snapshot.At(i)->pFilter);
        }
        // pFilter is the filter at the input end of a record. Both outputs of the splitter come
        // before the decoder's output, so a filter's connections are recorded together before the
        // walk goes on behind them.
        EXPECT_EQ((std::vector<IBaseFilter*>{&splitter, &decoder, &audio, &renderer}), filters);
        EXPECT_EQ(nullptr, snapshot.At(4));
        // One reference is the pin's own and one is the snapshot's.
        EXPECT_EQ(2u, renderer.m_pins[0]->m_nRefs);  // held by the snapshot

        ASSERT_EQ(S_OK, snapshot.DisconnectAll());
        // FakePin::Disconnect clears a single end, so this passes only if the snapshot called it
        // on both pins of each record.
        for (FakeFilter* f : {&source, &splitter, &decoder, &renderer, &audio})
            for (FakePin* p : f->m_pins)
                EXPECT_EQ(nullptr, p->m_pConnected);
        ASSERT_EQ(S_OK, snapshot.ReconnectAll());
        EXPECT_EQ(renderer.m_pins[0], decoder.m_pins[1]->m_pConnected);
        EXPECT_EQ(audio.m_pins[0], splitter.m_pins[3]->m_pConnected);
        EXPECT_EQ(nullptr, splitter.m_pins[2]->m_pConnected);
        // A second reconnection reports the pins' refusal.
        EXPECT_EQ(VFW_E_ALREADY_CONNECTED, snapshot.ReconnectAll());
    }
    ExpectRefsBalanced();
}

TEST_F(GraphTest, SnapshotStartsOverWhenThePinsChange)
{
    // The splitter reports a change after its first pin. The walk has to reset the enumerator and
    // begin that filter again, and still end with the same four records.
    splitter.m_nOutOfSync = 1;
    GraphSnapshot snapshot;
    ASSERT_EQ(S_OK, snapshot.Take(&source));
    EXPECT_EQ(4, snapshot.Count());  // no record twice
    EXPECT_EQ(1, splitter.m_enumPins.m_nResets);
    // An enumeration that never settles ends the walk.
    GraphSnapshot second;
    splitter.m_nOutOfSync = 1000;
    EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, second.Take(&splitter));
    // Both snapshots live until the end of the test, so they are released by hand before the
    // counts are read. The failed one may hold references from before it gave up.
    second.ReleaseAll();
    snapshot.ReleaseAll();
    splitter.m_nOutOfSync = 0;
    ExpectRefsBalanced();
    EXPECT_EQ(E_POINTER, snapshot.Take(nullptr));
}

// Each of the two connections into the mixer is a record of its own, but the mixer's output may be
// recorded once: 2 + 1 = 3. Walking the mixer once for each input would give 4.
TEST(GraphSnapshot, FilterReachedTwiceIsWalkedOnce)
{
    // A splitter feeding both inputs of a mixer, whose output goes on.
    FakeFilter split(L"Split", CLSID_FakeSource), mixer(L"Mixer", CLSID_FakeDecoder), sink(L"Sink", CLSID_FakeDecoder);
    Link(split.AddPin(PINDIR_OUTPUT), mixer.AddPin(PINDIR_INPUT));
    Link(split.AddPin(PINDIR_OUTPUT), mixer.AddPin(PINDIR_INPUT));
    Link(mixer.AddPin(PINDIR_OUTPUT), sink.AddPin(PINDIR_INPUT));
    GraphSnapshot snapshot;
    ASSERT_EQ(S_OK, snapshot.Take(&split));
    EXPECT_EQ(3, snapshot.Count());
    snapshot.ReleaseAll();
    EXPECT_EQ(1u, mixer.m_nRefs);
    EXPECT_EQ(1u, sink.m_pins[0]->m_nRefs);
}

TEST(GraphSnapshot, ACycleIsRecordedOnceAndReconnects)
{
    // A -> B -> C -> A: the connection back to the start is recorded once
    // and not followed, so every recorded connection can be made again.
    FakeFilter a(L"A", CLSID_FakeSource), b(L"B", CLSID_FakeDecoder), c(L"C", CLSID_FakeDecoder);
    Link(a.AddPin(PINDIR_OUTPUT), b.AddPin(PINDIR_INPUT));
    Link(b.AddPin(PINDIR_OUTPUT), c.AddPin(PINDIR_INPUT));
    Link(c.AddPin(PINDIR_OUTPUT), a.AddPin(PINDIR_INPUT));
    // Starting at B closes the loop at another connection, so the result must not depend on which
    // filter comes first. Each pass leaves the graph connected for the next.
    for (FakeFilter* start : {&a, &b}) {
        SCOPED_TRACE(start == &a ? "from A" : "from B");
        GraphSnapshot snapshot;
        ASSERT_EQ(S_OK, snapshot.Take(start));
        ASSERT_EQ(3, snapshot.Count());
        std::vector<IPin*> outputs;
        for (int i = 0; i < snapshot.Count(); i++)
            outputs.push_back(snapshot.At(i)->pOutput);
        // adjacent_find compares neighbours only, so equal pointers have to be brought together by
        // sorting first.
        std::sort(outputs.begin(), outputs.end());
        EXPECT_EQ(outputs.end(), std::adjacent_find(outputs.begin(), outputs.end())) << "a connection twice";
        ASSERT_EQ(S_OK, snapshot.DisconnectAll());
        // A connection recorded twice would be refused the second time with
        // VFW_E_ALREADY_CONNECTED, and one left out would fail the pin checks below.
        EXPECT_EQ(S_OK, snapshot.ReconnectAll());
        EXPECT_EQ(b.m_pins[0], a.m_pins[0]->m_pConnected);
        EXPECT_EQ(a.m_pins[1], c.m_pins[1]->m_pConnected);
    }
    for (FakeFilter* f : {&a, &b, &c})
        EXPECT_EQ(1u, f->m_nRefs);
}

// Tries the longest chain allowed and one filter more. A chain of MAX_DEPTH filters has MAX_DEPTH
// - 1 connections and must be recorded in full; the extra filter must turn the result into a
// failure code, so that a caller does not take part of a graph for the whole.
TEST(GraphSnapshot, AChainDeeperThanTheCapIsAFailure)
{
    for (int length : {GraphSnapshot::MAX_DEPTH, GraphSnapshot::MAX_DEPTH + 1}) {
        SCOPED_TRACE(length);
        std::vector<std::unique_ptr<FakeFilter>> chain;
        for (int i = 0; i < length; i++) {
            chain.emplace_back(new FakeFilter(L"Link", CLSID_FakeDecoder));
            if (i > 0)
                Link(chain[i - 1]->AddPin(PINDIR_OUTPUT), chain[i]->AddPin(PINDIR_INPUT));
        }
        // Declared after the chain and so destroyed before it, while the pins it may refer to
        // still exist.
        GraphSnapshot snapshot;
        HRESULT hr = snapshot.Take(chain[0].get());
        if (length <= GraphSnapshot::MAX_DEPTH) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(length - 1, snapshot.Count());
        } else {
            EXPECT_EQ(GraphSnapshot::E_GRAPH_TOO_DEEP, hr) << "a partial snapshot is no success";
            EXPECT_TRUE(FAILED(hr));
        }
        // Needed after the failure too: what was recorded up to the cap still has to be given
        // back.
        snapshot.ReleaseAll();
        for (const auto& f : chain)
            EXPECT_EQ(1u, f->m_nRefs);
    }
}

TEST_F(GraphTest, PinQueries)
{
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(S_OK, FilterClassIdOfPin(renderer.m_pins[0], &clsid));
    EXPECT_EQ(CLSID_VideoMixingRenderer9, clsid);
    EXPECT_TRUE(RendererKindOfFilter(renderer.m_pins[0]));
    EXPECT_FALSE(RendererKindOfFilter(audio.m_pins[0]));
    EXPECT_FALSE(RendererKindOfFilter(nullptr));
    for (const CLSID* renderers :
         {&CLSID_VideoRenderer, &CLSID_VideoMixingRenderer, &CLSID_OverlayMixer, &CLSID_EnhancedVideoRenderer}) {
        // Changing the class id in place is enough, since the renderer test goes by what
        // GetClassID reports. The DirectSound renderer above is refused, so only video renderers
        // count.
        renderer.m_clsid = *renderers;
        EXPECT_TRUE(RendererKindOfFilter(renderer.m_pins[0]));
    }

    FakePin* pin = decoder.m_pins[1];
    // Audio is offered first, so finding video takes a walk past the first entry. MEDIATYPE_Text
    // then runs through the whole list without a match.
    pin->m_offered.push_back(sound);
    pin->m_offered.push_back(video);
    EXPECT_TRUE(PinOffersMajorType(pin, MEDIATYPE_Video));
    EXPECT_TRUE(PinOffersMajorType(pin, MEDIATYPE_Audio));
    EXPECT_FALSE(PinOffersMajorType(pin, MEDIATYPE_Text));
    EXPECT_FALSE(PinOffersMajorType(nullptr, MEDIATYPE_Text));

    // The whole name must match, and its case as well; a prefix is not enough. A null name is a
    // plain no.
    EXPECT_TRUE(PinFilterHasName(pin, L"Decoder"));
    EXPECT_FALSE(PinFilterHasName(pin, L"decoder"));
    EXPECT_FALSE(PinFilterHasName(pin, L"Decode"));
    EXPECT_FALSE(PinFilterHasName(pin, nullptr));
    ExpectRefsBalanced();
}

TEST_F(GraphTest, ConnectedFrameRateUpstream)
{
    MediaType found;
    REFERENCE_TIME frameTime = 0;
    double rate = 0;
    // The renderer's own input carries the video type, so the first pin already matches. Its frame
    // time of 400000 units of 100 ns gives 10000000 / 400000 = 25 frames a second.
    ASSERT_EQ(S_OK, ConnectedVideoFrameRate(&renderer, MEDIATYPE_Video, &found, &frameTime, &rate));
    EXPECT_EQ(400000, frameTime);
    EXPECT_DOUBLE_EQ(25.0, rate);
    EXPECT_EQ(MEDIASUBTYPE_YUY2, found.subtype);
    // Further up: the decoder's input has no type of its own, the splitter's
    // input carries the stream.
    ASSERT_EQ(S_OK, ConnectedVideoFrameRate(&renderer, MEDIATYPE_Stream, nullptr, &frameTime, nullptr));
    EXPECT_EQ(333333, frameTime);  // no video format: the default
    // The audio branch leaves the splitter by another output. It is not upstream of the renderer,
    // so the search ends without a match. The results that are not wanted may be null.
    EXPECT_EQ(S_FALSE, ConnectedVideoFrameRate(&renderer, MEDIATYPE_Audio, nullptr, nullptr, nullptr));
    ASSERT_EQ(S_OK, ConnectedVideoFrameRate(&audio, MEDIATYPE_Audio, nullptr, nullptr, nullptr));
    // A source has no input pin to look at, so there is nothing upstream and the answer is
    // S_FALSE, not an error.
    EXPECT_EQ(S_FALSE, ConnectedVideoFrameRate(&source, MEDIATYPE_Video, nullptr, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, ConnectedVideoFrameRate(nullptr, MEDIATYPE_Video, nullptr, nullptr, nullptr));
    ExpectRefsBalanced();
}

// Takes the names away one after another to show their rank: the component's own name, the
// registered class name, the name in the graph, and last a fixed text. Each step depends on the
// stronger names having been removed before it.
TEST(FilterFriendlyName, NamingOrder)
{
    FakeFilter filter(L"Graph name", CLSID_FakeDecoder);
    WCHAR name[64];
    ASSERT_EQ(S_OK, FilterFriendlyName(&filter, name, 64));
    EXPECT_STREQ(L"Graph name", name);

    filter.m_componentName = L"Own name";
    ASSERT_EQ(S_OK, FilterFriendlyName(&filter, name, 64));
    EXPECT_STREQ(L"Own name", name);
    filter.m_componentName.clear();

    // A registered class name comes before the filter name. The class is
    // registered for this user (HKEY_CURRENT_USER\Software\Classes).
    WCHAR clsid[40];
    // A GUID in text form has 38 characters with its braces and dashes, so with the terminator 39
    // of the 40 are used.
    StringFromGUID2(CLSID_FakeDecoder, clsid, 40);
    std::wstring key = std::wstring(L"Software\\Classes\\CLSID\\") + clsid;
    // The size is in bytes and includes the terminator, as REG_SZ data needs: 16 characters of 2
    // bytes make 32.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, L"Registered name",
                                             sizeof L"Registered name"));
    ASSERT_EQ(S_OK, FilterFriendlyName(&filter, name, 64));
    // The key has to go before the next step, or the registered name would still win over the
    // fixed text.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    EXPECT_STREQ(L"Registered name", name);

    filter.m_name.clear();
    ASSERT_EQ(S_OK, FilterFriendlyName(&filter, name, 64));
    EXPECT_STREQ(L"VESK Multimedia Component", name);
    // Room for 5 characters leaves 4 and the terminator. A null filter is no error here but gets
    // the fixed text.
    ASSERT_EQ(S_OK, FilterFriendlyName(nullptr, name, 5));
    EXPECT_STREQ(L"VESK", name);  // cut to fit

    // This overload allocates the string, and the caller frees it with SysFreeString.
    BSTR text = nullptr;
    filter.m_name = L"As BSTR";
    ASSERT_EQ(S_OK, FilterFriendlyName(&filter, &text));
    EXPECT_STREQ(L"As BSTR", text);
    SysFreeString(text);
    EXPECT_EQ(1u, filter.m_nRefs);
}

// A graph that is just a list of filters. It holds no references to them, and the order of
// m_filters is the order in which they are enumerated, which decides which of several matches a
// search finds first.
class FakeGraph : public Counted<IFilterGraph>
{
public:
    class Enum : public Counted<IEnumFilters>
    {
    public:
        explicit Enum(std::vector<FakeFilter*>* filters) : m_pFilters(filters) {}
        STDMETHODIMP QueryInterface(REFIID, void** out) override
        {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP Next(ULONG n, IBaseFilter** out, ULONG* fetched) override
        {
            ULONG got = 0;
            while (got < n && m_nPos < m_pFilters->size()) {
                out[got] = (*m_pFilters)[m_nPos++];
                out[got++]->AddRef();
            }
            if (fetched)
                *fetched = got;
            return got == n ? S_OK : S_FALSE;
        }
        STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
        STDMETHODIMP Reset() override { return E_NOTIMPL; }
        STDMETHODIMP Clone(IEnumFilters**) override { return E_NOTIMPL; }
        std::vector<FakeFilter*>* m_pFilters;
        size_t m_nPos = 0;
    };

    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters** out) override
    {
        m_enum.m_nPos = 0;
        m_enum.AddRef();
        *out = &m_enum;
        return S_OK;
    }
    STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter** out) override
    {
        for (FakeFilter* f : m_filters) {
            // The comparison is exact, case included. The filter found goes out with a reference
            // for the caller, while a miss sets the pointer to null.
            if (f->m_name == name) {
                *out = f;
                f->AddRef();
                return S_OK;
            }
        }
        *out = nullptr;
        return VFW_E_NOT_FOUND;
    }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

    std::vector<FakeFilter*> m_filters;
    Enum m_enum{&m_filters};
};

TEST(GraphSearches, ByNameAndByClassIds)
{
    FakeFilter a(L"First", CLSID_FakeSource), b(HELPER_FILTER_NAME, CLSID_HelperFilterB),
        c(L"Third", CLSID_HelperFilterA);
    FakeGraph graph;
    graph.m_filters = {&a, &b, &c};
    IBaseFilter* found = nullptr;
    ASSERT_EQ(S_OK, FindFilterByName(&graph, &found));
    EXPECT_EQ(static_cast<IBaseFilter*>(&b), found);
    found->Release();
    // Without ids given, the search takes either of two class ids. Both b and c match, and b wins
    // by coming earlier in the graph, not through the order of the ids.
    ASSERT_EQ(S_OK, FindFilterByClassIds(&graph, &found));
    EXPECT_EQ(static_cast<IBaseFilter*>(&b), found);  // the first of either id
    found->Release();
    // Passing one id twice narrows the search to that id, so b is passed over and c is found.
    ASSERT_EQ(S_OK, FindFilterByClassIds(&graph, &found, CLSID_HelperFilterA, CLSID_HelperFilterA));
    EXPECT_EQ(static_cast<IBaseFilter*>(&c), found);
    found->Release();
    EXPECT_EQ(S_FALSE, FindFilterByClassIds(&graph, &found, CLSID_VideoRenderer, CLSID_VideoRenderer));
    // The pointer still held the last result, so this shows that a search without a match clears
    // it.
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(VFW_E_NOT_FOUND, FindFilterByName(&graph, &found, L"Nobody"));
    for (FakeFilter* f : {&a, &b, &c})
        EXPECT_EQ(1u, f->m_nRefs);
    EXPECT_EQ(1u, graph.m_enum.m_nRefs);
}

// An object that converts media time to frames at 25 per second.
class FakeSeeking : public Counted<IMediaSeeking>
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSeeking) {
            *out = static_cast<IMediaSeeking*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDuration(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                   const GUID* sourceFormat) override
    {
        // Just one direction is accepted, media time to frames. A helper that swapped the two
        // formats, or left the source format null, would get E_INVALIDARG and not a wrong number.
        if (!targetFormat || !sourceFormat || *targetFormat != TIME_FORMAT_FRAME ||
            *sourceFormat != TIME_FORMAT_MEDIA_TIME)
            return E_INVALIDARG;
        *target = source / 400000;
        return S_OK;
    }
    STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
    STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }
};

TEST(MediaTimeToFrame, ThroughMediaSeeking)
{
    FakeSeeking seeking;
    LONGLONG frame = -1;
    // One second is 10000000 units of 100 ns, and 10000000 / 400000 = 25. The count of 1
    // afterwards shows that the queried IMediaSeeking was released.
    ASSERT_EQ(S_OK, MediaTimeToFrame(&seeking, 10000000, &frame));
    EXPECT_EQ(25, frame);
    EXPECT_EQ(1u, seeking.m_nRefs);
    EXPECT_EQ(E_UNEXPECTED, MediaTimeToFrame(nullptr, 0, &frame));
    FakeFilter filter(L"f", CLSID_FakeSource);
    // FakeFilter has two IUnknown bases, so the cast names the one to go through. The filter
    // offers no IMediaSeeking, and the failure of that query comes back unchanged.
    EXPECT_EQ(E_NOINTERFACE, MediaTimeToFrame(static_cast<IBaseFilter*>(&filter), 0, &frame));
}

class FakeProvider : public Counted<IServiceProvider>
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IServiceProvider) {
            *out = static_cast<IServiceProvider*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP QueryService(REFGUID service, REFIID, void** out) override
    {
        // Counted before the service is checked, so a refused request shows up as well. The
        // interface id is ignored, and a match returns the provider itself with a reference for
        // the caller.
        m_nCalls++;
        if (service != m_service) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    GUID m_service = GUID_NULL;
    int m_nCalls = 0;
};

// An object with two possible sources of a service: the site it was placed in and a provider of
// its own. Either is a plain pointer without a reference, and null means that the source does not
// exist.
class FakeSited : public Counted<IObjectWithSite>
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IObjectWithSite) {
            *out = static_cast<IObjectWithSite*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IServiceProvider && m_pOwnProvider)
            return m_pOwnProvider->QueryInterface(riid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP SetSite(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSite(REFIID riid, void** out) override
    {
        // With no site the result is E_FAIL and a null pointer, which the caller must take as a
        // reason to go on to the object itself.
        if (!m_pSite) {
            *out = nullptr;
            return E_FAIL;
        }
        return m_pSite->QueryInterface(riid, out);
    }
    IUnknown* m_pSite = nullptr;
    IServiceProvider* m_pOwnProvider = nullptr;
};

TEST(QueryServiceOfSite, SiteFirstThenObject)
{
    FakeProvider site, own;
    // The interface id serves as an arbitrary service id here. Both providers answer to it, so the
    // returned pointer tells which one was asked.
    site.m_service = own.m_service = IID_IMediaSeeking;
    FakeSited object;
    object.m_pSite = &site;
    object.m_pOwnProvider = &own;
    void* out = nullptr;
    ASSERT_EQ(S_OK, QueryServiceOfSite(&object, IID_IMediaSeeking, IID_IUnknown, &out));
    EXPECT_EQ(static_cast<IServiceProvider*>(&site), out);
    ((IUnknown*)out)->Release();
    // The object's own provider must not even be asked when the site can answer.
    EXPECT_EQ(0, own.m_nCalls);

    object.m_pSite = nullptr;
    ASSERT_EQ(S_OK, QueryServiceOfSite(&object, IID_IMediaSeeking, IID_IUnknown, &out));
    EXPECT_EQ(static_cast<IServiceProvider*>(&own), out);
    ((IUnknown*)out)->Release();
    // The id is one that the remaining provider does not know, so the request reaches it, is
    // refused, and leaves the pointer null.
    EXPECT_EQ(E_NOINTERFACE, QueryServiceOfSite(&object, IID_IMediaFilter, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);

    object.m_pOwnProvider = nullptr;
    // Now there is neither a site nor a provider, so the query for IServiceProvider itself fails.
    // A null object is told apart from this by E_UNEXPECTED.
    EXPECT_EQ(E_NOINTERFACE, QueryServiceOfSite(&object, IID_IMediaSeeking, IID_IUnknown, &out));
    EXPECT_EQ(E_UNEXPECTED, QueryServiceOfSite(nullptr, IID_IMediaSeeking, IID_IUnknown, &out));
    EXPECT_EQ(1u, site.m_nRefs);
    EXPECT_EQ(1u, own.m_nRefs);
    EXPECT_EQ(1u, object.m_nRefs);
}

}  // namespace
