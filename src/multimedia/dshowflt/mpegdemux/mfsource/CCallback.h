#pragma once
#include "CAMEvent.h"
#include "CCritSec.h"

#include <windows.h>
#include <strmif.h>

#include "VXFMpgSource.h"

// Delivers the calls of an application's IVXFMpgSourceCallback, either
// directly on the calling thread or, with "call in same thread" set, on the
// thread that created the marshaller: the call is posted to a hidden window
// of that thread, and the caller waits a bounded time for its answer.
//
// The data and the event road each carry one delivery at a time; a caller
// that finds one pending gets S_FALSE. The creating thread must pump its
// messages for marshalled calls to arrive.
//
// A posted delivery is claimed exactly once: by the window procedure, or,
// when the window went with its thread and the message with it, by a caller
// that finds the window gone (after its wait, or when it finds the road
// busy) or by the Release that leaves only posted references. The claimer
// drops the pending sample and the posted reference and frees the road.
class CCallback
{
public:
    // Messages of the hidden window; the second message parameter is the
    // marshaller, which holds a reference for each posted message.
    static const UINT WM_CALLBACK_DATA = 2024;
    static const UINT WM_CALLBACK_EVENT = 2025;
    static const UINT WM_CALLBACK_DESTROY = 2026;
    // How long a marshalled call waits for the creating thread's answer.
    static const DWORD MARSHAL_WAIT_MS = 500;

    // Asks callback for IVXFMpgSourceCallback and creates the hidden window
    // on the calling thread; *phr receives the failure (the interface's, or
    // E_OUTOFMEMORY when an event or the window cannot be made). The
    // reference count starts at 1.
    CCallback(HINSTANCE instance, IUnknown* callback, HRESULT* phr);

    ULONG AddRef();
    ULONG Release();

    // The user callback with a new reference, or null.
    IVXFMpgSourceCallback* GetCallback();
    // Keeps a new user callback (with a reference); when it differs from the
    // current one, the old window is destroyed and a new one is made on the
    // calling thread, which becomes the creating thread.
    HRESULT SetCallback(IVXFMpgSourceCallback* callback);
    void SetCallInSameThread(BOOL sameThread);
    // TRUE stops data deliveries and cuts every marshalled wait short.
    void SetCancel(BOOL cancel);

    // Hands the sample's data to the user callback as a byte array: its
    // actual length, at most its buffer's size, over the sample's own bytes;
    // the array is locked for the call, so that a callee cannot destroy it.
    // S_FALSE while cancelled, while another data delivery is pending,
    // without a window, or when the marshalled answer does not come in time.
    HRESULT DataAvailable(IMediaSample* sample, LONG fileType, LONG PID, LONG streamType, LONG PTSType, double PTS,
                          LONG flags);
    // Passes an event on. A marshalled EVENTTYPE_REBUILDNEEDED or
    // EVENTTYPE_PROGRAMMAPPACKET waits for the answer; every other marshalled
    // event answers S_FALSE at once.
    HRESULT EventNotification(LONG eventType, double param1, double param2);

    // The window class of the hidden windows.
    static const WCHAR* WindowClassName();

protected:
    virtual ~CCallback();

private:
    CCallback(const CCallback&) = delete;
    CCallback& operator=(const CCallback&) = delete;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // A hidden window on the calling thread; null when none can be made.
    HWND CreateCallbackWindow();
    // Destroys the window on its own thread: directly there, by message elsewhere.
    static void DestroyCallbackWindow(HWND window);
    bool Marshalled() const;
    // Deliver what was posted, when it is still pending; false when a caller
    // claimed it already (the message then holds no reference).
    bool DeliverPendingData();
    bool DeliverPendingEvent();
    // Under the road's lock: claims a delivery posted to a window that no
    // longer exists and frees the road. The sample to drop goes to *sample;
    // the number of posted references to release is returned.
    int ClaimLostDataUnlocked(IMediaSample** sample);
    int ClaimLostEventUnlocked();
    // Claims both roads' lost deliveries and releases what they held (the
    // caller holds a reference of its own); returns the number of references
    // released.
    int ClaimLostDeliveries();
    // Deliveries that can be posted at once: one per road.
    static const LONG MAX_POSTED = 2;
    // Drops a claimed sample (null for none) and releases references.
    void ReleaseClaimed(IMediaSample* sample, int references);
    static HRESULT CallDataAvailable(IVXFMpgSourceCallback* callback, IMediaSample* sample, LONG fileType, LONG PID,
                                     LONG streamType, LONG PTSType, double PTS, LONG flags);
    // Waits for idle or the cancel event; true when idle is signalled.
    bool WaitForAnswer(HANDLE idle);

    IMediaSample* m_pPendingSample;      // guarded by m_csData
    BOOL m_bDataPosted;                  // guarded by m_csData: a data message holds a reference
    HWND m_hDataWindow;                  // guarded by m_csData: the window it went to
    IVXFMpgSourceCallback* m_pCallback;  // guarded by both locks
    LONG m_nRef;
    CAMEvent m_evCancel;  // manual reset: signalled while cancelled
    LONG m_bCancelled;

    HRESULT m_hrData;  // answer of the last marshalled data delivery
    CCritSec m_csData;
    CAMEvent m_evDataIdle;  // manual reset: signalled while no data delivery is pending
    LONG m_nFileType;
    LONG m_nPID;
    LONG m_nStreamType;
    LONG m_nPTSType;
    double m_nPTS;
    LONG m_nDataFlags;

    HRESULT m_hrEvent;  // answer of the last marshalled event delivery
    CCritSec m_csEvent;
    CAMEvent m_evEventIdle;  // manual reset: signalled while no event delivery is pending
    BOOL m_bEventPosted;     // guarded by m_csEvent: an event message holds a reference
    HWND m_hEventWindow;     // guarded by m_csEvent: the window it went to
    LONG m_nEventType;
    double m_nParam1;
    double m_nParam2;

    HWND m_hWnd;              // guarded by both locks
    DWORD m_nCreatingThread;  // guarded by both locks
    LONG m_bCallInSameThread;
    HINSTANCE m_hInstance;
};
