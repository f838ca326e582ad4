#pragma once
// For the audio parsers: guarded payloads through a ParserDrive, the pins of
// a private stream with their substreams (PinRouter), delivered bytes split
// into frames, ffprobe's packets as frames, and the PES payloads of one
// stream of a program stream.
#include "CBaseParse.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "ParserDrive.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace audio {

typedef std::vector<BYTE> Bytes;

// What a pin delivers to one pin of a PinRouter: the bytes of every result 0
// and the durations the parser gave them.
struct Delivery
{
    Bytes bytes;
    LONGLONG duration = 0;
    int delivered = 0;
};

// One payload through the drive, right before a no-access page.
inline int FeedGuarded(ParserDrive& drive, const BYTE* data, size_t length)
{
    GuardedBytes payload(data, length);
    return drive.Feed(payload.data(), (LONG)length);
}

// The drive's parser as its class.
template <class T> T& ParserAs(ParserDrive& drive)
{
    T* parser = dynamic_cast<T*>(drive.Parser());
    EXPECT_NE(nullptr, parser);
    return *parser;
}

struct Frame
{
    LONGLONG pos;
    LONG size;
    LONG duration;  // 90 kHz ticks
};

// Takes frames from the front of bytes with the parser's frame scan, every
// one a key frame; pos counts from start.
inline std::vector<Frame> SplitFrames(CBaseParse* parser, const Bytes& bytes, LONGLONG start)
{
    std::vector<ScannedFrame> scanned;
    EXPECT_EQ(S_OK, ScanFrames(parser, bytes, start, false, &scanned));
    std::vector<Frame> frames;
    for (const ScannedFrame& f : scanned) {
        EXPECT_TRUE(f.key);
        frames.push_back({f.pos, f.size, f.duration});
    }
    return frames;
}

// ffprobe's packets of one stream as frames; durations from the differences
// of their timestamps in 90 kHz ticks, truncated (the last one takes the one
// before it). Positions are -1 where ffprobe has none.
inline bool ReadProbeFrames(const std::string& name, int streamIndex, std::vector<Frame>* frames)
{
    frames->clear();
    std::vector<fixtures::ProbeFields> streams;
    std::vector<fixtures::ProbePacket> packets;
    if (!fixtures::ReadStreams(name, &streams) || !fixtures::ReadPackets(name, &packets) ||
        streamIndex >= (int)streams.size())
        return false;
    std::string tb = streams[streamIndex].Get("time_base");
    size_t slash = tb.find('/');
    if (slash == std::string::npos)
        return false;
    long long num = atoll(tb.substr(0, slash).c_str()), den = atoll(tb.substr(slash + 1).c_str());
    std::vector<fixtures::ProbePacket> mine;
    for (const fixtures::ProbePacket& p : packets) {
        if (p.streamIndex == streamIndex)
            mine.push_back(p);
    }
    for (size_t i = 0; i < mine.size(); ++i) {
        LONG duration = 0;
        if (i + 1 < mine.size())
            duration = (LONG)((mine[i + 1].pts - mine[i].pts) * 90000 * num / den);
        else if (!frames->empty())
            duration = frames->back().duration;
        frames->push_back({mine[i].hasPos ? mine[i].pos : -1, mine[i].size, duration});
    }
    return !frames->empty();
}

// One PES packet of a program stream (MPEG-2 PES headers).
struct PesPacket
{
    LONGLONG pos;
    bool hasPts;
    LONGLONG pts;
    Bytes payload;
};

inline std::vector<PesPacket> ReadPesPackets(const Bytes& ps, BYTE streamId)
{
    std::vector<PesPacket> packets;
    size_t i = 0;
    while (i + 6 <= ps.size()) {
        if (ps[i] != 0 || ps[i + 1] != 0 || ps[i + 2] != 1) {
            ++i;
            continue;
        }
        BYTE id = ps[i + 3];
        if (id == 0xB9)
            break;
        if (id == 0xBA) {
            if (i + 14 > ps.size())
                break;
            i += 14 + (ps[i + 13] & 7);
            continue;
        }
        size_t length = ((size_t)ps[i + 4] << 8) | ps[i + 5];
        if (id == streamId && i + 9 <= ps.size()) {
            PesPacket p;
            p.pos = (LONGLONG)i;
            p.hasPts = (ps[i + 7] & 0x80) != 0;
            const BYTE* t = &ps[i + 9];
            p.pts = p.hasPts ? (((LONGLONG)(t[0] & 0x0E) << 29) | ((LONGLONG)t[1] << 22) |
                                ((LONGLONG)(t[2] & 0xFE) << 14) | ((LONGLONG)t[3] << 7) | (t[4] >> 1))
                             : 0;
            size_t begin = i + 9 + ps[i + 8], end = i + 6 + length;
            if (end > ps.size() || begin > end)
                break;
            p.payload.assign(ps.begin() + begin, ps.begin() + end);
            packets.push_back(p);
        }
        i += 6 + length;
    }
    return packets;
}

// The pins of one private stream as the demultiplexer holds them, each with
// its own parser made by factory: a result 6 sends the payload on to the pin
// of its substream (made while headers are parsed), a result 0 delivers to
// the pin of the substream written, measured by the parser that delivered it.
class PinRouter
{
public:
    typedef CBaseParse* (*Factory)(FakeParserHost* pin);
    explicit PinRouter(Factory factory) : m_factory(factory) {}

    FakeParserHost root;
    bool headerParsing = true;
    BOOL byteSwap = FALSE;

    CBaseParse* ParserOf(FakeParserHost* pin)
    {
        for (auto& e : m_entries) {
            if (e->pin == pin)
                return e->parser.get();
        }
        m_entries.emplace_back(new Entry{pin, std::unique_ptr<CBaseParse>(m_factory(pin)), 0, Delivery()});
        m_entries.back()->parser->SetByteSwap(byteSwap);
        return m_entries.back()->parser.get();
    }
    Delivery& DeliveryOf(FakeParserHost* pin) { return EntryOf(pin).out; }
    FakeParserHost* PinOf(LONG substream) { return static_cast<FakeParserHost*>(root.FindPinBySubStreamID(substream)); }
    // Every pin, the first one first.
    std::vector<FakeParserHost*> Pins()
    {
        std::vector<FakeParserHost*> pins;
        Collect(&root, &pins);
        return pins;
    }

    int Send(const BYTE* data, size_t length) { return SendTo(&root, data, length); }

    int SendTo(FakeParserHost* pin, const BYTE* data, size_t length)
    {
        GuardedBytes payload(data, length);
        BYTE* p = length ? (BYTE*)payload.data() : nullptr;
        LONG n = (LONG)length;
        LONG substream = -1;
        CBaseParse* parser = ParserOf(pin);
        int r = parser->Parse(&p, &n, &substream);
        StoreFormats();
        if (r == 6) {
            FakeParserHost* target = PinOf(substream);
            if (!target) {
                if (!headerParsing)
                    return 0;
                IParserHost* made = nullptr;
                HRESULT hr = pin->AddAndGetOutputPin(&made);
                if (FAILED(hr))
                    return hr;
                target = static_cast<FakeParserHost*>(made);
                target->SetSubStreamID(substream);
            }
            return SendTo(target, data, length);
        }
        if (r == 0) {
            LONGLONG d = 0;
            EXPECT_EQ(0, parser->GetDuration(&d, p, n, substream));
            FakeParserHost* target = substream == -1 ? pin : PinOf(substream);
            if (!target)
                return 0;
            Delivery& out = DeliveryOf(target);
            if (n > 0)
                out.bytes.insert(out.bytes.end(), p, p + n);
            ++out.delivered;
            // A payload delivered to another pin leaves its duration behind.
            if (target == pin)
                out.duration += d;
        }
        return r;
    }

private:
    struct Entry
    {
        FakeParserHost* pin;
        std::unique_ptr<CBaseParse> parser;
        size_t formatsStored;
        Delivery out;
    };
    Entry& EntryOf(FakeParserHost* pin)
    {
        ParserOf(pin);
        for (auto& e : m_entries) {
            if (e->pin == pin)
                return *e;
        }
        return *m_entries.front();
    }
    static void Collect(FakeParserHost* pin, std::vector<FakeParserHost*>* pins)
    {
        pins->push_back(pin);
        for (auto& c : pin->created)
            Collect(c.get(), pins);
    }
    // The pin hands the format it accepted to its own parser.
    void StoreFormats()
    {
        for (FakeParserHost* pin : Pins()) {
            CBaseParse* parser = ParserOf(pin);
            Entry& e = EntryOf(pin);
            if (pin->streamFormats.size() > e.formatsStored && pin->streamFormatResult == 0)
                parser->SetAudioFormat(pin->streamFormats.back().format);
            e.formatsStored = pin->streamFormats.size();
        }
    }

    Factory m_factory;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

}  // namespace audio
