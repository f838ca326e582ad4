#pragma once
#include <windows.h>
#include "FileType.h"

class CBuffer;
class MpegStreamReader;

// Detection of what an input is, from its first bytes.

// Bytes of the first probe at open, and of the re-probe of an elementary
// stream that does not begin with its coding's own header.
const int FIRST_PROBE_SIZE = 4048;
const int REPROBE_SIZE = 262144;
const int TS_PACKET_SIZE = 188;
const BYTE TS_SYNC_BYTE = 0x47;

// GetStreamType's and DetectFileType's answer when the bytes do not decide.
const HRESULT DETECT_UNDECIDED = 1;

// The sniffer's begin flag that spares a file of this type the re-probe; 0
// for the types that are never re-probed.
DWORD ReprobeExemptionFlag(int fileType);

// Index of the first sync byte 0x47 in data[0 .. length) with at least 188
// bytes from it to the end; -1 when there is none.
int FindTransportSync(const BYTE* data, int length);

// Judges a probe buffer. S_OK: the type is written (and, when the sniffer
// decided, its flag word as the detector flags); DETECT_UNDECIDED: the bytes
// do not decide and nothing is written; VFW_E_INVALID_FILE_FORMAT for a
// foreign container (RealMedia, RIFF, Ogg, ISO base media). An MPEG audio or
// AC-3 guess holds only with a run of its frames in the bytes (see
// FindAudioFrameChain): without one it is refused, and it is undecided while
// a run may go on past the bytes. Data that begins with an audio frame or tag
// and holds a pack or system header code further on is that audio when a run
// of its frames begins the data, else a program stream.
HRESULT GetStreamType(const BYTE* data, int length, int* fileType, DWORD* detectorFlags);

// Detection at open, from the first FIRST_PROBE_SIZE bytes, with a re-probe
// over the first REPROBE_SIZE bytes (or the whole input, when shorter) for an
// elementary type whose data does not begin with its own header. An MPEG
// audio or AC-3 verdict then needs a run of its frames, looked for in the
// bytes judged and, when they do not settle it (a long ID3v2 tag, large
// frames), in further reads of the input; so does a program-stream verdict
// over data that begins with an audio frame or tag, which becomes that audio
// when a run of its frames begins the data. The packet buffer is emptied and
// holds the first probe afterwards; *dataStartOffset becomes 0 once the first
// probe was read. *reprobedBytes (optional) gets the bytes the re-probe
// judged, 0 when there was none.
// Results: S_OK (the type written, possibly still FILETYPE_UNDECIDED), the
// reader's failure, S_FALSE when the input is shorter than the first probe,
// DETECT_UNDECIDED when the re-probe cannot decide (the first verdict stays),
// or VFW_E_INVALID_FILE_FORMAT (also for an audio verdict without frames).
HRESULT DetectFileType(MpegStreamReader* reader, CBuffer* packetBuffer, int* fileType, DWORD* detectorFlags,
                       LONGLONG* dataStartOffset, LONG* reprobedBytes);

// The input media types the demultiplexer accepts on its own: S_OK for a
// major type of MEDIATYPE_Stream, GUID_NULL or MEDIASUBTYPE_MPEG2_TRANSPORT
// with a subtype of GUID_NULL, MPEG-2 program, MPEG-1 video, system or audio,
// "QRAW" or one of two private subtypes; S_FALSE otherwise.
HRESULT CheckInputMediaType(const GUID& majorType, const GUID& subtype);
