#include "GatewayLaunch.h"

#include "services/secrets/KeySource.h"
#include "services/secrets/SecretsFile.h"

#include "common/SecretKeys.h"

#include "common/Text.h"
#include "velk/BuildInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringDecoder>

namespace velk {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString trimmedSpacesAndTabs(const QString &line)
{
    qsizetype start = 0, end = line.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(line.at(start)))
        ++start;
    while (end > start && blank(line.at(end - 1)))
        --end;
    return line.mid(start, end - start);
}

QString settingsAPIRoot()
{
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    const QVariant value = settings.value(QLatin1StringView(GatewayLaunching::kAPIRootSetting));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

GatewayLocations GatewayLocations::installed()
{
    GatewayLocations locations;
#ifdef Q_OS_MACOS
    const QString resources = QStringLiteral("/../Resources");
#else
    const QString resources = QStringLiteral("/../share/velk-diags");
#endif
    if (QCoreApplication::instance())
        locations.resourceFolder = QDir::cleanPath(QCoreApplication::applicationDirPath() + resources);
    locations.checkoutRoot = QString::fromUtf8(buildinfo::checkoutRoot);
    locations.homeFolder = QDir::homePath();
    return locations;
}

namespace GatewayLaunching {

std::optional<GatewayLaunch> resolveLaunch(const GatewayLocations &locations, int port)
{
    // Taken as written: a path that exists is used whatever it holds.
    const QString apiRoot = settingsAPIRoot();
    if (!apiRoot.isEmpty() && QFileInfo::exists(apiRoot))
        return pythonLaunch(apiRoot, port, false);
    if (const auto executable = bundledGatewayExecutable(locations.resourceFolder))
        return GatewayLaunch{*executable, {}, QFileInfo(*executable).absolutePath(), true};
    if (const auto root = monorepoAPIRoot(locations))
        return pythonLaunch(*root, port, false);
    return std::nullopt;
}

std::optional<QString> bundledGatewayExecutable(const QString &resourceFolder)
{
    if (resourceFolder.isEmpty())
        return std::nullopt;
    const QDir folder(resourceFolder);
    for (const QString &candidate : {QStringLiteral("velk-gateway/velk-gateway"), QStringLiteral("velk-gateway")}) {
        const QString path = folder.filePath(candidate);
        if (isExecutableFile(path))
            return path;
    }
    return std::nullopt;
}

std::optional<QString> monorepoAPIRoot(const GatewayLocations &locations)
{
    QStringList candidates;
    if (!locations.checkoutRoot.isEmpty())
        candidates << QDir(locations.checkoutRoot).filePath(QStringLiteral("services/velk-api"));
    if (!locations.homeFolder.isEmpty())
        candidates
            << QDir(locations.homeFolder).filePath(QStringLiteral("Documents/Hollis/Projects/VELK/services/velk-api"));
    for (const QString &root : candidates) {
        if (QFileInfo(QDir(root).filePath(QStringLiteral("app/main.py"))).isFile())
            return root;
    }
    return std::nullopt;
}

GatewayLaunch pythonLaunch(const QString &apiRoot, int port, bool bundled)
{
    const QString venvPython = QDir(apiRoot).filePath(QStringLiteral(".venv/bin/python"));
    GatewayLaunch launch;
    launch.executable = isExecutableFile(venvPython) ? venvPython : QStringLiteral("/usr/bin/python3");
    launch.arguments = {QStringLiteral("-m"),     QStringLiteral("uvicorn"),   QStringLiteral("app.main:app"),
                        QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                        QString::number(port)};
    launch.workingDirectory = apiRoot;
    launch.isBundled = bundled;
    return launch;
}

EnvironmentOverrides gatewayEnvironment(int port, const QString &dataDir, const QString &expectedBuild, KeySource &keys)
{
    const QString portText = QString::number(port);
    EnvironmentOverrides env{
        {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
        {QStringLiteral("VELK_ENV"), QStringLiteral("production")},
        {QStringLiteral("VELK_HOST"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("VELK_PORT"), portText},
        {QStringLiteral("VELK_GATEWAY_URL"), QStringLiteral("http://127.0.0.1:") + portText},
        {QStringLiteral("VELK_DATA_DIR"), dataDir},
    };
    if (!expectedBuild.isEmpty())
        env.append({QStringLiteral("VELK_GATEWAY_BUILD"), expectedBuild});
    if (const auto key = resolvedOpenRouterAPIKey(dataDir, keys))
        env.append({QStringLiteral("OPENROUTER_API_KEY"), *key});
    env.append({QStringLiteral("LIVEKIT_URL"), QString::fromLatin1(kLiveKitURL)});
    env.append({QStringLiteral("LIVEKIT_API_KEY"), QString::fromLatin1(kLiveKitDevAPIKey)});
    env.append({QStringLiteral("LIVEKIT_API_SECRET"), QString::fromLatin1(kLiveKitDevAPISecret)});
    if (const auto key = keys.openAI(); key && !key->trimmed().isEmpty() && !secretkeys::containsControlCharacter(*key))
        env.append({QStringLiteral("OPENAI_API_KEY"), key->trimmed()});
    return env;
}

QString expectedGatewayBuild(const QString &version, const QString &build)
{
    if (version.isEmpty() || build.isEmpty())
        return {};
    return version + QLatin1Char('.') + build;
}

QString expectedGatewayBuild()
{
    return expectedGatewayBuild(QString::fromUtf8(buildinfo::version), QString::fromUtf8(buildinfo::build));
}

std::optional<QString> resolvedOpenRouterAPIKey(const QString &dataDir, KeySource &keys)
{
    if (const auto key = keys.openRouter(); key && !key->trimmed().isEmpty())
        return secretkeys::containsControlCharacter(key->trimmed()) ? std::nullopt
                                                                    : std::optional<QString>(key->trimmed());
    const auto found = readOpenRouterKey(QDir(dataDir).filePath(QStringLiteral(".env")));
    if (!found || secretkeys::containsControlCharacter(*found))
        return std::nullopt;
    // Read without the lock: another program may have rotated the key since.
    const auto key = keys.keepFoundOpenRouter(*found);
    if (!key || key->isEmpty() || secretkeys::containsControlCharacter(*key))
        return std::nullopt;
    return key;
}

std::optional<QString> readOpenRouterKey(const QString &envFilePath)
{
    // Uncached and strict, but opened like the store opens it: a FIFO or a
    // device there never hangs or floods the launch.
    const secretsfile::Read file = secretsfile::read(envFilePath);
    if (!file.exists || !file.error.isEmpty())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(file.bytes);
    if (decoder.hasError())
        return std::nullopt;

    QStringList lines;
    QString line;
    for (const QChar c : text) {
        if (text::isLineBreak(c)) {
            lines.append(line);
            line.clear();
        } else {
            line.append(c);
        }
    }
    lines.append(line);

    static const QString prefix = QStringLiteral("OPENROUTER_API_KEY=");
    for (const QString &raw : lines) {
        const QString entry = trimmedSpacesAndTabs(raw);
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('#')) || !entry.startsWith(prefix))
            continue;
        QString value = entry.mid(prefix.size()).trimmed();
        if (value.size() >= 2
            && ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                || (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))))) {
            value = value.mid(1, value.size() - 2);
        }
        if (value.isEmpty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace GatewayLaunching

} // namespace velk
