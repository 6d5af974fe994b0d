#include "VoiceAgentLaunch.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace velk::VoiceAgent {

namespace {

const QString kAgentScript = QStringLiteral("voice_agent.py");

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString fileName(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

bool isPythonInterpreter(const QString &program)
{
    static const QRegularExpression python(QStringLiteral("^python[0-9.]*$"));
    return python.match(fileName(program)).hasMatch();
}

// The script a python command line runs: the first argument after the
// interpreter's options; none for "-c", "-m" or "-" (standard input).
std::optional<QString> pythonScript(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("-"))
            return std::nullopt;
        if (argument == QLatin1String("--")) {
            if (i + 1 < arguments.size())
                return arguments.at(i + 1);
            return std::nullopt;
        }
        if (!argument.startsWith(QLatin1Char('-')))
            return argument;
        if (argument.startsWith(QLatin1String("--"))) {
            if (argument == QLatin1String("--check-hash-based-pycs"))
                ++i;
            continue;
        }
        // A cluster of short options; -c and -m end the options with a
        // command or a module, -W and -X take a value.
        for (qsizetype at = 1; at < argument.size(); ++at) {
            const QChar option = argument.at(at);
            if (option == QLatin1Char('c') || option == QLatin1Char('m'))
                return std::nullopt;
            if (option == QLatin1Char('W') || option == QLatin1Char('X')) {
                if (at + 1 == argument.size())
                    ++i;
                break;
            }
        }
    }
    return std::nullopt;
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
        folders << QDir(locations.homeFolder).absoluteFilePath(QStringLiteral("Documents/Hollis/Projects/VELK/services/velk-api"));
    for (const QString &folder : folders) {
        if (QFileInfo(QDir(folder).absoluteFilePath(kAgentScript)).isFile())
            return QDir::cleanPath(folder);
    }
    return std::nullopt;
}

std::optional<AgentLaunch> resolveLaunch(const GatewayLocations &locations)
{
    if (const auto bundled = GatewayLaunching::bundledGatewayExecutable(locations.resourceFolder)) {
        return AgentLaunch{*bundled, {QStringLiteral("voice-agent"), QStringLiteral("start")},
                           QFileInfo(*bundled).absolutePath()};
    }
    if (const auto root = monorepoAPIRoot(locations)) {
        const QString venvPython = QDir(*root).absoluteFilePath(QStringLiteral(".venv/bin/python"));
        return AgentLaunch{isExecutableFile(venvPython) ? venvPython : QStringLiteral("/usr/bin/python3"),
                           {kAgentScript, QStringLiteral("start")}, *root};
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

bool runsVoiceAgent(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return false;
    const QString program = fileName(arguments.first());
    if (program == QLatin1String("velk-gateway"))
        return arguments.size() > 1 && arguments.at(1) == QLatin1String("voice-agent");
    if (!isPythonInterpreter(program))
        return false;
    const std::optional<QString> script = pythonScript(arguments);
    if (!script)
        return false;
    const QString name = fileName(*script);
    return name == QLatin1String("voice_agent.py") || name == QLatin1String("Voice_agent.py");
}

} // namespace velk::VoiceAgent
