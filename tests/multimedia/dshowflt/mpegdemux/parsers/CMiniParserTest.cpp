/*
 * Feeds hand-built byte streams through a small fake parser to pin down how CMiniParser searches
 * for a parameter set, carries bytes from one feed to the next and stops once the set is read.
 * Each Feed goes to FeedUnits, which calls back the fake's Read when a wanted unit turns up. Read
 * fills the stream info, from which GetMediaType later builds the format. State lasts across
 * feeds, so the tests check the sequence of results as well as the final one.
 */
#include "CMiniParser.h"
#include "MissingGuids.h"
#include <gtest/gtest.h>
#include <amvideo.h>
#include <uuids.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<BYTE> Bytes;

// A mini parser of H.264-like units whose "SPS" (type 7) is read by a fake
// reader: 12 bytes from its prefix, width and height in bytes 4 and 5, a
// width byte of 0xFF refused.
class FakeMiniParser : public CMiniParser, public CBuffer
{
public:
    int Feed(const BYTE* data, LONG length) override
    {
        // The low five bits of the type byte 0x67 in kSps are 7, the type sought. 0x68 and 0x65
        // give 8 and 5 and never reach Read.
        static const FeedRules rules = {0, 0x1F, 7, 1};
        return FeedUnits(this, data, length, rules, Read, this);
    }
    HRESULT GetMediaType(MediaType* mt) override { return BuildMediaType(mt, MakeFourcc('H', '2', '6', '4')); }

    std::string Kept() const
    {
        // The length comes from m_nUsed because the kept bytes begin with zeros, where a C string
        // would end.
        return std::string((const char*)m_parameterSets.m_pData, (size_t)m_parameterSets.m_nUsed);
    }
    int reads = 0;

private:
    // A result of 7 asks for more bytes and comes back out of Feed. 2 refuses the set and the
    // search goes on, and 0 ends it.
    static int Read(void* context, VideoStreamInfo* info, const BYTE* data, LONG length)
    {
        FakeMiniParser* self = (FakeMiniParser*)context;
        ++self->reads;
        if (length < 12)
            return 7;
        if (data[4] == 0xFF)
            return 2;
        // kSps gives 0x2C * 16 = 704 by 0x12 * 16 = 288.
        info->m_nWidth = data[4] * 16;
        info->m_nHeight = data[5] * 16;
        info->m_dFrameRate = 25.0;
        info->m_nBitRate = 1000;
        return 0;
    }
};

const Bytes kSps = {0x00, 0x00, 0x01, 0x67, 0x2C, 0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kPps = {0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C};
const Bytes kSlice = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Str(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

TEST(MiniParser, FeedSplits)
{
    // The first 8 bytes hold a stray tail and a unit of type 9, so the SPS covers bytes 8 to 19,
    // the PPS 20 to 25 and the slice 26 to 32.
    Bytes stream = Cat({{0x09, 0x10, 0x00}, {0x00, 0x00, 0x01, 0x09, 0xF0}, kSps, kPps, kSlice});
    const LONG spsAt = 8;
    struct Case
    {
        const char* name;
        std::vector<LONG> cuts;  // feed boundaries
        std::vector<int> results;
    };
    // With the cut at 15, Read sees 7 of its 12 bytes and answers 7. A cut at 9, 10 or 11 ends
    // inside the prefix, so the first feed finds no unit and gives 1.
    const Case cases[] = {
        {"one feed", {}, {0}},
        {"SPS cut off", {spsAt + 7}, {7, 0}},
        {"start code split 00 00 | 01", {spsAt + 2}, {1, 0}},
        {"start code split 00 | 00 01", {spsAt + 1}, {1, 0}},
        {"split before the type byte", {spsAt + 3}, {1, 0}},
        {"three feeds", {spsAt + 1, spsAt + 9}, {1, 7, 0}},
    };
    for (const Case& c : cases) {
        FakeMiniParser p;
        std::vector<LONG> bounds = {0};
        bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
        bounds.push_back((LONG)stream.size());
        std::vector<int> results;
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            results.push_back(p.Feed(stream.data() + bounds[i], bounds[i + 1] - bounds[i]));
        EXPECT_EQ(c.results, results) << c.name;
        EXPECT_EQ(CMiniParser::StateRead, p.GetState()) << c.name;
        EXPECT_EQ(0x2C * 16, p.GetStreamInfo().m_nWidth) << c.name;
        // The SPS and the unit after it, start codes included.
        EXPECT_EQ(Str(Cat({kSps, kPps})), p.Kept()) << c.name;
        EXPECT_EQ(1, p.Feed(stream.data(), (LONG)stream.size())) << c.name;
    }
}

TEST(MiniParser, RefusedSetAndNoSet)
{
    Bytes bad = kSps;
    bad[4] = 0xFF;
    FakeMiniParser p;
    Bytes stream = Cat({bad, kPps, kSps, kPps, kSlice});
    // The refused set must leave nothing behind: Read runs twice, and just the second SPS and its
    // PPS are kept.
    EXPECT_EQ(0, p.Feed(stream.data(), (LONG)stream.size()));
    EXPECT_EQ(2, p.reads);
    EXPECT_EQ(Str(Cat({kSps, kPps})), p.Kept());

    FakeMiniParser none;
    Bytes slices = Cat({kPps, kSlice, kSlice});
    EXPECT_EQ(1, none.Feed(slices.data(), (LONG)slices.size()));
    EXPECT_EQ(CMiniParser::StateSearching, none.GetState());
    EXPECT_EQ(3, none.m_nUsed);  // the carry
    EXPECT_EQ(1, none.Feed(nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, none.Feed(nullptr, 5));
}

TEST(MiniParser, SetAtTheEndOfTheData)
{
    // The unit after the SPS is missing: everything to the end is kept.
    FakeMiniParser p;
    EXPECT_EQ(0, p.Feed(kSps.data(), (LONG)kSps.size()));
    EXPECT_EQ(Str(kSps), p.Kept());
}

TEST(MiniParser, MediaType)
{
    FakeMiniParser p;
    Bytes stream = Cat({kSps, kPps, kSlice});
    ASSERT_EQ(0, p.Feed(stream.data(), (LONG)stream.size()));
    MediaType mt;
    ASSERT_EQ(S_OK, p.GetMediaType(&mt));
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(FourccSubtype(MakeFourcc('H', '2', '6', '4')), mt.subtype);
    EXPECT_EQ(FORMAT_VideoInfo, mt.formattype);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    // 12 + 6 = 18 extra bytes follow the header, so biSize is 40 + 18 = 58.
    const ULONG extra = (ULONG)(kSps.size() + kPps.size());
    ASSERT_EQ(sizeof(VIDEOINFOHEADER) + extra, mt.cbFormat);
    const VIDEOINFOHEADER* v = (const VIDEOINFOHEADER*)mt.pbFormat;
    // 25 frames per second in units of 100 ns: 10000000 / 25 = 400000.
    EXPECT_EQ(400000, v->AvgTimePerFrame);
    EXPECT_EQ(1000u, v->dwBitRate);
    EXPECT_EQ(40 + extra, v->bmiHeader.biSize);
    EXPECT_EQ(0x2C * 16, v->bmiHeader.biWidth);
    EXPECT_EQ(0x12 * 16, v->bmiHeader.biHeight);
    EXPECT_EQ(24, v->bmiHeader.biBitCount);
    EXPECT_EQ(1, v->bmiHeader.biPlanes);
    EXPECT_EQ(MakeFourcc('H', '2', '6', '4'), v->bmiHeader.biCompression);
    EXPECT_EQ(Str(Cat({kSps, kPps})), std::string((const char*)mt.pbFormat + sizeof(VIDEOINFOHEADER), extra));
}

}  // namespace
