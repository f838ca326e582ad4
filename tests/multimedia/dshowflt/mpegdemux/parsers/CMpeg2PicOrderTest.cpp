// Presentation order of hand-built MPEG-1/2 pictures: temporal references
// of groups of pictures, sequence headers, field pictures and the modulo.
#include "CMpeg2PicOrder.h"
#include "GuardedBytes.h"
#include "Mpeg2Bytes.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace mpeg2bytes;

const LONGLONG kFrame = 3600;

struct PictureCase
{
    const char* headers;  // "S" sequence header, "G" group of pictures, "SG" both
    int type;             // 1 I, 2 P, 3 B
    DWORD reference;
    DWORD structure;  // 0: no picture coding extension, else picture_structure
    // Expected offset in frames (x2: fields count half frames) and restart.
    LONGLONG halfFrames;
    bool restart;
};

Bytes Unit(const PictureCase& c)
{
    Bytes b;
    for (const char* h = c.headers; *h; ++h) {
        if (*h == 'S') {
            Append(&b, SequenceHeader());
            Append(&b, SequenceExtension());
        } else if (*h == 'G') {
            Append(&b, Gop());
        }
    }
    Append(&b, Picture(c.type, 40, c.reference, c.structure ? PictureCodingExtension(c.structure) : Bytes()));
    return b;
}

struct SequenceCase
{
    const char* what;
    std::vector<PictureCase> pictures;
};

TEST(Mpeg2PicOrder, TemporalReferences)
{
    const SequenceCase cases[] = {
        {"an open group after a closed one",
         {
             {"SG", 1, 0, 0, 0, true},
             {"", 2, 3, 0, 6, false},
             {"", 3, 1, 0, 2, false},
             {"", 3, 2, 0, 4, false},
             // The I picture of the next group comes third in it.
             {"G", 1, 2, 0, 4, true},
             {"", 3, 0, 0, 0, false},
             {"", 3, 1, 0, 2, false},
             {"", 2, 5, 0, 10, false},
         }},
        {"a sequence header restarts only in front of an I picture",
         {
             {"S", 1, 0, 0, 0, true},
             {"", 2, 2, 0, 4, false},
             {"S", 2, 4, 0, 8, false},
             {"S", 1, 1, 0, 2, true},
             {"", 3, 0, 0, 0, false},
         }},
        {"field pictures",
         {
             {"SG", 1, 0, 1, 0, true},
             {"", 2, 0, 2, 1, false},
             {"", 2, 3, 1, 6, false},
             {"", 2, 3, 2, 7, false},
             {"", 3, 1, 2, 2, false},
             {"", 3, 1, 1, 3, false},
             // A frame picture among fields.
             {"", 3, 2, 3, 4, false},
         }},
        {"a first picture without a group counts from itself, past the modulo",
         {
             {"", 2, 1020, 0, 0, false},
             {"", 2, 1023, 0, 6, false},
             {"", 3, 1021, 0, 2, false},
             {"", 2, 2, 0, 12, false},
             {"", 3, 0, 0, 8, false},
             {"", 3, 1022, 0, 4, false},
         }},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        CMpeg2PicOrder order;
        for (size_t i = 0; i < c.pictures.size(); ++i) {
            const PictureCase& p = c.pictures[i];
            Bytes unit = Unit(p);
            GuardedBytes bytes(unit);
            FrameOrder o;
            ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(bytes.data(), bytes.size(), kFrame, &o)) << i;
            EXPECT_EQ(p.restart || i == 0, o.bRestart != FALSE) << i;
            EXPECT_EQ(p.halfFrames * kFrame / 2, o.nOffset) << i;
            EXPECT_EQ(p.structure == 1 || p.structure == 2 ? kFrame / 2 : kFrame, o.nFrameDuration) << i;
        }
    }
}

TEST(Mpeg2PicOrder, RestartAndCutHeaders)
{
    CMpeg2PicOrder order;
    FrameOrder o;
    Bytes p = Picture(2, 40, 7);
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(p.data(), (LONG)p.size(), kFrame, &o));
    EXPECT_TRUE(o.bRestart);
    Bytes b = Picture(3, 40, 5);
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(b.data(), (LONG)b.size(), kFrame, &o));
    EXPECT_FALSE(o.bRestart);
    EXPECT_EQ(-2 * kFrame, o.nOffset);
    order.Restart();
    ASSERT_EQ(FRAME_ORDER_KNOWN, order.Read(b.data(), (LONG)b.size(), kFrame, &o));
    EXPECT_TRUE(o.bRestart);
    EXPECT_EQ(0, o.nOffset);

    // Every cut of a field picture with its headers: a cut picture header or
    // picture coding extension leaves the order unknown, and nothing is read
    // past the bytes.
    Bytes field = Unit({"SG", 1, 4, 2, 0, true});
    // The extension's 9 bytes lie in front of the slice's start code and bytes.
    size_t extension = field.size() - 40 - 4 - 9;
    for (size_t cut = 1; cut < field.size(); ++cut) {
        GuardedBytes bytes(field.data(), cut);
        int r = order.Read(bytes.data(), bytes.size(), kFrame, &o);
        EXPECT_TRUE(r == FRAME_ORDER_KNOWN || r == FRAME_ORDER_UNKNOWN) << cut;
        // From the extension's code byte to its picture_structure.
        if (cut >= extension + 4 && cut < extension + 7) {
            EXPECT_EQ(FRAME_ORDER_UNKNOWN, r) << cut;
        }
        EXPECT_EQ(r == FRAME_ORDER_KNOWN, o.bKnown != FALSE);
    }
    EXPECT_EQ(FRAME_ORDER_UNKNOWN, order.Read(field.data(), 3, kFrame, &o));
    EXPECT_EQ(kFrame, o.nFrameDuration);
    EXPECT_EQ(E_POINTER, order.Read(field.data(), (LONG)field.size(), kFrame, nullptr));
}

}  // namespace
