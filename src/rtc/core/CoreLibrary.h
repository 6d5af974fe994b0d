#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <variant>

namespace velk::rtc {

// Where the client core's library and our Node-API stub library are.
struct CoreLibraryPaths {
    QString core;
    QString napiStub;

    // Installed beside the executable (../lib/velk-diags/) when present there,
    // else where the build found them.
    static CoreLibraryPaths defaults();
};

// The client core's C interface, resolved from the loaded library.
struct CoreFunctions {
    using Callback = void (*)(const uint8_t *data, size_t len);
    void (*initialize)(Callback callback, bool captureLogs, const char *sdk, const char *sdkVersion) = nullptr;
    uint64_t (*request)(const uint8_t *data, size_t len, const uint8_t **response, size_t *responseLen) = nullptr;
    bool (*dropHandle)(uint64_t handle) = nullptr;
    void (*dispose)() = nullptr;
};

// The command that installs the client core, named in every load failure.
QString coreInstallCommand();

// Loads the stub (RTLD_GLOBAL) and then the core, and resolves the four
// functions. On failure returns one line naming what is missing and the
// install command. The core library is never unloaded.
std::variant<CoreFunctions, QString> loadCoreLibrary(const CoreLibraryPaths &paths);

} // namespace velk::rtc
