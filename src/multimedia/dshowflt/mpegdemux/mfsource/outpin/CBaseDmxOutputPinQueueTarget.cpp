// The output pin as its queue's target: the part a threaded queue adds.
#include "CBaseDmxOutputPin.h"
#include "CMpg2TSDmx.h"

void CBaseDmxOutputPin::OnQueuedEndOfStream()
{
    if (m_pDmx)
        m_pDmx->OnPinEndOfStream();
}
