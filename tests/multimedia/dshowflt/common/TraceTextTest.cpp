/*
 * Checks the code-to-text tables of the tracing code, the bisection that searches them, and the
 * functions that turn results, times, sizes, variants and DirectShow objects into short strings.
 * The CodeTables tests read the static tables directly; the others run on the TraceTextTest
 * fixture and set the global TraceFlags first wherever the expected text depends on it. Fake COM
 * objects feed the formatters fixed values and failing results, and the fake filter and pin also
 * count references, so a leaked one shows. The last test turns tracing on and compares the
 * captured output in s_lines, in the order of the calls.
 */
#include "Trace.h"
#include "TraceText.h"
#include "TraceCapture.h"
#include <gtest/gtest.h>
#include <strmif.h>
#include <vfwmsgs.h>
#include <climits>
#include <cstring>
#include <set>
#include <string>

namespace {

// Adds nothing to TraceCapture. The tests that set TraceFlags or look at captured lines run on it;
// the CodeTables tests do neither and stay plain TESTs.
class TraceTextTest : public TraceCapture
{};

// One code table with what the test expects of it. Rows must be in ascending unsigned order of
// their codes, because FindCodeText bisects them.
struct Table
{
    const char* name;
    const CodeTextEntry* rows;
    int count;
    // A literal kept apart from count, so a row lost from or added to a table fails the test even
    // when the remaining rows are still sorted and unique.
    int expectedCount;
    bool aliases;  // rows may share a code
};

// Only the window messages have aliases: the platform header gives WM_KEYFIRST and WM_KEYDOWN the
// same value, for example. In the other tables a repeated code is an error. Adding a row to a
// table means raising its count here.
const Table kTables[] = {
    {"result codes", ResultCodeTable, ResultCodeTableRows, 121, false},
    {"winsock", WinsockErrorTable, WinsockErrorTableRows, 89, false},
    {"event codes", EventCodeTable, EventCodeTableRows, 76, false},
    {"window messages", WindowMessageTable, WindowMessageTableRows, 207, true},
};

// Walks each table once and checks order, unique texts and lookup together. Each row must be found
// by its own code, and codes in gaps and beyond the ends must give null rather than a neighbouring
// row.
TEST(CodeTables, SortedAndEveryRowFoundByBisection)
{
    for (const auto& t : kTables) {
        SCOPED_TRACE(t.name);
        // Fatal, since the checks below index rows[0] and rows[count - 1]. A mismatch ends the
        // whole test, so the tables after this one are not examined in that run.
        ASSERT_EQ(t.expectedCount, t.count);
        // Texts must be unique even in the table whose codes may repeat: aliases share a code, not
        // a name.
        std::set<std::string> names;
        for (int i = 0; i < t.count; ++i) {
            ASSERT_NE(nullptr, t.rows[i].text);
            EXPECT_TRUE(names.insert(t.rows[i].text).second) << "twice: " << t.rows[i].text;
            if (i > 0) {
                // Equal neighbours are allowed only among aliases. For the other tables the strict
                // comparison proves both the order and that no code occurs twice.
                if (t.aliases)
                    EXPECT_LE(t.rows[i - 1].code, t.rows[i].code) << i;
                else
                    EXPECT_LT(t.rows[i - 1].code, t.rows[i].code) << i;
            }
            const CodeTextEntry* found = FindCodeText(t.rows[i].code, t.rows, t.count);
            ASSERT_NE(nullptr, found) << t.rows[i].text;
            // Among rows with the same code the bisection may stop at any of them, so only the
            // code is compared. Without aliases the very same row must come back, which the
            // pointer comparison checks.
            if (t.aliases)
                EXPECT_EQ(t.rows[i].code, found->code);
            else
                EXPECT_EQ(&t.rows[i], found) << t.rows[i].text;
            // A code between two rows has none.
            if (i + 1 < t.count && t.rows[i + 1].code > t.rows[i].code + 1) {
                // Probes the first code of a gap. Event code 0x0E is EC_PAUSED and 0x0F has no
                // row, so the lookup of 0x0F has to fail instead of settling on the row below.
                EXPECT_EQ(nullptr, FindCodeText(t.rows[i].code + 1, t.rows, t.count)) << t.rows[i].text;
            }
        }
        // Codes are unsigned, so for a table that starts at 0, as the result codes do with S_OK,
        // subtracting 1 would wrap to 0xFFFFFFFF and no longer test the lower end.
        if (t.rows[0].code > 0) {
            EXPECT_EQ(nullptr, FindCodeText(t.rows[0].code - 1, t.rows, t.count));
        }
        // One past the last row, for example 0xFEDCBA99 after the last result code 0xFEDCBA98. The
        // sum must not wrap, so a table that ended with 0xFFFFFFFF could not be tested this way.
        EXPECT_EQ(nullptr, FindCodeText(t.rows[t.count - 1].code + 1, t.rows, t.count));
        EXPECT_EQ(nullptr, FindCodeText(0xFFFFFFFF, t.rows, t.count));
    }
}

// Uses one array with different counts, which shows that the search is bounded by the count passed
// in and not by the rows that follow in memory. Counts of 0 to 3 cover the smallest bisection
// steps.
TEST(CodeTables, SmallTables)
{
    const CodeTextEntry rows[] = {{5, "five"}, {9, "nine"}, {0x80000000, "high"}};
    // With a count of 0 the result is null although rows[0] does hold the code 5.
    EXPECT_EQ(nullptr, FindCodeText(5, rows, 0));
    EXPECT_EQ(&rows[0], FindCodeText(5, rows, 1));
    EXPECT_EQ(nullptr, FindCodeText(6, rows, 1));
    EXPECT_EQ(&rows[1], FindCodeText(9, rows, 2));
    // 7 lies between 5 and 9, so the search range has to become empty without a match and without
    // looping on.
    EXPECT_EQ(nullptr, FindCodeText(7, rows, 2));
    // Unsigned order: 0x80000000 sorts after 9.
    EXPECT_EQ(&rows[2], FindCodeText(0x80000000, rows, 3));
    EXPECT_EQ(&rows[1], FindCodeText(9, rows, 3));
    EXPECT_EQ(nullptr, FindCodeText(0x90000000, rows, 3));
}

// Checks the conventions inside the texts, which the formatters hand on unchanged: a " - " before
// a description, a " = " in the Winsock rows, and the EC_ and WM_ prefixes. The first and last
// rows are also pinned, so a table that is sorted but cut at an end is noticed.
TEST(CodeTables, RowTexts)
{
    // Counts the result codes that carry a description after their name. The comparison yields 0
    // or 1 and is added directly; rows such as S_OK consist of the name alone.
    int described = 0;
    for (int i = 0; i < ResultCodeTableRows; ++i)
        described += strstr(ResultCodeTable[i].text, " - ") != nullptr;
    EXPECT_EQ(67, described);
    for (int i = 0; i < WinsockErrorTableRows; ++i)
        EXPECT_NE(nullptr, strstr(WinsockErrorTable[i].text, " = ")) << WinsockErrorTable[i].text;
    for (int i = 0; i < EventCodeTableRows; ++i)
        EXPECT_EQ(0, strncmp(EventCodeTable[i].text, "EC_", 3)) << EventCodeTable[i].text;
    for (int i = 0; i < WindowMessageTableRows; ++i)
        EXPECT_EQ(0, strncmp(WindowMessageTable[i].text, "WM_", 3)) << WindowMessageTable[i].text;
    EXPECT_STREQ("S_OK", ResultCodeTable[0].text);
    EXPECT_STREQ("E_ABORTED_BY_DOWNSTREAM_FILTER", ResultCodeTable[ResultCodeTableRows - 1].text);
    // 10004 is WSAEINTR, which the HResultText cases reach through 0x80072714.
    EXPECT_EQ(10004u, WinsockErrorTable[0].code);
    EXPECT_EQ(11031u, WinsockErrorTable[WinsockErrorTableRows - 1].code);
    EXPECT_STREQ("EC_DVD_KARAOKE_MODE", EventCodeTable[EventCodeTableRows - 1].text);
}

// The window-message rows against the platform header's values.
TEST(CodeTables, WindowMessagesMatchTheHeader)
{
    // Expected values come from the header's macros, so a mistyped number in the table cannot be
    // repeated here. Several entries are pairs with one value, such as WM_MOUSEFIRST and
    // WM_MOUSEMOVE, and both names must have a row of their own.
    const struct
    {
        UINT code;
        const char* name;
    } cases[] = {
        {WM_NULL, "WM_NULL"},
        {WM_SETTEXT, "WM_SETTEXT"},
        {WM_WININICHANGE, "WM_WININICHANGE"},
        {WM_NOTIFY, "WM_NOTIFY"},
        {WM_NCXBUTTONDBLCLK, "WM_NCXBUTTONDBLCLK"},
        {WM_INPUT, "WM_INPUT"},
        {WM_KEYFIRST, "WM_KEYFIRST"},
        {WM_KEYDOWN, "WM_KEYDOWN"},
        {WM_UNICHAR, "WM_UNICHAR"},
        {WM_IME_COMPOSITION, "WM_IME_COMPOSITION"},
        {WM_IME_KEYLAST, "WM_IME_KEYLAST"},
        {WM_MENUSELECT, "WM_MENUSELECT"},
        {WM_CTLCOLORSTATIC, "WM_CTLCOLORSTATIC"},
        {WM_MOUSEFIRST, "WM_MOUSEFIRST"},
        {WM_MOUSEMOVE, "WM_MOUSEMOVE"},
        {WM_MOUSEHWHEEL, "WM_MOUSEHWHEEL"},
        {WM_DEVICECHANGE, "WM_DEVICECHANGE"},
        {WM_MDIREFRESHMENU, "WM_MDIREFRESHMENU"},
        {WM_IME_KEYUP, "WM_IME_KEYUP"},
        {WM_NCMOUSEHOVER, "WM_NCMOUSEHOVER"},
        {WM_TABLET_LAST, "WM_TABLET_LAST"},
        {WM_PALETTECHANGED, "WM_PALETTECHANGED"},
        {WM_HOTKEY, "WM_HOTKEY"},
    };
    for (const auto& c : cases) {
        bool found = false;
        // Searches by name and not with FindCodeText, which may return the other alias of a shared
        // code. The loop goes on after a hit, so a second row of the same name would be checked as
        // well.
        for (int i = 0; i < WindowMessageTableRows; ++i) {
            if (strcmp(WindowMessageTable[i].text, c.name) == 0) {
                EXPECT_EQ(c.code, WindowMessageTable[i].code) << c.name;
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.name;
    }
}

// Covers the ways a result becomes text. 0x80072714 has the low word 0x2714 = 10004 and takes the
// Winsock text; low words 10000 to 11999 without a row give the unknown-error text, while
// 0x80072EE0 (12000) is plain hex. 0x8005F003 keeps its low twelve bits, negated, as -3, so
// 0x8005FFFF gives -4095. Codes found in no table or range are printed in hex.
TEST_F(TraceTextTest, HResultText)
{
    const struct
    {
        DWORD hr;
        const char* text;  // a trailing '*' matches any rest
    } cases[] = {
        {0x80072746, "WSAECONNRESET = *"},
        {0x80072714, "WSAEINTR = *"},
        {0x80072719, "WSAEBADF = The file handle supplied is not valid"},
        {0x80072EDF, "Unknown Winsock error (11999=0x00002EDF)"},
        {0x80072710, "Unknown Winsock error (10000=0x00002710)"},
        {0x80072EE0, "0x80072EE0"},
        {0x8005F003, "QUORVIX Raster Error (-3)"},
        {0x8005F000, "QUORVIX Raster Error (0)"},
        {0x8005FFFF, "QUORVIX Raster Error (-4095)"},
        {0x00050055, "QOVA_S_WRONG_STATE - *"},
        {0x80050020, "QOVA_E_DVR_DISCARDED_DATA - You are trying to read discarded data"},
        {0xC06D007E, "VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND) - One or more delay loaded modules are "
                     "missing"},
        {0x12345678, "0x12345678"},
        {0x00000000, "S_OK"},
        {0x80004005, "E_FAIL"},
        {0x8007000E, "E_OUTOFMEMORY"},
        {0x80070020, "HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)"},
        {0xFEDCBA97, "E_ABORTED_BY_THIS_FILTER"},
        {0xFEDCBA98, "E_ABORTED_BY_DOWNSTREAM_FILTER"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    // Runs the cases with tracing off and on, because HResultText must give the same text either
    // way, unlike TraceHResult.
    for (DWORD flags : {(DWORD)TRACE_FLAG_GROUPED, (DWORD)TRACE_FLAG_ON}) {
        TraceFlags = flags;  // no test of the switch
        for (const auto& c : cases) {
            std::string want = c.text;
            std::string got = HResultText((HRESULT)c.hr);
            // A trailing star turns the comparison into a prefix match. The size check then
            // requires at least one character after the prefix, so a row whose description is
            // missing still fails.
            if (!want.empty() && want.back() == '*') {
                want.pop_back();
                EXPECT_EQ(want, got.substr(0, want.size())) << std::hex << c.hr;
                EXPECT_GT(got.size(), want.size()) << std::hex << c.hr;
            } else {
                EXPECT_EQ(want, got) << std::hex << c.hr;
            }
        }
    }
}

// With the on bit clear TraceHResult gives an empty string, not null, so its result can be passed
// as a string argument at once. The grouped bit alone does not count as tracing.
TEST_F(TraceTextTest, TraceHResultOnlyWithTracingOn)
{
    TraceFlags = TRACE_FLAG_GROUPED;
    EXPECT_STREQ("", TraceHResult(E_FAIL));
    EXPECT_STREQ("", TraceHResult((HRESULT)0x12345678));
    TraceFlags = TRACE_FLAG_ON;
    EXPECT_STREQ("E_FAIL", TraceHResult(E_FAIL));
    EXPECT_STREQ("0x12345678", TraceHResult((HRESULT)0x12345678));
}

TEST_F(TraceTextTest, MsText)
{
    TraceFlags = TRACE_FLAG_GROUPED;
    EXPECT_STREQ("", MsText(1000));
    TraceFlags = TRACE_FLAG_ON;
    // Below 1000 in magnitude the text is in milliseconds, from 1000 in seconds with three
    // decimals. The sign is written once, so -1500 gives "-1.500s" and not a minus in both parts.
    // LLONG_MIN is included because its magnitude, 9223372036854775808, does not fit a LONGLONG
    // and cannot be had by plain negation.
    const struct
    {
        LONGLONG ms;
        const char* text;
    } cases[] = {
        {0, "0ms"},
        {999, "999ms"},
        {-999, "-999ms"},
        {-5, "-5ms"},
        {1000, "1.000s"},
        {-1000, "-1.000s"},
        {61234, "61.234s"},
        {-1500, "-1.500s"},
        {1001, "1.001s"},
        {86400000123LL, "86400000.123s"},
        {LLONG_MAX, "9223372036854775.807s"},
        {LLONG_MIN, "-9223372036854775.808s"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, MsText(c.ms)) << c.ms;
}

// The formatters return pointers into a fixed ring of buffers, so a text lasts only until the ring
// comes round. The test fixes how many results may be held at once: 16 from MsText and 8 from
// Int64Text.
TEST_F(TraceTextTest, RingsReuseTheirOldestBuffer)
{
    TraceFlags = TRACE_FLAG_ON;
    const char* first = MsText(1);
    std::set<const char*> seen{first};
    // One call before the loop and 15 in it make 16 results, each of which must have an address of
    // its own.
    for (int i = 2; i <= 16; ++i)
        seen.insert(MsText(i));
    EXPECT_EQ(16u, seen.size());
    EXPECT_STREQ("1ms", first);  // still valid after 15 more calls
    const char* seventeenth = MsText(17);
    // The 17th call gets the first buffer again, and the old pointer now reads "17ms". A caller
    // that keeps a text longer has to copy it or use MsTextTo.
    EXPECT_EQ(first, seventeenth);
    EXPECT_STREQ("17ms", first);

    TraceFlags = TRACE_FLAG_GROUPED;
    const char* i64 = Int64Text(12345);
    Int64Text(0x7FFFFFFFFFFFFFFFLL);  // a constant result still advances the ring
    // 12345, the constant and these six calls make eight, so the first text must still be intact.
    // The ninth call below returns its buffer.
    for (int i = 0; i < 6; ++i)
        Int64Text(i);
    EXPECT_STREQ("12 345", i64);
    EXPECT_EQ(i64, Int64Text(54321));
}

// The forms into the caller's buffer give the texts of the rings and cut
// what does not fit; MsTextTo formats with tracing off as well.
TEST_F(TraceTextTest, TextIntoTheCallersBuffer)
{
    // With no bit set Int64TextTo writes byte sizes: 10000 / 1024 is 9.77, cut to "9KB". The same
    // function groups digits once the grouped bit is set further down.
    TraceFlags = 0;
    char buf[30];
    EXPECT_EQ(buf, MsTextTo(buf, sizeof buf, 61234));
    EXPECT_STREQ("61.234s", buf);
    EXPECT_STREQ("9KB", Int64TextTo(buf, sizeof buf, 10000));
    EXPECT_STREQ("MIN_INT64", Int64TextTo(buf, sizeof buf, (LONGLONG)0x8000000000000001ULL));
    TraceFlags = TRACE_FLAG_GROUPED;
    EXPECT_STREQ("1 234 567", Int64TextTo(buf, sizeof buf, 1234567));
    // Five bytes hold four characters and the terminator. "1 234 567" becomes "1 23", and even the
    // named constant is cut to "MAX_", so the result is terminated in each of these cases.
    char small[5];
    EXPECT_STREQ("1 23", Int64TextTo(small, sizeof small, 1234567));
    EXPECT_STREQ("61.2", MsTextTo(small, sizeof small, 61234));
    EXPECT_STREQ("MAX_", Int64TextTo(small, sizeof small, 0x7FFFFFFFFFFFFFFFLL));
}

// The flags choose the form: digits in groups when the grouped bit is set, with or without the on
// bit, and byte sizes when neither is set. Named limits come before both, as MAX_INT64 without the
// grouped bit shows.
TEST_F(TraceTextTest, Int64Text)
{
    const LONGLONG kMin = (LONGLONG)0x8000000000000000ULL;
    // At most three separators are written, so 1234567890123 is "1234 567 890 123" with a longer
    // first group. Sizes are cut, not rounded: 1023999 / 1024 = 999.999 gives "999KB" and 1024000
    // / 1048576 = 0.9766 gives "0.976MB". The limits differ by sign: 10000 is already in KB while
    // -10000 is still in bytes, and -1048576 is still in KB.
    const struct
    {
        DWORD flags;
        LONGLONG v;
        const char* text;
    } cases[] = {
        {TRACE_FLAG_GROUPED, (LONGLONG)0x8000000000000001ULL, "MIN_INT64"},
        {TRACE_FLAG_GROUPED, 0x7FFFFFFFFFFFFFFFLL, "MAX_INT64"},
        {TRACE_FLAG_GROUPED, 0x3FFFFFFFFFFFFFFFLL, "MAX_INT64/2+"},
        {TRACE_FLAG_GROUPED, 0x1FFFFFFFFFFFFFFFLL, "MAX_INT64/4+"},
        {TRACE_FLAG_GROUPED, kMin, "MIN_INT64/2-"},
        {TRACE_FLAG_GROUPED, -0x3FFFFFFFFFFFFFFFLL, "MIN_INT64/2-"},
        {TRACE_FLAG_GROUPED, 0, "0"},
        {TRACE_FLAG_GROUPED, 999, "999"},
        {TRACE_FLAG_GROUPED, -999, "-999"},
        {TRACE_FLAG_GROUPED, 1000, "1 000"},
        {TRACE_FLAG_GROUPED, -1234, "-1 234"},
        {TRACE_FLAG_GROUPED, 1234567, "1 234 567"},
        {TRACE_FLAG_GROUPED, 1000000000, "1 000 000 000"},
        {TRACE_FLAG_GROUPED, 1234567890123LL, "1234 567 890 123"},
        {TRACE_FLAG_GROUPED, -1234567890123LL, "-1234 567 890 123"},
        {TRACE_FLAG_GROUPED | TRACE_FLAG_ON, 1234567, "1 234 567"},
        {0, 9999, "9999 bytes"},
        {0, -10000, "-10000 bytes"},
        {0, 10000, "9KB"},
        {0, 1023999, "999KB"},
        {0, 1024000, "0.976MB"},
        {0, 1572864, "1.500MB"},
        {0, -10001, "-9KB"},
        {0, -1048576, "-1024KB"},
        {0, -1048577, "-1.000MB"},
        {TRACE_FLAG_ON, 0x7FFFFFFFFFFFFFFFLL, "MAX_INT64"},
    };
    for (const auto& c : cases) {
        TraceFlags = c.flags;
        EXPECT_STREQ(c.text, Int64Text(c.v)) << c.v << " flags " << c.flags;
    }
}

// Codes without a row come back as eight hex digits, and the signed -1 is printed as 0xFFFFFFFF.
// The second half checks the parameters, which are decoded according to the event code.
TEST_F(TraceTextTest, EventCodes)
{
    EXPECT_STREQ("EC_COMPLETE", EventCodeText(1));
    EXPECT_STREQ("0x0000000F", EventCodeText(0x0F));
    EXPECT_STREQ("EC_DVD_KARAOKE_MODE", EventCodeText(0x11B));
    EXPECT_STREQ("EC_PAUSED", EventCodeText(0x0E));
    EXPECT_STREQ("0xFFFFFFFF", EventCodeText(-1));

    TraceFlags = TRACE_FLAG_ON;
    // For 0x0A the low word is the width and the high word the height. For 0x10B the time is
    // packed as two-digit hex bytes, hours in the lowest: 0x12452301 is 01:23:45 frame 12, and
    // 3600 + 1380 + 45 gives the 5025 seconds. The second parameter picks the frame rate there.
    // EC_COMPLETE has no decoding of its own here and shows both parameters in hex and decimal.
    const struct
    {
        long code;
        LONG_PTR p1, p2;
        const char* text;
    } cases[] = {
        {0x101, 4, 0, "(EC_DVD_DOMAIN_CHANGE, DVD_DOMAIN_Title)"},
        {0x101, 9, 0, "(EC_DVD_DOMAIN_CHANGE, Unknown domain (9))"},
        {0x0A, (576 << 16) | 720, 0, "(EC_VIDEO_SIZE_CHANGED, 720 x 576)"},
        {0x53, 2, 0, "(EC_VMR_RENDERDEVICE_SET, VMR_RENDER_DEVICE_VIDMEM)"},
        {0x53, 3, 0, "(EC_VMR_RENDERDEVICE_SET, Unknown device (3))"},
        // 01:23:45 and 12 frames: at 25 fps 480 ms, at 30 fps 400 ms.
        {0x10B, 0x12452301, 0, "(EC_DVD_CURRENT_TIME, 01:23:45.480[5025.480s])"},
        {0x10B, 0x12452301, 1, "(EC_DVD_CURRENT_TIME, 01:23:45.400[5025.400s])"},
        {1, 0x10, -1, "(EC_COMPLETE, 0x00000010[16], 0xFFFFFFFF[-1])"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, EventParamsText(c.code, c.p1, c.p2));
}

TEST_F(TraceTextTest, SmallHelpers)
{
    EXPECT_STREQ("DVD_DOMAIN_FirstPlay", DvdDomainText(1));
    EXPECT_STREQ("DVD_DOMAIN_Stop", DvdDomainText(5));
    EXPECT_STREQ("Unknown domain (0)", DvdDomainText(0));
    EXPECT_STREQ("Stopped", FilterStateText(0));
    EXPECT_STREQ("Running", FilterStateText(2));
    EXPECT_STREQ("Unknown (7)", FilterStateText(7));
    EXPECT_STREQ("DLL_PROCESS_DETACH", DllReasonText(0));
    EXPECT_STREQ("DLL_THREAD_DETACH", DllReasonText(3));
    EXPECT_STREQ("Unknown", DllReasonText(4));
    EXPECT_STREQ("", SocketEventText(0));
    // Names appear in the helper's own order, not by bit value: FD_OOB is 0x04 yet comes after
    // FD_CLOSE, 0x20. Bits without a name are collected into one hex number at the end, so nothing
    // in the mask is dropped.
    EXPECT_STREQ("FD_READ | FD_CONNECT | FD_CLOSE | FD_OOB", SocketEventText(0x01 | 0x04 | 0x10 | 0x20));
    EXPECT_STREQ("FD_WRITE | FD_ACCEPT | 0x00000100", SocketEventText(0x02 | 0x08 | 0x100));
    EXPECT_STREQ("0x00000040", SocketEventText(0x40));
    EXPECT_STREQ("WSAEINTR = A blocking call was interrupted", WinsockErrorText(10004));
    // Accepts the error wrapped in an HRESULT too: the low word 0x2714 is 10004, the same error as
    // in the line above.
    EXPECT_STREQ("WSAEINTR = A blocking call was interrupted", WinsockErrorText((int)0x80072714));
    EXPECT_STREQ("Unknown Winsock error (10000=0x00002710)", WinsockErrorText(10000));
    EXPECT_STREQ("1.500000", DoubleText(1.5));
    // Written in full, 1e308 has 309 digits before the decimal point. The length of 99 shows that
    // the text is cut to a buffer of 100 bytes with its terminator.
    EXPECT_EQ(99u, strlen(DoubleText(1e308)));  // cut to the buffer
    EXPECT_STREQ("-9223372036854775808", Int64PlainText(LLONG_MIN));
    EXPECT_STREQ("18446744073709551615", UInt64Text(ULLONG_MAX));
}

// One VARIANT is reused, with the type tag set before the matching union member. The number types
// own no memory, so nothing has to be cleared between them. Values are picked to expose a wrong
// width or sign: 0xFFFFFFFF as VT_UI4 must be 4294967295 and not -1.
TEST_F(TraceTextTest, VariantText)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = -5;
    EXPECT_STREQ("-5", VariantText(v));
    v.vt = VT_I4;
    v.lVal = -70000;
    EXPECT_STREQ("-70000", VariantText(v));
    v.vt = VT_I8;
    v.llVal = -5000000000LL;
    EXPECT_STREQ("-5000000000", VariantText(v));
    v.vt = VT_UI1;
    v.bVal = 200;
    EXPECT_STREQ("200", VariantText(v));
    v.vt = VT_UI4;
    v.ulVal = 0xFFFFFFFF;
    EXPECT_STREQ("4294967295", VariantText(v));
    v.vt = VT_UI8;
    v.ullVal = ULLONG_MAX;
    EXPECT_STREQ("18446744073709551615", VariantText(v));
    v.vt = VT_R8;
    v.dblVal = 2.25;
    EXPECT_STREQ("2.250000", VariantText(v));
    v.vt = VT_R4;
    v.fltVal = 0.5f;
    EXPECT_STREQ("0.500000", VariantText(v));
    v.vt = VT_BOOL;
    // The fallback text prints 32 bits of the union, but boolVal fills only 16. Without this line
    // the upper half of the earlier 0.5f (0x3F000000) would remain and the value would read
    // 3F00FFFF instead of 0000FFFF.
    v.ulVal = 0;
    v.boolVal = VARIANT_TRUE;
    EXPECT_STREQ("(Type=       B,val=0000FFFF)", VariantText(v));
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"clip.mpg");
    EXPECT_STREQ("clip.mpg", VariantText(v));
    // Frees the string and resets the tag to VT_EMPTY, which is why the tag is set again before
    // the null case. A null BSTR counts as an empty string.
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    EXPECT_STREQ("", VariantText(v));
}

TEST_F(TraceTextTest, WindowMessageText)
{
    EXPECT_STREQ("WM_NULL", WindowMessageText(0));
    EXPECT_STREQ("WM_HOTKEY", WindowMessageText(0x312));
    std::string key = WindowMessageText(WM_KEYDOWN);
    // Both names belong to 0x100, and the bisection may land on either row, so the test accepts
    // both.
    EXPECT_TRUE(key == "WM_KEYDOWN" || key == "WM_KEYFIRST") << key;
    EXPECT_STREQ("0x00000313", WindowMessageText(0x313));
    EXPECT_STREQ("0x00000401", WindowMessageText(WM_USER + 1));
    // The system picks the number at run time from 0xC000 to 0xFFFF, so the expected text is built
    // from what comes back. A failed registration returns 0 and is caught by the same check.
    UINT reg = RegisterWindowMessageA("TraceTextTest.Message");
    ASSERT_GE(reg, 0xC000u);
    char want[100];
    snprintf(want, sizeof want, "Reg(0x%08X)=TraceTextTest.Message", reg);
    EXPECT_STREQ(want, WindowMessageText(reg));
}

// A media sample that reports fixed values.
class FakeSample : public IMediaSample
{
public:
    // A failure here makes GetTime return without touching the outputs. A success code, including
    // VFW_S_NO_STOP_TIME, still writes both times, so a formatter has to look at the exact code to
    // leave out the stop time.
    HRESULT m_hrTime = S_OK;
    REFERENCE_TIME m_tStart = 0, m_tStop = 0;
    LONG m_nLength = 0;
    BOOL m_bPreroll = FALSE, m_bSync = FALSE;

    // Refuses every interface, IUnknown included. GraphObjectText therefore recognises the sample
    // neither as a pin nor as a filter.
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts are enough: the samples are local variables of the tests and Release never
    // deletes them.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE**) override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) GetSize() override { return m_nLength; }
    STDMETHODIMP GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override
    {
        if (FAILED(m_hrTime))
            return m_hrTime;
        *start = m_tStart;
        *stop = m_tStop;
        return m_hrTime;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    // S_FALSE is a success code as well, so a caller has to compare with S_OK; testing with
    // SUCCEEDED would report every sample as a sync point.
    STDMETHODIMP IsSyncPoint() override { return m_bSync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return m_bPreroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_nLength; }
    STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
};

TEST_F(TraceTextTest, MediaSampleText)
{
    EXPECT_STREQ("NULL", MediaSampleText(nullptr));
    EXPECT_STREQ("NULL", MediaSampleTimesText(nullptr));
    FakeSample s;
    // Times are in units of 100 ns and shown in whole milliseconds, 10000 units each: 12345678
    // gives 1234, with the rest cut off.
    s.m_tStart = 12345678;
    s.m_tStop = 12745678;
    s.m_nLength = 8192;
    EXPECT_STREQ("1234, 8192", MediaSampleText(&s));
    EXPECT_STREQ("1234, 1274", MediaSampleTimesText(&s));
    s.m_bSync = TRUE;
    EXPECT_STREQ("1234, 8192, Sync", MediaSampleText(&s));
    s.m_bPreroll = TRUE;
    EXPECT_STREQ("1234, 8192, Preroll, Sync", MediaSampleText(&s));
    s.m_hrTime = VFW_S_NO_STOP_TIME;
    EXPECT_STREQ("1234, NO TIME", MediaSampleTimesText(&s));
    s.m_hrTime = VFW_E_SAMPLE_TIME_NOT_SET;
    EXPECT_STREQ("NO TIME, 8192, Preroll, Sync", MediaSampleText(&s));
    EXPECT_STREQ("NO TIME, NO TIME", MediaSampleTimesText(&s));
    s.m_hrTime = S_OK;
    s.m_bPreroll = s.m_bSync = FALSE;
    // The extreme values mark a time as open-ended and must appear by name instead of being
    // divided down to milliseconds.
    s.m_tStart = 0x7FFFFFFFFFFFFFFFLL;
    EXPECT_STREQ("MAX_INT64, 8192", MediaSampleText(&s));
    s.m_tStart = (LONGLONG)0x8000000000000000ULL;
    EXPECT_STREQ("MIN_INT64, 8192", MediaSampleText(&s));
    EXPECT_STREQ("-1, MAX_INT64", RefTimesText(-10000, 0x7FFFFFFFFFFFFFFFLL));
}

// A filter and a pin that count their references.
class FakeFilter : public IBaseFilter
{
public:
    // Starts at 1 for the test's own reference. The filter is a local variable and Release only
    // counts, so any value other than 1 after a call means an unbalanced reference.
    LONG m_nRefs = 1;
    HRESULT m_hrInfo = S_OK;
    HRESULT m_hrClass = S_OK;
    CLSID m_clsid = {0x1c0ffee0, 0x1234, 0x4321, {0x80, 1, 2, 3, 4, 5, 6, 7}};

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IBaseFilter) {
            *out = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    // Writes the class id even when m_hrClass is a failure, so a formatter that ignored the result
    // would print it instead of "Unknown CLSID".
    STDMETHODIMP GetClassID(CLSID* out) override
    {
        *out = m_clsid;
        return m_hrClass;
    }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP Pause() override { return E_NOTIMPL; }
    STDMETHODIMP Run(REFERENCE_TIME) override { return E_NOTIMPL; }
    STDMETHODIMP GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumPins(IEnumPins**) override { return E_NOTIMPL; }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override
    {
        if (FAILED(m_hrInfo))
            return m_hrInfo;
        wcscpy(info->achName, L"Demux");
        // A null graph leaves the caller no graph reference to release, and it leads to the "in no
        // graph" line of TraceContainingGraph.
        info->pGraph = nullptr;
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
};

class FakePin : public IPin
{
public:
    LONG m_nRefs = 1;
    // Not owned, and may be null: the first PinText check runs without a filter.
    FakeFilter* m_pFilter = nullptr;
    HRESULT m_hrInfo = S_OK;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IPin) {
            *out = static_cast<IPin*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override
    {
        if (FAILED(m_hrInfo))
            return m_hrInfo;
        info->pFilter = m_pFilter;
        // By COM rules the filter in PIN_INFO is handed over with a reference that the caller must
        // release. PinText has to do so, which the count of 1 in the test confirms. When m_hrInfo
        // is a failure the structure is left untouched and there is nothing to release.
        if (m_pFilter)
            m_pFilter->AddRef();
        info->dir = PINDIR_OUTPUT;
        wcscpy(info->achName, L"Video");
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }
};

// Goes through null pointers, a filter with working and failing queries, its registered name, the
// pin, the choice by interface and finally the traced lines. The result members are set back to
// S_OK after the failing cases, because later steps use the same objects.
TEST_F(TraceTextTest, PinAndFilterText)
{
    EXPECT_STREQ("(NULL)", PinText(nullptr));
    EXPECT_STREQ("(NULL)", FilterText(nullptr));
    EXPECT_STREQ("(NULL)", GraphObjectText(nullptr));

    // A class id of this process's own, so parallel runs do not share the key.
    FakeFilter filter;
    filter.m_clsid.Data1 = GetCurrentProcessId();
    WCHAR wideClsid[40];
    // A GUID in braces takes 38 characters and the terminator, so 40 are enough; the function
    // returns 0 when the buffer is too small.
    ASSERT_GT(StringFromGUID2(filter.m_clsid, wideClsid, 40), 0);
    char narrowClsid[40];
    WideCharToMultiByte(CP_ACP, 0, wideClsid, -1, narrowClsid, sizeof narrowClsid, nullptr, nullptr);
    std::string clsid = narrowClsid;
    EXPECT_EQ("Filter=(Name=Demux, CLSID=" + clsid + ")", FilterText(&filter));
    filter.m_hrInfo = E_FAIL;
    EXPECT_EQ("Error E_FAIL calling QueryFilterInfo. FilterCLSID=" + clsid, FilterText(&filter));
    filter.m_hrClass = E_NOTIMPL;
    EXPECT_STREQ("Error E_FAIL calling QueryFilterInfo. FilterCLSID=Unknown CLSID", FilterText(&filter));
    filter.m_hrInfo = S_OK;
    filter.m_hrClass = S_OK;

    // The class's registered name, when it has one.
    std::wstring key = std::wstring(L"CLSID\\") + wideClsid;
    HKEY hKey;
    // Needs write access to the class registry, and the test stops here without it, since the
    // handle is used at once.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr));
    const wchar_t name[] = L"Test Demultiplexer";
    // A null value name sets the key's default value, where a class keeps its readable name.
    // sizeof counts the terminator, which REG_SZ data should include.
    RegSetValueExW(hKey, nullptr, 0, REG_SZ, (const BYTE*)name, sizeof name);
    RegCloseKey(hKey);
    // The text is taken first and the key removed before anything is compared, so a mismatch
    // leaves no key behind. The checks further down expect the text without Name2 and depend on
    // the removal.
    std::string withName = FilterText(&filter);
    RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    EXPECT_EQ("Filter=(Name=Demux, CLSID=" + clsid + ", Name2=Test Demultiplexer)", withName);

    FakePin pin;
    EXPECT_STREQ("Filter = NULL, PinName=Video", PinText(&pin));
    pin.m_pFilter = &filter;
    EXPECT_EQ("Filter=(Name=Demux, CLSID=" + clsid + ") PinName=Video", PinText(&pin));
    EXPECT_EQ(1, filter.m_nRefs);  // the pin info's reference was given back
    pin.m_hrInfo = E_UNEXPECTED;
    EXPECT_STREQ("Error E_UNEXPECTED calling QueryPinInfo", PinText(&pin));
    pin.m_hrInfo = S_OK;

    EXPECT_EQ("Filter=(Name=Demux, CLSID=" + clsid + ") PinName=Video", GraphObjectText(&pin));
    EXPECT_EQ("Filter=(Name=Demux, CLSID=" + clsid + ")", GraphObjectText(&filter));
    EXPECT_EQ(1, pin.m_nRefs);
    EXPECT_EQ(1, filter.m_nRefs);
    FakeSample sample;
    // The sample answers neither IPin nor IBaseFilter, so the type is reported as unknown; the
    // counts checked above show that successful queries are released again.
    EXPECT_STREQ("Unknown", GraphObjectText(&sample));

    TraceFlags = TRACE_FLAG_ON;
    PinLineTrace("Output", &pin);
    TraceContainingGraph("Seek", &pin);
    RefTimeMsTrace(123456789);
    // Fatal, because the lines are indexed next. The number also shows that these three calls
    // wrote one captured entry each and that the formatters before them wrote none.
    ASSERT_EQ(3u, s_lines.size());
    EXPECT_EQ("\r\nOutput: Filter=(Name=Demux, CLSID=" + clsid + ") PinName=Video", s_lines[0]);
    EXPECT_EQ("\r\nTraceContainingGraph: Seek - the filter is in no graph", s_lines[1]);
    EXPECT_EQ(" 12345   ", s_lines[2]);
    EXPECT_EQ(1, filter.m_nRefs);
}

}  // namespace
