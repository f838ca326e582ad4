#pragma once
// The media stream's side of an output pin as the tests see it: every
// platform sample the pin delivers is kept with its time, duration, flags and
// bytes, and the bytes of all of them in delivery order.
#include "IPinSampleSink.h"

#include <mfapi.h>
#include <mfobjects.h>

#include <vector>

// One platform sample as the sink saw it.
struct DeliveredSample
{
    bool timed = false;
    LONGLONG time = 0;
    LONGLONG duration = 0;
    bool clean = false;
    bool discontinuity = false;
    std::vector<BYTE> bytes;
    size_t capacity = 0;   // of the sample's buffer
    size_t byteStart = 0;  // where its bytes begin in the sink's m_bytes
};

class RecordingSink : public IPinSampleSink
{
public:
    BOOL IsSelected() override { return m_bSelected; }
    HRESULT DeliverPayload(IMFSample* sample) override
    {
        DeliveredSample d;
        d.timed = SUCCEEDED(sample->GetSampleTime(&d.time));
        sample->GetSampleDuration(&d.duration);
        UINT32 v = 0;
        d.clean = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &v)) && v;
        v = 0;
        d.discontinuity = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &v)) && v;
        d.byteStart = m_bytes.size();
        IMFMediaBuffer* buffer = nullptr;
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* p = nullptr;
            DWORD length = 0, capacity = 0;
            if (SUCCEEDED(buffer->Lock(&p, &capacity, &length))) {
                d.bytes.assign(p, p + length);
                d.capacity = capacity;
                m_bytes.insert(m_bytes.end(), p, p + length);
                buffer->Unlock();
            }
            buffer->Release();
        }
        if (d.timed) {
            m_times.push_back(d.time);
            m_tLast = d.time;
        }
        if (d.discontinuity)
            ++m_nDiscontinuities;
        ++m_nSamples;
        m_samples.push_back(d);
        return S_OK;
    }
    HRESULT EndOfStream() override
    {
        ++m_nEndOfStream;
        return S_OK;
    }
    void Clear()
    {
        m_samples.clear();
        m_bytes.clear();
        m_times.clear();
        m_tLast = -1;
        m_nSamples = m_nDiscontinuities = m_nEndOfStream = 0;
    }

    BOOL m_bSelected = TRUE;
    std::vector<DeliveredSample> m_samples;
    std::vector<BYTE> m_bytes;
    std::vector<LONGLONG> m_times;  // of the samples with a time
    LONGLONG m_tLast = -1;          // the last sample time, -1 before any
    int m_nSamples = 0, m_nDiscontinuities = 0, m_nEndOfStream = 0;
};
