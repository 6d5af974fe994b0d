#include "VoiceAgentLaunch.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace velk::VoiceAgent {

namespace {

const QString kAgentScript = QStringLiteral("voice_agent.py");

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString settingText(QSettings &settings, const char *key)
{
    return settings.value(QString::fromLatin1(key)).toString().trimmed();
}

} // namespace

std::optional<QString> monorepoAPIRoot(const GatewayLocations &locations)
{
    QStringList folders;
    if (!locations.checkoutRoot.isEmpty())
        folders << QDir(locations.checkoutRoot).absoluteFilePath(QStringLiteral("services/velk-api"));
    if (!locations.homeFolder.isEmpty())
        folders << QDir(locations.homeFolder)
                       .absoluteFilePath(QStringLiteral("Documents/Hollis/Projects/VELK/services/velk-api"));
    for (const QString &folder : folders) {
        if (QFileInfo(QDir(folder).absoluteFilePath(kAgentScript)).isFile())
            return QDir::cleanPath(folder);
    }
    return std::nullopt;
}

std::optional<AgentLaunch> resolveLaunch(const GatewayLocations &locations)
{
    if (const auto bundled = GatewayLaunching::bundledGatewayExecutable(locations.resourceFolder)) {
        return AgentLaunch{*bundled,
                           {QStringLiteral("voice-agent"), QStringLiteral("start")},
                           QFileInfo(*bundled).absolutePath()};
    }
    if (const auto root = monorepoAPIRoot(locations)) {
        const QString venvPython = QDir(*root).absoluteFilePath(QStringLiteral(".venv/bin/python"));
        return AgentLaunch{isExecutableFile(venvPython) ? venvPython : QStringLiteral("/usr/bin/python3"),
                           {kAgentScript, QStringLiteral("start")},
                           *root};
    }
    return std::nullopt;
}

EnvironmentOverrides environment(const AgentEnvironmentInputs &inputs)
{
    const QString gatewayPort = QString::number(inputs.gatewayPort);
    EnvironmentOverrides env{
        {QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1")},
        {QStringLiteral("LIVEKIT_URL"), QStringLiteral("ws://127.0.0.1:") + QString::number(inputs.sfuPort)},
        {QStringLiteral("LIVEKIT_API_KEY"), QString::fromLatin1(GatewayLaunching::kLiveKitDevAPIKey)},
        {QStringLiteral("LIVEKIT_API_SECRET"), QString::fromLatin1(GatewayLaunching::kLiveKitDevAPISecret)},
        {QStringLiteral("OPENAI_API_KEY"), inputs.openaiKey},
        {QStringLiteral("VELK_GATEWAY_URL"), QStringLiteral("http://127.0.0.1:") + gatewayPort},
        // The gateway's port, not the agent's.
        {QStringLiteral("VELK_PORT"), gatewayPort},
    };
    const QString avatarKey = inputs.avatarKey.value_or(QString()).trimmed();
    if (!avatarKey.isEmpty()) {
        env.append({QStringLiteral("HEYGEN_API_KEY"), avatarKey});
        env.append({QStringLiteral("LIVEAVATAR_API_KEY"), avatarKey});
    }
    if (const QString id = inputs.avatarId.trimmed(); !id.isEmpty())
        env.append({QStringLiteral("LIVEAVATAR_AVATAR_ID"), id});
    if (const QString id = inputs.avatarVoiceId.trimmed(); !id.isEmpty())
        env.append({QStringLiteral("LIVEAVATAR_VOICE_ID"), id});
    return env;
}

AgentEnvironmentInputs withAvatarSettings(AgentEnvironmentInputs inputs)
{
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    inputs.avatarId = settingText(settings, kAvatarIdSetting);
    inputs.avatarVoiceId = settingText(settings, kAvatarVoiceIdSetting);
    return inputs;
}

QStringList defaultKillPatterns()
{
    return {QStringLiteral("[Vv]oice_agent\\.py"), QStringLiteral("velk-gateway voice-agent"),
            QStringLiteral("velk-gateway.*voice-agent")};
}

} // namespace velk::VoiceAgent
