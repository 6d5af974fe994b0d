#pragma once

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace velk::bench {

// Runs this program again inside the confinement (VELK_CONFINE,
// tests/fixtures/confine.sh), unless it already is: returns -1 when it is,
// and the status to exit with when it could not be run there. To measure on
// a display of the machine, set VELK_CONFINE_DISPLAY (see confine.sh).
inline int runConfined(const char *program, char **argv)
{
    if (qEnvironmentVariable("VELK_CONFINED") == QLatin1String("1"))
        return -1;
    std::vector<char *> args{const_cast<char *>(VELK_CONFINE)};
    for (char **arg = argv; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    ::execv(VELK_CONFINE, args.data());
    std::fprintf(stderr, "%s: cannot run confined: %s: %s\n", program, VELK_CONFINE, std::strerror(errno));
    return 1;
}

} // namespace velk::bench
