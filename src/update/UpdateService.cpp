#include "UpdateService.h"

#include <velk/BuildInfo.h>

namespace velk {

AppVersion AppVersion::running()
{
    return AppVersion{QString::fromUtf8(buildinfo::version), QString::fromUtf8(buildinfo::build)};
}

} // namespace velk
