#pragma once

#include <thread>

namespace velk {

// Loads the system's font configuration (its files and the font caches it
// names, some milliseconds of work) on a thread of its own, while the
// application starts (the display connection, plugins, the runner), instead
// of in front of the window's first text. Made first thing in main();
// wait() before the window is made, which then finds the configuration
// loaded: a second thread asking for it while it loads would load another.
class FontWarmUp final {
public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

    void wait();

private:
    std::thread m_thread;
};

} // namespace velk
