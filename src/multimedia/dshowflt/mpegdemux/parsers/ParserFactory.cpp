/*
 * Maps a stream kind to a newly allocated parser bound to its host. The output is nulled first,
 * and all kinds but one pass their new object through a shared allocation check before it is
 * handed over. A caller must test *parser as well as the result, because S_OK can come with null.
 */
#include "ParserFactory.h"
#include "CParseAC3.h"
#include "CParseAMR.h"
#include "CParseH264.h"
#include "CParseH265.h"
#include "CParseMPEG2.h"
#include "CParseMPEG4.h"
#include "CParseMPEG4Descriptors.h"
#include "CParseMpeg1Audio.h"
#include "CParsePrivate1.h"
#include "CParseUnknown.h"
#include "FileType.h"
#include "StreamKind.h"

HRESULT CreateParserForKind(int kind, int fileType, IParserHost* host, CBaseParse** parser)
{
    if (!parser)
        return E_POINTER;
    *parser = nullptr;
    CBaseParse* made = nullptr;
    switch (kind) {
    case MPEG_STREAM_UNKNOWN: made = new CParseUnknown(host); break;
    case VIDEO_MPEG2:
    case VIDEO_MPEG1: made = new CParseMPEG2(host); break;
    case VIDEO_H264: made = new CParseH264(host); break;
    case VIDEO_H265: made = new CParseH265(host); break;
    case VIDEO_MPEG4: made = new CParseMPEG4(host); break;
    case AUDIO_MPEG1:
    case AUDIO_AAC: made = new CParseMpeg1Audio(host); break;
    case AUDIO_AMR: made = new CParseAMR(host); break;
    case AUDIO_AC3_NO_HEADER: made = new CParseAC3(host); break;
    // Both kinds get TRUE whatever the file type, unlike PRIVATE_1 below.
    case AUDIO_AC3_WITH_HEADER:
    case AUDIO_LPCM_WITH_HEADER: made = new CParsePrivate1(host, TRUE); break;
    case PRIVATE_1:
        // DVD substream headers only in program streams.
        made = new CParsePrivate1(host, fileType == FILETYPE_PROGRAM);
        break;
    // Returns before the shared check, so a null allocation here still gives S_OK.
    case MPEG4_STREAM_SECTIONS:
        // A transport stream plays without its descriptor stream.
        *parser = new CParseMPEG4Descriptors(host);
        return S_OK;
    default: return S_OK;
    }
    if (!made)
        return E_OUTOFMEMORY;
    *parser = made;
    return S_OK;
}
