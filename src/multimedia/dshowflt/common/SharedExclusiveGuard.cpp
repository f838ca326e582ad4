/*
 * Ties a shared or exclusive hold to a scope, releasing in the mode last recorded.
 */
#include "SharedExclusiveGuard.h"

SharedExclusiveGuard::SharedExclusiveGuard(CCounter* pLock, BOOL bExclusive) : m_pLock(pLock), m_bExclusive(bExclusive)
{
    if (!m_pLock)
        return;
    if (m_bExclusive)
        m_pLock->AcquireExclusive();
    else
        m_pLock->AcquireShared();
}

SharedExclusiveGuard::~SharedExclusiveGuard()
{
    if (!m_pLock)
        return;
    if (m_bExclusive)
        m_pLock->ReleaseExclusive();
    else
        m_pLock->ReleaseShared();
}

void SharedExclusiveGuard::Upgrade()
{
    if (!m_pLock || m_bExclusive)
        return;
    m_pLock->ReleaseShared();
    // The destructor picks its release call by this flag, so it must change together with the
    // hold.
    m_bExclusive = TRUE;
    m_pLock->AcquireExclusive();
}
