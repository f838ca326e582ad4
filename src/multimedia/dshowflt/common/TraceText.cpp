/*
 * Turns result codes, times, counts, variants, media samples, pins and filters into text for trace
 * lines, and writes a few whole lines about filter graphs itself. Codes are looked up by bisection
 * in sorted tables, and a code without a row is formatted into a static buffer. Results come as
 * constant text or static memory, so callers neither own nor free them. Graph tracing goes from a
 * pin to its filter, on to the graph and back down to the graph's filters, releasing the COM
 * references it is given. TraceHResult, MsText and the functions that write lines check
 * TRACE_FLAG_ON; the other helpers format regardless.
 */
#include "TraceText.h"
#include "Trace.h"
#include <strmif.h>
#include <vfwmsgs.h>
#include <cstdio>
#include <cstring>

namespace {

// A ring of static text buffers; every call takes the next slot.
template <int Slots, int Size> struct TextRing
{
    // Hands out the slots in turn. Nothing is given back: a slot is simply written over when the
    // counter comes round to it again.
    char* Next()
    {
        // The interlocked increment gives concurrent callers different numbers, and so different
        // slots unless a full round lies between them.
        LONG i = InterlockedIncrement(&m_nNext);
        // The cast keeps the index in range after the counter has passed 0x7FFFFFFF and turned
        // negative, where a signed remainder would be negative too.
        return m_buffers[(DWORD)i % Slots];
    }
    static const int size = Size;
    LONG m_nNext;
    char m_buffers[Slots][Size];
};

// 100-ns sentinels of media times.
const LONGLONG kMaxTime = 0x7FFFFFFFFFFFFFFFLL;
const LONGLONG kMinTime = (LONGLONG)0x8000000000000000ULL;
const LONGLONG kInvalidTime = (LONGLONG)0x8000000000000001ULL;

// Event codes with parameters of their own.
const long kEcVideoSizeChanged = 0x0A;
const long kEcVmrRenderDeviceSet = 0x53;
const long kEcDvdDomainChange = 0x101;
const long kEcDvdCurrentTime = 0x10B;

// Indexed by domain - 1, as the domain numbers start at 1.
const char* const kDvdDomains[] = {
    "DVD_DOMAIN_FirstPlay", "DVD_DOMAIN_VideoManagerMenu", "DVD_DOMAIN_VideoTitleSetMenu", "DVD_DOMAIN_Title",
    "DVD_DOMAIN_Stop",
};

// As statics these start zeroed and need no set-up. The sample and time-pair helpers share
// s_sampleText, and PinText and FilterText share s_objectText, so a call to one uses up slots of
// the others.
TextRing<16, 50> s_msText;
TextRing<8, 30> s_int64Text;
char s_winsockMiss[100];
char s_hresultMiss[100];
char s_eventMiss[30];
TextRing<4, 100> s_doubleText;
TextRing<4, 100> s_int64PlainText;
TextRing<4, 100> s_uint64Text;
TextRing<4, 100> s_variantText;
TextRing<4, 100> s_winsockText;
TextRing<4, 100> s_socketEventText;
char s_filterState[30];
char s_dvdDomainMiss[50];
char s_eventParams[100];
char s_vmrDeviceMiss[30];
TextRing<4, 100> s_sampleText;
char s_windowMessage[290];
TextRing<4, 500> s_objectText;

// Looks up the low 16 bits only, so a plain error number and its HRESULT form find the same row:
// 10054 and 0x80072746 both search for 10054. The caller supplies the buffer for a miss, a single
// one in HResultText and a ring slot in WinsockErrorText.
const char* WinsockText(int code, char* miss, int size)
{
    const CodeTextEntry* row = FindCodeText((DWORD)code & 0xFFFF, WinsockErrorTable, WinsockErrorTableRows);
    if (row)
        return row->text;
    snprintf(miss, size, "Unknown Winsock error (%d=0x%08X)", code & 0xFFFF, (unsigned)(code & 0xFFFF));
    return miss;
}

// A 100-ns time as whole milliseconds, or the name of its sentinel.
void TimeMsText(char* out, int size, LONGLONG t)
{
    // The sentinels are tested before the division, which would make them look like ordinary, huge
    // times. It truncates toward zero, so 19999 gives 1 and -5000 gives 0.
    if (t == kMaxTime)
        snprintf(out, size, "MAX_INT64");
    else if (t == kMinTime || t == kInvalidTime)
        snprintf(out, size, "MIN_INT64");
    else
        snprintf(out, size, "%lld", (long long)(t / 10000));
}

// Appends at *pos, cutting to what fits.
void Append(char* buf, int size, int* pos, const char* fmt, ...) __attribute__((format(gnu_printf, 4, 5)));
// Keeps buf terminated and *pos at most size - 1, so calls can follow one another without an
// overflow check. Once the buffer is full, further calls add nothing.
void Append(char* buf, int size, int* pos, const char* fmt, ...)
{
    int room = size - *pos;
    if (room <= 1)
        return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf + *pos, room, fmt, args);
    va_end(args);
    // vsnprintf returns the length the uncut text would have had. With room 10 and n 15 only nine
    // characters were stored, so *pos moves by 9. On a negative result *pos stays and the
    // terminator is put back.
    if (n < 0)
        buf[*pos] = 0;
    else
        *pos += n < room ? n : room - 1;
}

// The CLSID of a filter as text; false when it cannot be read.
bool FilterClassText(IBaseFilter* filter, WCHAR* out, int size)
{
    CLSID clsid;
    // The braced text needs 38 characters and a terminator; StringFromGUID2 returns 0 for a
    // smaller buffer.
    return SUCCEEDED(filter->GetClassID(&clsid)) && StringFromGUID2(clsid, out, size) > 0;
}

}  // namespace

namespace {

// Reads the unnamed value of a key. A missing key, a value that does not fit, a type other than
// REG_SZ and an empty string all give false; out may have been written to even then.
bool ReadDefaultValue(HKEY root, const WCHAR* subkey, WCHAR* out, DWORD size)
{
    HKEY hKey;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    // One character is held back for the terminator added below, since the registry can store a
    // string without one.
    DWORD bytes = (size - 1) * sizeof(WCHAR);
    LONG err = RegQueryValueExW(hKey, nullptr, nullptr, &type, (BYTE*)out, &bytes);
    RegCloseKey(hKey);
    if (err != ERROR_SUCCESS || type != REG_SZ)
        return false;
    out[bytes / sizeof(WCHAR)] = 0;
    return out[0] != 0;
}

}  // namespace

bool RegisteredClassName(const WCHAR* clsid, WCHAR* out, DWORD size)
{
    // A size of 0 would make size - 1 wrap around in ReadDefaultValue, and 1 leaves room for the
    // terminator alone.
    if (!clsid || !out || size < 2)
        return false;
    // A class registered for this user comes first, as in the merged view of
    // HKEY_CLASSES_ROOT.
    WCHAR key[80];
    // The prefix has 23 characters and a class id 38, so 61 of the 79 are used. _snwprintf adds no
    // terminator when it cuts, hence the explicit one.
    _snwprintf(key, 79, L"Software\\Classes\\CLSID\\%ls", clsid);
    key[79] = 0;
    if (ReadDefaultValue(HKEY_CURRENT_USER, key, out, size))
        return true;
    _snwprintf(key, 79, L"CLSID\\%ls", clsid);
    key[79] = 0;
    return ReadDefaultValue(HKEY_CLASSES_ROOT, key, out, size);
}

// Compares both end rows first and then bisects between them, so inside the loop low and high are
// rows already ruled out.
const CodeTextEntry* FindCodeText(DWORD code, const CodeTextEntry* table, int rows)
{
    if (!table || rows < 1)
        return nullptr;
    if (code == table[0].code)
        return &table[0];
    if (code == table[rows - 1].code)
        return &table[rows - 1];
    // Relies on the ascending order: a code beyond either end row cannot lie between them.
    if (code < table[0].code || code > table[rows - 1].code || rows < 2)
        return nullptr;
    int low = 0;
    int high = rows - 1;
    for (;;) {
        int middle = (low + high) / 2;
        // No row is left between low and high. In a table of five rows, a code in row 3 goes
        // through low 0, high 4, middle 2, then low 2, middle 3 and is found. A code between rows
        // 2 and 3 ends with low 2, high 3, middle 2.
        if (middle == low)
            return nullptr;
        if (table[middle].code == code)
            return &table[middle];
        if (table[middle].code < code)
            low = middle;
        else
            high = middle;
        if (low >= high)
            return nullptr;
    }
}

const char* HResultText(HRESULT hr)
{
    DWORD code = (DWORD)hr;
    // Win32 errors 10000 to 11999 wrapped as HRESULTs; the low word is the error number.
    if (code >= 0x80072710 && code <= 0x80072EDF)
        return WinsockText((int)(code & 0xFFFF), s_winsockMiss, sizeof s_winsockMiss);
    if (code >= 0x8005F000 && code <= 0x8005FFFF) {
        // Shows the distance from the start of the range as zero or a negative number: 0x8005F003
        // gives -3.
        snprintf(s_hresultMiss, sizeof s_hresultMiss, "QUORVIX Raster Error (%d)", (int)(0x8005F000 - code));
        return s_hresultMiss;
    }
    const CodeTextEntry* row = FindCodeText(code, ResultCodeTable, ResultCodeTableRows);
    if (row)
        return row->text;
    snprintf(s_hresultMiss, sizeof s_hresultMiss, "0x%08lX", code);
    return s_hresultMiss;
}

const char* TraceHResult(HRESULT hr)
{
    return (TraceFlags & TRACE_FLAG_ON) ? HResultText(hr) : "";
}

const char* MsText(LONGLONG ms)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    return MsTextTo(s_msText.Next(), 30, ms);
}

// Times under one second stay in milliseconds, longer ones become seconds with three decimals.
// Division truncates toward zero, so a negative time has a negative remainder, which is negated:
// -1234 gives -1 and 234, printed as -1.234s.
char* MsTextTo(char* out, int size, LONGLONG ms)
{
    if (ms >= -999 && ms <= 999)
        snprintf(out, size, "%dms", (int)ms);
    else if (ms >= 1000)
        snprintf(out, size, "%lld.%03ds", (long long)(ms / 1000), (int)(ms % 1000));
    else
        snprintf(out, size, "%lld.%03ds", (long long)(ms / 1000), (int)-(ms % 1000));
    return out;
}

const char* Int64Text(LONGLONG v)
{
    return Int64TextTo(s_int64Text.Next(), s_int64Text.size, v);
}

char* Int64TextTo(char* out, int size, LONGLONG v)
{
    const char* sentinel = nullptr;
    // The exact values are tested before the ranges that contain them, which would otherwise take
    // them.
    if (v == 0x7FFFFFFFFFFFFFFFLL)
        sentinel = "MAX_INT64";
    else if (v >= 0x3FFFFFFFFFFFFFFFLL)
        sentinel = "MAX_INT64/2+";
    else if (v >= 0x1FFFFFFFFFFFFFFFLL)
        sentinel = "MAX_INT64/4+";
    else if (v == kInvalidTime)
        sentinel = "MIN_INT64";
    else if (v <= -0x3FFFFFFFFFFFFFFFLL)
        sentinel = "MIN_INT64/2-";
    if (sentinel) {
        snprintf(out, size, "%s", sentinel);
        return out;
    }

    // From here on |v| fits a LONGLONG.
    LONGLONG a = v < 0 ? -v : v;
    // The sign is kept apart because the digits below are cut from the absolute value.
    const char* sign = v < 0 ? "-" : "";
    if (TraceFlags & TRACE_FLAG_GROUPED) {
        // 1234567 gives g1 567, g2 234 and a leading 1. Groups after the first are padded with
        // zeros, so 1000005 reads 1 000 005.
        int g1 = (int)(a % 1000);
        int g2 = (int)(a / 1000 % 1000);
        int g3 = (int)(a / 1000000 % 1000);
        if (a >= 1000000000)
            snprintf(out, size, "%s%lld %03d %03d %03d", sign, (long long)(a / 1000000000), g3, g2, g1);
        else if (a >= 1000000)
            snprintf(out, size, "%s%lld %03d %03d", sign, (long long)(a / 1000000), g2, g1);
        else if (a >= 1000)
            snprintf(out, size, "%s%d %03d", sign, (int)(a / 1000), g1);
        else
            snprintf(out, size, "%d", (int)v);
        return out;
    }

    // Both values are cut, not rounded. 1024000 bytes are 1000 KB, so the megabytes are 0 and the
    // thousandths 1000 * 1000 >> 10 = 976, printed as 0.976MB.
    LONGLONG kb = a >> 10;
    int thousandths = (int)(((kb % 1024) * 1000) >> 10);
    // 9999 is still exact and 10000 becomes 9KB. Megabytes start at 1024000 going up, but only
    // below -1048576 going down.
    if (v >= -10000 && v <= 9999)
        snprintf(out, size, "%d bytes", (int)v);
    else if (v >= 10000 && v < 1024000)
        snprintf(out, size, "%lldKB", (long long)kb);
    else if (v >= 1024000)
        snprintf(out, size, "%lld.%03dMB", (long long)(kb >> 10), thousandths);
    else if (v >= -1048576)
        snprintf(out, size, "-%lldKB", (long long)kb);
    else
        snprintf(out, size, "-%lld.%03dMB", (long long)(kb >> 10), thousandths);
    return out;
}

const char* EventCodeText(long code)
{
    const CodeTextEntry* row = FindCodeText((DWORD)code, EventCodeTable, EventCodeTableRows);
    if (row)
        return row->text;
    snprintf(s_eventMiss, sizeof s_eventMiss, "0x%08lX", (unsigned long)code);
    return s_eventMiss;
}

const char* DoubleText(double v)
{
    char* out = s_doubleText.Next();
    // A large double can take more than 300 digits with %f; the slot keeps the first 99
    // characters.
    snprintf(out, s_doubleText.size, "%f", v);
    return out;
}

const char* Int64PlainText(LONGLONG v)
{
    char* out = s_int64PlainText.Next();
    snprintf(out, s_int64PlainText.size, "%lld", (long long)v);
    return out;
}

const char* UInt64Text(ULONGLONG v)
{
    char* out = s_uint64Text.Next();
    snprintf(out, s_uint64Text.size, "%llu", (unsigned long long)v);
    return out;
}

const char* VariantText(const VARIANT& v)
{
    char* out = s_variantText.Next();
    const int size = s_variantText.size;
    switch (v.vt) {
    case VT_I1: snprintf(out, size, "%lld", (long long)v.cVal); break;
    case VT_I2: snprintf(out, size, "%lld", (long long)v.iVal); break;
    case VT_I4: snprintf(out, size, "%lld", (long long)v.lVal); break;
    case VT_INT: snprintf(out, size, "%lld", (long long)v.intVal); break;
    case VT_I8: snprintf(out, size, "%lld", (long long)v.llVal); break;
    case VT_UI1: snprintf(out, size, "%llu", (unsigned long long)v.bVal); break;
    case VT_UI2: snprintf(out, size, "%llu", (unsigned long long)v.uiVal); break;
    case VT_UI4: snprintf(out, size, "%llu", (unsigned long long)v.ulVal); break;
    case VT_UINT: snprintf(out, size, "%llu", (unsigned long long)v.uintVal); break;
    case VT_UI8: snprintf(out, size, "%llu", (unsigned long long)v.ullVal); break;
    case VT_R4: snprintf(out, size, "%f", (double)v.fltVal); break;
    case VT_R8: snprintf(out, size, "%f", v.dblVal); break;
    // A null BSTR stands for an empty string and must not reach %ls.
    case VT_BSTR: snprintf(out, size, "%ls", v.bstrVal ? v.bstrVal : L""); break;
    // Types without a case of their own, such as VT_BOOL or by-reference ones, show the type
    // number and the first 32 bits of the union.
    default: snprintf(out, size, "(Type=%8X,val=%08lX)", (unsigned)v.vt, (unsigned long)v.ulVal); break;
    }
    return out;
}

const char* WinsockErrorText(int code)
{
    char* out = s_winsockText.Next();
    return WinsockText(code, out, s_winsockText.size);
}

// Bits without a name are gathered into one number at the end: 0x41 gives "FD_READ | 0x00000040".
// A mask of 0 gives the empty string.
const char* SocketEventText(long mask)
{
    // In the order the text lists them, not by bit value.
    static const struct
    {
        long bit;
        const char* name;
    } kEvents[] = {
        {0x01, "FD_READ"},  {0x02, "FD_WRITE"}, {0x10, "FD_CONNECT"},
        {0x20, "FD_CLOSE"}, {0x04, "FD_OOB"},   {0x08, "FD_ACCEPT"},
    };
    char* out = s_socketEventText.Next();
    const int size = s_socketEventText.size;
    int pos = 0;
    // With a mask of 0 Append is never called, so the slot's previous text has to be cleared here.
    out[0] = 0;
    long rest = mask;
    for (const auto& e : kEvents) {
        if (mask & e.bit) {
            // pos is 0 only before the first name, so it also decides whether a separator is due.
            Append(out, size, &pos, "%s%s", pos ? " | " : "", e.name);
            rest &= ~e.bit;
        }
    }
    if (rest)
        Append(out, size, &pos, "%s0x%08lX", pos ? " | " : "", (unsigned long)rest);
    return out;
}

const char* FilterStateText(int state)
{
    switch (state) {
    case 0: return "Stopped";
    case 1: return "Paused";
    case 2: return "Running";
    }
    snprintf(s_filterState, sizeof s_filterState, "Unknown (%d)", state);
    return s_filterState;
}

const char* DvdDomainText(int domain)
{
    if (domain >= 1 && domain <= 5)
        return kDvdDomains[domain - 1];
    snprintf(s_dvdDomainMiss, sizeof s_dvdDomainMiss, "Unknown domain (%d)", domain);
    return s_dvdDomainMiss;
}

// Four codes have their parameters decoded; the rest show the code's name and both raw values.
// There is a single result buffer, so one trace line can carry only one such text.
const char* EventParamsText(long code, LONG_PTR param1, LONG_PTR param2)
{
    char* out = s_eventParams;
    const int size = sizeof s_eventParams;
    if (code == kEcDvdDomainChange) {
        snprintf(out, size, "(EC_DVD_DOMAIN_CHANGE, %s)", DvdDomainText((int)param1));
    } else if (code == kEcVideoSizeChanged) {
        // Width is in the low word and height in the high word: 0x01E002D0 reads 720 x 480.
        snprintf(out, size, "(EC_VIDEO_SIZE_CHANGED, %d x %d)", (int)(param1 & 0xFFFF), (int)((param1 >> 16) & 0xFFFF));
    } else if (code == kEcVmrRenderDeviceSet) {
        const char* device;
        switch (param1) {
        case 1: device = "VMR_RENDER_DEVICE_OVERLAY"; break;
        case 2: device = "VMR_RENDER_DEVICE_VIDMEM"; break;
        case 4: device = "VMR_RENDER_DEVICE_SYSMEM"; break;
        default:
            snprintf(s_vmrDeviceMiss, sizeof s_vmrDeviceMiss, "Unknown device (%d)", (int)param1);
            device = s_vmrDeviceMiss;
            break;
        }
        snprintf(out, size, "(EC_VMR_RENDERDEVICE_SET, %s)", device);
    } else if (code == kEcDvdCurrentTime) {
        // Packed decimal digits, lowest nibble first: hours (units, tens),
        // minutes, seconds, frames (units, then two bits of tens).
        DWORD tc = (DWORD)param1;
        int h1 = tc & 0xF, h10 = (tc >> 4) & 0xF;
        int m1 = (tc >> 8) & 0xF, m10 = (tc >> 12) & 0xF;
        int s1 = (tc >> 16) & 0xF, s10 = (tc >> 20) & 0xF;
        // As an example, 0x12452301 reads as 01:23:45 and 12 frames.
        int frames = ((tc >> 28) & 0x3) * 10 + ((tc >> 24) & 0xF);
        int fps = param2 ? 30 : 25;
        // 12 frames make 480 ms at 25 frames a second and 400 ms at 30. With 480, the example's
        // total is 5025480 ms, shown as 5025.480s.
        int frameMs = frames * 1000 / fps;
        LONGLONG total = (((LONGLONG)(h10 * 10 + h1) * 60 + (m10 * 10 + m1)) * 60 + (s10 * 10 + s1)) * 1000 + frameMs;
        // MsText returns the empty string with tracing off, which leaves the brackets empty.
        snprintf(out, size, "(EC_DVD_CURRENT_TIME, %d%d:%d%d:%d%d.%03d[%s])", h10, h1, m10, m1, s10, s1, frameMs,
                 MsText(total));
    } else {
        // The casts to long keep the low 32 bits, so a pointer passed as a parameter on 64-bit
        // Windows appears cut.
        snprintf(out, size, "(%s, 0x%08lX[%ld], 0x%08lX[%ld])", EventCodeText(code), (unsigned long)param1,
                 (long)param1, (unsigned long)param2, (long)param2);
    }
    return out;
}

const char* MediaSampleText(IMediaSample* sample)
{
    if (!sample)
        return "NULL";
    char* out = s_sampleText.Next();
    const int size = s_sampleText.size;
    char start[30];
    REFERENCE_TIME tStart = 0, tStop = 0;
    // VFW_S_NO_STOP_TIME is a success code too; the start it comes with is valid and is all that
    // is used here.
    if (FAILED(sample->GetTime(&tStart, &tStop)))
        snprintf(start, sizeof start, "NO TIME");
    else
        TimeMsText(start, sizeof start, tStart);
    int pos = 0;
    Append(out, size, &pos, "%s, %ld", start, (long)sample->GetActualDataLength());
    // IsPreroll and IsSyncPoint answer S_FALSE for no, which SUCCEEDED would take for yes.
    if (sample->IsPreroll() == S_OK)
        Append(out, size, &pos, ", Preroll");
    if (sample->IsSyncPoint() == S_OK)
        Append(out, size, &pos, ", Sync");
    return out;
}

const char* MediaSampleTimesText(IMediaSample* sample)
{
    if (!sample)
        return "NULL";
    char* out = s_sampleText.Next();
    char start[30], stop[30];
    REFERENCE_TIME tStart = 0, tStop = 0;
    HRESULT hr = sample->GetTime(&tStart, &tStop);
    if (FAILED(hr)) {
        snprintf(start, sizeof start, "NO TIME");
        snprintf(stop, sizeof stop, "NO TIME");
    } else {
        TimeMsText(start, sizeof start, tStart);
        // The sample has a start but no stop, so tStop must not be shown as a time.
        if (hr == VFW_S_NO_STOP_TIME)
            snprintf(stop, sizeof stop, "NO TIME");
        else
            TimeMsText(stop, sizeof stop, tStop);
    }
    snprintf(out, s_sampleText.size, "%s, %s", start, stop);
    return out;
}

const char* RefTimesText(LONGLONG start, LONGLONG stop)
{
    char* out = s_sampleText.Next();
    char a[30], b[30];
    TimeMsText(a, sizeof a, start);
    TimeMsText(b, sizeof b, stop);
    snprintf(out, s_sampleText.size, "%s, %s", a, b);
    return out;
}

const char* WindowMessageText(UINT message)
{
    const CodeTextEntry* row = FindCodeText(message, WindowMessageTable, WindowMessageTableRows);
    if (row)
        return row->text;
    char name[256];
    // Names registered with RegisterWindowMessage can be read back through the clipboard format
    // call, as both share the range from 0xC000. It returns 0 for a number without a name, and the
    // plain number is printed.
    if (message >= 0xC000 && message <= 0xFFFF && GetClipboardFormatNameA(message, name, sizeof name) > 0)
        snprintf(s_windowMessage, sizeof s_windowMessage, "Reg(0x%08X)=%s", message, name);
    else
        snprintf(s_windowMessage, sizeof s_windowMessage, "0x%08X", message);
    return s_windowMessage;
}

const char* DllReasonText(DWORD reason)
{
    switch (reason) {
    case DLL_PROCESS_DETACH: return "DLL_PROCESS_DETACH";
    case DLL_PROCESS_ATTACH: return "DLL_PROCESS_ATTACH";
    case DLL_THREAD_ATTACH: return "DLL_THREAD_ATTACH";
    case DLL_THREAD_DETACH: return "DLL_THREAD_DETACH";
    }
    return "Unknown";
}

// A pin with a filter takes two of the four s_objectText slots, one here and one in FilterText. A
// third such text in one line would write over the first.
const char* PinText(IPin* pin)
{
    if (!pin)
        return "(NULL)";
    char* out = s_objectText.Next();
    const int size = s_objectText.size;
    PIN_INFO info;
    HRESULT hr = pin->QueryPinInfo(&info);
    if (FAILED(hr)) {
        snprintf(out, size, "Error %s calling QueryPinInfo", HResultText(hr));
        return out;
    }
    // Makes sure that %ls finds an end even if the pin filled the whole array.
    info.achName[MAX_PIN_NAME - 1] = 0;
    if (info.pFilter) {
        snprintf(out, size, "%s PinName=%ls", FilterText(info.pFilter), info.achName);
        // QueryPinInfo returned the filter with a reference of its own, which is given up once the
        // text is built.
        info.pFilter->Release();
    } else {
        snprintf(out, size, "Filter = NULL, PinName=%ls", info.achName);
    }
    return out;
}

const char* FilterText(IBaseFilter* filter)
{
    if (!filter)
        return "(NULL)";
    char* out = s_objectText.Next();
    const int size = s_objectText.size;
    WCHAR clsid[40];
    if (!FilterClassText(filter, clsid, 40))
        wcscpy(clsid, L"Unknown CLSID");
    FILTER_INFO info;
    HRESULT hr = filter->QueryFilterInfo(&info);
    if (FAILED(hr)) {
        snprintf(out, size, "Error %s calling QueryFilterInfo. FilterCLSID=%ls", HResultText(hr), clsid);
        return out;
    }
    // Only the name is wanted, but QueryFilterInfo also adds a reference to the graph; keeping it
    // would hold the graph alive.
    if (info.pGraph)
        info.pGraph->Release();
    info.achName[MAX_FILTER_NAME - 1] = 0;
    WCHAR name2[260];
    // Each call reads the registry for this second name, which is left out when the class has
    // none.
    if (RegisteredClassName(clsid, name2, 260))
        snprintf(out, size, "Filter=(Name=%ls, CLSID=%ls, Name2=%ls)", info.achName, clsid, name2);
    else
        snprintf(out, size, "Filter=(Name=%ls, CLSID=%ls)", info.achName, clsid);
    return out;
}

const char* GraphObjectText(IUnknown* object)
{
    if (!object)
        return "(NULL)";
    IPin* pin = nullptr;
    // The text lies in a static buffer and not in the object, so it can be returned after the
    // release.
    if (SUCCEEDED(object->QueryInterface(IID_IPin, (void**)&pin)) && pin) {
        const char* text = PinText(pin);
        pin->Release();
        return text;
    }
    IBaseFilter* filter = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IBaseFilter, (void**)&filter)) && filter) {
        const char* text = FilterText(filter);
        filter->Release();
        return text;
    }
    return "Unknown";
}

void TraceGraph(const char* label, IFilterGraph* graph)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    if (!label)
        label = "";
    if (!graph) {
        TracePrintf("\nTraceGraph: %s - EnumFilters failed %s", label, HResultText(E_POINTER));
        return;
    }
    IEnumFilters* filters = nullptr;
    HRESULT hr = graph->EnumFilters(&filters);
    if (FAILED(hr) || !filters) {
        // A success code without an enumerator is reported as E_POINTER.
        TracePrintf("\nTraceGraph: %s - EnumFilters failed %s", label, HResultText(FAILED(hr) ? hr : E_POINTER));
        return;
    }
    TracePrintf("\nTraceGraph: %s - Filters:", label);
    IBaseFilter* filter = nullptr;
    // Each filter arrives with a reference that the loop gives back. Any result but S_OK ends the
    // list, be it the end or a graph that changed meanwhile.
    while (filters->Next(1, &filter, nullptr) == S_OK && filter) {
        TraceFilterInfo(label, filter);
        filter->Release();
        filter = nullptr;
    }
    filters->Release();
}

void TraceFilterInfo(const char* label, IBaseFilter* filter)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    TracePrintf("\nTraceFilterInfo: %s - %s", label ? label : "", FilterText(filter));
}

void TraceContainingGraph(const char* label, IPin* pin)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    if (!label)
        label = "";
    if (!pin) {
        TracePrintf("\nTraceContainingGraph: %s - no pin", label);
        return;
    }
    PIN_INFO pinInfo;
    HRESULT hr = pin->QueryPinInfo(&pinInfo);
    if (FAILED(hr)) {
        TracePrintf("\nTraceContainingGraph: %s - QueryPinInfo failed %s", label, HResultText(hr));
        return;
    }
    if (!pinInfo.pFilter) {
        TracePrintf("\nTraceContainingGraph: %s - the pin has no filter", label);
        return;
    }
    FILTER_INFO filterInfo;
    hr = pinInfo.pFilter->QueryFilterInfo(&filterInfo);
    // The filter is released whether or not the query succeeded. The graph carries its own
    // reference, which keeps it alive until TraceGraph has returned.
    pinInfo.pFilter->Release();
    if (FAILED(hr)) {
        TracePrintf("\nTraceContainingGraph: %s - QueryFilterInfo failed %s", label, HResultText(hr));
        return;
    }
    if (!filterInfo.pGraph) {
        TracePrintf("\nTraceContainingGraph: %s - the filter is in no graph", label);
        return;
    }
    TraceGraph(label, filterInfo.pGraph);
    filterInfo.pGraph->Release();
}

// Sentinels get no name here, unlike in TimeMsText: the largest time prints as 922337203685477.
// Such long texts widen the eight-character column.
void RefTimeMsTrace(LONGLONG time)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    char text[30];
    snprintf(text, sizeof text, "%lld", (long long)(time / 10000));
    TracePrintf(" %-8s", text);
}

void PinLineTrace(const char* label, IPin* pin)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return;
    TracePrintf("\n%s: %s", label ? label : "", PinText(pin));
}
