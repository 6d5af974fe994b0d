/*
 * Fires one-shot triggers, flag before signal, and throws for tokens already cancelled.
 */
#include "Cancellation.h"

namespace velk {

void Trigger::fire()
{
    if (m_fired)
        return;
    m_fired = true;
    emit fired();
}

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

} // namespace velk
