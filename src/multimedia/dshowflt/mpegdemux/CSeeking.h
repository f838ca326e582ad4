#pragma once
#include <windows.h>
#include <strmif.h>
#include <atomic>
#include "StreamPos.h"

// Indexes of the time formats the seeking interface serves.
enum SeekingTimeFormat
{
    SEEKING_FORMAT_MEDIA_TIME = 0,  // 100 ns
    SEEKING_FORMAT_FRAME = 1,       // frames of the main video pin
    SEEKING_FORMAT_BYTE = 2,        // byte offsets
};

// Values of m_nSeekFormat: the format override of one repositioning.
const int SEEK_FORMAT_NONE = -1;
const int SEEK_FORMAT_TIME_SETTER = 0;     // a position setter gave the start time
const int SEEK_FORMAT_UNRELIABLE_PTS = 2;  // start from m_startPos.offset instead of a search

// Capabilities: absolute, forwards, backwards, current and stop position,
// duration.
const DWORD SEEKING_CAPABILITIES = 0x3F;
// Margin of the play-to-end rule: a stop this close to the end (100 ns or
// bytes) plays to the end.
const LONGLONG SEEKING_PLAY_TO_END_MARGIN = 90000;

// The demultiplexer's seeking interface: the playback window (start and stop
// in media time, frames and bytes), the rate, and the real and last-reported
// duration and stream length. It decides formats, flags, stop rules and
// conversions; whatever needs the input it asks of the derived class.
// IUnknown is the owner's.
//
// Calls are serialised by the owner (the media source's lock); the 64-bit
// fields are atomic because the delivery, the duration refresh and the
// automation getters read and write them from other threads.
class CSeeking : public IMediaSeeking
{
public:
    // IMediaSeeking
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) override;
    // GetDuration is the derived class's.
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG source,
                                                const GUID* pSourceFormat) override;
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    // E_INVALIDARG for a rate that is not a positive finite number; S_OK for
    // the rate already set; otherwise the repositioning's result (a failed
    // one leaves the previous rate).
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override;
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override;

    // Stores the caller's start (bStart) and stop (bStop) in the current
    // format and derives the other formats, the start time and the effective
    // stop (play-to-end rule).
    virtual HRESULT SetStartStopPosition(LONGLONG start, BOOL bStart, LONGLONG stop, BOOL bStop);
    // The repositioning to the window the fields describe.
    virtual HRESULT UpdateCurrentPosition(BOOL bFlush) = 0;
    virtual HRESULT FrameToTime(LONGLONG frame, LONGLONG* time) = 0;
    virtual HRESULT TimeToFrame(LONGLONG time, LONGLONG* frame) = 0;
    // Byte and time conversion; the class that knows the input overrides
    // them (here E_NOTIMPL, the value unchanged).
    virtual HRESULT TimeToByte(LONGLONG time, LONGLONG* offset);
    virtual HRESULT ByteToTime(LONGLONG offset, LONGLONG* time, BOOL bNearOk);
    // A DmxRunState.
    virtual int GetFilterState() = 0;
    virtual void StopPins(BOOL bFlush) = 0;
    virtual HRESULT RestartPins(BOOL bFlush) = 0;

    // The position report of a delivered sample: the frame count of the
    // delivering pin and, when the sample has one, its time from the start.
    void UpdateReportedPosition(LONGLONG frame, BOOL bHasTime, LONGLONG sampleTime);
    // The duration and stream length back to unknown (a new input).
    void ResetDurations();
    // The copy that GetDuration and GetStopPosition report from.
    void TakeDurationSnapshot();
    // The reported duration := the real one (the stream length stays).
    void ReportRealDuration();
    // No stop: every stop field at "to the end".
    void SetPlayTillEnd();
    // TRUE once a duration has been measured.
    BOOL HasMeasuredDuration() const { return m_rtRealDuration.load() != -1; }
    int GetTimeFormatIndex() const { return m_nTimeFormat; }
    // TRUE when the window has no stop: in the byte format no byte stop,
    // otherwise no stop time.
    BOOL IsPlayingToEnd() const
    {
        return m_nTimeFormat == SEEKING_FORMAT_BYTE ? m_tRealStopOffset.load() == MAX_INT64
                                                    : m_tRealStopTime.load() == MAX_INT64;
    }

    // Trace text of a time format GUID.
    static const char* TimeFormatToText(const GUID* format);
    // The format index of a GUID (null: the current one), or -1.
    int FormatIndexOf(const GUID* format) const;

protected:
    CSeeking();
    virtual ~CSeeking() = default;

    // The stop in the current format as GetStopPosition reports it, without
    // its refresh.
    LONGLONG ComputeStopPosition();
    // A position in the current format for a trace line.
    const char* FormatPosition(const LONGLONG* value);
    // A value of the current format as media time (SetPositions'
    // AM_SEEKING_ReturnTime).
    HRESULT ConvertToTime(LONGLONG value, LONGLONG* time);

    int m_nTimeFormat;                           // a SeekingTimeFormat
    std::atomic<LONGLONG> m_tStartTime;          // start of the current playback, 100 ns
    StreamPos m_startPos;                        // the start as the time-to-position conversion found it
    std::atomic<LONGLONG> m_tReportedStartTime;  // the caller's start; moved by each delivered sample
    std::atomic<LONGLONG> m_nStartFrame;
    std::atomic<LONGLONG> m_nStartOffset;
    std::atomic<LONGLONG> m_tRealStopTime;  // MAX_INT64: play to the end
    std::atomic<LONGLONG> m_tReportedStopTime;
    std::atomic<LONGLONG> m_nStopFrame;
    std::atomic<LONGLONG> m_tRealStopOffset;  // MAX_INT64: to the end
    std::atomic<LONGLONG> m_tReportedStopOffset;
    DWORD m_dwSeekFlags;  // AM_SEEKING_SeekToKeyFrame of the last SetPositions
    std::atomic<double> m_dRate;
    std::atomic<LONGLONG> m_rtRealDuration;  // -1 until measured
    std::atomic<LONGLONG> m_rtReportedDuration;
    std::atomic<LONGLONG> m_rtRealStreamLength;  // available bytes
    std::atomic<LONGLONG> m_rtReportedStreamLength;
    int m_nSeekFormat;  // SEEK_FORMAT_*

private:
    CSeeking(const CSeeking&) = delete;
    CSeeking& operator=(const CSeeking&) = delete;
};
