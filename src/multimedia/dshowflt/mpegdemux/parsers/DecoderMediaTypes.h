#pragma once
#include "CBuffer.h"
#include "MediaType.h"
#include <mmreg.h>

// Builders of the media types under which the platform's decoders take a
// stream. Each stream offers such a type first, in front of its parser's own
// types. They never claim fixed-size samples: the samples are frames or
// access units of varying size.

// Whether the first NAL unit header byte names a parameter set: H.264
// sequence and picture parameter sets (types 7, 8); H.265 video, sequence and
// picture parameter sets (types 32, 33, 34).
typedef bool (*PfnIsParameterSet)(BYTE firstHeaderByte);
bool IsH264ParameterSet(BYTE firstHeaderByte);
bool IsHevcParameterSet(BYTE firstHeaderByte);

// The parameter-set units of an Annex B byte sequence, in their order, each
// after a four-byte start code 00 00 00 01 (the other units, SEI and access
// unit delimiters among them, are left out). out is replaced. S_OK or
// E_OUTOFMEMORY.
HRESULT CopyParameterSets(const BYTE* data, LONG length, PfnIsParameterSet isParameterSet, CBuffer* out);

// An Annex B video type (H.264, H.265) from a native FORMAT_VideoInfo2 type
// whose block carries the stream's headers after the VIDEOINFOHEADER2: the
// given subtype, FORMAT_MPEG2Video, temporal compression, variable sample
// size; the MPEG2VIDEOINFO keeps the native picture fields, biCompression is
// the subtype's FOURCC, the sequence header holds only the parameter sets,
// and dwProfile and dwLevel are as given (0: unknown).
// VFW_E_INVALID_MEDIA_TYPE for a native type of another form, E_OUTOFMEMORY.
HRESULT BuildAnnexBDecoderType(const MediaType* native, const GUID& subtype, PfnIsParameterSet isParameterSet,
                               DWORD profile, DWORD level, MediaType* out);

// The two-byte AudioSpecificConfig (ISO/IEC 14496-3) of the stream an ADTS
// header describes: audioObjectType profile + 1, the sampling frequency
// index and the channel configuration, then a GASpecificConfig of zero bits.
void AdtsAudioSpecificConfig(int profile, int samplingFrequencyIndex, int channelConfiguration, BYTE out[2]);

// The payload types of an AAC stream (wPayloadType of HEAACWAVEINFO).
enum AacPayloadType
{
    AAC_PAYLOAD_RAW = 0,   // raw_data_block units, no framing
    AAC_PAYLOAD_ADTS = 1,  // ADTS frames
};

// wAudioProfileLevelIndication when the stream does not say: "no audio
// profile specified" (ISO/IEC 14496-3).
const WORD kAacProfileLevelUnspecified = 0xFE;

// An AAC type (subtype MFAudioFormat_AAC, format tag WAVE_FORMAT_MPEG_HEAAC):
// channels, sampling rate and average rate from format, a block alignment of
// 1 and 16 bits per decoded sample; the format block is a HEAACWAVEINFO with
// the payload type and an unspecified profile, followed by the
// AudioSpecificConfig. Every frame decodes on its own. E_OUTOFMEMORY,
// E_INVALIDARG for a configuration longer than the format block can hold.
HRESULT BuildAacDecoderType(const WAVEFORMATEX& format, AacPayloadType payloadType, const BYTE* config,
                            LONG configLength, MediaType* out);
