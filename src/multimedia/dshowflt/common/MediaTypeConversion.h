#pragma once
#include <windows.h>
#include <strmif.h>
#include <mfobjects.h>

class MediaType;

// Conversion between media types and Media Foundation media types, both ways,
// for the formats this system's parsers describe: VIDEOINFOHEADER,
// VIDEOINFOHEADER2, MPEG1VIDEOINFO, MPEG2VIDEOINFO and WAVEFORMATEX with its
// extended forms. Major type and subtype travel unchanged.
//
// Common to all:
//   majortype, subtype           MF_MT_MAJOR_TYPE, MF_MT_SUBTYPE
//   formattype                   MF_MT_AM_FORMAT_TYPE
//   bTemporalCompression         MF_MT_ALL_SAMPLES_INDEPENDENT (negated)
//   bFixedSizeSamples            MF_MT_FIXED_SIZE_SAMPLES
//   lSampleSize                  MF_MT_SAMPLE_SIZE, for fixed-size samples only
//   pUnk                         not carried
// Video formats:
//   biWidth x |biHeight|         MF_MT_FRAME_SIZE
//   AvgTimePerFrame              MF_MT_FRAME_RATE (FrameTimeToFrameRate)
//   dwBitRate, dwBitErrorRate    MF_MT_AVG_BITRATE, MF_MT_AVG_BIT_ERROR_RATE
//   rcSource                     MF_MT_MINIMUM_DISPLAY_APERTURE; on the way
//                                back rcSource and rcTarget both get it
//   picture aspect               MF_MT_PIXEL_ASPECT_RATIO over the picture size
//                                (target rectangle, else the bitmap); 1:1 for
//                                VIDEOINFOHEADER, the sequence header's pel
//                                aspect for MPEG1VIDEOINFO
//   dwInterlaceFlags             MF_MT_INTERLACE_MODE (progressive for the
//                                formats without flags)
//   biCompression                MF_MT_ORIGINAL_4CC when it is not the FOURCC
//                                of the subtype
//   header extension (biSize > 40), MPEG sequence header
//                                MF_MT_MPEG_SEQUENCE_HEADER
//   dwStartTimeCode, dwProfile, dwLevel, dwFlags
//                                MF_MT_MPEG_START_TIME_CODE, MF_MT_MPEG2_PROFILE,
//                                MF_MT_MPEG2_LEVEL, MF_MT_MPEG2_FLAGS
//   The way back builds biPlanes 1, biBitCount from the subtype (24 for
//   compressed formats) and biSizeImage by the bitmap-size rule.
// WAVEFORMATEX:
//   nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign, wBitsPerSample
//                                MF_MT_AUDIO_NUM_CHANNELS, ..._SAMPLES_PER_SECOND,
//                                ..._AVG_BYTES_PER_SECOND, ..._BLOCK_ALIGNMENT,
//                                ..._BITS_PER_SAMPLE
//   wFormatTag                   MF_MT_ORIGINAL_WAVE_FORMAT_TAG when the subtype
//                                does not give it
//   bytes after the structure    MF_MT_USER_DATA
//   HEAACWAVEINFO (format tag WAVE_FORMAT_MPEG_HEAAC): wPayloadType and
//   wAudioProfileLevelIndication also as MF_MT_AAC_PAYLOAD_TYPE and
//   MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION; the user data keeps them
//   WAVEFORMATEXTENSIBLE         MF_MT_AUDIO_VALID_BITS_PER_SAMPLE,
//                                MF_MT_AUDIO_CHANNEL_MASK
// Any other format type: the whole block as MF_MT_USER_DATA.

// A new Media Foundation media type for source. MF_E_INVALIDMEDIATYPE when the
// major type is not set or the format block is missing or too short for its
// format type; E_POINTER for a null result.
HRESULT MediaTypeToMF(const AM_MEDIA_TYPE& source, IMFMediaType** result);

// Replaces *result by the media type that source describes. The format type is
// MF_MT_AM_FORMAT_TYPE, or without it FORMAT_WaveFormatEx for audio,
// FORMAT_MPEG2Video for MPEG-2 video, FORMAT_MPEGVideo for MPEG-1 payload,
// FORMAT_VideoInfo2 for other video and no format otherwise.
// MF_E_INVALIDMEDIATYPE without a major type or for values the format cannot
// hold; E_OUTOFMEMORY; the failures of source. On failure *result is reset.
HRESULT MediaTypeFromMF(IMFMediaType* source, MediaType* result);

// The frame rate of a frame time in 100-ns units: an integer rate or one of the
// N x 1000/1001 rates when the frame time is that rate's, truncated or rounded
// up (400000 is 25/1, 333666 is 30000/1001, 417083 is 24000/1001), otherwise
// 10,000,000 / frameTime reduced. E_INVALIDARG for a frame time that is not
// positive.
HRESULT FrameTimeToFrameRate(REFERENCE_TIME frameTime, UINT32* numerator, UINT32* denominator);
// The frame time of a frame rate, truncated: 10,000,000 x denominator /
// numerator; 0 for a zero numerator.
REFERENCE_TIME FrameRateToFrameTime(UINT32 numerator, UINT32 denominator);
