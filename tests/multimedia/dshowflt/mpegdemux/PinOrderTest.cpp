// The pin order after the header read and the test that ends the read, over
// the demultiplexer with recorded pins.
#include "FileDetection.h"
#include "TestDmx.h"

#include <gtest/gtest.h>

namespace {

// Gives a TestDmx recorded pins with a chosen media class and last timestamp, then checks the
// order SortPins leaves and the position at which IsHeaderReadComplete turns to 1. PIDs reads the
// pins back in index order, so an expected order is a plain list. The demultiplexer lives as long
// as the test, and its pins pile up until RemoveAllPins.
class PinOrder : public ::testing::Test
{
protected:
    FakePin* Add(int pid, int mediaClass, LONGLONG lastPts)
    {
        FakePin* pin = m_dmx.AddFakePin(pid);
        pin->m_nMediaClass = mediaClass;
        // The offset is 0 for every pin, so it cannot settle a tie between equal timestamps.
        pin->m_maxPos = {lastPts, 0};
        return pin;
    }
    std::vector<LONG> PIDs()
    {
        std::vector<LONG> v;
        for (int i = 0; i < m_dmx.GetPinCount(); ++i)
            v.push_back(m_dmx.Pin(i)->GetPID());
        return v;
    }
    TestDmx m_dmx;
};

TEST_F(PinOrder, SortPutsTheLatestVideoFirstAndTheLatestAudioAfterIt)
{
    // The chosen pin changes places with the one in its way and the rest is not shifted: in the
    // first case audio pin 3 and pin 1 swap, which gives {3, 2, 1} and not {3, 1, 2}.
    struct Case
    {
        const char* what;
        std::vector<std::tuple<int, int, LONGLONG>> pins;  // pid, class, last pts
        std::vector<LONG> order;
    } cases[] = {
        {"only an audio pin, at index 2",
         {{1, PIN_CLASS_DATA, 5}, {2, PIN_CLASS_OTHER, 5}, {3, PIN_CLASS_AUDIO, 5}},
         {3, 2, 1}},
        {"two video pins", {{1, PIN_CLASS_VIDEO, 100}, {2, PIN_CLASS_VIDEO, 200}, {3, PIN_CLASS_AUDIO, 7}}, {2, 3, 1}},
        {"a tie keeps the earlier",
         {{1, PIN_CLASS_AUDIO, 9}, {2, PIN_CLASS_VIDEO, 9}, {3, PIN_CLASS_VIDEO, 9}},
         {2, 1, 3}},
        {"no last timestamp is never chosen", {{1, PIN_CLASS_AUDIO, 9}, {2, PIN_CLASS_VIDEO, INVALIDPTS}}, {1, 2}},
        {"already in place", {{1, PIN_CLASS_VIDEO, 1}, {2, PIN_CLASS_AUDIO, 1}, {3, PIN_CLASS_AUDIO, 0}}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dmx.SetRunState(DMX_STATE_STOPPED);
        m_dmx.RemoveAllPins();
        for (const auto& p : c.pins)
            Add(std::get<0>(p), std::get<1>(p), std::get<2>(p));
        m_dmx.SortPins();
        EXPECT_EQ(c.order, PIDs());
    }
}

TEST_F(PinOrder, TheHeaderReadEndsAtTheLimitOfTheFirstImportantPinOfUnknownFormat)
{
    EXPECT_EQ(0, m_dmx.IsHeaderReadComplete(100000000));  // no pins
    FakePin* known = Add(1, PIN_CLASS_VIDEO, 0);
    EXPECT_EQ(1, m_dmx.IsHeaderReadComplete(0));
    // An unknown format alone does not hold up the read: this pin is not important, so the result
    // stays 1 even at position 0.
    FakePin* minor = Add(2, PIN_CLASS_VIDEO, 0);
    minor->m_bFormatKnown = FALSE;
    minor->m_bImportant = FALSE;
    EXPECT_EQ(1, m_dmx.IsHeaderReadComplete(0));
    FakePin* pin = Add(3, PIN_CLASS_VIDEO, 0);
    pin->m_bFormatKnown = FALSE;
    struct Case
    {
        int mediaClass;
        int fileType;
        LONGLONG limit;
    } cases[] = {
        {PIN_CLASS_VIDEO, FILETYPE_PROGRAM, 8388608}, {PIN_CLASS_AUDIO, FILETYPE_PROGRAM, 2097152},
        {PIN_CLASS_DATA, FILETYPE_PROGRAM, 2097152},  {PIN_CLASS_DATA, FILETYPE_TS188, 1048576},
        {PIN_CLASS_OTHER, FILETYPE_PROGRAM, 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        pin->m_nMediaClass = c.mediaClass;
        m_dmx.SetFileType(c.fileType);
        // The limit itself already ends the read: for video in a program stream 8388607 gives 0
        // and 8388608 gives 1.
        EXPECT_EQ(0, m_dmx.IsHeaderReadComplete(c.limit - 1));
        EXPECT_EQ(1, m_dmx.IsHeaderReadComplete(c.limit));
    }
    (void)known;
}

}  // namespace
