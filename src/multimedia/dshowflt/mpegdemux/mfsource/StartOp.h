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
    // Asked while the client had not yet handled the event of the running
    // start: it may repeat that start.
    void SetMayRepeat(BOOL mayRepeat) { m_bMayRepeat = mayRepeat; }
    BOOL MayRepeat() const { return m_bMayRepeat; }

private:
    explicit StartOp(IMFPresentationDescriptor* descriptor);
    ~StartOp() override;

    IMFPresentationDescriptor* m_pDescriptor;
    BOOL m_bMayRepeat;
};
