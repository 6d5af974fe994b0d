#pragma once

#include <QFileDevice>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace velk::test {

// The stand-in stack's checks that need nothing outside this machine: they
// all pass in a full run.
extern const QStringList kLocalChecks;

// One row of the Markdown report.
struct ReportRow {
    QString status;
    std::optional<int> latencyMs;
    QString detail;
};

// One request head the recording proxy received (--recording-proxy).
struct ProxyRequest {
    QString method;
    QString target;
    // The request line and the headers as they arrived.
    QString head;
};

// What one run of stand-in-session.sh saw: the real app in its own window,
// confined to namespaces of its own, against the stand-in stack.
class StandInSession {
public:
    struct Options {
        QStringList arguments;              // more options of the script
        QMap<QString, QString> environment; // stand-in behaviours
        int limitSeconds = 240;
    };

    static std::unique_ptr<StandInSession> run(const Options &options);

    bool scriptSucceeded() const { return m_exitCode == 0; }
    QString scriptOutput() const { return m_output; }
    QString folder() const { return m_out.path(); }
    // Keeps the folder for a look after a failed test.
    void keep() { m_out.setAutoRemove(false); }

    QString report() const { return read(QStringLiteral("report.md")); }
    QMap<QString, ReportRow> rows() const;
    QString appLog() const { return read(QStringLiteral("app.log")); }
    QString appExit() const { return read(QStringLiteral("app-exit")).trimmed(); }
    QString sessionLog() const { return read(QStringLiteral("session.log")); }
    QStringList leftovers() const { return lines(QStringLiteral("leftovers.txt")); }
    QStringList seen() const { return lines(QStringLiteral("seen.txt")); }
    // TCP listeners in the namespace once the run had finished.
    QStringList listenersAfter() const;
    qint64 wallMs() const { return read(QStringLiteral("wall-ms")).trimmed().toLongLong(); }
    qint64 peakRssKb() const { return read(QStringLiteral("peak-rss-kb")).trimmed().toLongLong(); }

    // What the recording proxy received, in order.
    QList<ProxyRequest> proxyRequests() const;
    // Whether the recording proxy was listening during the run.
    bool proxyListened() const;

    // The values of the secrets file the session wrote.
    QStringList fakeKeys() const;
    // Every text file of the app's home but the secrets file and the
    // services' own logs: settings, gateway data and the app's logs.
    QMap<QString, QString> homeFiles() const;
    // The services' own log files (their standard output and error, which
    // may echo a key), each with its permissions.
    QMap<QString, QFileDevice::Permissions> serviceLogs() const;

private:
    StandInSession() = default;
    QString read(const QString &name) const;
    QStringList lines(const QString &name) const;

    QTemporaryDir m_out;
    int m_exitCode = -1;
    QString m_output;
};

} // namespace velk::test
