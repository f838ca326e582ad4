#pragma once
// Drives a parser as an output pin drives it for an elementary file: every
// chunk goes to Parse; a result 0 delivers the bytes then delimited (their
// duration measured with GetDuration), 10 replaces the parser by the one of
// the kind written into the pin and parses the pending bytes again (handed
// over as a copy the new parser does not own), 5 and failures are counted and
// the drive goes on. Each chunk may sit right before a no-access page, so
// that a read past its end crashes the test.
#include "CBaseParse.h"
#include "FakeParserHost.h"
#include "FileDetection.h"
#include "GuardedBytes.h"
#include "ParserFactory.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>

class ParserDrive
{
public:
    ParserDrive(int kind, FakeParserHost* host) : m_pHost(host)
    {
        host->currentKind = kind;
        CBaseParse* p = nullptr;
        m_hrCreate = CreateParserForKind(kind, FILETYPE_UNDECIDED, host, &p);
        m_parser.reset(p);
    }

    CBaseParse* Parser() const { return m_parser.get(); }
    HRESULT CreateResult() const { return m_hrCreate; }

    // What the drive saw.
    std::vector<BYTE> delivered;  // the bytes of every result 0, in order
    LONGLONG duration = 0;        // sum of GetDuration, 90 kHz
    int deliveries = 0;
    int rebuilds = 0;          // results 5
    int replacements = 0;      // results 10 that made a new parser
    int failures = 0;          // negative results (parse or duration)
    int unexpected = 0;        // any other result
    bool rangesInside = true;  // every delivery lay in the payload or the parser's buffer

    // One payload, as the pin's SendData hands it over.
    int Feed(const BYTE* payload, LONG length)
    {
        BYTE* data = const_cast<BYTE*>(payload);
        LONG n = length;
        LONG substream = -1;
        int r = m_parser->Parse(&data, &n, &substream);
        const BYTE* low = payload;
        const BYTE* high = payload + length;
        if (r == 10)
            r = Replace(&data, &n, &substream, &low, &high);
        Record(r, data, n, substream, low, high);
        return r;
    }

    // The bytes in chunks of chunkSize; guarded puts each chunk before a
    // no-access page. resetEvery > 0 resets the parser (kind 0, then 1, in
    // turn) before every that-many-th chunk.
    void FeedChunks(const BYTE* bytes, size_t length, size_t chunkSize, bool guarded = true, int resetEvery = 0)
    {
        GuardedBytes slot(guarded ? chunkSize : 0);
        int count = 0;
        int resetKind = 0;
        for (size_t at = 0; at < length && m_parser; at += chunkSize) {
            size_t n = std::min(chunkSize, length - at);
            if (resetEvery > 0 && ++count % resetEvery == 0) {
                m_parser->Reset(resetKind);
                resetKind ^= 1;
            }
            const BYTE* chunk = guarded ? slot.Place(bytes + at, n) : bytes + at;
            Feed(chunk, (LONG)n);
        }
    }
    void FeedChunks(const std::vector<BYTE>& bytes, size_t chunkSize, bool guarded = true, int resetEvery = 0)
    {
        FeedChunks(bytes.data(), bytes.size(), chunkSize, guarded, resetEvery);
    }

private:
    int Replace(BYTE** data, LONG* length, LONG* substream, const BYTE** low, const BYTE** high)
    {
        CBaseParse* made = nullptr;
        HRESULT hr = CreateParserForKind(m_pHost->currentKind, FILETYPE_UNDECIDED, m_pHost, &made);
        if (FAILED(hr) || !made)
            return FAILED(hr) ? hr : E_INVALIDARG;
        ++replacements;
        m_pending.assign(*data, *data + *length);
        m_parser.reset(made);
        if (m_pending.empty())
            return 0;
        *data = m_pending.data();
        *length = (LONG)m_pending.size();
        *low = m_pending.data();
        *high = m_pending.data() + m_pending.size();
        return m_parser->Parse(data, length, substream);
    }

    void Record(int r, BYTE* data, LONG n, LONG substream, const BYTE* low, const BYTE* high)
    {
        if (r == 0) {
            ++deliveries;
            if (n > 0) {
                const BYTE* own = m_parser->m_pData;
                bool inPayload = data >= low && data + n <= high;
                bool inBuffer = own && data >= own && data + n <= own + m_parser->m_nUsed;
                if (!inPayload && !inBuffer)
                    rangesInside = false;
                else
                    delivered.insert(delivered.end(), data, data + n);
            }
            LONGLONG d = 0;
            int dr = m_parser->GetDuration(&d, n > 0 ? data : nullptr, n > 0 ? n : 0, substream);
            if (dr < 0)
                ++failures;
            duration += d;
        } else if (r == 5) {
            ++rebuilds;
        } else if (r < 0) {
            ++failures;
        } else if (r != 2) {
            ++unexpected;
        }
    }

    FakeParserHost* m_pHost;
    HRESULT m_hrCreate;
    std::unique_ptr<CBaseParse> m_parser;
    std::vector<BYTE> m_pending;
};

// One frame as the pin's frame scan takes it from delivered bytes: where it
// starts (counted from the scan's start), its size, its duration (90 kHz
// ticks) and its key flag.
struct ScannedFrame
{
    LONGLONG pos;
    LONG size;
    LONG duration;
    bool key;
};

// The frames GetNextFrame takes from the front of bytes; withRest adds the
// bytes left at the end as a last frame, a key frame as IsKeyFrame tells.
// Returns the result of placing the bytes in the scan's buffer.
inline HRESULT ScanFrames(CBaseParse* parser, const std::vector<BYTE>& bytes, LONGLONG start, bool withRest,
                          std::vector<ScannedFrame>* frames)
{
    frames->clear();
    CBuffer buffer;
    HRESULT hr = buffer.Set(bytes.data(), (int)bytes.size());
    LONGLONG pos = start;
    LONG size, duration;
    BOOL key;
    while (parser->GetNextFrame(&size, &duration, &key, &buffer) == 0) {
        frames->push_back({pos, size, duration, key != FALSE});
        pos += size;
    }
    if (withRest && buffer.m_nUsed > 0) {
        bool restKey = parser->IsKeyFrame(buffer.m_pData, buffer.m_pData + buffer.m_nUsed) == 1;
        frames->push_back({pos, (LONG)buffer.m_nUsed, 0, restKey});
    }
    return hr;
}

// Whole frames of delivered bytes as the pin's frame scan takes them: each
// GetNextFrame result, then the bytes left at the end as the last frame.
struct FrameSplit
{
    std::vector<LONG> sizes;
    std::vector<bool> keys;
};

inline FrameSplit SplitFrames(CBaseParse* parser, const std::vector<BYTE>& bytes)
{
    std::vector<ScannedFrame> frames;
    ScanFrames(parser, bytes, 0, true, &frames);
    FrameSplit split;
    for (const ScannedFrame& f : frames) {
        split.sizes.push_back(f.size);
        split.keys.push_back(f.key);
    }
    return split;
}
