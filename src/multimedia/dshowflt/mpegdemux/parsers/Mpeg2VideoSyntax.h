#pragma once
#include <windows.h>

class CStartCodeIndex;

// Syntax of MPEG-1 (ISO/IEC 11172-2) and MPEG-2 (ISO/IEC 13818-2) video
// headers. Code bytes of the start codes 00 00 01 xx:
enum Mpeg2VideoCode
{
    MPEG2_PICTURE_CODE = 0x00,
    MPEG2_USER_DATA_CODE = 0xB2,
    MPEG2_SEQUENCE_HEADER_CODE = 0xB3,
    MPEG2_EXTENSION_CODE = 0xB5,
    MPEG2_SEQUENCE_END_CODE = 0xB7,
    MPEG2_GOP_CODE = 0xB8,
    MPEG2_PROGRAM_END_CODE = 0xB9,
};

// The values of a sequence header and the extensions that follow it, with the
// syntax element names of ISO/IEC 13818-2. Only what the extensions carry is
// filled when their seen flag is set.
struct Mpeg2SequenceHeader
{
    DWORD horizontal_size_value;
    DWORD vertical_size_value;
    DWORD aspect_ratio_information;
    DWORD frame_rate_code;
    DWORD bit_rate_value;
    DWORD vbv_buffer_size_value;
    DWORD constrained_parameters_flag;
    DWORD load_intra_quantiser_matrix;
    DWORD load_non_intra_quantiser_matrix;
    DWORD extensionSeen;  // an extension start code follows: MPEG-2 syntax
    DWORD sequenceExtensionSeen;
    // Sequence extension.
    DWORD profile_and_level_indication;
    DWORD progressive_sequence;
    DWORD chroma_format;
    DWORD horizontal_size_extension;
    DWORD vertical_size_extension;
    DWORD bit_rate_extension;
    DWORD vbv_buffer_size_extension;
    DWORD low_delay;
    DWORD frame_rate_extension_n;
    DWORD frame_rate_extension_d;
    DWORD displayExtensionSeen;
    // Sequence display extension.
    DWORD video_format;
    DWORD colour_description;
    DWORD colour_primaries;
    DWORD transfer_characteristics;
    DWORD matrix_coefficients;
    DWORD display_horizontal_size;
    DWORD display_vertical_size;
};

// Reads the sequence header that begins at data (00 00 01 B3) and the
// sequence and sequence display extensions after it, up to the first GOP,
// picture or sequence end code, or the end of the data. User data and unknown
// start codes are stepped over. 0, or 2 when the data is no header, an element
// is cut off, or an extension other than the two is met. The record is
// zero-filled first.
int ParseMpeg2SequenceHeader(Mpeg2SequenceHeader* header, const BYTE* data, LONG length);

// Frame boundaries: the first start code in data[0 .. length) whose code is a
// picture or a sequence end (B7, and the program end B9), and with withHeaders
// also a sequence header or a GOP. 1 with *position on its code byte, or 0.
// The start codes come from codes when it is given.
int FindFrameBoundary(const BYTE* data, LONG length, const BYTE** position, BOOL withHeaders,
                      CStartCodeIndex* codes = nullptr);

// Frames per second of frame_rate_code 1 to 8; 0 for any other code.
double Mpeg2FrameRate(DWORD frameRateCode);

// profile_and_level_indication in the numbering of MPEG2VIDEOINFO (AM_MPEG2Profile
// and AM_MPEG2Level): an escaped indication is profile 5, level 4. false for a
// profile or level that the numbering has no value for.
bool Mpeg2ProfileAndLevel(DWORD indication, LONG* profile, LONG* level);
