/*
 * Runs two kinds of Node child process for the tests and reads back what they report. The server
 * writes its port to a file and its signalling to a record of JSON lines, both in a temporary
 * folder. The peer prints lines, which are gathered as they arrive. Waiting for a port or a line
 * spins the Qt event loop, since output is delivered through it. Both destructors end their
 * process.
 */
#include "support/SfuFixtures.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace velk::test {

TestSfuProcess::TestSfuProcess(const QString &signalPath) : m_signalPath(signalPath)
{
    // An argument wins over the environment variable, and "both" applies when neither is given.
    if (m_signalPath.isEmpty())
        m_signalPath = qEnvironmentVariable("VELK_TEST_SFU_SIGNAL_PATH", QStringLiteral("both"));
    const QString portFile = m_dir.filePath("port");
    m_process.setProgram(QStringLiteral(VELK_NODE_EXECUTABLE));
    // Port 0 lets the system pick a free port, so servers running side by side do not collide; the
    // port file tells which one it was.
    m_process.setArguments({QStringLiteral(VELK_TEST_SFU_MAIN), "--port", "0", "--port-file", portFile, "--quiet",
                            "--signal-path", m_signalPath, "--record", m_dir.filePath("signal.jsonl")});
    // Only standard output is thrown away; standard error stays readable for errors().
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    // Only a bound on a hang: at load 60 the SFU alone took up to 15.3 s to
    // open its port, and the port file comes once it has loaded.
    spinUntil([&] { return QFile::exists(portFile) || m_process.state() == QProcess::NotRunning; },
              std::chrono::seconds(60));
    // If the process ended early or the wait ran out, there may be no file to open: m_port then
    // stays 0 and isRunning() is false.
    QFile file(portFile);
    if (file.open(QIODevice::ReadOnly))
        m_port = quint16(file.readAll().trimmed().toUInt());
}

TestSfuProcess::~TestSfuProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        // Waits again after a kill, so the process is gone before its QProcess is destroyed.
        m_process.waitForFinished(5000);
    }
}


QString TestSfuProcess::joinPathOf(const QString &identity) const
{
    QString path;
    // The record is read afresh on each call, and the loop runs to its end so that a later join
    // overwrites an earlier one.
    for (const QJsonObject &entry : jsonLines(m_dir.filePath("signal.jsonl"))) {
        if (entry.value("dir").toString() == "joined" && entry.value("identity").toString() == identity)
            path = entry.value("path").toString();
    }
    return path;
}

int TestSfuProcess::refusedV1Upgrades() const
{
    int refused = 0;
    for (const QJsonObject &entry : jsonLines(m_dir.filePath("signal.jsonl"))) {
        if (entry.value("dir").toString() == "refused" && entry.value("path").toString() == "/rtc/v1")
            ++refused;
    }
    return refused;
}

QString TestSfuProcess::errors() const
{
    // Reading drains the buffer, hence the const_cast; a second call returns only what was written
    // since.
    return QString::fromUtf8(const_cast<QProcess &>(m_process).readAllStandardError());
}

NodePeer::NodePeer(const QString &url, const QString &room, const QString &identity, const QString &client)
{
    m_process.setProgram(QStringLiteral(VELK_NODE_EXECUTABLE));
    m_process.setArguments(
        {QStringLiteral(VELK_RTC_PEER), "--url", url, "--room", room, "--identity", identity, "--client", client});
    // Connected before the start, so the first output is not missed.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] { readLines(); });
    m_process.start();
    m_process.waitForStarted(5000);
}

NodePeer::~NodePeer()
{
    stop();
}

void NodePeer::readLines()
{
    m_partial += m_process.readAllStandardOutput();
    qsizetype end;
    // A chunk may end inside a line: "TOK" waits in m_partial until "EN x\n" completes it.
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.append(QString::fromUtf8(m_partial.left(end)));
        m_partial.remove(0, end + 1);
    }
}

QString NodePeer::waitForLine(const QString &prefix, std::chrono::milliseconds limit)
{
    QString found;
    spinUntil(
        [&] {
            // Lines printed before the call count too, and the earliest match wins.
            for (const QString &line : std::as_const(m_lines)) {
                if (line.startsWith(prefix)) {
                    found = line;
                    return true;
                }
            }
            return m_process.state() == QProcess::NotRunning;
        },
        limit);
    return found;
}

bool NodePeer::hasLine(const QString &line) const
{
    return m_lines.contains(line);
}

QString NodePeer::clientToken()
{
    // Drops the six characters of "TOKEN "; an empty text from a failed wait stays empty.
    return waitForLine("TOKEN ").mid(6);
}

void NodePeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // The peer leaves the room first; let its last lines come in.
    spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString NodePeer::errors() const
{
    return QString::fromUtf8(const_cast<QProcess &>(m_process).readAllStandardError());
}

} // namespace velk::test
