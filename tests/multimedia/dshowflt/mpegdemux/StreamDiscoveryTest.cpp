// Stream discovery at open and the receive road over real and handmade
// program streams, with recording pins: the pins found and their order, the
// program stream map and the system header, a program end in the middle,
// small inputs, elementary probing, and damaged copies of the fixtures.
#include "CPullMFPin.h"
#include "DiscoveryDmx.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <mfapi.h>
#include <vfwmsgs.h>

#include <memory>
#include <random>
#include <set>
#include <string>

using namespace discoverytest;
using packettest::Cat;
using packettest::MapEntry;
using packettest::Mpeg2Pack;
using packettest::Mpeg2Pes;
using packettest::Padded;
using packettest::Padding;
using packettest::Payload;
using packettest::Pes;
using packettest::ProgramMap;
using packettest::PtsOnly;
using packettest::Put16;
using packettest::Put32;

namespace {

// Both results start as E_FAIL, so hrRemove still reads as a failure when the header read is
// refused and the pin clean-up never runs. A test that goes on to use the pins asserts hrRead
// first.
struct Opened
{
    DiscoveryDmx dmx;
    HRESULT hrRead = E_FAIL;
    HRESULT hrRemove = E_FAIL;
};

// The open's order: reset, header read, empty pins dropped, pins sorted.
void Open(Opened* o, const Bytes& bytes)
{
    // Pins are dropped and sorted only after a successful read. When ReadHeader refuses the input,
    // a test sees the pins just as ReadHeader left them.
    o->hrRead = o->dmx.ReadHeader(bytes, FALSE);
    if (o->hrRead == S_OK) {
        o->hrRemove = o->dmx.RemoveEmptyPins();
        o->dmx.SortPins();
    }
    // This runs after a failed read as well, so the demultiplexer leaves header parsing in either
    // case before a test calls Receive or PullAll.
    o->dmx.SetParsingHeader(FALSE);
}

// The whole input through the pull loop into Receive.
void PullAll(Opened* o)
{
    // A failed ASSERT returns only from this helper, not from the calling test. The caller's later
    // checks then run on a demultiplexer that has received nothing. The tests look at the results
    // directly after Process, so they rely on it having worked through the input before it
    // returns.
    CPullMFPin* pull = o->dmx.GetPullPin();
    ASSERT_NE(nullptr, pull);
    ASSERT_EQ(S_OK, pull->Connect());
    pull->Process();
}

// Keeps the pin order, so comparing the result with a list checks the sorting as well as the set
// of streams.
std::vector<LONG> PinPIDs(DiscoveryDmx& dmx)
{
    std::vector<LONG> pids;
    for (int i = 0; i < dmx.GetPinCount(); ++i)
        pids.push_back(dmx.Pin(i)->m_nPID);
    return pids;
}

class PullEnvironment : public ::testing::Test
{
protected:
    // Runs once for each suite derived from this fixture, and TearDownTestSuite pairs it with one
    // MFShutdown. Media Foundation counts these calls, so every startup needs its own shutdown.
    // MFSTARTUP_NOSOCKET leaves out the network part.
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET)); }
    static void TearDownTestSuite() { MFShutdown(); }
};

// --- Real files -------------------------------------------------------------

class OpenFixture : public PullEnvironment, public ::testing::WithParamInterface<const char*>
{};

// ffprobe's streams as our pins: the navigation packets carry no format, and
// the substreams of private stream 1 (0x80 AC-3 ...) share its pin.
std::vector<LONG> ExpectedPIDs(const std::string& name)
{
    // This function returns a value, so it must use EXPECT_TRUE, as ASSERT_TRUE compiles only in
    // void functions. If the probe data can't be read, the failure is recorded and the list may
    // come back empty.
    std::vector<fixtures::ProbeFields> streams;
    EXPECT_TRUE(fixtures::ReadStreams(name, &streams));
    std::vector<LONG> pids;
    for (const fixtures::ProbeFields& s : streams) {
        if (s.Get("codec_name") == "dvd_nav_packet")
            continue;
        // Base 16 accepts the id with or without a 0x prefix. An id such as 0x1e0 is used as it
        // is, while a substream id such as 0x80 lies below 0x100 and becomes 0x1BD, the pin of
        // private stream 1. The order stays ffprobe's, so a fixture must list its video stream
        // first to match the sorted pins.
        LONG id = strtol(s.Get("id").c_str(), nullptr, 16);
        if (id < 0x100)
            id = 0x1BD;
        pids.push_back(id);
    }
    return pids;
}

// Checks one file in three steps: the pins after the open against ffprobe's stream list, then a
// full pull through Receive, then the bytes and timestamps of each pin against ffprobe's packets.
TEST_P(OpenFixture, FindsFfprobesStreamsVideoFirstThenAudio)
{
    const std::string name = GetParam();
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    Opened o;
    Open(&o, bytes);
    ASSERT_EQ(S_OK, o.hrRead);
    ASSERT_EQ(S_OK, o.hrRemove);
    EXPECT_EQ(FILETYPE_PROGRAM, o.dmx.GetFileType());
    EXPECT_EQ(ExpectedPIDs(name), PinPIDs(o.dmx));
    EXPECT_EQ(PIN_CLASS_VIDEO, o.dmx.Pin(0)->GetMediaClass());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        EXPECT_TRUE(o.dmx.Pin(i)->IsFormatKnown()) << i;

    // Then the whole input through the receive road: every pin gets data, and
    // the highest PTS seen is set.
    for (int i = 0; i < o.dmx.GetPinCount(); ++i) {
        // The open already fed data to the pins. The records are cleared so that the totals below
        // count each byte once, from the pull alone. m_nPES must be reset along with m_data
        // because the substream header correction is computed from it. A pin also has to be
        // selected to be fed after the open.
        o.dmx.Pin(i)->m_bSelected = TRUE;
        o.dmx.Pin(i)->m_data.clear();
        o.dmx.Pin(i)->m_nPES = 0;
        o.dmx.Pin(i)->m_pts.clear();
    }
    PullAll(&o);
    // The division rounds up, since the last unit may be short: 16384 bytes make 2 units and 16385
    // bytes make 3.
    EXPECT_EQ((bytes.size() + 8191) / 8192, o.dmx.m_units.size());
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        EXPECT_FALSE(o.dmx.Pin(i)->m_data.empty()) << i;
    EXPECT_TRUE(IsValueSet(o.dmx.GetHighestPTS()));

    // The payload bytes of every stream against ffprobe's packets; private
    // stream 1 carries a 4-byte substream header in each PES packet.
    std::vector<fixtures::ProbeFields> streams;
    std::vector<fixtures::ProbePacket> packets;
    ASSERT_TRUE(fixtures::ReadStreams(name, &streams));
    ASSERT_TRUE(fixtures::ReadPackets(name, &packets));
    // k is ffprobe's stream index and is matched with streamIndex below. Navigation streams are
    // skipped inside the loop and not removed from the list, or the later indexes would shift.
    for (size_t k = 0; k < streams.size(); ++k) {
        if (streams[k].Get("codec_name") == "dvd_nav_packet")
            continue;
        LONG id = strtol(streams[k].Get("id").c_str(), nullptr, 16);
        RecordingPin* pin = o.dmx.PinOf(id < 0x100 ? 0x1BD : id);
        ASSERT_NE(nullptr, pin) << k;
        size_t total = 0;
        std::set<int64_t> probed;
        for (const fixtures::ProbePacket& p : packets)
            if (p.streamIndex == (int)k) {
                total += p.size;
                if (p.hasPts)
                    probed.insert(p.pts);
            }
        // The pin records the 4-byte substream header of each PES packet, but ffprobe's sizes
        // leave it out. With 10 PES packets, 40 bytes are taken off before the comparison. Other
        // streams need no correction.
        size_t header = id < 0x100 ? 4 * (size_t)pin->m_nPES : 0;
        EXPECT_EQ(total, pin->m_data.size() - header) << std::hex << id;
        // Every PES timestamp is one of ffprobe's packet timestamps.
        EXPECT_FALSE(pin->m_pts.empty());
        // The check goes one way only. A PES packet can hold several frames and carries at most
        // one PTS, so ffprobe may list timestamps that no PES header has.
        for (LONGLONG pts : pin->m_pts)
            EXPECT_EQ(1u, probed.count(pts)) << std::hex << id << std::dec << " " << pts;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OpenFixture,
                         ::testing::Values("ps_mpeg2_mp2.vob", "ps_mpeg2_3streams.vob", "ps_mpeg2_ac3.vob",
                                           "ps_mpeg1_mp2.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so a file name with a dot can't be used as it stands.
                             return fixtures::TestName(info.param);
                         });

// --- Handmade program streams ----------------------------------------------

Bytes SystemHeader(int audioBound, int videoBound, int entries, int declaredExtra = 0)
{
    // Builds six fixed bytes and three bytes per entry behind the start code and the length field.
    // One entry gives a body of 9 bytes and a packet of 15. declaredExtra raises only the length
    // field, so the packet claims more bytes than it holds.
    Bytes body;
    // marker, rate_bound 22 bits, marker
    body.push_back(0x80);
    // Together with the byte before, these bytes are 0x800101: a marker bit, a 22-bit rate_bound
    // of 128 and the closing marker bit.
    body.push_back(0x01);
    body.push_back(0x01);
    // audio_bound takes the upper six bits, so 2 becomes 0x08 and values above 63 don't fit.
    // video_bound below has five bits, so it ends at 31.
    body.push_back((BYTE)((audioBound << 2) | 0x00));  // audio_bound, fixed 0, CSPS 0
    body.push_back((BYTE)(0xE0 | videoBound));         // locks 1 1, marker, video_bound
    body.push_back(0x7F);                              // restriction 0, reserved
    for (int i = 0; i < entries; ++i) {
        // Every entry names stream 0xE0, whatever bounds were asked for. The bounds and the
        // entries are independent, which lets a test announce two audio streams without listing
        // them.
        body.push_back(0xE0);
        body.push_back(0xE0);
        body.push_back(0x00);
    }
    Bytes b = {0, 0, 1, 0xBB};
    Put16(b, (DWORD)(body.size() + declaredExtra));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class HandmadeStream : public PullEnvironment
{};

TEST_F(HandmadeStream, ProgramStreamMapCreatesPinsOfItsStreamTypesAndSkipsUnknownOnes)
{
    // The map lists three streams, but only types 0x02 and 0x03 lead to pins. The expected ids are
    // the stream ids plus 0x100, so 0xE0 is found as 0x1E0.
    Bytes b = Padded(Cat({Mpeg2Pack(), ProgramMap({{0x02, 0xE0}, {0x03, 0xC0}, {0x06, 0xBD}}), Pes(0xE0, 9000),
                          Pes(0xC0, 9000), Mpeg2Pack(), Pes(0xE0, 12000), Pes(0xC0, 12000)}));
    ASSERT_LT(b.size(), 8192u);  // a program stream under one read unit opens
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    ASSERT_EQ(S_OK, o.hrRemove);
    EXPECT_EQ((std::vector<LONG>{0x1E0, 0x1C0}), PinPIDs(o.dmx));
    EXPECT_EQ(VIDEO_MPEG2, o.dmx.PinOf(0x1E0)->m_nKind);
    EXPECT_EQ(2, o.dmx.PinOf(0x1E0)->m_nStreamType);
    EXPECT_EQ(AUDIO_MPEG1, o.dmx.PinOf(0x1C0)->m_nKind);
    EXPECT_EQ(3, o.dmx.PinOf(0x1C0)->m_nStreamType);
    // Three entries of four bytes each and four bytes more make 16. The entry of type 0x06 counts
    // here although it gets no pin.
    EXPECT_EQ(3 * 4 + 4, o.dmx.GetProgramDataLength());
    EXPECT_EQ(1, (int)std::count(o.dmx.m_events.begin(), o.dmx.m_events.end(), (int)EVENTTYPE_PROGRAMMAPPACKET));
}

TEST_F(HandmadeStream, ARepeatedMapCostsNothingAChangedTypeRestartsOrAsksForARebuild)
{
    Bytes head = Padded(Cat({Mpeg2Pack(), ProgramMap({{0x02, 0xE0}, {0x03, 0xC0}}), Pes(0xE0, 9000), Pes(0xC0, 9000)}));
    // Each round opens a fresh demultiplexer, because a type change is handled differently when
    // the affected pin is selected. Pin 0 is the video pin, as Open sorts video first.
    for (BOOL selected : {FALSE, TRUE}) {
        SCOPED_TRACE(selected);
        Opened o;
        Open(&o, head);
        ASSERT_EQ(S_OK, o.hrRead);
        ASSERT_EQ(2, o.dmx.GetPinCount());
        o.dmx.Pin(0)->m_bSelected = selected;

        // The same map with another CRC: nothing changes.
        Bytes same = Cat({Mpeg2Pack(), ProgramMap({{0x02, 0xE0}, {0x03, 0xC0}}, 0xCAFEBABE), Pes(0xE0, 12000)});
        EXPECT_EQ(0, o.dmx.Receive(same.data(), (LONG)same.size()));
        EXPECT_EQ(2, o.dmx.GetPinCount());
        EXPECT_EQ(0, o.dmx.PinOf(0x1E0)->m_nTypeChanges);

        // The video stream becomes H.264.
        Bytes changed = Cat({Mpeg2Pack(), ProgramMap({{0x1B, 0xE0}, {0x03, 0xC0}}, 0x1, 1), Pes(0xE0, 15000)});
        // An unselected pin is switched to the new type in place and receiving goes on. A selected
        // pin keeps its old kind; Receive stops and reports that a rebuild is needed.
        int r = o.dmx.Receive(changed.data(), (LONG)changed.size());
        if (selected) {
            EXPECT_EQ(DMX_STOP, r);
            EXPECT_EQ(1, (int)std::count(o.dmx.m_events.begin(), o.dmx.m_events.end(), (int)EVENTTYPE_REBUILDNEEDED));
            EXPECT_EQ(VIDEO_MPEG2, o.dmx.PinOf(0x1E0)->m_nKind);
        } else {
            EXPECT_EQ(0, r);
            ASSERT_EQ(2, o.dmx.GetPinCount());
            EXPECT_EQ(VIDEO_H264, o.dmx.PinOf(0x1E0)->m_nKind);
            EXPECT_EQ(0x1B, o.dmx.PinOf(0x1E0)->m_nStreamType);
            EXPECT_EQ(0, (int)std::count(o.dmx.m_events.begin(), o.dmx.m_events.end(), (int)EVENTTYPE_REBUILDNEEDED));
        }
    }
}

TEST_F(HandmadeStream, TheMapFillsTheStreamInformationTableWithItsDescriptors)
{
    // A descriptor is a tag byte, a length byte and the payload. This one is 6 bytes long in all,
    // with a payload of 4, which is why descriptorLength is 6 and registrationLength is 4 below.
    const Bytes registration = {0x05, 0x04, 'H', 'D', 'M', 'V'};
    const Bytes language = {0x0A, 0x04, 'e', 'n', 'g', 0x00};
    Bytes b = Padded(
        Cat({Mpeg2Pack(),
             ProgramMap({{0x02, 0xE0, registration}, {0x04, 0xC0, language}, {0x06, 0xBD, {}}}, 0x1, 0, registration),
             Pes(0xE0, 9000), Pes(0xC0, 9000)}));
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    // The table has one row for each map entry, including the 0x06 stream. Valid indexes are
    // therefore 0 to 2, and index 3 is refused further down.
    ASSERT_EQ(3, o.dmx.GetStreamInfoCount());
    ESEntry e = {};
    ASSERT_EQ(S_OK, o.dmx.GetStreamInfo(0, &e));
    EXPECT_EQ(0x1E0, e.key);
    EXPECT_EQ(2, e.stream_type);
    ASSERT_EQ(6, e.descriptorLength);
    EXPECT_EQ(0, memcmp(e.pDescriptors, registration.data(), 6));
    EXPECT_EQ(4, e.registrationLength);
    // The descriptors in the filled entry are the caller's to release. That is done here, before e
    // is passed to GetStreamInfo again.
    FreeESEntry(&e);
    EXPECT_EQ(E_INVALIDARG, o.dmx.GetStreamInfo(3, &e));
    RecordingPin* video = o.dmx.PinOf(0x1E0);
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(1, video->m_nStreamInfo);
    EXPECT_EQ(6, video->m_nInfoDescriptorLength);
    EXPECT_EQ(4, o.dmx.PinOf(0x1C0)->m_nInfoStreamType);
}

TEST_F(HandmadeStream, ADescriptorLongerThanTheMapIsRefused)
{
    DiscoveryDmx dmx;
    // ProcessProgramMap is called directly, with no header read to detect the file type, so the
    // type is set by hand.
    dmx.SetFileType(FILETYPE_PROGRAM);
    Bytes map = ProgramMap({{0x02, 0xE0, {0x05, 0x04, 'H', 'D', 'M', 'V'}}});
    // Counted from the end, the map holds a 4-byte CRC and the 6 descriptor bytes. The byte before
    // them is the low byte of the length field. It changes from 6 to 64, while only 10 bytes
    // follow it.
    map[map.size() - 4 - 6 - 1] = 0x40;  // elementary_stream_info_length beyond the packet
    PacketInfo info = {};
    info.pPayload = map.data();
    info.payloadBits = (LONG)map.size() * 8;
    EXPECT_EQ(2, dmx.ProcessProgramMap(&info));
    EXPECT_EQ(0, dmx.GetPinCount());
}

TEST_F(HandmadeStream, APinOfAStreamTheMapDoesNotListIsRemoved)
{
    // The packets of 0xC1 come before the map, so that stream is met first and ruled out only when
    // the map lists 0xE0 alone.
    Bytes b = Padded(Cat({Mpeg2Pack(), Pes(0xC1, 3000), Pes(0xE0, 3000), ProgramMap({{0x02, 0xE0}}), Pes(0xE0, 9000)}));
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    EXPECT_EQ((std::vector<LONG>{0x1E0}), PinPIDs(o.dmx));
}

TEST_F(HandmadeStream, SystemHeaderBoundsAreStoredOnlyWhenWhole)
{
    // Result 0 goes with stored bounds. Result 2 means the header was refused, and both bounds
    // must then still be -1, so a header that fails late may not leave half of its values behind.
    struct Case
    {
        const char* what;
        Bytes packet;
        int result;
        LONG audioBound, videoBound;
    } cases[] = {
        {"one entry", SystemHeader(1, 1, 1), 0, 1, 1},
        {"two audio, no entry", SystemHeader(2, 1, 0), 0, 2, 1},
        {"cut inside the entry", SystemHeader(1, 1, 1, 0), 2, -1, -1},
        {"entry declared past the data", SystemHeader(1, 1, 1, 3), 2, -1, -1},
        {"too short", Bytes{0, 0, 1, 0xBB, 0, 2, 0x80, 0x01}, 2, -1, -1},
    };
    // Cut the third case two bytes into its entry.
    cases[2].packet.resize(cases[2].packet.size() - 1);
    // The third packet now declares 9 body bytes and holds 8. The fourth declares 12 and holds 9.
    // The last one keeps to its declared length, but its 2 bytes are fewer than the six fixed
    // ones.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryDmx dmx;
        PacketInfo info = {};
        info.pPayload = c.packet.data();
        info.payloadBits = (LONG)c.packet.size() * 8;
        EXPECT_EQ(c.result, dmx.ProcessSystemHeader(&info));
        EXPECT_EQ(c.audioBound, dmx.GetSystemHeaderBound(1));
        EXPECT_EQ(c.videoBound, dmx.GetSystemHeaderBound(6));
    }
}

TEST_F(HandmadeStream, AProgramEndInTheMiddleEndsTheHeaderRead)
{
    // After the end code comes a stream that the open must not see.
    Bytes tail;
    // Each audio packet moves the PTS on by 2160 ticks of the 90 kHz clock, which is 24 ms. The
    // 200 payloads of 1500 bytes alone come to 300000 bytes, so the tail is far larger than the
    // part before the end code.
    for (int i = 0; i < 200; ++i)
        tail = Cat({tail, Mpeg2Pack(), Pes(0xC0, 9000 + i * 2160, 1500)});
    Bytes b = Cat({Padded(Cat({Mpeg2Pack(), SystemHeader(1, 1, 0), Pes(0xE0, 9000)})), Bytes{0, 0, 1, 0xB9}, tail});
    ASSERT_GT(b.size(), 300000u);
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    EXPECT_EQ((std::vector<LONG>{0x1E0}), PinPIDs(o.dmx));
    // The read stopped at the end code instead of buffering the rest.
    EXPECT_LT((LONGLONG)o.dmx.InputStream()->m_position, (LONGLONG)b.size() / 2);
}

TEST_F(HandmadeStream, TheSystemHeaderBoundsMakeTheReadWaitForTheAnnouncedStreams)
{
    // Video and one audio early, the second audio stream only after 500 KB.
    Bytes b = Cat({Mpeg2Pack(), SystemHeader(2, 1, 0), Pes(0xE0, 9000), Pes(0xC0, 9000)});
    while (b.size() < 500000)
        b = Cat({b, Mpeg2Pack(), Pes(0xE0, 9000, 2000)});
    // The second audio stream first shows up here. A read that stopped at one video and one audio
    // stream would miss 0x1C1; the announced audio bound of 2 keeps it going this far.
    b = Cat({b, Mpeg2Pack(), Pes(0xC1, 9000)});
    for (int i = 0; i < 10; ++i)
        b = Cat({b, Mpeg2Pack(), Padding(2000)});
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    EXPECT_EQ((std::vector<LONG>{0x1E0, 0x1C0, 0x1C1}), PinPIDs(o.dmx));
}

TEST_F(HandmadeStream, AStreamWhoseFormatNeverShowsIsDroppedAndNoPinLeftRefusesTheInput)
{
    // Only navigation packets (private stream 2): a pin of unknown kind.
    Bytes nav = {0, 0, 1, 0xBF};
    Put16(nav, 100);
    nav.insert(nav.end(), 100, 0x11);
    Bytes b = Padded(Cat({Mpeg2Pack(), nav, Mpeg2Pack(), nav}));
    Opened o;
    Open(&o, b);
    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, o.hrRead);
    // Open doesn't call RemoveEmptyPins after a refused read, so ReadHeader itself must have left
    // no pins.
    EXPECT_EQ(0, o.dmx.GetPinCount());
}

TEST_F(HandmadeStream, APTSGapForcesADiscontinuityAndABackwardJumpClearsTheSyncPoints)
{
    // Times are in 90 kHz ticks: 3000 is about 33 ms, 5 * 90000 is 5 s, 60000 is about 0.67 s, and
    // the backward jump of 95000 is about 1.06 s. Only the backward jump clears the sync points,
    // while both large jumps force a discontinuity.
    struct Case
    {
        LONGLONG second;
        bool discontinuity, cleared;
    } cases[] = {
        {9000 + 3000, false, false},      // steady
        {9000 + 5 * 90000, true, false},  // forward gap
        {9000 + 60000, false, false},     // within the fake pin's second
        {900000 - 95000, true, true},     // back by more than 0.2 s beyond the gap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        // The backward case starts at 900000, so its second timestamp, 805000, is still positive.
        LONGLONG first = c.cleared ? 900000 : 9000;
        Bytes b = Padded(Cat({Mpeg2Pack(), Pes(0xE0, first), Pes(0xC0, first)}));
        Opened o;
        Open(&o, b);
        ASSERT_EQ(S_OK, o.hrRead);
        RecordingPin* video = o.dmx.PinOf(0x1E0);
        ASSERT_NE(nullptr, video);
        video->m_bSelected = TRUE;
        o.dmx.PinOf(0x1C0)->m_bSelected = TRUE;
        Bytes more = Cat({Mpeg2Pack(), Pes(0xE0, c.second)});
        EXPECT_EQ(0, o.dmx.Receive(more.data(), (LONG)more.size()));
        EXPECT_EQ(c.discontinuity, video->m_nDiscontinuityResets > 0);
        EXPECT_EQ(c.cleared, video->m_nClearSync > 0);
        // The highest PTS never goes back: after the backward jump it is still 900000 and not
        // 805000.
        EXPECT_EQ(std::max(first, c.second), o.dmx.GetHighestPTS());
    }
}

TEST_F(HandmadeStream, AnUnselectedStreamAfterTheOpenIsNotFed)
{
    Bytes b = Padded(Cat({Mpeg2Pack(), Pes(0xE0, 9000), Pes(0xC0, 9000)}));
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    RecordingPin* audio = o.dmx.PinOf(0x1C0);
    // The header read feeds pins that aren't selected, so the audio pin already has data. The test
    // compares with these counts and not with zero.
    const size_t before = audio->m_data.size();
    const int pesBefore = audio->m_nPES;
    Bytes more = Cat({Mpeg2Pack(), Pes(0xC0, 12000), Pes(0xE0, 12000)});
    o.dmx.PinOf(0x1E0)->m_bSelected = TRUE;
    EXPECT_EQ(0, o.dmx.Receive(more.data(), (LONG)more.size()));
    EXPECT_EQ(before, audio->m_data.size());
    EXPECT_EQ(pesBefore, audio->m_nPES);
    // One PES packet came during the open and one through Receive, after the pin was selected.
    EXPECT_GE(o.dmx.PinOf(0x1E0)->m_nPES, 2);
}

TEST_F(HandmadeStream, APartialPacketWaitsForTheNextUnitAndAnEndCodeStopsReceiving)
{
    Bytes b = Padded(Cat({Mpeg2Pack(), Pes(0xE0, 9000)}));
    Opened o;
    Open(&o, b);
    ASSERT_EQ(S_OK, o.hrRead);
    RecordingPin* video = o.dmx.PinOf(0x1E0);
    video->m_bSelected = TRUE;
    // Drops what the open delivered, so that m_data can be compared with the 500 payload bytes
    // alone.
    video->m_data.clear();
    Bytes more = Cat({Mpeg2Pack(), Pes(0xE0, 12000, 500), Mpeg2Pack()});
    const Bytes payload = Payload(500, 0xE0);
    // Cut inside the PES packet: nothing of it yet.
    EXPECT_EQ(0, o.dmx.Receive(more.data(), 100));
    EXPECT_TRUE(video->m_data.empty());
    // The second call passes only the remaining bytes. The payload can match only if the first 100
    // bytes were kept and joined to them.
    EXPECT_EQ(0, o.dmx.Receive(more.data() + 100, (LONG)more.size() - 100));
    EXPECT_TRUE(video->m_data == payload);
    Bytes end = {0, 0, 1, 0xB9};
    EXPECT_EQ(DMX_STOP, o.dmx.Receive(end.data(), (LONG)end.size()));
}

// Units walked where they lie (nothing pending before them) and units joined
// to what an earlier one left reach the pins alike, whatever the cut; what a
// unit leaves is kept by the demultiplexer, not read from the caller's bytes
// after Receive returns.
TEST_F(HandmadeStream, EveryCutOfTheInputDeliversThePayloadsWhole)
{
    Bytes b = Padded(Cat({Mpeg2Pack(), Pes(0xE0, 9000)}));
    Bytes more;
    Bytes expected;
    for (int i = 0; i < 12; ++i) {
        // The payloads grow from 300 to 6647 bytes in steps of 577, so the packet borders fall at
        // different places within the units for each cut.
        const int n = 300 + 577 * i;
        more = Cat({more, Mpeg2Pack(), Pes(0xE0, 12000 + 3600 * i, n)});
        const Bytes payload = Payload(n, 0xE0);
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    more = Cat({more, Mpeg2Pack()});
    // A cut of 1 splits every start code and header, 8192 is the size of a pull unit, and
    // more.size() hands over everything in a single call.
    for (size_t cut : {(size_t)1, (size_t)7, (size_t)100, (size_t)2048, (size_t)8192, more.size()}) {
        SCOPED_TRACE(cut);
        Opened o;
        Open(&o, b);
        ASSERT_EQ(S_OK, o.hrRead);
        RecordingPin* video = o.dmx.PinOf(0x1E0);
        ASSERT_NE(nullptr, video);
        video->m_bSelected = TRUE;
        video->m_data.clear();
        for (size_t at = 0; at < more.size(); at += cut) {
            Bytes unit(more.begin() + (long)at, more.begin() + (long)std::min(more.size(), at + cut));
            ASSERT_EQ(0, o.dmx.Receive(unit.data(), (LONG)unit.size()));
            // The caller's bytes are gone once Receive returns.
            std::fill(unit.begin(), unit.end(), (BYTE)0xA5);
        }
        EXPECT_TRUE(video->m_data == expected);
    }
}

// --- Elementary inputs --------------------------------------------------------

TEST_F(HandmadeStream, ProbeBytesBufferedBeforeTheDecisionAreDelivered)
{
    // No header read takes place here; Receive has to detect the type from chunks of 1000 bytes.
    // Comparing the pin's data with the whole file shows that the chunks buffered while the type
    // was undecided arrive too, once and in order.
    for (const char* name : {"es_mp2.mp2", "es_mpeg2.m2v"}) {
        SCOPED_TRACE(name);
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(name, &bytes));
        DiscoveryDmx dmx;
        ASSERT_EQ(FILETYPE_UNDECIDED, dmx.GetFileType());
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            LONG n = (LONG)std::min<size_t>(1000, bytes.size() - at);
            ASSERT_EQ(0, dmx.Receive(bytes.data() + at, n));
        }
        EXPECT_TRUE(IsElementaryFileType(dmx.GetFileType()));
        // An elementary stream has no stream id, so its single pin is found under -1.
        RecordingPin* pin = dmx.PinOf(-1);
        ASSERT_NE(nullptr, pin);
        EXPECT_TRUE(pin->m_data == bytes);
    }
}

TEST_F(HandmadeStream, AnUndecidedInputKeepsOnlyItsNewestUnitPastTheProbeLimit)
{
    DiscoveryDmx dmx;
    // A run of 0x55 holds neither a 00 00 01 start code nor an 0xFF audio sync byte, so the type
    // stays undecided.
    Bytes unit(8192, 0x55);
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, dmx.Receive(unit.data(), (LONG)unit.size()));
        ASSERT_EQ(FILETYPE_UNDECIDED, dmx.GetFileType());
        // The buffer grows to 32768 bytes over four units. The fifth would make 40960, so the
        // older units are dropped and only its own 8192 bytes stay.
        EXPECT_EQ(i < 5 ? 8192 * i : 8192, dmx.GetBufferedCount());
    }
    EXPECT_EQ(0, dmx.GetPinCount());
}

TEST_F(HandmadeStream, ASmallElementaryFileOpensFromItsShortLastChunk)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read("es_mpeg2.m2v", &bytes));
    // 5000 bytes are less than one 8192-byte unit, so the format must be found without a full
    // unit.
    bytes.resize(5000);
    Opened o;
    Open(&o, bytes);
    EXPECT_EQ(S_OK, o.hrRead);
    ASSERT_EQ(1, o.dmx.GetPinCount());
    EXPECT_EQ(-1, o.dmx.Pin(0)->m_nPID);
    EXPECT_EQ(FILETYPE_MPEG_VIDEO, o.dmx.Pin(0)->m_nFileType);
}

TEST_F(HandmadeStream, SmallMpegAudioFilesOpenFromTheirShortLastChunk)
{
    // 5000 bytes fit in one short unit. 8448 bytes are a full unit of 8192 and a rest of 256.
    const struct
    {
        const char* name;
        size_t size;
    } cases[] = {{"es_mp2.mp2", 5000},
                 {"es_mp2.mp2", 8448},
                 {"es_mp3_plain.mp3", 5000},
                 {"es_mp3_plain.mp3", 8448},
                 {"es_mp3_128k_44k.mp3", 8448}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        Bytes bytes;
        ASSERT_TRUE(fixtures::Read(c.name, &bytes));
        // Without this check, resize would lengthen a shorter fixture with zero bytes and the test
        // would open something else than a cut file.
        ASSERT_GE(bytes.size(), c.size);
        bytes.resize(c.size);
        Opened o;
        Open(&o, bytes);
        EXPECT_EQ(S_OK, o.hrRead);
        ASSERT_EQ(1, o.dmx.GetPinCount());
        EXPECT_EQ(-1, o.dmx.Pin(0)->m_nPID);
        EXPECT_EQ(FILETYPE_MPEG_AUDIO, o.dmx.Pin(0)->m_nFileType);
    }
}

// --- Damaged input -------------------------------------------------------------

class DamagedOpen : public PullEnvironment, public ::testing::WithParamInterface<const char*>
{};

// Damage may make the open fail or leave no pins, and either is accepted. Once there are pins, all
// are selected so that the damaged data reaches each of them, and the pull must report the end of
// the stream at least once.
void OpenAndPull(const Bytes& b)
{
    Opened o;
    Open(&o, b);
    if (o.hrRead != S_OK || o.dmx.GetPinCount() == 0)
        return;
    for (int i = 0; i < o.dmx.GetPinCount(); ++i)
        o.dmx.Pin(i)->m_bSelected = TRUE;
    PullAll(&o);
    EXPECT_GE(o.dmx.m_nEndOfStream, 1);
}

TEST_P(DamagedOpen, TruncatedAndFlippedCopiesAreDemultiplexedToTheEnd)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(GetParam(), &bytes));
    for (int k = 1; k < 8; ++k) {
        // The product is formed before the division, so the cuts lie at one eighth to seven
        // eighths of the size. The undamaged whole is not among them.
        Bytes cut(bytes.begin(), bytes.begin() + bytes.size() * k / 8);
        SCOPED_TRACE(cut.size());
        OpenAndPull(cut);
    }
    // The fixed seed gives the same generator output on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 6; ++round) {
        Bytes damaged = bytes;
        std::uniform_int_distribution<size_t> at(0, damaged.size() - 1);
        // Rounds 0 to 2 change a few bytes and leave most of the structure readable; rounds 3 to 5
        // damage it heavily.
        int flips = round < 3 ? 20 : 2000;
        // The XOR value lies between 1 and 255 and is never 0, so each step really changes the
        // byte it hits.
        for (int i = 0; i < flips; ++i)
            damaged[at(rng)] ^= (BYTE)(1 + rng() % 255);
        SCOPED_TRACE(round);
        OpenAndPull(damaged);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedOpen,
                         ::testing::Values("ps_mpeg2_mp2.vob", "ps_mpeg2_3streams.vob", "ps_mpeg2_ac3.vob",
                                           "ps_mpeg1_mp2.mpg", "es_mpeg2.m2v", "es_mp2.mp2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return fixtures::TestName(info.param);
                         });

}  // namespace
