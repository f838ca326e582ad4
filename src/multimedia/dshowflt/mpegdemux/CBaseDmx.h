#pragma once
#include <windows.h>
#include <strmif.h>
#include <atomic>
#include "CBuffer.h"
#include "CCounter.h"
#include "CCritSec.h"
#include "DmxResults.h"
#include "IDmxOutputPin.h"
#include "MpegStreamReader.h"
#include "SharedExclusiveGuard.h"

class MediaType;

// Run states, written by the media source.
enum DmxRunState
{
    DMX_STATE_STOPPED = 0,
    DMX_STATE_PAUSED = 1,
    DMX_STATE_RUNNING = 2,
};

// The demultiplexer base: the array of output pins (numbered from 1, pin
// number n in entry n - 1), the reader with its lock, the file type and the
// run state, and the trace-only event notification.
//
// The pin array. Pins are made only by AddAndGetOutputPin, one creator at a
// time (the creation lock), and configured before they are published: the
// entry is written first, then the count that makes it visible, so a walker
// sees either no pin or a configured one. Walks (GetPin, GetOrCreatePin) hold
// the pin-array lock shared and never make pins; removals hold it exclusive.
// Shared holds are recursive, so a walk may call code that walks again.
//
// Lock order: reader lock, then pin-array lock, then the creation lock.
class CBaseDmx
{
public:
    // clsid and name are not used. *phr becomes E_OUTOFMEMORY when the pin
    // array cannot be allocated (unless it already holds a failure).
    CBaseDmx(REFCLSID clsid, const WCHAR* name, HRESULT* phr, int maxPins);
    // Releases every pin, whatever the run state, waits for the notification
    // threads and releases the reader.
    virtual ~CBaseDmx();

    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();
    // A pin's output type has been set. S_OK.
    virtual HRESULT OnPinMediaType(int pinNumber, const MediaType* mt);
    virtual HRESULT CheckInputType(int pinNumber, const MediaType* mt);
    // VFW_S_NO_MORE_ITEMS.
    virtual HRESULT GetMediaType(int pinNumber, int index, MediaType* mt);
    // At least 2 buffers of at least 1504 bytes, alignment 4, no prefix, then
    // the allocator's SetProperties; E_POINTER for a null argument.
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props);
    // Notices with a value that a pin may give; nothing sends them. S_OK.
    virtual HRESULT OnFirstPinNotice(int pinNumber, LONG_PTR value);
    virtual HRESULT OnSecondPinNotice(int pinNumber, LONG_PTR value);
    // A pin's notice (its NotifyDemux). S_OK.
    virtual HRESULT OnPinNotify(int pinNumber);
    virtual HRESULT OnThirdPinNotice(int pinNumber, LONG_PTR value);
    // Every pin's queued end or begin of flush. S_OK.
    virtual HRESULT EndFlush();
    virtual HRESULT BeginFlush();
    virtual void InputDiscontinuity(BOOL bReset) = 0;
    // Forgets the positions of every pin.
    virtual void ResetPinPositions() = 0;
    // TRUE for 1 and above.
    virtual BOOL IsValidPinNumber(int pinNumber);
    virtual void NewSegment(LONGLONG tStart, LONGLONG tStop, double rate) = 0;
    // DeliverEndOfStream.
    virtual HRESULT EndOfStream();
    // End of stream on every pin. S_OK.
    virtual HRESULT DeliverEndOfStream();
    // The pin count + 1.
    virtual int GetNextPinNumber();
    // The pin with that 1-based number, null for a number below 1 or above
    // the count. Never makes a pin.
    virtual IDmxOutputPin* GetOrCreatePin(int pinNumber);
    // Publishes a made and configured pin at the next place: the entry, then
    // the count. E_FAIL when the array is full. Only AddAndGetOutputPin calls
    // it, under the creation lock.
    virtual HRESULT AddPin(IDmxOutputPin* pin);
    // While stopped: releases every pin (S_OK); otherwise S_FALSE and nothing
    // changes.
    virtual HRESULT RemoveAllPins();
    virtual int GetPinCount();
    // The pin with that 0-based index, or null.
    virtual IDmxOutputPin* GetPin(int index);
    // Calls fn(pin) for every pin, in index order, under a shared hold of
    // the pin-array lock; holds are recursive, so fn may walk again.
    template <typename F> void ForEachPin(F fn)
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (LONG i = 0; i < m_nPinCount; ++i)
            if (IDmxOutputPin* pin = m_ppPins[i])
                fn(pin);
    }
    // The first pin, in index order, for which pred(pin) holds (under the
    // shared hold); null when none does.
    template <typename P> IDmxOutputPin* FindPin(P pred)
    {
        SharedExclusiveGuard guard(&m_PinLock, FALSE);
        for (LONG i = 0; i < m_nPinCount; ++i)
            if (IDmxOutputPin* pin = m_ppPins[i])
                if (pred(pin))
                    return pin;
        return nullptr;
    }
    // The first pin (in index order) with that PID, or null; read without
    // the pin-array lock from a table kept beside the array for the PIDs of
    // transport and program streams (-1 to 0x1FFF), by a walk otherwise.
    IDmxOutputPin* FindFirstPinByPID(LONG pid);
    virtual BOOL HasDuration(BOOL bCheck) = 0;

    // Makes the pin of array index `index` (pin number index + 1) named
    // `name`, with one reference for the caller; the output pin's factory
    // supplies it. A failure leaves *ppPin null.
    virtual HRESULT CreateOutputPin(int index, const WCHAR* name, IDmxOutputPin** ppPin) = 0;

    // Makes, configures (CreateParser) and publishes a new last pin.
    // E_POINTER for a null ppPin, E_FAIL when the array is full,
    // E_OUTOFMEMORY when no pin can be made (the array is unchanged);
    // otherwise CreateParser's result, with the pin published either way.
    // The demultiplexer keeps the reference; *ppPin is borrowed.
    HRESULT AddAndGetOutputPin(IDmxOutputPin** ppPin, int pid, int kind, int streamType);
    // Releases the pin at a 0-based index and moves the later ones down one
    // place. E_INVALIDARG outside 0 to count - 1. Takes the pin-array lock
    // exclusive (recursively for a caller that holds it).
    HRESULT RemovePin(int index);
    // The same for a pin given by pointer (as packet parsing sees it);
    // E_FAIL when it is not in the array.
    HRESULT RemovePinByPointer(IPacketPin* pin);

    // Trace line of a platform event. S_OK.
    HRESULT NotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);
    // The same from a thread of its own. Returns once that thread holds its
    // own copy of the parameters. E_OUTOFMEMORY when an event or the thread
    // cannot be made.
    HRESULT SendNotifyEvent(long code, LONG_PTR param1, LONG_PTR param2);
    // The notification thread; null parameters end it at once with -1.
    static DWORD WINAPI SendNotifyEventThreadProc(LPVOID pv);
    // End of stream on every pin after a failure (with its notification
    // trace). DMX_STOP_AFTER_EOS for DMX_STOP, otherwise hr itself.
    HRESULT AbortAndSendEOS(HRESULT hr);
    // TRUE when fewer than two pins have a selected media stream.
    BOOL FewerThanTwoActivePins();
    // TRUE when there is no pin, some pin is blocked, or every pin's output
    // queue is full.
    BOOL IsAnyPinBlocked();
    // Enters starvation: while running or in growing-input mode, from the
    // tick nAllowedFromTick on, when one pin is blocked while another one
    // still waits for data (a selected stream that has neither ended nor is
    // blocked), the flag is set and EC_STARVATION is sent. S_OK when it was
    // entered now; S_FALSE otherwise (also when the flag was already set).
    HRESULT SetStarvation(DWORD nAllowedFromTick);
    BOOL IsStarving() const { return m_bStarvation; }

    // The run state (a DmxRunState).
    void SetRunState(int state);
    int GetRunState() const { return m_nRunState; }
    // Takes one reference to reader (null: none) and releases the previous
    // one, under the reader lock held exclusive.
    void SetReader(MpegStreamReader* reader);
    CCounter* GetPinArrayLock() { return &m_PinLock; }
    CCounter* GetReaderLock() { return &m_ReaderLock; }
    // The reader; the caller holds the reader lock.
    MpegStreamReader* GetReader() { return m_pReader; }

protected:
    // Releases every pin whatever the run state.
    void DeleteAllPins();
    // Waits until every notification thread started so far has ended.
    void WaitForNotifyThreads();
    // Refills the PID table from the array after the array changed; the
    // caller holds the pin-array lock exclusively.
    void RebuildPinTable();

    int m_nFileType;              // a FileType; FILETYPE_UNDECIDED until detected
    DWORD m_dwDetectorFlags;      // the sniffer's flag word
    CCounter m_ReaderLock;        // shared for every use of m_pReader
    MpegStreamReader* m_pReader;  // one reference; null until the open
    CCounter m_PinLock;           // the pin-array lock
    volatile LONG m_nPinCount;
    int m_nMaxPins;
    IDmxOutputPin* volatile* m_ppPins;  // m_nMaxPins entries (at least 1)
    volatile LONG m_nRunState;          // a DmxRunState
    BOOL m_bStarvation;                 // cleared by every start
    CBuffer m_HeaderCache;              // bytes kept during the multiplexed header read
    BOOL m_bDVRMode;                    // growing-input mode

private:
    CBaseDmx(const CBaseDmx&) = delete;
    CBaseDmx& operator=(const CBaseDmx&) = delete;

    // Closes the handles of notification threads that have ended.
    void PruneNotifyThreads();
    // The table's slot of a PID, or -1 outside it.
    static int PidSlot(LONG pid);

    // Stream id to first pin. A slot is written only when a pin is
    // published (an empty slot gets it) or removed (the table is refilled
    // under the exclusive hold); pins keep their PID once published.
    static const int kPinTableSlots = 0x2001;
    std::atomic<IDmxOutputPin*>* m_pPinByPID;  // null when it could not be allocated

    CCritSec m_csPinCreation;    // one pin creator at a time
    CCritSec m_csNotifyThreads;  // guards m_NotifyThreads
    CBuffer m_NotifyThreads;     // HANDLEs of the notification threads not yet reaped
};
