// Join time of the room client: from the connect call until the room reports
// connected, on the test SFU over loopback, each join into a fresh room with
// a fresh identity (goal: a median of at most 0.6 s). It is measured on each
// signalling path alone, with one test SFU serving only /rtc/v1 (the path
// the core tries first) and one serving only the classic /rtc (reached
// after the core's fallback), the joins taking turns between the two. Every
// join is left (bounded) and its room released before the next one. The
// client core is loaded once before the first join; its load time is shown
// but not counted.
// Not a test; run it on a quiet machine:
//
//   ./build/bench/room_join_bench [JOINS]   (joins on each path, default 20)
//
// It runs itself confined (tests/fixtures/confine.sh), where the test SFU
// and the client core meet on loopback addresses only.
//
// Prints each join's milliseconds, then for both paths side by side the
// median, minimum, maximum, quartiles and standard deviation, and whether
// the goal is met.
#include "Confined.h"
#include "CoreClient.h"
#include "CoreRoom.h"
#include "support/SfuFixtures.h"

#include "common/Async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace velk;
using namespace velk::rtc;
using namespace std::chrono_literals;

namespace {

constexpr int DefaultJoins = 20;
constexpr double GoalMs = 600;
constexpr auto ConnectLimit = 15s;
constexpr auto LeaveLimit = 5s;

struct JoinToken {
    QString room;
    QString identity;
    QString token;
};

QtMessageHandler previousHandler = nullptr;

// The test SFU serving only the classic signalling path makes the core warn
// on every join that the newer one answered 404 before it falls back.
void dropSignalPathFallback(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "velk.rtc.core") == 0 && message.contains("v1 path"))
        return;
    previousHandler(type, context, message);
}

int refuse(const QString &why)
{
    std::fprintf(stderr, "room_join_bench: %s\n", qPrintable(why));
    return 1;
}

QString firstLine(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.left(trimmed.indexOf('\n')).trimmed();
}

// The line of a Node program's error output that says what went wrong.
QString errorLine(const QString &text)
{
    static const QRegularExpression error(QStringLiteral("^(ERROR|\\w*Error\\b)"));
    for (const QString &line : text.split('\n')) {
        if (error.match(line.trimmed()).hasMatch())
            return line.trimmed();
    }
    return firstLine(text);
}

// One token per join, from the vendor's server SDK (bench/join-tokens.js).
std::variant<std::vector<JoinToken>, QString> makeTokens(int count)
{
    QProcess node;
    node.start(QStringLiteral(VELK_NODE_EXECUTABLE), {QStringLiteral(VELK_JOIN_TOKENS_SCRIPT), QString::number(count)});
    if (!node.waitForFinished(30000) || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) {
        const QString why = errorLine(QString::fromLocal8Bit(node.readAllStandardError()));
        node.kill();
        node.waitForFinished(5000);
        return QStringLiteral("could not make access tokens: %1").arg(why.isEmpty() ? node.errorString() : why);
    }
    std::vector<JoinToken> tokens;
    for (const QByteArray &line : node.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 3)
            tokens.push_back({QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2])});
    }
    if (int(tokens.size()) != count)
        return QStringLiteral("could not make access tokens: expected %1, got %2").arg(count).arg(tokens.size());
    return tokens;
}

struct Join {
    bool joined = false;
    double joinMs = 0;
    double leaveMs = 0;
    QString error;
};

// One join into a fresh room object: timed from the connect call until the
// room reports Connected, then left within a bound and released.
QCoro::Task<Join> joinOnce(QString url, JoinToken token)
{
    Join out;
    QElapsedTimer clock;
    std::optional<qint64> connectedAt;
    auto room = std::make_unique<CoreRoom>();
    QObject::connect(room.get(), &Room::connectionStateChanged, room.get(), [&](ConnectionState state) {
        if (state == ConnectionState::Connected && !connectedAt)
            connectedAt = clock.nsecsElapsed();
    });

    CancelSource giveUp;
    clock.start();
    try {
        co_await withDeadline(room->connect(url, token.token, ConnectOptions{}, giveUp.token()), ConnectLimit, giveUp);
    } catch (const DeadlineExceeded &) {
        out.error = QStringLiteral("join of %1 did not complete within %2 s").arg(token.room).arg(ConnectLimit.count());
        co_return out;
    } catch (const std::exception &e) {
        out.error = QStringLiteral("join of %1 failed: %2").arg(token.room, QString::fromUtf8(e.what()));
        co_return out;
    }
    if (!connectedAt) {
        out.error = QStringLiteral("join of %1 returned without the room reporting connected").arg(token.room);
        co_return out;
    }
    out.joined = true;
    out.joinMs = double(*connectedAt) / 1e6;

    QElapsedTimer leaving;
    leaving.start();
    try {
        // disconnect() takes no cancel token: a leave past the bound keeps
        // running and the room is released anyway (it leaves by itself).
        co_await withDeadline(room->disconnect(), LeaveLimit, CancelSource{}, LateWork::LeaveRunning);
    } catch (const DeadlineExceeded &) {
        out.error = QStringLiteral("leaving %1 took longer than %2 s").arg(token.room).arg(LeaveLimit.count());
    }
    out.leaveMs = double(leaving.nsecsElapsed()) / 1e6;
    co_return out;
}

// The q-quantile of sorted values, interpolated between neighbours.
double quantile(const std::vector<double> &sorted, double q)
{
    const double position = q * double(sorted.size() - 1);
    const size_t below = size_t(std::floor(position));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (position - double(below)) * (sorted[above] - sorted[below]);
}

struct Summary {
    double median = 0, min = 0, max = 0, q1 = 0, q3 = 0, mean = 0, stddev = 0;
};

Summary summarize(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    Summary out;
    for (double t : times)
        out.mean += t;
    out.mean /= double(times.size());
    double squares = 0;
    for (double t : times)
        squares += (t - out.mean) * (t - out.mean);
    out.stddev = times.size() > 1 ? std::sqrt(squares / double(times.size() - 1)) : 0;
    out.median = quantile(times, 0.5);
    out.q1 = quantile(times, 0.25);
    out.q3 = quantile(times, 0.75);
    out.min = times.front();
    out.max = times.back();
    return out;
}

// One signalling path: a test SFU serving it alone, and its joins' times.
struct PathRun {
    QString name;
    std::unique_ptr<velk::test::TestSfuProcess> sfu;
    std::vector<double> times;
};

void printSummaries(const std::vector<PathRun> &paths)
{
    std::vector<Summary> summaries;
    std::printf("\n%-22s", "");
    for (const PathRun &path : paths) {
        summaries.push_back(summarize(path.times));
        std::printf("%14s", qPrintable(QStringLiteral("/rtc%1").arg(path.name == "v1" ? "/v1" : "")));
    }
    std::printf("\n");
    const auto row = [&](const char *label, double Summary::*field) {
        std::printf("%-22s", label);
        for (const Summary &summary : summaries)
            std::printf("%11.1f ms", summary.*field);
        std::printf("\n");
    };
    std::printf("%-22s", "joins");
    for (const PathRun &path : paths)
        std::printf("%14zu", path.times.size());
    std::printf("\n");
    row("median", &Summary::median);
    row("min", &Summary::min);
    row("max", &Summary::max);
    row("lower quartile", &Summary::q1);
    row("upper quartile", &Summary::q3);
    row("mean", &Summary::mean);
    row("stddev", &Summary::stddev);
    std::printf("%-22s", qPrintable(QStringLiteral("median <= %1 ms").arg(GoalMs, 0, 'f', 0)));
    for (const Summary &summary : summaries)
        std::printf("%14s", summary.median <= GoalMs ? "met" : "NOT met");
    std::printf("\n");
}

QCoro::Task<int> run(std::vector<PathRun> *paths, std::vector<JoinToken> tokens)
{
    // The paths take turns, so that a machine getting busier weighs on both alike.
    size_t next = 0;
    const size_t rounds = tokens.size() / paths->size();
    for (size_t i = 0; i < rounds; ++i) {
        for (PathRun &path : *paths) {
            const Join join = co_await joinOnce(path.sfu->url(), tokens[next++]);
            if (!join.joined)
                co_return refuse(QStringLiteral("%1 (%2 path)").arg(join.error, path.name));
            path.times.push_back(join.joinMs);
            std::printf("join %2zu %-8s %7.1f ms  (left in %.1f ms)\n", i + 1, qPrintable(path.name), join.joinMs,
                        join.leaveMs);
            std::fflush(stdout);
            if (!join.error.isEmpty())
                co_return refuse(QStringLiteral("%1 (%2 path)").arg(join.error, path.name));
        }
    }
    printSummaries(*paths);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = velk::bench::runConfined("room_join_bench", argv); status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    // The core's per-join info lines would bury the timings; warnings stay
    // (QT_LOGGING_RULES can bring the rest back), except the expected one.
    const QString quietRules = QStringLiteral("velk.rtc*.info=false");
    QLoggingCategory::setFilterRules(quietRules);
    previousHandler = qInstallMessageHandler(&dropSignalPathFallback);
    int joins = DefaultJoins;
    if (argc > 2 || (argc == 2 && (joins = QString::fromLocal8Bit(argv[1]).toInt()) < 1))
        return refuse(QStringLiteral("usage: room_join_bench [JOINS] (default %1)").arg(DefaultJoins));

    for (const char *file : {VELK_NODE_EXECUTABLE, VELK_TEST_SFU_MAIN, VELK_JOIN_TOKENS_SCRIPT}) {
        if (!QFile::exists(QString::fromUtf8(file)))
            return refuse(QStringLiteral("test SFU missing: %1 not found").arg(QString::fromUtf8(file)));
    }

    // A load failure is also logged; here it is said once, as the refusal.
    QLoggingCategory::setFilterRules(quietRules + QStringLiteral("\nvelk.rtc.warning=false"));
    QElapsedTimer loading;
    loading.start();
    const auto loadFailure = CoreClient::instance().start(CoreLibraryPaths::defaults());
    const double loadMs = double(loading.nsecsElapsed()) / 1e6;
    QLoggingCategory::setFilterRules(quietRules);
    if (loadFailure)
        return refuse(firstLine(*loadFailure));

    std::vector<PathRun> paths;
    for (const QString &name : {QStringLiteral("v1"), QStringLiteral("classic")}) {
        auto sfu = std::make_unique<velk::test::TestSfuProcess>(name);
        if (!sfu->isRunning()) {
            const QString why = errorLine(sfu->errors());
            return refuse(QStringLiteral("the test SFU (%1 path) did not start%2")
                              .arg(name, why.isEmpty() ? QString() : ": " + why));
        }
        paths.push_back({name, std::move(sfu), {}});
    }
    auto tokens = makeTokens(joins * int(paths.size()));
    if (const auto *why = std::get_if<QString>(&tokens))
        return refuse(*why);

    std::printf("room client join time on the test SFU, /rtc/v1 alone at %s and /rtc alone at %s "
                "(client core loaded in %.1f ms, not counted)\n",
                qPrintable(paths[0].sfu->url()), qPrintable(paths[1].sfu->url()), loadMs);
    std::fflush(stdout);
    return QCoro::waitFor(run(&paths, std::get<std::vector<JoinToken>>(std::move(tokens))));
}
