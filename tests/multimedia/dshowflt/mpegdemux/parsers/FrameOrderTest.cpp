// Presentation order of video access units (GetFrameOrder) and the times the
// pin derives from it (CFrameOrderClock), against ffprobe's decoding of real
// files: the display order of the access units and the PES timestamps of
// program streams.
#include "CFrameOrderClock.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include "StreamPos.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

namespace {

typedef std::vector<BYTE> Bytes;

struct Unit
{
    LONGLONG pos;
    LONG size;
    int result;
    FrameOrder order;
};

// 90 kHz ticks of one frame, from ffprobe's frame rate of the video stream.
double ProbeFrameTicks(const std::string& name)
{
    std::vector<fixtures::ProbeFields> streams;
    if (!fixtures::ReadStreams(name, &streams))
        return 0;
    for (const fixtures::ProbeFields& s : streams) {
        if (s.Get("codec_type") != "video")
            continue;
        std::string rate = s.Get("r_frame_rate");
        size_t slash = rate.find('/');
        double num = atof(rate.substr(0, slash).c_str());
        double den = slash == std::string::npos ? 1 : atof(rate.substr(slash + 1).c_str());
        return num > 0 ? 90000.0 * den / num : 0;
    }
    return 0;
}

int VideoStreamIndex(const std::string& name)
{
    std::vector<fixtures::ProbeFields> streams;
    if (!fixtures::ReadStreams(name, &streams))
        return -1;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].Get("codec_type") == "video")
            return (int)i;
    }
    return -1;
}

// Drives the parser of kind over the whole file as an elementary file's pin
// does, then reads the order of each access unit, every unit right before a
// no-access page. The units are cut as ffprobe's video packets are (the
// headers in front of a picture go with it); cut by GetNextFrame and read by
// a second parser, every unit must read the same.
struct OrderedFile
{
    FakeParserHost host;
    std::unique_ptr<ParserDrive> drive;
    Bytes file;
    std::vector<Unit> units;

    // probed: the fixture whose video packets cut the file (its own when
    // empty: a program stream for its payload).
    ::testing::AssertionResult Load(const std::string& name, int kind, const std::string& probed = "")
    {
        if (!fixtures::Read(name, &file))
            return ::testing::AssertionFailure() << "no " << name;
        drive.reset(new ParserDrive(kind, &host));
        drive->FeedChunks(file, 8192);
        if (drive->delivered != file || host.videoFormats.empty())
            return ::testing::AssertionFailure() << "not every byte delivered";
        const std::string packetsOf = probed.empty() ? name : probed;
        std::vector<fixtures::ProbePacket> packets;
        if (!fixtures::ReadPackets(packetsOf, &packets))
            return ::testing::AssertionFailure() << "no packets of " << packetsOf;
        int video = VideoStreamIndex(packetsOf);
        std::vector<LONG> sizes;
        LONGLONG total = 0;
        for (const fixtures::ProbePacket& p : packets) {
            if (p.streamIndex == video) {
                sizes.push_back(p.size);
                total += p.size;
            }
        }
        if (total != (LONGLONG)file.size())
            return ::testing::AssertionFailure() << "packets of " << total << " bytes in " << file.size();
        units = Cut(Parser(), sizes);

        FakeParserHost otherHost;
        ParserDrive other(kind, &otherHost);
        other.FeedChunks(file, 8192);
        std::vector<Unit> own = Cut(other.Parser(), SplitFrames(other.Parser(), other.delivered).sizes);
        if (own.size() != units.size())
            return ::testing::AssertionFailure()
                   << own.size() << " units cut by GetNextFrame, " << units.size() << " packets";
        for (size_t i = 0; i < own.size(); ++i) {
            const FrameOrder& a = units[i].order;
            const FrameOrder& b = own[i].order;
            if (units[i].result != own[i].result || a.bKnown != b.bKnown || a.bRestart != b.bRestart ||
                a.nOffset != b.nOffset || a.nFrameDuration != b.nFrameDuration)
                return ::testing::AssertionFailure() << "unit " << i << " reads otherwise as GetNextFrame cuts it";
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<Unit> Cut(CBaseParse* parser, const std::vector<LONG>& sizes) const
    {
        std::vector<Unit> out;
        LONGLONG pos = 0;
        for (LONG size : sizes) {
            GuardedBytes unit(file.data() + pos, (size_t)size);
            Unit u;
            u.pos = pos;
            u.size = size;
            u.result = parser->GetFrameOrder(unit.data(), size, &u.order);
            out.push_back(u);
            pos += size;
        }
        return out;
    }

    CBaseParse* Parser() const { return drive->Parser(); }
};

// For each access unit, its place in ffprobe's display order (the frame
// decoded from the packet that begins where the unit does); a failure unless
// every unit gives exactly one frame.
::testing::AssertionResult DisplayPlaces(const std::string& name, const std::vector<Unit>& units,
                                         std::vector<size_t>* places, std::vector<char>* types = nullptr)
{
    std::vector<fixtures::DisplayFrame> frames;
    if (!fixtures::ReadDisplayFrames(name, &frames))
        return ::testing::AssertionFailure() << "no display order of " << name;
    if (frames.size() != units.size())
        return ::testing::AssertionFailure() << frames.size() << " frames from " << units.size() << " units";
    std::map<LONGLONG, size_t> starts;
    for (size_t i = 0; i < units.size(); ++i)
        starts[units[i].pos] = i;
    places->assign(units.size(), (size_t)-1);
    if (types)
        types->assign(units.size(), '?');
    for (size_t d = 0; d < frames.size(); ++d) {
        auto it = starts.find(frames[d].pos);
        if (it == starts.end())
            return ::testing::AssertionFailure() << "frame " << d << " at " << frames[d].pos << ": no unit there";
        size_t unit = it->second;
        if ((*places)[unit] != (size_t)-1)
            return ::testing::AssertionFailure()
                   << "frame " << d << " at " << frames[d].pos << ": unit " << unit << " has a frame already";
        (*places)[unit] = d;
        if (types)
            (*types)[unit] = frames[d].pictType;
    }
    return ::testing::AssertionSuccess();
}

// A test's name from its fixture's: the file name without folder and type.
struct FixtureName
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& i) const
    {
        std::string n = i.param.name;
        n = n.substr(n.find('/') + 1);
        return n.substr(0, n.find('.'));
    }
};

size_t KeyPackets(const std::string& name)
{
    std::vector<fixtures::ProbePacket> packets;
    size_t keys = 0;
    if (fixtures::ReadPackets(name, &packets)) {
        for (const fixtures::ProbePacket& p : packets)
            keys += p.keyFrame;
    }
    return keys;
}

// ---------------------------------------------------------------------------
// Elementary files: times from the start alone, in display order

struct ElementaryCase
{
    const char* name;
    int kind;
    // The order restarts at every key frame (IDR pictures, groups of
    // pictures); otherwise only at the first unit (open groups of pictures
    // without IDR pictures, a CRA picture continues the count, VOP times
    // count on across groups of VOPs).
    bool restartsAtKeyFrames;
    // Presentation order differs from decode order (B pictures).
    bool reordered;
};

class ElementaryOrder : public ::testing::TestWithParam<ElementaryCase>
{};

TEST_P(ElementaryOrder, TimesFromTheStartAreTheDisplayOrder)
{
    const ElementaryCase& c = GetParam();
    OrderedFile f;
    ASSERT_TRUE(f.Load(c.name, c.kind));
    std::vector<size_t> place;
    ASSERT_TRUE(DisplayPlaces(c.name, f.units, &place));
    double tick = ProbeFrameTicks(c.name);
    ASSERT_GT(tick, 0);

    CFrameOrderClock clock;
    clock.Reset(0);
    size_t restarts = 0;
    bool reordered = false;
    for (size_t i = 0; i < f.units.size(); ++i) {
        const Unit& u = f.units[i];
        SCOPED_TRACE("unit " + std::to_string(i));
        ASSERT_EQ(FRAME_ORDER_KNOWN, u.result);
        EXPECT_TRUE(u.order.bKnown);
        EXPECT_EQ(FrameDuration90k(f.host.videoFormats[0].info.m_dFrameRate), u.order.nFrameDuration);
        restarts += u.order.bRestart;
        reordered |= place[i] != i;
        // The frame shown d-th is shown d frames after the first.
        LONGLONG time = clock.Next(u.order, INVALIDPTS);
        EXPECT_NEAR(place[i] * tick, (double)time, 1.0) << "shown " << place[i] << "th";
    }
    EXPECT_TRUE(f.units[0].order.bRestart);
    EXPECT_EQ(c.reordered, reordered);
    EXPECT_EQ(c.restartsAtKeyFrames ? KeyPackets(c.name) : 1u, restarts);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElementaryOrder,
                         ::testing::Values(ElementaryCase{"order/h264_main.h264", VIDEO_H264, true, true},
                                           // Without B pictures: picture order count type 2.
                                           ElementaryCase{"order/h264_nob.h264", VIDEO_H264, true, false},
                                           ElementaryCase{"order/h264_opengop.h264", VIDEO_H264, false, true},
                                           ElementaryCase{"es_h264.h264", VIDEO_H264, true, true},
                                           // Interlaced frames: the bottom field counts one less.
                                           ElementaryCase{"es_h264_mbaff.h264", VIDEO_H264, true, true},
                                           ElementaryCase{"order/hevc_open.hevc", VIDEO_H265, false, true},
                                           ElementaryCase{"order/hevc_closed.hevc", VIDEO_H265, true, true},
                                           ElementaryCase{"es_hevc.hevc", VIDEO_H265, true, true},
                                           ElementaryCase{"order/mpeg1.m1v", VIDEO_MPEG1, true, true},
                                           ElementaryCase{"order/mpeg2_open.m2v", VIDEO_MPEG2, true, true},
                                           ElementaryCase{"order/mpeg2_closed.m2v", VIDEO_MPEG2, true, true},
                                           ElementaryCase{"es_mpeg2_ntsc.m2v", VIDEO_MPEG2, true, true},
                                           ElementaryCase{"order/mpeg4.m4v", VIDEO_MPEG4, false, true},
                                           ElementaryCase{"es_mpeg4_film.m4v", VIDEO_MPEG4, false, true}),
                         FixtureName());

// ---------------------------------------------------------------------------
// Program streams: units without a PES timestamp timed from those with one

struct ProgramCase
{
    const char* name;     // the program stream, for its packets' timestamps
    const char* payload;  // its video payload (ffmpeg -c copy), for the display order
    int kind;
};

class ProgramOrder : public ::testing::TestWithParam<ProgramCase>
{};

TEST_P(ProgramOrder, UnitsWithoutTimestampFillTheDisplayOrder)
{
    const ProgramCase& c = GetParam();
    OrderedFile f;
    ASSERT_TRUE(f.Load(c.payload, c.kind, c.name));
    std::vector<size_t> place;
    ASSERT_TRUE(DisplayPlaces(c.payload, f.units, &place));
    std::vector<fixtures::ProbePacket> all, packets;
    ASSERT_TRUE(fixtures::ReadPackets(c.name, &all));
    int video = VideoStreamIndex(c.name);
    for (const fixtures::ProbePacket& p : all) {
        if (p.streamIndex == video)
            packets.push_back(p);
    }
    ASSERT_EQ(f.units.size(), packets.size()) << "one packet per access unit";
    double tick = ProbeFrameTicks(c.name);
    ASSERT_GT(tick, 0);

    // Every frame's true time: the stream's frame rate from the first PES
    // timestamp on, in display order; the timestamps agree with it.
    double first = 0;
    bool haveFirst = false;
    size_t withPts = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!packets[i].hasPts)
            continue;
        ++withPts;
        double at = (double)packets[i].pts - place[i] * tick;
        if (!haveFirst) {
            first = at;
            haveFirst = true;
        }
        EXPECT_NEAR(first, at, 1.0) << "packet " << i << " is not where its display order puts it";
    }
    ASSERT_TRUE(haveFirst);
    ASSERT_LT(withPts, packets.size()) << "every unit has a timestamp: nothing to derive";

    CFrameOrderClock clock;
    clock.Reset(INVALIDPTS);
    for (size_t i = 0; i < f.units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        ASSERT_EQ(FRAME_ORDER_KNOWN, f.units[i].result);
        LONGLONG time = clock.Next(f.units[i].order, packets[i].hasPts ? packets[i].pts : INVALIDPTS);
        ASSERT_NE(INVALIDPTS, time);
        EXPECT_NEAR(first + place[i] * tick, (double)time, 1.0)
            << (packets[i].hasPts ? "with" : "without") << " its own timestamp";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramOrder,
                         ::testing::Values(ProgramCase{"seek_h264.vob", "copy/seek_h264.vob.video", VIDEO_H264},
                                           ProgramCase{"seek_mpeg2.vob", "copy/seek_mpeg2.vob.video", VIDEO_MPEG2},
                                           ProgramCase{"ps_hevc_mp2.vob", "copy/ps_hevc_mp2.vob.video", VIDEO_H265},
                                           ProgramCase{"order/ps_mpeg4.vob", "copy/ps_mpeg4.vob.video", VIDEO_MPEG4}),
                         FixtureName());

// ---------------------------------------------------------------------------
// A reset: the order restarts at the next unit and counts on from there

// Streams of every coding with open groups of pictures.
const ElementaryCase kOpenCases[] = {
    {"order/h264_opengop.h264", VIDEO_H264, false, true},
    {"order/hevc_open.hevc", VIDEO_H265, false, true},
    {"order/mpeg2_open.m2v", VIDEO_MPEG2, true, true},
    {"order/mpeg4.m4v", VIDEO_MPEG4, false, true},
};

class ResetOrder : public ::testing::TestWithParam<ElementaryCase>
{};

TEST_P(ResetOrder, RestartsAtTheNextUnitWithTheSameDifferences)
{
    const ElementaryCase& c = GetParam();
    OrderedFile f;
    ASSERT_TRUE(f.Load(c.name, c.kind));
    std::vector<size_t> place;
    std::vector<char> types;
    ASSERT_TRUE(DisplayPlaces(c.name, f.units, &place, &types));
    // A P picture some way in, as a seek might land on after a reset (B
    // pictures count from reference pictures the reset leaves unknown).
    size_t from = 0;
    for (size_t i = 0, seen = 0; i < f.units.size() && !from; ++i) {
        if (types[i] == 'P' && ++seen == 3)
            from = i;
    }
    ASSERT_GT(from, 0u);
    // The units up to the next restart of a run without the reset.
    size_t to = from + 1;
    while (to < f.units.size() && !f.units[to].order.bRestart)
        ++to;

    CBaseParse* parser = f.Parser();
    parser->Reset(0);
    for (size_t i = from; i < to; ++i) {
        const Unit& u = f.units[i];
        GuardedBytes unit(f.file.data() + u.pos, (size_t)u.size);
        FrameOrder o;
        ASSERT_EQ(FRAME_ORDER_KNOWN, parser->GetFrameOrder(unit.data(), u.size, &o)) << i;
        EXPECT_EQ(i == from, o.bRestart != FALSE) << i;
        EXPECT_EQ(u.order.nOffset - f.units[from].order.nOffset, o.nOffset) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ResetOrder, ::testing::ValuesIn(kOpenCases), FixtureName());

TEST(ResetOrderH265, EndOfSequenceMakesTheNextCraRestart)
{
    // A CRA picture in the middle of a stream continues the count; after an
    // end of sequence it begins a new one, and its leading pictures come
    // before it.
    const char* name = "order/hevc_open.hevc";
    OrderedFile f;
    ASSERT_TRUE(f.Load(name, VIDEO_H265));
    size_t cra = 0;
    for (size_t i = 1; i < f.units.size() && !cra; ++i) {
        const Bytes::const_iterator at = f.file.begin() + (size_t)f.units[i].pos;
        Bytes unit(at, at + f.units[i].size);
        for (size_t k = 0; k + 4 < unit.size(); ++k) {
            if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1 && ((unit[k + 3] >> 1) & 63) == 21) {
                cra = i;
                break;
            }
        }
    }
    ASSERT_GT(cra, 0u) << "no CRA picture";
    EXPECT_FALSE(f.units[cra].order.bRestart);

    FakeParserHost host;
    ParserDrive drive(VIDEO_H265, &host);
    drive.FeedChunks(f.file, 8192);
    CBaseParse* parser = drive.Parser();
    for (size_t i = 0; i < cra; ++i) {
        const Unit& u = f.units[i];
        Bytes unit(f.file.begin() + (size_t)u.pos, f.file.begin() + (size_t)(u.pos + u.size));
        if (i + 1 == cra) {
            // end_of_seq_rbsp: NAL unit type 36, layer 0, temporal id 0.
            static const BYTE kEndOfSequence[] = {0, 0, 1, 0x48, 0x01};
            unit.insert(unit.end(), kEndOfSequence, kEndOfSequence + sizeof(kEndOfSequence));
        }
        GuardedBytes guarded(unit);
        FrameOrder o;
        ASSERT_EQ(FRAME_ORDER_KNOWN, parser->GetFrameOrder(guarded.data(), (LONG)unit.size(), &o)) << i;
        EXPECT_EQ(u.order.nOffset, o.nOffset) << i;
    }
    FrameOrder o;
    GuardedBytes unit(f.file.data() + f.units[cra].pos, (size_t)f.units[cra].size);
    ASSERT_EQ(FRAME_ORDER_KNOWN, parser->GetFrameOrder(unit.data(), f.units[cra].size, &o));
    EXPECT_TRUE(o.bRestart);
    EXPECT_EQ(0, o.nOffset);
    // The leading pictures after it.
    size_t leading = 0;
    for (size_t i = cra + 1; i < f.units.size(); ++i) {
        const Unit& u = f.units[i];
        GuardedBytes next(f.file.data() + u.pos, (size_t)u.size);
        ASSERT_EQ(FRAME_ORDER_KNOWN, parser->GetFrameOrder(next.data(), u.size, &o)) << i;
        EXPECT_EQ(u.order.nOffset - f.units[cra].order.nOffset, o.nOffset) << i;
        leading += o.nOffset < 0;
    }
    EXPECT_GT(leading, 0u);
}

// ---------------------------------------------------------------------------
// The clock's own rules

TEST(FrameOrderClock, UnknownUnitsAndRestarts)
{
    FrameOrder unknown = {FALSE, FALSE, 0, 3600};
    FrameOrder restart = {TRUE, TRUE, 7200, 3600};
    FrameOrder next = {TRUE, FALSE, 0, 3600};

    // Elementary road: an unknown first unit has the start time, later
    // unknown ones none; the epoch after them begins after their durations.
    CFrameOrderClock clock;
    clock.Reset(1000);
    EXPECT_EQ(1000, clock.Next(unknown, INVALIDPTS));
    EXPECT_EQ(INVALIDPTS, clock.Next(unknown, INVALIDPTS));
    EXPECT_EQ(1000 + 2 * 3600 + 7200, clock.Next(restart, INVALIDPTS));
    EXPECT_EQ(1000 + 2 * 3600, clock.Next(next, INVALIDPTS));

    // Program-stream road: nothing before the first timestamp; a timestamp
    // on a unit without a known order is its time but fixes no epoch.
    clock.Reset(INVALIDPTS);
    EXPECT_EQ(INVALIDPTS, clock.Next(restart, INVALIDPTS));
    EXPECT_EQ(INVALIDPTS, clock.Next(next, INVALIDPTS));
    EXPECT_EQ(50000, clock.Next(unknown, 50000));
    EXPECT_EQ(INVALIDPTS, clock.Next(next, INVALIDPTS));
    EXPECT_EQ(90000, clock.Next(restart, 90000));
    EXPECT_EQ(90000 - 7200, clock.Next(next, INVALIDPTS));
    // The next epoch begins after the two units of this one.
    EXPECT_EQ(90000 - 7200 + 2 * 3600 + 7200, clock.Next(restart, INVALIDPTS));
}

// ---------------------------------------------------------------------------
// Cut and damaged units

Bytes Flip(const Bytes& bytes, unsigned seed)
{
    Bytes out = bytes;
    unsigned state = seed * 2654435761u + 7;
    for (int i = 0; i < 6 && !out.empty(); ++i) {
        state = state * 1103515245u + 12345u;
        size_t at = (state >> 8) % (out.size() < 96 ? out.size() : 96);
        state = state * 1103515245u + 12345u;
        out[at] ^= (BYTE)(1 + (state >> 8) % 255);
    }
    return out;
}

TEST(FrameOrderDamaged, CutAndFlippedUnitsStayInside)
{
    for (const ElementaryCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        OrderedFile f;
        ASSERT_TRUE(f.Load(c.name, c.kind));
        CBaseParse* parser = f.Parser();
        FrameOrder o;
        EXPECT_EQ(E_POINTER, parser->GetFrameOrder(f.file.data(), 10, nullptr));
        EXPECT_EQ(FRAME_ORDER_UNKNOWN, parser->GetFrameOrder(nullptr, 10, &o));
        EXPECT_FALSE(o.bKnown);
        EXPECT_EQ(FRAME_ORDER_UNKNOWN, parser->GetFrameOrder(f.file.data(), 0, &o));
        for (size_t i = 0; i < f.units.size() && i < 30; ++i) {
            const Unit& u = f.units[i];
            Bytes whole(f.file.begin() + (size_t)u.pos, f.file.begin() + (size_t)(u.pos + u.size));
            std::vector<size_t> cuts = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 24, 32, 48, 64, 100, whole.size() / 2};
            for (size_t cut : cuts) {
                if (cut >= whole.size())
                    continue;
                GuardedBytes piece(whole.data(), cut);
                int r = parser->GetFrameOrder(piece.data(), (LONG)cut, &o);
                EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << r;
                EXPECT_EQ(r == FRAME_ORDER_KNOWN, o.bKnown != FALSE);
            }
            for (unsigned seed = 1; seed <= 8; ++seed) {
                Bytes damaged = Flip(whole, seed + (unsigned)i * 16);
                GuardedBytes piece(damaged);
                int r = parser->GetFrameOrder(piece.data(), piece.size(), &o);
                EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << r;
            }
        }
    }
}

TEST(FrameOrderDamaged, ParsersWithoutOrderAnswerUnknown)
{
    FakeParserHost host;
    ParserDrive drive(AUDIO_MPEG1, &host);
    ASSERT_EQ(S_OK, drive.CreateResult());
    static const BYTE kBytes[] = {0xFF, 0xFD, 0x90, 0x00};
    FrameOrder o = {TRUE, TRUE, 5, 5};
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, drive.Parser()->GetFrameOrder(kBytes, sizeof(kBytes), &o));
    EXPECT_FALSE(o.bKnown);
    EXPECT_FALSE(o.bRestart);
    EXPECT_EQ(0, o.nFrameDuration);
    EXPECT_EQ(E_POINTER, drive.Parser()->GetFrameOrder(kBytes, sizeof(kBytes), nullptr));
}

}  // namespace
