/*
 * Runs the session script once and turns the files it leaves in a temporary folder into values a
 * test can compare. run() is the way to get a session: it holds a machine-wide lock while the
 * script works, then stores the script's output and exit code. The readers below it use the folder
 * alone, parse afresh on each call and give an empty or false result when their file is missing.
 * The folder is deleted with the session object unless keep() was called.
 */
#include "StandInSession.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velk::test {

// Spelled like the keys of rows(), whose pattern takes only lower-case letters, dots and
// underscores: a name with a digit would not be found there.
const QStringList kLocalChecks{
    QStringLiteral("keys.env"),
    QStringLiteral("gateway.start"),
    QStringLiteral("gateway.health"),
    QStringLiteral("database"),
    QStringLiteral("webrtc.stack"),
    QStringLiteral("webrtc.sfu_tcp"),
    QStringLiteral("webrtc.ready_detail"),
    QStringLiteral("webrtc.list_rooms"),
    QStringLiteral("webrtc.voice_rest"),
    QStringLiteral("webrtc.create_verify"),
    QStringLiteral("webrtc.client_sequence"),
    QStringLiteral("webrtc.client_join"),
    QStringLiteral("webrtc.agent_join"),
    QStringLiteral("webrtc.media_stats"),
    QStringLiteral("webrtc.text_message"),
    QStringLiteral("avatar.person_start"),
    QStringLiteral("ports.cleanup"),
};

namespace {

// A whole Run All brings up the app, the gateway, the test SFU and the voice
// agent at once, and its local checks have the app's own time limits: two of
// them side by side on a busy machine starve each other past those limits.
// So one session at a time runs on this machine, whichever checkout or test
// run it belongs to; the others wait here (ctest's time limit still counts).
// The kernel drops the lock with its holder, also one that was killed.
class MachineWideSessionSlot {
public:
    MachineWideSessionSlot()
    {
        // The lock belongs to the open file, so a child that inherited the descriptor could hold
        // it past the close here; O_CLOEXEC prevents that.
        m_fd = ::open("/tmp/velk-diags-stand-in-session.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Without the file the session goes ahead unserialised.
        if (m_fd < 0)
            return;
        // Blocks until the holder lets go. A signal can interrupt the wait, which is then taken up
        // again; another error ends it without the lock.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~MachineWideSessionSlot()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor, dropping the lock while the other still counts on
    // it.
    MachineWideSessionSlot(const MachineWideSessionSlot &) = delete;
    MachineWideSessionSlot &operator=(const MachineWideSessionSlot &) = delete;

private:
    int m_fd = -1;
};

} // namespace

std::unique_ptr<StandInSession> StandInSession::run(const Options &options)
{
    // Declared first and so destroyed last: the lock is held until the script's QProcess is gone,
    // on both return paths.
    const MachineWideSessionSlot slot;
    std::unique_ptr<StandInSession> session(new StandInSession);
    QProcess script;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A variable of the same name replaces the inherited one.
    for (auto it = options.environment.begin(); it != options.environment.end(); ++it)
        environment.insert(it.key(), it.value());
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("--prefix"), QStringLiteral(VELK_STAND_IN_PREFIX),
                          QStringLiteral("--out"),    session->m_out.path(),
                          QStringLiteral("--limit"),  QString::number(options.limitSeconds)};
    arguments << options.arguments;
    // With the default limit of 240 s, the wait below is (240 + 60) * 1000 = 300000 ms.
    script.start(QStringLiteral(VELK_STAND_IN_SESSION), arguments);
    // The script gives up on the run at its limit; this is the last resort.
    if (!script.waitForFinished((options.limitSeconds + 60) * 1000)) {
        // It ends what it started on the way out.
        script.terminate();
        if (!script.waitForFinished(15'000)) {
            // A kill can't be caught, so it comes only after the script had 15 s to clean up.
            script.kill();
            script.waitForFinished(5000);
        }
        // m_exitCode stays -1 here, so scriptSucceeded() is false.
        session->m_output = QString::fromLocal8Bit(script.readAll()) + QStringLiteral("\n(the session script hung)");
        return session;
    }
    session->m_output = QString::fromLocal8Bit(script.readAll());
    // After a crash exitCode() means nothing; -1 keeps it from passing for success.
    session->m_exitCode = script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    return session;
}

QString StandInSession::read(const QString &name) const
{
    QFile file(m_out.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QStringList StandInSession::lines(const QString &name) const
{
    return read(name).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QMap<QString, ReportRow> StandInSession::rows() const
{
    // "| gateway.health | ok | 12 | up |" gives the key gateway.health, status ok, 12 ms and
    // detail "up". The last group is greedy, so a " | " inside the detail stays in it.
    static const QRegularExpression row(QStringLiteral("^\\| ([a-z_.]+) \\| ([a-z]+) \\| (\\d+|\u2014) \\| (.*) \\|$"));
    QMap<QString, ReportRow> rows;
    for (const QString &line : report().split(QLatin1Char('\n'))) {
        const auto match = row.match(line);
        if (!match.hasMatch())
            continue;
        ReportRow value{match.captured(2), std::nullopt, match.captured(4)};
        bool isNumber = false;
        // The dash fails to convert and leaves the latency unset, distinct from a measured 0.
        const int ms = match.captured(3).toInt(&isNumber);
        if (isNumber)
            value.latencyMs = ms;
        // A repeated key keeps its last row.
        rows.insert(match.captured(1), value);
    }
    return rows;
}

QList<ProxyRequest> StandInSession::proxyRequests() const
{
    QList<ProxyRequest> requests;
    for (const QString &line : lines(QStringLiteral("proxy.jsonl"))) {
        const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
        // The proxy's own note that it is up, not a request.
        if (entry.contains(QLatin1StringView("listening")))
            continue;
        requests.append({entry.value(QLatin1StringView("method")).toString(),
                         entry.value(QLatin1StringView("target")).toString(),
                         entry.value(QLatin1StringView("head")).toString()});
    }
    return requests;
}

bool StandInSession::proxyListened() const
{
    const QStringList record = lines(QStringLiteral("proxy.jsonl"));
    // Only the first line counts as that note.
    return !record.isEmpty()
        && QJsonDocument::fromJson(record.first().toUtf8()).object().contains(QLatin1StringView("listening"));
}

QStringList StandInSession::listenersAfter() const
{
    QStringList listeners;
    for (const QString &line : lines(QStringLiteral("listeners-after.txt"))) {
        if (line.contains(QLatin1String("(LISTEN)")))
            listeners << line;
    }
    return listeners;
}

QStringList StandInSession::fakeKeys() const
{
    QStringList keys;
    QFile file(m_out.filePath(QStringLiteral("home/.local/share/VELK/.env")));
    if (!file.open(QIODevice::ReadOnly))
        return keys;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Cut at the first '=', so "A=b=c" gives "b=c"; "A=" adds an empty string, and a line
        // without a name is skipped.
        if (equals > 0)
            keys << QString::fromUtf8(line.mid(equals + 1)).trimmed();
    }
    return keys;
}

QMap<QString, QString> StandInSession::homeFiles() const
{
    QMap<QString, QString> files;
    const QString secrets = m_out.filePath(QStringLiteral("home/.local/share/VELK/.env"));
    // The closing slash limits the prefix match to this folder; a sibling such as "logs-old" is
    // still read.
    const QString serviceLogFolder = m_out.filePath(QStringLiteral("home/.cache/VELK/logs/"));
    // Without QDir::Hidden the walk would not enter .local or .cache.
    QDirIterator it(m_out.filePath(QStringLiteral("home")), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == secrets || path.startsWith(serviceLogFolder))
            continue;
        QFile file(path);
        // At most 16 MiB of each file is read; one that can't be opened is left out.
        if (file.open(QIODevice::ReadOnly))
            files.insert(path, QString::fromUtf8(file.read(16 * 1024 * 1024)));
    }
    return files;
}

QMap<QString, QFileDevice::Permissions> StandInSession::serviceLogs() const
{
    QMap<QString, QFileDevice::Permissions> logs;
    // Looks at this folder only, not below it.
    QDirIterator it(m_out.filePath(QStringLiteral("home/.cache/VELK/logs")), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        logs.insert(path, QFile(path).permissions());
    }
    return logs;
}

} // namespace velk::test
