/*
 * Adds a presentation descriptor to the start operation, holding one reference from construction
 * to destruction and giving each caller a further one.
 */
#include "StartOp.h"
#include <mferror.h>

StartOp* StartOp::Create(IMFPresentationDescriptor* descriptor)
{
    return new StartOp(descriptor);
}

StartOp::StartOp(IMFPresentationDescriptor* descriptor)
      : SourceOp(OP_START), m_pDescriptor(descriptor), m_bMayRepeat(FALSE)
{
    if (m_pDescriptor)
        m_pDescriptor->AddRef();
}

StartOp::~StartOp()
{
    if (m_pDescriptor)
        m_pDescriptor->Release();
}

HRESULT StartOp::GetPresentationDescriptor(IMFPresentationDescriptor** out)
{
    if (!out)
        return E_POINTER;
    *out = m_pDescriptor;
    // *out is already null here, so the failure leaves the caller a defined output.
    if (!m_pDescriptor)
        return MF_E_INVALIDREQUEST;
    m_pDescriptor->AddRef();
    return S_OK;
}
