/*
 * Stands in for the pin that owns a parser. Each call is stored in a public vector or counter,
 * then answered from a result field the test can change beforehand. Hosts made through
 * AddAndGetOutputPin join their creator's directory, so a parser can find any of them by substream
 * from any host of the group.
 */
#pragma once
#include "CParseDescriptors.h"
#include "IParserHost.h"
#include "MediaType.h"
#include "VideoStreamInfo.h"
#include <cstring>
#include <memory>
#include <vector>

// A pin for parser tests: records every call a parser makes and answers with
// configurable results. Pins of other substreams live in a shared directory,
// as the demultiplexer's pin array would hold them.
class FakeParserHost : public IParserHost
{
public:
    // Format and data are stored by value, so a test can inspect them after the parser has reused
    // or freed its buffers.
    struct StreamFormatCall
    {
        int kind;
        BYTE format[40];
        MediaType mt;
        LONG substream;
        std::vector<BYTE> data;
    };
    struct VideoFormatCall
    {
        int code;
        VideoStreamInfo info;
        std::vector<BYTE> header;
        MediaType mt;
    };
    struct RebuildCall
    {
        VideoStreamInfo newInfo;
        VideoStreamInfo storedInfo;
    };

    // Starts a directory of its own; the private constructor joins an existing one instead.
    FakeParserHost() : m_pDirectory(std::make_shared<std::vector<FakeParserHost*>>())
    {
        memset(&esInfo, 0, sizeof(esInfo));
        m_pDirectory->push_back(this);
    }
    // Frees the entries that UpdateStreamInfo copied.
    ~FakeParserHost()
    {
        for (ESEntry& e : updatedEntries)
            FreeESEntry(&e);
    }

    // Answers.
    int streamFormatResult = 0;
    int videoFormatResult = 0;
    int rebuildResult = 5;
    int compareResult = 2;
    HRESULT addPinResult = S_OK;
    HRESULT updateResult = S_OK;

    // What the parser did.
    std::vector<StreamFormatCall> streamFormats;
    std::vector<VideoFormatCall> videoFormats;
    std::vector<RebuildCall> rebuilds;
    std::vector<std::vector<BYTE>> compared;
    LONG subStreamId = -1;
    int currentKind = -1;
    ESEntry esInfo;
    int lockDepth = 0;
    int locks = 0;
    // Starts true and is cleared for good by the first UpdateStreamInfo that arrives with
    // lockDepth at 0 or below.
    bool updatedUnderLock = true;
    std::vector<ESEntry> updatedEntries;  // deep copies
    int updates = 0;
    std::vector<std::unique_ptr<FakeParserHost>> created;

    int SetStreamFormat(int kind, const BYTE* format40, const MediaType* mt, LONG substream, const BYTE* data,
                        LONG length) override
    {
        StreamFormatCall c;
        c.kind = kind;
        // Reads 40 bytes unconditionally, so format40 may not be null, unlike mt and data.
        memcpy(c.format, format40, sizeof(c.format));
        if (mt)
            c.mt = *mt;
        c.substream = substream;
        if (data && length > 0)
            c.data.assign(data, data + length);
        streamFormats.push_back(c);
        // The kind is taken over only on result 0; with another streamFormatResult the call is
        // recorded but currentKind stays as it was.
        if (streamFormatResult == 0)
            currentKind = kind;
        return streamFormatResult;
    }
    int SetVideoStreamFormat(int code, const VideoStreamInfo* info, const BYTE* header, LONG length,
                             const MediaType* mt) override
    {
        VideoFormatCall c;
        c.code = code;
        c.info = *info;
        if (header && length > 0)
            c.header.assign(header, header + length);
        if (mt)
            c.mt = *mt;
        videoFormats.push_back(c);
        return videoFormatResult;
    }
    int SendRebuildNeeded(const VideoStreamInfo* newInfo, const VideoStreamInfo* storedInfo) override
    {
        rebuilds.push_back({*newInfo, *storedInfo});
        return rebuildResult;
    }
    int CompareStreamFormat(const BYTE* format40) override
    {
        compared.emplace_back(format40, format40 + 40);
        return compareResult;
    }
    LONG GetSubStreamID() override { return subStreamId; }
    HRESULT SetSubStreamID(LONG id) override
    {
        subStreamId = id;
        return S_OK;
    }
    int GetCurrentKind() override { return currentKind; }
    void SetCurrentKind(int kind) override { currentKind = kind; }
    IParserHost* FindPinBySubStreamID(LONG substream) override
    {
        // The search includes this host and returns the earliest match. Hosts without an id hold
        // -1, so looking for -1 finds the first of those.
        for (FakeParserHost* p : *m_pDirectory) {
            if (p->subStreamId == substream)
                return p;
        }
        return nullptr;
    }
    HRESULT AddAndGetOutputPin(IParserHost** pin) override
    {
        if (FAILED(addPinResult))
            return addPinResult;
        // The directory holds plain pointers; ownership lies in `created`, so a new pin lives only
        // as long as the host that made it.
        created.emplace_back(new FakeParserHost(m_pDirectory));
        // The kind is inherited, but subStreamId stays -1 until the parser calls SetSubStreamID.
        created.back()->currentKind = currentKind;
        *pin = created.back().get();
        return S_OK;
    }
    void LockESInfo() override
    {
        ++lockDepth;
        ++locks;
    }
    void UnlockESInfo() override { --lockDepth; }
    const ESEntry* GetESInfo() override { return &esInfo; }
    HRESULT UpdateStreamInfo(CParseDescriptors* parser) override
    {
        ++updates;
        if (lockDepth <= 0)
            updatedUnderLock = false;
        for (LONG i = 0; i < parser->GetEntryCount(); ++i) {
            ESEntry copy;
            // The copy is not freed here; the destructor does that through updatedEntries.
            CopyESEntry(&copy, parser->GetEntry(i));
            updatedEntries.push_back(copy);
        }
        return updateResult;
    }

private:
    explicit FakeParserHost(std::shared_ptr<std::vector<FakeParserHost*>> directory) : m_pDirectory(directory)
    {
        memset(&esInfo, 0, sizeof(esInfo));
        m_pDirectory->push_back(this);
    }
    std::shared_ptr<std::vector<FakeParserHost*>> m_pDirectory;
};
