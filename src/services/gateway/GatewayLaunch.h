#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace velk {

class KeySource;

// How to run the local gateway: the self-contained executable shipped with
// the app, or the gateway's python source tree served by uvicorn.
struct GatewayLaunch {
    QString executable;
    QStringList arguments;
    QString workingDirectory; // empty: the parent's
    bool isBundled = false;

    bool operator==(const GatewayLaunch &) const = default;
};

// Where the launch is looked for.
struct GatewayLocations {
    // The app's resource folder; empty when the app has none.
    QString resourceFolder;
    // The source checkout that may hold services/velk-api; empty: none.
    QString checkoutRoot;
    // The developer's home folder for the fallback source tree; empty: none.
    QString homeFolder;

    // The installed app: the data folder beside the executable
    // (../share/velk-diags on Linux, ../Resources on macOS), the checkout
    // root the app was built from, the user's home folder.
    static GatewayLocations installed();
};

using EnvironmentOverrides = QList<std::pair<QString, QString>>;

// Launch resolution and the child's environment.
namespace GatewayLaunching {

// The settings key naming the gateway's python source tree.
inline constexpr const char kAPIRootSetting[] = "velk.apiRoot";

// The development credentials that the local SFU accepts in its --dev mode
// (fixed by the SFU, so not a setting).
inline constexpr const char kLiveKitURL[] = "ws://127.0.0.1:7880";
inline constexpr const char kLiveKitDevAPIKey[] = "devkey";
inline constexpr const char kLiveKitDevAPISecret[] = "secret";

// First match: the "velk.apiRoot" setting when something exists at that
// path (python), the bundled executable, the checkout's source tree
// (python); none otherwise.
std::optional<GatewayLaunch> resolveLaunch(const GatewayLocations &locations, int port);

// "velk-gateway/velk-gateway", then "velk-gateway", in the resource folder:
// the first that is an executable file.
std::optional<QString> bundledGatewayExecutable(const QString &resourceFolder);

// <checkout>/services/velk-api, then <home>/Documents/Hollis/Projects/VELK/
// services/velk-api: the first folder holding app/main.py.
std::optional<QString> monorepoAPIRoot(const GatewayLocations &locations);

// <apiRoot>/.venv/bin/python (else /usr/bin/python3) -m uvicorn
// app.main:app --host 127.0.0.1 --port <port>, in the API root.
GatewayLaunch pythonLaunch(const QString &apiRoot, int port, bool bundled);

// The variables set on top of this process's environment for the child;
// the keys come from the key source.
EnvironmentOverrides gatewayEnvironment(int port, const QString &dataDir, const QString &expectedBuild,
                                        KeySource &keys);

// The app's version and build joined by "."; empty when either is empty.
QString expectedGatewayBuild();
QString expectedGatewayBuild(const QString &version, const QString &build);

// The OpenRouter key from the key source, else from <dataDir>/.env read
// directly (then kept through the key source, which gives the key to use: a
// newer one the secrets file holds by then wins); none when neither has one.
std::optional<QString> resolvedOpenRouterAPIKey(const QString &dataDir, KeySource &keys);

// The first OPENROUTER_API_KEY= line of the file, unquoted; none when the
// file is unreadable (also when it is not a regular file: it is opened
// without blocking and read up to 1 MiB), has no such line, or that line's
// value is empty.
std::optional<QString> readOpenRouterKey(const QString &envFilePath);

} // namespace GatewayLaunching

} // namespace velk
