/*
 * Guesses the coding of a byte buffer from its opening bytes and from one pass over its start
 * codes and byte pairs. BeginFlags judges the opening; DetectStreamType carries those flags into
 * the scan, which adds evidence bits and counts units that fit H.264, units that fit H.265 and
 * audio sync words. A fixed order of tests then turns the evidence into one code, strong signs
 * first and plain counts last, so moving a test changes the answer for data that shows several
 * signs. Nothing is kept between calls.
 */
#include "StreamSniffer.h"

namespace {

// A cabinet archive of format version 1.3.
bool IsCabinet(const BYTE* d, int length)
{
    // The 26-byte minimum covers the version bytes at offsets 24 and 25, the last ones read.
    return length >= 26 && d[0] == 'M' && d[1] == 'S' && d[2] == 'C' && d[3] == 'F' && d[24] == 3 && d[25] == 1;
}

// An H.264 access unit delimiter at d[0] (the 09 byte) followed by its
// primary_pic_type byte and the next unit's leading zero.
bool IsAudAt(const BYTE* d, int left)
{
    // The second byte of a delimiter holds three type bits, the stop bit and four zero bits, such
    // as 10 or F0, so a zero byte or a set low nibble rules it out.
    return left >= 3 && d[0] == 0x09 && d[1] != 0 && (d[1] & 0x0F) == 0 && d[2] == 0;
}

// The flags of how the data begins; a leading audio sync word becomes the
// reference sync word.
uint32_t BeginFlags(const BYTE* d, int length, uint32_t* syncWord, bool* haveSyncWord)
{
    uint32_t f = 0;
    if (length >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
        BYTE xx = d[3];
        if (xx == 0xB3)
            f = SNIFF_BEGINS_SEQUENCE;
        else if (xx == 0xB5 || xx == 0xB6)
            f = SNIFF_BEGINS_MPEG4;
        else if (xx == 0xBA || xx == 0xBB)
            f = SNIFF_BEGINS_PROGRAM;
        else {
            // Taken as a NAL unit header.
            int t = xx >> 1;
            if (t >= 32 && t <= 34)
                f = SNIFF_BEGINS_H265;
            // Mask 9F keeps the forbidden bit beside the type, so 67 passes as an SPS and E7 does
            // not; mask 60 demands a non-zero nal_ref_idc.
            if ((xx & 0x60) && ((xx & 0x9F) == 7 || (xx & 0x9F) == 8))
                f |= SNIFF_BEGINS_H264;
            if (IsAudAt(d + 3, length - 3))
                f |= SNIFF_BEGINS_H264_AUD;
        }
    } else if (length >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
        // After a four-byte start code fewer parameter sets are accepted: only an SPS for H.264,
        // and only a VPS (40 or 41) for H.265.
        BYTE yy = d[4];
        if ((yy & 0x60) && (yy & 0x9F) == 7)
            f |= SNIFF_BEGINS_H264;
        if (IsAudAt(d + 4, length - 4))
            f |= SNIFF_BEGINS_H264_AUD;
        if ((yy & 0xFE) == 0x40)
            f |= SNIFF_BEGINS_H265;
    } else if (length >= 2 && d[0] == 0x0B && d[1] == 0x77)
        f = SNIFF_BEGINS_AC3;
    else if (length >= 3 && d[0] == 'I' && d[1] == 'D' && d[2] == '3')
        f = SNIFF_BEGINS_MPEG_AUDIO;
    else if (length >= 2 && d[0] == 0xFF && (d[1] & 0xF0) == 0xF0) {
        f = SNIFF_BEGINS_MPEG_AUDIO;
        *syncWord = 0xFF00u | d[1];
        *haveSyncWord = true;
    }
    return f;
}

}  // namespace

int DetectStreamType(const BYTE* data, int length, uint32_t* flags)
{
    if (flags)
        *flags = 0;
    if (!data || length < 1 || IsCabinet(data, length))
        return SNIFF_UNKNOWN;

    uint32_t syncWord = 0;
    bool haveSyncWord = false;
    uint32_t f = BeginFlags(data, length, &syncWord, &haveSyncWord);

    int startCodes = 0;
    uint32_t previousCode = 0;
    int run = 0, longestRun = 0;
    int h264Units = 0, h265Units = 0;
    int syncMatches = 0, ac3Syncs = 0;

    // All ones, so that the first three bytes cannot complete a prefix. Starting from 0, data that
    // opens with 01 B3 would pass as a start code.
    uint32_t reg = 0xFFFFFFFFu;
    for (int i = 0; i < length; ++i) {
        reg = (reg << 8) | data[i];
        // The register holds the last four bytes, so a four-byte start code matches too: its extra
        // zero has been shifted out by the time the code byte arrives.
        if ((reg & 0xFFFFFF00u) == 0x100u) {
            BYTE xx = (BYTE)reg;
            // The codes BA, BB, B3, B5 and B6 end the iteration early: they are not counted in
            // startCodes, do not break a slice run and do not clear an AFTER bit.
            if (xx == 0xBA || xx == 0xBB) {
                f |= SNIFF_PACK_OR_SYSTEM;
                continue;
            }
            if (xx == 0xB3) {
                f |= SNIFF_SEQUENCE_HEADER;
                continue;
            }
            if (xx == 0xB5) {
                f |= SNIFF_CODE_B5;
                continue;
            }
            if (xx == 0xB6) {
                f |= SNIFF_CODE_B6;
                continue;
            }

            ++startCodes;
            // Consecutive codes 01, 02, 03 ... are MPEG video slice numbering.
            if (reg == previousCode + 1)
                ++run;
            else {
                // A run is stored only when it breaks, so one still open at the end of the data is
                // compared separately after the loop.
                if (run > longestRun)
                    longestRun = run;
                run = 0;
            }
            previousCode = reg;

            if ((xx & 0xF0) == 0x20)
                f |= SNIFF_CODE_2X;
            // Begins with H.264 parameter sets only when the second unit is a PPS.
            if ((f & SNIFF_BEGINS_H264) && startCodes == 2 && (xx & 0x9F) != 8)
                f &= ~(uint32_t)SNIFF_BEGINS_H264;
            // Tested before the switch below can set the bit, so an SPS is not taken as its own
            // successor. The bit lasts for one counted start code: 67 68 sets SNIFF_H264_SPS_PPS,
            // 67 06 68 does not.
            if (f & SNIFF_AFTER_H264_SPS) {
                f &= ~(uint32_t)SNIFF_AFTER_H264_SPS;
                if ((xx & 0x9F) == 8)
                    f |= SNIFF_H264_SPS_PPS;
            }

            // H.264 NAL unit header.
            if (xx == 0x06) {
                f |= SNIFF_H264_SEI;
                ++h264Units;
            } else if (xx == 0x09) {
                f |= SNIFF_H264_AUD;
                ++h264Units;
            }
            // 06 and 09 are no cases here, so one start code adds at most one to h264Units.
            switch (xx & 0x9F) {
            case 1:
            case 5:
                f |= SNIFF_H264_SLICE;
                ++h264Units;
                break;
            case 7:
                f |= SNIFF_AFTER_H264_SPS | SNIFF_H264_PARAMETER_SET;
                ++h264Units;
                break;
            case 8:
                f |= SNIFF_H264_PARAMETER_SET;
                ++h264Units;
                break;
            default: break;
            }

            // H.265 NAL unit type (with the forbidden bit).
            int t = (xx >> 1) & 0x7F;
            // The else keeps the SPS that completes the first link from also being tested as the
            // PPS of the second. Header bytes 40, 42, 44 pass through both links.
            if (f & SNIFF_AFTER_H265_VPS) {
                f &= ~(uint32_t)SNIFF_AFTER_H265_VPS;
                if (t == 33)
                    f |= SNIFF_AFTER_H265_VPS_SPS;
            } else if (f & SNIFF_AFTER_H265_VPS_SPS) {
                f &= ~(uint32_t)SNIFF_AFTER_H265_VPS_SPS;
                if (t == 34)
                    f |= SNIFF_H265_VPS_SPS_PPS;
            }
            // One byte can count for both codings: 41 is an H.264 slice and also type 32 here. The
            // decision below therefore weighs the difference of the two counts.
            if (t <= 9 || t == 19 || t == 20)
                ++h265Units;
            else if (t == 32) {
                f |= SNIFF_AFTER_H265_VPS | SNIFF_H265_PARAMETER_SET;
                ++h265Units;
            } else if (t == 33 || t == 34) {
                f |= SNIFF_H265_PARAMETER_SET;
                ++h265Units;
            }
        } else if (i >= 1) {
            // Byte pairs of the data itself (the register's all-ones start
            // is no pair).
            uint32_t pair = reg & 0xFFFFu;
            if ((pair & 0xFFF0u) == 0xFFF0u) {
                f |= SNIFF_AUDIO_SYNC;
                // Without a leading sync word the first pair found becomes the reference; later
                // pairs count only when they repeat it exactly.
                if (!haveSyncWord) {
                    syncWord = pair;
                    haveSyncWord = true;
                }
                if (pair == syncWord)
                    ++syncMatches;
            } else if (pair == 0x0B77u) {
                f |= SNIFF_AC3_SYNC;
                ++ac3Syncs;
            }
        }
    }

    // Stored before the verdict, so the evidence is there for SNIFF_UNKNOWN too. An AFTER bit
    // still pending at the end stays in the word.
    if (flags)
        *flags = f;

    const uint32_t mpeg4Codes = SNIFF_CODE_B5 | SNIFF_CODE_B6 | SNIFF_CODE_2X;
    // Tested first because a program stream carries elementary streams, whose own start codes and
    // sync words set other bits as well.
    if (f & SNIFF_PACK_OR_SYSTEM)
        return SNIFF_PROGRAM_STREAM;
    if (f & SNIFF_BEGINS_MPEG_AUDIO)
        return SNIFF_MPEG_AUDIO;
    if (f & SNIFF_BEGINS_AC3)
        return SNIFF_AC3;
    if ((f & mpeg4Codes) == mpeg4Codes)
        return SNIFF_MPEG4;
    // The first code of a run scores 0, so codes 01 02 03 04 in a row bring run to 3, the smallest
    // value that passes.
    if ((f & SNIFF_SEQUENCE_HEADER) || (run > longestRun ? run : longestRun) > 2)
        return SNIFF_MPEG_VIDEO;
    if (f & SNIFF_H264_SPS_PPS)
        return SNIFF_H264;
    if (f & SNIFF_H265_VPS_SPS_PPS)
        return SNIFF_H265;
    if ((f & SNIFF_BEGINS_H264_AUD) && (f & SNIFF_H264_SLICE))
        return SNIFF_H264;
    int difference = h264Units - h265Units;
    // Three units with header byte 61 give 3 against 0; with no parameter set seen, the larger
    // count decides. A lead above 2 for H.264 already implies three units, so that minimum matters
    // only when H.265 leads.
    if (difference > 2 || difference < -2) {
        if ((f & SNIFF_H264_PARAMETER_SET) && h264Units >= 3)
            return SNIFF_H264;
        if ((f & SNIFF_H265_PARAMETER_SET) && h265Units >= 4)
            return SNIFF_H265;
        return h265Units > h264Units ? SNIFF_H265 : SNIFF_H264;
    }
    // Several H.264-like units without a clear lead are ambiguous, and the audio tests below are
    // not tried.
    if (h264Units > 3)
        return SNIFF_UNKNOWN;
    // MPEG audio needs data without video-like units and at least as many reference matches as
    // AC-3 syncs. The AC-3 test after it tolerates a few such units.
    if ((f & SNIFF_AUDIO_SYNC) && syncMatches >= ac3Syncs && h264Units == 0 && h265Units == 0 && !(f & mpeg4Codes))
        return SNIFF_MPEG_AUDIO;
    if ((f & SNIFF_AC3_SYNC) && !(f & mpeg4Codes))
        return SNIFF_AC3;
    return SNIFF_UNKNOWN;
}
