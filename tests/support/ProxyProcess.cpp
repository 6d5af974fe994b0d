/*
 * Runs the recording proxy script under Node as a child process and reads back what it saw. The
 * only channel from the proxy to the test is a JSON-lines file in a temporary directory: its first
 * line carries the port, later ones the requests and the TLS server's entries. The constructor
 * waits for that first line, and the port stays 0 if it never comes. Every query reads the file
 * afresh, so results grow while the proxy runs.
 */
#include "support/ProxyProcess.h"

#include "support/TestSupport.h"
#include "support/TlsFixture.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>

namespace velk::test {

namespace {

ProxyProcess::Options answering(const QString &answer, int holdAnswers)
{
    ProxyProcess::Options options;
    options.answer = answer;
    options.holdAnswers = holdAnswers;
    return options;
}

} // namespace

ProxyProcess::ProxyProcess(const QString &answer, int holdAnswers) : ProxyProcess(answering(answer, holdAnswers)) {}

ProxyProcess::ProxyProcess(const Options &options)
{
    const QString record = m_dir.filePath(QStringLiteral("proxy.jsonl"));
    // Port 0 lets the system pick a free port, which the proxy then reports in the record file.
    // The options in this first block are passed even at their defaults; those further down are
    // added only when set.
    QStringList arguments = {QStringLiteral(VELK_RECORDING_PROXY),
                             QStringLiteral("--port"),
                             QStringLiteral("0"),
                             QStringLiteral("--record"),
                             record,
                             QStringLiteral("--answer"),
                             options.answer,
                             QStringLiteral("--hold-answers"),
                             QString::number(options.holdAnswers),
                             QStringLiteral("--connect-delay"),
                             QString::number(options.connectDelayMs),
                             QStringLiteral("--idle-limit"),
                             QString::number(options.idleLimitMs),
                             QStringLiteral("--max-connections"),
                             QString::number(options.maxConnections)};
    if (options.tunnelTo != 0)
        arguments << QStringLiteral("--tunnel-to") << QString::number(options.tunnelTo);
    // The certificate alone decides whether both paths are passed, so a key set without a
    // certificate is ignored.
    if (!options.originCertificate.isEmpty()) {
        arguments << QStringLiteral("--origin-cert") << options.originCertificate << QStringLiteral("--origin-key")
                  << options.originKey;
    }
    if (options.dropAfterHandshake)
        arguments << QStringLiteral("--drop-after-handshake");
    if (options.originHttp1Only)
        arguments << QStringLiteral("--origin-http1-only");
    if (options.originHeaderFlood > 0)
        arguments << QStringLiteral("--origin-header-flood") << QString::number(options.originHeaderFlood);
    m_process.setProgram(QStringLiteral(VELK_NODE_EXECUTABLE));
    m_process.setArguments(arguments);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start();
    // Returning here leaves m_port at 0, which is what isRunning() reports as not running.
    if (!m_process.waitForStarted(5000))
        return;
    // The first line names the port once the proxy listens; the minute only
    // bounds a hang on a busy machine.
    spinUntil([&] { return !jsonLines(record).isEmpty() || m_process.state() == QProcess::NotRunning; },
              std::chrono::seconds(60));
    // Read again because the wait may also have ended through the proxy's exit or the time limit;
    // with no line the port stays 0.
    const QList<QJsonObject> lines = jsonLines(record);
    if (!lines.isEmpty())
        m_port = quint16(lines.first().value(QLatin1StringView("listening")).toInt());
}

ProxyProcess::~ProxyProcess()
{
    // A polite stop first, then a kill after five seconds, with a second wait so the child is
    // reaped. This happens before the members go, so the record directory is removed only after
    // the proxy had its chance to end.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString ProxyProcess::errors() const
{
    // Reading takes the text out of the process's buffer, hence the cast, and a second call
    // returns only what arrived since the first.
    return QString::fromUtf8(const_cast<QProcess &>(m_process).readAllStandardError());
}

QList<ProxyProcess::Request> ProxyProcess::requests() const
{
    QList<Request> requests;
    for (const QJsonObject &line : jsonLines(m_dir.filePath(QStringLiteral("proxy.jsonl")))) {
        if (line.contains(QLatin1StringView("listening")))
            continue;
        requests.append({line.value(QLatin1StringView("method")).toString(),
                         line.value(QLatin1StringView("target")).toString(),
                         line.value(QLatin1StringView("head")).toString()});
    }
    return requests;
}

bool ProxyProcess::holdUntilRequests(int count, std::chrono::milliseconds limit) const
{
    QElapsedTimer clock;
    clock.start();
    // Entries of the TLS server count as well: one tunnel request plus its RECEIVED line already
    // satisfies a count of 2. The count is tested before the clock, so a limit of zero still looks
    // once.
    while (requests().size() < count) {
        if (clock.elapsed() >= limit.count())
            return false;
        // Sleeping instead of spinning keeps this thread's event loop still. Progress is visible
        // all the same, since another process writes the file.
        QThread::msleep(10);
    }
    return true;
}

QStringList ProxyProcess::receivedByTheOrigin() const
{
    QStringList received;
    for (const Request &request : requests()) {
        if (request.method == u"RECEIVED")
            received << request.target + QStringLiteral(": ") + request.head;
    }
    return received;
}

QString ProxyProcess::originAnswer(const QString &path) const
{
    // The first match wins, so for a path requested twice this gives the earlier answer.
    for (const Request &request : requests()) {
        if (request.method == u"ORIGIN" && request.target == path)
            return request.head;
    }
    return {};
}

ProxyProcess::Options tunnellingTo(const TlsFixture &tls, const char *answer)
{
    ProxyProcess::Options options;
    options.answer = QString::fromLatin1(answer);
    options.originCertificate = tls.certificatePath();
    options.originKey = tls.keyPath();
    return options;
}

} // namespace velk::test
