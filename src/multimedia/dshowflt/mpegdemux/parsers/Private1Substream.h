#pragma once
#include "IParserHost.h"
#include <windows.h>

// The substream id of a private_stream_1 payload, from its first byte: the AC-3
// substreams 0x80 to 0x87 and the LPCM substreams 0xA0 to 0xA7 as they are, the
// first byte of an AC-3 sync word (0x0B) as 0x80, anything else -1.
LONG GetPrivate1SubstreamId(BYTE firstByte);

// The pin that carries a substream: the demultiplexer's pin with pin's PID and
// that substream id; when there is none, pin itself while it has no substream
// id yet, else a new pin (AddAndGetOutputPin, whose failure is returned). The
// pin found gets the substream id. S_OK or a failure.
HRESULT FindSubstreamPin(IParserHost* pin, LONG substream, IParserHost** target);
