/*
 * Classifies a payload by its first byte and picks the pin for its substream, reusing or adding
 * one as needed.
 */
#include "Private1Substream.h"

LONG GetPrivate1SubstreamId(BYTE firstByte)
{
    // The mask drops the low three bits: 0x87 becomes 0x80 and matches, while 0x88 stays 0x88 and
    // does not.
    if ((firstByte & 0xF8) == 0x80 || (firstByte & 0xF8) == 0xA0)
        return firstByte;
    if (firstByte == 0x0B)
        return 0x80;
    return -1;
}

HRESULT FindSubstreamPin(IParserHost* pin, LONG substream, IParserHost** target)
{
    if (!pin || !target)
        return E_POINTER;
    *target = nullptr;
    IParserHost* found = pin->FindPinBySubStreamID(substream);
    if (!found) {
        if (pin->GetSubStreamID() == -1) {
            found = pin;
        } else {
            HRESULT hr = pin->AddAndGetOutputPin(&found);
            if (FAILED(hr))
                return hr;
            if (!found)
                return E_UNEXPECTED;
        }
    }
    HRESULT hr = found->SetSubStreamID(substream);
    if (FAILED(hr))
        return hr;
    *target = found;
    return S_OK;
}
