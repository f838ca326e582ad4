// The pins' buffer pool and its media buffer: blocks reused by size class and
// bounded, buffers sized to what they carry, the block back in the pool with
// the last reference, and the buffer answering as the platform's own memory
// buffer does.
#include "CPoolMediaBuffer.h"
#include "CSampleBufferPool.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <cstring>
#include <vector>

namespace {

class BufferPool : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
    void SetUp() override
    {
        m_pool = CSampleBufferPool::Create();
        ASSERT_NE(nullptr, m_pool);
    }
    void TearDown() override
    {
        if (m_pool)
            m_pool->Release();
    }
    CSampleBufferPool* m_pool = nullptr;
};

TEST_F(BufferPool, BlocksComeInSizeClassesAndAreReused)
{
    const struct
    {
        DWORD size, block;
    } classes[] = {{0, 2048},
                   {1, 2048},
                   {2048, 2048},
                   {2049, 4096},
                   {100000, 131072},
                   {16u << 20, 16u << 20},
                   {(16u << 20) + 1, (16u << 20) + 1}};
    for (const auto& c : classes) {
        DWORD block = 0;
        BYTE* p = m_pool->Take(c.size, &block);
        ASSERT_NE(nullptr, p) << c.size;
        EXPECT_EQ(c.block, block) << c.size;
        m_pool->Give(p, block);
    }
    // The 2 KB, 4 KB and 128 KB classes kept their block; the 16 MB one is
    // more than the pool keeps in all, the one beyond the classes is not
    // pooled.
    EXPECT_EQ(3, m_pool->FreeBlocks());
    const LONG allocated = m_pool->AllocatedBlocks();
    DWORD block = 0;
    BYTE* a = m_pool->Take(3000, &block);
    BYTE* b = m_pool->Take(4096, &block);
    EXPECT_NE(a, b);
    EXPECT_EQ(allocated + 1, m_pool->AllocatedBlocks());
    m_pool->Give(a, block);
    EXPECT_EQ(a, m_pool->Take(2500, &block));
    m_pool->Give(a, block);
    m_pool->Give(b, block);
}

TEST_F(BufferPool, WhatIsKeptIsBounded)
{
    // More blocks of one class than a class keeps.
    std::vector<BYTE*> blocks;
    DWORD block = 0;
    for (int i = 0; i < CSampleBufferPool::kMaxFreePerClass + 5; ++i)
        blocks.push_back(m_pool->Take(2048, &block));
    for (BYTE* p : blocks)
        m_pool->Give(p, block);
    EXPECT_EQ(CSampleBufferPool::kMaxFreePerClass, m_pool->FreeBlocks());
    // Large blocks: no more bytes than the pool keeps.
    blocks.clear();
    for (int i = 0; i < 4; ++i)
        blocks.push_back(m_pool->Take(3u << 20, &block));
    for (BYTE* p : blocks)
        m_pool->Give(p, block);
    EXPECT_LE(m_pool->FreeBytes(), CSampleBufferPool::kMaxFreeBytes);
    EXPECT_EQ(CSampleBufferPool::kMaxFreePerClass + 1, m_pool->FreeBlocks());
}

// A buffer is as long as asked for; its block goes back when the last
// reference (here the sample's) goes, and comes out again unzeroed.
TEST_F(BufferPool, ABufferIsSizedToItsContentAndItsBlockReturnsWithTheLastReference)
{
    IMFMediaBuffer* buffer = nullptr;
    ASSERT_EQ(S_OK, m_pool->CreateBuffer(1234, &buffer));
    DWORD max = 0, current = 99;
    BYTE* p = nullptr;
    ASSERT_EQ(S_OK, buffer->Lock(&p, &max, &current));
    EXPECT_EQ(1234u, max);
    EXPECT_EQ(0u, current);
    memset(p, 0xA5, 1234);
    buffer->Unlock();
    IMFSample* sample = nullptr;
    ASSERT_EQ(S_OK, MFCreateSample(&sample));
    ASSERT_EQ(S_OK, sample->AddBuffer(buffer));
    // The sample's one buffer is its contiguous buffer: the pin writes into it.
    IMFMediaBuffer* contiguous = nullptr;
    ASSERT_EQ(S_OK, sample->ConvertToContiguousBuffer(&contiguous));
    EXPECT_EQ(buffer, contiguous);
    contiguous->Release();
    const int freeBefore = m_pool->FreeBlocks();
    buffer->Release();
    EXPECT_EQ(freeBefore, m_pool->FreeBlocks());
    sample->Release();
    EXPECT_EQ(freeBefore + 1, m_pool->FreeBlocks());
    ASSERT_EQ(S_OK, m_pool->CreateBuffer(2000, &buffer));
    BYTE* again = nullptr;
    ASSERT_EQ(S_OK, buffer->Lock(&again, &max, nullptr));
    EXPECT_EQ(p, again);
    EXPECT_EQ(2000u, max);
    EXPECT_EQ(0xA5, again[1233]);
    buffer->Unlock();
    // The pool goes before its last buffer: the buffer still works.
    m_pool->Release();
    m_pool = nullptr;
    EXPECT_EQ(S_OK, buffer->SetCurrentLength(2000));
    buffer->Release();
}

// Our buffer answers every call as the platform's memory buffer of the same
// size does.
TEST_F(BufferPool, TheBufferAnswersAsThePlatformsMemoryBuffer)
{
    const DWORD size = 3000;
    IMFMediaBuffer* ours = nullptr;
    IMFMediaBuffer* platform = nullptr;
    ASSERT_EQ(S_OK, m_pool->CreateBuffer(size, &ours));
    ASSERT_EQ(S_OK, MFCreateMemoryBuffer(size, &platform));
    typedef HRESULT (*Call)(IMFMediaBuffer*);
    const struct
    {
        const char* name;
        Call call;
    } calls[] = {
        {"Lock(null)", [](IMFMediaBuffer* b) { return b->Lock(nullptr, nullptr, nullptr); }},
        {"Lock",
         [](IMFMediaBuffer* b) {
             BYTE* p;
             return b->Lock(&p, nullptr, nullptr);
         }},
        {"Lock again",
         [](IMFMediaBuffer* b) {
             BYTE* p;
             DWORD m, c;
             return b->Lock(&p, &m, &c);
         }},
        {"Unlock", [](IMFMediaBuffer* b) { return b->Unlock(); }},
        {"Unlock second", [](IMFMediaBuffer* b) { return b->Unlock(); }},
        {"Unlock unlocked", [](IMFMediaBuffer* b) { return b->Unlock(); }},
        {"SetCurrentLength(max + 1)", [](IMFMediaBuffer* b) { return b->SetCurrentLength(3001); }},
        {"SetCurrentLength(max)", [](IMFMediaBuffer* b) { return b->SetCurrentLength(3000); }},
        {"GetCurrentLength is max",
         [](IMFMediaBuffer* b) {
             DWORD n = 0;
             HRESULT hr = b->GetCurrentLength(&n);
             return n == 3000 ? hr : E_FAIL;
         }},
        {"SetCurrentLength(0)", [](IMFMediaBuffer* b) { return b->SetCurrentLength(0); }},
        {"GetMaxLength is the size",
         [](IMFMediaBuffer* b) {
             DWORD n = 0;
             HRESULT hr = b->GetMaxLength(&n);
             return n == 3000 ? hr : E_FAIL;
         }},
        {"QueryInterface(IMFMediaBuffer)",
         [](IMFMediaBuffer* b) {
             IUnknown* u = nullptr;
             HRESULT hr = b->QueryInterface(IID_IMFMediaBuffer, (void**)&u);
             if (u)
                 u->Release();
             return hr;
         }},
        {"QueryInterface(IUnknown)",
         [](IMFMediaBuffer* b) {
             IUnknown* u = nullptr;
             HRESULT hr = b->QueryInterface(IID_IUnknown, (void**)&u);
             if (u)
                 u->Release();
             return hr;
         }},
        {"QueryInterface(IMF2DBuffer)",
         [](IMFMediaBuffer* b) {
             IUnknown* u = nullptr;
             HRESULT hr = b->QueryInterface(IID_IMF2DBuffer, (void**)&u);
             if (u)
                 u->Release();
             return hr;
         }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.call(platform), c.call(ours)) << c.name;
    // The reference count runs as COM's does.
    EXPECT_EQ(2u, ours->AddRef());
    EXPECT_EQ(1u, ours->Release());
    ours->Release();
    platform->Release();
}

}  // namespace
