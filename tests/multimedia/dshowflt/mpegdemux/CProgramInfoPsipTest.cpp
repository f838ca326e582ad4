// CProgramInfo's ATSC PSIP tables: the master guide table and the virtual
// channel tables, in one or several sections.
#include "CProgramInfo.h"
#include "ProgramInfoFeeds.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

using namespace programtest;

// FeedPSIP's result carries much of the checking in these tests: 0 when a section completes a new
// table, 1 when nothing new is complete yet or the data is a repeat or unread, 2 when the section
// is refused.
TEST_F(ProgramInfoTest, MasterGuideTableAddsThePIDsOfItsTables)
{
    CProgramInfo info;
    // The base PID has an entry before any packet arrives, since the guide table that names the
    // other PIDs comes in on it. Its type stays -1 until then.
    ASSERT_NE(nullptr, info.FindPSIPItem(0x1FFB));
    EXPECT_EQ(-1, info.FindPSIPItem(0x1FFB)->tableType);
    CallbackLog log;
    info.SetTableCallback(RecordTable, &log);
    const Bytes mgt = MgtSection({{0x0000, 0x1FFB, {}}, {0x0100, 0x1D00, Registration("EIT0")}, {0x0200, 0x1E00, {}}});
    EXPECT_EQ(0, FeedPSIP(info, 0x1FFB, mgt));
    EXPECT_EQ(std::vector<int>{0xC7}, log.tables);
    // The guide lists three PIDs, but 0x1FFB was already there, so only 0x1D00 and 0x1E00 are
    // added. A count of 4 would mean the base PID was entered twice.
    EXPECT_EQ(3, info.PSIPItems().GetCount());
    ASSERT_NE(nullptr, info.FindPSIPItem(0x1D00));
    EXPECT_EQ(0x0100, info.FindPSIPItem(0x1D00)->tableType);
    EXPECT_EQ(0x0200, info.FindPSIPItem(0x1E00)->tableType);
    PSIP_TABLE* table = info.FindPSIPTable(0xC7);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(0, table->protocol_version);
    // The 13 bytes left out of the body are the 8-byte long section header, the protocol_version
    // byte, which has its own field, and the 4-byte CRC_32.
    EXPECT_EQ((int)mgt.size() - 13, table->body.m_nUsed);

    // The same table again is nothing new; a damaged one is refused.
    EXPECT_EQ(1, FeedPSIP(info, 0x1FFB, mgt));
    Bytes bad = mgt;
    // One bit flips behind the header and the CRC_32 is left as it was, so the checksum no longer
    // matches.
    bad[12] ^= 0x10;
    EXPECT_EQ(2, FeedPSIP(info, 0x1FFB, bad));
    EXPECT_EQ(std::vector<int>{0xC7}, log.tables);
    // Another PSIP table (an event information table) is not read.
    EXPECT_EQ(1, FeedPSIP(info, 0x1D00, LongSection(0xCB, 1, Bytes(20, 0x11))));
    EXPECT_EQ(nullptr, info.FindPSIPTable(0xCB));
}

TEST_F(ProgramInfoTest, VirtualChannelTableNamesTheChannels)
{
    CProgramInfo info;
    CallbackLog log;
    info.SetTableCallback(RecordTable, &log);
    // The first channel's values run name, major, minor, program number, service type, source id,
    // carrier frequency, modulation and descriptors, as the checks below read them back.
    const Bytes tvct =
        VctSection(0xC8, {{L"ABC", 7, 1, 1, 2, 0x21, 57000000, 4, Registration("CHAN")}, {L"KQEDHD1", 9, 0, 2, 1}});
    EXPECT_EQ(0, FeedPSIP(info, 0x1FFB, tvct));
    EXPECT_EQ(std::vector<int>{0xC8}, log.tables);
    EXPECT_EQ(2, info.Channels().GetCount());
    VCT_INFO* abc = info.FindVCTInfo(1);
    ASSERT_NE(nullptr, abc);
    EXPECT_EQ(0, abc->cable);
    EXPECT_EQ(std::wstring(L"ABC"), std::wstring(abc->short_name));
    EXPECT_EQ(7, abc->major_channel_number);
    EXPECT_EQ(1, abc->minor_channel_number);
    EXPECT_EQ(4, abc->modulation_mode);
    EXPECT_EQ(57000000u, abc->carrier_frequency);
    EXPECT_EQ(2, abc->service_type);
    EXPECT_EQ(0x21, abc->source_id);
    EXPECT_EQ(Registration("CHAN"),
              Bytes(abc->descriptors.m_pData, abc->descriptors.m_pData + abc->descriptors.m_nUsed));
    VCT_INFO* kqed = info.FindVCTInfo(2);
    ASSERT_NE(nullptr, kqed);
    EXPECT_EQ(std::wstring(L"KQEDHD1"), std::wstring(kqed->short_name));
    // Seven characters fill the whole name field of the section, which has no terminator of its
    // own, so the stored array needs an eighth element for the zero.
    EXPECT_EQ(0, kqed->short_name[7]);

    EXPECT_EQ(1, FeedPSIP(info, 0x1FFB, tvct));
    // A cable table adds its channels beside the terrestrial ones.
    EXPECT_EQ(0, FeedPSIP(info, 0x1FFB, VctSection(0xC9, {{L"CAB", 50, 3, 5, 2}})));
    EXPECT_EQ((std::vector<int>{0xC8, 0xC9}), log.tables);
    EXPECT_EQ(3, info.Channels().GetCount());
    ASSERT_NE(nullptr, info.FindVCTInfo(5));
    EXPECT_EQ(1, info.FindVCTInfo(5)->cable);
    ASSERT_NE(nullptr, info.FindVCTInfo(1));
    EXPECT_EQ(0, info.FindVCTInfo(1)->cable);
}

TEST_F(ProgramInfoTest, ChannelTablesInSectionsKeepTheirOwnChannels)
{
    // The last three arguments are version, section number and last section number. t0 is section
    // 0 of 0..1, so alone it completes nothing.
    const Bytes t0 = VctSection(0xC8, {{L"ABC", 7, 1, 1, 2}, {L"DEF", 8, 1, 2, 2}}, 0, 0, 0, 0, 1);
    const Bytes t1 = VctSection(0xC8, {{L"GHI", 9, 1, 3, 2}}, 0, 0, 0, 1, 1);
    // The cable table lists program 1 as well, under its own name.
    const Bytes c0 = VctSection(0xC9, {{L"CAB", 50, 3, 1, 2}, {L"CBL", 51, 0, 9, 1}});
    struct Feed
    {
        const Bytes* section;
        int result;
    };
    // Whichever terrestrial section comes second returns 0. The cable table has a single section
    // and returns 0 at once, even between the two terrestrial halves.
    const struct
    {
        const char* name;
        std::vector<Feed> feeds;
    } cases[] = {
        {"terrestrial in order, then cable", {{&t0, 1}, {&t1, 0}, {&c0, 0}}},
        {"terrestrial backwards around the cable", {{&t1, 1}, {&c0, 0}, {&t0, 0}}},
        {"cable first", {{&c0, 0}, {&t0, 1}, {&t1, 0}}},
    };
    // FindVCTInfo takes only a program number, and program 1 is in both tables here, so the lookup
    // must match the cable flag too.
    auto channel = [](CProgramInfo& info, int programNumber, int cable) -> std::wstring {
        for (int i = 0; i < info.Channels().GetCount(); ++i) {
            VCT_INFO* c = info.Channels().GetAt(i);
            if (c->program_number == programNumber && c->cable == cable)
                return c->short_name;
        }
        return L"<none>";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CProgramInfo info;
        CallbackLog log;
        info.SetTableCallback(RecordTable, &log);
        for (const Feed& feed : c.feeds)
            EXPECT_EQ(feed.result, FeedPSIP(info, 0x1FFB, *feed.section));
        // Three terrestrial channels from two sections plus two cable ones. Clearing the list at
        // each section, or matching by program number alone, would lose some.
        EXPECT_EQ(5, info.Channels().GetCount());
        EXPECT_EQ(L"ABC", channel(info, 1, 0));
        EXPECT_EQ(L"DEF", channel(info, 2, 0));
        EXPECT_EQ(L"GHI", channel(info, 3, 0));
        EXPECT_EQ(L"CAB", channel(info, 1, 1));
        EXPECT_EQ(L"CBL", channel(info, 9, 1));
        // The callback order follows the order of completion, 0xC9 first in two of the cases, so a
        // sorted copy is compared.
        std::vector<int> tables = log.tables;
        std::sort(tables.begin(), tables.end());
        EXPECT_EQ((std::vector<int>{0xC8, 0xC9}), tables) << "each table called back once";

        // Repetitions change nothing and call nobody.
        for (const Bytes* section : {&t0, &t1, &c0})
            EXPECT_EQ(1, FeedPSIP(info, 0x1FFB, *section));
        EXPECT_EQ(2u, log.tables.size());

        // A new terrestrial version replaces the terrestrial channels only.
        EXPECT_EQ(0, FeedPSIP(info, 0x1FFB, VctSection(0xC8, {{L"XYZ", 4, 2, 4, 2}}, 0, 0, 1)));
        // The three old terrestrial channels give way to XYZ, and the two cable channels stay: 1 +
        // 2 = 3.
        EXPECT_EQ(3, info.Channels().GetCount());
        EXPECT_EQ(L"XYZ", channel(info, 4, 0));
        EXPECT_EQ(L"<none>", channel(info, 1, 0));
        EXPECT_EQ(L"CAB", channel(info, 1, 1));
        EXPECT_EQ(L"CBL", channel(info, 9, 1));
    }
}

TEST_F(ProgramInfoTest, BadVirtualChannelTablesKeepTheChannels)
{
    // Each section is fed to a fresh object that already holds ABC as program 1, so a table that
    // is dropped halfway must not have touched the list.
    struct Case
    {
        const char* name;
        Bytes section;
        int result;
    };
    const Case cases[] = {
        {"channel descriptors longer than the table", VctSection(0xC8, {{L"NEW", 2, 0, 9, 2, 1, 0, 4, {1, 2}}}, 40), 1},
        {"additional descriptors longer than the table", VctSection(0xC8, {{L"NEW", 2, 0, 9, 2}}, 0, 0) /* patched */,
         2},
        {"a channel cut short", LongSection(0xC8, 1, Bytes{0, 1, 0, 'N', 0, 'E'}), 2},
        {"no channel count", LongSection(0xC8, 1, Bytes{0}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProgramInfo info;
        ASSERT_EQ(0, FeedPSIP(info, 0x1FFB, VctSection(0xC8, {{L"ABC", 7, 1, 1, 2}})));
        Bytes section = c.section;
        // The size test picks out the full table. The two short LongSection cases also expect 2
        // but end before any such length field, so they go in unpatched.
        if (c.result == 2 && section.size() > 40) {
            // additional_descriptors_length (the two bytes before the CRC_32) beyond the table.
            section[section.size() - 6] = 0xFC | 0x03;
            section[section.size() - 5] = 0xFF;
            // With a fresh CRC_32 the section passes the checksum, so it is the length of 1023
            // that gets it refused.
            Recrc(section);
        }
        EXPECT_EQ(c.result, FeedPSIP(info, 0x1FFB, section));
        // A count of 1 also shows that program 9 from the bad table was not added.
        ASSERT_EQ(1, info.Channels().GetCount());
        EXPECT_NE(nullptr, info.FindVCTInfo(1));
    }
}

TEST_F(ProgramInfoTest, VirtualChannelTableSpanningPacketsIsAssembled)
{
    CProgramInfo info;
    std::vector<VctChannel> channels;
    for (int i = 0; i < 12; ++i)
        channels.push_back({L"CH", 10 + i, i, 100 + i, 2});
    const Bytes tvct = VctSection(0xC8, channels);
    // Three packets are needed only if the section exceeds the 368 payload bytes of two.
    ASSERT_GT(tvct.size(), 2u * 184u);
    std::vector<int> results;
    EXPECT_EQ(0, FeedPSIP(info, 0x1FFB, tvct, &results));
    // One result per packet: the first two only gather data, and the third completes the section.
    EXPECT_EQ((std::vector<int>{1, 1, 0}), results);
    EXPECT_EQ(12, info.Channels().GetCount());
    // The last channel, i = 11, has program number 100 + 11 and major number 10 + 11 = 21. Its
    // fields lie at the end of the section, so they are right only if the pieces were joined in
    // order.
    ASSERT_NE(nullptr, info.FindVCTInfo(111));
    EXPECT_EQ(21, info.FindVCTInfo(111)->major_channel_number);
}

// UpdateVCTInfo swaps its argument with the stored entry instead of copying, so the caller's
// object changes with each call.
TEST_F(ProgramInfoTest, UpdateVCTInfoExchangesAChannelOfTheSameProgram)
{
    CProgramInfo info;
    VCT_INFO first;
    first.program_number = 3;
    first.major_channel_number = 4;
    ASSERT_EQ(S_OK, first.descriptors.Set((const BYTE*)"abc", 3));
    VCT_INFO* stored = info.UpdateVCTInfo(first);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(3, stored->descriptors.m_nUsed);
    EXPECT_EQ(0, first.descriptors.m_nUsed);  // moved into the list

    VCT_INFO second;
    second.program_number = 3;
    second.major_channel_number = 5;
    VCT_INFO* again = info.UpdateVCTInfo(second);
    // The entry is refilled in place, so a pointer obtained earlier stays valid but now shows the
    // new values.
    EXPECT_EQ(stored, again);
    EXPECT_EQ(1, info.Channels().GetCount());
    EXPECT_EQ(5, again->major_channel_number);
    EXPECT_EQ(0, again->descriptors.m_nUsed);
    EXPECT_EQ(4, second.major_channel_number);  // the old fields came back
    // The three descriptor bytes set through first went into the list and come out in second,
    // which now owns them.
    EXPECT_EQ(3, second.descriptors.m_nUsed);
}
