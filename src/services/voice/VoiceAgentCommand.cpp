#include "VoiceAgentCommand.h"

#include <QRegularExpression>

#include <optional>

namespace velk::VoiceAgent {

namespace {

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

} // namespace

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
