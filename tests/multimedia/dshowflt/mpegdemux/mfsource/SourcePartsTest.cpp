// The source's small parts: the operation lists, time re-basing, and the
// end-of-presentation count.
#include "CMPEG2Source.h"
#include "CMPEG2Stream.h"
#include "ComPtrList.h"
#include "SourceOp.h"
#include "SourceTestSupport.h"
#include "StartOp.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>

using namespace sourcetest;

namespace {

// Reference counts are read from what AddRef and Release return, so each probing AddRef needs its
// own Release. The list lives in an inner scope: its destructor has to run before the last two
// releases can reach 0.
TEST(ComPtrList, KeepsOneReferencePerItemAndRefusesNullUnlessAllowed)
{
    SourceOp* a = SourceOp::Create(OP_PAUSE);
    SourceOp* b = SourceOp::Create(OP_STOP);
    ASSERT_TRUE(a && b);
    {
        MediaFoundationSamples::ComPtrList<SourceOp> list;
        EXPECT_EQ(E_POINTER, list.InsertBack(nullptr));
        EXPECT_EQ(S_OK, list.InsertBack(a));
        EXPECT_EQ(S_OK, list.InsertBack(b));
        // The same item may be held twice. The list is now b, a, b and owns one reference per
        // entry.
        EXPECT_EQ(S_OK, list.InsertFront(b));
        EXPECT_EQ(3u, list.GetCount());
        // a: ours and the list's; b: ours and two of the list's.
        EXPECT_EQ(3u, a->AddRef());
        a->Release();
        SourceOp* front = nullptr;
        ASSERT_EQ(S_OK, list.RemoveFront(&front));
        EXPECT_EQ(b, front);
        // RemoveFront passes the list's reference on to the caller, so this release drops b to
        // two: ours and the back entry's.
        front->Release();
        ASSERT_EQ(S_OK, list.GetFront(&front));
        EXPECT_EQ(a, front);
        // GetFront adds a reference and leaves the item in the list. Release answers 2 here, ours
        // and the list's, so the count was 3 before it.
        EXPECT_EQ(3u, front->Release() + 1);
        EXPECT_EQ(E_POINTER, list.RemoveItem(nullptr, nullptr));
    }
    // The list let go of everything it held.
    EXPECT_EQ(0u, a->Release());
    EXPECT_EQ(0u, b->Release());

    MediaFoundationSamples::ComPtrList<IUnknown, true> tokens;
    EXPECT_EQ(S_OK, tokens.InsertBack(nullptr));
    // A non-null marker that is never dereferenced: only a write by RemoveFront can turn it into
    // null. A stored null comes out with S_OK, which the E_FAIL of an empty list keeps distinct.
    IUnknown* token = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(S_OK, tokens.RemoveFront(&token));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(E_FAIL, tokens.RemoveFront(&token));
    EXPECT_TRUE(tokens.IsEmpty());
}

TEST(StartOp, HandsOutItsDescriptorOrRefusesWithoutOne)
{
    StartOp* op = StartOp::Create(nullptr);
    ASSERT_NE(nullptr, op);
    // Again a marker, showing that a refused call still clears the caller's pointer.
    IMFPresentationDescriptor* pd = reinterpret_cast<IMFPresentationDescriptor*>(1);
    EXPECT_EQ(MF_E_INVALIDREQUEST, op->GetPresentationDescriptor(&pd));
    EXPECT_EQ(nullptr, pd);
    EXPECT_EQ(OP_START, op->Op());
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I8;
    v.hVal.QuadPart = 42;
    EXPECT_EQ(S_OK, op->SetData(v));
    EXPECT_EQ(VT_I8, op->Data().vt);
    EXPECT_EQ(42, op->Data().hVal.QuadPart);
    IUnknown* unk = nullptr;
    EXPECT_EQ(S_OK, op->QueryInterface(IID_IUnknown, (void**)&unk));
    // A refused interface must not leave a reference behind, or the final Release would not return
    // 0.
    EXPECT_EQ(E_NOINTERFACE, op->QueryInterface(IID_IMFAttributes, (void**)&pd));
    unk->Release();
    EXPECT_EQ(0u, op->Release());
}

class SourceOperations : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

TEST_F(SourceOperations, AStartOnAnUnknownStreamSendsOneFailedStartAndNoSuccess)
{
    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture("ps_mpeg2_mp2.vob", &hr);
    ASSERT_EQ(S_OK, hr);
    std::unique_ptr<EventCollector> events(new EventCollector(static_cast<IMFMediaSource*>(source)));
    // A descriptor whose second stream the source does not have.
    IMFPresentationDescriptor* own = nullptr;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(&own));
    IMFStreamDescriptor* sds[2] = {};
    BOOL selected = FALSE;
    ASSERT_EQ(S_OK, own->GetStreamDescriptorByIndex(0, &selected, &sds[0]));
    IMFMediaType* type = nullptr;
    ASSERT_EQ(S_OK, MFCreateMediaType(&type));
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    ASSERT_EQ(S_OK, MFCreateStreamDescriptor(7, 1, &type, &sds[1]));
    IMFPresentationDescriptor* pd = nullptr;
    // Pairs the source's own first descriptor with the foreign one, stream 7. A new presentation
    // descriptor starts with its streams deselected, so both are selected explicitly for the start
    // to ask for the unknown one.
    ASSERT_EQ(S_OK, MFCreatePresentationDescriptor(2, sds, &pd));
    pd->SelectStream(0);
    pd->SelectStream(1);
    PROPVARIANT start;
    PropVariantInit(&start);
    // Start itself succeeds, as the streams are matched later. The failure arrives as the status
    // of MESourceStarted, followed by MEError.
    ASSERT_EQ(S_OK, source->Start(pd, nullptr, &start));
    std::vector<MediaEventType> before;
    IMFMediaEvent* e = events->WaitFor(MESourceStarted, 5000, &before);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(E_INVALIDARG, StatusOf(e));
    e->Release();
    e = events->WaitFor(MEError);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(E_INVALIDARG, StatusOf(e));
    e->Release();
    for (MediaEventType t : events->Types())
        EXPECT_NE(MESourceSeeked, t);
    int started = 0;
    for (MediaEventType t : events->Types())
        started += t == MESourceStarted;
    EXPECT_EQ(1, started);
    for (IMFStreamDescriptor* sd : sds)
        sd->Release();
    type->Release();
    pd->Release();
    own->Release();
    source->Shutdown();
    events.reset();
    EXPECT_EQ(0u, source->Release());
}

TEST_F(SourceOperations, TheStreamsStillToEndNeverWrapAndThePresentationEndsOncePerStart)
{
    HRESULT hr = E_FAIL;
    CMPEG2Source* source = OpenFixture("es_mp2.mp2", &hr);
    ASSERT_EQ(S_OK, hr);
    std::unique_ptr<EventCollector> events(new EventCollector(static_cast<IMFMediaSource*>(source)));
    IMFPresentationDescriptor* pd = nullptr;
    ASSERT_EQ(S_OK, source->CreatePresentationDescriptor(&pd));
    PROPVARIANT start;
    PropVariantInit(&start);
    // The second run starts again after the presentation has ended, so the count must return from
    // 0 to 1.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(S_OK, source->Start(pd, nullptr, &start));
        IMFMediaEvent* e = events->WaitFor(MESourceStarted);
        ASSERT_NE(nullptr, e);
        e->Release();
        EXPECT_EQ(1u, source->GetStreamsToEnd());
        // Three ends for one selected stream, queued as its stream queues them.
        {
            source->Lock();
            // The first end takes the count from 1 to 0 and ends the presentation. The other two
            // find 0 and must leave it there, as an unsigned count would wrap to a huge value.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(S_OK, source->QueueAsyncOperation(OP_END_OF_STREAM));
            source->Unlock();
        }
        e = events->WaitFor(MEEndOfPresentation);
        ASSERT_NE(nullptr, e);
        e->Release();
        // The remaining ends change nothing: a rate change queued after
        // them is the next event.
        EXPECT_EQ(S_OK, source->SetRate(FALSE, run + 2.0f));
        std::vector<MediaEventType> skipped;
        // Collects whatever arrives ahead of the rate change; a second MEEndOfPresentation would
        // show up in skipped. The rate is 2.0 in the first run and 3.0 in the second, so each call
        // is a real change.
        e = events->WaitFor(MESourceRateChanged, 5000, &skipped);
        ASSERT_NE(nullptr, e);
        e->Release();
        EXPECT_TRUE(skipped.empty());
        EXPECT_EQ(0u, source->GetStreamsToEnd());
    }
    pd->Release();
    // Shutdown and the collector's end come before the last Release, which is expected to drop the
    // final reference.
    source->Shutdown();
    events.reset();
    EXPECT_EQ(0u, source->Release());
}

}  // namespace
