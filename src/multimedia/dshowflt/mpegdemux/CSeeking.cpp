/*
 * Answers DirectShow seeking calls in three formats, media time, frames and bytes, and holds a
 * play window for each. SetPositions works out start and stop in the current format, stops the
 * pins, lets SetStartStopPosition store the window, and calls UpdateCurrentPosition before the
 * pins restart. The reported duration and length are copies of the real ones, taken by
 * ReportRealDuration and TakeDurationSnapshot, and a new stop is judged against them.
 * UpdateReportedPosition moves the reported start along. MAX_INT64 stands for an open stop or an
 * unknown length, -1 for an unknown duration.
 */
#include "CSeeking.h"
#include "PTSIntervalHelpers.h"
#include "Stopwatch.h"
#include "Trace.h"
#include "TraceText.h"
#include <uuids.h>
#include <cmath>
#include <cstdio>

namespace {

// The order must match the SEEKING_FORMAT_ constants, because m_nTimeFormat indexes this array and
// IndexOfGuid returns its positions as format numbers. kFormatNames runs parallel.
const GUID* const kFormats[] = {&TIME_FORMAT_MEDIA_TIME, &TIME_FORMAT_FRAME, &TIME_FORMAT_BYTE};
const char* const kFormatNames[] = {"TIME_FORMAT_MEDIA_TIME", "TIME_FORMAT_FRAME", "TIME_FORMAT_BYTE"};
const int kFormatCount = 3;

int IndexOfGuid(const GUID& format)
{
    for (int i = 0; i < kFormatCount; ++i)
        if (IsEqualGUID(format, *kFormats[i]))
            return i;
    return -1;
}

// The next of four text buffers of the calling thread, used in turn.
char* NextPositionBuffer()
{
    // Each text stays good for three further calls on the thread, enough for the two positions in
    // one trace line of SetPositions. FormatPosition repeats the size 48 as a literal.
    static thread_local char t_text[4][48];
    static thread_local int t_next;
    char* out = t_text[t_next];
    t_next = (t_next + 1) % 4;
    return out;
}

// A conversion's answer as ConvertTimeFormat passes it on: failures
// unchanged, other answers than S_OK E_FAIL.
HRESULT ConversionResult(HRESULT hr)
{
    if (FAILED(hr) || hr == S_OK)
        return hr;
    // S_FALSE is a success code; passed on, it would tell the caller that *pTarget was filled when
    // it was not.
    return E_FAIL;
}

}  // namespace

CSeeking::CSeeking()
      : m_nTimeFormat(SEEKING_FORMAT_MEDIA_TIME), m_tStartTime(0), m_startPos{INVALIDPTS, INVALIDPTS},
        m_tReportedStartTime(0), m_nStartFrame(0), m_nStartOffset(INVALIDPTS), m_tRealStopTime(MAX_INT64),
        m_tReportedStopTime(MAX_INT64), m_nStopFrame(MAX_INT64), m_tRealStopOffset(MAX_INT64),
        m_tReportedStopOffset(MAX_INT64), m_dwSeekFlags(0), m_dRate(1.0), m_rtRealDuration(-1),
        m_rtReportedDuration(-1), m_rtRealStreamLength(MAX_INT64), m_rtReportedStreamLength(MAX_INT64),
        m_nSeekFormat(SEEK_FORMAT_NONE)
{}

const char* CSeeking::TimeFormatToText(const GUID* format)
{
    if (!format)
        return "NULL";
    int i = IndexOfGuid(*format);
    if (i >= 0)
        return kFormatNames[i];
    static thread_local char t_text[40];
    snprintf(t_text, sizeof t_text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", format->Data1, format->Data2,
             format->Data3, format->Data4[0], format->Data4[1], format->Data4[2], format->Data4[3], format->Data4[4],
             format->Data4[5], format->Data4[6], format->Data4[7]);
    return t_text;
}

int CSeeking::FormatIndexOf(const GUID* format) const
{
    return format ? IndexOfGuid(*format) : m_nTimeFormat;
}

HRESULT CSeeking::GetCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    *pCapabilities = SEEKING_CAPABILITIES;
    return S_OK;
}

// S_OK when all the asked bits are supported, S_FALSE when some are, E_FAIL when none is; in the
// last two cases the unsupported bits are cleared for the caller. Asking for 0 gives S_OK.
HRESULT CSeeking::CheckCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    if ((*pCapabilities & ~SEEKING_CAPABILITIES) == 0)
        return S_OK;
    *pCapabilities &= SEEKING_CAPABILITIES;
    return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT CSeeking::IsFormatSupported(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    // Until a duration exists only byte positions mean anything.
    if (!HasMeasuredDuration())
        return IsEqualGUID(*pFormat, TIME_FORMAT_BYTE) ? S_OK : S_FALSE;
    return IndexOfGuid(*pFormat) >= 0 ? S_OK : S_FALSE;
}

HRESULT CSeeking::QueryPreferredFormat(GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    *pFormat = HasMeasuredDuration() ? TIME_FORMAT_MEDIA_TIME : TIME_FORMAT_BYTE;
    return S_OK;
}

HRESULT CSeeking::GetTimeFormat(GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    *pFormat = *kFormats[m_nTimeFormat];
    return S_OK;
}

HRESULT CSeeking::IsUsingTimeFormat(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    return IsEqualGUID(*pFormat, *kFormats[m_nTimeFormat]) ? S_OK : S_FALSE;
}

// Bytes can be chosen at any time, time and frames once a duration is measured. Nothing is
// converted on a switch, since each format has its own start and stop fields; a refusal keeps the
// old format.
HRESULT CSeeking::SetTimeFormat(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    TracePrintf("\nCSeeking::SetTimeFormat(%s)", TimeFormatToText(pFormat));
    int i = IndexOfGuid(*pFormat);
    if (i == SEEKING_FORMAT_BYTE) {
        m_nTimeFormat = i;
        return S_OK;
    }
    if (i < 0 || !HasMeasuredDuration())
        return E_FAIL;
    m_nTimeFormat = i;
    return S_OK;
}

// Takes the stored stop of the current format and cuts it to the measured end. With the default
// MAX_INT64 and a duration of 600,000,000, media time gives 600,000,000; with the duration still
// at -1 it gives MAX_INT64.
LONGLONG CSeeking::ComputeStopPosition()
{
    const LONGLONG duration = m_rtRealDuration.load();
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_FRAME: {
        LONGLONG stop = m_nStopFrame.load();
        if (duration > 0) {
            LONGLONG frames = duration;
            TimeToFrame(duration, &frames);
            if (frames < 1)
                frames = 1;
            if (stop > frames)
                stop = frames;
        }
        return stop;
    }
    case SEEKING_FORMAT_BYTE: {
        LONGLONG stop = m_tReportedStopOffset.load();
        const LONGLONG length = m_rtRealStreamLength.load();
        return stop > length ? length : stop;
    }
    default: {
        LONGLONG stop = m_tReportedStopTime.load();
        return duration > 0 && stop > duration ? duration : stop;
    }
    }
}

HRESULT CSeeking::GetStopPosition(LONGLONG* pStop)
{
    if (!pStop)
        return E_POINTER;
    // The measured duration becomes the reported one as the caller asks for the end, so a later
    // SetPositions judges the stop against this figure.
    ReportRealDuration();
    Stopwatch watch("\nCSeeking::GetStopPosition took %s");
    *pStop = ComputeStopPosition();
    return S_OK;
}

HRESULT CSeeking::GetCurrentPosition(LONGLONG* pCurrent)
{
    TracePrintf("\nCSeeking::GetCurrentPosition");
    if (!pCurrent)
        return E_POINTER;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_FRAME: *pCurrent = m_nStartFrame.load(); break;
    case SEEKING_FORMAT_BYTE: *pCurrent = m_nStartOffset.load(); break;
    default: *pCurrent = m_tReportedStartTime.load(); break;
    }
    return S_OK;
}

HRESULT CSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG source,
                                    const GUID* pSourceFormat)
{
    if (!pTarget)
        return E_POINTER;
    const int to = FormatIndexOf(pTargetFormat);
    const int from = FormatIndexOf(pSourceFormat);
    // Zero is taken as the same place in each format, so it needs no conversion and is answered
    // before the formats are checked, even for an unknown GUID.
    if (source == 0) {
        *pTarget = 0;
        return S_OK;
    }
    if (to < 0 || from < 0)
        return E_INVALIDARG;
    if (to == from) {
        *pTarget = source;
        return S_OK;
    }
    LONGLONG value = source;
    HRESULT hr = S_OK;
    // Time is the hub: frames reach bytes, and bytes reach frames, in two steps, and the second
    // runs only when the first gave S_OK. value holds the result until the end, so *pTarget stays
    // untouched on failure.
    switch (from) {
    case SEEKING_FORMAT_MEDIA_TIME:
        hr = to == SEEKING_FORMAT_FRAME ? TimeToFrame(source, &value) : TimeToByte(source, &value);
        break;
    case SEEKING_FORMAT_FRAME:
        hr = FrameToTime(source, &value);
        if (hr == S_OK && to == SEEKING_FORMAT_BYTE) {
            LONGLONG time = value;
            hr = TimeToByte(time, &value);
        }
        break;
    default:
        hr = ByteToTime(source, &value, TRUE);
        if (hr == S_OK && to == SEEKING_FORMAT_FRAME) {
            LONGLONG time = value;
            hr = TimeToFrame(time, &value);
        }
        break;
    }
    hr = ConversionResult(hr);
    if (hr == S_OK)
        *pTarget = value;
    return hr;
}

const char* CSeeking::FormatPosition(const LONGLONG* value)
{
    if (!(TraceFlags & TRACE_FLAG_ON))
        return "";
    if (!value)
        return "-1";
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_MEDIA_TIME: return StreamTimeText(*value);
    case SEEKING_FORMAT_BYTE: return Int64Text(*value);
    default: break;
    }
    char* out = NextPositionBuffer();
    if (m_nTimeFormat == SEEKING_FORMAT_FRAME)
        snprintf(out, 48, "%u frame", (unsigned)*value);
    else
        snprintf(out, 48, "%lld (Invalid mode=%d)", (long long)*value, m_nTimeFormat);
    return out;
}

// value comes in by copy, so SetPositions may pass as time the very address the position was read
// from. Media time needs no conversion.
HRESULT CSeeking::ConvertToTime(LONGLONG value, LONGLONG* time)
{
    HRESULT hr = S_OK;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_BYTE:
        hr = ByteToTime(value, time, FALSE);
        if (FAILED(hr))
            TracePrintf("\nConvertToTime: ByteToTime(%s) failed %s", Int64Text(value), TraceHResult(hr));
        break;
    case SEEKING_FORMAT_FRAME:
        hr = FrameToTime(value, time);
        if (FAILED(hr))
            TracePrintf("\nConvertToTime: FrameToTime(%lld) failed %s", (long long)value, TraceHResult(hr));
        break;
    default: *time = value; break;
    }
    return hr;
}

// Positions are worked out and the returned times converted first; then the pins stop, the window
// is stored, the position is applied and the pins restart. A return before StopPins leaves start,
// stop and pins as they were.
HRESULT CSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    TracePrintf("\n\n+ SetPositions. Current=%s, CurrentFlags=%08X, Stop=%s, StopFlags=%d", FormatPosition(pCurrent),
                (unsigned)dwCurrentFlags, FormatPosition(pStop), (int)dwStopFlags);
    const DWORD kNeedsPointer = AM_SEEKING_PositioningBitsMask | AM_SEEKING_ReturnTime;
    if (((dwCurrentFlags & kNeedsPointer) && !pCurrent) || ((dwStopFlags & kNeedsPointer) && !pStop))
        return E_POINTER;

    LONGLONG cur = 0;
    GetCurrentPosition(&cur);
    const LONGLONG stopNow = ComputeStopPosition();

    LONGLONG start = cur;
    switch (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_AbsolutePositioning: start = *pCurrent; break;
    case AM_SEEKING_RelativePositioning: start = cur + *pCurrent; break;
    case AM_SEEKING_IncrementalPositioning: return E_INVALIDARG;
    default: break;
    }
    m_dwSeekFlags = dwCurrentFlags & AM_SEEKING_SeekToKeyFrame;

    LONGLONG stop = stopNow;
    switch (dwStopFlags & AM_SEEKING_PositioningBitsMask) {
    case AM_SEEKING_AbsolutePositioning: stop = *pStop; break;
    case AM_SEEKING_RelativePositioning: stop = IsValueSet(stopNow) ? stopNow + *pStop : stopNow; break;
    // Counts from the new start, not the old one: start 100 and *pStop 50 give 150.
    case AM_SEEKING_IncrementalPositioning: stop = start + *pStop; break;
    default: break;
    }

    // The times asked for go back before the pins are touched, so that a
    // failed conversion leaves the playback running as it was.
    if (dwCurrentFlags & AM_SEEKING_ReturnTime) {
        HRESULT hr = ConvertToTime(start, pCurrent);
        if (FAILED(hr))
            return hr;
    }
    if (dwStopFlags & AM_SEEKING_ReturnTime) {
        HRESULT hr = ConvertToTime(stop, pStop);
        if (FAILED(hr))
            return hr;
        // Limits the time handed back only; stop itself goes on to SetStartStopPosition uncut.
        const LONGLONG duration = m_rtReportedDuration.load();
        if (duration > 0 && *pStop > duration)
            *pStop = duration;
    }

    // NoFlush on either side asks for no flush, but counts only outside states 0 and 1: in state 0
    // the pins are not touched at all, and state 1 flushes regardless.
    BOOL bFlush = !((dwCurrentFlags | dwStopFlags) & AM_SEEKING_NoFlush);
    const int state = GetFilterState();
    if (state == 0) {
        bFlush = FALSE;
    } else {
        if (state == 1)
            bFlush = TRUE;
        StopPins(bFlush);
    }

    // A positioned start or stop is always stored: the reported start moves
    // with every delivered sample, so comparing against it would take a seek
    // to the position reached for "no change" and replay the old window.
    const BOOL bStart = (dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != 0;
    const BOOL bStop = (dwStopFlags & AM_SEEKING_PositioningBitsMask) != 0;
    if (bStart || bStop)
        SetStartStopPosition(start, bStart, stop, bStop);

    HRESULT hr = UpdateCurrentPosition(bFlush);
    // The pins restart even when the repositioning failed, or they would stay stopped; its failure
    // is then returned rather than the restart's result.
    if (state != 0) {
        HRESULT hr2 = RestartPins(bFlush);
        if (!FAILED(hr))
            hr = hr2;
    }
    m_nSeekFormat = SEEK_FORMAT_NONE;
    TracePrintf("\n- SetPositions returned %s\n", TraceHResult(hr));
    return hr;
}

HRESULT CSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    TracePrintf("\nCSeeking::GetPositions");
    GetCurrentPosition(pCurrent);
    return GetStopPosition(pStop);
}

HRESULT CSeeking::GetAvailable(LONGLONG*, LONGLONG*)
{
    return E_NOTIMPL;
}

HRESULT CSeeking::SetRate(double dRate)
{
    // Written as !(dRate > 0) so that NaN, for which the comparison is false, is refused too;
    // isfinite catches infinity.
    if (!(dRate > 0) || !std::isfinite(dRate))
        return E_INVALIDARG;
    const double old = m_dRate.load();
    if (dRate == old)
        return S_OK;
    TracePrintf("\nCSeeking::SetRate(%g)\n", dRate);
    // Stored before the call so that UpdateCurrentPosition can already work with the new rate.
    m_dRate = dRate;
    HRESULT hr = UpdateCurrentPosition(TRUE);
    // A repositioning that failed did not apply the rate: a retry must not
    // find it stored already.
    if (FAILED(hr))
        m_dRate = old;
    return hr;
}

HRESULT CSeeking::GetRate(double* pdRate)
{
    if (!pdRate)
        return E_POINTER;
    *pdRate = m_dRate.load();
    return S_OK;
}

HRESULT CSeeking::GetPreroll(LONGLONG*)
{
    return E_NOTIMPL;
}

// Stores the window in the current format's fields, derives other formats from it, then settles
// the real stop. start and stop count only with their flag set.
HRESULT CSeeking::SetStartStopPosition(LONGLONG start, BOOL bStart, LONGLONG stop, BOOL bStop)
{
    LONGLONG value = 0;
    switch (m_nTimeFormat) {
    case SEEKING_FORMAT_FRAME:
        if (bStart) {
            m_nStartFrame = start;
            value = start;
            FrameToTime(start, &value);
            m_tReportedStartTime = value;
        }
        if (bStop) {
            m_nStopFrame = stop;
            value = stop;
            FrameToTime(stop, &value);
            m_tReportedStopTime = value;
        }
        break;
    case SEEKING_FORMAT_BYTE:
        if (bStart) {
            m_nStartOffset = start;
            // Time and frame follow only when the conversion succeeds; otherwise they keep their
            // earlier values and the byte offset alone has changed.
            if (ByteToTime(start, &value, FALSE) == S_OK) {
                m_tReportedStartTime = value;
                LONGLONG frame = value;
                TimeToFrame(value, &frame);
                m_nStartFrame = frame;
            }
        }
        if (bStop) {
            m_tReportedStopOffset = stop;
            // The open stop is no real offset to convert, so it is carried over to time and frames
            // as it is.
            if (stop == MAX_INT64) {
                m_tReportedStopTime = MAX_INT64;
                m_nStopFrame = MAX_INT64;
            } else if (ByteToTime(stop, &value, FALSE) == S_OK) {
                m_tReportedStopTime = value;
                LONGLONG frame = value;
                TimeToFrame(value, &frame);
                m_nStopFrame = frame;
            }
        }
        break;
    default:
        if (bStart) {
            m_tReportedStartTime = start;
            value = start;
            TimeToFrame(start, &value);
            m_nStartFrame = value;
        }
        if (bStop) {
            m_tReportedStopTime = stop;
            value = stop;
            TimeToFrame(stop, &value);
            m_nStopFrame = value;
        }
        break;
    }
    if (bStart)
        m_tStartTime = m_tReportedStartTime.load();
    if (!bStop)
        return S_OK;

    // Byte seeks set m_tRealStopOffset and the others m_tRealStopTime; the one not concerned keeps
    // its value.
    if (m_nTimeFormat == SEEKING_FORMAT_BYTE) {
        const LONGLONG length = m_rtReportedStreamLength.load();
        const LONGLONG stopOffset = m_tReportedStopOffset.load();
        // The reported length is used, so a stop at the end the caller was told still means the
        // end after the input has grown. With a length of 1000 and a margin of, say, 100, a stop
        // of 900 plays to the end and 899 is kept.
        if (stopOffset >= length - SEEKING_PLAY_TO_END_MARGIN) {
            TracePrintf("\n\nCSeeking::SetStartStopPosition: m_tReportedStopOffset(%s) > m_rtReportedStreamLength(%s), "
                        "set to play till end",
                        Int64Text(stopOffset), Int64Text(length));
            m_tRealStopOffset = MAX_INT64;
        } else {
            TracePrintf("\n\nCSeeking::SetStartStopPosition: set m_tRealStopOffset to %s (m_rtReportedStreamLength=%s)",
                        Int64Text(stopOffset), Int64Text(length));
            m_tRealStopOffset = stopOffset;
        }
        return S_OK;
    }
    const LONGLONG duration = m_rtReportedDuration.load();
    const LONGLONG stopTime = m_tReportedStopTime.load();
    // The same test against the reported duration. While that is still -1, even a stop of 0 passes
    // it, given a margin that is not negative, so the real stop is left open.
    if (stopTime >= duration - SEEKING_PLAY_TO_END_MARGIN) {
        TracePrintf("\n\nCSeeking::SetStartStopPosition: m_tReportedStopTime(%s) > m_rtReportedDuration(%s), set to "
                    "play till end",
                    StreamTimeText(stopTime), StreamTimeText(duration));
        m_tRealStopTime = MAX_INT64;
    } else {
        TracePrintf("\n\nCSeeking::SetStartStopPosition: set m_tRealStopTime to %s (duration=%s)",
                    StreamTimeText(stopTime), StreamTimeText(duration));
        m_tRealStopTime = stopTime;
    }
    return S_OK;
}

HRESULT CSeeking::TimeToByte(LONGLONG, LONGLONG*)
{
    return E_NOTIMPL;
}

// E_NOTIMPL makes SetStartStopPosition leave time and frame alone after a byte seek, and makes
// ConvertToTime fail for byte positions.
HRESULT CSeeking::ByteToTime(LONGLONG, LONGLONG*, BOOL)
{
    return E_NOTIMPL;
}

// sampleTime counts from m_tStartTime: a start of 50,000,000 and a sample at 400,000 report
// 50,400,000. Without a time only the frame moves; the byte offset is not touched.
void CSeeking::UpdateReportedPosition(LONGLONG frame, BOOL bHasTime, LONGLONG sampleTime)
{
    m_nStartFrame = frame;
    if (bHasTime)
        m_tReportedStartTime = m_tStartTime.load() + sampleTime;
}

// The two unknowns differ so that both switch off their limits in ComputeStopPosition: -1 fails
// the duration > 0 test, and no stop exceeds MAX_INT64.
void CSeeking::ResetDurations()
{
    m_rtRealDuration = -1;
    m_rtReportedDuration = -1;
    m_rtRealStreamLength = MAX_INT64;
    m_rtReportedStreamLength = MAX_INT64;
}

void CSeeking::TakeDurationSnapshot()
{
    m_rtReportedDuration = m_rtRealDuration.load();
    m_rtReportedStreamLength = m_rtRealStreamLength.load();
}

void CSeeking::ReportRealDuration()
{
    m_rtReportedDuration = m_rtRealDuration.load();
}

// Real and reported stops are opened together for each format, so the stop stays open when the
// caller switches format.
void CSeeking::SetPlayTillEnd()
{
    m_tRealStopTime = MAX_INT64;
    m_tReportedStopTime = MAX_INT64;
    m_nStopFrame = MAX_INT64;
    m_tRealStopOffset = MAX_INT64;
    m_tReportedStopOffset = MAX_INT64;
}
