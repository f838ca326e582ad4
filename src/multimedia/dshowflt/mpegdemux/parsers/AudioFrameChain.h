#pragma once
#include <windows.h>

// The evidence that an elementary stream really is MPEG audio (layers I to
// III, ADTS) or AC-3: a run of frames that follow each other exactly, each
// next sync word where the frame before it ends by the size its header gives.
// Sync-word pairs alone turn up in any data.

// Frames in a row that confirm the coding.
const int AUDIO_CHAIN_FRAMES = 3;

enum AudioChainResult
{
    AUDIO_CHAIN_FOUND = 0,      // a run begins at *at
    AUDIO_CHAIN_NONE = 1,       // no run in the bytes, and none can go on past them
    AUDIO_CHAIN_NEED_MORE = 2,  // judge again with the input from *at on
};

// How FindAudioFrameChain looks.
enum AudioChainOptions
{
    // The data reaches the end of the input: a run that goes on past it is
    // cut and counts for nothing.
    AUDIO_CHAIN_INPUT_ENDS = 0x1,
    // Only a run that begins the data (behind its ID3v2 tags) counts.
    AUDIO_CHAIN_AT_START = 0x2,
};

// Looks through data[0 .. length) for the first run of AUDIO_CHAIN_FRAMES
// frames of the coding (SNIFF_MPEG_AUDIO or SNIFF_AC3; any other code is
// AUDIO_CHAIN_NONE) that agree on layer and sampling frequency (AC-3: the
// sampling frequency). Bytes before the run are passed over, and for MPEG
// audio the ID3v2 tags at the start of the data. The last frame of a run
// needs only its header. Unless the input ends with the data, a run that goes
// on past the data, or a tag that does, asks for more: *at is then where to
// look again, relative to data.
int FindAudioFrameChain(int coding, const BYTE* data, LONG length, DWORD options, LONG* at);
