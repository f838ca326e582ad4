/*
 * Maps start codes, stream_type bytes and registration identifiers to stream kinds by fixed
 * comparisons, and kinds to trace names through a table. A registration identifier never yields a
 * kind by itself: it can only replace one already chosen. No state is kept between calls.
 */
#include "StreamKindMapping.h"
#include "Trace.h"

#include <cstring>

namespace {

// Indexed by kind minus STREAM_KIND_FIRST, so the names must stand in the enumeration's order. The
// assertion below checks only their number: two swapped names would still compile.
const char* const kKindNames[] = {
    "MPEG_START_PACK_CODE",
    "MPEG_STREAM_UNKNOWN",
    "VIDEO_MPEG2",
    "VIDEO_H264",
    "VIDEO_H265",
    "VIDEO_MPEG1",
    "VIDEO_MPEG4",
    "VIDEO_MPEG2_IPMP",
    "AUDIO_MPEG1",
    "AUDIO_AAC",
    "AUDIO_AMR",
    "AUDIO_AC3_NO_HEADER",
    "AUDIO_AC3_WITH_HEADER",
    "AUDIO_LPCM_NO_HEADER",
    "AUDIO_LPCM_WITH_HEADER",
    "AUDIO_DTS",
    "PRIVATE_KLVA",
    "PRIVATE_KLVB",
    "PRIVATE_KLVC",
    "PRIVATE_KLVD",
    "PRIVATE_SECTIONS",
    "PRIVATE_PES",
    "PRIVATE_1",
    "PRIVATE_2",
    "PRIVATE_USER",
    "PRIVATE_STREAM_0x80",
    "MPEG4_STREAM_PES",
    "MPEG4_STREAM_SECTIONS",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == STREAM_KIND_LAST - STREAM_KIND_FIRST + 1,
              "one name per kind");

bool HasPrefix(const BYTE* id, int length, const char* text)
{
    // The length is compared before the bytes, so a short identifier is never read past its end;
    // it needs no terminating zero.
    int n = (int)strlen(text);
    return length >= n && memcmp(id, text, n) == 0;
}

bool Equals(const BYTE* id, int length, const char* text)
{
    int n = (int)strlen(text);
    return length == n && memcmp(id, text, n) == 0;
}

}  // namespace

const char* StreamKindName(int kind)
{
    if (kind < STREAM_KIND_FIRST || kind > STREAM_KIND_LAST)
        return "?";
    return kKindNames[kind - STREAM_KIND_FIRST];
}

int StreamIdToKind(DWORD startCode)
{
    if (startCode == 0x1BA)
        return MPEG_START_PACK_CODE;
    if (startCode == 0x1BD)
        return PRIVATE_1;
    if (startCode >= 0x1C0 && startCode <= 0x1DF)
        return AUDIO_MPEG1;
    if (startCode >= 0x1E0 && startCode <= 0x1EF)
        return VIDEO_MPEG1;
    return MPEG_STREAM_UNKNOWN;
}

int StreamTypeToKind(int streamType)
{
    switch (streamType) {
    case 0x01: return VIDEO_MPEG1;
    case 0x02: return VIDEO_MPEG2;
    case 0x03:
    case 0x04: return AUDIO_MPEG1;
    // ADTS (0x0F) and LATM (0x11) give the same kind, so the framing can't be told from the
    // result.
    case 0x0F:
    case 0x11: return AUDIO_AAC;
    case 0x10: return VIDEO_MPEG4;
    case 0x12: return MPEG4_STREAM_PES;
    case 0x13: return MPEG4_STREAM_SECTIONS;
    case 0x1A: return VIDEO_MPEG2_IPMP;
    case 0x1B: return VIDEO_H264;
    case 0x24:
    case 0x25: return VIDEO_H265;
    case 0x80: return PRIVATE_STREAM_0x80;
    case 0x81: TracePrintf("\nAC3"); return AUDIO_AC3_NO_HEADER;
    default: return MPEG_STREAM_UNKNOWN;
    }
}

int RefineKindByRegistration(int kind, const BYTE* formatId, int length)
{
    if ((kind != PRIVATE_PES && kind != 26) || !formatId || length <= 2)
        return kind;
    if (HasPrefix(formatId, length, "KLVA"))
        return PRIVATE_KLVA;
    // The longer identifier must match in full, while "AC-3" may have bytes after it: "AC-3" plus
    // two more bytes matches, but "VESKAC-3" plus one leaves the kind as it was.
    if (Equals(formatId, length, "VESKAC-3") || HasPrefix(formatId, length, "AC-3"))
        return AUDIO_AC3_WITH_HEADER;
    if (Equals(formatId, length, "VESKLPCM"))
        return AUDIO_LPCM_WITH_HEADER;
    if (HasPrefix(formatId, length, "HEVC"))
        return VIDEO_H265;
    return kind;
}
