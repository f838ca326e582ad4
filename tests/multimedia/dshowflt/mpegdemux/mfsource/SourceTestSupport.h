#pragma once
// Opening the media source on fixtures, a source reader over it, and collecting the events of an event
// generator, for the tests of the source and its streams.
#include "CMPEG2Source.h"
#include "Fixtures.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <deque>
#include <string>
#include <vector>

namespace sourcetest {

// The source opened on a fixture through a file byte stream; null on failure
// (*phr tells why).
inline CMPEG2Source* OpenFixture(const std::string& name, HRESULT* phr, const wchar_t* url = nullptr)
{
    IMFByteStream* bs = nullptr;
    const std::wstring path = fixtures::WidePath(name);
    HRESULT hr = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE, path.c_str(), &bs);
    CMPEG2Source* source = nullptr;
    if (SUCCEEDED(hr))
        hr = CMPEG2Source::CreateInstance(&source);
    if (SUCCEEDED(hr))
        hr = source->Open(bs, url ? url : path.c_str());
    if (bs)
        bs->Release();
    if (FAILED(hr) && source) {
        source->Release();
        source = nullptr;
    }
    if (phr)
        *phr = hr;
    return source;
}

// The platform's source reader over the source; null on failure.
inline IMFSourceReader* ReaderOn(CMPEG2Source* source)
{
    IMFSourceReader* reader = nullptr;
    IMFMediaSource* ms = nullptr;
    source->QueryInterface(IID_IMFMediaSource, (void**)&ms);
    HRESULT hr = MFCreateSourceReaderFromMediaSource(ms, nullptr, &reader);
    ms->Release();
    return SUCCEEDED(hr) ? reader : nullptr;
}

struct Event
{
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    PROPVARIANT value;
    IMFMediaEvent* event = nullptr;
};

// Collects every event of a generator through BeginGetEvent; Wait blocks
// (bounded) until an event of a type arrives.
class EventCollector : public IMFAsyncCallback
{
public:
    explicit EventCollector(IMFMediaEventGenerator* generator) : m_pGen(generator)
    {
        m_pGen->AddRef();
        InitializeCriticalSection(&m_cs);
        m_hArrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_hStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hIdle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        if (FAILED(m_pGen->BeginGetEvent(this, nullptr)))
            SetEvent(m_hStopped);
    }
    // Waits until no callback runs. A generator that is shut down drops its
    // waiting callback without calling it.
    void Close() { WaitForSingleObject(m_hIdle, 30000); }
    ~EventCollector()
    {
        Close();
        for (IMFMediaEvent* e : m_events)
            e->Release();
        m_pGen->Release();
        CloseHandle(m_hArrived);
        CloseHandle(m_hStopped);
        CloseHandle(m_hIdle);
        DeleteCriticalSection(&m_cs);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override
    {
        EnterCriticalSection(&m_cs);
        if (m_nInside++ == 0)
            ResetEvent(m_hIdle);
        LeaveCriticalSection(&m_cs);
        InvokeInside(result);
        EnterCriticalSection(&m_cs);
        if (--m_nInside == 0)
            SetEvent(m_hIdle);
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }
    void InvokeInside(IMFAsyncResult* result)
    {
        IMFMediaEvent* e = nullptr;
        if (FAILED(m_pGen->EndGetEvent(result, &e))) {
            SetEvent(m_hStopped);
            return;
        }
        EnterCriticalSection(&m_cs);
        m_events.push_back(e);
        LeaveCriticalSection(&m_cs);
        SetEvent(m_hArrived);
        if (FAILED(m_pGen->BeginGetEvent(this, nullptr)))
            SetEvent(m_hStopped);
    }

    // The next event not yet taken, with a new reference, waiting up to
    // timeoutMs; null when none came.
    IMFMediaEvent* Next(DWORD timeoutMs = 30000)
    {
        IMFMediaEvent* e = NextBorrowed(timeoutMs);
        if (e)
            e->AddRef();
        return e;
    }
    IMFMediaEvent* NextBorrowed(DWORD timeoutMs)
    {
        const DWORD start = GetTickCount();
        for (;;) {
            EnterCriticalSection(&m_cs);
            IMFMediaEvent* e = nullptr;
            if (m_nTaken < m_events.size())
                e = m_events[m_nTaken++];
            LeaveCriticalSection(&m_cs);
            if (e)
                return e;
            const DWORD spent = GetTickCount() - start;
            if (spent >= timeoutMs || WaitForSingleObject(m_hArrived, timeoutMs - spent) != WAIT_OBJECT_0) {
                EnterCriticalSection(&m_cs);
                if (m_nTaken < m_events.size())
                    e = m_events[m_nTaken++];
                LeaveCriticalSection(&m_cs);
                return e;
            }
        }
    }
    // The next event of this type, with a new reference (earlier ones of
    // other types are skipped and recorded in *skipped when given); null
    // when none came in time.
    IMFMediaEvent* WaitFor(MediaEventType type, DWORD timeoutMs = 30000, std::vector<MediaEventType>* skipped = nullptr)
    {
        for (;;) {
            IMFMediaEvent* e = Next(timeoutMs);
            if (!e)
                return nullptr;
            MediaEventType t = MEUnknown;
            e->GetType(&t);
            if (t == type)
                return e;
            e->Release();
            if (skipped)
                skipped->push_back(t);
        }
    }
    // The types of every event taken so far and still waiting, in order.
    std::vector<MediaEventType> Types()
    {
        std::vector<MediaEventType> out;
        EnterCriticalSection(&m_cs);
        for (IMFMediaEvent* e : m_events) {
            MediaEventType t = MEUnknown;
            e->GetType(&t);
            out.push_back(t);
        }
        LeaveCriticalSection(&m_cs);
        return out;
    }
    // Events not yet taken, without waiting.
    std::vector<MediaEventType> Pending()
    {
        std::vector<MediaEventType> out;
        EnterCriticalSection(&m_cs);
        for (size_t i = m_nTaken; i < m_events.size(); ++i) {
            MediaEventType t = MEUnknown;
            m_events[i]->GetType(&t);
            out.push_back(t);
        }
        LeaveCriticalSection(&m_cs);
        return out;
    }

private:
    IMFMediaEventGenerator* m_pGen;
    CRITICAL_SECTION m_cs;
    HANDLE m_hArrived, m_hStopped, m_hIdle;
    LONG m_nInside = 0;
    std::vector<IMFMediaEvent*> m_events;
    size_t m_nTaken = 0;
};

inline HRESULT StatusOf(IMFMediaEvent* e)
{
    HRESULT status = E_FAIL;
    if (e)
        e->GetStatus(&status);
    return status;
}

}  // namespace sourcetest
