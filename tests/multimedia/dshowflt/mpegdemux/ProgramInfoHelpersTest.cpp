/*
 * Checks how stream types become kinds and summaries, how a program's entries are compared with a
 * map and merged, how sections are put together from transport packets, and how an array of
 * records with owned buffers keeps them alive. The entry tests build their records by hand and
 * pass them as pointer and count. The section test sends built packets through ParseTablePacket
 * and then AssembleSection, whose header and buffer carry the state from one packet to the next
 * and so must stay the same for a whole section.
 */
#include "CBufferStructArray.h"
#include "CParseDescriptors.h"
#include "LockedTraceCapture.h"
#include "ProgramInfoHelpers.h"
#include "ProgramInfoRecords.h"
#include "ProgramInfoTestSupport.h"
#include "StreamKindMapping.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

using namespace programtest;

namespace {

// The trace capture lets a test count the lines a helper logs.
class ProgramInfoHelpers : public LockedTraceCapture
{};

// Entries of the given stream types, keyed 0x100, 0x101 ...; key 0 where
// the type is negative (its absolute value is the type).
std::vector<ESEntry> Entries(std::initializer_list<int> types)
{
    std::vector<ESEntry> entries;
    LONG key = 0x100;
    for (int t : types) {
        ESEntry e = {};
        // A negative type does not use up a key: {-0x02, 0x03} gives the keys 0 and 0x100.
        e.key = t < 0 ? 0 : key++;
        e.stream_type = t < 0 ? -t : t;
        entries.push_back(e);
    }
    return entries;
}

// The buffer already holds a prefix, which shows that GetStreamsText appends to it, and leaves it
// as it was when there is nothing to list.
std::string Summary(const std::vector<ESEntry>& entries, HRESULT* hr)
{
    CBuffer text;
    text.SetFormatted("PID=0x100");
    *hr = GetStreamsText(text, entries.data(), (int)entries.size());
    return std::string((const char*)text.m_pData);
}

}  // namespace

TEST_F(ProgramInfoHelpers, StreamTypesMapToKinds)
{
    const struct
    {
        int streamType;
        int kind;
    } cases[] = {
        {0x01, VIDEO_MPEG1},         {0x02, VIDEO_MPEG2},
        {0x03, AUDIO_MPEG1},         {0x0F, AUDIO_AAC},
        {0x1B, VIDEO_H264},          {0x24, VIDEO_H265},
        {0x81, AUDIO_AC3_NO_HEADER}, {0x86, PRIVATE_USER},
        {0x06, MPEG_STREAM_UNKNOWN}, {0x13, MPEG4_STREAM_SECTIONS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind, StreamTypeFromPMT(c.streamType)) << std::hex << c.streamType;
    // Over the ten calls above the line is logged once.
    EXPECT_EQ(1, Count("Private6 - DTS?"));

    // Known: keyed entries of a kind the demultiplexer plays.
    std::vector<ESEntry> entries = Entries({0x02, 0x81, 0x06, 0x86, 0x13, 0x12, -0x1B});
    // The last entry has an H264 type but key 0, so it does not count.
    EXPECT_EQ(3, CountKnownStreams(entries.data(), (int)entries.size()));
    // A null array gives 0 whatever the count says.
    EXPECT_EQ(0, CountKnownStreams(nullptr, 3));
}

TEST_F(ProgramInfoHelpers, StreamSummariesNameKindsInOrder)
{
    struct Case
    {
        std::vector<ESEntry> entries;
        HRESULT hr;
        const char* text;
    };
    // The order comes from the kinds, not from the entries: 0x03 before 0x02 still lists the video
    // first. Entries are added up by kind and not by the name printed, so 0x03 and 0x04 become
    // "MPEG1 Audio x 2", while 0x02 and 0x1A give "MPEG2 Video" twice.
    const Case cases[] = {
        {Entries({0x81, 0x81, 0x06}), S_OK, "PID=0x100 Streams=(AC3 Audio x 2, Other Stream)"},
        {Entries({0x03, 0x02}), S_OK, "PID=0x100 Streams=(MPEG2 Video, MPEG1 Audio)"},
        {Entries({0x10, 0x01, 0x24, 0x1B}), S_OK,
         "PID=0x100 Streams=(H264 Video, H265 Video, MPEG1 Video, MPEG4 Video)"},
        {Entries({0x02, 0x1A}), S_OK, "PID=0x100 Streams=(MPEG2 Video, MPEG2 Video)"},
        {Entries({0x04, 0x03, 0x11, 0x0F}), S_OK, "PID=0x100 Streams=(MPEG1 Audio x 2, AAC Audio x 2)"},
        // Private streams are summed up as one kind.
        {Entries({0x80, 0x86}), S_OK, "PID=0x100 Streams=(Private Stream x 2)"},
        {Entries({0x12}), S_OK, "PID=0x100 Streams=(MPEG4 Stream)"},
        {Entries({0x13}), S_OK, "PID=0x100 Streams=(Other Stream)"},
        {Entries({0x13, 0x06, 0x05}), S_OK, "PID=0x100 Streams=(Other Stream x 3)"},
        // Entries without a key are not streams of the program.
        {Entries({-0x02, 0x03}), S_OK, "PID=0x100 Streams=(MPEG1 Audio)"},
        {Entries({-0x02}), 1, "PID=0x100"},
        {{}, 1, "PID=0x100"},
    };
    for (const Case& c : cases) {
        // E_FAIL is not an expected result in any case, so the second check passes only if the
        // call in the first one has set hr.
        HRESULT hr = E_FAIL;
        EXPECT_EQ(std::string(c.text), Summary(c.entries, &hr));
        EXPECT_EQ(c.hr, hr) << c.text;
    }
}

TEST_F(ProgramInfoHelpers, CheckStreamEntryComparesPIDTypeAndKind)
{
    PROGRAM_INFO program;
    std::vector<ESEntry> entries = Entries({0x02, 0x81});
    program.pEntries = (ESEntry*)malloc(sizeof(ESEntry) * 2);
    // A bytewise copy is enough because Entries sets only the key and the type; the other fields
    // are zero, so the two copies share no owned memory.
    memcpy(program.pEntries, entries.data(), sizeof(ESEntry) * 2);
    program.nEntries = 2;
    // The count goes up only for a real match. Type 0x06 returns 0 as well but leaves it at 0, so
    // a caller can tell a skipped stream from a found one.
    const struct
    {
        int streamType;
        int pid;
        int result;
        int counted;
    } cases[] = {
        {0x02, 0x100, 0, 1}, {0x81, 0x101, 0, 1}, {0x1B, 0x100, 1, 0},
        {0x02, 0x105, 1, 0}, {0x06, 0x105, 0, 0},  // no kind: nothing to check
        {0x01, 0x100, 1, 0},
    };
    for (const auto& c : cases) {
        int count = 0;
        EXPECT_EQ(c.result, CheckStreamEntry(program, c.streamType, c.pid, count)) << std::hex << c.streamType;
        EXPECT_EQ(c.counted, count);
    }

    // A map's loop against the program: the same streams (and one without a
    // kind) match; a lost or changed stream does not.
    struct MapCase
    {
        std::vector<EsSpec> streams;
        int result;
    };
    // The order of the streams does not matter, as the second map shows. The third has only one of
    // the program's two streams and gives 1. In the last, the descriptor claims 9 bytes where its
    // loop holds 1 after the length, which gives 2 for malformed data instead of 1 for a
    // difference.
    const MapCase maps[] = {
        {{{0x02, 0x100, {}}, {0x81, 0x101, Registration("AC-3")}}, 0},
        {{{0x81, 0x101, {}}, {0x06, 0x120, {}}, {0x02, 0x100, {}}}, 0},
        {{{0x02, 0x100, {}}}, 1},
        {{{0x02, 0x100, {}}, {0x03, 0x101, {}}}, 1},
        {{{0x02, 0x100, {}}, {0x81, 0x101, {0x05, 0x09, 'A'}}}, 2},  // a descriptor longer than its loop
    };
    for (const MapCase& m : maps) {
        // The bit count covers the loop and four bytes after it, as it does behind a section
        // header: one stream without descriptors makes 5 + 4 = 9 bytes, or 72 bits.
        Bytes loop = PmtLoop(m.streams);
        Put32(loop, 0);  // the CRC_32 is not looked at
        EXPECT_EQ(m.result, CheckProgramMapStreams(program, loop.data(), (int)loop.size() * 8, PROGRAM_MAP_PMT));
    }
}

TEST_F(ProgramInfoHelpers, MergeStreamEntriesJoinsEntriesOfOneES_ID)
{
    CParseDescriptors parser;
    ESEntry* video = parser.FindOrAddESEntry(0x101, 0x12);
    video->ES_ID = 7;
    ESEntry* od = parser.FindOrAddESEntry(0x102, 0x13);
    od->ES_ID = 0;
    // Key 0 stands for an entry without a PID. It shares ES_ID 7 with the video entry, so its
    // decoder data should end up there and three entries become two.
    ESEntry* fromList = parser.FindOrAddESEntry(0, 0);
    fromList->ES_ID = 7;
    fromList->objectTypeIndication = 0x20;
    fromList->streamType = 4;
    fromList->pDecoderSpecificInfo = (BYTE*)malloc(3);
    memcpy(fromList->pDecoderSpecificInfo, "dsi", 3);
    fromList->decoderSpecificInfoLength = 3;
    fromList->pSLConfig = (SLConfigRecord*)calloc(1, sizeof(SLConfigRecord));
    fromList->pSLConfig->timeStampLength = 33;

    PROGRAM_INFO program;
    program.pEntries = (ESEntry*)calloc(1, sizeof(ESEntry));  // the old entries are freed
    program.nEntries = 1;
    ASSERT_EQ(S_OK, MergeStreamEntries(program, parser));
    // The parser is left empty: the entries and the memory they point to now belong to the program
    // alone.
    EXPECT_EQ(0, parser.GetEntryCount());
    ASSERT_EQ(2, program.nEntries);
    const ESEntry& merged = program.pEntries[0];
    EXPECT_EQ(0x101, merged.key);
    EXPECT_EQ(0x20, merged.objectTypeIndication);
    EXPECT_EQ(4, merged.streamType);
    ASSERT_EQ(3, merged.decoderSpecificInfoLength);
    EXPECT_EQ(0, memcmp("dsi", merged.pDecoderSpecificInfo, 3));
    ASSERT_NE(nullptr, merged.pSLConfig);
    EXPECT_EQ(33u, merged.pSLConfig->timeStampLength);
    EXPECT_EQ(0x102, program.pEntries[1].key);
}

TEST_F(ProgramInfoHelpers, SectionsAreAssembledAcrossPackets)
{
    // Sections of 100, 300 and 500 bytes in one, two and three packets.
    for (int size : {100, 300, 500}) {
        SCOPED_TRACE(size);
        // The header takes 8 bytes and the CRC_32 4, so the finished section has exactly the size
        // asked for. The first packet carries 183 bytes of it and later ones up to 184: 500 = 183
        // + 184 + 133.
        Bytes body(size - 12, 0);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = (BYTE)(i * 7);
        const Bytes section = LongSection(0x02, 1, body);
        std::vector<Bytes> packets = Packetize(0x100, section);
        PSISectionHeader header = {};
        CPESBuffer buffer;
        for (size_t i = 0; i < packets.size(); ++i) {
            PacketInfo p;
            ASSERT_TRUE(ParseTablePacket(packets[i], &p));
            const BYTE* data = p.pPayload;
            int bits = (int)p.payloadBits;
            int r = AssembleSection(p, header, buffer, data, bits);
            // Until the last packet the result is 1, more data needed, and data and bits are not
            // yet those of a section.
            if (i + 1 < packets.size()) {
                EXPECT_EQ(1, r);
                continue;
            }
            ASSERT_EQ(0, r);
            // The section after its header, its CRC_32 last.
            ASSERT_EQ((int)(section.size() - 8) * 8, bits);
            EXPECT_EQ(0, memcmp(section.data() + 8, data, section.size() - 8));
            EXPECT_EQ(0, memcmp(section.data(), header.pSection, 8));
            // The second argument is the address of the stored CRC_32: for 300 bytes, bits is 292
            // * 8 = 2336, so it lies 288 bytes after data.
            EXPECT_EQ(0, CheckSectionCRC(header.pSection, data + bits / 8 - 4));
            // A stray continuation after the section is not taken again.
            PacketInfo q;
            // A section of one packet has no continuation to repeat, so an empty one is made for
            // it.
            ASSERT_TRUE(
                ParseTablePacket(packets.size() > 1 ? packets[1] : packettest::TsPacket(0x100, false, 1, {}, {}), &q));
            const BYTE* more = q.pPayload;
            int moreBits = (int)q.payloadBits;
            EXPECT_EQ(1, AssembleSection(q, header, buffer, more, moreBits));
        }
    }

    // A continuation without a start, and a start without a parsed header.
    PSISectionHeader header = {};
    CPESBuffer buffer;
    // The packet needs a variable of its own, since the parsed record points into it.
    Bytes tail = packettest::TsPacket(0x100, false, 1, {}, Bytes(184, 1));
    PacketInfo p;
    ASSERT_TRUE(ParseTablePacket(tail, &p));
    const BYTE* data = p.pPayload;
    int bits = (int)p.payloadBits;
    EXPECT_EQ(1, AssembleSection(p, header, buffer, data, bits));
    // Nothing of the stray packet may stay behind, or it would end up in front of the next
    // section.
    EXPECT_EQ(0, buffer.GetSize());
    // ParseTablePacket parses the header of each start on this PID, so a start without one has to
    // be made by hand from the same record.
    p.payload_unit_start_indicator = 1;
    p.sectionFlag = 0;
    EXPECT_EQ(2, AssembleSection(p, header, buffer, data, bits));
}

// ---------------------------------------------------------------------------
// The record array.

namespace {

// Counts constructor calls against destructor calls. The implicit copy constructor does not count,
// so an array that copied its records and destroyed the old ones would leave alive too low.
struct Counted
{
    static int alive;
    LONG key;
    CBuffer owned;
    Counted() : key(0) { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;

typedef CBufferStructArray<CBuffer, Counted> CountedArray;

}  // namespace

TEST(BufferStructArray, RecordsAreConstructedMovedAndDestroyedInPlace)
{
    // The counter is static and would keep what an earlier run left in it.
    Counted::alive = 0;
    {
        CountedArray array;
        for (int i = 0; i < 50; ++i) {
            Counted* c = array.AppendNew();
            ASSERT_NE(nullptr, c);
            EXPECT_EQ(0, c->key);
            c->key = i;
            ASSERT_EQ(S_OK, c->owned.SetFormatted("record %d", i));
        }
        EXPECT_EQ(50, array.GetCount());
        EXPECT_EQ(50, Counted::alive);
        // Growth moved the records: their buffers still hold their text.
        EXPECT_STREQ("record 0", (const char*)array.GetAt(0)->owned.m_pData);
        EXPECT_STREQ("record 49", (const char*)array.GetAt(49)->owned.m_pData);
        EXPECT_EQ(nullptr, array.GetAt(50));
        EXPECT_EQ(nullptr, array.GetAt(-1));

        // The record with key 10 is destroyed and the later ones move down in order, so index 10
        // now holds key 11.
        array.RemoveAt(10);
        EXPECT_EQ(49, Counted::alive);
        EXPECT_EQ(11, array.GetAt(10)->key);
        Counted* found = array.FindFirst([](const Counted& c) { return c.key == 30; });
        ASSERT_NE(nullptr, found);
        EXPECT_STREQ("record 30", (const char*)found->owned.m_pData);
        EXPECT_EQ(nullptr, array.FindFirst([](const Counted& c) { return c.key == 10; }));

        CountedArray other;
        other.AppendNew()->key = 99;
        // Only the contents change hands, no record is constructed or destroyed: the single record
        // goes to array and the 49 to other, and clearing other then leaves one alive.
        EXPECT_EQ(S_OK, array.SwapRecords(&other));
        EXPECT_EQ(1, array.GetCount());
        EXPECT_EQ(49, other.GetCount());
        EXPECT_EQ(99, array.GetAt(0)->key);
        other.Clear();
        EXPECT_EQ(1, Counted::alive);
        EXPECT_EQ(0, other.GetCount());
        // Free has to destroy this new record as well as release the storage, so alive goes to 2
        // and back to 1.
        other.AppendNew();
        other.Free();
        EXPECT_EQ(1, Counted::alive);
        EXPECT_EQ(nullptr, other.m_pData);
    }
    // Both arrays are gone at the end of the block, and the record still held by array was
    // destroyed with it.
    EXPECT_EQ(0, Counted::alive);
}
