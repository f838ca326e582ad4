// Every fixture, cut at many offsets and with random bytes changed, goes
// through detection and full packet walks. The bytes lie against a no-access
// page, so a read past their end crashes the test; every walk must end within
// a number of steps bounded by the input's length.
#include "CBuffer.h"
#include "CMpegPacketParser.h"
#include "CPSPackReader.h"
#include "FileDetection.h"
#include "Fixtures.h"
#include "GuardedBytes.h"
#include "PacketTestSupport.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace packettest;

namespace {

// Walks of one damaged input; each returns false when it took more steps than
// the bound.
class DamagedWalks
{
public:
    explicit DamagedWalks(const Bytes& bytes) : m_bytes(bytes), m_guarded(bytes) {}

    void Run()
    {
        const BYTE* data = m_guarded.data();
        const LONG n = m_guarded.size();
        int type = FILETYPE_UNDECIDED;
        DWORD flags = 0;
        GetStreamType(data, n, &type, &flags);
        {
            FakeReader reader(m_bytes);
            CBuffer packetBuffer;
            LONGLONG start = -1;
            LONG reprobed = 0;
            DetectFileType(reader.reader, &packetBuffer, &type, &flags, &start, &reprobed);
            EXPECT_LE(reprobed, n);
        }
        // Every road over every input: the detected one decides nothing here.
        for (int fileType : {FILETYPE_PROGRAM, FILETYPE_TS188, FILETYPE_TS192})
            WalkAs(fileType);
        PackWalk();
    }

private:
    const Bytes& m_bytes;
    GuardedBytes m_guarded;

    LONG Bound() const { return m_guarded.size() + 2; }

    void WalkAs(int fileType)
    {
        SCOPED_TRACE(fileType);
        FakePinDirectory pins;
        CMpegPacketParser parser(&pins, nullptr);
        parser.SetFileType(fileType);
        if (fileType == FILETYPE_PROGRAM) {
            parser.m_nSystemHeaderStreamId = 0x1BB;
            parser.m_nProgramMapStreamId = 0x1BC;
        }
        FakeReader reader(m_bytes);
        const BYTE* base = m_guarded.data();
        const LONG n = m_guarded.size();
        LONG firstPid = -1;
        int steps = WalkPackets(parser, base, n, [&](int r, const PacketInfo& info, const BYTE* at, LONG) {
            if (r != 0)
                return;
            // Whatever the record says must lie inside the bytes.
            if (info.pPayload && info.payloadBits > 0) {
                EXPECT_GE(info.pPayload, base);
                EXPECT_LE(info.pPayload + (info.payloadBits + 7) / 8, base + n);
            }
            if (firstPid == -1 && info.PID != 0)
                firstPid = (LONG)info.PID;
            if (fileType != FILETYPE_PROGRAM && info.PID == 0)
                parser.ProcessProgramAssociation(&info);
            if (fileType == FILETYPE_PROGRAM && info.PESHeaderPresent) {
                // The search reader at the same packet, with the input after it.
                const BYTE* cursor = at;
                LONG left = n - (LONG)(at - base);
                PacketInfo again;
                LONG pesLength;
                parser.ReadAndParsePSPacketInfo(&cursor, &left, reader.reader, n, &again, &pesLength, info.PID);
                EXPECT_GE(left, 0);
            }
        });
        EXPECT_LE(steps, Bound());

        // The packet-by-PID reader from the start of the input.
        CPESBuffer packets;
        LONGLONG offset = 0;
        int calls = 0;
        for (; calls <= Bound(); ++calls) {
            PacketInfo info;
            LONG length = 0;
            if (parser.ReadAndParsePacketInfoForPID(reader.reader, &packets, firstPid, &offset, &info, &length) != 0)
                break;
            ASSERT_GT(length, 0);
            packets.Consume(length < packets.GetRemaining() ? length : packets.GetRemaining());
        }
        EXPECT_LE(calls, Bound());
    }

    void PackWalk()
    {
        FakeReader reader(m_bytes);
        GuardedBytes window(Bytes(2048, 0));
        CPSPackReader packs(reader.reader, const_cast<BYTE*>(window.data()), window.size());
        BYTE id;
        int steps = 0;
        LONGLONG last = -1;
        while (packs.NextPacket(&id) == 0 && steps <= Bound()) {
            ++steps;
            LONGLONG at = id == 0xBA ? packs.GetPackOffset() : packs.GetPacketOffset();
            EXPECT_GT(at, last);  // every step moves forward
            last = at;
        }
        EXPECT_LE(steps, Bound());
    }
};

std::vector<LONG> TruncationPoints(LONG size)
{
    std::vector<LONG> at = {0, 1, 3, 4, 5, 11, 12, 13, 14, 187, 188, 189, 191, 192, 400, 2047, 2048, 2049, 4047, 4048};
    for (int k = 1; k < 16; ++k)
        at.push_back((LONG)((LONGLONG)size * k / 16));
    for (int k = 1; k <= 8; ++k)
        at.push_back(size - k);
    std::vector<LONG> inside;
    for (LONG a : at)
        if (a >= 0 && a < size)
            inside.push_back(a);
    return inside;
}

class DamagedFixture : public ::testing::TestWithParam<std::string>
{};

TEST_P(DamagedFixture, TruncatedCopiesAreWalkedSafely)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(GetParam(), &bytes));
    for (LONG length : TruncationPoints((LONG)bytes.size())) {
        SCOPED_TRACE(length);
        Bytes cut(bytes.begin(), bytes.begin() + length);
        DamagedWalks(cut).Run();
        if (HasFatalFailure())
            return;
    }
}

TEST_P(DamagedFixture, CopiesWithChangedBytesAreWalkedSafely)
{
    Bytes bytes;
    ASSERT_TRUE(fixtures::Read(GetParam(), &bytes));
    std::mt19937 random(12345);
    for (int variant = 0; variant < 8; ++variant) {
        SCOPED_TRACE(variant);
        Bytes damaged = bytes;
        // Few flips keep most packets whole; many flips leave few.
        size_t flips = variant < 6 ? damaged.size() / 512 + 1 : damaged.size() / 16;
        for (size_t i = 0; i < flips; ++i) {
            size_t at = random() % damaged.size();
            // Changed bits, or a value the parsers treat specially.
            const BYTE special[] = {0x00, 0x01, 0xFF, 0xBA, 0xB9, 0x47};
            damaged[at] = (random() & 1) ? (BYTE)(damaged[at] ^ (1u << (random() % 8))) : special[random() % 6];
        }
        DamagedWalks(damaged).Run();
        if (HasFatalFailure())
            return;
    }
}

std::vector<std::string> AllFixtures()
{
    std::vector<std::string> names = fixtures::List();
    if (names.empty())
        names.push_back("missing");  // makes the read fail visibly
    return names;
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFixture, ::testing::ValuesIn(AllFixtures()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return fixtures::TestName(info.param);
                         });

}  // namespace
