/*
 * Checks the reading of MPEG-2 descriptor loops and of the MPEG-4 descriptors nested in them,
 * using bytes built by helper functions. CParseDescriptors either fills an entry handed to it or,
 * given none, builds a table of entries that it owns. Much of the checking concerns that table:
 * when it is replaced, when pointers into it stay valid and who frees its blocks. Sync layer
 * configurations read this way in turn steer ParseSLPacketHeader. A closing test runs truncated
 * and altered input through all of these readers.
 */
#include "CParseDescriptors.h"
#include "DescriptorBytes.h"
#include "GuardedBytes.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Zero bytes make the pointers null and the lengths 0, so a test can tell an untouched field from
// a filled one and can pass the entry to FreeESEntry even when parsing stored nothing.
ESEntry ZeroEntry()
{
    ESEntry e;
    memset(&e, 0, sizeof(e));
    return e;
}

// The explicit length keeps zero bytes inside the data, and a null pointer compares as an empty
// string.
std::string Str(const BYTE* p, LONG n)
{
    return p ? std::string((const char*)p, (size_t)n) : std::string();
}

// A full MPEG-4 elementary stream description: ES_Descriptor with a decoder
// configuration (and its specific info) and a predefined sync layer
// (predefined 1 carries 32-bit start timestamps).
Bytes FullES(WORD esId, BYTE objectType, BYTE streamType, const Bytes& dsi, BYTE predefined)
{
    // Both start timestamps are 0x1000. The other predefined values get no bytes here, since no
    // start timestamps follow them.
    Bytes starts = predefined == 1 ? Bytes{0, 0, 0x10, 0, 0, 0, 0x10, 0} : Bytes{};
    return ESDescriptor(esId, Cat({DecoderConfig(objectType, streamType, DecoderSpecificInfo(dsi)),
                                   SLConfigPredefined(predefined, starts)}));
}

TEST(Descriptors, RegistrationAndMetadata)
{
    struct Case
    {
        const char* name;
        Bytes loop;
        LONG registrationLength;
        std::string registration;
    };
    // In the metadata cases 0xFFFF announces a four-byte application identifier, here APPL, and
    // the 0xFF after it announces the format identifier KLVA, which is stored as the registration.
    // With 0x10 in that place no identifier is taken. A cut one is dropped as well, yet the loop
    // still succeeds with 0.
    const Case cases[] = {
        {"registration of 12 bytes keeps 8", Mpeg2(5, {'H', 'E', 'V', 'C', 1, 2, 3, 4, 5, 6, 7, 8}), 8,
         std::string("HEVC\x01\x02\x03\x04", 8)},
        {"registration of 4 bytes", Mpeg2(5, {'A', 'C', '-', '3'}), 4, "AC-3"},
        {"metadata with application and format identifiers",
         Mpeg2(38, {0xFF, 0xFF, 'A', 'P', 'P', 'L', 0xFF, 'K', 'L', 'V', 'A', 0x0F}), 4, "KLVA"},
        {"metadata format other than 0xFF", Mpeg2(38, {0x01, 0x00, 0x10, 'K', 'L', 'V', 'A'}), 0, ""},
        {"metadata format identifier cut short", Mpeg2(38, {0x01, 0x00, 0xFF, 'K', 'L', 'V'}), 0, ""},
    };
    for (const Case& c : cases) {
        CParseDescriptors parser;
        ESEntry e = ZeroEntry();
        EXPECT_EQ(0, parser.ParseDescriptors(c.loop.data(), (LONG)c.loop.size(), &e)) << c.name;
        EXPECT_EQ(c.registrationLength, e.registrationLength) << c.name;
        EXPECT_EQ(c.registration, Str(e.registration, e.registrationLength)) << c.name;
    }
}

TEST(Descriptors, LoopResults)
{
    struct Case
    {
        const char* name;
        Bytes loop;
        int result;
        LONG esId;
        LONG registrationLength;
    };
    // A failing loop keeps what its earlier descriptors stored. In the fourth case the last
    // descriptor claims 9 bytes and has 2, so the result is 2, but ES_ID 9 and the four bytes ABCD
    // remain. A rest of fewer than 3 bytes is not parsed at all, which is why the empty tag 0x1E
    // at the end gives 0 although an SL descriptor that short would otherwise give 2.
    const Case cases[] = {
        {"SL descriptor", Mpeg2(30, {0x01, 0x02}), 0, 0x102, 0},
        {"FMC descriptor", Mpeg2(31, {0x00, 0x07, 0x00}), 0, 7, 0},
        {"SL descriptor too short", Mpeg2(30, {0x01}), 2, 0, 0},
        {"last descriptor claims too much",
         Cat({Mpeg2(30, {0x00, 0x09}), Mpeg2(5, {'A', 'B', 'C', 'D'}), Bytes{0x05, 0x09, 'X', 'Y'}}), 2, 9, 4},
        {"two-byte last descriptor not looked at", Cat({Mpeg2(30, {0x00, 0x09}), Bytes{0x1E, 0x00}}), 0, 9, 0},
        {"fewer than 3 bytes", Bytes{0x1E, 0x00}, 0, 0, 0},
        {"IOD descriptor too short", Mpeg2(29, {0x10}), 2, 0, 0},
        {"metadata too short", Mpeg2(38, {0xFF}), 2, 0, 0},
        {"metadata identifier missing", Mpeg2(38, {0xFF, 0xFF, 'A', 'P'}), 2, 0, 0},
        {"unknown tags skipped", Cat({Mpeg2(0x0A, {'e', 'n', 'g', 0}), Mpeg2(30, {0x00, 0x03})}), 0, 3, 0},
    };
    for (const Case& c : cases) {
        CParseDescriptors parser;
        ESEntry e = ZeroEntry();
        EXPECT_EQ(c.result, parser.ParseDescriptors(c.loop.data(), (LONG)c.loop.size(), &e)) << c.name;
        EXPECT_EQ(c.esId, e.ES_ID) << c.name;
        EXPECT_EQ(c.registrationLength, e.registrationLength) << c.name;
        FreeESEntry(&e);
    }
}

TEST(Descriptors, ExpandableSizes)
{
    // The same ES_Descriptor body with its size coded in one to four bytes.
    Bytes body = {0x00, 0x2A, 0x00, 0x01, 0x02};
    for (int sizeBytes = 1; sizeBytes <= 4; ++sizeBytes) {
        // The extra 0xEE shows where the cursor stops. A size read wrongly would leave other than
        // 8 bits.
        Bytes d = Cat({Mpeg4(3, body, sizeBytes), Bytes{0xEE}});
        CParseDescriptors parser;
        ESEntry e = ZeroEntry();
        CBitCursor c(d.data(), (LONG)d.size() * 8);
        EXPECT_EQ(0, parser.ParseMPEG4Descriptor(&c, &e)) << sizeBytes;
        EXPECT_EQ(0x2A, e.ES_ID);
        // The cursor stands after the descriptor's body.
        EXPECT_EQ(8, c.BitsLeft()) << sizeBytes;
        EXPECT_EQ(0xEE, *c.m_pData);
    }
    // Each size byte carries seven bits, and its top bit says that another follows, so 80 80 80 05
    // is still 5.
    Bytes four = {0x03, 0x80, 0x80, 0x80, 0x05, 0x00, 0x2A, 0x00, 0x01, 0x02};
    CBitCursor c(four.data(), (LONG)four.size() * 8);
    ESEntry e = ZeroEntry();
    CParseDescriptors parser;
    EXPECT_EQ(0, parser.ParseMPEG4Descriptor(&c, &e));
    EXPECT_EQ(0, c.BitsLeft());
    // A size larger than the bits left.
    Bytes over = {0x03, 0x06, 0x00, 0x2A, 0x00, 0x01, 0x02};
    // The size says 6 while 5 bytes follow it.
    CBitCursor o(over.data(), (LONG)over.size() * 8);
    EXPECT_EQ(2, parser.ParseMPEG4Descriptor(&o, &e));
}

TEST(Descriptors, InitialObjectDescriptorMakesATable)
{
    Bytes dsi1 = {0x12, 0x10};
    Bytes dsi2 = {0x01, 0x02, 0x03};
    Bytes loop =
        IODDescriptor(InitialObjectDescriptor(Cat({FullES(0x101, 0x40, 5, dsi1, 1), FullES(0x102, 0x21, 4, dsi2, 2)})));
    CParseDescriptors parser;
    // A table from before is replaced.
    ASSERT_NE(nullptr, parser.FindOrAddESEntry(0x1C0, 3));
    // Passing no entry starts a new table, so the count is 2 and not 3: the entry for 0x1C0 is
    // gone.
    EXPECT_EQ(0, parser.ParseDescriptors(loop.data(), (LONG)loop.size(), nullptr));
    ASSERT_EQ(2, parser.GetEntryCount());
    struct Want
    {
        LONG esId, oti, streamType;
        Bytes dsi;
        DWORD tsResolution, tsLength, useTimeStamps;
    };
    // Predefined 1 stands for a resolution of 1000 and 32-bit timestamps with the timestamp flag
    // off. Predefined 2 sets just that flag.
    const Want want[] = {{0x101, 0x40, 5, dsi1, 1000, 32, 0}, {0x102, 0x21, 4, dsi2, 0, 0, 1}};
    for (LONG i = 0; i < 2; ++i) {
        const ESEntry* e = parser.GetEntry(i);
        // Streams found in an initial object descriptor have no key of their own yet and carry 0.
        EXPECT_EQ(0, e->key);
        EXPECT_EQ(want[i].esId, e->ES_ID);
        EXPECT_EQ(want[i].oti, e->objectTypeIndication);
        EXPECT_EQ(want[i].streamType, e->streamType);
        EXPECT_EQ(Str(want[i].dsi.data(), (LONG)want[i].dsi.size()),
                  Str(e->pDecoderSpecificInfo, e->decoderSpecificInfoLength));
        ASSERT_NE(nullptr, e->pSLConfig);
        EXPECT_EQ(want[i].tsResolution, e->pSLConfig->timeStampResolution);
        EXPECT_EQ(want[i].tsLength, e->pSLConfig->timeStampLength);
        EXPECT_EQ(want[i].useTimeStamps, e->pSLConfig->useTimeStampsFlag);
    }
    ESEntry* table = nullptr;
    LONG count = 0;
    // The table changes hands here: the parser is left with no entries, and the caller must free
    // the array, which also clears its pointer and count.
    EXPECT_EQ(S_OK, parser.TakeEntries(&table, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(0, parser.GetEntryCount());
    FreeESEntryArray(&table, &count);
    EXPECT_EQ(nullptr, table);
    EXPECT_EQ(0, count);
}

// An initial object descriptor inside a stream's descriptor loop, as a crafted
// program stream map holds it: the stream's entry must stay where it is while
// the loop is read, and keep what the descriptors after the IOD give it.
TEST(Descriptors, InitialObjectDescriptorInAStreamLoop)
{
    Bytes iod = IODDescriptor(
        InitialObjectDescriptor(Cat({FullES(0x201, 0x40, 5, {0xAA, 0xBB}, 1), FullES(0x202, 0x21, 4, {0xCC}, 1)})));
    // The SL descriptor sets ES_ID 0x201 first and the FMC descriptor 0x202 last. Each of the two
    // IODs between them brings two more streams while the entry is still being filled.
    Bytes loop = Cat({Mpeg2(30, {0x02, 0x01}), iod, Mpeg2(5, {'M', 'P', '4', 'V'}), iod, Mpeg2(31, {0x02, 0x02})});

    CParseDescriptors parser;
    // Program map readers keep the loop in the entry and parse it from there.
    ESEntry* first = parser.FindOrAddESEntry(0x1E0, 0x10);
    ESEntry* stream = parser.FindOrAddESEntry(0x1E1, 0x10);
    ASSERT_NE(nullptr, stream);
    // The test never frees this block; from here on it belongs to the entry.
    stream->pDescriptors = (BYTE*)malloc(loop.size());
    ASSERT_NE(nullptr, stream->pDescriptors);
    memcpy(stream->pDescriptors, loop.data(), loop.size());
    stream->descriptorLength = (LONG)loop.size();

    // The loop being read and the entry being filled both hang on the table. If the IODs' streams
    // were added to it at once, growing it could move the entry and leave this pointer stale, so
    // they are held back until the loop is done.
    EXPECT_EQ(0, parser.ParseDescriptors(stream->pDescriptors, stream->descriptorLength, stream));
    // Nothing moved: both pointers still address the table's first entries.
    EXPECT_EQ(first, parser.GetEntry(0));
    EXPECT_EQ(stream, parser.GetEntry(1));
    EXPECT_EQ(0x1E1, stream->key);
    EXPECT_EQ(0x202, stream->ES_ID);  // the FMC_descriptor after the IODs
    EXPECT_EQ("MP4V", Str(stream->registration, stream->registrationLength));
    // The IODs' streams are entries of their own, after the stream entries.
    ASSERT_EQ(6, parser.GetEntryCount());
    // The two stream entries come first, then two for each IOD in the order read: 2 + 2 * 2 = 6.
    EXPECT_EQ(0x201, parser.GetEntry(2)->ES_ID);
    EXPECT_EQ(0x202, parser.GetEntry(3)->ES_ID);
    EXPECT_EQ(0x201, parser.GetEntry(4)->ES_ID);
    EXPECT_EQ(0, parser.GetEntry(2)->key);
    // An entry still held back can be filled too, while more join it.
    Bytes again = Cat({iod, Mpeg2(30, {0x09, 0x99})});
    // Entry 3 is one of those held back. Filling it while two more arrive must not move it either,
    // and the count goes from 6 to 8.
    EXPECT_EQ(0, parser.ParseDescriptors(again.data(), (LONG)again.size(), parser.GetEntry(3)));
    ASSERT_EQ(8, parser.GetEntryCount());
    EXPECT_EQ(0x999, parser.GetEntry(3)->ES_ID);
    // The new ES_ID replaces the old one, but the object type read from the first IOD stays.
    EXPECT_EQ(0x21, parser.GetEntry(3)->objectTypeIndication);
    // The next stream of the map joins them to the table.
    ESEntry* next = parser.FindOrAddESEntry(0x1C0, 0x03);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(9, parser.GetEntryCount());
    EXPECT_EQ(next, parser.GetEntry(8));
    EXPECT_EQ(0x1E1, parser.GetEntry(1)->key);
    // Entry 5 is the second stream of the second IOD. Its specific info must survive the move into
    // the table.
    EXPECT_EQ(std::string("\xCC", 1),
              Str(parser.GetEntry(5)->pDecoderSpecificInfo, parser.GetEntry(5)->decoderSpecificInfoLength));
}

// A descriptor list without an entry replaces the table, whose entries may
// hold the very bytes being parsed.
TEST(Descriptors, ProgramLoopParsedFromAnEntryOfTheTable)
{
    Bytes loop = IODDescriptor(InitialObjectDescriptor(FullES(0x301, 0x40, 5, {0x01}, 1)));
    CParseDescriptors parser;
    ESEntry* e = parser.FindOrAddESEntry(0x1E0, 0x10);
    ASSERT_NE(nullptr, e);
    e->pDescriptors = (BYTE*)malloc(loop.size());
    memcpy(e->pDescriptors, loop.data(), loop.size());
    e->descriptorLength = (LONG)loop.size();
    // The bytes being read belong to an entry of the table that this call replaces. The old table
    // must therefore live until parsing ends, or the reader would run on freed memory.
    EXPECT_EQ(0, parser.ParseDescriptors(e->pDescriptors, e->descriptorLength, nullptr));
    ASSERT_EQ(1, parser.GetEntryCount());
    EXPECT_EQ(0x301, parser.GetEntry(0)->ES_ID);
}

TEST(Descriptors, SLConfig)
{
    struct Case
    {
        const char* name;
        Bytes descriptor;
        int result;
        bool record;
        DWORD tsResolution, tsLength, useTimeStamps;
        ULONGLONG startDts, startCts;
    };
    BitWriter full;
    // predefined 0, then: AU start/end, RAP, RAU only, padding, timestamps,
    // idle, duration flags; resolutions; lengths.
    full.Put(0, 8).Put(0xC1, 8).Put(90000, 32).Put(27000000, 32).Put(100, 8).Put(0, 8).Put(0, 8).Put(0, 8);
    full.Put(0, 4).Put(0, 5).Put(0, 5).Put(3, 2);
    full.Put(90000, 32).Put(3000, 16).Put(3000, 16);  // duration
    // The value fills the low 64 of the 100 bits. A reader has to take the whole width and keep
    // the low 64 bits, or the second timestamp would start at the wrong bit.
    full.Put(0x123456789ABCDEF0ull, 100);             // 100-bit start DTS
    full.Put(0xFEDCBA9876543210ull, 100);             // start CTS
    BitWriter cut;
    // The decoding timestamp is whole, but the composition timestamp has just 16 of its 32 bits.
    // What is there is taken, 0x1234, with result 0.
    cut.Put(1, 8).Put(0xFFFFFFFF, 32).Put(0x1234, 16);  // predefined 1, 48 of 64 bits
    // A cut start DTS fails with 2 and leaves no record, whereas a cut start CTS is accepted. In
    // the predefined 0 case the flag byte 0xC1 has its timestamp bit clear, and that is why start
    // timestamps follow at all.
    const Case cases[] = {
        {"predefined 1 reads the start timestamps", SLConfigPredefined(1, {0, 0, 0, 7, 0, 0, 0, 9}), 0, true, 1000, 32,
         0, 7, 9},
        {"predefined 1, start CTS cut short", Mpeg4(6, cut.Data()), 0, true, 1000, 32, 0, 0xFFFFFFFF, 0x1234},
        {"predefined 1, start DTS missing", SLConfigPredefined(1, {0, 0}), 2, false, 0, 0, 0, 0, 0},
        {"predefined 2", SLConfigPredefined(2), 0, true, 0, 0, 1, 0, 0},
        {"predefined 3 is skipped", SLConfigPredefined(3), 0, false, 0, 0, 0, 0, 0},
        {"predefined 0 with 100-bit timestamps", Mpeg4(6, full.Data()), 0, true, 90000, 100, 0, 0x123456789ABCDEF0ull,
         0xFEDCBA9876543210ull},
        {"predefined 0 cut short", Mpeg4(6, {0, 0xC1, 0x00}), 2, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CParseDescriptors parser;
        ESEntry e = ZeroEntry();
        CBitCursor cursor(c.descriptor.data(), (LONG)c.descriptor.size() * 8);
        EXPECT_EQ(c.result, parser.ParseMPEG4Descriptor(&cursor, &e)) << c.name;
        // This must be an ASSERT: the checks below look at the record just when there is one, so a
        // missing record would otherwise pass unseen.
        ASSERT_EQ(c.record, e.pSLConfig != nullptr) << c.name;
        if (e.pSLConfig) {
            EXPECT_EQ(c.tsResolution, e.pSLConfig->timeStampResolution) << c.name;
            EXPECT_EQ(c.tsLength, e.pSLConfig->timeStampLength) << c.name;
            EXPECT_EQ(c.useTimeStamps, e.pSLConfig->useTimeStampsFlag) << c.name;
            EXPECT_EQ(c.startDts, e.pSLConfig->startDecodingTimeStamp) << c.name;
            EXPECT_EQ(c.startCts, e.pSLConfig->startCompositionTimeStamp) << c.name;
        }
        FreeESEntry(&e);
    }
    // The full record's other fields.
    CParseDescriptors parser;
    ESEntry e = ZeroEntry();
    Bytes d = Mpeg4(6, full.Data());
    CBitCursor cursor(d.data(), (LONG)d.size() * 8);
    ASSERT_EQ(0, parser.ParseMPEG4Descriptor(&cursor, &e));
    EXPECT_EQ(1u, e.pSLConfig->useAccessUnitStartFlag);
    EXPECT_EQ(1u, e.pSLConfig->useAccessUnitEndFlag);
    EXPECT_EQ(0u, e.pSLConfig->useIdleFlag);
    EXPECT_EQ(1u, e.pSLConfig->durationFlag);
    EXPECT_EQ(90000u, e.pSLConfig->timeScale);
    EXPECT_EQ(3000u, e.pSLConfig->accessUnitDuration);
    EXPECT_EQ(27000000u, e.pSLConfig->OCRResolution);
    FreeESEntry(&e);
}

// Fields left at zero take no bits in the packet header, so a test sets just those it wants to see
// read.
SLConfigRecord Config(DWORD auStart, DWORD timeStamps, DWORD tsLength)
{
    SLConfigRecord c;
    memset(&c, 0, sizeof(c));
    c.useAccessUnitStartFlag = auStart;
    c.useTimeStampsFlag = timeStamps;
    c.timeStampLength = tsLength;
    return c;
}

TEST(Descriptors, SLPacketHeaders)
{
    // Both values need the 33rd bit, so a reader that cuts them to 32 bits fails.
    const ULONGLONG dts = 0x1FFFFFFFFull - 5, cts = 0x100000000ull + 7;
    struct Case
    {
        const char* name;
        SLConfigRecord config;
        Bytes bytes;
        int result;
        DWORD auStart, dtsFlag, ctsFlag, idle;
        ULONGLONG dts, cts;
        LONG bitsLeft;
    };
    BitWriter both;
    // Three flags and two timestamps make 69 bits. Three more bits fill up the byte, and the final
    // 0xAB is payload, which leaves 8 bits unread.
    both.Put(1, 1).Put(1, 1).Put(1, 1).Put(dts, 33).Put(cts, 33).Put(0x5, 3).Put(0xAB, 8);
    BitWriter noStart;
    noStart.Put(0, 1).Put(0x7F, 7).Put(0xAB, 8);
    BitWriter wide;
    wide.Put(1, 1).Put(1, 1).Put(0, 1).Put(0x0123456789ABCDEFull, 70).Put(0, 7);
    SLConfigRecord idle = Config(1, 1, 33);
    // In 0x60 the start flag is 0, and the clock reference and idle flags are 1. An idle packet
    // ends there: the 20 bits of the reference are not read, and after rounding up to a byte 32 of
    // the 40 bits remain.
    idle.useIdleFlag = 1;
    idle.OCRLength = 20;
    SLConfigRecord bogus = Config(1, 1, 0xFFFFFFFF);
    // A timestamp that does not fit in the data is not consumed. Of 16 bits the three flags are
    // gone and 13 remain, and in the last case 21 of 24. The flags read so far stay in the record.
    const Case cases[] = {
        {"both timestamps of 33 bits", Config(1, 1, 33), both.Data(), 0, 1, 1, 1, 0, dts, cts, 8},
        {"no access-unit start: no timestamps", Config(1, 1, 33), noStart.Data(), 0, 0, 0, 0, 0, 0, 0, 8},
        {"idle: nothing after the flags", idle, {0x60, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0, 0, 1, 0, 0, 32},
        {"timestamp wider than 64 bits", Config(1, 1, 70), wide.Data(), 0, 1, 1, 0, 0, 0x0123456789ABCDEFull, 0, 0},
        {"timestamp cut short", Config(1, 1, 33), {0xE0, 0x00}, 2, 1, 1, 1, 0, 0, 0, 13},
        {"length beyond reason", bogus, {0xE0, 0x00, 0x00}, 2, 1, 1, 1, 0, 0, 0, 21},
    };
    for (const Case& c : cases) {
        SLPacketHeaderRecord h;
        const BYTE* data = c.bytes.data();
        LONG bits = (LONG)c.bytes.size() * 8, offset = 0;
        // The record is given no values before the call, yet each field is compared, so the
        // function has to set them even when it fails.
        EXPECT_EQ(c.result, ParseSLPacketHeader(&c.config, &data, &bits, &offset, &h)) << c.name;
        EXPECT_EQ(c.auStart, h.accessUnitStartFlag) << c.name;
        EXPECT_EQ(c.dtsFlag, h.decodingTimeStampFlag) << c.name;
        EXPECT_EQ(c.ctsFlag, h.compositionTimeStampFlag) << c.name;
        EXPECT_EQ(c.idle, h.idleFlag) << c.name;
        EXPECT_EQ(c.dts, h.decodingTimeStamp) << c.name;
        EXPECT_EQ(c.cts, h.compositionTimeStamp) << c.name;
        EXPECT_EQ(c.bitsLeft, bits) << c.name;
    }
}

TEST(Descriptors, ObjectDescriptorCommands)
{
    Bytes es = FullES(0x11, 0x20, 4, {0x00, 0x00, 0x01, 0xB0}, 2);
    Bytes update = Mpeg4(1, ObjectDescriptor(3, es));
    CParseDescriptors parser;
    CBitCursor c(update.data(), (LONG)update.size() * 8);
    // Unlike ParseDescriptors, a command read without an entry does not clear the table. The
    // remove commands further down also pass none, and the count stays 1.
    EXPECT_EQ(0, parser.ParseObjectDescriptionStream(&c, nullptr));
    EXPECT_EQ(0, c.BitsLeft());
    ASSERT_EQ(1, parser.GetEntryCount());
    EXPECT_EQ(0x11, parser.GetEntry(0)->ES_ID);
    EXPECT_EQ(0x20, parser.GetEntry(0)->objectTypeIndication);
    EXPECT_EQ(4, parser.GetEntry(0)->decoderSpecificInfoLength);

    // Remove commands change nothing; an ES update without its id is short.
    BitWriter remove;
    // Two 10-bit ids and 4 padding bits, 24 bits in all.
    remove.Put(3, 10).Put(4, 10).Put(0, 4);
    Bytes removeOD = Mpeg4(2, remove.Data());
    Bytes removeES = Mpeg4(4, {0x00, 0xC0, 0x00, 0x11, 0x00, 0x12});
    Bytes shortES = Mpeg4(3, {0x00});
    for (const Bytes* cmd : {&removeOD, &removeES}) {
        CBitCursor r(cmd->data(), (LONG)cmd->size() * 8);
        EXPECT_EQ(0, parser.ParseObjectDescriptionStream(&r, nullptr));
        EXPECT_EQ(1, parser.GetEntryCount());
    }
    CBitCursor s(shortES.data(), (LONG)shortES.size() * 8);
    EXPECT_EQ(2, parser.ParseObjectDescriptionStream(&s, nullptr));

    // ES_DescrUpdate into a given entry: its descriptors follow a 10-bit id,
    // so the command ends in padding bits, which are not a descriptor.
    BitWriter esUpdate;
    // The id leaves the ES descriptor starting two bits into the second byte and ending off a byte
    // border, with 6 bits over.
    esUpdate.Put(5, 10).Append(ESDescriptor(0x44, {}));
    Bytes cmd = Mpeg4(3, esUpdate.Data());
    ESEntry e = ZeroEntry();
    CBitCursor u(cmd.data(), (LONG)cmd.size() * 8);
    EXPECT_EQ(0, parser.ParseObjectDescriptionStream(&u, &e));
    EXPECT_EQ(0x44, e.ES_ID);
}

// Nesting beyond the limit is refused; a chain of object descriptors thousands
// deep costs no more than the limit's depth.
TEST(Descriptors, NestingLimit)
{
    // The innermost ES descriptor counts as the first level, so depth - 1 wrappers are added. A
    // depth equal to the limit still passes.
    for (int depth : {(int)CParseDescriptors::kMaxNesting - 1, (int)CParseDescriptors::kMaxNesting, 5000}) {
        Bytes d = ESDescriptor(0x77, {});
        for (int i = 1; i < depth; ++i)
            d = ObjectDescriptor(1, d);
        CParseDescriptors parser;
        ESEntry e = ZeroEntry();
        CBitCursor c(d.data(), (LONG)d.size() * 8);
        int r = parser.ParseMPEG4Descriptor(&c, &e);
        if (depth <= CParseDescriptors::kMaxNesting) {
            EXPECT_EQ(0, r) << depth;
            EXPECT_EQ(0x77, e.ES_ID) << depth;
        } else {
            EXPECT_EQ(2, r) << depth;
            // A refused chain must not have touched the entry.
            EXPECT_EQ(0, e.ES_ID) << depth;
        }
    }
}

TEST(Descriptors, FindOrAddESEntry)
{
    CParseDescriptors parser;
    ESEntry* a = parser.FindOrAddESEntry(0x1E0, 2);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0x1E0, a->key);
    EXPECT_EQ(2, a->stream_type);
    // A known key returns its entry as it stands; the new stream type 9 is ignored.
    EXPECT_EQ(a, parser.FindOrAddESEntry(0x1E0, 9));
    EXPECT_EQ(2, a->stream_type);
    // Key 0 always makes a new entry.
    ESEntry* z1 = parser.FindOrAddESEntry(0, 1);
    ESEntry* z2 = parser.FindOrAddESEntry(0, 1);
    EXPECT_NE(z1, z2);
    // A hundred additions force the table to grow and may move it, so the pointers taken above are
    // not used afterwards and the entries are fetched again by index. The keys run from 0x100 to
    // 0x163 and miss 0x1E0: 1 + 2 + 100 = 103 entries.
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(nullptr, parser.FindOrAddESEntry(0x100 + i, i));
    EXPECT_EQ(103, parser.GetEntryCount());
    EXPECT_EQ(0x1E0, parser.GetEntry(0)->key);
    EXPECT_EQ(0x100 + 99, parser.GetEntry(102)->key);
    EXPECT_EQ(nullptr, parser.GetEntry(103));
    EXPECT_EQ(nullptr, parser.GetEntry(-1));
}

TEST(Descriptors, CopyESEntry)
{
    CParseDescriptors parser;
    Bytes loop = IODDescriptor(InitialObjectDescriptor(FullES(0x101, 0x40, 5, {1, 2, 3}, 1)));
    ASSERT_EQ(0, parser.ParseDescriptors(loop.data(), (LONG)loop.size(), nullptr));
    ESEntry* src = parser.GetEntry(0);
    // This block stays with the parser's entry. The copy gets blocks of its own, so each side can
    // be freed without harming the other.
    src->pDescriptors = (BYTE*)malloc(2);
    src->pDescriptors[0] = 9;
    src->pDescriptors[1] = 8;
    src->descriptorLength = 2;
    ESEntry copy = ZeroEntry();
    EXPECT_EQ(S_OK, CopyESEntry(&copy, src));
    EXPECT_NE(src->pSLConfig, copy.pSLConfig);
    EXPECT_EQ(0, memcmp(src->pSLConfig, copy.pSLConfig, sizeof(SLConfigRecord)));
    EXPECT_NE(src->pDecoderSpecificInfo, copy.pDecoderSpecificInfo);
    EXPECT_EQ(std::string("\x01\x02\x03"), Str(copy.pDecoderSpecificInfo, copy.decoderSpecificInfoLength));
    EXPECT_EQ(std::string("\x09\x08"), Str(copy.pDescriptors, copy.descriptorLength));
    FreeESEntry(&copy);
    EXPECT_EQ(nullptr, copy.pSLConfig);
    EXPECT_EQ(0, copy.descriptorLength);
}

// Damaged descriptor bytes: every truncation and random byte flips of rich
// fixtures go through every reader without leaving their buffers (each input
// ends where an inaccessible page begins) and always end.
TEST(Descriptors, DamagedInput)
{
    Bytes es1 = FullES(0x101, 0x40, 5, {0x12, 0x10, 0x56, 0xE5}, 1);
    BitWriter sl;
    // With all eight flags set, the timestamp flag among them, no start timestamps follow, and the
    // packet headers read with this record have as many optional fields as possible.
    sl.Put(0, 8).Put(0xFF, 8).Put(90000, 32).Put(90000, 32).Put(33, 8).Put(20, 8).Put(16, 8).Put(12, 8);
    sl.Put(4, 4).Put(8, 5).Put(8, 5).Put(0, 2).Put(90000, 32).Put(3000, 16).Put(3000, 16);
    Bytes es2 = ESDescriptor(0x102, Cat({DecoderConfig(0x21, 4, DecoderSpecificInfo({1, 2, 3})), Mpeg4(6, sl.Data())}));
    Bytes loop = Cat({Mpeg2(5, {'K', 'L', 'V', 'A'}), Mpeg2(30, {0x01, 0x01}),
                      IODDescriptor(InitialObjectDescriptor(Cat({es1, es2}))),
                      Mpeg2(38, {0xFF, 0xFF, 'A', 'P', 'P', 'L', 0xFF, 'K', 'L', 'V', 'A', 0x0F})});
    Bytes command = Mpeg4(1, Cat({ObjectDescriptor(1, es1), ObjectDescriptor(2, es2)}));
    std::vector<Bytes> fixtures = {loop, command, Cat({es1, es2})};

    // A fixed seed keeps a failure repeatable.
    std::mt19937 rng(1234);
    auto runAll = [](const Bytes& input) {
        GuardedBytes guarded(input);
        const BYTE* copy = guarded.data();
        LONG n = guarded.size();
        {
            CParseDescriptors parser;
            ESEntry* e = parser.FindOrAddESEntry(0x1E0, 0x10);
            parser.ParseDescriptors(copy, n, e);
            // The second pass has no entry, so it also replaces a table filled by the first pass
            // from the same damaged bytes.
            parser.ParseDescriptors(copy, n, nullptr);
            CBitCursor c(copy, n * 8);
            // Walk descriptors and commands as long as they make progress.
            for (int i = 0; i < 1000 && c.BitsLeft() > 0; ++i) {
                // A command that succeeds without consuming bits would repeat without end, so the
                // walk stops as soon as the count of bits left does not fall.
                LONG before = c.BitsLeft();
                if (parser.ParseObjectDescriptionStream(&c, nullptr) != 0 || c.BitsLeft() >= before)
                    break;
            }
            CBitCursor d(copy, n * 8);
            parser.ParseDescriptorList(&d, nullptr);
            ESEntry own = ZeroEntry();
            CBitCursor f(copy, n * 8);
            parser.ParseDescriptorList(&f, &own);
            // A configuration taken from damaged bytes may hold absurd lengths. It is used on the
            // same bytes to show that the header reader still stays within them.
            if (own.pSLConfig) {
                const BYTE* p = copy;
                LONG bits = n * 8, off = 0;
                SLPacketHeaderRecord h;
                ParseSLPacketHeader(own.pSLConfig, &p, &bits, &off, &h);
                EXPECT_GE(bits, 0);
                EXPECT_LE(p, copy + n);
            }
            FreeESEntry(&own);
            for (LONG i = 0; i < parser.GetEntryCount(); ++i) {
                const ESEntry* x = parser.GetEntry(i);
                // No length may be negative or exceed the input it was copied from, and a
                // registration holds at most 8 bytes.
                EXPECT_GE(x->decoderSpecificInfoLength, 0);
                EXPECT_LE(x->decoderSpecificInfoLength, n);
                EXPECT_LE(x->registrationLength, 8);
            }
        }
    };
    for (const Bytes& f : fixtures) {
        for (size_t cut = 0; cut <= f.size(); ++cut)
            runAll(Bytes(f.begin(), f.begin() + cut));
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = f;
            int flips = 1 + (int)(rng() % 4);
            // The value mixed in lies between 1 and 255, never 0, so each flip changes the byte it
            // hits.
            for (int i = 0; i < flips; ++i)
                damaged[rng() % damaged.size()] ^= (BYTE)(1 + rng() % 255);
            runAll(damaged);
        }
    }
}

}  // namespace
