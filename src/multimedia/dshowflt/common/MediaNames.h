#pragma once
#include <windows.h>
#include <unknwn.h>

// Names of media GUIDs and similar small texts for trace output. Texts that
// are not constant come from rings of static buffers (as the value-to-text
// helpers do), valid until the ring has been used round once more.

// This system's own subtype of a stream read from a UDP socket.
inline constexpr GUID MEDIASUBTYPE_UDPStream = {
    0x3C2D5E81, 0x6B1F, 0x4D1A, {0x9E, 0x27, 0x5A, 0x41, 0xC8, 0x0B, 0x7F, 0x13}};

// "GUID_NULL", "MEDIASUBTYPE_UDPStream" for that subtype, otherwise the
// registry text of the GUID ("{...}", a ring of 4 buffers of 39 characters).
const char* GuidName(const GUID& guid);
// "FORMAT_VideoInfo", "FORMAT_WaveFormatEx" ... for the format types this
// library knows, else GuidName.
const char* FormatTypeName(const GUID& formatType);
// "MEDIATYPE_Video", "MEDIATYPE_Audio" ... for the published major types,
// else GuidName.
const char* MajorTypeName(const GUID& majorType);
// A FOURCC subtype as "0x%08X (%4s)" with its four characters; the bitmap
// compression numbers 1 to 4 as "RLE8", "RLE4", "BITFIELDS", "JPEG"; another
// small subtype number (a wave format tag) as "MEDIASUBTYPE_0x%02X"; else
// GuidName.
const char* SubtypeName(const GUID& subtype);
// "Time", "Frame", "Byte", "Sample", "Field", "None", "Absolute time" for the
// time formats, "(NULL)" for none, else GuidName.
const char* TimeFormatName(const GUID* timeFormat);

// The seventh time format of the media-seeking family.
inline constexpr GUID TIME_FORMAT_ABSOLUTE_TIME = {
    0x7B785576, 0x8C82, 0x11CF, {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};

// prefix, the local time as "%02d_%02d_%02d_%03d" (hours, minutes, seconds,
// milliseconds) and suffix, in a ring of 4 buffers of 260 bytes (cut to fit).
// A null prefix or suffix counts as empty.
const char* TimeStampedName(const char* prefix, const char* suffix);

// The reference count of a COM object as AddRef reports it (AddRef and
// Release); 0 for null.
ULONG ObjectRefCount(IUnknown* object);
