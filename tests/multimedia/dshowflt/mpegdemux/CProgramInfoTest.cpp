/*
 * Feeds PAT, PMT, program stream map and channel sections to a CProgramInfo and checks the result
 * code, the program and stream records and the traced lines. Programs come first, from a PAT or
 * AddProgram, because a map whose PID has no program gets E_UNEXPECTED. In these tests 0 means a
 * table was taken, 1 that it is incomplete, ignored or nothing new, 2 that it was refused, and
 * E_REBUILDNEEDED that a map no longer fits the one in use. The later tests query texts, values
 * and the selection built from those records. The last ones run whole transport streams through
 * the same calls and compare with ffprobe's listing.
 */
#include "CProgramInfo.h"
#include "Fixtures.h"
#include "MissingGuids.h"
#include "ProgramInfoFeeds.h"
#include "StreamKindMapping.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace programtest;
using packettest::PatSection;

namespace {

// Traced when a map fails its CRC or its entries or descriptors do not fit. Some refusals stay
// silent, which is why the damage cases below state whether this line is expected.
const char kBadMap[] = "Discard bad program map buffer (corrupted packet or bad CRC)";

}  // namespace

// ---------------------------------------------------------------------------
// Program association.

TEST_F(ProgramInfoTest, PatListsProgramsAndNamesTheNetworkAndSelectedMapPIDs)
{
    struct Case
    {
        const char* name;
        // Pairs of program_number and PID, in the order of the PAT loop.
        std::vector<std::pair<int, int>> programs;
        int selectIndex;
        // Programs listed after the PAT; program 0 and entries on PID 0x1FFF are not among them.
        int count;
        int networkPID;
        int selectedPID;
    };
    const Case cases[] = {
        {"network and two programs", {{0, 0x10}, {1, 0x100}, {2, 0x200}}, 0, 2, 0x10, 0x100},
        {"second program selected", {{1, 0x100}, {2, 0x200}}, 1, 2, 0, 0x200},
        {"index beyond the list takes the last", {{1, 0x100}, {2, 0x200}}, 5, 2, 0, 0x200},
        {"the null PID names no program", {{1, 0x1FFF}}, 0, 0, 0, 0},
        {"program 0 only sets the network PID", {{0, 0x1F}}, 0, 0, 0x1F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProgramInfo info;
        // The index is set while the list is still empty, so it must be kept and applied when the
        // PAT brings the programs.
        info.SelectProgram(c.selectIndex);
        EXPECT_EQ(0, FeedPAT(info, PatSection(c.programs)));
        int count = -1;
        EXPECT_EQ(S_OK, info.GetProgramCount(&count));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.networkPID, info.GetNetworkPID());
        EXPECT_EQ(c.selectedPID, info.GetSelectedPMTPID());
        // Index into the list that was built. It advances only for entries that become programs,
        // so with {0, 0x10}, {1, 0x100} the pair for program 1 is compared with element 0.
        int n = 0;
        for (const auto& p : c.programs) {
            if (p.first == 0 || p.second == 0x1FFF)
                continue;
            PROGRAM_INFO* program = info.Programs().GetAt(n++);
            ASSERT_NE(nullptr, program);
            EXPECT_EQ(p.first, program->program_number);
            EXPECT_EQ(p.second, program->PID);
            EXPECT_EQ(program, info.FindProgramByPID(p.second));
        }
    }
}

// Two kinds of PAT must leave the records alone: one whose program loop is already known (result
// 1) and one that is damaged (result 2 or an error code). The final checks show that count,
// network PID, selection and map all survive.
TEST_F(ProgramInfoTest, PatRepeatedOrDamagedChangesNothing)
{
    CProgramInfo info;
    const Bytes pat = PatSection({{0, 0x10}, {1, 0x100}, {2, 0x200}});
    ASSERT_EQ(0, FeedPAT(info, pat));
    // Gives program 1 a map, so that a needless rebuild of the list would show as lost entries.
    ASSERT_EQ(0, FeedPMT(info, 0x100, PmtSection(1, 0x101, {{0x02, 0x101, {}}}), 1));
    PROGRAM_INFO* before = info.FindProgramByPID(0x100);

    // The same program loop again (another version: only the loop counts).
    EXPECT_EQ(1, FeedPAT(info, PatSection({{0, 0x10}, {1, 0x100}, {2, 0x200}}, 3)));
    // The same pointer comes back, so the record was not replaced by an equal one; pointers a
    // caller holds survive a repeated PAT.
    EXPECT_EQ(before, info.FindProgramByPID(0x100));
    EXPECT_EQ(1, info.FindProgramByPID(0x100)->nEntries);

    Bytes bad = PatSection({{1, 0x300}});
    // Byte 9 is the low byte of the first program_number, after the 8 header bytes. The flip turns
    // program 1 into program 0 while the CRC_32 stays as it was, so only the CRC check can tell.
    bad[9] ^= 1;
    EXPECT_EQ(2, FeedPAT(info, bad));
    EXPECT_EQ(1, Count("CProgramInfo.ProcessPAT: Discard PAT with bad CRC!"));
    // Too short for the CRC_32, or a bit offset inside a byte.
    EXPECT_EQ(2, info.ProcessPAT(pat.data() + 8, 0, 24, pat.data()));
    EXPECT_EQ(2, info.ProcessPAT(pat.data() + 8, 0, -8, pat.data()));
    // The arguments are the data after the 8-byte header, a bit offset, a length in bits and the
    // section start. Offset 3 is not on a byte boundary and is an argument error, not a damaged
    // table.
    EXPECT_EQ(E_INVALIDARG, info.ProcessPAT(pat.data() + 8, 3, 64, pat.data()));
    // The section start is needed as well as the loop, since the CRC_32 also covers the header
    // bytes in front of the loop.
    EXPECT_EQ(E_POINTER, info.ProcessPAT(pat.data() + 8, 0, 64, nullptr));

    int count = 0;
    info.GetProgramCount(&count);
    EXPECT_EQ(2, count);
    EXPECT_EQ(0x100, info.GetSelectedPMTPID());
    EXPECT_EQ(0x10, info.GetNetworkPID());
    EXPECT_TRUE(info.IsProgramMapKnown());
}

// When the list changes, programs are matched with the old list by PID: 0x100 stays, 0x200 goes
// and 0x300 is new. The one that stays must keep its map data, or its next repetition would look
// like a first map.
TEST_F(ProgramInfoTest, PatChangeKeepsTheMapsOfProgramsThatStay)
{
    CProgramInfo info;
    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}, {2, 0x200}})));
    const Bytes pmt = PmtSection(1, 0x101, {{0x02, 0x101, {}}, {0x03, 0x102, {}}});
    ASSERT_EQ(0, FeedPMT(info, 0x100, pmt, 2));
    ASSERT_EQ(0, FeedPMT(info, 0x200, PmtSection(2, 0x201, {{0x1B, 0x201, {}}}), 1));
    // Drops the lines traced while setting up, so that the counts below see only the second PAT.
    Clear();

    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}, {3, 0x300}})));
    EXPECT_EQ(1, Count("CProgramInfo.ProcessPAT: added new channel 0x300!"));
    EXPECT_EQ(1, Count("CProgramInfo.ProcessPAT: removed old channel 0x200!"));
    EXPECT_EQ(0, Count("channel 0x100"));

    PROGRAM_INFO* kept = info.FindProgramByPID(0x100);
    ASSERT_NE(nullptr, kept);
    // The stream entries and the kept map bytes carry over, while PCR_PID and the count of streams
    // with a kind start again at 0.
    EXPECT_EQ(2, kept->nEntries);
    EXPECT_TRUE(kept->HasProgramData());
    EXPECT_EQ(0, kept->PCR_PID);
    EXPECT_EQ(0, kept->nStreamCount);
    EXPECT_EQ(nullptr, info.FindProgramByPID(0x200));
    PROGRAM_INFO* added = info.FindProgramByPID(0x300);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(3, added->program_number);
    EXPECT_EQ(0, added->nEntries);
    EXPECT_FALSE(added->HasProgramData());

    // The unchanged map is nothing new.
    EXPECT_EQ(1, FeedPMT(info, 0x100, pmt, 2));
}

// Sections of one table are collected until section numbers 0 to the last are all present. Only
// then is the program list built, ordered by section number and not by arrival.
TEST_F(ProgramInfoTest, PatInSeveralSectionsIsTakenWholeInAnyOrder)
{
    // After the programs, PatPart takes the version, the section number and the last section
    // number; these are sections 0, 1 and 2 of version 0.
    const Bytes sections[] = {
        PatPart({{0, 0x10}, {1, 0x100}}, 0, 0, 2),
        PatPart({{2, 0x200}, {3, 0x300}}, 0, 1, 2),
        PatPart({{4, 0x400}}, 0, 2, 2),
    };
    const std::vector<std::pair<int, int>> all = {{1, 0x100}, {2, 0x200}, {3, 0x300}, {4, 0x400}};
    // Flattens the list to pairs of number and PID, so that content and order are compared in one
    // step.
    auto programsOf = [](CProgramInfo& info) {
        std::vector<std::pair<int, int>> programs;
        for (int i = 0; i < info.Programs().GetCount(); ++i)
            programs.push_back({info.Programs().GetAt(i)->program_number, info.Programs().GetAt(i)->PID});
        return programs;
    };
    // All six arrival orders of three sections. In each, the first two feeds give 1 and only the
    // third gives 0.
    const std::vector<int> orders[] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const std::vector<int>& order : orders) {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        CProgramInfo info;
        // Ordinal 2 is the third program, 0x300, which stands in the second section. An ordinal
        // counted within one section would not find it.
        info.SelectProgram(2);
        EXPECT_EQ(1, FeedPAT(info, sections[order[0]])) << "the table is not complete yet";
        EXPECT_EQ(1, FeedPAT(info, sections[order[1]]));
        EXPECT_EQ(0, programsOf(info).size());
        EXPECT_EQ(0, FeedPAT(info, sections[order[2]]));
        EXPECT_EQ(all, programsOf(info));
        EXPECT_EQ(0x10, info.GetNetworkPID());
        EXPECT_EQ(0x300, info.GetSelectedPMTPID()) << "the ordinal counts across the sections";

        // Repetitions are nothing new: no rebuild, the records stay.
        PROGRAM_INFO* first = info.FindProgramByPID(0x100);
        Clear();
        for (const Bytes& section : sections)
            EXPECT_EQ(1, FeedPAT(info, section));
        EXPECT_EQ(first, info.FindProgramByPID(0x100));
        EXPECT_EQ(0, Count("CProgramInfo.ProcessPAT"));

        // A new version takes over once all of its sections are there.
        EXPECT_EQ(1, FeedPAT(info, PatPart({{6, 0x600}}, 1, 1, 1)));
        EXPECT_EQ(all, programsOf(info)) << "the old table stands until the new one is complete";
        EXPECT_EQ(0, FeedPAT(info, PatPart({{0, 0x10}, {1, 0x100}, {5, 0x500}}, 1, 0, 1)));
        // Program 6 arrived first but stands last, because its section has the higher number.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0x100}, {5, 0x500}, {6, 0x600}}), programsOf(info));
        EXPECT_EQ(1, Count("removed old channel 0x200!"));
        EXPECT_EQ(1, Count("added new channel 0x600!"));
    }

    // A section numbered beyond the table's last section is damaged.
    CProgramInfo info;
    EXPECT_EQ(2, FeedPAT(info, PatPart({{1, 0x100}}, 0, 2, 1)));
    EXPECT_EQ(0, info.Programs().GetCount());
}

// ---------------------------------------------------------------------------
// Program maps.

TEST_F(ProgramInfoTest, PmtIsTakenWithItsStreamsAndDescriptors)
{
    CProgramInfo info;
    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
    // A registration descriptor is 6 bytes: tag, length and four characters. This one belongs to a
    // single stream; the other, at the end of the PmtSection call, belongs to the whole program
    // and accounts for the program_info_length of 6.
    const Bytes audioDescriptors = Registration("AC-3");
    const Bytes pmt = PmtSection(1, 0x101, {{0x02, 0x101, {}}, {0x81, 0x102, audioDescriptors}, {0x06, 0x103, {}}},
                                 Registration("GA94"));
    EXPECT_EQ(0, FeedPMT(info, 0x100, pmt, 2));
    EXPECT_EQ(1, Count("SetProgramData: "));

    PROGRAM_INFO* program = info.FindProgramByPID(0x100);
    ASSERT_NE(nullptr, program);
    EXPECT_EQ(0x101, program->PCR_PID);
    EXPECT_EQ(6, program->program_info_length);
    // Streams of types without a kind still get an entry but are left out of this count, so the
    // two numbers differ: 2 of the 3 entries count.
    EXPECT_EQ(2, program->nStreamCount);  // 0x06 has no kind
    ASSERT_EQ(3, program->nEntries);
    ESEntry* audio = info.FindStreamEntry(program, 0x102);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(0x81, audio->stream_type);
    ASSERT_EQ((LONG)audioDescriptors.size(), audio->descriptorLength);
    EXPECT_EQ(0, memcmp(audioDescriptors.data(), audio->pDescriptors, audioDescriptors.size()));
    EXPECT_EQ(4, audio->registrationLength);
    EXPECT_EQ(0, memcmp("AC-3", audio->registration, 4));
    EXPECT_EQ(nullptr, info.FindStreamEntry(program, 0x999));
    // The kept data: the stream loop through the CRC_32.
    const size_t loopAt = 12 + 6;
    ASSERT_EQ((int)(pmt.size() - loopAt), program->programData.m_nUsed);
    EXPECT_EQ(0, memcmp(pmt.data() + loopAt, program->programData.m_pData, pmt.size() - loopAt));

    int value = 0;
    // Index -1 asks for the selected program and item 2 for its number of streams with a kind.
    EXPECT_EQ(S_OK, info.GetProgramValue(-1, 2, &value));
    EXPECT_EQ(2, value);
    const ESEntry* entries = nullptr;
    int count = 0;
    EXPECT_EQ(S_OK, info.GetSelectedProgramStreams(&entries, &count));
    // The caller gets the program's own array, not a copy, so the pointer is good only as long as
    // the record keeps those entries.
    EXPECT_EQ(program->pEntries, entries);
    EXPECT_EQ(3, count);
}

// A second map is compared with the kept bytes of the first, and the outcome depends on what
// differs and on the number of streams the caller expects. Added streams without a kind are taken
// quietly; a changed type, a moved PID or a dropped stream asks for a rebuild and leaves the old
// entries in place.
TEST_F(ProgramInfoTest, PmtChangesAreTakenOrReportedAsARebuild)
{
    // The kept data of this map is two 5-byte entries plus the 4-byte CRC_32, 14 bytes. A third
    // entry without descriptors makes 19, the numbers expected in the trace.
    const std::vector<EsSpec> base = {{0x02, 0x101, {}}, {0x03, 0x102, {}}};
    struct Case
    {
        const char* name;
        std::vector<EsSpec> next;
        // A new version alone changes the header and so the CRC_32 at the end of the kept bytes.
        // That is traced as changed data, yet the result is 1 because the streams are equal.
        int version;
        // The number of streams with a kind that the caller works with. For the map with 0x06
        // added that number is still 2: expecting 2 gives 0, expecting 3 gives E_REBUILDNEEDED.
        int expectedStreams;
        int result;
        const char* trace;  // null: none of the two change lines
        // The entries held after the second map. 3 shows that the new map was stored, even in the
        // case that also asks for a rebuild; 2 for the dropped stream shows that the old map
        // stayed.
        int entriesAfter;
    };
    const Case cases[] = {
        {"the same map", base, 0, 2, 1, nullptr, 2},
        {"a new version of the same loop", base, 1, 2, 1, "ProgramMap data has changed! A rebuild might be needed", 2},
        {"a stream without a kind added",
         {{0x02, 0x101, {}}, {0x03, 0x102, {}}, {0x06, 0x103, {}}},
         0,
         2,
         0,
         "ProgramMap size has changed from 14 to 19! A rebuild might be needed",
         3},
        {"the same, other streams expected",
         {{0x02, 0x101, {}}, {0x03, 0x102, {}}, {0x06, 0x103, {}}},
         0,
         3,
         E_REBUILDNEEDED,
         "ProgramMap size has changed",
         3},
        {"a stream changes its type",
         {{0x1B, 0x101, {}}, {0x03, 0x102, {}}},
         0,
         2,
         E_REBUILDNEEDED,
         "ProgramMap data has changed!",
         2},
        {"a stream is dropped", {{0x02, 0x101, {}}}, 0, 1, E_REBUILDNEEDED, "ProgramMap size has changed", 2},
        {"a stream moves to another PID",
         {{0x02, 0x101, {}}, {0x03, 0x104, {}}},
         0,
         2,
         E_REBUILDNEEDED,
         "ProgramMap data has changed!",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProgramInfo info;
        ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
        ASSERT_EQ(0, FeedPMT(info, 0x100, PmtSection(1, 0x101, base), 2));
        Clear();
        EXPECT_EQ(c.result, FeedPMT(info, 0x100, PmtSection(1, 0x101, c.next, {}, c.version), c.expectedStreams));
        if (c.trace) {
            EXPECT_EQ(1, Count(c.trace)) << All();
        } else {
            EXPECT_EQ(0, Count("A rebuild might be needed"));
        }
        EXPECT_EQ(c.entriesAfter, info.FindProgramByPID(0x100)->nEntries);
    }
}

// A map that asks for a rebuild is not stored, so each repetition asks again. ClearProgramData
// forgets the old map, after which the same section counts as a first one and is taken.
TEST_F(ProgramInfoTest, ClearProgramDataLetsAChangedMapBeTaken)
{
    CProgramInfo info;
    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
    ASSERT_EQ(0, FeedPMT(info, 0x100, PmtSection(1, 0x101, {{0x02, 0x101, {}}}), 1));
    const Bytes changed = PmtSection(1, 0x101, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}});
    // Stream 0x101 changes from type 0x02 to 0x1B and 0x102 is added, so the map does not fit the
    // one held, although the expected count of 2 matches.
    EXPECT_EQ(E_REBUILDNEEDED, FeedPMT(info, 0x100, changed, 2));
    EXPECT_EQ(E_REBUILDNEEDED, FeedPMT(info, 0x100, changed, 2));  // until the caller reacts
    info.ClearProgramData();
    EXPECT_FALSE(info.IsProgramMapKnown());
    EXPECT_EQ(0, FeedPMT(info, 0x100, changed, 2));
    EXPECT_TRUE(info.IsProgramMapKnown());
    PROGRAM_INFO* program = info.FindProgramByPID(0x100);
    ASSERT_EQ(2, program->nEntries);
    EXPECT_EQ(0x1B, info.FindStreamEntry(program, 0x101)->stream_type);
}

TEST_F(ProgramInfoTest, PmtSpanningPacketsIsAssembled)
{
    CProgramInfo info;
    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
    std::vector<EsSpec> streams;
    for (int i = 0; i < 12; ++i)
        streams.push_back({0x03, 0x110 + i, Bytes(30, 0x7E)});  // 30 bytes of one unknown descriptor each...
    for (auto& s : streams) {
        // Tag and length turn the filler into one well-formed descriptor: 2 header bytes and 28
        // bytes of data make the 30 bytes of the loop. Left as filler, the length 0x7E would run
        // past it.
        s.descriptors[0] = 0x7E;
        s.descriptors[1] = 28;
    }
    // Twelve entries of 5 + 30 bytes, 12 header bytes and the CRC_32 make 436 bytes. With the
    // pointer field in the first packet that takes three 184-byte payloads.
    const Bytes pmt = PmtSection(1, 0x110, streams);
    ASSERT_GT(pmt.size(), 2u * 184u);
    std::vector<int> results;
    EXPECT_EQ(0, FeedPMT(info, 0x100, pmt, 12, &results));
    // The first two packets only add to the section; the result for the map comes with the packet
    // that completes it.
    EXPECT_EQ((std::vector<int>{1, 1, 0}), results);
    EXPECT_EQ(12, info.FindProgramByPID(0x100)->nEntries);
    // Repeated over packets, it is nothing new; a stray continuation is ignored.
    results.clear();
    EXPECT_EQ(1, FeedPMT(info, 0x100, pmt, 12, &results));
    EXPECT_EQ((std::vector<int>{1, 1, 1}), results);
    // The third packet alone holds a tail of the section with no start. It is ignored with 1, and
    // not refused as damage, since a stream may be joined in the middle of a section.
    std::vector<Bytes> packets = Packetize(0x100, pmt);
    PacketInfo p;
    ASSERT_TRUE(ParseTablePacket(packets[2], &p));
    EXPECT_EQ(1, info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 12));
    // A continuation whose section start was never seen.
    info.ResetSections();
    EXPECT_EQ(1, info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 12));
}

// Each case spoils one byte of a valid map. Where recrc is set the CRC_32 is made right again, so
// the refusal must come from the length checks and not from the CRC check in front of them.
TEST_F(ProgramInfoTest, DamagedPmtIsRefusedWithoutReadingPastIt)
{
    // The section is 32 bytes: 12 of header, entries of 5 and 5 + 6 bytes, and the CRC_32.
    const Bytes good = PmtSection(1, 0x101, {{0x02, 0x101, {}}, {0x81, 0x102, Registration("AC-3")}});
    // Offsets in the section: program_info_length at 10, the first entry at
    // 12, the second entry's ES_info_length at 20, its descriptor at 22.
    struct Case
    {
        const char* name;
        int at;
        int value;  // -1: flip the low bit
        bool recrc;
        int result;
        bool traced;
    };
    // For the cut entry, a section length of 0x14 makes 23 bytes in all, 19 without the CRC_32.
    // The loop then runs from 12 to 18: one whole entry and 2 bytes of the next. For the long
    // descriptor, 9 bytes of data are claimed where the loop has room for 4.
    const Case cases[] = {
        {"a flipped bit fails the CRC", 13, -1, false, 2, true},
        {"ES_info_length beyond the section", 21, 0x40, true, 2, true},
        {"program_info_length beyond the section", 11, 0x60, true, 2, false},
        {"a descriptor longer than its loop", 23, 9, true, 2, true},
        {"an entry cut by the section length", 2, 0x14, true, 2, true},
        {"a section too short for its header", 2, 0x07, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        Bytes s = good;
        s[c.at] = c.value < 0 ? (BYTE)(s[c.at] ^ 1) : (BYTE)c.value;
        if (c.recrc) {
            // The CRC_32 over the bytes the section length now covers.
            size_t length = 3 + (((s[1] & 0x0F) << 8) | s[2]);
            // Below 7 bytes there is no room for the 3 leading bytes and a CRC_32; beyond the
            // array there is nothing to compute it from. In both cases the bytes stay as they are.
            if (length >= 7 && length <= s.size()) {
                s.resize(length);
                Recrc(s);
            }
        }
        // The pointer field: 0 means that the section starts right behind it.
        Bytes withPointer = {0};
        withPointer.insert(withPointer.end(), s.begin(), s.end());
        GuardedBytes guarded(withPointer);
        CProgramInfo info;
        ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
        PacketInfo p;
        // If the packet cannot be set up from these bytes it never reaches ProcessPMT, and the
        // checks below must hold all the same.
        if (GuardedSectionPacket(guarded, 0x100, &p) == 0) {
            EXPECT_EQ(c.result, info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 2));
        }
        EXPECT_EQ(c.traced ? 1 : 0, Count(kBadMap)) << All();
        PROGRAM_INFO* program = info.FindProgramByPID(0x100);
        // A refused map leaves nothing behind, not even the fields that stand in front of the
        // damage, such as PCR_PID.
        EXPECT_EQ(0, program->nEntries);
        EXPECT_FALSE(program->HasProgramData());
        EXPECT_EQ(0, program->PCR_PID);
    }
}

// Offers every prefix of four tables, first as it is and then with one bit flipped. The accepted
// results are 0, 1, 2 and E_REBUILDNEEDED.
TEST_F(ProgramInfoTest, TruncatedAndFlippedTablesNeverReadPastTheirBytes)
{
    const Bytes pmt =
        PmtSection(1, 0x101, {{0x02, 0x101, {}}, {0x81, 0x102, Registration("AC-3")}}, Registration("GA94"));
    const Bytes vct = VctSection(0xC8, {{L"ABC", 7, 1, 1, 2, 1, 0, 4, Registration("ABCD")}}, 0, 3);
    const Bytes mgt = MgtSection({{0x0000, 0x1FFB, {}}, {0x0100, 0x1D00, Registration("EIT0")}});
    const Bytes pat = PatSection({{0, 0x10}, {1, 0x100}});
    // A fixed seed gives the same flips in each run, so a failure can be repeated.
    unsigned seed = 99;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, and the byte and bit
        // numbers below are taken with a remainder, so the lowest 8 bits are dropped.
        return (seed >> 8) & 0xFFFFFF;
    };
    for (int variant = 0; variant < 2; ++variant) {
        for (const Bytes* table : {&pmt, &vct, &mgt, &pat}) {
            for (size_t n = 1; n <= table->size(); ++n) {
                Bytes bytes = {0};
                bytes.insert(bytes.end(), table->begin(), table->begin() + n);
                // Index 0 is the pointer field, so the flip falls on one of the n section bytes, 1
                // to n.
                if (variant == 1)
                    bytes[1 + next() % n] ^= (BYTE)(1u << (next() % 8));
                GuardedBytes guarded(bytes);
                CProgramInfo info;
                // Program 1 on 0x100 has to exist, or ProcessPMT would stop with E_UNEXPECTED
                // before looking at the bytes.
                ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
                PacketInfo p;
                if (GuardedSectionPacket(guarded, table == &pmt ? 0x100 : 0x1FFB, &p) != 0)
                    continue;
                int r;
                if (table == &pmt)
                    r = info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 2);
                else if (table == &pat)
                    r = info.ProcessPAT(p.pPayload, 0, (int)p.payloadBits, p.sectionHeader.pSection);
                else
                    r = info.ProcessPSIP(p);
                EXPECT_TRUE(r == 0 || r == 1 || r == 2 || r == E_REBUILDNEEDED) << std::hex << r;
                // Only an unflipped, shortened table is sure not to be taken. The whole table, n
                // equal to its size, may give 0, and for flipped ones the set of results above is
                // the whole check.
                if (n < table->size() && variant == 0) {
                    EXPECT_NE(0, r) << "a cut table was taken, " << n << " bytes";
                }
            }
        }
    }
}

TEST_F(ProgramInfoTest, PmtOfAnUnknownProgramIsUnexpected)
{
    CProgramInfo info;
    std::vector<Bytes> packets = Packetize(0x100, PmtSection(1, 0x101, {{0x02, 0x101, {}}}));
    PacketInfo p;
    ASSERT_TRUE(ParseTablePacket(packets[0], &p));
    EXPECT_EQ(E_UNEXPECTED, info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 1));
    EXPECT_EQ(E_UNEXPECTED, info.ProcessPSM(p, p.pPayload, 0, (int)p.payloadBits));
}

// ---------------------------------------------------------------------------
// Program stream map.

namespace {

// Hands over a program stream map as one piece, without transport packets. Its PID is 0x100 plus
// the map's stream id 0xBC, the same scheme as the stream keys, where id 0xE0 becomes 0x1E0.
int FeedPSM(CProgramInfo& info, const Bytes& map)
{
    PacketInfo p = {};
    p.PID = 0x1BC;
    p.payload_unit_start_indicator = 1;
    return info.ProcessPSM(p, map.data(), 0, (int)map.size() * 8);
}

}  // namespace

TEST_F(ProgramInfoTest, ProgramStreamMapFillsTheAddedProgram)
{
    using packettest::MapEntry;
    using packettest::ProgramMap;
    CProgramInfo info;
    // A program stream has no PAT, so the program is entered by hand before its map. Adding the
    // same PID twice gives S_FALSE and, as the checks below show, leaves one usable record
    // numbered 1.
    EXPECT_EQ(S_OK, info.AddProgram(0x1BC));
    EXPECT_EQ(S_FALSE, info.AddProgram(0x1BC));
    EXPECT_FALSE(info.IsProgramMapKnown());
    const Bytes map = ProgramMap({{0x02, 0xE0}, {0x81, 0xBD, Registration("AC-3")}, {0x03, 0xC0}}, 0x11111111, 0,
                                 Registration("HDMV"));
    EXPECT_EQ(0, FeedPSM(info, map));
    EXPECT_TRUE(info.IsProgramMapKnown());
    PROGRAM_INFO* program = info.FindProgramByPID(0x1BC);
    ASSERT_NE(nullptr, program);
    EXPECT_EQ(1, program->program_number);
    EXPECT_EQ(6, program->program_info_length);
    ASSERT_EQ(3, program->nEntries);
    EXPECT_EQ(0x1E0, program->pEntries[0].key);
    EXPECT_EQ(0x1BD, program->pEntries[1].key);
    EXPECT_EQ(0, memcmp("AC-3", program->pEntries[1].registration, 4));
    EXPECT_EQ(0x1C0, program->pEntries[2].key);
    EXPECT_EQ(0x03, program->pEntries[2].stream_type);

    // Repeated, even with another CRC_32, or with bytes after its packet.
    EXPECT_EQ(1, FeedPSM(info, map));
    EXPECT_EQ(1, FeedPSM(info, ProgramMap({{0x02, 0xE0}, {0x81, 0xBD, Registration("AC-3")}, {0x03, 0xC0}}, 0x22222222,
                                          0, Registration("HDMV"))));
    // The map's own length field ends it, so a pack header that follows in the same buffer must
    // not count as a change.
    EXPECT_EQ(1, FeedPSM(info, packettest::Cat({map, packettest::Mpeg2Pack()})));
    // A stream that changes its type.
    EXPECT_EQ(E_REBUILDNEEDED,
              FeedPSM(info, ProgramMap({{0x1B, 0xE0}, {0x81, 0xBD, Registration("AC-3")}, {0x03, 0xC0}})));
    // Texts name the streams by their kinds.
    EXPECT_EQ(L"PID=0x1BC Streams=(MPEG2 Video, MPEG1 Audio, AC3 Audio)", Text(info, 0, 3));
}

TEST_F(ProgramInfoTest, DamagedProgramStreamMapLeavesTheProgramAsItWas)
{
    using packettest::ProgramMap;
    // The map has 12 leading bytes, entries of 4 + 6 and 4 bytes, and the CRC_32: 30 bytes.
    const Bytes good = ProgramMap({{0x02, 0xE0, Registration("ABCD")}, {0x03, 0xC0}});
    // Offsets: program_stream_info_length at 8, elementary_stream_map_length
    // at 10, the first entry at 12 (its info length at 14).
    struct Case
    {
        const char* name;
        int at;
        int value;
        size_t cut;  // 0: whole
    };
    const Case cases[] = {
        {"shorter than 80 bits", 0, 0, 9},
        {"program_stream_info_length beyond the map", 9, 0x40, 0},
        {"elementary_stream_map_length beyond the map", 11, 0x60, 0},
        {"elementary_stream_info_length beyond the map", 15, 0x60, 0},
        {"a descriptor longer than its loop", 17, 0x20, 0},
        {"no room for the CRC_32", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes map = good;
        // Offset 0 stands for no edit; no case changes the first byte.
        if (c.at)
            map[c.at] = (BYTE)c.value;
        if (c.cut)
            map.resize(c.cut);
        if (std::string(c.name) == "no room for the CRC_32") {
            // The length field is lowered along with the size, so the map looks whole: 28 bytes,
            // of which 12 + 14 are used and only 2 are left for the 4 bytes of the CRC_32.
            map.resize(map.size() - 2);
            map[5] = (BYTE)(map.size() - 6);
        }
        GuardedBytes guarded(map);
        CProgramInfo info;
        info.AddProgram(0x1BC);
        PacketInfo p = {};
        p.PID = 0x1BC;
        EXPECT_EQ(2, info.ProcessPSM(p, guarded.data(), 0, guarded.size() * 8));
        PROGRAM_INFO* program = info.FindProgramByPID(0x1BC);
        EXPECT_EQ(0, program->nEntries);
        EXPECT_FALSE(program->HasProgramData());
        // The good map is still taken afterwards.
        EXPECT_EQ(0, FeedPSM(info, good));
    }

    // Every cut of the map is refused.
    for (size_t n = 1; n < good.size(); ++n) {
        GuardedBytes guarded(good.data(), n);
        CProgramInfo info;
        info.AddProgram(0x1BC);
        PacketInfo p = {};
        p.PID = 0x1BC;
        EXPECT_EQ(2, info.ProcessPSM(p, guarded.data(), 0, guarded.size() * 8)) << n << " bytes";
        EXPECT_FALSE(info.IsProgramMapKnown());
    }
}

// ---------------------------------------------------------------------------
// Queries.

namespace {

// Four programs: three with maps, channels for the first three (service
// types 2, 1 and 3), the fourth without a map or channel.
void BuildGuide(CProgramInfo& info)
{
    // An ASSERT that fails here leaves only this function and not the calling test, which then
    // goes on with a partly filled guide.
    ASSERT_EQ(0, FeedPAT(info, PatSection({{0, 0x10}, {1, 0x100}, {2, 0x200}, {3, 0x300}, {4, 0x400}})));
    ASSERT_EQ(0, FeedPMT(info, 0x100, PmtSection(1, 0x101, {{0x02, 0x101, {}}, {0x03, 0x102, {}}}), 2));
    ASSERT_EQ(0,
              FeedPMT(info, 0x200, PmtSection(2, 0x201, {{0x81, 0x201, {}}, {0x81, 0x202, {}}, {0x06, 0x203, {}}}), 2));
    ASSERT_EQ(0,
              FeedPMT(info, 0x300, PmtSection(3, 0x301, {{0x1B, 0x301, {}}, {0x24, 0x302, {}}, {0x0F, 0x303, {}}}), 3));
    ASSERT_EQ(0, FeedPSIP(info, 0x1FFB,
                          VctSection(0xC8, {{L"ABC", 7, 1, 1, 2}, {L"KQED", 9, 0, 2, 1}, {L"XYZ", 4, 2, 3, 3}})));
}

}  // namespace

// Items 0 to 4 are the PID, the name, the number of streams with a kind, a summary, and the
// summary with the channel number. A program without a channel answers with its PID in place of
// the name.
TEST_F(ProgramInfoTest, ProgramTextsDescribeEachProgram)
{
    CProgramInfo info;
    BuildGuide(info);
    struct Case
    {
        int index;
        int what;
        HRESULT hr;
        const wchar_t* text;
    };
    // Some parts depend on the data: minor number 0 prints only the major one, two streams of one
    // kind become "x 2", and the channel with service type 3 shows no number. Index 4 is one past
    // the last program; only -1 is accepted below 0.
    const Case cases[] = {
        {0, 0, S_OK, L"0x100"},
        {0, 1, S_OK, L"ABC"},
        {0, 2, S_OK, L"2"},
        {0, 3, S_OK, L"Name='ABC' PID=0x100 Streams=(MPEG2 Video, MPEG1 Audio)"},
        {0, 4, S_OK, L"Name='ABC' PID=0x100 Streams=(MPEG2 Video, MPEG1 Audio) ChannelNumber=7.1"},
        {1, 4, S_OK, L"Name='KQED' PID=0x200 Streams=(AC3 Audio x 2, Other Stream) ChannelNumber=9"},
        {2, 4, S_OK, L"Name='XYZ' PID=0x300 Streams=(H264 Video, H265 Video, AAC Audio)"},
        {3, 1, S_OK, L"PID=0x400"},
        {3, 2, S_OK, L"0"},
        {3, 4, S_OK, L"PID=0x400"},
        {-1, 0, S_OK, L"0x100"},
        {4, 0, DISP_E_BADINDEX, L""},
        {-2, 0, DISP_E_BADINDEX, L""},
        {0, 5, E_INVALIDARG, L""},
        {0, -1, E_INVALIDARG, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " what " << c.what);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(std::wstring(c.text), Text(info, c.index, c.what, &hr));
        EXPECT_EQ(c.hr, hr);
    }
    EXPECT_EQ(E_POINTER, info.GetProgramText(0, 0, nullptr));

    struct ValueCase
    {
        int index;
        int what;
        HRESULT hr;
        int value;
    };
    // Item 2 of the second program tells two meanings apart: 2 is its number of streams with a
    // kind, while its service type is 1 and it has 3 entries. Item 1, the name, has no numeric
    // form.
    const ValueCase values[] = {
        {0, 0, S_OK, 0x100},      {1, 2, S_OK, 2},      {2, 2, S_OK, 3},
        {3, 0, S_OK, 0x400},      {-1, 0, S_OK, 0x100}, {4, 0, DISP_E_BADINDEX, -7},
        {0, 1, E_INVALIDARG, -7},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(testing::Message() << "value index " << c.index << " what " << c.what);
        // A value no query returns, to show that the result stays untouched when the call fails.
        int value = -7;
        EXPECT_EQ(c.hr, info.GetProgramValue(c.index, c.what, &value));
        EXPECT_EQ(c.value, value);
    }
    EXPECT_EQ(E_POINTER, info.GetProgramValue(0, 0, nullptr));

    // The selected program answers for index -1, the last one when the
    // selection lies beyond the list.
    info.SelectProgram(9);
    EXPECT_EQ(L"0x400", Text(info, -1, 0));
}

TEST_F(ProgramInfoTest, ChannelNamesComeOutWhateverTheirCharacters)
{
    CProgramInfo info;
    ASSERT_EQ(0, FeedPAT(info, PatSection({{1, 0x100}})));
    // Mixes characters below 0x80, between 0x80 and 0xFF and above it, so a detour through single
    // bytes would lose or change some of them.
    const std::wstring name = {0x00E9, L't', 0x4E2D, 0x6587, 0x00DF};
    ASSERT_EQ(0, FeedPSIP(info, 0x1FFB, VctSection(0xC8, {{name, 5, 0, 1, 1}})));
    EXPECT_EQ(name, Text(info, 0, 1));
    EXPECT_EQ(L"Name='" + name + L"' PID=0x100 ChannelNumber=5", Text(info, 0, 4));
}

// SelectProgram returns true when the program in effect stays the same and false when it changes.
// An index beyond the list means the last program, so different indexes can stand for the same
// one.
TEST_F(ProgramInfoTest, SelectionFollowsTheProgramList)
{
    CProgramInfo info;
    int value = 0;
    // With no programs there is nothing to select: these two calls give E_POINTER, while
    // GetProgramValue treats -1 as a bad index.
    EXPECT_EQ(E_POINTER, info.GetSelectedProgramPID(&value));
    const ESEntry* entries = nullptr;
    int count = 0;
    EXPECT_EQ(E_POINTER, info.GetSelectedProgramStreams(&entries, &count));
    EXPECT_FALSE(info.IsProgramPID(0x100));
    EXPECT_EQ(DISP_E_BADINDEX, info.GetProgramValue(-1, 0, &value));

    BuildGuide(info);
    EXPECT_EQ(S_OK, info.GetSelectedProgramPID(&value));
    EXPECT_EQ(0x100, value);
    EXPECT_TRUE(info.IsProgramPID(0x100));
    EXPECT_TRUE(info.IsProgramPID(0x400));  // a program of a list of several
    EXPECT_FALSE(info.IsProgramPID(0x101));
    EXPECT_TRUE(info.IsProgramMapKnown());

    EXPECT_TRUE(info.SelectProgram(0));  // already selected
    EXPECT_FALSE(info.SelectProgram(2));
    EXPECT_EQ(0x300, info.GetSelectedPMTPID());
    EXPECT_EQ(S_OK, info.GetSelectedProgramIndex(&value));
    EXPECT_EQ(2, value);
    EXPECT_EQ(S_OK, info.GetSelectedProgramStreams(&entries, &count));
    EXPECT_EQ(3, count);
    EXPECT_EQ(0x301, entries[0].key);
    // From index 2 to 7 the program in effect goes from 0x300 to 0x400, so this is a change; going
    // on to 8 is not.
    EXPECT_FALSE(info.SelectProgram(7));  // beyond: the last program
    EXPECT_EQ(0x400, info.GetSelectedPMTPID());
    EXPECT_FALSE(info.IsProgramMapKnown());  // its map never came
    EXPECT_TRUE(info.SelectProgram(8));      // still the last program
    EXPECT_TRUE(info.SelectProgram(-1));     // refused
    EXPECT_EQ(S_OK, info.GetSelectedProgramIndex(&value));
    // The index comes back as it was requested, not limited to the list of four, and the refused
    // -1 has not replaced it.
    EXPECT_EQ(8, value);

    info.Reset();
    EXPECT_EQ(S_OK, info.GetProgramCount(&value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(0, info.GetSelectedPMTPID());
    EXPECT_EQ(0, info.GetNetworkPID());
    EXPECT_FALSE(info.IsProgramPID(0x100));
    // The PAT is taken again after a reset.
    EXPECT_EQ(0, FeedPAT(info, PatSection({{0, 0x10}, {1, 0x100}})));
    EXPECT_EQ(0x100, info.GetSelectedPMTPID());  // one program: the last one
}

// ---------------------------------------------------------------------------
// Real transport streams from ffmpeg against ffprobe's programs.

namespace {

struct ProbeStream
{
    int pid = 0;
    // A stream type when below 0x100, otherwise the four characters of a registration descriptor,
    // the first one in the lowest byte.
    DWORD codecTag = 0;
};

struct ProbeProgram
{
    int programNum = 0;
    int pmtPid = 0;
    int pcrPid = 0;
    int nbStreams = 0;
    std::vector<ProbeStream> streams;
};

// NAME.programs.txt: ffprobe's flat "programs.program.N.key=value" lines.
bool ReadProbePrograms(const std::string& name, std::vector<ProbeProgram>* programs)
{
    std::vector<BYTE> bytes;
    if (!fixtures::Read(name + ".programs.txt", &bytes))
        return false;
    std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned p = 0, s = 0;
        char key[64] = {}, value[64] = {};
        // Stream lines must be tried first: the program pattern also matches them, with
        // "streams.stream.0.id" as the key, and would swallow them.
        if (sscanf(line.c_str(), "programs.program.%u.streams.stream.%u.%63[^=]=%63s", &p, &s, key, value) == 4) {
            // The indexes in the line decide the place, so the lists grow as needed and lines may
            // come in any order; entries not filled yet keep their zeros.
            if (programs->size() <= p)
                programs->resize(p + 1);
            auto& streams = (*programs)[p].streams;
            if (streams.size() <= s)
                streams.resize(s + 1);
            std::string v = value;
            // Takes off the quotes at both ends. strtol and strtoul with base 16 then accept the
            // text with or without a leading 0x.
            if (!v.empty() && v.front() == '"')
                v = v.substr(1, v.size() - 2);
            if (std::string(key) == "id")
                streams[s].pid = (int)strtol(v.c_str(), nullptr, 16);
            else if (std::string(key) == "codec_tag")
                streams[s].codecTag = (DWORD)strtoul(v.c_str(), nullptr, 16);
        } else if (sscanf(line.c_str(), "programs.program.%u.%63[^=]=%63s", &p, key, value) == 3) {
            // Keys that are not among the four below, such as tags, also land here; they make sure
            // the program exists but change none of its fields.
            if (programs->size() <= p)
                programs->resize(p + 1);
            ProbeProgram& pr = (*programs)[p];
            int v = atoi(value);
            std::string k = key;
            if (k == "program_num")
                pr.programNum = v;
            else if (k == "pmt_pid")
                pr.pmtPid = v;
            else if (k == "pcr_pid")
                pr.pcrPid = v;
            else if (k == "nb_streams")
                pr.nbStreams = v;
        }
    }
    return !programs->empty();
}

}  // namespace

// The parameter is the name of a transport stream; its expected programs are read from the same
// name with .programs.txt added.
class ProgramInfoFixture : public ::testing::TestWithParam<const char*>
{};

TEST_P(ProgramInfoFixture, ProgramsAndStreamsMatchFfprobe)
{
    const std::string name = GetParam();
    std::vector<BYTE> bytes;
    ASSERT_TRUE(fixtures::Read(name, &bytes));
    std::vector<ProbeProgram> expected;
    ASSERT_TRUE(ReadProbePrograms(name, &expected));

    CProgramInfo info;
    std::map<int, int> taken;  // map PID -> maps taken
    int pats = 0;
    // Steps through whole 188-byte packets; a shorter rest at the end is left out.
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        ASSERT_EQ(0x47, bytes[at]);
        PacketInfo p;
        ASSERT_TRUE(ParseTablePacket(bytes.data() + at, 188, &p));
        if (p.PID == 0) {
            // Only packets that start a section are passed on, because ProcessPAT needs the
            // section start from the parsed header.
            if (!p.payload_unit_start_indicator)
                continue;
            int r = info.ProcessPAT(p.pPayload, 0, (int)p.payloadBits, p.sectionHeader.pSection);
            ASSERT_TRUE(r == 0 || r == 1) << r;
            pats += r == 0;
        } else if (PROGRAM_INFO* program = info.FindProgramByPID((int)p.PID)) {
            int expectedStreams = 0;
            for (const ProbeProgram& e : expected)
                if (e.pmtPid == program->PID)
                    expectedStreams = e.nbStreams;
            // The caller supplies the expected number of streams, here ffprobe's count for the
            // program with this map PID, or 0 if it lists none.
            int r = info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, expectedStreams);
            ASSERT_TRUE(r == 0 || r == 1) << std::hex << r;
            taken[(int)p.PID] += r == 0;
        }
    }
    // One PAT is taken and its repetitions give 1; a second 0 would mean that the list was rebuilt
    // within the stream.
    EXPECT_EQ(1, pats);

    int count = 0;
    ASSERT_EQ(S_OK, info.GetProgramCount(&count));
    ASSERT_EQ((int)expected.size(), count);
    // Compares by position, so the programs must also stand in the order in which ffprobe lists
    // them.
    for (int i = 0; i < count; ++i) {
        const ProbeProgram& e = expected[i];
        SCOPED_TRACE(testing::Message() << "program " << e.programNum);
        PROGRAM_INFO* program = info.Programs().GetAt(i);
        ASSERT_NE(nullptr, program);
        EXPECT_EQ(e.programNum, program->program_number);
        EXPECT_EQ(e.pmtPid, program->PID);
        EXPECT_EQ(e.pcrPid, program->PCR_PID);
        EXPECT_EQ(1, taken[e.pmtPid]) << "the map is taken once, its repetitions are nothing new";
        EXPECT_EQ(e.nbStreams, program->nStreamCount);
        ASSERT_EQ((LONG)e.streams.size(), program->nEntries);
        for (const ProbeStream& s : e.streams) {
            ESEntry* entry = info.FindStreamEntry(program, s.pid);
            ASSERT_NE(nullptr, entry) << std::hex << s.pid;
            if (s.codecTag < 0x100) {
                EXPECT_EQ((LONG)s.codecTag, entry->stream_type);
            } else {
                // ffprobe names the stream by its registration descriptor.
                ASSERT_EQ(4, entry->registrationLength);
                // Comparing the number's bytes with the characters works on a little-endian
                // machine, where the lowest byte comes first in memory.
                EXPECT_EQ(0, memcmp(&s.codecTag, entry->registration, 4));
            }
        }
        int value = 0;
        EXPECT_EQ(S_OK, info.GetProgramValue(i, 0, &value));
        EXPECT_EQ(e.pmtPid, value);
    }
    EXPECT_TRUE(info.IsProgramMapKnown());
    int pid = 0;
    EXPECT_EQ(S_OK, info.GetSelectedProgramPID(&pid));
    // Nothing was selected in this test, so the first program is in effect.
    EXPECT_EQ(expected[0].pmtPid, pid);
}

INSTANTIATE_TEST_SUITE_P(TransportStreams, ProgramInfoFixture, ::testing::Values("ts_188.ts", "ts_programs.ts"));

// Carries real maps through to the finished texts. No channel table is fed, so the summaries have
// neither a name nor a channel number, even with item 4.
TEST(ProgramInfoFixtureText, TwoProgramsAreSummarised)
{
    std::vector<BYTE> bytes;
    ASSERT_TRUE(fixtures::Read("ts_programs.ts", &bytes));
    CProgramInfo info;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        PacketInfo p;
        ASSERT_TRUE(ParseTablePacket(bytes.data() + at, 188, &p));
        if (p.PID == 0 && p.payload_unit_start_indicator)
            info.ProcessPAT(p.pPayload, 0, (int)p.payloadBits, p.sectionHeader.pSection);
        else if (p.PID != 0 && info.FindProgramByPID((int)p.PID))
            info.ProcessPMT(p, p.pPayload, 0, (int)p.payloadBits, 2);
    }
    EXPECT_EQ(L"PID=0x1000 Streams=(MPEG2 Video, MPEG1 Audio)", Text(info, 0, 4));
    EXPECT_EQ(L"PID=0x1001 Streams=(H264 Video, AC3 Audio)", Text(info, 1, 4));
}
