#include "CParseUnknown.h"
#include "AudioFrameChain.h"
#include "FileType.h"
#include "StreamKind.h"
#include "StreamSniffer.h"

CParseUnknown::CParseUnknown(IParserHost* pin) : CBaseParse(pin) {}

CParseUnknown::~CParseUnknown() {}

int CParseUnknown::Parse(BYTE** data, LONG* length, LONG*)
{
    if (!data || !length)
        return E_POINTER;
    int r = AppendPayload(data, length);
    if (r != 0)
        return r;
    const BYTE* p = *data;
    int n = *length;
    if (n < kMinProbeBytes)
        return 2;
    // The whole collection, from its first byte, every time.
    int code = DetectStreamType(p, n, nullptr);
    if (code == SNIFF_UNKNOWN)
        return 2;
    // Audio sync words turn up in any data: the coding holds only with a run
    // of its frames, which more payload may still bring.
    LONG at = 0;
    if ((code == SNIFF_MPEG_AUDIO || code == SNIFF_AC3) && FindAudioFrameChain(code, p, n, 0, &at) != AUDIO_CHAIN_FOUND)
        return 2;
    // A program stream has no kind (traced by FileTypeToKind).
    int kind = FileTypeToKind(code);
    if (m_pPin)
        m_pPin->SetCurrentKind(kind);
    return kind != MPEG_STREAM_UNKNOWN ? 10 : 2;
}

int CParseUnknown::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}

int CParseUnknown::IsKeyFrame(const BYTE*, const BYTE*)
{
    return 0;
}

int CParseUnknown::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}
