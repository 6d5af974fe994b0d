#pragma once

#include "common/Cancellation.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace velk {

// Where the SFU server executable is looked for, and where it may be fetched
// or installed from.
struct LiveKitBinaryPlaces {
    // The app's resource folder; empty when it has none.
    QString resourceFolder;
    // The application-support folder; its "bin" is the download folder.
    QString appSupportDir;
    // Fixed install places, tried after the app's own.
    QStringList systemPaths{QStringLiteral("/opt/homebrew/bin/livekit-server"),
                            QStringLiteral("/usr/local/bin/livekit-server")};
    // The search path (a PATH value); unset: this process's PATH.
    std::optional<QString> searchPath;
    // Folders that may hold scripts/fetch-livekit-server.sh, in order.
    QStringList scriptRoots;
    // Package-manager executables, the first executable one is used.
    QStringList brewPaths{QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew")};
};

// How long a fetch or install may take before it is ended.
struct LiveKitFetchLimits {
    std::chrono::milliseconds fetchScript{std::chrono::minutes(5)};
    std::chrono::milliseconds install{std::chrono::minutes(10)};
};

// Finding, fetching and installing the SFU server executable. Every fetch and
// install runs directly (never through a login shell), in its own process
// group, within its time limit, cut short by the token, and is logged.
namespace LiveKitBinary {

inline constexpr char kProgramName[] = "livekit-server";
inline constexpr char kFetchScript[] = "scripts/fetch-livekit-server.sh";

// The places in search order: the resource folder, its velk-gateway folder,
// the download folder, the fixed install places, then what the search path
// gives (looked up while the list is built).
QStringList candidates(const LiveKitBinaryPlaces &places);
// The first candidate that is an executable file.
std::optional<QString> resolve(const LiveKitBinaryPlaces &places);
// The first executable file named `name` in the folders of a PATH value.
std::optional<QString> searchPath(const QString &name, const QString &pathValue);

QString downloadFolder(const LiveKitBinaryPlaces &places);
// The first root holding the fetch script (a file; it need not be executable).
std::optional<QString> fetchScript(const LiveKitBinaryPlaces &places);

// "/bin/bash <script> <destDir>": true when it exits with status 0 in time.
QCoro::Task<bool> runFetchScript(QString script, QString destDir, std::chrono::milliseconds limit, CancelToken token);
// "<brew> install livekit": true when it exits with status 0 in time.
QCoro::Task<bool> brewInstall(QStringList brewPaths, std::chrono::milliseconds limit, CancelToken token);

// Finds the server; when missing, reports "Fetching livekit-server…" through
// `progress`, runs the fetch script, then the install when the script did
// not leave an executable in the download folder, and searches again. A
// cancelled token skips what has not started yet.
QCoro::Task<std::optional<QString>> resolveOrFetch(LiveKitBinaryPlaces places, LiveKitFetchLimits limits,
                                                   CancelToken token, std::function<void(const QString &)> progress);

} // namespace LiveKitBinary

} // namespace velk
