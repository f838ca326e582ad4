/*
 * Walks MPEG program streams header by header through a small buffer window and checks where each
 * header is found. The tests build a stream in memory from packs and packets, hand it to a Walker
 * and compare result codes, stream ids and offsets with values computed from the sizes of the
 * parts. From NextPacket, 0 means that a header was found, 1 that no further pack was found, 2 the
 * end of the program, and a failed read comes back as its HRESULT.
 */
#include "CPSPackReader.h"
#include "GuardedBytes.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>

using namespace packettest;

namespace {

struct Walker
{
    // Members are initialised in this order, and the pack reader is built from the two before it,
    // so it has to stay last.
    FakeReader reader;
    GuardedBytes window;
    CPSPackReader packs;
    Walker(const Bytes& bytes, LONG capacity)
          : reader(bytes), window(Bytes(capacity, 0)),
            packs(reader.reader, const_cast<BYTE*>(window.data()), window.size())
    {}
    // (result, stream id, offset) of each step until a non-zero result.
    struct Step
    {
        int result;
        BYTE id;
        LONGLONG offset;
        bool operator==(const Step& o) const { return result == o.result && id == o.id && offset == o.offset; }
    };
    // The step that stops the walk is recorded too, so callers read the reason from the last
    // element.
    std::vector<Step> Walk(int limit = 100)
    {
        std::vector<Step> steps;
        for (int i = 0; i < limit; ++i) {
            BYTE id = 0;
            int r = packs.NextPacket(&id);
            steps.push_back({r, id, id == 0xBA ? packs.GetPackOffset() : packs.GetPacketOffset()});
            if (r != 0)
                break;
        }
        return steps;
    }
};

std::ostream& operator<<(std::ostream& os, const Walker::Step& s)
{
    // Without the cast the id would be printed as a character.
    return os << "{" << s.result << ", " << std::hex << (int)s.id << std::dec << ", " << s.offset << "}";
}

TEST(CPSPackReader, WalksPacksAndPacketsToTheProgramEnd)
{
    // MPEG-2 pack with stuffing, two packets, an MPEG-1 pack, a packet, the end.
    Bytes a = Mpeg2Pes(0xE0, PtsOnly(1), Bytes(40, 0x11), 2);
    Bytes b = Mpeg2Pes(0xC0, {}, Bytes(9, 0x22));
    Bytes file = Cat({Bytes(5, 0x55), Mpeg2Pack(3), a, b, Mpeg1Pack(), b, {0, 0, 1, 0xB9}});
    // The first pack takes 14 bytes and 3 of stuffing, so packet a starts at 5 + 17 = 22.
    const LONGLONG pack1 = 5, a1 = pack1 + 17, b1 = a1 + (LONGLONG)a.size(), pack2 = b1 + (LONGLONG)b.size(),
                   b2 = pack2 + 12, end = b2 + (LONGLONG)b.size();
    // The 16-byte window is smaller than the 40-byte payload of a; the steps must not depend on
    // that.
    for (LONG capacity : {16L, 64L, 4096L}) {
        SCOPED_TRACE(capacity);
        Walker w(file, capacity);
        std::vector<Walker::Step> expected = {{0, 0xBA, pack1}, {0, 0xE0, a1}, {0, 0xC0, b1},
                                              {0, 0xBA, pack2}, {0, 0xC0, b2}, {2, 0xB9, end}};
        EXPECT_EQ(expected, w.Walk());
    }
}

TEST(CPSPackReader, ResynchronisesOnTheNextPackAfterDamage)
{
    Bytes a = Mpeg2Pes(0xE0, {}, Bytes(20, 0x11));
    Bytes lying = a;
    // The next header would then be expected at 14 + 6 + 3 = 23, while the packet runs to 43.
    lying[5] = 3;  // the length points into the middle of the packet
    Bytes file = Cat({Mpeg2Pack(), lying, Mpeg2Pack(), a});
    const LONGLONG second = 14 + (LONGLONG)a.size();
    Walker w(file, 32);
    std::vector<Walker::Step> steps = w.Walk();
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ((Walker::Step{0, 0xBA, 0}), steps[0]);
    EXPECT_EQ((Walker::Step{0, 0xE0, 14}), steps[1]);
    EXPECT_EQ((Walker::Step{0, 0xBA, second}), steps[2]);  // resynchronised
    EXPECT_EQ((Walker::Step{0, 0xE0, second + 14}), steps[3]);
    // Past the last packet nothing is left: no pack found.
    EXPECT_EQ(1, steps.back().result);
    EXPECT_EQ(0xBA, steps.back().id);
}

TEST(CPSPackReader, EndLimitAndInputWithoutPacks)
{
    Bytes a = Mpeg2Pes(0xE0, {}, Bytes(20, 0x11));
    Bytes file = Cat({Mpeg2Pack(), a, Mpeg2Pack(), a});
    Walker w(file, 64);
    // The packet takes 29 bytes, so the second pack starts at 43 and the limit is 53: its start
    // code is within reach, its 14 bytes are not.
    w.packs.SetEnd(14 + (LONGLONG)a.size() + 10);  // inside the second pack header
    std::vector<Walker::Step> steps = w.Walk();
    ASSERT_EQ(4u, steps.size());
    EXPECT_EQ((Walker::Step{0, 0xBA, 14 + (LONGLONG)a.size()}), steps[2]);
    EXPECT_EQ(1, steps[3].result);  // the rest of that pack header lies past the limit

    const BYTE* data;
    LONG count;
    EXPECT_EQ(2, w.packs.GetData(14 + (LONGLONG)a.size() + 10, 4, &data, &count));
    EXPECT_EQ(0, w.packs.GetData(10, 100, &data, &count));
    // From 10 to the limit at 53.
    EXPECT_EQ(43, count);  // clipped at the limit
    EXPECT_EQ(E_POINTER, w.packs.Refill(0, 65));

    Walker none(Bytes(1000, 0), 64);
    BYTE id = 0;
    EXPECT_EQ(1, none.packs.NextPacket(&id));
    EXPECT_EQ(0xBA, id);
    EXPECT_EQ(1, none.packs.ResyncFrom(0));
}

TEST(CPSPackReader, ResyncFindsAPackCodeAcrossWindows)
{
    // At 13, 14 and 15 the four-byte start code begins within the first 16 bytes and ends beyond
    // them.
    for (size_t at = 10; at < 20; ++at) {
        Bytes file(40, 0x55);
        Bytes pack = Mpeg2Pack();
        std::copy(pack.begin(), pack.end(), file.begin() + at);
        Walker w(file, 16);
        SCOPED_TRACE(at);
        EXPECT_EQ(0, w.packs.ResyncFrom(0));
        EXPECT_EQ((LONGLONG)at, w.packs.GetPackOffset());
        EXPECT_EQ(-1, w.packs.GetPacketOffset());
        EXPECT_EQ(1, w.packs.Resync());  // no further pack
    }
}

TEST(CPSPackReader, ReadFailuresAreReported)
{
    Bytes file = Cat({Mpeg2Pack(), Mpeg2Pes(0xE0, {}, {1})});
    Walker w(file, 64);
    w.reader.stream->m_hrRead = E_ACCESSDENIED;
    BYTE id = 0;
    EXPECT_EQ(E_ACCESSDENIED, w.packs.NextPacket(&id));

    GuardedBytes tiny(Bytes(8, 0));
    CPSPackReader small(w.reader.reader, const_cast<BYTE*>(tiny.data()), tiny.size());
    // The stream still refuses reads, so this result comes from the window size, not from a read.
    EXPECT_EQ(E_POINTER, small.NextPacket(&id));
}

}  // namespace
