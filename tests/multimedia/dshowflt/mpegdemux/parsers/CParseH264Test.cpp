/*
 * Exercises the H.264 elementary stream parser and its small companion parser with streams built
 * in memory and with fixture files. Fixtures are cut into NAL units, recombined with start codes
 * or length prefixes, and passed to Parse, whose result, output range and announced media types
 * are then compared. In these tests Parse answers 0 when it delivers data and 2 when it has
 * nothing to deliver yet. A parser keeps its state between calls, so the order of payloads and
 * resets within a test is part of what is tested. The later tests drive whole files in several
 * chunk sizes, compare them with recorded probe output, and finish with damaged data.
 */
#include "CParseH264.h"
#include "CMiniParserH264.h"
#include "DescriptorRecords.h"
#include "FakeParserHost.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "H264Nalu.h"
#include "MissingGuids.h"
#include "ParserDrive.h"
#include "StreamKind.h"
#include <gtest/gtest.h>
#include <uuids.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

typedef std::vector<BYTE> Bytes;

const GUID kQ264 = FourccSubtype(MakeFourcc('Q', '2', '6', '4'));

// Opens protected state of the parser to the tests, so that a record that was accepted but not
// stored can be told from one that was read.
class TestH264 : public CParseH264
{
public:
    explicit TestH264(IParserHost* pin) : CParseH264(pin) {}
    DWORD Flags() const { return m_nFlags; }
    CBuffer& SeqHeader() { return m_seqHeader; }
};

size_t Find(const Bytes& b, const Bytes& what, size_t from = 0)
{
    if (b.size() < what.size())
        return std::string::npos;
    // Comparing the sum with the size, instead of subtracting, keeps the unsigned arithmetic from
    // wrapping when the search starts near or past the end; the loop then does not run and npos is
    // returned.
    for (size_t i = from; i + what.size() <= b.size(); ++i)
        if (memcmp(b.data() + i, what.data(), what.size()) == 0)
            return i;
    return std::string::npos;
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<Bytes> Units(const Bytes& file)
{
    std::vector<Bytes> units;
    const Bytes sc = {0, 0, 1};
    size_t at = Find(file, sc);
    while (at != std::string::npos) {
        size_t begin = at + 3;
        size_t next = Find(file, sc, begin);
        size_t end = next == std::string::npos ? file.size() : next;
        // A zero right before the next prefix is taken as the first byte of a four-byte start
        // code. In 00 00 00 01 67 AA 00 00 00 01 68 the prefixes are found at 1 and 7, and the
        // first unit ends at 6, giving 67 AA. Just one zero is removed; further zeros stay with
        // the unit.
        if (next != std::string::npos && end > begin && file[end - 1] == 0)
            --end;
        units.emplace_back(file.begin() + begin, file.begin() + end);
        at = next;
    }
    return units;
}

// Writes a four-byte start code before each unit, whatever the source used. Offsets in the tests
// rely on this: a unit of five bytes takes nine.
Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Holds the first SPS, PPS and IDR slice of a fixture, without start codes, next to all of its
// units in stream order.
struct Stream
{
    Bytes sps, pps, idr;
    std::vector<Bytes> all;
};

Stream LoadStream(const std::string& name)
{
    Stream s;
    Bytes file;
    // A function that returns a value cannot use the ASSERT macros, so a missing fixture is
    // recorded as a failure and the code goes on with empty units.
    EXPECT_TRUE(fixtures::Read(name, &file)) << name;
    s.all = Units(file);
    for (const Bytes& u : s.all) {
        // The low five bits of the first byte are the NAL unit type: 7 is an SPS, 8 a PPS, 5 an
        // IDR slice. An empty unit counts as type 0 and matches none of them.
        int t = u.empty() ? 0 : u[0] & 0x1F;
        if (t == 7 && s.sps.empty())
            s.sps = u;
        else if (t == 8 && s.pps.empty())
            s.pps = u;
        else if (t == 5 && s.idr.empty())
            s.idr = u;
    }
    return s;
}

// Builds an avcC record with one SPS and one PPS. Profile, compatibility and level are copied from
// the three bytes after the SPS's NAL header, so the SPS needs at least four bytes. The prefix
// length is stored minus one in the low two bits, so 4 gives 0xFF; 0xE1 carries an SPS count of
// one in its low five bits. Both unit lengths are 16 bits, high byte first, which limits a unit to
// 65535 bytes.
Bytes AvcC(const Bytes& sps, const Bytes& pps, int lengthSize = 4)
{
    Bytes r = {
        1, sps[1], sps[2], sps[3], (BYTE)(0xFC | (lengthSize - 1)), 0xE1, (BYTE)(sps.size() >> 8), (BYTE)sps.size()};
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    r.push_back((BYTE)(pps.size() >> 8));
    r.push_back((BYTE)pps.size());
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

// Owns an elementary stream descriptor for the length of a scope. The destructor passes it to
// FreeESEntry, so an Entry is kept as a local and not copied; a copy would hold the same pointer.
struct Entry
{
    ESEntry e;
    explicit Entry(const Bytes& info, LONG object = 0x21)
    {
        memset(&e, 0, sizeof(e));
        e.objectTypeIndication = object;
        e.decoderSpecificInfoLength = (LONG)info.size();
        // The extra byte keeps the request above zero even for an empty info;
        // decoderSpecificInfoLength does not count it.
        e.pDecoderSpecificInfo = (BYTE*)malloc(info.size() + 1);
        memcpy(e.pDecoderSpecificInfo, info.data(), info.size());
    }
    ~Entry() { FreeESEntry(&e); }
};

// Makes one Parse call. The parser gets the data pointer and length by address and changes them to
// describe what it delivers. The bytes are copied out while the guarded input is still alive,
// since the returned range may lie inside it. On any result but 0 the delivered argument keeps its
// old content.
int ParseOnce(CBaseParse* parser, const Bytes& bytes, Bytes* delivered = nullptr)
{
    GuardedBytes g(bytes);
    BYTE* data = const_cast<BYTE*>(g.data());
    LONG n = g.size();
    LONG sub = -1;
    int r = parser->Parse(&data, &n, &sub);
    if (r == 0 && delivered)
        delivered->assign(data, data + n);
    return r;
}

// ---------------------------------------------------------------------------
// Probes

TEST(H264Probes, SliceClass)
{
    // first_mb_in_slice 0 ('1'), then slice_type as ue(v).
    struct Case
    {
        Bytes unit;
        int expected;
    } cases[] = {
        {{0x41, 0x9A, 0, 0}, 6},        // too short
        {{0x41, 0xC0, 0x00, 0, 0}, 2},  // slice_type 0
        {{0x41, 0x98, 0x80, 0, 0}, 2},  // 5
        {{0x65, 0xB8, 0x80, 0, 0}, 1},  // 2
        {{0x65, 0x88, 0x40, 0, 0}, 1},  // 7: 0001000
        {{0x41, 0x87, 0x00, 0, 0}, 3},  // 6: 00111
        {{0x41, 0xA0, 0x00, 0, 0}, 3},  // 1
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.unit);
        EXPECT_EQ(c.expected, GetSliceClass(g.data(), g.size())) << (int)c.unit[1];
    }
}

TEST(H264Probes, NaluRecordAndSps)
{
    NALU* n = CreateNaluRecord(16);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(16, n->capacity);
    EXPECT_EQ(0, n->length);
    DestroyNaluRecord(n);
    DestroyNaluRecord(nullptr);

    Stream s = LoadStream("es_h264.h264");
    VideoStreamInfo info;
    // The start code of the PPS marks where the SPS ends, which is what lets the parser treat the
    // SPS as complete.
    Bytes two = AnnexB({s.sps, s.pps});
    GuardedBytes g(two);
    EXPECT_EQ(0, ParseSPSToVideoInfo(&info, g.data(), g.size()));
    EXPECT_EQ(176, info.m_nWidth);
    EXPECT_EQ(144, info.m_nHeight);
    // Without the unit after it the SPS may go on in the next payload.
    Bytes one = AnnexB({s.sps});
    GuardedBytes g1(one);
    EXPECT_EQ(7, ParseSPSToVideoInfo(&info, g1.data(), g1.size()));
    // With no SPS among the units the answer is 2, distinct from the 7 given for an SPS whose end
    // has not been seen.
    Bytes none = AnnexB({s.pps, s.idr});
    GuardedBytes g2(none);
    EXPECT_EQ(2, ParseSPSToVideoInfo(&info, g2.data(), g2.size()));
    // An unsupported profile (244) is refused.
    Bytes bad = s.sps;
    // The byte after the NAL header is profile_idc; the rest of the SPS stays as it was.
    bad[1] = 244;
    Bytes refused = AnnexB({bad, s.pps});
    GuardedBytes g3(refused);
    EXPECT_EQ(2, ParseSPSToVideoInfo(&info, g3.data(), g3.size()));
}

// ---------------------------------------------------------------------------
// The first parameter sets

TEST(H264Search, SpsPpsIdrStartsAtTheSpsPrefix)
{
    Stream s = LoadStream("es_h264.h264");
    Bytes stream = AnnexB({s.sps, s.pps, s.idr});
    FakeParserHost host;
    TestH264 parser(&host);
    Bytes delivered;
    ASSERT_EQ(0, ParseOnce(&parser, stream, &delivered));
    // The four-byte start code is delivered whole.
    EXPECT_EQ(stream, delivered);
    EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.GetStartKeyFrameFlags());
    ASSERT_EQ(1u, host.videoFormats.size());
    const MediaType& mt = host.videoFormats[0].mt;
    EXPECT_EQ(MEDIASUBTYPE_h264, mt.subtype);
    EXPECT_EQ(FORMAT_VideoInfo2, mt.formattype);
    // Up to the slice's 00 00 01: the first zero of its four-byte start code
    // stays with the header.
    Bytes header = AnnexB({s.sps, s.pps});
    // The format block starts at the three-byte prefix of the SPS, so the leading zero of the
    // first start code is left out here although the payload delivers it.
    header.erase(header.begin());
    header.push_back(0);
    ASSERT_EQ(sizeof(VIDEOINFOHEADER2) + header.size(), mt.cbFormat);
    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)mt.pbFormat;
    EXPECT_EQ(MakeFourcc('h', '2', '6', '4'), vi->bmiHeader.biCompression);
    // biSize counts the 40 bytes of the BITMAPINFOHEADER and the parameter sets stored behind it.
    EXPECT_EQ(40 + header.size(), vi->bmiHeader.biSize);
    EXPECT_EQ(header, Bytes(mt.pbFormat + sizeof(VIDEOINFOHEADER2), mt.pbFormat + mt.cbFormat));

    // The further types: Q264 with the header, then its FORMAT_VideoInfo form.
    MediaType q, v, none;
    ASSERT_EQ(S_OK, parser.GetMediaType(&mt, 2, &q));
    EXPECT_EQ(kQ264, q.subtype);
    size_t n = header.size();
    // VIDEOINFOHEADER2 takes 112 bytes. Behind it come a two-byte length, room for the n header
    // bytes and one closing byte: 112 + 2 + n + 1 = 115 + n. The length is stored low byte first
    // and counts itself and the closing byte, hence n + 3, and biSize becomes 40 + n + 3.
    ASSERT_EQ(115 + n, q.cbFormat);
    EXPECT_EQ((BYTE)(n + 3), q.pbFormat[112]);
    EXPECT_EQ((BYTE)((n + 3) >> 8), q.pbFormat[113]);
    EXPECT_EQ(2, q.pbFormat[q.cbFormat - 1]);
    EXPECT_EQ(43 + n, ((const VIDEOINFOHEADER2*)q.pbFormat)->bmiHeader.biSize);
    ASSERT_EQ(S_OK, parser.GetMediaType(&mt, 3, &v));
    EXPECT_EQ(FORMAT_VideoInfo, v.formattype);
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&mt, 4, &none));
    // From Q264 back to "h264".
    MediaType back;
    ASSERT_EQ(S_OK, parser.GetMediaType(&q, 2, &back));
    EXPECT_EQ(MEDIASUBTYPE_h264, back.subtype);
    // The two subtypes are accepted in place of each other in both directions, while a different
    // video subtype is refused.
    EXPECT_EQ(S_OK, parser.CheckMediaType(&mt, &q));
    EXPECT_EQ(S_OK, parser.CheckMediaType(&q, &mt));
    MediaType other(&MEDIATYPE_Video);
    other.SetSubtype(&MEDIASUBTYPE_MP4V);
    EXPECT_EQ(E_FAIL, parser.CheckMediaType(&mt, &other));
}

TEST(H264Search, FirstSliceNotIdrAndSplitPayloads)
{
    Stream s = LoadStream("es_h264.h264");
    // A P slice: first_mb_in_slice 0, slice_type 5.
    Bytes p = {0x41, 0x98, 0x80, 0x11, 0x22};
    {
        FakeParserHost host;
        TestH264 parser(&host);
        EXPECT_EQ(0, ParseOnce(&parser, AnnexB({s.sps, s.pps, p})));
        EXPECT_EQ((DWORD)CBaseParse::StartsWithNonKeyFrame, parser.GetStartKeyFrameFlags());
    }
    {
        // The slice comes in the next payload.
        FakeParserHost host;
        TestH264 parser(&host);
        // The parameter sets are complete but no slice has confirmed them, so they are held back.
        // The next call must deliver them together with the slice, or a decoder would start
        // without them.
        EXPECT_EQ(2, ParseOnce(&parser, AnnexB({s.sps, s.pps})));
        EXPECT_EQ(CBaseParse::StateSearchKept, parser.GetState());
        Bytes delivered;
        EXPECT_EQ(0, ParseOnce(&parser, AnnexB({s.idr}), &delivered));
        Bytes all = AnnexB({s.sps, s.pps, s.idr});
        EXPECT_EQ(all, delivered);
    }
    {
        // An MPEG video sequence header while searching.
        FakeParserHost host;
        TestH264 parser(&host);
        // The start code value 0xB3 has its top bit set, which a NAL unit header must not have.
        // The answer 5 is different from the 2 of an ordinary unfinished search.
        Bytes mpeg = {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13};
        Bytes stream = AnnexB({s.sps});
        stream.insert(stream.end(), mpeg.begin(), mpeg.end());
        EXPECT_EQ(5, ParseOnce(&parser, stream));
    }
    {
        // One parameter set alone before the slice is no candidate.
        FakeParserHost host;
        TestH264 parser(&host);
        EXPECT_EQ(2, ParseOnce(&parser, AnnexB({s.pps, s.idr})));
        EXPECT_EQ(0u, host.videoFormats.size());
    }
}

// Parameter sets followed by a long run without a slice must not make the parser collect data
// forever. It has to give up the first candidate, keep its buffer bounded, and still find the good
// headers behind the run.
TEST(H264Search, CandidateWithoutSliceIsDroppedBeyondTheLimit)
{
    Stream s = LoadStream("es_h264.h264");
    // A run of 0xFF can neither contain nor complete a 00 00 01 prefix, so no unit begins within
    // these 3145728 bytes.
    Bytes junk(3 << 20, 0xFF);
    Bytes stream = AnnexB({s.sps, s.pps});
    stream.insert(stream.end(), junk.begin(), junk.end());
    Bytes good = AnnexB({s.sps, s.pps, s.idr});
    stream.insert(stream.end(), good.begin(), good.end());
    FakeParserHost host;
    TestH264 parser(&host);
    const size_t chunk = 65536;
    int found = 0;
    LONG most = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        Bytes piece(stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk));
        if (ParseOnce(&parser, piece) == 0)
            ++found;
        most = std::max(most, (LONG)parser.m_nUsed);
        if (found)
            break;
    }
    EXPECT_EQ(1, found);
    // The allowance of one chunk is there because a whole payload can be added to a candidate that
    // is still just within the limit.
    EXPECT_LE(most, CParseH264::kMaxHeaderCandidate + (LONG)chunk);
    // A single announced type shows that the abandoned candidate was never reported.
    EXPECT_EQ(1u, host.videoFormats.size());
}

// ---------------------------------------------------------------------------
// Resynchronisation

TEST(H264Resync, DiscontinuitySkipsToKeyPictureOrParameterSets)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_h264.h264", &file));
    std::vector<Bytes> units = Units(file);
    FakeParserHost host;
    TestH264 parser(&host);
    ASSERT_EQ(0, ParseOnce(&parser, file));
    ASSERT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, parser.GetStartKeyFrameFlags());
    parser.Reset(1);
    EXPECT_EQ(CBaseParse::StateDiscontinuity, parser.GetState());
    // Non-IDR pictures (P and B slices) are dropped.
    std::vector<Bytes> later;
    for (const Bytes& u : units)
        if ((u[0] & 0x1F) == 1 && GetSliceClass(u.data(), (LONG)u.size()) >= 2)
            later.push_back(u);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(2, ParseOnce(&parser, AnnexB(later)));
    EXPECT_NE(CBaseParse::StatePass, parser.GetState());
    // Parameter sets are read again and compared; the stream resumes there.
    Bytes delivered;
    EXPECT_EQ(0, ParseOnce(&parser, file, &delivered));
    EXPECT_EQ(CBaseParse::StatePass, parser.GetState());
    // The same parameter sets came a second time, so no second media type is announced.
    EXPECT_EQ(1u, host.videoFormats.size());
    EXPECT_EQ(file, delivered);

    // After a reset the payload is cut to its first NAL unit.
    parser.Reset(0);
    // Dropping ten bytes makes the payload begin away from the start of the file. Delivery is
    // expected from the first 00 00 01 itself, so a zero in front of that prefix would be cut as
    // well.
    Bytes tail(file.begin() + 10, file.end());
    EXPECT_EQ(0, ParseOnce(&parser, tail, &delivered));
    size_t sc = Find(tail, {0, 0, 1});
    EXPECT_EQ(Bytes(tail.begin() + sc, tail.end()), delivered);
}

// A stream that began without a key frame may never contain one, so waiting for an IDR picture
// after a discontinuity could discard everything. The flag set at the start lets a P slice resume
// such a stream.
TEST(H264Resync, StreamWithoutKeyFrameResumesOnP)
{
    Stream s = LoadStream("es_h264.h264");
    Bytes p = {0x41, 0x98, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55};
    // 0xA0 is 1 010 0000 in bits: first_mb_in_slice 0, then 010 for slice_type 1, a B slice.
    Bytes b = {0x01, 0xA0, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55};
    FakeParserHost host;
    TestH264 parser(&host);
    ASSERT_EQ(0, ParseOnce(&parser, AnnexB({s.sps, s.pps, p})));
    ASSERT_EQ((DWORD)CBaseParse::StartsWithNonKeyFrame, parser.GetStartKeyFrameFlags());
    parser.Reset(1);
    // A B slice is still dropped, the P slice resumes.
    EXPECT_EQ(2, ParseOnce(&parser, AnnexB({b})));
    Bytes delivered;
    Bytes stream = AnnexB({p, b});
    EXPECT_EQ(0, ParseOnce(&parser, stream, &delivered));
    EXPECT_EQ(stream, delivered);
}

// The access unit delimiter in front of the parameter sets or of a key
// picture opens the same access unit and travels with it, its zero bytes
// included; the units before it are dropped.
TEST(H264Search, AnAccessUnitDelimiterAheadOfTheHeadersIsDelivered)
{
    Stream s = LoadStream("es_h264.h264");
    const Bytes p = {0x41, 0x98, 0x80, 0x11, 0x22};
    const Bytes aud = {0x09, 0xF0};
    const Bytes dropped = AnnexB({p});
    Bytes stream = dropped;
    // One more zero before the four-byte start code; it belongs to the delivered part, so kept
    // begins with four zeros and then 01 09.
    stream.push_back(0);
    const Bytes unit = AnnexB({aud, s.sps, s.pps, s.idr});
    stream.insert(stream.end(), unit.begin(), unit.end());
    Bytes kept(stream.begin() + dropped.size(), stream.end());
    // The dropped slice takes 9 bytes, so the payload is cut at 12, 16 and 18. These cuts fall
    // among the zeros before the delimiter, right after its last byte F0, and two bytes into the
    // start code of the SPS. The value 0 stands for no cut.
    for (size_t split : {size_t(0), dropped.size() + 3, dropped.size() + 7, dropped.size() + 9}) {
        SCOPED_TRACE(split);
        FakeParserHost host;
        TestH264 parser(&host);
        Bytes delivered;
        if (split == 0) {
            ASSERT_EQ(0, ParseOnce(&parser, stream, &delivered));
        } else {
            EXPECT_EQ(2, ParseOnce(&parser, Bytes(stream.begin(), stream.begin() + split)));
            ASSERT_EQ(0, ParseOnce(&parser, Bytes(stream.begin() + split, stream.end()), &delivered));
        }
        EXPECT_EQ(kept, delivered);
        // The media type's header begins with the parameter sets.
        ASSERT_EQ(1u, host.videoFormats.size());
        const Bytes& header = host.videoFormats[0].header;
        ASSERT_GE(header.size(), 4u);
        // The delimiter travels in the payload but stays out of the format block.
        EXPECT_EQ(Bytes({0, 0, 1, s.sps[0]}), Bytes(header.begin(), header.begin() + 4));
    }
    // After a discontinuity the delimiter comes with the key picture.
    FakeParserHost host;
    TestH264 parser(&host);
    ASSERT_EQ(0, ParseOnce(&parser, stream));
    parser.Reset(1);
    // No parameter sets are sent again, since those read before the reset still apply. The P slice
    // takes the same nine bytes as dropped, so the expected output starts there.
    Bytes resumed = AnnexB({p, aud, s.idr});
    Bytes delivered;
    EXPECT_EQ(0, ParseOnce(&parser, resumed, &delivered));
    EXPECT_EQ(Bytes(resumed.begin() + dropped.size(), resumed.end()), delivered);
}

// The three queries judge the same bytes differently. Parameter sets alone are enough for
// IsKeyFrame and CheckSyncPoint, while IsKeyPicture wants a slice and gives -1 without one. A
// slice too short to classify gives 6 from both key queries, and data without a start code gives
// -1.
TEST(H264Keys, KeyFrameAndKeyPicture)
{
    Stream s = LoadStream("es_h264.h264");
    Bytes p = {0x41, 0x98, 0x80, 0x11, 0x22};
    FakeParserHost host;
    TestH264 parser(&host);
    struct Case
    {
        Bytes stream;
        int keyFrame, keyPicture, sync;
    } cases[] = {
        {AnnexB({s.sps, s.pps}), 1, -1, 0}, {AnnexB({s.sps, s.pps, s.idr}), 1, 1, 0}, {AnnexB({p}), 2, 2, 1},
        {AnnexB({{0x41, 0x98}}), 6, 6, 1},  {Bytes{0x11, 0x22, 0x33}, -1, -1, 1},
    };
    for (const Case& c : cases) {
        GuardedBytes g(c.stream);
        EXPECT_EQ(c.keyFrame, parser.IsKeyFrame(g.data(), g.data() + g.size()));
        EXPECT_EQ(c.keyPicture, parser.IsKeyPicture(g.data(), g.data() + g.size()));
        EXPECT_EQ(c.sync, parser.CheckSyncPoint(g.data(), g.size()));
    }
}

TEST(H264MiniParser, FeedsParameterSetsAndBuildsH264Type)
{
    Stream s = LoadStream("es_h264.h264");
    Bytes stream = AnnexB({s.sps, s.pps, s.idr});
    CMiniParserH264 mini;
    // Split inside the SPS: cut off, then read.
    size_t half = 4 + s.sps.size() / 2;
    EXPECT_EQ(7, mini.Feed(stream.data(), (LONG)half));
    EXPECT_EQ(CMiniParser::StateCutOff, mini.GetState());
    EXPECT_EQ(0, mini.Feed(stream.data() + half, (LONG)(stream.size() - half)));
    EXPECT_EQ(CMiniParser::StateRead, mini.GetState());
    EXPECT_EQ(176, mini.GetStreamInfo().m_nWidth);
    // Once the parameters have been read, a further Feed answers 1 and not 0.
    EXPECT_EQ(1, mini.Feed(stream.data(), (LONG)stream.size()));
    MediaType mt;
    ASSERT_EQ(S_OK, mini.GetMediaType(&mt));
    // The mini parser uses the FourCC in capitals with the FORMAT_VideoInfo layout, unlike the
    // lower-case subtype the full parser announces first.
    EXPECT_EQ(FourccSubtype(MakeFourcc('H', '2', '6', '4')), mt.subtype);
    EXPECT_EQ(FORMAT_VideoInfo, mt.formattype);
}

// ---------------------------------------------------------------------------
// avcC records

TEST(H264AvcC, RecordGivesAvc1OrSwitchesToStartCodes)
{
    Stream s = LoadStream("es_h264.h264");
    Bytes record = AvcC(s.sps, s.pps);
    {
        FakeParserHost host;
        TestH264 parser(&host);
        // Another object type is no error: the call succeeds but must leave the stored sequence
        // header empty.
        Entry other(record, 0x20);
        EXPECT_EQ(S_OK, parser.SetFormatData(&other.e));
        EXPECT_EQ(0, parser.SeqHeader().m_nUsed);
        // Seven bytes end in the middle of the two-byte SPS length, which fills offsets 6 and 7.
        Entry shortInfo(Bytes(record.begin(), record.begin() + 7));
        EXPECT_EQ(2, parser.SetFormatData(&shortInfo.e));
        // A list length beyond the record.
        Bytes cut(record.begin(), record.begin() + record.size() - 2);
        Entry cutEntry(cut);
        EXPECT_EQ(2, parser.SetFormatData(&cutEntry.e));
        // Eight fixed bytes plus the SPS lead up to the PPS count. Setting that count to zero
        // gives a well-formed record without a PPS, which is refused too.
        Bytes noPps(record.begin(), record.begin() + 8 + s.sps.size());
        noPps.push_back(0);
        Entry noPpsEntry(noPps);
        EXPECT_EQ(2, parser.SetFormatData(&noPpsEntry.e));
    }
    {
        // Length-prefixed units: "avc1" with the avcC box, frames split by
        // the prefixes.
        FakeParserHost host;
        TestH264 parser(&host);
        Entry entry(record);
        ASSERT_EQ(S_OK, parser.SetFormatData(&entry.e));
        Bytes stream;
        int slices = 0;
        for (const Bytes& u : s.all) {
            int t = u[0] & 0x1F;
            // The parameter sets are already in the record, so the payload carries just the other
            // units, each behind a four-byte big-endian length that matches the record's default
            // prefix size.
            if (t == 7 || t == 8)
                continue;
            slices += t == 1 || t == 5;
            DWORD n = (DWORD)u.size();
            stream.insert(stream.end(), {(BYTE)(n >> 24), (BYTE)(n >> 16), (BYTE)(n >> 8), (BYTE)n});
            stream.insert(stream.end(), u.begin(), u.end());
        }
        Bytes delivered;
        ASSERT_EQ(0, ParseOnce(&parser, stream, &delivered));
        EXPECT_EQ(stream, delivered);
        EXPECT_FALSE(parser.IsStartCodeMode());
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        EXPECT_EQ(MEDIASUBTYPE_avc1, mt.subtype);
        // 112 bytes of VIDEOINFOHEADER2, 8 bytes of box header and the record make 120 +
        // record.size(). The size field of the box includes its own 8 bytes, and biSize is 40 + 8
        // + record.size().
        ASSERT_EQ(120 + record.size(), mt.cbFormat);
        const BYTE* box = mt.pbFormat + sizeof(VIDEOINFOHEADER2);
        EXPECT_EQ(record.size() + 8, (size_t)((box[0] << 24) | (box[1] << 16) | (box[2] << 8) | box[3]));
        EXPECT_EQ(0, memcmp(box + 4, "avcC", 4));
        EXPECT_EQ(0, memcmp(box + 8, record.data(), record.size()));
        EXPECT_EQ(48 + record.size(), ((const VIDEOINFOHEADER2*)mt.pbFormat)->bmiHeader.biSize);
        MediaType q;
        // The length-prefixed type has no further form at index 2, where the start code type
        // offers Q264.
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, parser.GetMediaType(&mt, 2, &q));
        std::vector<ScannedFrame> frames;
        ScanFrames(&parser, stream, 0, false, &frames);
        int keys = 0;
        for (const ScannedFrame& f : frames)
            keys += f.key;
        // Relies on one slice per picture in this fixture. The last picture has no unit after it
        // to mark its end, so it is not among the scanned frames.
        EXPECT_EQ(slices - 1, (int)frames.size());
        EXPECT_EQ(1, keys);

        // A damaged length prefix stops the walk inside the data.
        Bytes damaged = stream;
        // The length now reads as at least 0x7F000000, over two billion bytes yet still positive
        // as a signed 32-bit value. The walk must notice that it exceeds the data and not step
        // there.
        damaged[0] = 0x7F;
        GuardedBytes g(damaged);
        EXPECT_EQ(-1, parser.IsKeyFrame(g.data(), g.data() + g.size()));
        CBuffer buffer;
        buffer.Set(g.data(), g.size());
        LONG size, duration;
        BOOL key;
        EXPECT_EQ(2, parser.GetNextFrame(&size, &duration, &key, &buffer));
    }
    {
        // The payload carries start codes in spite of the record.
        FakeParserHost host;
        TestH264 parser(&host);
        Entry entry(record);
        ASSERT_EQ(S_OK, parser.SetFormatData(&entry.e));
        EXPECT_EQ(0, ParseOnce(&parser, AnnexB({s.sps, s.pps, s.idr})));
        EXPECT_TRUE(parser.IsStartCodeMode());
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        EXPECT_EQ(MEDIASUBTYPE_h264, mt.subtype);
        // This header is built from the record and not cut from the payload, so both units get
        // three-byte prefixes and no zero follows the PPS.
        Bytes header = {0, 0, 1};
        header.insert(header.end(), s.sps.begin(), s.sps.end());
        header.insert(header.end(), {0, 0, 1});
        header.insert(header.end(), s.pps.begin(), s.pps.end());
        EXPECT_EQ(header, Bytes(mt.pbFormat + sizeof(VIDEOINFOHEADER2), mt.pbFormat + mt.cbFormat));
    }
}

TEST(H264AvcC, Q264RefusedWhenTheHeaderOverflowsItsField)
{
    Stream s = LoadStream("es_h264.h264");
    // 65535 is the largest PPS the record's 16-bit length can state. With two three-byte prefixes
    // the header is 65541 bytes plus the SPS, more than the two-byte length of the Q264 form can
    // hold. The payload carries the small PPS, so the refusal also shows that the header was taken
    // from the record.
    Bytes bigPps(65535, 0x5A);
    bigPps[0] = 0x68;
    FakeParserHost host;
    TestH264 parser(&host);
    Entry entry(AvcC(s.sps, bigPps));
    ASSERT_EQ(S_OK, parser.SetFormatData(&entry.e));
    ASSERT_EQ(0, ParseOnce(&parser, AnnexB({s.sps, s.pps, s.idr})));
    ASSERT_EQ(1u, host.videoFormats.size());
    const MediaType& mt = host.videoFormats[0].mt;
    // The start code type has no such length field, so it is still announced; just the conversion
    // to Q264 fails.
    ASSERT_EQ(MEDIASUBTYPE_h264, mt.subtype);
    MediaType q;
    EXPECT_EQ(VFW_E_INVALID_MEDIA_TYPE, parser.GetMediaType(&mt, 2, &q));
}

// ---------------------------------------------------------------------------
// Files written by ffmpeg, against ffprobe and the header trace

class H264File : public ::testing::TestWithParam<const char*>
{};

// Chunk size must not influence the result: the delivered bytes, the format block and the frame
// split are the same whether the file arrives byte by byte or in blocks of 8192.
TEST_P(H264File, SameResultForEveryChunkSize)
{
    const std::string name = GetParam();
    Bytes file;
    ASSERT_TRUE(fixtures::Read(name, &file)) << name;
    std::vector<fixtures::ProbeFields> streams;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_EQ(1u, streams.size());
    const fixtures::ProbeFields& st = streams[0];
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    std::vector<fixtures::ProbeFrame> frames;
    ASSERT_TRUE(fixtures::ReadFrames(name, &frames));
    std::vector<fixtures::TraceField> trace;
    ASSERT_TRUE(fixtures::ReadTraceHeaders(name, &trace));

    // Every byte of the file is delivered, the access unit delimiter and
    // the four-byte start code in front of the first parameter sets included.
    const Bytes& expected = file;
    size_t sps = Find(file, {0, 0, 1, 0x67});
    ASSERT_NE(std::string::npos, sps);

    MediaType first;
    // Size 1 has to stay first in this list, because its media type becomes the reference for the
    // other sizes. It also splits every start code and header across calls.
    for (size_t chunk : {1, 7, 1024, 8192}) {
        SCOPED_TRACE(chunk);
        FakeParserHost host;
        ParserDrive drive(VIDEO_H264, &host);
        ASSERT_EQ(S_OK, drive.CreateResult());
        drive.FeedChunks(file, chunk);
        EXPECT_EQ(0, drive.failures);
        EXPECT_EQ(0, drive.rebuilds);
        EXPECT_EQ(0, drive.unexpected);
        EXPECT_TRUE(drive.rangesInside);
        EXPECT_TRUE(expected == drive.delivered);
        ASSERT_EQ(1u, host.videoFormats.size());
        const MediaType& mt = host.videoFormats[0].mt;
        if (chunk == 1) {
            first = mt;
        } else {
            ASSERT_EQ(first.cbFormat, mt.cbFormat);
            EXPECT_EQ(0, memcmp(first.pbFormat, mt.pbFormat, mt.cbFormat));
        }
        EXPECT_EQ((DWORD)CBaseParse::StartsWithKeyFrame, drive.Parser()->GetStartKeyFrameFlags());

        FrameSplit split = SplitFrames(drive.Parser(), drive.delivered);
        ASSERT_EQ(packets.size(), split.sizes.size());
        EXPECT_EQ(frames.size(), split.sizes.size());
        size_t keys = 0, probeKeys = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].keyFrame, split.keys[i]) << "frame " << i;
            keys += split.keys[i];
        }
        for (const fixtures::ProbeFrame& f : frames)
            probeKeys += f.keyFrame;
        EXPECT_EQ(probeKeys, keys);
        LONG tick = FrameDuration90k(host.videoFormats[0].info.m_dFrameRate);
        // A frame's duration is counted once the next frame is seen, so n frames add up to n - 1
        // durations.
        EXPECT_EQ((LONGLONG)(split.sizes.size() - 1) * tick, drive.duration);
    }

    ASSERT_GE(first.cbFormat, sizeof(VIDEOINFOHEADER2));
    EXPECT_EQ(MEDIASUBTYPE_h264, first.subtype);
    const VIDEOINFOHEADER2* vi = (const VIDEOINFOHEADER2*)first.pbFormat;
    EXPECT_EQ(st.GetInt("width"), vi->bmiHeader.biWidth);
    EXPECT_EQ(st.GetInt("height"), vi->bmiHeader.biHeight);
    EXPECT_EQ(MakeFourcc('h', '2', '6', '4'), vi->bmiHeader.biCompression);
    // The header: from the SPS prefix up to the first slice's start code.
    size_t slice = Find(file, {0, 0, 1, 0x65});
    ASSERT_NE(std::string::npos, slice);
    if (file[slice - 1] == 0)
        --slice;
    EXPECT_EQ(Bytes(file.begin() + sps, file.begin() + slice),
              Bytes(first.pbFormat + sizeof(VIDEOINFOHEADER2), first.pbFormat + first.cbFormat));

    FakeParserHost host;
    ParserDrive drive(VIDEO_H264, &host);
    drive.FeedChunks(file, 8192);
    ASSERT_EQ(1u, host.videoFormats.size());
    const VideoStreamInfo& info = host.videoFormats[0].info;
    EXPECT_EQ(st.GetInt("width"), info.m_nWidth);
    EXPECT_EQ(st.GetInt("height"), info.m_nHeight);
    EXPECT_EQ(1, info.m_bHasProfileLevel);
    EXPECT_EQ(fixtures::TraceValue(trace, "profile_idc"), info.m_nProfile);
    EXPECT_EQ(fixtures::TraceValue(trace, "level_idc"), info.m_nLevel);
    EXPECT_EQ(st.GetInt("level"), info.m_nLevel);
    // The expected rate stays at 30 when the stream has no timing data or the computed rate lies
    // outside 0.1 to 100. A tick lasts one field, hence the division by two: time_scale 60 with 1
    // unit gives 30, while time_scale 240 with 1 unit gives 120 and falls back to 30.
    double rate = 30.0;
    int64_t scale = fixtures::TraceValue(trace, "time_scale", 0);
    int64_t units = fixtures::TraceValue(trace, "num_units_in_tick", 0);
    if (scale > 0 && units > 0) {
        double r = (double)scale / (double)units / 2;
        if (r >= 0.1 && r <= 100.0)
            rate = r;
    }
    // The library computes the rate in single precision.
    EXPECT_FLOAT_EQ((float)rate, (float)info.m_dFrameRate);
    // When the parser found no aspect ratio, the probe may report square pixels, an unknown ratio
    // or nothing at all.
    std::string sar = st.Get("sample_aspect_ratio");
    if (info.m_bHasSampleAspect)
        EXPECT_EQ(std::to_string(info.m_nSampleAspectX) + ":" + std::to_string(info.m_nSampleAspectY), sar);
    else
        EXPECT_TRUE(sar == "1:1" || sar == "0:1" || sar.empty()) << sar;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, H264File,
                         ::testing::Values("es_h264.h264", "es_h264_aud.h264", "es_h264_sar.h264",
                                           "es_h264_sarext.h264", "es_h264_1080.h264", "es_h264_60.h264",
                                           "es_h264_120.h264", "es_h264_slices4.h264", "es_h264_hrd.h264",
                                           "es_h264_mbaff.h264", "es_h264_gray.h264", "es_h264_422p10.h264"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             // Test names may not contain a dot, so the extension is cut off:
                             // es_h264_aud.h264 becomes es_h264_aud.
                             n = n.substr(0, n.find('.'));
                             return n;
                         });

TEST(H264FileRefused, UnsupportedProfileIsSearchedAndConsumed)
{
    // 4:4:4 (profile 244): every candidate is refused, nothing is delivered.
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_h264_444.h264", &file));
    FakeParserHost host;
    ParserDrive drive(VIDEO_H264, &host);
    drive.FeedChunks(file, 1024);
    EXPECT_EQ(0, drive.failures);
    EXPECT_EQ(0, drive.unexpected);
    EXPECT_EQ(0, drive.deliveries);
    EXPECT_EQ(0u, host.videoFormats.size());
    // At most three bytes may be left over, enough for the beginning of a start code split between
    // payloads. More would mean that refused data piles up.
    EXPECT_LT(drive.Parser()->m_nUsed, 4);
}

// ---------------------------------------------------------------------------
// Damaged input

Bytes Damage(const Bytes& bytes, unsigned seed, size_t flips)
{
    Bytes out = bytes;
    unsigned state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the modulo operations use the value.
        return state >> 8;
    };
    for (size_t i = 0; i < flips && !out.empty(); ++i) {
        size_t at = next() % out.size();
        // Writing 0 or 1 is favoured because these values create and break start codes. The
        // exclusive-or takes a value from 1 to 255, so it does change the byte; the other two
        // cases may hit a byte that already has the value.
        switch (next() % 3) {
        case 0: out[at] = 0; break;
        case 1: out[at] = 1; break;
        default: out[at] ^= (BYTE)(1 + next() % 255); break;
        }
    }
    return out;
}

TEST(H264Damaged, NoCrashNoHang)
{
    Bytes file;
    ASSERT_TRUE(fixtures::Read("es_h264_aud.h264", &file));
    file.resize(std::min(file.size(), (size_t)60000));
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // The damage grows with the seed, from 50 changes for seed 1 to 160 for seed 12.
        Bytes bytes = Damage(file, seed, 40 + seed * 10);
        for (size_t chunk : {7, 1024}) {
            std::string what = "seed " + std::to_string(seed) + " chunk " + std::to_string(chunk);
            FakeParserHost host;
            ParserDrive drive(VIDEO_H264, &host);
            // Seeds 3, 6, 9 and 12 pass 5 as the last argument, the others 0, so both ways of
            // driving the parser meet damaged data.
            drive.FeedChunks(bytes, chunk, true, seed % 3 == 0 ? 5 : 0);
            EXPECT_EQ(0, drive.failures) << what;
            EXPECT_EQ(0, drive.unexpected) << what;
            EXPECT_TRUE(drive.rangesInside) << what;
            // Damage may hide the parameter sets completely, so no announced type is acceptable,
            // but a second one is not.
            EXPECT_LE(host.videoFormats.size(), 1u) << what;
            GuardedBytes whole(bytes);
            CBaseParse* parser = drive.Parser();
            // The answers of these calls are ignored, as damaged data has no right one. What
            // counts is that each call returns and does not fault on the guarded copy.
            parser->IsKeyFrame(whole.data(), whole.data() + whole.size());
            parser->CheckSyncPoint(whole.data(), (LONG)whole.size());
            SplitFrames(parser, bytes);
        }
    }
}

}  // namespace
