/*
 * Feeds hand-built descriptor sections to the parser and checks what reaches the demultiplexer,
 * which trace lines are written and how damaged input ends. Small builders nest the descriptors
 * from the inside out, Section closes them with four CRC bytes, and a fake host records the
 * entries handed over and the depth of its lock. A parse result of 0 goes with a section dealt
 * with, 2 with one that is short or held back. The trace tests route lines through a global
 * pointer, which is valid while their fixture is set up.
 */
#include "CParseMPEG4Descriptors.h"
#include "DescriptorBytes.h"
#include "FakeParserHost.h"
#include "GuardedBytes.h"
#include "Trace.h"
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// The section payload of an object-descriptor stream: one command and the
// section's CRC_32 (not read).
Bytes Section(const Bytes& command)
{
    return Cat({command, Bytes{0xDE, 0xAD, 0xBE, 0xEF}});
}

// Object descriptor 1 holding stream 0x21, with object type 0x40, stream type 5 and two bytes of
// decoder-specific information. The checks below look for these same numbers in the entry the host
// receives.
Bytes OneStreamUpdate()
{
    Bytes starts = {0, 0, 0, 1, 0, 0, 0, 2};
    Bytes es = ESDescriptor(
        0x21, Cat({DecoderConfig(0x40, 5, DecoderSpecificInfo({0x12, 0x10})), SLConfigPredefined(1, starts)}));
    return Mpeg4(1, ObjectDescriptor(1, es));
}

TEST(Mpeg4Descriptors, ObjectDescriptorUpdateReachesTheDemultiplexer)
{
    FakeParserHost host;
    // Stream type 1 is what makes the parser read the section: the case table feeds the same bytes
    // as type 4 and expects no update.
    host.esInfo.streamType = 1;
    CParseMPEG4Descriptors parser(&host);
    EXPECT_FALSE(parser.GetDiscardFlag());
    Bytes section = Section(OneStreamUpdate());
    BYTE* data = section.data();
    LONG length = (LONG)section.size();
    LONG sub = -1;
    EXPECT_EQ(0, parser.Parse(&data, &length, &sub));
    EXPECT_EQ(2, parser.GetState());
    ASSERT_EQ(1, host.updates);
    EXPECT_TRUE(host.updatedUnderLock);
    // The depth is back at 0, so the lock taken for the update was released again.
    EXPECT_EQ(0, host.lockDepth);
    ASSERT_EQ(1u, host.updatedEntries.size());
    const ESEntry& e = host.updatedEntries[0];
    EXPECT_EQ(0x21, e.ES_ID);
    EXPECT_EQ(0x40, e.objectTypeIndication);
    EXPECT_EQ(5, e.streamType);
    EXPECT_EQ(2, e.decoderSpecificInfoLength);
    ASSERT_NE(nullptr, e.pSLConfig);
    // The update names predefined set 1 but carries no resolution, so the 1000 has to be filled in
    // by the parser.
    EXPECT_EQ(1000u, e.pSLConfig->timeStampResolution);
    // The next section is not read.
    EXPECT_EQ(0, parser.Parse(&data, &length, &sub));
    EXPECT_EQ(1, host.updates);
    EXPECT_EQ(1, parser.IsKeyFrame(nullptr, nullptr));
    EXPECT_EQ(0, parser.ParseSequenceHeader(nullptr, nullptr, 0));
    EXPECT_EQ(E_NOTIMPL, parser.SetVideoInfo(nullptr, nullptr, 0));
}

// Opens the parser's state, so that a case can start in one that a single Parse call does not lead
// to.
class TestParser : public CParseMPEG4Descriptors
{
public:
    using CParseMPEG4Descriptors::CParseMPEG4Descriptors;
    void SetState(int state) { m_nState = state; }
};

TEST(Mpeg4Descriptors, SectionCases)
{
    struct Case
    {
        const char* name;
        LONG streamType;
        Bytes payload;
        int state;  // before
        int result;
        int stateAfter;
        int updates;
    };
    Bytes update = Section(OneStreamUpdate());
    // Nine bytes end inside the command. Section puts a new CRC behind them, so the command's own
    // length promises more than is there.
    Bytes cut(update.begin(), update.begin() + 9);
    const Case cases[] = {
        {"payload shorter than the CRC", 1, {0x01, 0x02, 0x03}, 0, 2, 0, 0},
        {"payload of the CRC alone: no command", 1, {0xDE, 0xAD, 0xBE, 0xEF}, 0, 2, 0, 0},
        {"command cut short", 1, Section(cut), 0, 2, 0, 0},
        {"not an object-descriptor stream", 4, update, 0, 0, 2, 0},
        {"after a reset", 1, update, 3, 0, 2, 1},
        {"after a discontinuity", 1, update, 5, 0, 2, 1},
        {"state with a kept tail", 1, update, 4, 2, 4, 0},
        {"remove command: no entries", 1, Section(Mpeg4(2, {0x00, 0x40})), 0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        FakeParserHost host;
        host.esInfo.streamType = c.streamType;
        TestParser parser(&host);
        parser.SetState(c.state);
        GuardedBytes g(c.payload);
        BYTE* data = const_cast<BYTE*>(g.data());
        // Parse takes a writable pointer and may move both values, so each case gets its own
        // copies.
        LONG length = g.size();
        LONG sub = -1;
        EXPECT_EQ(c.result, parser.Parse(&data, &length, &sub)) << c.name;
        EXPECT_EQ(c.stateAfter, parser.GetState()) << c.name;
        EXPECT_EQ(c.updates, host.updates) << c.name;
        EXPECT_EQ(0, host.lockDepth) << c.name;
    }
}

// The line sink is a plain function without a context argument, so the target has to be global. It
// is null outside the trace fixture.
std::vector<std::string>* g_lines = nullptr;

void CollectLine(const char* line)
{
    if (g_lines)
        g_lines->push_back(line);
}

// Trace lines of the descriptor parser, with tracing switched on for the test.
class DescriptorTraceTest : public ::testing::Test
{
protected:
    // The target is set before the sink goes in, and TearDown takes the sink out before clearing
    // it, so no line arrives without a place to go.
    void SetUp() override
    {
        g_lines = &m_lines;
        m_flags = TraceFlags;
        TraceFlags = TRACE_FLAG_ON;
        m_previous = TraceSetLineSink(CollectLine);
    }
    void TearDown() override
    {
        TraceSetLineSink(m_previous);
        TraceFlags = m_flags;
        g_lines = nullptr;
    }
    // Counts lines, not occurrences: a line holding the text twice adds 1.
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& l : m_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> m_lines;
    DWORD m_flags = 0;
    TraceLineSink m_previous = nullptr;
};

TEST_F(DescriptorTraceTest, RemoveCommandsAndUnknownPredefined)
{
    BitWriter ids;
    // Two 10-bit ids and 4 bits of padding make 24 bits, the bytes 04 83 40.
    ids.Put(0x12, 10).Put(0x34, 10).Put(0, 4);
    Bytes removeOD = Mpeg4(2, ids.Data());
    // The first two bytes hold a 10-bit object descriptor id, here 3, and 6 further bits. Three
    // 16-bit stream ids follow, hence three trace lines and not four.
    Bytes removeES = Mpeg4(4, {0x00, 0xC0, 0x00, 0x11, 0x00, 0x22, 0x00, 0x33});
    CParseDescriptors parser;
    CBitCursor a(removeOD.data(), (LONG)removeOD.size() * 8);
    EXPECT_EQ(0, parser.ParseObjectDescriptionStream(&a, nullptr));
    EXPECT_EQ(2u, Count("ParseObjectDescriptionStream: ObjectDescrRemoveTag(objectDescriptorID="));
    EXPECT_EQ(1u, Count("objectDescriptorID=0x12)"));
    EXPECT_EQ(1u, Count("objectDescriptorID=0x34)"));
    CBitCursor b(removeES.data(), (LONG)removeES.size() * 8);
    EXPECT_EQ(0, parser.ParseObjectDescriptionStream(&b, nullptr));
    EXPECT_EQ(3u, Count("ParseObjectDescriptionStream: ES_DescriptorRemove(ES_ID="));
    EXPECT_EQ(1u, Count("ES_ID=0x22)"));
    EXPECT_EQ(0, parser.GetEntryCount());

    Bytes predefined3 = SLConfigPredefined(3);
    ESEntry e;
    // Zeroed first, so the null pSLConfig below shows that an unknown set leaves the entry without
    // a configuration while the result is still 0.
    memset(&e, 0, sizeof(e));
    CBitCursor c(predefined3.data(), (LONG)predefined3.size() * 8);
    EXPECT_EQ(0, parser.ParseMPEG4Descriptor(&c, &e));
    EXPECT_EQ(nullptr, e.pSLConfig);
    EXPECT_EQ(1u, Count("Unknown predefined: 3. The allowed values are 0, 1, 2"));
}

// Damaged sections: truncated at every length and with random byte flips.
TEST(Mpeg4Descriptors, DamagedSections)
{
    Bytes update = Section(
        Mpeg4(1, Cat({ObjectDescriptor(1, ESDescriptor(0x21, DecoderConfig(0x40, 5, DecoderSpecificInfo({1, 2, 3})))),
                      ObjectDescriptor(2, ESDescriptor(0x22, SLConfigPredefined(2)))})));
    std::mt19937 rng(5);
    for (int round = 0; round < 600; ++round) {
        Bytes s = update;
        // Round n keeps n bytes, up to the whole section. Later rounds change 1 to 4 bytes; the
        // XOR value is 1 to 255, so a single flip does alter its byte.
        if (round <= (int)update.size())
            s.resize(round);
        else
            for (int i = 0, n = 1 + (int)(rng() % 4); i < n; ++i)
                s[rng() % s.size()] ^= (BYTE)(1 + rng() % 255);
        FakeParserHost host;
        host.esInfo.streamType = 1;
        CParseMPEG4Descriptors parser(&host);
        GuardedBytes g(s);
        BYTE* data = const_cast<BYTE*>(g.data());
        LONG length = g.size();
        LONG sub = -1;
        int r = parser.Parse(&data, &length, &sub);
        EXPECT_TRUE(r == 0 || r == 2) << round;
        EXPECT_EQ(0, host.lockDepth);
        // A damaged length field must not be taken at its word: no entry may claim more decoder
        // bytes than the section has.
        for (const ESEntry& e : host.updatedEntries)
            EXPECT_LE(e.decoderSpecificInfoLength, (LONG)s.size());
    }
}

}  // namespace
