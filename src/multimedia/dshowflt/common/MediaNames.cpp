/*
 * Turns media GUIDs, time formats and the current time into short texts for people to read. The
 * lookups go from a name table or a few known values to a general form, and GuidName is the last
 * resort that writes out the digits. Texts that have to be built live in static rings shared by
 * all callers, so a caller must not free them and must copy one it wants to keep; names from the
 * tables are constants and stay valid.
 */
#include "MediaNames.h"
#include "MissingGuids.h"
#include "VideoFormats.h"
#include <strmif.h>
#include <uuids.h>
#include <stdio.h>
#include <string.h>

namespace {

// Hands out its buffers in turn, so a text is overwritten by the fourth later Next on the same
// ring of four. The interlocked counter gives concurrent callers different numbers.
template <int Slots, int Size> struct NameRing
{
    char* Next()
    {
        LONG i = InterlockedIncrement(&m_nNext);
        // The cast keeps the index from going negative once the counter wraps: -2147483648 becomes
        // 2147483648, which gives slot 0 of 4.
        return m_buffers[(DWORD)i % Slots];
    }
    LONG m_nNext;
    char m_buffers[Slots][Size];
};

// A GUID in braces takes 38 characters (32 digits, 4 hyphens, 2 braces) and the terminator,
// exactly 39. The snprintf limits further down repeat these sizes and must change with them.
NameRing<4, 39> s_guidNames;
NameRing<4, 40> s_subtypeNames;
NameRing<4, 260> s_timeStampedNames;

struct GuidNameRow
{
    const GUID* pGuid;
    const char* pName;
};

// The text is made from the identifier itself, so the name shown cannot drift from the GUID beside
// it.
#define ROW(g)                                                                                                         \
    {                                                                                                                  \
        &g, #g                                                                                                         \
    }
const GuidNameRow kFormatTypes[] = {
    ROW(FORMAT_VideoInfo),  ROW(FORMAT_VideoInfo2),    ROW(FORMAT_WaveFormatEx),  ROW(FORMAT_MPEG2Video),
    ROW(FORMAT_MPEG2Audio), ROW(FORMAT_DVD_LPCMAudio), ROW(FORMAT_DolbyAC3),      ROW(FORMAT_DvInfo),
    ROW(FORMAT_None),       ROW(FORMAT_MPEGVideo),     ROW(FORMAT_QGRYVideoInfo), ROW(FORMAT_MPEGStreams),
};

const GuidNameRow kMajorTypes[] = {
    ROW(MEDIATYPE_Video),
    ROW(MEDIATYPE_Audio),
    ROW(MEDIATYPE_Text),
    ROW(MEDIATYPE_Midi),
    ROW(MEDIATYPE_Stream),
    ROW(MEDIATYPE_Interleaved),
    ROW(MEDIATYPE_File),
    ROW(MEDIATYPE_ScriptCommand),
    ROW(MEDIATYPE_AUXLine21Data),
    ROW(MEDIATYPE_DTVCCData),
    ROW(MEDIATYPE_VBI),
    ROW(MEDIATYPE_Timecode),
    ROW(MEDIATYPE_LMRT),
    ROW(MEDIATYPE_URL_STREAM),
    ROW(MEDIATYPE_MPEG1SystemStream),
    ROW(MEDIATYPE_AnalogVideo),
    ROW(MEDIATYPE_AnalogAudio),
    ROW(MEDIATYPE_MPEG2_PACK),
    ROW(MEDIATYPE_MPEG2_PES),
    ROW(MEDIATYPE_MPEG2_SECTIONS),
    ROW(MEDIATYPE_DVD_ENCRYPTED_PACK),
    ROW(MEDIATYPE_DVD_NAVIGATION),
};
#undef ROW

// Returns null when no row matches, which lets the callers fall back to GuidName.
const char* FindName(const GUID& guid, const GuidNameRow* rows, int count)
{
    for (int i = 0; i < count; i++) {
        if (*rows[i].pGuid == guid)
            return rows[i].pName;
    }
    return nullptr;
}

// Tests the four bytes from the lowest up, the order in which a FOURCC is read: 0x32595559 is 59
// 55 59 32, "YUY2". One byte outside 0x20 to 0x7E rejects the code.
bool PrintableFourcc(DWORD code)
{
    for (int i = 0; i < 4; i++) {
        BYTE c = (BYTE)(code >> (8 * i));
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

const char* GuidName(const GUID& guid)
{
    if (guid == GUID_NULL)
        return "GUID_NULL";
    if (guid == MEDIASUBTYPE_UDPStream)
        return "MEDIASUBTYPE_UDPStream";
    char* out = s_guidNames.Next();
    snprintf(out, 39, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return out;
}

const char* FormatTypeName(const GUID& formatType)
{
    const char* name = FindName(formatType, kFormatTypes, sizeof kFormatTypes / sizeof kFormatTypes[0]);
    return name ? name : GuidName(formatType);
}

const char* MajorTypeName(const GUID& majorType)
{
    const char* name = FindName(majorType, kMajorTypes, sizeof kMajorTypes / sizeof kMajorTypes[0]);
    return name ? name : GuidName(majorType);
}

const char* SubtypeName(const GUID& subtype)
{
    if (!IsFourccSubtype(subtype))
        return GuidName(subtype);
    DWORD code = subtype.Data1;
    // These compression codes are the small numbers 1 to 4, so they must be picked out first or
    // they would come out as "MEDIASUBTYPE_0x01" and the like.
    switch (code) {
    case BI_RLE8: return "RLE8";
    case BI_RLE4: return "RLE4";
    case BI_BITFIELDS: return "BITFIELDS";
    case BI_JPEG: return "JPEG";
    default: break;
    }
    // YUY2 gives "0x32595559 (YUY2)" and code 0x55 gives "MEDIASUBTYPE_0x55". A larger unprintable
    // code is written as a GUID, from the other ring, though a slot of this one has been used up
    // by then.
    char* out = s_subtypeNames.Next();
    if (PrintableFourcc(code)) {
        char chars[5] = {(char)code, (char)(code >> 8), (char)(code >> 16), (char)(code >> 24), 0};
        snprintf(out, 40, "0x%08lX (%4s)", (unsigned long)code, chars);
    } else if (code <= 0xFFFF)
        snprintf(out, 40, "MEDIASUBTYPE_0x%02lX", (unsigned long)code);
    else
        return GuidName(subtype);
    return out;
}

// Takes a pointer, unlike its neighbours, so that a null format can be shown as text too.
const char* TimeFormatName(const GUID* timeFormat)
{
    if (!timeFormat)
        return "(NULL)";
    const GUID& f = *timeFormat;
    if (f == TIME_FORMAT_MEDIA_TIME)
        return "Time";
    if (f == TIME_FORMAT_FRAME)
        return "Frame";
    if (f == TIME_FORMAT_BYTE)
        return "Byte";
    if (f == TIME_FORMAT_SAMPLE)
        return "Sample";
    if (f == TIME_FORMAT_FIELD)
        return "Field";
    if (f == TIME_FORMAT_NONE)
        return "None";
    if (f == TIME_FORMAT_ABSOLUTE_TIME)
        return "Absolute time";
    return GuidName(f);
}

const char* TimeStampedName(const char* prefix, const char* suffix)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char* out = s_timeStampedNames.Next();
    // With prefix "a_" and suffix ".txt", 9:05:07 and 42 ms gives "a_09_05_07_042.txt". There is
    // no date in it, and two calls within one millisecond give the same name. Text beyond 259
    // characters is cut, the suffix first.
    snprintf(out, 260, "%s%02d_%02d_%02d_%03d%s", prefix ? prefix : "", now.wHour, now.wMinute, now.wSecond,
             now.wMilliseconds, suffix ? suffix : "");
    return out;
}

ULONG ObjectRefCount(IUnknown* object)
{
    if (!object)
        return 0;
    // The number is what AddRef returns, so it includes the reference taken here. The paired
    // Release leaves the object's count as it was.
    ULONG count = object->AddRef();
    object->Release();
    return count;
}
