/*
 * Holds one core handle id at a time, with 0 meaning none, and keeps a process-wide count of the
 * ids held; a move passes the id on and leaves that id's count as it was.
 */
#include "OwnedHandle.h"

#include "CoreClient.h"

#include <atomic>
#include <utility>

namespace velk::rtc {

namespace {
std::atomic<int> liveHandles{0};
}

OwnedHandle::OwnedHandle(quint64 id) : m_id(id)
{
    if (m_id)
        ++liveHandles;
}

OwnedHandle::~OwnedHandle()
{
    reset();
}

OwnedHandle::OwnedHandle(OwnedHandle &&other) noexcept : m_id(std::exchange(other.m_id, 0)) {}

OwnedHandle &OwnedHandle::operator=(OwnedHandle &&other) noexcept
{
    if (this != &other) {
        reset();
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void OwnedHandle::reset()
{
    if (!m_id)
        return;
    // m_id becomes 0 before the drop is made, so a second reset() does nothing.
    CoreClient::instance().dropHandle(std::exchange(m_id, 0));
    --liveHandles;
}

void OwnedHandle::forget()
{
    if (std::exchange(m_id, 0))
        --liveHandles;
}

int OwnedHandle::live()
{
    return liveHandles.load();
}

} // namespace velk::rtc
