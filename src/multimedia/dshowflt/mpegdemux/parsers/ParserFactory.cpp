#include "ParserFactory.h"
#include "CParseMPEG2.h"
#include "CParseMPEG4Descriptors.h"
#include "CParseUnknown.h"
#include "StreamKind.h"

HRESULT CreateParserForKind(int kind, int, IParserHost* host, CBaseParse** parser)
{
    if (!parser)
        return E_POINTER;
    *parser = nullptr;
    CBaseParse* made = nullptr;
    switch (kind) {
    case MPEG_STREAM_UNKNOWN:
        made = new CParseUnknown(host);
        break;
    case VIDEO_MPEG2:
    case VIDEO_MPEG1:
        made = new CParseMPEG2(host);
        break;
    case MPEG4_STREAM_SECTIONS:
        // A transport stream plays without its descriptor stream.
        *parser = new CParseMPEG4Descriptors(host);
        return S_OK;
    default:
        return S_OK;
    }
    if (!made)
        return E_OUTOFMEMORY;
    *parser = made;
    return S_OK;
}
