// Quitting the real app, installed beside the stand-in gateway, in its own
// window on a private X server, confined: Ctrl+Q ends it at once whatever
// runs, nothing it would still have done reaches the gateway, what it
// started stays as it is, and a report copied to the clipboard is kept by a
// clipboard manager.
#include "AppOnDisplay.h"

#include "support/ProcessTable.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>

using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// Without a clipboard manager to wait for, the app ends from the key's own
// handler; the time from the key to its end is printed. The bound tells that
// apart from going on with pending work, which held the app 7 to 10 s here,
// and is not a speed goal: the key's way through the X server and the
// scheduling of both ends are in it, 80 to 600 ms on a machine with two busy
// loops a core and the sanitizers on.
constexpr qint64 kGoneWithinMs = 2000;
// The longest the app waits for a clipboard manager to take the clipboard.
constexpr qint64 kHandOverBoundMs = 5000;
// Bounds on a hang.
constexpr auto kAppEndLimit = 20s;
constexpr auto kRunLimit = 90s;

std::string str(const QString &text)
{
    return text.toStdString();
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// "GET /health" for each line of the stand-in's request log.
QStringList requestsIn(const QStringList &lines)
{
    QStringList requests;
    for (const QString &line : lines) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        requests << record.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                + record.value(QStringLiteral("path")).toString();
    }
    return requests;
}

// Polls without spinning an event loop; true once `done` holds.
bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() >= limit.count())
            return false;
        QThread::msleep(20);
    }
    return true;
}

class QuitTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            app.keep();
            ADD_FAILURE() << "session kept in " << str(app.folder()) << "\napp output:\n"
                          << str(app.appLog().right(4000));
        }
        for (qint64 pid : leftToEnd)
            ::kill(pid_t(pid), SIGKILL);
    }

    // Ctrl+R until the run shows (a key pressed before the window took the
    // focus is lost; Ctrl+R during a run does nothing).
    bool startRunAll(const std::function<bool()> &started)
    {
        for (int presses = 0; presses < 4; ++presses) {
            if (!app.key(QStringLiteral("ctrl+r")))
                return false;
            if (pollUntil(started, 5s))
                return true;
        }
        return false;
    }

    // Ctrl+Q; how long after it the app was gone, if it went within the limit.
    std::optional<qint64> quitAndTime()
    {
        // An app that had already ended would read as one that quit at once.
        EXPECT_TRUE(app.appRunning()) << "the app ended before Ctrl+Q";
        EXPECT_TRUE(app.key(QStringLiteral("ctrl+q")));
        QElapsedTimer sinceQuit;
        sinceQuit.start();
        if (!app.waitForAppEnd(kAppEndLimit))
            return std::nullopt;
        const qint64 goneAfter = sinceQuit.elapsed();
        std::cout << "gone " << goneAfter << " ms after Ctrl+Q" << std::endl;
        return goneAfter;
    }

    AppOnDisplay app;
    QList<qint64> leftToEnd;
};

} // namespace

TEST_F(QuitTest, CtrlQDuringARunEndsTheAppAtOnceAndNoRequestReachesTheGatewayAfterIt)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    // The gateway the app starts: its store check answers after 3 s (the run
    // is under way, waiting for it) and one route of the background API
    // check never answers (that check is still out).
    const QString plan = app.path(QStringLiteral("launch.json"));
    writeJson(plan,
              QJsonObject{{QStringLiteral("config"),
                           QJsonObject{{QStringLiteral("routes"),
                                        QJsonObject{{QStringLiteral("POST /v1/store/check"),
                                                     QJsonObject{{QStringLiteral("delayMs"), 3000}}},
                                                    {QStringLiteral("GET /v1/mcp/check"),
                                                     QJsonObject{{QStringLiteral("hang"), true}}}}}}}});
    const QString log = app.path(QStringLiteral("requests.jsonl"));
    ASSERT_TRUE(
        app.launch({{QStringLiteral("VELK_STANDIN_LAUNCH"), plan}, {QStringLiteral("VELK_STANDIN_REQUEST_LOG"), log}}))
        << str(app.error());
    ASSERT_TRUE(startRunAll([&] { return !fileLines(log).isEmpty(); }));

    const bool bothOut = pollUntil(
        [&] {
            const QStringList seen = requestsIn(fileLines(log));
            return seen.contains(QStringLiteral("POST /v1/store/check"))
                && seen.contains(QStringLiteral("GET /v1/mcp/check"));
        },
        kRunLimit);
    ASSERT_TRUE(bothOut) << str(requestsIn(fileLines(log)).join(QLatin1Char('\n')));
    // Whatever else was in flight has arrived once the log stands still.
    qsizetype seenBefore = -1;
    pollUntil(
        [&] {
            const qsizetype now = fileLines(log).size();
            const bool still = now == seenBefore;
            seenBefore = now;
            QThread::msleep(300);
            return still;
        },
        10s);
    const QStringList beforeQuit = requestsIn(fileLines(log));

    const std::optional<qint64> goneAfter = quitAndTime();
    ASSERT_TRUE(goneAfter.has_value()) << "the app still ran " << kAppEndLimit.count() << " s after Ctrl+Q";
    EXPECT_LT(*goneAfter, kGoneWithinMs);

    const QStringList after = requestsIn(fileLines(log)).mid(beforeQuit.size());
    EXPECT_TRUE(after.isEmpty()) << "after the quit: " << str(after.join(QStringLiteral(", ")));
    EXPECT_EQ(fileLines(log).size(), beforeQuit.size());
}

TEST_F(QuitTest, AGatewayBeingStoppedAtTheQuitIsLeftAsItIs)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    // The gateway the app starts ignores SIGTERM and keeps its data in the
    // installation, so the gateway check restarts it at once: the app asks
    // it to end and waits out its grace before it would kill it.
    const QString plan = app.path(QStringLiteral("launch.json"));
    writeJson(plan,
              QJsonObject{{QStringLiteral("ignoreTerm"), true},
                          {QStringLiteral("config"),
                           QJsonObject{{QStringLiteral("storePath"),
                                        QStringLiteral("/opt/velk-gateway/_internal/data/store.db")}}}});
    const QString trace = app.path(QStringLiteral("gateway-trace.log"));
    const QString launches = app.path(QStringLiteral("launches.log"));
    ASSERT_TRUE(app.launch({{QStringLiteral("VELK_STANDIN_LAUNCH"), plan},
                            {QStringLiteral("VELK_STANDIN_TRACE"), trace},
                            {QStringLiteral("VELK_STANDIN_LAUNCH_LOG"), launches}}))
        << str(app.error());
    ASSERT_TRUE(startRunAll([&] { return !fileLines(launches).isEmpty(); }));

    const auto asked = [&] { return fileLines(trace).filter(QStringLiteral("SIGTERM ignored")).size() > 0; };
    ASSERT_TRUE(pollUntil(asked, kRunLimit)) << str(fileLines(trace).join(QLatin1Char('\n')));
    const QStringList launched = fileLines(launches);
    ASSERT_EQ(launched.size(), 1) << str(launched.join(QStringLiteral(", ")));
    const qint64 gateway = launched.first().toLongLong();
    leftToEnd << gateway;

    const std::optional<qint64> goneAfter = quitAndTime();
    ASSERT_TRUE(goneAfter.has_value()) << "the app still ran " << kAppEndLimit.count() << " s after Ctrl+Q";
    EXPECT_LT(*goneAfter, kGoneWithinMs);
    // Still there once the app has ended: not killed after its grace, and
    // no other gateway was started in its place.
    EXPECT_TRUE(processAlive(gateway));
    EXPECT_EQ(fileLines(launches), launched);
}

// The time of each tick line ("… tick N at MS (stdout|stderr)") of a
// stand-in's log, with the stream it went to.
QList<std::pair<qint64, QString>> ticksIn(const QString &path)
{
    static const QRegularExpression tick(QStringLiteral(" tick \\d+ at (\\d+) \\((stdout|stderr)\\)$"));
    QList<std::pair<qint64, QString>> ticks;
    for (const QString &line : fileLines(path)) {
        const QRegularExpressionMatch match = tick.match(line);
        if (match.hasMatch())
            ticks.append({match.captured(1).toLongLong(), match.captured(2)});
    }
    return ticks;
}

// The live process whose standard error is the file, 0 when none.
qint64 writerOf(const QString &path)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/2").arg(pid)) == path && processAlive(pid))
            return pid;
    }
    return 0;
}

// The stand-in gateway, test SFU and voice agent each write a line to their
// standard output and error every 100 ms. Quit while the run uses all three:
// 10 s later each still runs, and its log file holds what it wrote to its
// standard error after the quit; what it wrote to its standard output went
// to the null device all along.
TEST_F(QuitTest, WhatTheAppStartedRunsOnAndWritesItsLogAfterTheQuit)
{
    ASSERT_TRUE(app.startDisplay()) << str(app.error());
    const QString logs = QDir::cleanPath(qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/VELK/logs"));
    const QStringList names{QStringLiteral("gateway.log"), QStringLiteral("livekit-server.log"),
                            QStringLiteral("voice-agent.log")};
    // On a failure the kept session holds the three logs and what the
    // gateways were asked, each line with its time: how far the run had come
    // at the quit.
    const auto keepLogs = qScopeGuard([&] {
        if (HasFailure())
            QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), logs, app.path(QStringLiteral("logs"))});
    });
    ASSERT_TRUE(app.launch(
        {{QStringLiteral("VELK_STANDIN_TICK_MS"), QStringLiteral("100")},
         {QStringLiteral("VELK_STANDIN_SFU_ROOMS"), QStringLiteral("1")},
         {QStringLiteral("VELK_STANDIN_TRACE"), app.path(QStringLiteral("gateway-trace.log"))},
         {QStringLiteral("PATH"), QStringLiteral(VELK_FIXTURES_DIR "/sfu:") + qEnvironmentVariable("PATH")}}))
        << str(app.error());
    ASSERT_TRUE(startRunAll([&] { return QFile::exists(logs + QStringLiteral("/gateway.log")); }));
    const auto allWriting = [&] {
        return std::all_of(names.begin(), names.end(),
                           [&](const QString &name) { return !ticksIn(logs + QLatin1Char('/') + name).isEmpty(); });
    };
    QElapsedTimer sinceRun;
    sinceRun.start();
    ASSERT_TRUE(pollUntil(allWriting, kRunLimit)) << "not all three are writing";
    std::cout << "all three wrote " << sinceRun.elapsed() << " ms after the run began" << std::endl;

    const qint64 quitAt = QDateTime::currentMSecsSinceEpoch();
    const std::optional<qint64> goneAfter = quitAndTime();
    ASSERT_TRUE(goneAfter.has_value()) << "the app still ran " << kAppEndLimit.count() << " s after Ctrl+Q";
    QThread::sleep(10);

    for (const QString &name : names) {
        SCOPED_TRACE(str(name));
        const QString path = logs + QLatin1Char('/') + name;
        const qint64 writer = writerOf(path);
        EXPECT_NE(writer, 0) << "nothing writes to it any more";
        if (writer != 0)
            leftToEnd << writer;
        // Lines from the whole 10 s after the quit, up to its end.
        QSet<QString> streams;
        qint64 last = 0;
        for (const auto &[at, stream] : ticksIn(path)) {
            last = std::max(last, at);
            streams.insert(stream);
        }
        EXPECT_GT(last, quitAt + 9000) << "its last line came " << (last - quitAt) << " ms after the quit";
        EXPECT_EQ(streams, QSet<QString>{QStringLiteral("stderr")});
        if (writer != 0) {
            EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/1").arg(writer)), QStringLiteral("/dev/null"));
        }
        const QFileInfo info(path);
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                  QFileDevice::Permissions());
    }
}

TEST_F(QuitTest, ACopiedReportOutlivesTheAppWhereAClipboardManagerRuns)
{
    enum class Manager { Answers, Silent, None };
    struct Case {
        const char *name;
        Manager manager;
    };
    for (const Case &c :
         {Case{"with a clipboard manager", Manager::Answers},
          Case{"with a manager that never answers", Manager::Silent}, Case{"without one", Manager::None}}) {
        SCOPED_TRACE(c.name);
        AppOnDisplay session;
        // Each case has a session of its own: keep it on a failure, also one
        // that ends the case early.
        const auto keepOnFailure = qScopeGuard([&] {
            if (HasFailure()) {
                session.keep();
                std::cout << c.name << ": session kept in " << session.folder().toStdString() << std::endl;
            }
        });
        ASSERT_TRUE(session.startDisplay()) << str(session.error());
        const QString saved = session.path(QStringLiteral("saved.txt"));
        QProcess manager;
        if (c.manager != Manager::None) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), session.display());
            manager.setProcessEnvironment(environment);
            QStringList arguments{saved};
            if (c.manager == Manager::Silent)
                arguments << QStringLiteral("--silent");
            manager.start(QStringLiteral(VELK_CLIPBOARD_MANAGER), arguments);
            ASSERT_TRUE(manager.waitForReadyRead(10000)) << str(QString::fromUtf8(manager.readAllStandardError()));
            ASSERT_EQ(manager.readLine().trimmed(), QByteArray("ready"));
        }
        ASSERT_TRUE(session.launch({})) << str(session.error());

        QString copied;
        for (int presses = 0; presses < 4 && !copied.contains(QStringLiteral("| update.host |")); ++presses) {
            ASSERT_TRUE(session.key(QStringLiteral("ctrl+shift+c")));
            pollUntil(
                [&] {
                    copied = session.clipboardText();
                    return copied.contains(QStringLiteral("| update.host |"));
                },
                3s);
        }
        ASSERT_TRUE(copied.contains(QStringLiteral("| update.host |"))) << str(copied);

        ASSERT_TRUE(session.key(QStringLiteral("ctrl+q")));
        QElapsedTimer sinceQuit;
        sinceQuit.start();
        if (c.manager == Manager::Silent) {
            // The window goes at once, while the app waits for the manager.
            EXPECT_TRUE(pollUntil([&] { return !session.windowShown(); }, 3s));
            EXPECT_TRUE(session.appRunning());
        }
        ASSERT_TRUE(session.waitForAppEnd(kAppEndLimit)) << str(session.appLog());
        const qint64 goneAfter = sinceQuit.elapsed();
        std::cout << c.name << ": gone " << goneAfter << " ms after Ctrl+Q" << std::endl;
        switch (c.manager) {
        case Manager::Answers: {
            QFile file(saved);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the manager saved nothing";
            EXPECT_EQ(QString::fromUtf8(file.readAll()), copied);
            break;
        }
        case Manager::Silent:
            // The app's own limit on the hand-over, and a second for the
            // machine to get to it.
            EXPECT_LT(goneAfter, kHandOverBoundMs + 1000);
            EXPECT_FALSE(QFile::exists(saved));
            break;
        case Manager::None: EXPECT_LT(goneAfter, kGoneWithinMs); break;
        }
        if (c.manager != Manager::None) {
            manager.kill();
            manager.waitForFinished(5000);
        }
    }
}
