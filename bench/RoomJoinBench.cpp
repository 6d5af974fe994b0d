// Join time of the room client: from the connect call until the room reports
// connected, on the test SFU over loopback, each join into a fresh room with
// a fresh identity (goal: a median of at most 0.6 s). Every join is left
// (bounded) and its room released before the next one. The client core is
// loaded once before the first join; its load time is shown but not counted.
// Not a test; run it on a quiet machine:
//
//   ./build/bench/room_join_bench [JOINS]
//
// It runs itself confined (tests/fixtures/confine.sh), where the test SFU
// and the client core meet on loopback addresses only.
//
// Prints each join's milliseconds, then the median, minimum, maximum,
// quartiles and standard deviation, and whether the goal is met.
#include "CoreClient.h"
#include "CoreRoom.h"
#include "SfuFixtures.h"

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

// The test SFU serves only the classic signalling path, so the core warns on
// every join that the newer one answered 404 before it falls back.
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

// Runs this program again inside the confinement, unless it already is.
int runConfined(char **argv)
{
    if (qEnvironmentVariable("VELK_CONFINED") == QLatin1String("1"))
        return -1;
    std::vector<char *> args{const_cast<char *>(VELK_CONFINE)};
    for (char **arg = argv; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    ::execv(VELK_CONFINE, args.data());
    std::fprintf(stderr, "room_join_bench: cannot run confined: %s: %s\n", VELK_CONFINE, std::strerror(errno));
    return 1;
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
        co_await withDeadline(room->connect(url, token.token, ConnectOptions{}, giveUp.token()),
                              ConnectLimit, giveUp);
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

void printSummary(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    double mean = 0;
    for (double t : times)
        mean += t;
    mean /= double(times.size());
    double squares = 0;
    for (double t : times)
        squares += (t - mean) * (t - mean);
    const double stddev = times.size() > 1 ? std::sqrt(squares / double(times.size() - 1)) : 0;
    const double median = quantile(times, 0.5);
    const double q1 = quantile(times, 0.25);
    const double q3 = quantile(times, 0.75);

    std::printf("joins %zu: median %.1f ms, min %.1f ms, max %.1f ms\n", times.size(), median, times.front(),
                times.back());
    std::printf("spread: quartiles %.1f .. %.1f ms (IQR %.1f ms), mean %.1f ms, stddev %.1f ms\n", q1, q3, q3 - q1,
                mean, stddev);
    std::printf("goal: median at most %.0f ms: %s\n", GoalMs, median <= GoalMs ? "met" : "NOT met");
}

QCoro::Task<int> run(QString url, std::vector<JoinToken> tokens)
{
    std::vector<double> times;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Join join = co_await joinOnce(url, tokens[i]);
        if (!join.joined)
            co_return refuse(join.error);
        times.push_back(join.joinMs);
        std::printf("join %2zu: %7.1f ms  (left in %.1f ms)\n", i + 1, join.joinMs, join.leaveMs);
        std::fflush(stdout);
        if (!join.error.isEmpty())
            co_return refuse(join.error);
    }
    printSummary(times);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = runConfined(argv); status >= 0)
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

    velk::test::TestSfuProcess sfu;
    if (!sfu.isRunning()) {
        const QString why = errorLine(sfu.errors());
        return refuse(QStringLiteral("the test SFU did not start%1").arg(why.isEmpty() ? QString() : ": " + why));
    }
    auto tokens = makeTokens(joins);
    if (const auto *why = std::get_if<QString>(&tokens))
        return refuse(*why);

    std::printf("room client join time on the test SFU at %s (client core loaded in %.1f ms, not counted)\n",
                qPrintable(sfu.url()), loadMs);
    std::fflush(stdout);
    return QCoro::waitFor(run(sfu.url(), std::get<std::vector<JoinToken>>(std::move(tokens))));
}
