/*
 * Reads the object descriptors of one section payload into the pin's stream information, then
 * reports later payloads as ready without looking at them for as long as the state stays at
 * StatePass.
 */
#include "CParseMPEG4Descriptors.h"
#include "CParseDescriptors.h"
#include <climits>

CParseMPEG4Descriptors::CParseMPEG4Descriptors(IParserHost* pin) : CBaseParse(pin)
{
    // The pin hands this data-class stream every payload.
    m_bDiscard = FALSE;
}

int CParseMPEG4Descriptors::Parse(BYTE** data, LONG* length, LONG*)
{
    if (!data || !length)
        return E_POINTER;
    if (m_nState == StatePass)
        return 0;
    if (m_nState != StateSearch && m_nState != StateReset && m_nState != StateDiscontinuity)
        return 2;
    if (!m_pPin)
        return E_UNEXPECTED;
    // A section payload ends in its CRC_32, which is not read: a payload
    // shorter than that is refused.
    if (!*data || *length < 4 || *length - 4 > INT_MAX / 8)
        return 2;
    CParseDescriptors parser;
    // The upper limit checked above keeps this bit count within a LONG: a 20-byte payload gives 16
    // bytes, 128 bits.
    CBitCursor cursor(*data, (*length - 4) * 8);
    // The entry is read and the update made under one lock, so each return below has to unlock
    // first.
    m_pPin->LockESInfo();
    const ESEntry* es = m_pPin->GetESInfo();
    if (es && es->streamType == 1) {
        int r = parser.ParseObjectDescriptionStream(&cursor, nullptr);
        if (r != 0) {
            m_pPin->UnlockESInfo();
            return r;
        }
        if (parser.GetEntryCount() > 0) {
            HRESULT hr = m_pPin->UpdateStreamInfo(&parser);
            if (FAILED(hr)) {
                m_pPin->UnlockESInfo();
                return hr;
            }
        }
    }
    m_pPin->UnlockESInfo();
    // Also reached when the entry is absent or has another stream type, or when no entries were
    // read.
    m_nState = StatePass;
    return 0;
}

int CParseMPEG4Descriptors::ParseSequenceHeader(VideoStreamInfo*, const BYTE*, LONG)
{
    return 0;
}

int CParseMPEG4Descriptors::IsKeyFrame(const BYTE*, const BYTE*)
{
    return 1;
}

int CParseMPEG4Descriptors::SetVideoInfo(const VideoStreamInfo*, const BYTE*, LONG)
{
    return E_NOTIMPL;
}
