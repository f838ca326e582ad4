// Stands in for media subtypes, format tags and result codes that the mingw-w64 headers lack.
#pragma once
#include <windows.h>
#include <string.h>

// A four-character code, its first character in the lowest byte (the order of
// biCompression and of FOURCC media subtypes).
constexpr DWORD MakeFourcc(char c0, char c1, char c2, char c3)
{
    return (DWORD)(BYTE)c0 | ((DWORD)(BYTE)c1 << 8) | ((DWORD)(BYTE)c2 << 16) | ((DWORD)(BYTE)c3 << 24);
}

// The media subtype of a FOURCC or a wave format tag:
// {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID FourccSubtype(DWORD fourcc)
{
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// TRUE when a subtype has the FOURCC form, whose Data1 is then the code.
inline bool IsFourccSubtype(const GUID& subtype)
{
    static constexpr GUID base = FourccSubtype(0);
    return subtype.Data2 == base.Data2 && subtype.Data3 == base.Data3 &&
           memcmp(subtype.Data4, base.Data4, sizeof base.Data4) == 0;
}

// MEDIASUBTYPE_MP3: wave format 0x0055 (the same GUID as MFAudioFormat_MP3).
inline constexpr GUID MEDIASUBTYPE_MP3 = FourccSubtype(0x0055);

// Subtypes of uncompressed video formats that uuids.h lacks.
inline constexpr GUID MEDIASUBTYPE_P010 = FourccSubtype(MakeFourcc('P', '0', '1', '0'));
inline constexpr GUID MEDIASUBTYPE_V210 = FourccSubtype(MakeFourcc('V', '2', '1', '0'));
inline constexpr GUID MEDIASUBTYPE_v210 = FourccSubtype(MakeFourcc('v', '2', '1', '0'));
inline constexpr GUID MEDIASUBTYPE_Y800 = FourccSubtype(MakeFourcc('Y', '8', '0', '0'));
inline constexpr GUID MEDIASUBTYPE_IYU1 = FourccSubtype(MakeFourcc('I', 'Y', 'U', '1'));
inline constexpr GUID MEDIASUBTYPE_IYU2 = FourccSubtype(MakeFourcc('I', 'Y', 'U', '2'));
inline constexpr GUID MEDIASUBTYPE_IY41 = FourccSubtype(MakeFourcc('I', 'Y', '4', '1'));
inline constexpr GUID MEDIASUBTYPE_IUYV = FourccSubtype(MakeFourcc('I', 'U', 'Y', 'V'));

// Subtypes that only wmcodecdsp.h declares (defined in strmiids and
// wmcodecdspuuid); declared here in the same way, so that both headers can be
// included together.
extern "C" const GUID MEDIASUBTYPE_I420;      // "I420"
extern "C" const GUID MEDIASUBTYPE_h264;      // "h264", lower case
extern "C" const GUID MEDIASUBTYPE_H264;      // "H264", upper case
extern "C" const GUID MEDIASUBTYPE_RAW_AAC1;  // wave format 0x00FF, raw AAC

// FOURCC subtypes of compressed formats that no header has, in the letter case
// the streams use.
inline constexpr GUID MEDIASUBTYPE_h265 = FourccSubtype(MakeFourcc('h', '2', '6', '5'));
inline constexpr GUID MEDIASUBTYPE_H265 = FourccSubtype(MakeFourcc('H', '2', '6', '5'));
inline constexpr GUID MEDIASUBTYPE_avc1 = FourccSubtype(MakeFourcc('a', 'v', 'c', '1'));
inline constexpr GUID MEDIASUBTYPE_MP4V = FourccSubtype(MakeFourcc('M', 'P', '4', 'V'));
inline constexpr GUID MEDIASUBTYPE_mp4a = FourccSubtype(MakeFourcc('m', 'p', '4', 'a'));
inline constexpr GUID MEDIASUBTYPE_samr = FourccSubtype(MakeFourcc('s', 'a', 'm', 'r'));

// The media subtypes under which the platform's decoders take MPEG-1 video,
// H.265, AAC and AMR narrow-band speech (the GUIDs of MFVideoFormat_MPG1,
// MFVideoFormat_HEVC, MFAudioFormat_AAC and MFAudioFormat_AMR_NB), for code
// that does not include the Media Foundation headers.
inline constexpr GUID MEDIASUBTYPE_MPG1 = FourccSubtype(MakeFourcc('M', 'P', 'G', '1'));
inline constexpr GUID MEDIASUBTYPE_HEVC = FourccSubtype(MakeFourcc('H', 'E', 'V', 'C'));
inline constexpr GUID MEDIASUBTYPE_MPEG_HEAAC = FourccSubtype(0x1610);  // WAVE_FORMAT_MPEG_HEAAC
inline constexpr GUID MEDIASUBTYPE_AMR_NB = FourccSubtype(0x7361);      // WAVE_FORMAT_AMR_NB

// WAVE_FORMAT_DOLBY_AC3: the wave format tag of Dolby AC-3 (mmreg.h has only
// the S/PDIF form, 0x0092).
#ifndef WAVE_FORMAT_DOLBY_AC3
#define WAVE_FORMAT_DOLBY_AC3 0x2000
#endif

// E_REBUILDNEEDED: the format changed and the consumer must rebuild its chain.
#ifndef E_REBUILDNEEDED
#define E_REBUILDNEEDED ((HRESULT)0x80050012L)
#endif

// ASF_E_BADMEDIATYPE: the media type is not supported.
#ifndef ASF_E_BADMEDIATYPE
#define ASF_E_BADMEDIATYPE ((HRESULT)0xC00D0807L)
#endif

// MEDIATYPE_DTVCCData: digital-television closed captions (no header has it).
inline constexpr GUID MEDIATYPE_DTVCCData = {
    0xFB77E152, 0x53B2, 0x499C, {0xB4, 0x6B, 0x50, 0x9F, 0xC3, 0x3E, 0xDF, 0xD7}};

// CLSID_EnhancedVideoRenderer: the enhanced video renderer filter (evr.h
// lacks it).
inline constexpr GUID CLSID_EnhancedVideoRenderer = {
    0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
