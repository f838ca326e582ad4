/*
 * Runs a real output pin in tests while a fake parser stands in for bitstream parsing. SetUp
 * starts Media Foundation, publishes the test's script through a global pointer and installs the
 * fake parser factory; MakePin then adds a pin and Feed pushes PES packets into it. The fake
 * parser records in the script what reaches it and takes its durations and frame sizes from there.
 * Since that pointer is one global, only one fixture can be active at a time, and no parser may
 * run once TearDown has cleared it.
 */
#pragma once
// The output pin over a fake parser and a test demultiplexer, shared by the pin's tests.
#include "CBaseDmxOutputPin.h"
#include "CBaseParse.h"
#include "InternalSample.h"
#include "LockedOffsetMap.h"
#include "RecordingSink.h"
#include "TestDmx.h"

#include <mfapi.h>
#include <uuids.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// What the fake parsers do, set per test.
struct ParserScript
{
    LONGLONG videoDuration = 3600;  // per delivered payload
    LONG audioFrameSize = 100;      // audio: frames of this size
    LONG audioFrameDuration = 2160;
    BOOL replaceOnFirstParse = FALSE;  // kind 0 asks to become kind 3
    int parses = 0;
    int durationCalls = 0;
    // What the replacement parser was handed.
    const BYTE* replacementInput = nullptr;
    // Comparing this with replacementInput tells whether the replacement parser was handed its own
    // buffer or some other memory.
    const BYTE* replacementOwnBuffer = nullptr;
    std::vector<BYTE> replacementBytes;
    std::vector<std::vector<BYTE>> parsed;  // every payload given to Parse
};
// Not owned: it points at the fixture's m_script between SetUp and TearDown and is null otherwise.
// FakeParser dereferences it without a check.
inline ParserScript* g_script = nullptr;

// Delivers every payload whole as one frame; reports its format on the first
// payload. Payloads whose first byte is 0xAA are sync points.
class FakeParser : public CBaseParse
{
public:
    FakeParser(IParserHost* host, int kind) : CBaseParse(host), m_nKind(kind) {}

    int Parse(BYTE** data, LONG* length, LONG*) override
    {
        ++g_script->parses;
        g_script->parsed.emplace_back(*data, *data + *length);
        // The in/out arguments leave here pointing at this parser's m_pData and m_nUsed, not at
        // the caller's payload, and the result is 10 instead of 0. The early return also means
        // that no format is reported on this path.
        if (m_nKind == 0 && g_script->replaceOnFirstParse) {
            Append(*data, *length);
            m_pPin->SetCurrentKind(3);
            *data = m_pData;
            *length = m_nUsed;
            return 10;
        }
        // Only the first input is kept: once replacementInput is set, later payloads skip this
        // block.
        if (m_nKind == 3 && g_script->replaceOnFirstParse && !g_script->replacementInput) {
            g_script->replacementInput = *data;
            g_script->replacementOwnBuffer = m_pData;
            g_script->replacementBytes.assign(*data, *data + *length);
        }
        // The flag is set before the pin is called, so a nested Parse would not report the format
        // twice.
        if (!m_bReported) {
            m_bReported = TRUE;
            if (m_nKind >= 6) {
                WAVEFORMATEX wf = {};
                BYTE block[kAudioFormatSize] = {};
                wf.wFormatTag = 0x50;
                wf.nChannels = 2;
                wf.nSamplesPerSec = 48000;
                memcpy(block, &wf, sizeof(wf));
                MediaType mt(&MEDIATYPE_Audio);
                m_pPin->SetStreamFormat(m_nKind, block, &mt, -1, *data, *length);
            } else {
                VideoStreamInfo info = {};
                info.m_dFrameRate = 25.0;
                MediaType mt(&MEDIATYPE_Video);
                m_pPin->SetVideoStreamFormat(0, &info, nullptr, 0, &mt);
            }
        }
        return 0;
    }
    int ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG) override { return 2; }
    int IsKeyFrame(const BYTE*, const BYTE*) override { return 1; }
    int SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG) override { return 0; }
    // 0 means a sync point. The length is tested first, so an empty payload is not read and counts
    // as no sync point.
    int CheckSyncPoint(const BYTE* data, LONG length) override { return length > 0 && data[0] == 0xAA ? 0 : 1; }
    int GetDuration(LONGLONG* duration, const BYTE*, LONG length, LONG) override
    {
        ++g_script->durationCalls;
        // Whole frames only: 250 bytes with the default size of 100 give 2 frames and 2 * 2160 =
        // 4320, the last 50 bytes adding nothing.
        if (m_nKind >= 6)
            *duration = (length / g_script->audioFrameSize) * g_script->audioFrameDuration;
        else
            *duration = g_script->videoDuration;
        return 0;
    }
    int GetNextFrame(LONG* size, LONG* duration, BOOL* key, CBuffer* buffer) override
    {
        const LONG n = g_script->audioFrameSize;
        // Less than one frame leaves the buffer untouched and returns 2. From 250 bytes, two calls
        // succeed and the third finds only 50.
        if (buffer->m_nUsed < n)
            return 2;
        // The frame is dropped from the front without being copied out; the caller learns just its
        // size, duration and key flag. The ranges can overlap, hence memmove.
        memmove(buffer->m_pData, buffer->m_pData + n, buffer->m_nUsed - n);
        buffer->m_nUsed -= n;
        *size = n;
        *duration = g_script->audioFrameDuration;
        *key = TRUE;
        return 0;
    }

private:
    int m_nKind;
    BOOL m_bReported = FALSE;
};

// Kinds 5 and 11 succeed with a null parser, so the caller has to test the pointer as well as the
// result.
inline HRESULT MakeFakeParser(int kind, int, IParserHost* host, CBaseParse** parser)
{
    *parser = nullptr;
    if (kind == 5 || kind == 11)
        return S_OK;
    *parser = new FakeParser(host, kind);
    return *parser ? S_OK : E_OUTOFMEMORY;
}

// The demultiplexer with real output pins, running over a program stream.
class PinDmx : public TestDmx
{
public:
    PinDmx() : TestDmx(OWN_NONE, PINS_REAL)
    {
        SetFileType(6);
        m_nRunState = DMX_STATE_RUNNING;
    }
    HRESULT OnPinNotify(int pinNumber) override
    {
        m_nNotified = pinNumber;
        return S_OK;
    }
    int m_nNotified = 0;
    void SetResyncCount(LONG n) { m_nResyncCount = n; }
    void SetRunState(LONG state) { m_nRunState = state; }
};

class OutputPinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_LITE));
        g_script = &m_script;
        CBaseDmxOutputPin::SetParserCreator(MakeFakeParser);
        m_pDmx = new PinDmx;
    }
    void TearDown() override
    {
        // The demultiplexer goes first, while the script, the parser creator and Media Foundation
        // are still in place for anything its destruction touches.
        delete m_pDmx;
        CBaseDmxOutputPin::SetParserCreator(nullptr);
        g_script = nullptr;
        MFShutdown();
    }

    // With a null sink the pin is added but neither started nor given an output queue, which lets
    // a test do those steps itself.
    CBaseDmxOutputPin* MakePin(int pid, int kind, RecordingSink* sink)
    {
        IDmxOutputPin* made = nullptr;
        EXPECT_EQ(S_OK, m_pDmx->AddAndGetOutputPin(&made, pid, kind, 2));
        CBaseDmxOutputPin* pin = CBaseDmxOutputPin::FromDmxPin(made);
        if (pin && sink) {
            pin->SetStream(sink);
            EXPECT_EQ(S_OK, pin->StartStreaming(FALSE));
            EXPECT_EQ(S_OK, pin->CreateOutputQueue());
        }
        return pin;
    }

    // One PES packet of the pin's stream, its payload in one piece.
    // The result of the packet start (which sends the previous packet).
    static HRESULT Feed(CBaseDmxOutputPin* pin, LONGLONG pts, const std::vector<BYTE>& payload, LONGLONG offset,
                        LONG declaredLength = -2)
    {
        PacketInfo info = {};
        info.PESHeaderPresent = 1;
        info.payloadPresent = 1;
        info.payload_unit_start_indicator = 1;
        info.PID = pin->GetPID();
        info.fileOffset = offset;
        // -2 stands for "use the payload's size"; other values, 0 included, are declared as given,
        // even when they disagree with the payload.
        info.PES_packet_length = static_cast<DWORD>(declaredLength == -2 ? (LONG)payload.size() : declaredLength);
        if (pts != INVALIDPTS) {
            info.PTS_DTS_flags = 2;
            info.PTS = pts;
        }
        LONGLONG corrected = pts;
        if (pts != INVALIDPTS) {
            EXPECT_FALSE(pin->IsDiscontinuity(&corrected));
        }
        EXPECT_EQ(pts, corrected) << "no timestamp correction expected";
        // A failure to send one packet shows up in the Feed of the next, so the result is returned
        // for the test to judge and not checked here.
        HRESULT hr = pin->AddCachedPESBuffer(&info);
        EXPECT_EQ(S_OK, pin->AddPayload(&info, const_cast<BYTE*>(payload.data()), (LONG)payload.size()));
        return hr;
    }

    // Bytes(4, 0xAA, 1) gives AA 01 01 01, which FakeParser takes for a sync point; n = 0 gives an
    // empty payload.
    static std::vector<BYTE> Bytes(size_t n, BYTE first, BYTE fill)
    {
        std::vector<BYTE> v(n, fill);
        if (n)
            v[0] = first;
        return v;
    }

    ParserScript m_script;
    PinDmx* m_pDmx = nullptr;
};
