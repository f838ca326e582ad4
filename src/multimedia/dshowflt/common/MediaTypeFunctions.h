#pragma once
#include <windows.h>
#include <mmreg.h>
#include <strmif.h>

class MediaType;

// Copies every field of source into target (whose old contents are not freed)
// with a new copy of the format block and one more reference on pUnk.
// A source whose block is missing (cbFormat set, pbFormat null) or empty gives
// a target without a block. When the block cannot be allocated the target has
// none (cbFormat 0, pbFormat null) and the result is E_OUTOFMEMORY; pUnk is
// referenced either way, so FreeMediaType always balances the copy.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// Frees the format block (cbFormat 0, pbFormat null) and releases pUnk (null).
void FreeMediaType(AM_MEDIA_TYPE& type);
// FreeMediaType, then CoTaskMemFree of the structure; null does nothing.
void DeleteMediaType(AM_MEDIA_TYPE* type);
// A CoTaskMemAlloc'd copy of source (free it with DeleteMediaType); null when
// the structure or its format block cannot be allocated.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);

// Equal lengths and equal bytes; two empty blocks are equal.
bool FormatBlocksEqual(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b);

// Whether type matches a partial type: a GUID_NULL major type, subtype or
// format type of partial matches anything; equal format types need equal
// blocks. A FORMAT_VideoInfo block matches a VIDEOINFOHEADER2 or MPEG2VIDEOINFO
// block whose picture aspect is its picture size, compared after conversion
// (ToVideoInfoFormat). Any other pair of format types does not match.
bool MediaTypeMatchesPartial(const AM_MEDIA_TYPE* type, const AM_MEDIA_TYPE* partial);

// Fills type for a wave format: major type audio, subtype from the format tag
// (the SubFormat of WAVE_FORMAT_EXTENSIBLE), FORMAT_WaveFormatEx, fixed-size
// samples of nBlockAlign bytes. With withFormat the block is the 18-byte
// structure for PCM (cbSize forced to 0), else the structure and its cbSize
// extra bytes, which format must hold. E_OUTOFMEMORY when the block cannot be
// allocated; E_INVALIDARG for an extensible format with cbSize below 22.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* format, MediaType* type, BOOL withFormat);
