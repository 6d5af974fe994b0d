// The log line of a process that was sent a signal, over argument lists a
// stray agent really has and ones that would break a log.
#include "services/process/UserProcesses.h"

#include "common/SecretKeys.h"

#include <gtest/gtest.h>

using namespace velk;

namespace {

struct LineCase {
    const char *name;
    QStringList arguments;
    QStringList heldKeys;
    QString expected;
};

const QString kKey = QStringLiteral("sk-proj-4Fh8Kd9Lm2Nq7Rt5Vx3Z");

TEST(UserProcesses, TheSignalledLineNamesTheCommandAndTheProcessOnOneMaskedLine)
{
    const QString script = QStringLiteral("/home/me/velk/services/velk-api/voice_agent.py");
    const QString longFolder = QStringLiteral("/home/me/") + QString(300, QLatin1Char('d'));
    // What is left of the long folder once the line is cut to 200 characters:
    // "sent SIGTERM: " (14) and " pid=4321" (9) leave 177, the last one "…".
    const QString cutCommand = (QStringLiteral("/usr/bin/python3 ") + longFolder).left(176) + QChar(0x2026);
    const QList<LineCase> cases{
        {"the python agent",
         {QStringLiteral("python3"), script, QStringLiteral("start")},
         {},
         QStringLiteral("sent SIGTERM: python3 ") + script + QStringLiteral(" start pid=4321")},
        {"the gateway's agent mode",
         {QStringLiteral("/opt/velk/velk-gateway"), QStringLiteral("voice-agent"), QStringLiteral("start")},
         {},
         QStringLiteral("sent SIGTERM: /opt/velk/velk-gateway voice-agent start pid=4321")},
        {"a held key among its arguments",
         {QStringLiteral("python3"), script, QStringLiteral("start"), QStringLiteral("--openai-key=") + kKey},
         {kKey},
         QStringLiteral("sent SIGTERM: python3 ") + script + QStringLiteral(" start --openai-key=")
             + secretkeys::mask(kKey) + QStringLiteral(" pid=4321")},
        {"an address with a query",
         {QStringLiteral("python3"), script, QStringLiteral("--url=https://gw.example/v1?token=abc123")},
         {},
         QStringLiteral("sent SIGTERM: python3 ") + script
             + QStringLiteral(" --url=https://gw.example/v1?\u2026 pid=4321")},
        {"line breaks inside an argument",
         {QStringLiteral("python3"), script, QStringLiteral("start\nnext\r\nline")},
         {},
         QStringLiteral("sent SIGTERM: python3 ") + script + QStringLiteral(" start next  line pid=4321")},
        {"a command longer than the line",
         {QStringLiteral("/usr/bin/python3"), longFolder},
         {},
         QStringLiteral("sent SIGTERM: ") + cutCommand + QStringLiteral(" pid=4321")},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = UserProcesses::signalledLine(QStringLiteral("SIGTERM"),
                                                          ProcessArguments{4321, c.arguments}, c.heldKeys);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(line.size(), 200);
        EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    }
}

} // namespace
