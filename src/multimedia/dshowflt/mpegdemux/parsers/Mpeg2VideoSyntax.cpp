/*
 * Decodes an MPEG-1 or MPEG-2 sequence header into raw field values, finds frame boundaries by
 * start code, and converts frame rate, profile and level codes. The header parser reads the
 * leading fields bit by bit, then walks byte-aligned from one start code to the next, giving each
 * extension a fresh bit reader. The walk and the boundary search both receive a start code as a
 * pointer to its code byte, three bytes past the start of the prefix. Nothing here keeps state
 * between calls.
 */
#include "Mpeg2VideoSyntax.h"
#include "CBitCursor.h"
#include "CStartCodeIndex.h"
#include "StartCodes.h"
#include <cstring>

namespace {

// Headers are small; a longer range (user data) is read no further than this,
// so that the bit count fits a LONG.
const LONG kMaxHeaderBytes = 0x0FFFFFFF;

// Big-endian load, so the bytes 00 00 01 B3 compare as 0x000001B3. Four bytes must be readable at
// p.
DWORD Word32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3];
}

// Reads the fields in order; false at the first that is cut off.
struct FieldReader
{
    CBitCursor cursor;
    // Latches at the first failure: later reads and skips do nothing, so a caller can run through
    // many fields and test once at the end.
    bool ok = true;

    void Read(LONG bits, DWORD* value)
    {
        if (ok && !cursor.Read32(bits, value))
            ok = false;
    }
    void Skip(LONG bits)
    {
        if (ok && !cursor.Skip(bits))
            ok = false;
    }
};

// Starts after the 4-bit extension id, which the caller has already consumed. The size, bit rate
// and buffer extensions are stored as read, not merged with the sequence header's values.
bool ReadSequenceExtension(FieldReader* r, Mpeg2SequenceHeader* h)
{
    r->Read(8, &h->profile_and_level_indication);
    r->Read(1, &h->progressive_sequence);
    r->Read(2, &h->chroma_format);
    r->Read(2, &h->horizontal_size_extension);
    r->Read(2, &h->vertical_size_extension);
    r->Read(12, &h->bit_rate_extension);
    r->Skip(1);  // marker_bit
    r->Read(8, &h->vbv_buffer_size_extension);
    r->Read(1, &h->low_delay);
    r->Read(2, &h->frame_rate_extension_n);
    r->Read(5, &h->frame_rate_extension_d);
    return r->ok;
}

bool ReadDisplayExtension(FieldReader* r, Mpeg2SequenceHeader* h)
{
    r->Read(3, &h->video_format);
    r->Read(1, &h->colour_description);
    if (r->ok && h->colour_description) {
        r->Read(8, &h->colour_primaries);
        r->Read(8, &h->transfer_characteristics);
        r->Read(8, &h->matrix_coefficients);
    }
    r->Read(14, &h->display_horizontal_size);
    r->Skip(1);  // marker_bit
    r->Read(14, &h->display_vertical_size);
    return r->ok;
}

bool IsBoundary(BYTE code, BOOL withHeaders)
{
    if (code == MPEG2_PICTURE_CODE || code == MPEG2_SEQUENCE_END_CODE || code == MPEG2_PROGRAM_END_CODE)
        return true;
    return withHeaders && (code == MPEG2_SEQUENCE_HEADER_CODE || code == MPEG2_GOP_CODE);
}

}  // namespace

int ParseMpeg2SequenceHeader(Mpeg2SequenceHeader* h, const BYTE* data, LONG length)
{
    if (!h)
        return E_POINTER;
    memset(h, 0, sizeof(*h));
    if (!data || length < 4 || Word32(data) != 0x000001B3)
        return 2;
    if (length > kMaxHeaderBytes)
        length = kMaxHeaderBytes;
    const BYTE* end = data + length;

    FieldReader r;
    r.cursor = CBitCursor(data + 4, (length - 4) * 8);
    r.Read(12, &h->horizontal_size_value);
    r.Read(12, &h->vertical_size_value);
    r.Read(4, &h->aspect_ratio_information);
    r.Read(4, &h->frame_rate_code);
    r.Read(18, &h->bit_rate_value);
    r.Skip(1);  // marker_bit
    r.Read(10, &h->vbv_buffer_size_value);
    r.Read(1, &h->constrained_parameters_flag);
    r.Read(1, &h->load_intra_quantiser_matrix);
    // The fields so far and the second matrix flag make 64 bits, and each matrix adds 64 bytes, so
    // this part ends 8, 72 or 136 bytes after the start code.
    if (r.ok && h->load_intra_quantiser_matrix)
        r.Skip(64 * 8);
    r.Read(1, &h->load_non_intra_quantiser_matrix);
    if (r.ok && h->load_non_intra_quantiser_matrix)
        r.Skip(64 * 8);
    if (!r.ok)
        return 2;
    h->extensionSeen = h->sequenceExtensionSeen = h->displayExtensionSeen = 0;

    // The header is a whole number of bytes; from here on the walk is
    // byte-aligned.
    r.cursor.AlignToByte();
    const BYTE* p = r.cursor.m_pData;
    for (;;) {
        // Four bytes or fewer cannot hold a start code with content, so the walk ends as a
        // success, even on a bare extension code.
        if (end - p <= 4)
            return 0;
        DWORD word = Word32(p);
        if (word == 0x000001B5) {
            // Set before the id is read, so a rejected or cut extension still leaves it set beside
            // the result 2.
            h->extensionSeen = 1;
            FieldReader ext;
            ext.cursor = CBitCursor(p + 4, (LONG)(end - p - 4) * 8);
            DWORD id = 0;
            ext.Read(4, &id);
            if (!ext.ok)
                return 2;
            if (id == 1) {
                h->sequenceExtensionSeen = 1;
                if (!ReadSequenceExtension(&ext, h))
                    return 2;
            } else if (id == 2) {
                h->displayExtensionSeen = 1;
                if (!ReadDisplayExtension(&ext, h))
                    return 2;
            } else {
                return 2;
            }
            // A display extension takes 37 bits, or 61 with colour data, so three bits remain
            // before the next byte.
            ext.cursor.AlignToByte();
            p = ext.cursor.m_pData;
            continue;
        }
        if (word == 0x000001B8 || word == 0x00000100 || word == 0x000001B7)
            return 0;
        if (word == 0x00000001) {
            // Zero stuffing in front of a start code: walk it byte by byte.
            p += 1;
            continue;
        }
        // Only the last two of four zeros can still begin a prefix. From 00 00 00 00 01 B5 the
        // step lands on 00 00 01 B5.
        if (word == 0) {
            p += 2;
            continue;
        }
        // User data or anything else: on to the next start code.
        const BYTE* code = FindStartCode(p + 1, (LONG)(end - p - 1));
        if (!code)
            return 0;
        p = code - 3;
    }
}

int FindFrameBoundary(const BYTE* data, LONG length, const BYTE** position, BOOL withHeaders, CStartCodeIndex* codes)
{
    if (!data || length <= 0)
        return 0;
    const BYTE* end = data + length;
    const BYTE* p = data;
    for (;;) {
        const BYTE* code = codes ? codes->Find(p, end) : FindStartCode(p, (LONG)(end - p));
        if (!code)
            return 0;
        // Other codes, such as slices and user data, are passed over; *position is written only on
        // a hit.
        if (IsBoundary(*code, withHeaders)) {
            if (position)
                *position = code;
            return 1;
        }
        // The code byte may be the first zero of the next prefix.
        p = code;
    }
}

double Mpeg2FrameRate(DWORD code)
{
    static const double rates[8] = {24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};
    return code >= 1 && code <= 8 ? rates[code - 1] : 0.0;
}

bool Mpeg2ProfileAndLevel(DWORD indication, LONG* profile, LONG* level)
{
    if (!profile || !level)
        return false;
    if (indication & 0x80) {
        *profile = 5;
        *level = 4;
        return true;
    }
    // Profile codes run opposite to the target numbering, hence the subtraction from 6. For
    // example, 0x48 gives p = 4 and low nibble 8, so profile 2, level 2. On false, both outputs
    // stay untouched.
    DWORD p = (indication >> 4) & 7;
    if (p < 1 || p > 5)
        return false;
    LONG l;
    switch (indication & 0x0F) {
    case 4: l = 4; break;   // High
    case 6: l = 3; break;   // High 1440
    case 8: l = 2; break;   // Main
    case 10: l = 1; break;  // Low
    default: return false;
    }
    *profile = 6 - (LONG)p;
    *level = l;
    return true;
}
