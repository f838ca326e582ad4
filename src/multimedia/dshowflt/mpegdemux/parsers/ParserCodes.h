#pragma once

// Results of the parsers' operations, beside HRESULT failures (negative).
// Each operation's comment says which of them it gives.
enum ParseResult
{
    PARSE_DONE = 0,            // Parse: deliver the bytes now delimited by data and length
    PARSE_KEY_FRAME = 1,       // IsKeyFrame
    PARSE_MORE_DATA = 2,       // more data needed, nothing to deliver; no valid header
    PARSE_FORMAT_CHANGED = 5,  // the format changed and the consumer must rebuild
    PARSE_NEW_SUBSTREAM = 6,   // the payload belongs to a substream that has no pin yet
    PARSE_HEADER_CUT = 7,      // the header is cut off by the end of the data
    PARSE_OTHER_KIND = 10,     // the stream is of another kind: replace the parser
};

// Why a pin and its parser forget what they hold. The pin passes its kind to
// the parser unchanged, so both read it the same way.
enum ResetKind
{
    // The input goes on where the pin lost track (a damaged or foreign
    // packet): a parser that knows its format cuts to the next frame boundary.
    RESET_RESYNC = 0,
    // A new pass over the input (a seek or a restart): what was read goes, and
    // the parser drops everything up to the next key frame.
    RESET_NEW_PASS = 1,
    // A discontinuity of the input (a jump in its timestamps or bytes): the
    // last unit before it is whole, and the parser looks for a header anew.
    RESET_DISCONTINUITY = 2,
};
