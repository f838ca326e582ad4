#pragma once
#include <mfidl.h>
#include "SourceOp.h"

// The start operation: the start position and the presentation descriptor
// given to Start.
class StartOp : public SourceOp
{
public:
    // One reference, the descriptor referenced; null when out of memory.
    static StartOp* Create(IMFPresentationDescriptor* descriptor);

    // The descriptor with a new reference; MF_E_INVALIDREQUEST without one.
    HRESULT GetPresentationDescriptor(IMFPresentationDescriptor** out);

private:
    explicit StartOp(IMFPresentationDescriptor* descriptor);
    ~StartOp() override;

    IMFPresentationDescriptor* m_pDescriptor;
};
