#pragma once

#include <QtGlobal>

namespace velk::rtc {

// One handle the client core gave us ownership of: dropped exactly once, when
// this object lets go of it (never after the core has been disposed).
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(quint64 id);
    ~OwnedHandle();
    OwnedHandle(OwnedHandle &&other) noexcept;
    OwnedHandle &operator=(OwnedHandle &&other) noexcept;
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;

    quint64 id() const { return m_id; }
    explicit operator bool() const { return m_id != 0; }
    // Drops the handle now.
    void reset();
    // Lets go of the handle without dropping it: for a handle the core has
    // already freed by itself.
    void forget();

    // Handles owned and not yet dropped, in this process (for tests).
    static int live();

private:
    quint64 m_id = 0;
};

} // namespace velk::rtc
