// The stand-in gateway's own start-up settings, as a supervisor that starts
// it with an environment of its own relies on them.
#include "fixtures/StandInGateway.h"

#include "ProbeTestSupport.h"
#include "probes/DiagProbes.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

TEST(StandInGateway, TakesItsSettingsFromConfigAndEnvironment)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("requests.jsonl"));
    StandInGatewayOptions options;
    options.environment.insert(QStringLiteral("VELK_GATEWAY_BUILD"), QStringLiteral("1.2.42"));
    options.environment.insert(QStringLiteral("VELK_STANDIN_REQUEST_LOG"), log);
    // The store path has an _internal directory in it, which is what makes the store probe report
    // bundled data below. The route is given a status and no body.
    options.config = QJsonObject{
        {QStringLiteral("storePath"), QStringLiteral("/opt/velk-gateway/_internal/data/velk.db")},
        {QStringLiteral("routes"), QJsonObject{{QStringLiteral("GET /voice/ready"), QJsonObject{{QStringLiteral("status"), 503}}}}},
    };
    StandInGateway gateway(options);
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();

    // The three probes run one after another, and the checks on the request log below depend on
    // this order.
    const ProbeOutcome health = runProbe(DiagProbes::gatewayHealth(gateway.baseURL()));
    ASSERT_TRUE(health.result) << health.what.toStdString();
    EXPECT_EQ(health.result->detail, QStringLiteral("status=ok build=1.2.42"));

    const ProbeOutcome store = runProbe(DiagProbes::storeStatus(gateway.baseURL()));
    ASSERT_TRUE(store.result) << store.what.toStdString();
    EXPECT_EQ(store.result->detail, QStringLiteral("Gateway using bundled _internal data (not Application Support) \u2014 restart Duvo"));

    const ProbeOutcome ready = runProbe(DiagProbes::voiceReadyDetail(gateway.baseURL()));
    ASSERT_TRUE(ready.result) << ready.what.toStdString();
    EXPECT_EQ(ready.result->detail, QStringLiteral("GET /voice/ready HTTP 503"));

    // The request log holds one JSON line per request, control requests excluded.
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Each entry ends in a newline, so without trimming the split would give a fourth, empty
    // element.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    // This has to stop the test on a mismatch, since the lines are indexed next. Three lines for
    // three probes also mean one request each; the second is the store probe's POST.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value(QLatin1StringView("path")).toString(), QStringLiteral("/health"));
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value(QLatin1StringView("method")).toString(), QStringLiteral("POST"));
    EXPECT_EQ(QJsonDocument::fromJson(lines[2]).object().value(QLatin1StringView("path")).toString(), QStringLiteral("/voice/ready"));
}

TEST(StandInGateway, BusyPortAndBadSettingsEndWithAClearError)
{
    // The listener stays open for the whole test, which keeps its port taken when the first case
    // tries to bind it. Port 0 lets the system pick a free one.
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
    struct Case {
        QStringList args;
        QString expected;
    };
    // The expected texts are prefixes, because the bind message goes on with the system's own
    // reason. 70000 lies above 65535, the highest TCP port.
    const QList<Case> cases = {
        {{QStringLiteral("--port"), QString::number(busy.serverPort())},
         QStringLiteral("ERROR: bind 127.0.0.1:%1 failed: ").arg(busy.serverPort())},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, QStringLiteral("ERROR: invalid port 70000")},
        {{QStringLiteral("--config"), QStringLiteral("/nonexistent/config.json")}, QStringLiteral("ERROR: cannot read config /nonexistent/config.json")},
        {{QStringLiteral("--verbose")}, QStringLiteral("ERROR: unknown argument --verbose")},
    };
    for (const Case &c : cases) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A port setting inherited from the shell that runs the tests must not mix with the
        // arguments under test.
        environment.remove(QStringLiteral("VELK_PORT"));
        process.setProcessEnvironment(environment);
        process.start(StandInGateway::executablePath(), c.args);
        // The exit code and the error text mean something only once the process has ended. The
        // wait also fails when the program could not be started.
        ASSERT_TRUE(process.waitForFinished(10000)) << c.args.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), 1);
        const QString stderrText = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_TRUE(stderrText.startsWith(c.expected)) << stderrText.toStdString();
        // One newline means one line: no usage text and no trace may follow the error.
        EXPECT_EQ(stderrText.count(QLatin1Char('\n')), 1) << stderrText.toStdString();
    }
}

TEST(StandInGateway, RefusesMalformedRouteKeys)
{
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    // The request is written by hand to see the status and the text of the refusal. The key
    // "/health" lacks the method that a key such as "GET /health" starts with.
    HttpRequest put;
    put.method = "PUT";
    put.url = gateway.baseURL() + QStringLiteral("/__standin/routes");
    setJsonBody(put, QJsonObject{{QStringLiteral("/health"), QJsonObject{{QStringLiteral("status"), 500}}}});
    // A 400 is an ordinary reply to send(), which fails the test only when the transfer itself
    // breaks.
    const HttpReply refused = send(put);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("METHOD /path")) << refused.body.toStdString();
}

} // namespace
