/*
 * Confirms a coding by requiring several frames in a row, each starting where the size of the one
 * before it ends. FindAudioFrameChain picks a function for the coding, which tells whether a frame
 * starts at a position and gives its size and key. Start positions are tried in order, and a chain
 * that breaks is kept apart from one that runs out of bytes, since more input may complete the
 * latter.
 */
#include "AudioFrameChain.h"
#include "Ac3Audio.h"
#include "CID3TagParser.h"
#include "CParseMpeg1Audio.h"
#include "StreamSniffer.h"
#include <cstring>

namespace {

// The frame whose header begins at data: FRAME_AT_FOUND with its size and a
// key that the frames of one stream share; FRAME_AT_CUT when the bytes end
// inside the header; FRAME_AT_NONE when no header of the coding begins there
// or it gives no frame size.
enum FrameAt
{
    FRAME_AT_FOUND,
    FRAME_AT_CUT,
    FRAME_AT_NONE,
};

typedef FrameAt (*FrameAtFunction)(const BYTE* data, LONG length, LONG* size, DWORD* key);

// Needs at least one byte. The key packs id at bit 0, layer from bit 1, channelConfiguration from
// bit 3 and sampleRate from bit 8, so a change in any of them breaks the chain.
FrameAt MpegAudioFrameAt(const BYTE* data, LONG length, LONG* size, DWORD* key)
{
    if (data[0] != 0xFF)
        return FRAME_AT_NONE;
    if (length < 2)
        return FRAME_AT_CUT;
    if ((data[1] & 0xF0) != 0xF0)
        return FRAME_AT_NONE;
    MpegAudioHeader h;
    int r = CParseMpeg1Audio::FrameSizeAt(&h, size, data, length);
    if (r == PARSE_HEADER_CUT)
        return FRAME_AT_CUT;
    // Free format: the header does not tell where the frame ends.
    if (r != 0 || (h.layer != 0 && h.bitRate == 0))
        return FRAME_AT_NONE;
    *key = (DWORD)h.id | (DWORD)h.layer << 1 | (DWORD)h.channelConfiguration << 3 | h.sampleRate << 8;
    return FRAME_AT_FOUND;
}

// The longest AC-3 header that ParseAc3Bsi reads.
const LONG kAc3HeaderBytes = 8;

FrameAt Ac3FrameAt(const BYTE* data, LONG length, LONG* size, DWORD* key)
{
    if (data[0] != 0x0B)
        return FRAME_AT_NONE;
    if (length < 2)
        return FRAME_AT_CUT;
    if (data[1] != 0x77)
        return FRAME_AT_NONE;
    // Only fscod becomes the key, because frame sizes may alternate within one 44.1 kHz stream, as
    // with 174 and 175 words.
    Ac3Header h;
    if (ParseAc3Bsi(&h, data, length) != 0)
        return length < kAc3HeaderBytes ? FRAME_AT_CUT : FRAME_AT_NONE;
    *size = Ac3FrameBytes(h.fscod, h.frmsizecod);
    *key = h.fscod;
    return FRAME_AT_FOUND;
}

// ID3v2 header: "ID3", version, revision, flags, four 7-bit size bytes.
const LONG kID3HeaderBytes = 10;

}  // namespace

int FindAudioFrameChain(int coding, const BYTE* data, LONG length, DWORD options, LONG* at)
{
    if (!at)
        return E_POINTER;
    *at = 0;
    FrameAtFunction frameAt = coding == SNIFF_MPEG_AUDIO ? MpegAudioFrameAt
                              : coding == SNIFF_AC3      ? Ac3FrameAt
                                                         : nullptr;
    if (!frameAt || !data || length <= 0)
        return AUDIO_CHAIN_NONE;

    const bool atEnd = (options & AUDIO_CHAIN_INPUT_ENDS) != 0;
    LONG pos = 0;
    // Tags can follow one another, so the loop runs until no further "ID3" stands at pos.
    while (coding == SNIFF_MPEG_AUDIO && length - pos >= 3 && memcmp(data + pos, "ID3", 3) == 0) {
        if (length - pos < kID3HeaderBytes) {
            *at = pos;
            return atEnd ? AUDIO_CHAIN_NONE : AUDIO_CHAIN_NEED_MORE;
        }
        LONGLONG end = pos + kID3HeaderBytes + (LONGLONG)CID3TagParser::ID3v2BodySize(data + pos);
        // *at may lie beyond the data here; the caller has to skip that far before asking again.
        if (end >= length) {
            *at = (LONG)end;
            return atEnd ? AUDIO_CHAIN_NONE : AUDIO_CHAIN_NEED_MORE;
        }
        pos = (LONG)end;
    }

    LONG firstCut = -1;
    const LONG last = (options & AUDIO_CHAIN_AT_START) ? pos : length - 1;
    for (; pos <= last; ++pos) {
        LONG size = 0;
        DWORD key = 0;
        FrameAt r = frameAt(data + pos, length - pos, &size, &key);
        if (r == FRAME_AT_NONE)
            continue;
        int frames = 1;
        bool cut = r == FRAME_AT_CUT;
        LONG next = pos;
        while (!cut && frames < AUDIO_CHAIN_FRAMES) {
            next += size;
            // With 417-byte frames the third header stands at 834, so 1000 bytes suffice although
            // that frame ends at 1251. A frame that ends exactly at the end of the data counts as
            // cut.
            if (next >= length) {
                cut = true;
                break;
            }
            DWORD nextKey = 0;
            r = frameAt(data + next, length - next, &size, &nextKey);
            if (r == FRAME_AT_CUT)
                cut = true;
            else if (r != FRAME_AT_FOUND || nextKey != key)
                break;
            else
                ++frames;
        }
        if (frames >= AUDIO_CHAIN_FRAMES) {
            *at = pos;
            return AUDIO_CHAIN_FOUND;
        }
        // The earliest cut start is kept so that no byte of a possible run is given up, yet a
        // complete run found later still wins.
        if (cut && firstCut < 0)
            firstCut = pos;
    }
    if (firstCut >= 0 && !atEnd) {
        *at = firstCut;
        return AUDIO_CHAIN_NEED_MORE;
    }
    return AUDIO_CHAIN_NONE;
}
