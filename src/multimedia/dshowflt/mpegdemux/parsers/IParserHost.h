#pragma once
#include <windows.h>

class CParseDescriptors;
class MediaType;
struct ESEntry;
struct VideoStreamInfo;

// What a parser may ask of the output pin that owns it (and, through the pin,
// of the demultiplexer). The pin implements it; tests use a fake. Results are
// the parsers' small result codes unless stated otherwise.
class IParserHost
{
public:
    // An audio parser reports its format: the stream kind the pin takes on,
    // the 40-byte format block (WAVEFORMATEX and extension), the media type,
    // the substream id and the payload it was found in. 0, or 5 when the pin
    // already had a different format.
    virtual int SetStreamFormat(int kind, const BYTE* format40, const MediaType* mt, LONG substream, const BYTE* data,
                                LONG length) = 0;
    // A video parser reports its first sequence header. 0.
    virtual int SetVideoStreamFormat(int code, const VideoStreamInfo* info, const BYTE* header, LONG length,
                                     const MediaType* mt) = 0;
    // A later sequence header asks for a rebuild. 5 once the notice is sent.
    virtual int SendRebuildNeeded(const VideoStreamInfo* newInfo, const VideoStreamInfo* storedInfo) = 0;
    // 0 when the pin's format is known and equal to format40, else 2.
    virtual int CompareStreamFormat(const BYTE* format40) = 0;

    // The pin's substream id (-1 for none); setting it renames the pin.
    virtual LONG GetSubStreamID() = 0;
    virtual HRESULT SetSubStreamID(LONG id) = 0;
    // The stream kind in force. A parser that recognises another kind writes
    // it here and answers 10, and the pin replaces the parser.
    virtual int GetCurrentKind() = 0;
    virtual void SetCurrentKind(int kind) = 0;

    // The demultiplexer's pin with this pin's PID and that substream id, or
    // null. The pin stays valid while the demultiplexer runs.
    virtual IParserHost* FindPinBySubStreamID(LONG substream) = 0;
    // A new pin with this pin's PID, stream kind and stream_type code.
    virtual HRESULT AddAndGetOutputPin(IParserHost** pin) = 0;

    // The pin's descriptor record and its lock.
    virtual void LockESInfo() = 0;
    virtual void UnlockESInfo() = 0;
    virtual const ESEntry* GetESInfo() = 0;
    // Hands MPEG-4 ES entries to the demultiplexer's stream information,
    // which takes what it needs from them.
    virtual HRESULT UpdateStreamInfo(CParseDescriptors* parser) = 0;

protected:
    ~IParserHost() = default;
};
