/*
 * Finds the client core and its stub library on disk, loads both and resolves the core's four C
 * functions. The paths come from the installed folder if both files are there, else from the
 * build. Loading stops at the first failure and returns a text that ends in the install hint.
 */
#include "CoreLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#ifndef VELK_RTC_CORE_LIBRARY
#define VELK_RTC_CORE_LIBRARY ""
#endif
#ifndef VELK_RTC_NAPI_STUB
#define VELK_RTC_NAPI_STUB ""
#endif

namespace velk::rtc {

namespace {

constexpr auto installedFolder = "/../lib/velk-diags/";

// dlerror clears the error it reports, so this is called once for each failure, right after it.
QString lastDlError()
{
    const char *text = dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

} // namespace

CoreLibraryPaths CoreLibraryPaths::defaults()
{
    const QString built = QString::fromUtf8(VELK_RTC_CORE_LIBRARY);
    const QString builtStub = QString::fromUtf8(VELK_RTC_NAPI_STUB);
    if (QCoreApplication::instance()) {
        // For an executable in /opt/app/bin this gives /opt/app/lib/velk-diags; cleanPath also
        // removes the trailing slash, so one is added again below.
        const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1String(installedFolder));
        const QString core = folder + QLatin1Char('/') + QFileInfo(built).fileName();
        const QString stub = folder + QLatin1Char('/') + QFileInfo(builtStub).fileName();
        // Both files must be present, so an installed library is not paired with one from the
        // build folder.
        if (QFileInfo::exists(core) && QFileInfo::exists(stub))
            return {core, stub};
    }
    return {built, builtStub};
}

QString coreInstallCommand()
{
    return QStringLiteral("scripts/install-deps.sh");
}

std::variant<CoreFunctions, QString> loadCoreLibrary(const CoreLibraryPaths &paths)
{
    const QString hint = QStringLiteral(" — install it with %1").arg(coreInstallCommand());
    if (paths.core.isEmpty() || !QFileInfo::exists(paths.core))
        return QStringLiteral("Room client library not found at %1%2").arg(paths.core, hint);

    // The stub only has to stay loaded; its handle is kept for the process's life.
    if (!dlopen(QFile::encodeName(paths.napiStub).constData(), RTLD_NOW | RTLD_GLOBAL))
        return QStringLiteral("Room client library could not be loaded: %1%2").arg(lastDlError(), hint);
    // The stub was loaded first with global visibility so that its symbols are there when the
    // core's are bound. RTLD_NOW makes an unresolved function fail here instead of at its first
    // call.
    void *core = dlopen(QFile::encodeName(paths.core).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!core)
        return QStringLiteral("Room client library could not be loaded: %1%2").arg(lastDlError(), hint);

    CoreFunctions f;
    f.initialize = reinterpret_cast<decltype(f.initialize)>(dlsym(core, "livekit_ffi_initialize"));
    f.request = reinterpret_cast<decltype(f.request)>(dlsym(core, "livekit_ffi_request"));
    f.dropHandle = reinterpret_cast<decltype(f.dropHandle)>(dlsym(core, "livekit_ffi_drop_handle"));
    f.dispose = reinterpret_cast<decltype(f.dispose)>(dlsym(core, "livekit_ffi_dispose"));
    // CoreClient calls these pointers without checking them, so a set with a gap is not handed
    // out.
    if (!f.initialize || !f.request || !f.dropHandle || !f.dispose)
        return QStringLiteral("Room client library at %1 lacks its C interface%2").arg(paths.core, hint);
    return f;
}

} // namespace velk::rtc
