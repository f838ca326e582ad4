/*
 * Runs CMpegPacketParser over handmade packets and compares its return codes, cursors and decoded
 * header fields with values worked out by hand. The tests follow the parser's own path: finding a
 * packet's start, reading its program or transport header, assembling section data, then the
 * reader-backed searches that complete a packet from a file. What the parser knows between calls
 * lives in it and in the fake pin directory, so table tests build both anew for each row, while
 * the association tests keep them over several packets on purpose. Return codes recur throughout:
 * 0 is success, 2 incomplete or invalid data, 3 the end.
 */
#include "CMpegPacketParser.h"
#include "FileDetection.h"
#include "GuardedBytes.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <cstring>

using namespace packettest;

namespace {

// The largest value of a 33-bit timestamp, 2^33 - 1 = 8589934591. With each bit set, a bit lost
// while the split timestamp is put together changes the result.
const LONGLONG TOP33 = 0x1FFFFFFFFLL;

// The default 0x55 is neither 0x00, 0x01 nor the transport sync byte 0x47, so filler can't form a
// start code or a sync byte by accident. A test that changes the value must keep that in mind.
Bytes Filler(size_t n, BYTE v = 0x55)
{
    return Bytes(n, v);
}

// --- Synchroniser ----------------------------------------------------------

struct SyncCase
{
    const char* name;
    int fileType;
    Bytes bytes;
    // 0 means a whole packet lies at the cursor and 3 the program end code. Too little data is
    // answered with 2 in the program stream rows, but with 1 in the transport and undecided rows.
    int expected;
    LONG cursor;  // offset of the cursor afterwards
    // The size of the complete packet even if its end is not buffered yet: the 21-byte pack with
    // 20 bytes present gives 2 together with length 21.
    LONG length;  // the packet length reported
};

// What is kept after a failed search depends on how much of a packet's beginning the tail could
// hold. For a start code that is three bytes: 10 bytes of input leave the cursor at 7. For
// 188-byte packets it is 187 bytes (200 - 187 = 13), and for 192-byte packets 192 bytes (200 - 192
// = 8).
TEST(SyncToNextPacket, FindsWherePacketsBeginByFileType)
{
    // 6 bytes up to the length field, 3 of flags and header length, 5 of PTS and 20 of payload
    // make 34 bytes.
    Bytes pes = Mpeg2Pes(0xE0, PtsOnly(90000), Filler(20), 2);
    Bytes ts = TsPacket(0x100, false, 1, {}, Filler(184, 0x11));
    // A pack header has 14 fixed bytes, the last of which tells the number of stuffing bytes: 14 +
    // 7 = 21 for the first. Cutting pack0 to 13 bytes removes just that count, so no length can be
    // reported.
    Bytes pack7 = Mpeg2Pack(7), pack0 = Mpeg2Pack(0);
    const SyncCase cases[] = {
        {"two bytes without a start code are kept", FILETYPE_PROGRAM, {0, 0}, 2, 0, 0},
        {"garbage: all but the last three bytes skipped", FILETYPE_PROGRAM, Cat({Filler(8), {0, 0}}), 2, 7, 7},
        {"MPEG-2 pack with 7 stuffing bytes is 21 bytes", FILETYPE_PROGRAM, Mpeg2Pack(7), 0, 0, 21},
        {"the same pack with 20 bytes buffered", FILETYPE_PROGRAM, Bytes(pack7.begin(), pack7.end() - 1), 2, 0, 21},
        {"pack header cut before its stuffing length", FILETYPE_PROGRAM, Bytes(pack0.begin(), pack0.begin() + 13), 2, 0,
         0},
        {"MPEG-1 pack is 12 bytes", FILETYPE_PROGRAM, Mpeg1Pack(), 0, 0, 12},
        {"PES packet after garbage", FILETYPE_PROGRAM, Cat({Filler(5), pes}), 0, 5, (LONG)pes.size()},
        {"PES packet not wholly buffered", FILETYPE_PROGRAM, Cat({Filler(5), Bytes(pes.begin(), pes.end() - 1)}), 2, 5,
         (LONG)pes.size()},
        {"PES packet of length 0 measures its 6 bytes", FILETYPE_PROGRAM,
         Cat({RawPes(0xE0, Filler(30), 0), Mpeg2Pack()}), 0, 0, 6},
        {"program end code", FILETYPE_PROGRAM, Cat({Filler(2), {0, 0, 1, 0xB9}}), 3, 2, 4},
        {"a start code below 0x1B0 is passed over", FILETYPE_PROGRAM, Cat({{0, 0, 1, 0x00, 9}, pes}), 0, 5,
         (LONG)pes.size()},
        {"transport sync after garbage", FILETYPE_TS188, Cat({Filler(3), ts}), 0, 3, 188},
        {"no sync byte: 187 bytes kept", FILETYPE_TS188, Filler(200), 1, 13, 0},
        {"a sync byte without 188 bytes after it", FILETYPE_TS188, Cat({{0x47}, Filler(99)}), 1, 0, 0},
        {"undecided input walks 188-byte packets", FILETYPE_UNDECIDED, Cat({Filler(1), ts}), 0, 1, 188},
        {"192-byte packet: the prefix is stepped over", FILETYPE_TS192, Cat({Filler(4), ts}), 0, 4, 188},
        {"192-byte packet after garbage", FILETYPE_TS192, Cat({Filler(2), Filler(4), ts}), 0, 6, 188},
        {"fewer than 192 bytes", FILETYPE_TS192, Cat({Filler(3), ts}), 1, 0, 0},
        {"no sync byte at +4: the last position tried is kept", FILETYPE_TS192, Filler(200), 1, 8, 0},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Synchronising looks at the bytes and the file type alone, so it needs neither a pin
        // directory nor a processor.
        CMpegPacketParser parser(nullptr, nullptr);
        parser.SetFileType(c.fileType);
        GuardedBytes g(c.bytes);
        const BYTE* cursor = g.data();
        LONG left = g.size();
        // No row expects -1, so the comparison below also proves that the parser writes a length
        // on each of these paths, 0 where it knows none.
        LONG length = -1;
        EXPECT_EQ(c.expected, parser.SyncToNextPacket(&cursor, &left, &length));
        EXPECT_EQ(c.cursor, cursor - g.data());
        // Cursor and remaining count must move together. For 10 bytes of garbage with the cursor
        // at 7, 3 bytes are left.
        EXPECT_EQ(g.size() - c.cursor, left);
        EXPECT_EQ(c.length, length);
    }
}

// --- Program-stream packets and PES headers --------------------------------

struct HeaderCase
{
    const char* name;
    Bytes bytes;
    int expected;
    // In a program stream this is 0x100 plus the stream id, so 0xE0 becomes 0x1E0. It stays 0
    // where no start code was found.
    DWORD pid;
    // 0 for no timestamp, 2 for a PTS alone, 3 for PTS and DTS. MPEG-1 headers have no such field,
    // yet they are reported in the same terms.
    DWORD flags;  // PTS_DTS_flags
    LONGLONG pts, dts;
    LONG payloadAt;  // offset of the payload in bytes, -1: not checked
    LONG payloadBytes;
    // A declared length of 12 with 3 flag bytes and 5 PTS bytes leaves 4. It can differ from
    // payloadBytes: it stays 0 for a packet of open length, and attached trailing bytes do not
    // count in it.
    DWORD pesLength;  // PES_packet_length after the header bytes were taken off
    // Set for private stream 1 from the first payload byte: 0x0B, the start of an AC-3 sync word,
    // is reported as 0x80, while 0xA1 is its own id. Other rows expect -1.
    LONG substream;
};

// Builds the two STD bytes of an MPEG-1 header: the bits 01, one scale bit and a 13-bit size.
// Scale 1 and size 0x1234 give 0x72 0x34. The size must stay below 0x2000, or its upper bits run
// into the scale bit.
Bytes Mpeg1Std(int scale, int size)
{
    return {(BYTE)(0x40 | (scale << 5) | (size >> 8)), (BYTE)size};
}

// Each row gives one packet and the fields expected from it. Payload offsets are sums of header
// parts: an MPEG-2 header with a PTS is 6 + 3 + 5 = 14 bytes, with PTS and DTS 6 + 3 + 10 = 19.
TEST(ParsePacketInfo, ProgramStreamHeaders)
{
    Bytes ptsOnly = Mpeg2Pes(0xE0, PtsOnly(TOP33), {1, 2, 3, 4}, 2);
    // The PTS has wrapped past 2^33 while the DTS has not: they are 4 ticks apart, though the PTS
    // looks far smaller. The parser must hand out both as read and leave the wrap alone.
    Bytes ptsDtsWrap = Mpeg2Pes(0xE1, PtsDts(2, TOP33 - 1), {9}, 3);
    Bytes ptsDtsTop = Mpeg2Pes(0xE0, PtsDts(TOP33, TOP33 - 3003), {9, 9}, 3);
    // 6 bytes of start code and length, 2 of stuffing, 2 of STD fields and 10 of timestamps put
    // the payload at 20.
    Bytes m1Full = RawPes(0xC0, Cat({{0xFF, 0xFF}, Mpeg1Std(1, 0x1234), PtsDts(TOP33, 0x123456789LL), {7, 7, 7}}));
    Bytes m1Pts = RawPes(0xE0, Cat({Mpeg1Std(0, 46), PtsOnly(3600), {5}}));
    // 0x0F takes the place of the timestamps in an MPEG-1 header that has none, so the payload
    // starts at 6 + 1 = 7.
    Bytes m1None = RawPes(0xE0, {0x0F, 1, 2});
    Bytes m1Stuffed = RawPes(0xC0, {0xFF, 0xFF, 0xFF, 0x0F, 8});
    Bytes padding = RawPes(0xBE, Filler(10, 0xFF));
    Bytes private2 = RawPes(0xBF, {0x80, 0x81, 2, 3});
    // A declared length of 0 leaves the end open, and the next pack header closes the packet: 20
    // bytes of payload after 14 of header.
    Bytes zeroThenPack = Cat({RawPes(0xE0, Cat({{0x80, 0x80, 5}, PtsOnly(1000), Filler(20)}), 0), Mpeg2Pack()});
    // The end code 0xB9 does not close a packet of open length, so its 4 bytes count as payload:
    // 20 + 4 = 24.
    Bytes zeroToEnd = RawPes(0xE0, Cat({{0x80, 0x80, 5}, PtsOnly(1000), Filler(20), {0, 0, 1, 0xB9}}), 0);
    // The declared length covers 2 payload bytes. The 6 bytes after it are too few for another
    // packet header with data and are added, so the payload is 8 bytes while the remaining PES
    // length stays 2.
    Bytes trailingKept = Cat({Mpeg2Pes(0xE0, {}, {1, 2}), Filler(6)});
    // Five bytes stand before the real start code, which moves the payload from 14 to 19 and the
    // reported file offset from 1000 to 1005.
    Bytes lowCodeFirst = Cat({{0, 0, 1, 0x00, 0x44}, ptsOnly});
    Bytes pack3 = Mpeg2Pack(3);
    const HeaderCase cases[] = {
        {"MPEG-2, PTS at the top of 33 bits", ptsOnly, 0, 0x1E0, 2, TOP33, 0, 14, 4, 4, -1},
        {"MPEG-2, PTS after the wrap, DTS before it", ptsDtsWrap, 0, 0x1E1, 3, 2, TOP33 - 1, 19, 1, 1, -1},
        {"MPEG-2, PTS and DTS near 2^33", ptsDtsTop, 0, 0x1E0, 3, TOP33, TOP33 - 3003, 19, 2, 2, -1},
        {"MPEG-1, two stuffing bytes, STD fields, PTS and DTS", m1Full, 0, 0x1C0, 3, TOP33, 0x123456789LL, 20, 3, 3,
         -1},
        {"MPEG-1, STD fields and PTS", m1Pts, 0, 0x1E0, 2, 3600, 0, 13, 1, 1, -1},
        {"MPEG-1 without timestamps", m1None, 0, 0x1E0, 0, 0, 0, 7, 2, 2, -1},
        {"MPEG-1 stuffing, then no timestamps", m1Stuffed, 0, 0x1C0, 0, 0, 0, 10, 1, 1, -1},
        {"padding stream: payload right after the length", padding, 0, 0x1BE, 0, 0, 0, 6, 10, 10, -1},
        {"private stream 2: payload right after the length", private2, 0, 0x1BF, 0, 0, 0, 6, 4, 4, -1},
        {"length 0 runs to the next pack", zeroThenPack, 0, 0x1E0, 2, 1000, 0, 14, 20, 0, -1},
        {"length 0 runs to the end of the data; lower codes are passed", zeroToEnd, 0, 0x1E0, 2, 1000, 0, 14, 24, 0,
         -1},
        {"up to 6 trailing bytes are attached", trailingKept, 0, 0x1E0, 0, 0, 0, 9, 8, 2, -1},
        {"a start code below 0x1B0 makes it search on", lowCodeFirst, 0, 0x1E0, 2, TOP33, 0, 19, 4, 4, -1},
        {"declared length shorter than the header", Mpeg2Pes(0xE0, PtsOnly(5), {1}, 2, 7), 2, 0x1E0, 2, 5, 0, -1, 0, 0,
         -1},
        {"declared length inside the header data", Mpeg2Pes(0xE0, PtsOnly(5), {1}, 2, 3), 2, 0x1E0, 0, 0, 0, -1, 0, 0,
         -1},
        {"PTS flagged but PES_header_data_length 0", Mpeg2Pes(0xE0, PtsOnly(5), {1}, 2, -1, 0, 0), 2, 0x1E0, 2, 0, 0,
         -1, 0, 0, -1},
        {"PES_header_data_length beyond the data", Mpeg2Pes(0xE0, {}, {}, 0, -1, 0, 200), 2, 0x1E0, 0, 0, 0, -1, 0, 0,
         -1},
        {"private stream 1, AC-3 sync byte", Mpeg2Pes(0xBD, {}, {0x0B, 0x77}), 0, 0x1BD, 0, 0, 0, 9, 2, 2, 0x80},
        {"private stream 1, LPCM substream", Mpeg2Pes(0xBD, {}, {0xA1, 7}), 0, 0x1BD, 0, 0, 0, 9, 2, 2, 0xA1},
        {"private stream 1, unknown first byte", Mpeg2Pes(0xBD, {}, {0x20, 7}), 0, 0x1BD, 0, 0, 0, 9, 2, 2, -1},
        {"private stream 1 without payload", Mpeg2Pes(0xBD, {}, {}), 0, 0x1BD, 0, 0, 0, 9, 0, 0, -1},
        {"MPEG-2 pack header", Mpeg2Pack(3), 1, 0x1BA, 0, 0, 0, -1, 0, 0, -1},
        {"MPEG-1 pack header", Mpeg1Pack(), 1, 0x1BA, 0, 0, 0, -1, 0, 0, -1},
        {"pack header cut short", Bytes(pack3.begin(), pack3.end() - 1), 2, 0x1BA, 0, 0, 0, -1, 0, 0, -1},
        {"program end", {0, 0, 1, 0xB9}, 3, 0x1B9, 0, 0, 0, -1, 0, 0, -1},
        {"three bytes", {0, 0, 1}, 2, 0, 0, 0, 0, -1, 0, 0, -1},
        {"declared length beyond the data", RawPes(0xE0, {0x0F}, 9), 2, 0x1E0, 0, 0, 0, -1, 0, 0, -1},
        {"no start code at all", Filler(40), 2, 0, 0, 0, 0, -1, 0, 0, -1},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory holds no pins and keeps its initial discovering state, in which PES
        // headers are parsed even for a stream without a pin. With discovering off, ParsePSPacket
        // below returns such packets whole.
        FakePinDirectory pins;
        CMpegPacketParser parser(&pins, nullptr);
        parser.SetFileType(FILETYPE_PROGRAM);
        GuardedBytes g(c.bytes);
        PacketInfo info;
        // Not zero, so that a file offset computed from the buffer alone, without the caller's
        // base, does not match.
        const LONGLONG offset = 1000;
        ASSERT_EQ(c.expected, parser.ParsePacketInfo(&info, g.data(), g.size(), offset));
        // The PID is compared on failure too: it is known as soon as the start code is read,
        // before the lengths are checked.
        EXPECT_EQ(c.pid, info.PID);
        // Rows that do not return 0 end here, so their remaining columns are not compared.
        if (c.expected != 0)
            continue;
        EXPECT_EQ(1u, info.payload_unit_start_indicator);
        EXPECT_EQ(1u, info.payloadPresent);
        EXPECT_EQ(1u, info.PESHeaderPresent);
        EXPECT_EQ(c.flags, info.PTS_DTS_flags);
        EXPECT_EQ(c.pts, info.PTS);
        EXPECT_EQ(c.dts, info.DTS);
        EXPECT_EQ(c.payloadAt, info.pPayload - g.data());
        // Payload sizes are kept in bits: 4 bytes are 32.
        EXPECT_EQ(c.payloadBytes * 8, info.payloadBits);
        EXPECT_EQ(0, info.payloadBitOffset);
        EXPECT_EQ(c.pesLength, info.PES_packet_length);
        EXPECT_EQ(c.substream, info.substreamId);
        // Finds the packet's start independently of the parser, passing over start codes below
        // 0xB0 as it does. The loop needs no bound because a row that returned 0 contains such a
        // start code.
        const BYTE* start = g.data();
        while (!(start[0] == 0 && start[1] == 0 && start[2] == 1 && start[3] >= 0xB0))
            ++start;
        EXPECT_EQ(offset + (start - g.data()), info.fileOffset);
        EXPECT_EQ(start, info.pPESStart);
        // Counted from the start code and not from the buffer: with five bytes in front, the
        // payload at 19 still gives a header of 14.
        EXPECT_EQ((DWORD)(info.pPayload - start), info.PESHeaderLength);
    }
}

// MPEG-1 keeps its STD fields directly in the header and MPEG-2 in the PES extension, but both end
// up in the same P_STD members.
TEST(ParsePacketInfo, Mpeg1StdFieldsGoToThePStdFields)
{
    Bytes packet = RawPes(0xC0, Cat({{0xFF, 0xFF}, Mpeg1Std(1, 0x1234), PtsDts(3003, 0), {7}}));
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    GuardedBytes g(packet);
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, g.data(), g.size(), 0));
    EXPECT_EQ(1u, info.P_STD_buffer_flag);
    EXPECT_EQ(1u, info.P_STD_buffer_scale);
    EXPECT_EQ(0x1234u, info.P_STD_buffer_size);
    EXPECT_EQ(3u, info.PTS_DTS_flags);
    // 2 stuffing bytes, 2 STD bytes and 10 timestamp bytes follow the length field.
    EXPECT_EQ(14u, info.headerBytesAfterLength);
}

// Sets each optional part of an MPEG-2 PES header at once. The parts have no tags of their own and
// are found by their order alone, so a wrong size for one of them shifts the values of those
// behind it. A new field has to be put in at its place in the standard's order.
TEST(ParsePacketInfo, Mpeg2OptionalFieldsAndExtension)
{
    Bytes opt;
    // Only bit 32 of this value is set, so the PTS would read as 0 if the parser combined its
    // parts in 32 bits.
    PutTimestamp(opt, 2, 0x100000000LL);             // PTS
    // The set bits other than the extension's are the fixed prefix and the markers between the
    // parts of the base. In the last byte, 0x03 is the extension value 1 followed by a marker bit.
    Put(opt, {0x44, 0x00, 0x04, 0x00, 0x04, 0x03});  // ESCR base 0, extension 1
    Put(opt, {0x80, 0x00, 0x03});                    // ES_rate 1
    // Read from the top as 000, 01, 1, 01: three bits of control, two of field_id, one of refresh,
    // two of truncation.
    Put(opt, {0x0D});                                // trick mode: fast forward, field_id 1, refresh 1, truncation 1
    Put(opt, {0x85});                                // additional_copy_info 5
    Put(opt, {0xBE, 0xEF});                          // previous_PES_packet_CRC
    // The upper four bits announce the first four parts and the lowest bit the second extension.
    // The three bits between them are reserved and must not be taken for flags.
    Put(opt, {0xF9});                                // private data, pack field, counter, P-STD, extension 2
    for (int i = 0; i < 16; ++i)
        opt.push_back((BYTE)(0xA0 + i));
    Put(opt, {3, 0xEE, 0xEE, 0xEE});              // pack_field_length 3 and its bytes
    Put(opt, {0x80 | 0x25, 0x80 | 0x40 | 0x07});  // counter 0x25, MPEG-1 identifier, stuff 7
    Put(opt, {0x60 | 0x12, 0x34});                // P-STD scale 1, size 0x1234
    Put(opt, {0x82, 0x11, 0x22});                 // extension field length 2 and its bytes
    // The 2 gives the PTS flag, and 0x3F sets the six flags of the parts after it, from ESCR to
    // the extension.
    Bytes packet = Mpeg2Pes(0xE0, opt, {0x42}, 2, -1, 0x3F);
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    GuardedBytes g(packet);
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, g.data(), g.size(), 0));
    EXPECT_EQ(0x100000000LL, info.PTS);
    EXPECT_EQ(1u, info.ESCR_flag);
    EXPECT_EQ(0, info.ESCR);
    EXPECT_EQ(1u, info.ESCR_extension);
    EXPECT_EQ(1u, info.ES_rate);
    EXPECT_EQ(0u, info.trick_mode_control);
    EXPECT_EQ(1u, info.field_id);
    EXPECT_EQ(1u, info.intra_slice_refresh);
    EXPECT_EQ(1u, info.frequency_truncation);
    EXPECT_EQ(5u, info.additional_copy_info);
    EXPECT_EQ(0xBEEFu, info.previous_PES_packet_CRC);
    EXPECT_EQ(0xA0, info.PES_private_data[0]);
    EXPECT_EQ(0xAF, info.PES_private_data[15]);
    EXPECT_EQ(3u, info.pack_field_length);
    EXPECT_EQ(0x25u, info.program_packet_sequence_counter);
    EXPECT_EQ(1u, info.MPEG1_MPEG2_identifier);
    EXPECT_EQ(7u, info.original_stuff_length);
    EXPECT_EQ(1u, info.P_STD_buffer_scale);
    EXPECT_EQ(0x1234u, info.P_STD_buffer_size);
    EXPECT_EQ(2u, info.PES_extension_field_length);
    // The parts put together above are 46 bytes: 18 up to the CRC, 1 of extension flags, then 16,
    // 4, 2, 2 and 3.
    EXPECT_EQ((DWORD)opt.size(), info.PES_header_data_length);
    // The single payload byte follows the 46 bytes directly, so reading 0x42 below shows that the
    // header's end was met exactly.
    ASSERT_EQ(8, info.payloadBits);
    EXPECT_EQ(0x42, *info.pPayload);
}

TEST(ParsePacketInfo, SkipsStayInsideTheHeader)
{
    // Each length would carry a skip past the header data (or the packet).
    const struct
    {
        const char* name;
        Bytes optional;
    } cases[] = {
        {"private data cut", Cat({{0x80}, Filler(10)})},
        {"pack field longer than the header", {0x40, 200, 1, 2}},
        {"extension field longer than the header", {0x01, 0xFF, 1}},
        {"P-STD field cut", {0x10, 0x60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 300 payload bytes make the packet longer than any of the skips. A pack field of 200
        // bytes would still end inside the packet, so the parser has to measure against the header
        // data length and not the packet's end.
        Bytes packet = Mpeg2Pes(0xE0, c.optional, Filler(300), 0, -1, 0x01);
        FakePinDirectory pins;
        CMpegPacketParser parser(&pins, nullptr);
        parser.SetFileType(FILETYPE_PROGRAM);
        GuardedBytes g(packet);
        PacketInfo info;
        EXPECT_EQ(2, parser.ParsePacketInfo(&info, g.data(), g.size(), 0));
    }
}

// Covers the link between packets and pins in a program stream: an existing pin lends its state, a
// new audio, video or private stream gets a pin, and other ids get none. The pin directory is
// shared by the steps, so their order matters.
TEST(ParsePSPacket, CreatesPinsOfNewStreamsAndTakesTheirContinuity)
{
    FakePinDirectory pins;
    // With discovering off, a packet without a pin is not looked into. That makes the difference
    // between a created and a missing pin visible in the parsed fields.
    pins.discovering = FALSE;
    FakePacketPin* audio = pins.Add(0x1C0, AUDIO_MPEG1);
    audio->continuity = 9;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    PacketInfo info;

    Bytes a = Mpeg2Pes(0xC0, PtsOnly(1), {1}, 2);
    ASSERT_EQ(0, parser.ParsePSPacket(&info, a.data(), (LONG)a.size(), 5, 0x1C0));
    // Program stream packets carry no continuity counter, so the value is taken from the stream's
    // pin.
    EXPECT_EQ(9u, info.continuity_counter);

    // The kind is a first choice made from the stream id alone: 0xE3 starts as MPEG-1 video even
    // though its packet here has an MPEG-2 PES header.
    const struct
    {
        BYTE id;
        int kind;
    } created[] = {{0xE3, VIDEO_MPEG1}, {0xBD, PRIVATE_1}, {0xDF, AUDIO_MPEG1}};
    for (const auto& c : created) {
        Bytes p = Mpeg2Pes(c.id, PtsOnly(1), {0x0B}, 2);
        ASSERT_EQ(0, parser.ParsePSPacket(&info, p.data(), (LONG)p.size(), 5, 0x100u + c.id));
        // A pin that was just created has counted nothing yet. This also shows that the 9 of the
        // audio pin is not left over in info, which is reused for each call.
        EXPECT_EQ(0u, info.continuity_counter);
        FakePacketPin* pin = pins.Find(0x100 + c.id);
        ASSERT_NE(nullptr, pin);
        EXPECT_EQ(c.kind, pin->m_nKind);
        EXPECT_EQ(0x100 + c.id, pin->m_nStreamType);
        EXPECT_EQ(HasPTS(info), true);  // the new pin's packet is parsed at once
    }

    // Other stream ids get no pin; without one, and not discovering, the
    // payload is the whole packet.
    Bytes pad = Mpeg2Pes(0xF0, PtsOnly(1), {1}, 2);
    ASSERT_EQ(0, parser.ParsePSPacket(&info, pad.data(), (LONG)pad.size(), 5, 0x1F0));
    EXPECT_EQ(nullptr, pins.Find(0x1F0));
    // The payload starts at the start code itself, so all 15 bytes of the packet are in it, header
    // included.
    EXPECT_EQ(pad.data(), info.pPayload);
    EXPECT_EQ((LONG)pad.size() * 8, info.payloadBits);
    EXPECT_EQ(0u, info.PTS_DTS_flags);

    // A pin that cannot be made leaves the packet without one.
    pins.setStreamResult = E_OUTOFMEMORY;
    Bytes v = Mpeg2Pes(0xE9, PtsOnly(1), {1});
    // The failure of the pin is not returned: the packet still gives 0, so one stream that can't
    // get a pin does not stop the parse.
    EXPECT_EQ(0, parser.ParsePSPacket(&info, v.data(), (LONG)v.size(), 5, 0x1E9));
    EXPECT_EQ(nullptr, pins.Find(0x1E9));
}

// The two ids are members of the parser, set by hand here. A packet whose id equals one of them
// keeps its start code and length in the payload.
TEST(ParsePayload, SystemHeaderAndProgramMapAreWholePackets)
{
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    parser.m_nSystemHeaderStreamId = 0x1BB;
    parser.m_nProgramMapStreamId = 0x1BC;
    for (BYTE id : {(BYTE)0xBB, (BYTE)0xBC}) {
        // 0x80 has the two top bits of an MPEG-2 PES header. If the packet were taken for one, its
        // fields would be filled, so the stream_id of 0 below shows that this did not happen.
        Bytes p = RawPes(id, Filler(12, 0x80));
        GuardedBytes g(p);
        PacketInfo info;
        ASSERT_EQ(0, parser.ParsePacketInfo(&info, g.data(), g.size(), 77));
        EXPECT_EQ(g.data(), info.pPayload);
        EXPECT_EQ(g.size() * 8, info.payloadBits);
        EXPECT_EQ(77, info.fileOffset);
        EXPECT_EQ(0u, info.stream_id);
    }
}

// The pin tells how many sync layer bytes follow the PES header, and the parser steps over them:
// of AA BB CC only CC is left. The PES header length stays 9, as the 2 bytes are counted in
// SLHeaderLength.
TEST(ParsePayload, SyncLayerHeaderFollowsThePESHeader)
{
    FakePinDirectory pins;
    FakePacketPin* pin = pins.Add(0x1E0, VIDEO_MPEG4);
    pin->slHeaderBytes = 2;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    Bytes p = Mpeg2Pes(0xE0, {}, {0xAA, 0xBB, 0xCC});
    GuardedBytes g(p);
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, g.data(), g.size(), 0));
    EXPECT_EQ(2u, info.SLHeaderLength);
    EXPECT_EQ(0xCC, *info.pPayload);
    EXPECT_EQ(8, info.payloadBits);
    EXPECT_EQ(9u, info.PESHeaderLength);

    // An error from the pin comes back unchanged and is not turned into one of the parser's own
    // codes.
    pin->slResult = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, parser.ParsePacketInfo(&info, g.data(), g.size(), 0));
}

// --- Transport packets -----------------------------------------------------

struct TsCase
{
    const char* name;
    Bytes packet;
    int expected;
    // In the rows that return 0 the two add up to 188, for example 12 + 176 for the PCR.
    LONG payloadAt, payloadBytes;
};

// The adaptation field sits between the 4-byte header and the payload, so its length decides where
// the payload starts. Fields that would reach past its end make the packet invalid with result 2.
TEST(ParsePacketInfo, TransportHeaderAndAdaptationField)
{
    // The length byte does not count itself: 183 and that byte fill the 184 bytes after the header
    // and leave no payload.
    Bytes afOnly = {183, 0x00};
    afOnly.resize(184, 0xFF);
    // One more than fits: 184 and its length byte would need 185 bytes.
    Bytes tooLong = {184};
    // The length of 7 is the flag byte and 6 bytes of PCR. The base's last bit is the top bit of
    // 0x80, and the extension is 0x001.
    Bytes pcr = {7, 0x10, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01};  // base 1, extension 1
    // Of the 3 bytes, the flags and the private length take two, so one is left where 5 are
    // announced.
    Bytes privateCut = {3, 0x02, 5, 1};
    // An OPCR takes 6 bytes, but only 3 follow the flags.
    Bytes opcrCut = {4, 0x08, 0, 0, 0};
    const TsCase cases[] = {
        {"payload only: 184 bytes", TsPacket(0x44, false, 1, {}, {}), 0, 4, 184},
        {"adaptation field only, length 183: no payload", TsPacket(0x44, false, 2, afOnly, {}), 0, 188, 0},
        {"adaptation field length 184", TsPacket(0x44, false, 3, tooLong, {}), 2, -1, 0},
        {"adaptation field length 0: 183 bytes", TsPacket(0x44, false, 3, {0}, {}), 0, 5, 183},
        {"PCR", TsPacket(0x44, false, 3, pcr, {}), 0, 12, 176},
        {"private data past the field", TsPacket(0x44, false, 3, privateCut, {}), 2, -1, 0},
        {"OPCR past the field", TsPacket(0x44, false, 3, opcrCut, {}), 2, -1, 0},
    };
    for (const TsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMpegPacketParser parser(nullptr, nullptr);
        parser.SetFileType(FILETYPE_TS188);
        GuardedBytes g(c.packet);
        PacketInfo info;
        ASSERT_EQ(c.expected, parser.ParsePacketInfo(&info, g.data(), g.size(), 376));
        if (c.expected != 0)
            continue;
        EXPECT_EQ(0x44u, info.PID);
        EXPECT_EQ(c.payloadAt, info.pPayload - g.data());
        EXPECT_EQ(c.payloadBytes * 8, info.payloadBits);
        EXPECT_EQ(376, info.fileOffset);
    }

    CMpegPacketParser parser(nullptr, nullptr);
    parser.SetFileType(FILETYPE_TS188);
    Bytes p = TsPacket(0x1ABC & 0x1FFF, true, 3, pcr, {}, 9);
    // Only bits 7 and 5 are set. The unit start in bit 6 and the PID's upper five bits in the same
    // byte must survive.
    p[1] |= 0xA0;  // transport_error_indicator, transport_priority
    p[3] |= 0xC0;  // scrambling control 3
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, p.data(), (LONG)p.size(), 0));
    // The PCR counts 27 MHz ticks, base * 300 + extension: 1 * 300 + 1 = 301.
    EXPECT_EQ(301, info.PCR);
    EXPECT_EQ(1u, info.PCR_flag);
    EXPECT_EQ(1u, info.transport_error_indicator);
    EXPECT_EQ(1u, info.transport_priority);
    EXPECT_EQ(1u, info.payload_unit_start_indicator);
    EXPECT_EQ(3u, info.transport_scrambling_control);
    EXPECT_EQ(9u, info.continuity_counter);
    EXPECT_EQ(0x1ABCu & 0x1FFF, info.PID);
}

TEST(ParsePacketInfo, AdaptationFieldExtension)
{
    // 21 counts the bytes after the length byte. The parts below use 14 of them, and the rest is
    // stuffing.
    Bytes af = {21, 0x45};        // random access, splicing point, extension
    Put(af, {0x05});              // splice_countdown
    // The four parts need 1 + 2 + 3 + 5 = 11 bytes, so one byte of the extension is left over that
    // the parser has to pass.
    Put(af, {12, 0xFF});          // extension length 12: ltw, piecewise, seamless
    Put(af, {0x81, 0x23});        // ltw_valid 1, ltw_offset 0x123
    // The two top bits are reserved. Read into the rate, they would give far more than 42.
    Put(af, {0xC0, 0x00, 0x2A});  // piecewise_rate 42
    Bytes dts;
    // The seamless splice DTS has the layout of a PES timestamp, with splice_type in the four bits
    // where that has its prefix.
    PutTimestamp(dts, 0x5, 0x1ABCDEF01LL);  // splice_type 5
    af.insert(af.end(), dts.begin(), dts.end());
    af.resize(22, 0xFF);
    CMpegPacketParser parser(nullptr, nullptr);
    parser.SetFileType(FILETYPE_TS188);
    Bytes p = TsPacket(0x30, false, 3, af, {});
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, p.data(), (LONG)p.size(), 0));
    EXPECT_EQ(1u, info.random_access_indicator);
    EXPECT_EQ(5u, info.splice_countdown);
    EXPECT_EQ(1u, info.ltw_valid_flag);
    EXPECT_EQ(0x123u, info.ltw_offset);
    EXPECT_EQ(42u, info.piecewise_rate);
    EXPECT_EQ(5u, info.splice_type);
    EXPECT_EQ((DWORD)0xABCDEF01u, info.DTS_next_AU);
    // The adaptation field takes 21 bytes and its length byte, which leaves 183 - 21 = 162 bytes.
    EXPECT_EQ((183 - 21) * 8, info.payloadBits);
}

// What happens to a transport payload depends on the PID's pin and the unit start flag. The same
// parser is used for both packet sizes, so SetFileType has to come before each group.
TEST(ParsePacketInfo, TransportPacketsWithPESAndSections)
{
    FakePinDirectory pins;
    pins.discovering = FALSE;
    pins.Add(0x100, VIDEO_MPEG2);
    pins.Add(0x300, MPEG4_STREAM_SECTIONS);
    CMpegPacketParser parser(&pins, nullptr);
    PacketInfo info;

    // A 192-byte packet's offset is that of its prefix.
    parser.SetFileType(FILETYPE_TS192);
    // Declares length 0, so the packet may run on past this transport packet without being taken
    // for cut.
    Bytes pes = Mpeg2Pes(0xE0, PtsOnly(12345), {1, 2, 3}, 2, 0);
    Bytes ts = Cat({{0, 0, 0, 0}, TsPacket(0x100, true, 1, {}, pes)});
    const BYTE* cursor = ts.data();
    LONG left = (LONG)ts.size(), length = 0;
    // Steps over the 4 prefix bytes and leaves the cursor on the sync byte, which is where
    // ParsePacketInfo expects a packet to begin.
    ASSERT_EQ(0, parser.SyncToNextPacket(&cursor, &left, &length));
    // The offset handed in is that of the sync byte, 1004. The parser takes the prefix off again,
    // so that a seek to the reported 1000 meets the whole 192-byte packet.
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, cursor, length, 1000 + 4));
    EXPECT_EQ(1000, info.fileOffset);
    EXPECT_EQ(12345, info.PTS);
    EXPECT_EQ(1u, info.PESHeaderPresent);

    parser.SetFileType(FILETYPE_TS188);
    // Without the unit start the payload passes unparsed.
    Bytes cont = TsPacket(0x100, false, 1, {}, pes);
    // Holds the same PES bytes as before, so it is the missing unit start alone that keeps the
    // header from being parsed.
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, cont.data(), 188, 0));
    EXPECT_EQ(0u, info.PESHeaderPresent);
    EXPECT_EQ(184 * 8, info.payloadBits);
    // A unit start whose payload is no PES packet is invalid.
    Bytes bad = TsPacket(0x100, true, 1, {}, {0, 0, 2, 0xE0, 0, 0});
    EXPECT_EQ(2, parser.ParsePacketInfo(&info, bad.data(), 188, 0));
    // A PID without a pin while not discovering: the whole payload.
    Bytes unknown = TsPacket(0x555, true, 1, {}, pes);
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, unknown.data(), 188, 0));
    EXPECT_EQ(0u, info.PESHeaderPresent);
    // An MPEG-4 section stream gets a section header.
    Bytes sec = TsPacket(0x300, true, 1, {}, {0, 0x04, 0xB0, 0x09, 0, 1, 0xC1, 0, 0, 0xAB});
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, sec.data(), 188, 0));
    EXPECT_EQ(1u, info.sectionFlag);
    EXPECT_EQ(4u, info.sectionHeader.table_id);
    // The field in the packet is 9. The 5 header bytes that follow it are taken off.
    EXPECT_EQ(4u, info.sectionHeader.section_length);
    EXPECT_EQ(0xAB, *info.pPayload);
    // Cut to the section: the stuffing that fills the rest of the transport packet is not payload.
    EXPECT_EQ(4 * 8, info.payloadBits);
}

// --- PSI section headers ---------------------------------------------------

TEST(ParsePSISectionHeader, CutsTheDataToTheSectionOrRemembersTheMissingPart)
{
    CMpegPacketParser parser(nullptr, nullptr);
    // pointer_field 2, two bytes skipped, then a section of 9 bytes (5 of
    // header, 4 of data) followed by stuffing.
    Bytes b = {2, 0xEE, 0xEE, 0x02, 0xB0, 0x09, 0x12, 0x34, 0xC5, 0x01, 0x02, 1, 2, 3, 4, 0xFF, 0xFF};
    GuardedBytes g(b);
    PSISectionHeader h;
    const BYTE* p = g.data();
    LONG bits = g.size() * 8, offset = 0;
    // TRUE means that the data begins with a pointer_field. Pointer, bit count and header are
    // updated together on success.
    ASSERT_EQ(0, parser.ParsePSISectionHeader(TRUE, &h, &p, &bits, &offset));
    EXPECT_EQ(2u, h.pointer_field);
    EXPECT_EQ(g.data() + 3, h.pSection);
    EXPECT_EQ(2u, h.table_id);
    EXPECT_EQ(1u, h.section_syntax_indicator);
    EXPECT_EQ(0x1234u, h.table_id_extension);
    // 0xC5 is 11 00010 1 in bits: two reserved, version 2, and the current flag.
    EXPECT_EQ(2u, h.version_number);
    EXPECT_EQ(1u, h.current_next_indicator);
    EXPECT_EQ(1u, h.section_number);
    EXPECT_EQ(2u, h.last_section_number);
    EXPECT_EQ(4u, h.section_length);
    // The section starts at 3, behind the pointer_field and the 2 bytes it skips, and has 8 header
    // bytes.
    EXPECT_EQ(g.data() + 11, p);
    // Six bytes follow the header, but the section owns only four of them, 4 * 8 = 32 bits. The
    // two stuffing bytes are cut off.
    EXPECT_EQ(32, bits);

    // The section runs on in the next packet: 3 bytes here, 7 missing.
    Bytes longer = {0, 0x02, 0xB0, 0x0F, 0x12, 0x34, 0xC5, 0x01, 0x02, 1, 2, 3};
    GuardedBytes g2(longer);
    p = g2.data();
    bits = g2.size() * 8;
    ASSERT_EQ(0, parser.ParsePSISectionHeader(TRUE, &h, &p, &bits, &offset));
    // 0x0F is 15, less 5 header bytes makes 10. The bit count covers the 3 bytes present, so a
    // caller sees from the two that 7 are still to come.
    EXPECT_EQ(10u, h.section_length);
    EXPECT_EQ(24, bits);

    // Short header: the length as read.
    Bytes shortHeader = {0x70, 0x30, 0x05, 1, 2, 3, 4, 5};
    p = shortHeader.data();
    bits = (LONG)shortHeader.size() * 8;
    // FALSE: there is no pointer_field, and 0x70 is already the table_id. With the syntax bit
    // clear the header ends after 3 bytes, so nothing is taken off the length and 5 * 8 = 40 bits
    // remain.
    ASSERT_EQ(0, parser.ParsePSISectionHeader(FALSE, &h, &p, &bits, &offset));
    EXPECT_EQ(0u, h.section_syntax_indicator);
    EXPECT_EQ(5u, h.section_length);
    EXPECT_EQ(40, bits);

    // The data ends inside the header, or the pointer field points past it.
    for (const Bytes& cut : {Bytes{0, 0x02, 0xB0, 0x09, 0x12}, Bytes{20, 1, 2, 3}, Bytes{0, 0x02}}) {
        GuardedBytes gc(cut);
        p = gc.data();
        bits = gc.size() * 8;
        EXPECT_EQ(2, parser.ParsePSISectionHeader(TRUE, &h, &p, &bits, &offset));
        // On failure the caller's pointer and bit count are left as they were, although part of
        // the header had been read.
        EXPECT_EQ(gc.data(), p);
        EXPECT_EQ(gc.size() * 8, bits);
    }
}

// --- Program association ---------------------------------------------------

struct PatRun
{
    // Declared before the parser, which holds its address, so that it is constructed first and
    // destroyed last.
    FakePinDirectory pins;
    CMpegPacketParser parser{&pins, nullptr};
    PatRun() { parser.SetFileType(FILETYPE_TS188); }
    // Takes the two steps a table packet needs, header first and association second, and stops at
    // the first result other than 0. The parser stays the same between calls, so a section can be
    // fed in pieces.
    int Feed(const Bytes& packet)
    {
        PacketInfo info;
        int r = parser.ParsePacketInfo(&info, packet.data(), (LONG)packet.size(), 0);
        if (r != 0)
            return r;
        return parser.ProcessProgramAssociation(&info);
    }
};

// Wraps section bytes into a packet on PID 0. Only a packet that starts a section has the
// pointer_field, so it carries 183 bytes of section and a continuation 184.
Bytes PatPacket(const Bytes& section, bool unitStart = true)
{
    Bytes payload;
    if (unitStart)
        payload.push_back(0);  // pointer_field
    payload.insert(payload.end(), section.begin(), section.end());
    return TsPacket(0, unitStart, 1, {}, payload);
}

// A table names the PIDs of the network and the program map. Pins that discovery had made for them
// as unknown streams are removed, and pins on other PIDs stay.
TEST(ProgramAssociation, SetsThePIDsAndRemovesTheirPins)
{
    PatRun run;
    run.pins.Add(0x10, MPEG_STREAM_UNKNOWN);
    run.pins.Add(0x100, MPEG_STREAM_UNKNOWN);
    run.pins.Add(0x200, VIDEO_MPEG2);
    // Stuffing after the section reads as program 0xFFFF on PID 0x1FFF: it
    // must not be taken for an entry.
    run.pins.Add(0x1FFF, MPEG_STREAM_UNKNOWN);
    ASSERT_EQ(0, run.Feed(PatPacket(PatSection({{0, 0x10}, {1, 0x100}}))));
    EXPECT_EQ(0x10, run.parser.m_nNetworkPID);
    EXPECT_EQ(0x100, run.parser.m_nPMTPID);
    // Removed in the order of the table's entries.
    EXPECT_EQ((std::vector<LONG>{0x10, 0x100}), run.pins.removed);
    EXPECT_NE(nullptr, run.pins.Find(0x200));
    EXPECT_NE(nullptr, run.pins.Find(0x1FFF));
    // The assembled section is dropped once it has been read, so the next table starts with an
    // empty buffer.
    EXPECT_EQ(0, run.parser.m_patBuffer.GetSize());
}

TEST(ProgramAssociation, Cases)
{
    // Program 1 is on the null packet PID 0x1FFF and is passed over. Program 2 is taken, and
    // program 3 comes too late to replace it.
    Bytes good = PatSection({{1, 0x1FFF}, {2, 0x123}, {3, 0x456}});
    Bytes badCrc = good;
    badCrc.back() ^= 1;
    Bytes onlyNetwork = PatSection({{0, 0x1E}});
    // A section_length of 5 covers just the rest of the header, which leaves none of the 4 bytes a
    // CRC needs.
    Bytes tooShort = {0x00, 0xB0, 0x05, 0, 1, 0xC1, 0, 0};
    const struct
    {
        const char* name;
        std::vector<Bytes> packets;
        int expected;  // of the last packet
        LONG network, pmt;
    } cases[] = {
        {"the first program not on 0x1FFF gives the PMT PID", {PatPacket(good)}, 0, -1, 0x123},
        {"a bad CRC is discarded", {PatPacket(badCrc)}, 2, -1, -1},
        {"no program but the network", {PatPacket(onlyNetwork)}, 0, 0x1E, -1},
        {"a section too short for its CRC", {PatPacket(tooShort)}, 2, -1, -1},
        {"the rest of a section whose start was not seen", {PatPacket(good, false)}, 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per row: the expected -1 stands for a PID that no table has set.
        PatRun run;
        int r = -1;
        for (const Bytes& p : c.packets)
            r = run.Feed(p);
        EXPECT_EQ(c.expected, r);
        EXPECT_EQ(c.network, run.parser.m_nNetworkPID);
        EXPECT_EQ(c.pmt, run.parser.m_nPMTPID);
    }
}

TEST(ProgramAssociation, ASectionOverTwoPacketsIsReadWhenTheSecondCompletesIt)
{
    // 60 programs: 252 bytes. 44 programs: 188 bytes, of which the first
    // packet holds all but 5: its header bytes must not count as section data.
    for (int count : {60, 44}) {
        SCOPED_TRACE(count);
        std::vector<std::pair<int, int>> programs;
        for (int i = 1; i <= count; ++i)
            programs.push_back({i, 0x100 + i});
        Bytes section = PatSection(programs);
        // Guards the test's own premise: a section of up to 183 bytes would fit the first packet
        // and never be put together from two.
        ASSERT_GT(section.size(), 183u);
        PatRun run;
        // This entry is the last in the table, so its removal shows that the second packet's bytes
        // were joined correctly. With 44 programs the entry itself is split: it takes bytes 180 to
        // 183, and the first packet ends after 182.
        run.pins.Add(0x100 + count, MPEG_STREAM_UNKNOWN);  // the last program's PID
        Bytes first = PatPacket(Bytes(section.begin(), section.begin() + 183));
        Bytes second = PatPacket(Bytes(section.begin() + 183, section.end()), false);
        EXPECT_EQ(0, run.Feed(first));
        // The first entries have arrived already, but they must not be used before the CRC at the
        // section's end has been checked.
        EXPECT_EQ(-1, run.parser.m_nPMTPID);
        EXPECT_EQ(0, run.Feed(second));
        EXPECT_EQ(0x101, run.parser.m_nPMTPID);
        EXPECT_EQ(nullptr, run.pins.Find(0x100 + count));
    }

    std::vector<std::pair<int, int>> programs;
    for (int i = 1; i <= 60; ++i)
        programs.push_back({i, 0x100 + i});
    Bytes section = PatSection(programs);
    PatRun run;
    EXPECT_EQ(0, run.Feed(PatPacket(Bytes(section.begin(), section.begin() + 183))));
    EXPECT_EQ(0, run.Feed(PatPacket(Bytes(section.begin() + 183, section.end()), false)));

    // A bad CRC afterwards keeps what the good table taught.
    Bytes bad = PatSection({{1, 0x777}});
    // Flips a bit in the CRC and leaves the entry for 0x777 intact, so only the check can keep it
    // out.
    bad[bad.size() - 2] ^= 0x40;
    EXPECT_EQ(2, run.Feed(PatPacket(bad)));
    EXPECT_EQ(0x101, run.parser.m_nPMTPID);
}

TEST(ProgramAssociation, PMTPacketsGetTheirSectionHeaderParsed)
{
    PatRun run;
    ASSERT_EQ(0, run.Feed(PatPacket(PatSection({{1, 0x42}}))));
    // The section_length 0x0D is 13, and less the 5 header bytes it is reported as 8. The PID has
    // no pin: the parser knows it from the association table alone.
    Bytes pmt = TsPacket(0x42, true, 1, {}, {0, 0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00});
    PacketInfo info;
    ASSERT_EQ(0, run.parser.ParsePacketInfo(&info, pmt.data(), 188, 0));
    EXPECT_EQ(1u, info.sectionFlag);
    EXPECT_EQ(2u, info.sectionHeader.table_id);
    EXPECT_EQ(8u, info.sectionHeader.section_length);

    // Resetting the packet state forgets the PMT PID, so a new input has to deliver its own
    // association table before map packets are recognised.
    run.parser.InitPacketState();
    EXPECT_EQ(-1, run.parser.m_nPMTPID);
}

// --- Parse and process -----------------------------------------------------

TEST(ParseAndProcessPacketInfo, ProcessesOnlyPacketsToProcess)
{
    FakePinDirectory pins;
    FakeProcessor processor;
    CMpegPacketParser parser(&pins, &processor);
    parser.SetFileType(FILETYPE_PROGRAM);
    PacketInfo info;
    Bytes pack = Mpeg2Pack();
    // ParsePacketInfo answers 1 for a pack header. Here that becomes 0, since a pack is a valid
    // packet with nothing to process.
    EXPECT_EQ(0, parser.ParseAndProcessPacketInfo(&info, pack.data(), (LONG)pack.size(), 0));
    Bytes end = {0, 0, 1, 0xB9};
    EXPECT_EQ(3, parser.ParseAndProcessPacketInfo(&info, end.data(), 4, 0));
    Bytes bad = Mpeg2Pes(0xE0, PtsOnly(5), {}, 2, 2);
    EXPECT_EQ(2, parser.ParseAndProcessPacketInfo(&info, bad.data(), (LONG)bad.size(), 0));
    EXPECT_TRUE(processor.processed.empty());
    // Not one of the parser's own codes 0 to 3, so a 5 that comes back can only be the processor's
    // answer.
    processor.result = 5;
    Bytes pes = Mpeg2Pes(0xE0, PtsOnly(5), {1}, 2);
    EXPECT_EQ(5, parser.ParseAndProcessPacketInfo(&info, pes.data(), (LONG)pes.size(), 0));
    ASSERT_EQ(1u, processor.processed.size());
    EXPECT_EQ(5, processor.processed[0].PTS);
}

// --- Readers for the searches ----------------------------------------------

TEST(ReadAndParsePSPacketInfo, CompletesShortBuffersFromTheReader)
{
    Bytes file = Cat({Mpeg2Pack(), Mpeg2Pes(0xE0, PtsOnly(4444), Filler(600), 2), Mpeg2Pack(),
                      Mpeg2Pes(0xC0, PtsOnly(5555), Filler(30), 2)});
    // The first pack takes 14 bytes and the video packet 6 + 8 + 600 = 614, then comes another
    // pack of 14: the audio packet starts at 642.
    const LONG first = 14, second = first + 614 + 14;
    FakeReader r(file);
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    PacketInfo info;
    LONG pesLength = 0;

    // Enough buffered: nothing is read, the cursor moves past the packet.
    const BYTE* cursor = file.data() + first;
    // The offset argument is the file position behind the buffered bytes. With everything buffered
    // that is the file's size, and the parser finds the packet's own offset by subtracting what is
    // left.
    LONG left = (LONG)file.size() - first;
    ASSERT_EQ(
        0, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, (LONGLONG)file.size(), &info, &pesLength, 0x1E0));
    EXPECT_EQ(4444, info.PTS);
    // The size without the 6 bytes of start code and length: 614 - 6 = 608. The cursor therefore
    // moves by 6 + pesLength.
    EXPECT_EQ(608, pesLength);
    EXPECT_EQ(first, info.fileOffset);
    EXPECT_EQ(file.data() + first + 6 + pesLength, cursor);
    EXPECT_EQ(0, r.stream->m_nReads);

    // 10 bytes buffered: the rest is read; the cursor moves over all of them.
    cursor = file.data() + first;
    // Ten bytes show the start code and the length but end inside the PTS, so the packet can't be
    // parsed without reading.
    left = 10;
    ASSERT_EQ(0, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, first + 10, &info, &pesLength, 0x1E0));
    EXPECT_EQ(4444, info.PTS);
    EXPECT_EQ(first, info.fileOffset);
    EXPECT_EQ(0, left);
    // A packet completed from the reader gives its header fields but no payload pointer, so a
    // caller has to fetch the payload itself.
    EXPECT_EQ(nullptr, info.pPayload);
    EXPECT_GT(r.stream->m_nReads, 0);

    // The last packet of the input is complete although the read ends early.
    cursor = file.data() + second;
    left = 4;
    ASSERT_EQ(0, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, second + 4, &info, &pesLength, 0x1C0));
    EXPECT_EQ(5555, info.PTS);
    EXPECT_EQ(second, info.fileOffset);

    // Fewer than 6 bytes in all.
    cursor = file.data() + file.size() - 3;
    left = 3;
    EXPECT_EQ(
        3, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, (LONGLONG)file.size(), &info, &pesLength, 0x1C0));

    // Failing reads: the end-of-input codes give 3, others are returned.
    r.stream->m_hrRead = E_FAIL;
    cursor = file.data();
    left = 2;
    EXPECT_EQ(3, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, 2, &info, &pesLength, 0x1BA));
    r.stream->m_hrRead = E_ACCESSDENIED;
    // Unlike E_FAIL above, this code does not count as the end of input and reaches the caller.
    EXPECT_EQ(E_ACCESSDENIED, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, 2, &info, &pesLength, 0x1BA));
}

// A program stream: pack, video (PTS 100, "A"), pack, audio, video without
// PTS ("B"), pack, video (PTS 300, "C").
Bytes KeyFrameStream()
{
    // The parts are 14, 16, 16, 15, 12, 14 and 15 bytes long, so the video packets start at 14, 61
    // and 87. The tests below use these offsets, which move with any change here.
    return Cat({Mpeg2Pack(), Mpeg2Pes(0xE0, PtsOnly(100), {'A', 'A'}, 2), Mpeg2Pack(2),
                Mpeg2Pes(0xC0, PtsOnly(150), {'x'}, 2), Mpeg2Pes(0xE0, {}, {'B', 'B', 'B'}), Mpeg2Pack(),
                Mpeg2Pes(0xE0, PtsOnly(300), {'C'}, 2)});
}

TEST(ReadAndParsePacketInfoForPID, StepsFromPacketToPacketOfOneStream)
{
    Bytes file = KeyFrameStream();
    FakeReader r(file);
    FakePinDirectory pins;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_PROGRAM);
    CPESBuffer packets;
    LONGLONG offset = 0;
    PacketInfo info;
    LONG length = 0;
    std::vector<LONGLONG> found;
    // More rounds than there are packets: the loop is meant to end through S_FALSE, and the bound
    // only stops a search that makes no progress.
    for (int i = 0; i < 10; ++i) {
        int res = parser.ReadAndParsePacketInfoForPID(r.reader, &packets, 0x1E0, &offset, &info, &length);
        if (res != 0) {
            EXPECT_EQ(S_FALSE, res);
            break;
        }
        found.push_back(info.fileOffset);
        // offset is the reader's position behind what is buffered, so taking off the unread bytes
        // gives the start of the packet just found.
        EXPECT_EQ(offset - packets.GetRemaining(), info.fileOffset);
        // The call leaves the found packet at the front of the buffer. Consuming its length is
        // what lets the next call go on to the following one.
        packets.Consume(length);
    }
    const LONGLONG a = 14, b = 61, c = 87;
    EXPECT_EQ((std::vector<LONGLONG>{a, b, c}), found);
}

TEST(IsKeyFrameAtPacket, AsksThePinsParserAndReadsOnWhileItNeedsMore)
{
    Bytes file = KeyFrameStream();
    const LONG first = 14;
    const LONG firstLength = 6 + 10;
    const struct
    {
        const char* name;
        // What the pin's parser is made to answer, in turn: 1 for a key frame, 2 for a P frame, 3
        // for a B frame and -1 for more data needed. They lead to 0, 12, 1 and another packet
        // read.
        std::vector<int> answers;
        int expected;
        // Changed only when a further packet with a PTS is read. The packet without one leaves -1,
        // and the third gives 300.
        LONGLONG pts;
        size_t seen;
    } cases[] = {
        {"key frame in the packet", {1}, 0, -1, 1},
        {"a P frame may be accepted later", {2}, 12, -1, 1},
        {"a B frame", {3}, 1, -1, 1},
        {"needs the next packet, which has no PTS", {-1, 1}, 0, -1, 2},
        {"needs two more packets: the PTS of the last", {-1, -1, 1}, 0, 300, 3},
        {"runs out of input", {}, 1, 300, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader r(file);
        FakePinDirectory pins;
        ScriptedKeyFrameParser keys;
        keys.answers.assign(c.answers.begin(), c.answers.end());
        pins.Add(0x1E0, VIDEO_MPEG2)->parser = &keys;
        CMpegPacketParser parser(&pins, nullptr);
        parser.SetFileType(FILETYPE_PROGRAM);
        CPESBuffer packets;
        PacketInfo info;
        LONG pes;
        // The caller holds the first 12 bytes of the packet.
        const BYTE* cursor = file.data() + first;
        // 12 of the packet's 16 bytes, which end inside the PTS, so the payload has to come from
        // the reader.
        LONG left = 12;
        ASSERT_EQ(0, parser.ReadAndParsePSPacketInfo(&cursor, &left, r.reader, first + 12, &info, &pes, 0x1E0));
        LONGLONG pts = -1;
        // Gets the reader's position behind the held bytes, the bytes themselves and their number,
        // and the packet's whole length. From these it knows that 16 - 12 = 4 bytes are still to
        // be read.
        EXPECT_EQ(c.expected, parser.IsKeyFrameAtPacket(r.reader, &packets, &info, 0x1E0, first + 12,
                                                        file.data() + first, 12, &pts, firstLength, 0x1E0));
        EXPECT_EQ(c.pts, pts);
        ASSERT_EQ(c.seen, keys.seen.size());
        // The payload arrives complete and without its header, although none of it was in the
        // caller's 12 bytes.
        EXPECT_EQ((Bytes{'A', 'A'}), keys.seen[0]);
        if (c.seen > 1) {
            EXPECT_EQ((Bytes{'B', 'B', 'B'}), keys.seen[1]);
        }
        if (c.seen > 2) {
            EXPECT_EQ((Bytes{'C'}), keys.seen[2]);
        }
        // The work buffer is left empty whatever the outcome, so the next search does not begin
        // with old bytes.
        EXPECT_EQ(0, packets.GetSize());
    }
}

TEST(IsKeyFrameAtPacket, RandomAccessIndicatorAndMissingParser)
{
    FakePinDirectory pins;
    ScriptedKeyFrameParser keys;
    pins.Add(0x100, VIDEO_H264)->parser = &keys;
    CMpegPacketParser parser(&pins, nullptr);
    parser.SetFileType(FILETYPE_TS188);
    // An adaptation field of length 1 holds just the flags, with random_access_indicator set.
    Bytes p = TsPacket(0x100, true, 3, {1, 0x40}, Mpeg2Pes(0xE0, {}, {1}, 0, 0));
    FakeReader r(p);
    PacketInfo info;
    ASSERT_EQ(0, parser.ParsePacketInfo(&info, p.data(), 188, 0));
    CPESBuffer packets;
    EXPECT_EQ(0, parser.IsKeyFrameAtPacket(r.reader, &packets, &info, 0x100, 188, p.data(), 188, nullptr, 188, 0));
    // The indicator in the transport header settles the question, and the payload is not examined.
    EXPECT_TRUE(keys.seen.empty());
    info.random_access_indicator = 0;
    // With the indicator cleared, a parser has to be asked. PID 0x555 has no pin and so no parser,
    // and the packet counts as no key frame.
    EXPECT_EQ(1, parser.IsKeyFrameAtPacket(r.reader, &packets, &info, 0x555, 188, p.data(), 188, nullptr, 188, 0));
}

}  // namespace
