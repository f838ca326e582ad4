/*
 * Frees, copies and moves the heap blocks that a stream record points to, keeping one owner for
 * each block. Every length is kept in step with its pointer, so a record without a block also
 * shows length 0. Copying suits a destination that holds no blocks, while moving can merge into
 * one already filled.
 */
#include "DescriptorRecords.h"
#include <cstdlib>
#include <cstring>

void FreeESEntry(ESEntry* entry)
{
    if (!entry)
        return;
    free(entry->pSLConfig);
    entry->pSLConfig = nullptr;
    free(entry->pDescriptors);
    entry->pDescriptors = nullptr;
    entry->descriptorLength = 0;
    free(entry->pDecoderSpecificInfo);
    entry->pDecoderSpecificInfo = nullptr;
    entry->decoderSpecificInfoLength = 0;
}

void FreeESEntryArray(ESEntry** table, LONG* count)
{
    if (!table)
        return;
    // Without a count the entries cannot be walked, so only the table itself is freed.
    LONG n = count ? *count : 0;
    if (*table) {
        for (LONG i = 0; i < n; ++i)
            FreeESEntry(&(*table)[i]);
    }
    free(*table);
    *table = nullptr;
    if (count)
        *count = 0;
}

namespace {

// A copy of len bytes, or null (len 0, no data, or no memory).
BYTE* CopyBlock(const BYTE* data, LONG len)
{
    if (!data || len <= 0)
        return nullptr;
    BYTE* p = (BYTE*)malloc((size_t)len);
    if (p)
        memcpy(p, data, (size_t)len);
    return p;
}

}  // namespace

HRESULT CopyESEntry(ESEntry* dst, const ESEntry* src)
{
    if (!dst || !src)
        return E_POINTER;
    // Copying an entry onto itself would null its own pointers and lose the blocks.
    if (dst == src)
        return S_OK;
    HRESULT hr = S_OK;
    *dst = *src;
    // The assignment above also copied the source's pointers; each is replaced before returning,
    // so the two entries never share a block.
    dst->pSLConfig = nullptr;
    if (src->pSLConfig) {
        dst->pSLConfig = (SLConfigRecord*)malloc(sizeof(SLConfigRecord));
        if (dst->pSLConfig)
            memcpy(dst->pSLConfig, src->pSLConfig, sizeof(SLConfigRecord));
        else
            hr = E_OUTOFMEMORY;
    }
    dst->pDescriptors = CopyBlock(src->pDescriptors, src->descriptorLength);
    // Null from CopyBlock means either nothing to copy or no memory; only a source that really has
    // bytes makes it a failure.
    if (!dst->pDescriptors) {
        if (src->pDescriptors && src->descriptorLength > 0)
            hr = E_OUTOFMEMORY;
        dst->descriptorLength = 0;
    }
    dst->pDecoderSpecificInfo = CopyBlock(src->pDecoderSpecificInfo, src->decoderSpecificInfoLength);
    if (!dst->pDecoderSpecificInfo) {
        if (src->pDecoderSpecificInfo && src->decoderSpecificInfoLength > 0)
            hr = E_OUTOFMEMORY;
        dst->decoderSpecificInfoLength = 0;
    }
    return hr;
}

void TakeESEntryBlocks(ESEntry* dst, ESEntry* src)
{
    if (!dst || !src || dst == src)
        return;
    // Only blocks and their lengths move; plain fields such as ES_ID and the registration bytes
    // stay as they are in both entries.
    if (src->pSLConfig) {
        free(dst->pSLConfig);
        dst->pSLConfig = src->pSLConfig;
        src->pSLConfig = nullptr;
    }
    if (src->pDescriptors) {
        free(dst->pDescriptors);
        dst->pDescriptors = src->pDescriptors;
        dst->descriptorLength = src->descriptorLength;
        src->pDescriptors = nullptr;
        src->descriptorLength = 0;
    }
    if (src->pDecoderSpecificInfo) {
        free(dst->pDecoderSpecificInfo);
        dst->pDecoderSpecificInfo = src->pDecoderSpecificInfo;
        dst->decoderSpecificInfoLength = src->decoderSpecificInfoLength;
        src->pDecoderSpecificInfo = nullptr;
        src->decoderSpecificInfoLength = 0;
    }
}
