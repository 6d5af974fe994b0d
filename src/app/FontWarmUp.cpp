#include "FontWarmUp.h"

#include <fontconfig/fontconfig.h>

namespace velk {

// Qt asks for the same configuration, fontconfig's current one, when it
// first needs a font; should loading fail here, Qt's own request tries again.
FontWarmUp::FontWarmUp() : m_thread([] { FcInit(); }) {}

FontWarmUp::~FontWarmUp()
{
    wait();
}

void FontWarmUp::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace velk
