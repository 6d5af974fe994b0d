// The gateway probes against the stand-in gateway, a real child process on
// an ephemeral loopback port.
#include "probes/gateway/GatewayProbes.h"

#include "fixtures/StandInGateway.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QJsonObject reply(int status, const QString &body)
{
    return QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
}

// Does not parse or check the body: tests also pass plain words and an empty string through it.
// The literal is read as UTF-8.
QJsonObject jsonReply(int status, const char *json)
{
    return reply(status, QString::fromUtf8(json));
}

// Each test gets its own gateway process. The usual order is to set the routes, run a probe
// through one of the helpers, then read back the requests the gateway recorded. The helpers expect
// a result, so tests about timeouts, cancellation or broken transfers call runProbe() themselves
// and look at the whole outcome.
class GatewayProbes : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no probe runs against a
    // gateway that did not start, and the message carries the start error.
    void SetUp() override { ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString(); }

    // Runs the probe to its end. If it throws, the expectation fails with the error text and the
    // caller gets an empty ProbeResult, so a comparison after it fails instead of crashing.
    ProbeResult health()
    {
        ProbeOutcome out = runProbe(DiagProbes::gatewayHealth(gateway.baseURL()));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    // One call can cause two requests: the POST check and, when that is not answered with 200, the
    // GET status route.
    ProbeResult store()
    {
        ProbeOutcome out = runProbe(DiagProbes::storeStatus(gateway.baseURL()));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    // The only helper here whose probe sends a request body, an empty JSON object.
    ProbeResult keyCheck()
    {
        ProbeOutcome out = runProbe(DiagProbes::openRouterKeyViaGateway(gateway.baseURL()));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }
    ProbeResult voiceReady()
    {
        ProbeOutcome out = runProbe(DiagProbes::voiceReadyDetail(gateway.baseURL()));
        EXPECT_TRUE(out.result) << out.what.toStdString();
        return out.result.value_or(ProbeResult{});
    }

    // Constructed with the fixture, before SetUp() runs, so routes and recorded requests do not
    // carry over from one test to the next.
    StandInGateway gateway;
};

// Shown in the health detail where the reply has no build or a null one.
const QString kEmDash = QStringLiteral("\u2014");
// Joins a message to what follows it: the database path in the store detail, the list of flags in
// the voice detail.
const QString kDot = QStringLiteral(" \u00b7 ");

// ------------------------------------------------------------------ /health

TEST_F(GatewayProbes, HealthDetailFollowsTheReply)
{
    struct Case {
        int status;
        const char *body;
        ProbeResult expected;
    };
    // The status must be exactly "ok", so "OK" fails. A missing or null build shows as a dash, but
    // an empty one stays empty. A build of the wrong type or a missing status makes the reply
    // unreadable, which still passes on HTTP 200 as "unparsed". Other codes fail, 204 included.
    const QList<Case> cases = {
        {200,
         R"({"status":"ok","build":"42"})",
         {true, QStringLiteral("status=ok build=42"), QStringLiteral(R"({"status":"ok","build":"42"})")}},
        {200,
         R"({"status":"OK"})",
         {false, QStringLiteral("status=OK build=") + kEmDash, QStringLiteral(R"({"status":"OK"})")}},
        {200,
         R"({"status":"ok","build":null})",
         {true, QStringLiteral("status=ok build=") + kEmDash, QStringLiteral(R"({"status":"ok","build":null})")}},
        {200,
         R"({"status":"degraded","build":""})",
         {false, QStringLiteral("status=degraded build="), QStringLiteral(R"({"status":"degraded","build":""})")}},
        {200,
         R"({"status":"ok","build":42})",
         {true, QStringLiteral("HTTP 200 (unparsed)"), QStringLiteral(R"({"status":"ok","build":42})")}},
        {200,
         R"({"service":"duvo"})",
         {true, QStringLiteral("HTTP 200 (unparsed)"), QStringLiteral(R"({"service":"duvo"})")}},
        {200, "healthy", {true, QStringLiteral("HTTP 200 (unparsed)"), QStringLiteral("healthy")}},
        {204, "", {false, QStringLiteral("HTTP 204"), QString()}},
        {404,
         R"({"detail":"Not Found"})",
         {false, QStringLiteral("HTTP 404"), QStringLiteral(R"({"detail":"Not Found"})")}},
    };
    for (const Case &c : cases) {
        // Replaces the answer of the previous case; the gateway process stays the same for the
        // whole table.
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), jsonReply(c.status, c.body)));
        EXPECT_EQ(health(), c.expected) << c.status << ' ' << c.body;
    }
    const QList<QJsonObject> seen = gateway.requests(QStringLiteral("GET"), QStringLiteral("/health"));
    // One request for each case, so the probe does not retry, not even after the 404. The ASSERT
    // also guards first() on the next line.
    ASSERT_EQ(seen.size(), cases.size());
    EXPECT_EQ(seen.first().value(QLatin1StringView("bodySize")).toInt(), 0);
}

TEST_F(GatewayProbes, HealthLogKeepsTheFirst500BytesButDecodesTheWholeBody)
{
    // A 503 with a long body: the log is its start.
    const QString longBody = QStringLiteral("e").repeated(2000);
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), reply(503, longBody)));
    // The cut applies to the log alone. The detail is built from the status, because a 503 is not
    // decoded.
    EXPECT_EQ(health(), (ProbeResult{false, QStringLiteral("HTTP 503"), longBody.left(500)}));

    // A 2,000-byte healthy reply whose build sits at its end: still decoded.
    QString padded = QStringLiteral(R"({"status":"ok","pad":")");
    // Fills up to exactly 2,000 characters: 22 stand before the padding and 15 after it, which
    // leaves 1,963 letters. Both pieces are measured rather than typed in, so changing either
    // keeps the total.
    padded += QString(2000 - padded.size() - QStringLiteral(R"(","build":"77"})").size(), QLatin1Char('p'));
    padded += QStringLiteral(R"(","build":"77"})");
    // Checks the arithmetic above. The build must lie well beyond byte 500, or the test would not
    // show that the whole body is decoded.
    ASSERT_EQ(padded.toUtf8().size(), 2000);
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), reply(200, padded)));
    EXPECT_EQ(health(), (ProbeResult{true, QStringLiteral("status=ok build=77"), padded.left(500)}));

    // Byte 500 inside a two-byte character: the log is empty, the detail stays.
    const QString split = QString(499, QLatin1Char('a')) + QStringLiteral("\u00e9 tail");
    // The 499 letters fill bytes 1 to 499 and the two-byte character takes bytes 500 and 501, so
    // the cut leaves half of it. The log then becomes empty altogether instead of ending in a
    // replacement character.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), reply(503, split)));
    EXPECT_EQ(health(), (ProbeResult{false, QStringLiteral("HTTP 503"), QString()}));

    // The same character ending exactly at byte 500 is kept.
    const QString whole = QString(498, QLatin1Char('a')) + QStringLiteral("\u00e9 tail");
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), reply(503, whole)));
    // With 498 letters the character takes bytes 499 and 500 and fits. Those 500 bytes are 499
    // characters, hence left(499).
    EXPECT_EQ(health().log, whole.left(499));
}

TEST_F(GatewayProbes, HealthOfTheStandInDefaultsIsOk)
{
    // The stand-in's own /health, as a supervisor-started instance answers it.
    const ProbeResult result = health();
    EXPECT_TRUE(result.ok);
    // No route is set here, so this is the gateway's built-in answer, which carries no build and
    // therefore shows the dash.
    EXPECT_EQ(result.detail, QStringLiteral("status=ok build=") + kEmDash);
}

// ------------------------------------------------------------- transfer faults

TEST(GatewayProbesTransfer, NothingListeningThrowsPromptly)
{
    // The port number goes into the expected error text below, so the message must name the
    // address that was really tried.
    const quint16 port = closedLoopbackPort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    QElapsedTimer clock;
    clock.start();
    QList<ProbeOutcome> outcomes;
    // All four probes are run against the same closed port, so they must agree on the error kind
    // and the wording.
    outcomes << runProbe(DiagProbes::gatewayHealth(base)) << runProbe(DiagProbes::storeStatus(base))
             << runProbe(DiagProbes::openRouterKeyViaGateway(base)) << runProbe(DiagProbes::voiceReadyDetail(base));
    for (const ProbeOutcome &out : outcomes) {
        // A connection that fails is an exception, not a ProbeResult with ok set to false. Callers
        // of these probes have to handle both.
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.httpError, HttpError::Kind::Transport);
        EXPECT_EQ(out.what, QStringLiteral("Connection refused (127.0.0.1:%1)").arg(port));
    }
    // The limit covers the four probes together and is shorter than the 5-second health timeout,
    // so a probe that waited its time out instead of reporting the refusal would break it.
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(GatewayProbes, SilentGatewayRunsIntoTheProbesOwnTimeout)
{
    // With "hang" the gateway takes the request and does not answer, so only the probe's own
    // timeout can end the wait.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("hang"), true}}));
    QElapsedTimer clock;
    clock.start();
    ProbeOutcome out = runProbe(DiagProbes::gatewayHealth(gateway.baseURL()));
    // Taken before the checks, so that the wait for the gateway's record further down does not
    // count towards the probe's time.
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(out.httpError, HttpError::Kind::TimedOut);
    EXPECT_EQ(out.what, QStringLiteral("The request timed out."));
    // The timeout is 5 seconds. The lower bound allows 100 ms of timer slack, and the upper bound
    // leaves room for a slow machine.
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 8000);
    // The request was dropped, not left open.
    EXPECT_TRUE(spinUntil(
        [&] {
            // The gateway runs in another process and notes the closed connection some time after
            // the probe has returned, so the record is polled. The empty check must come before
            // last(), which needs at least one element.
            const auto seen = gateway.requests(QStringLiteral("GET"), QStringLiteral("/health"));
            return !seen.isEmpty()
                && seen.last().value(QLatin1StringView("outcome")).toString() == QLatin1String("client-closed");
        },
        5s));
}

TEST_F(GatewayProbes, SlowButTimelyGatewayIsWaitedFor)
{
    // An answer after 1.5 seconds must still be accepted. Only "ready" is set, so the probe
    // reports a failure because of the other four flags.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/ready"),
                                 QJsonObject{{QStringLiteral("delayMs"), 1500},
                                             {QStringLiteral("json"), QJsonObject{{QStringLiteral("ready"), true}}}}));
    const ProbeResult result = voiceReady();
    EXPECT_FALSE(result.ok);
    // The log is the real evidence: the delayed body arrived and was read.
    EXPECT_EQ(result.log, QStringLiteral(R"({"ready":true})"));
}

TEST_F(GatewayProbes, CancellationAbortsTheRequest)
{
    // The hanging route keeps the first request open, so the cancellation at 200 ms strikes while
    // the probe is waiting for a reply.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /v1/store/check"), QJsonObject{{QStringLiteral("hang"), true}}));
    CancelSource source;
    // Fires from the event loop that runs while the probe is being waited for. The source is
    // declared before the timer and lives until the test ends, so capturing it by reference holds.
    QTimer::singleShot(200ms, [&] { source.cancel(); });
    QElapsedTimer clock;
    clock.start();
    ProbeOutcome out = runProbe(DiagProbes::storeStatus(gateway.baseURL(), source.token()));
    // Cancellation has its own outcome, apart from a result and from an HTTP error.
    EXPECT_TRUE(out.cancelled);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(spinUntil(
        [&] {
            const auto seen = gateway.requests(QStringLiteral("POST"), QStringLiteral("/v1/store/check"));
            // Exactly one POST, and the gateway saw the client close it, so the connection was
            // dropped and not just abandoned by the caller.
            return seen.size() == 1
                && seen.first().value(QLatin1StringView("outcome")).toString() == QLatin1String("client-closed");
        },
        5s));
    // No fallback request after a cancelled first one.
    EXPECT_TRUE(gateway.requests(QStringLiteral("GET"), QStringLiteral("/v1/store/status")).isEmpty());
}

// Peak resident memory of this process, in bytes, since the last reset.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    // On a system without this file the function returns -1, which the caller recognises by
    // testing for a value above zero.
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The file is read in one go because files under /proc report a size of 0, which makes reading
    // until atEnd() unreliable.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel gives the value in kB. For "VmHWM:   5120 kB", mid(6) drops the label,
        // trimmed() the padding, and the first field 5120 times 1024 gives 5,242,880 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Writing 5 to clear_refs makes Linux set the peak back to the current resident size. Where the
// file cannot be opened for writing the function returns false, and the test leaves the memory
// check out.
bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

TEST_F(GatewayProbes, HugeBodyFailsClearlyWithoutBeingHeld)
{
    // Far more than the loopback socket buffers and the 8 MiB cap can hold
    // together, so a client that lets go always leaves part of it unsent.
    constexpr qint64 kHuge = 64 * 1024 * 1024;
    // What the client may hold while it refuses the body: the body up to the
    // cap, and what the engine has in flight for the reply, well within its
    // read bound twice.
    constexpr qint64 kHeldLimit = kMaxReplyBodyBytes
        + 2 * 2 * kReplyReadBufferBytes
        // glibc keeps freed blocks resident (the body's smaller earlier rooms):
        // at most 2.0 MB of it was seen.
        + 2 * 1024 * 1024;
    struct Case {
        const char *route;
        // Holds a function and not a ready task, because each route is probed twice and each run
        // needs a fresh task.
        std::function<QCoro::Task<ProbeResult>()> probe;
    };
    const QString base = gateway.baseURL();
    const QList<Case> cases = {
        {"GET /health", [&] { return DiagProbes::gatewayHealth(base); }},
        // A request with a body starts on the next event-loop turn.
        {"POST /v1/settings/openrouter-key/check", [&] { return DiagProbes::openRouterKeyViaGateway(base); }},
    };
    for (const Case &c : cases) {
        const QString route = QString::fromLatin1(c.route);
        // A chunked reply does not state its length up front, so the cap must also hold while the
        // body is being read. Both forms must end in the same error.
        for (const bool chunked : {false, true}) {
            ASSERT_TRUE(gateway.setRoute(route,
                                         QJsonObject{{QStringLiteral("bodyBytes"), kHuge},
                                                     {QStringLiteral("chunked"), chunked}}));
            // The reset must come before the first reading. The recorded peak only rises, so
            // without it the peak of an earlier pass could hide the growth of this one.
            const bool canMeasure = resetPeakResident();
            const qint64 before = peakResidentBytes();
            ProbeOutcome out = runProbe(c.probe());
            const qint64 growth = peakResidentBytes() - before;
            // Exceeding the cap is a separate error kind, neither a transport failure nor a
            // timeout.
            EXPECT_EQ(out.httpError, HttpError::Kind::TooLarge) << c.route << " chunked=" << chunked;
            EXPECT_EQ(out.what, QStringLiteral("Reply body larger than 8 MiB"));
            // The sanitizer build keeps freed memory in quarantine: footprint
            // is judged by the normal build only.
            if (canMeasure && before > 0 && !kSanitizedBuild) {
                // With the 8 MiB cap the limit comes to 10 MiB plus four read buffers, against a
                // body of 64 MiB.
                EXPECT_LT(growth, kHeldLimit) << c.route << " chunked=" << chunked << " peak grew by " << growth;
            }
            // The gateway could not deliver the whole body: the client let go.
            const QString method = route.section(QLatin1Char(' '), 0, 0);
            // Takes everything after the first space, so "GET /health" splits into "GET" and
            // "/health", the two filters requests() expects.
            const QString path = route.section(QLatin1Char(' '), 1);
            EXPECT_TRUE(spinUntil(
                [&] {
                    // Each route is used in two passes, so the newest record is the one to judge.
                    // An older one may already say "client-closed".
                    const auto seen = gateway.requests(method, path);
                    return !seen.isEmpty()
                        && seen.last().value(QLatin1StringView("outcome")).toString() == QLatin1String("client-closed");
                },
                10s))
                << c.route << " chunked=" << chunked;
            // Fetched again because the list inside the lambda is gone. The ASSERT on the next
            // line guards last().
            const auto seen = gateway.requests(method, path);
            ASSERT_FALSE(seen.isEmpty());
            EXPECT_LT(seen.last().value(QLatin1StringView("bytesSent")).toDouble(), double(kHuge))
                << c.route << " chunked=" << chunked;
        }
    }
}

TEST_F(GatewayProbes, ReplyThatIsNotHttpIsATransferFailure)
{
    // The raw text is sent in place of an HTTP reply, so there is no status line to read.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /health"),
                                 QJsonObject{{QStringLiteral("raw"), QStringLiteral("SSH-2.0-OpenSSH\r\n")}}));
    ProbeOutcome out = runProbe(DiagProbes::gatewayHealth(gateway.baseURL()));
    EXPECT_FALSE(out.result);
    // Counts as a transport failure, the same kind as a refused connection. The message only has
    // to be non-empty, which leaves its wording open.
    EXPECT_EQ(out.httpError, HttpError::Kind::Transport);
    EXPECT_FALSE(out.what.isEmpty());
}

// --------------------------------------------------------- OpenRouter key check

TEST_F(GatewayProbes, KeyCheckSendsAnEmptyJsonObject)
{
    // Both fields are present and of the right type, so the detail is the message while the log
    // keeps the whole body.
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /v1/settings/openrouter-key/check"),
                                 jsonReply(200, R"({"ready":true,"message":"Key valid"})")));
    EXPECT_EQ(keyCheck(),
              (ProbeResult{true, QStringLiteral("Key valid"),
                           QStringLiteral(R"({"ready":true,"message":"Key valid"})")}));
    const auto seen = gateway.requests(QStringLiteral("POST"), QStringLiteral("/v1/settings/openrouter-key/check"));
    ASSERT_EQ(seen.size(), 1);
    // The body is exactly two bytes, announced as JSON. The store check, by contrast, sends its
    // POST without body and without content type.
    EXPECT_EQ(seen.first().value(QLatin1StringView("body")).toString(), QStringLiteral("{}"));
    EXPECT_EQ(seen.first().value(QLatin1StringView("bodySize")).toInt(), 2);
    EXPECT_EQ(
        seen.first().value(QLatin1StringView("headers")).toObject().value(QLatin1StringView("content-type")).toString(),
        QStringLiteral("application/json"));
}

TEST_F(GatewayProbes, KeyCheckReadsReadyAndMessage)
{
    // 22 characters before the padding, 600 letters and 2 closing characters make 624. With no
    // message in it, the detail falls back to the body, cut at 500 like the log.
    const QString big = QStringLiteral(R"({"ready":true,"note":")") + QString(600, QLatin1Char('n'))
        + QStringLiteral(R"("})");
    struct Case {
        int status;
        QString body;
        ProbeResult expected;
    };
    // Only the boolean true counts as ready; the string "true" does not. A message is used when it
    // is a string, even an empty one, and otherwise the body serves as the detail. A status other
    // than 200, or a body that is not an object, gives the "HTTP" detail whatever the body says.
    const QList<Case> cases = {
        {200,
         QStringLiteral(R"({"ready":true})"),
         {true, QStringLiteral(R"({"ready":true})"), QStringLiteral(R"({"ready":true})")}},
        {200, big, {true, big.left(500), big.left(500)}},
        {200,
         QStringLiteral(R"({"ready":"true","message":"Stored key rejected"})"),
         {false, QStringLiteral("Stored key rejected"),
          QStringLiteral(R"({"ready":"true","message":"Stored key rejected"})")}},
        {200,
         QStringLiteral(R"({"ready":"true"})"),
         {false, QStringLiteral(R"({"ready":"true"})"), QStringLiteral(R"({"ready":"true"})")}},
        {200,
         QStringLiteral(R"({"ready":false,"message":7})"),
         {false, QStringLiteral(R"({"ready":false,"message":7})"), QStringLiteral(R"({"ready":false,"message":7})")}},
        {200,
         QStringLiteral(R"({"ready":false,"message":""})"),
         {false, QString(), QStringLiteral(R"({"ready":false,"message":""})")}},
        {401,
         QStringLiteral(R"({"ready":true})"),
         {false, QStringLiteral("Gateway OR check HTTP 401"), QStringLiteral(R"({"ready":true})")}},
        {200, QStringLiteral("[true]"), {false, QStringLiteral("Gateway OR check HTTP 200"), QStringLiteral("[true]")}},
        {200,
         QStringLiteral("not json"),
         {false, QStringLiteral("Gateway OR check HTTP 200"), QStringLiteral("not json")}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(
            gateway.setRoute(QStringLiteral("POST /v1/settings/openrouter-key/check"), reply(c.status, c.body)));
        // Prints the status and the body because several rows differ in one field only.
        EXPECT_EQ(keyCheck(), c.expected) << c.status << ' ' << c.body.toStdString();
    }
}

// ------------------------------------------------------------------ store

TEST_F(GatewayProbes, StoreCheckAnsweredDirectlyNeedsNoFallback)
{
    // The engine field is accepted but does not show in the detail, which is made of the default
    // message and the path.
    ASSERT_TRUE(
        gateway.setRoute(QStringLiteral("POST /v1/store/check"),
                         jsonReply(200, R"({"ready":true,"engine":"sqlite","path":"/home/u/.local/share/VELK/db"})")));
    EXPECT_EQ(store(),
              (ProbeResult{true,
                           QStringLiteral("Database ready") + kDot + QStringLiteral("/home/u/.local/share/VELK/db"),
                           QStringLiteral(
                               R"({"ready":true,"engine":"sqlite","path":"/home/u/.local/share/VELK/db"})")}));
    const auto seen = gateway.requests();
    // requests() without filters returns the full record, so a size of 1 proves that no GET
    // followed.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.first().value(QLatin1StringView("method")).toString(), QStringLiteral("POST"));
    EXPECT_EQ(seen.first().value(QLatin1StringView("bodySize")).toInt(), 0);
    // Without a body there is nothing to describe, so the header must be absent rather than empty.
    EXPECT_FALSE(
        seen.first().value(QLatin1StringView("headers")).toObject().contains(QLatin1StringView("content-type")));
}

TEST_F(GatewayProbes, StoreFallsBackToTheStatusRouteWithCheckTrue)
{
    const char *fallback = R"({"ready":true,"path":"/Users/u/Library/Application Support/x/db"})";
    // Sets both routes in one call. The 404 on the first is what sends the probe on to the second.
    ASSERT_TRUE(gateway.setRoutes(QJsonObject{
        {QStringLiteral("POST /v1/store/check"), jsonReply(404, R"({"detail":"Not Found"})")},
        {QStringLiteral("GET /v1/store/status"), jsonReply(200, fallback)},
    }));
    // A path under Application Support is not taken for bundled data, and its space reaches the
    // detail unchanged. The log is the second reply only.
    EXPECT_EQ(store(),
              (ProbeResult{true,
                           QStringLiteral("Database ready") + kDot
                               + QStringLiteral("/Users/u/Library/Application Support/x/db"),
                           QString::fromUtf8(fallback)}));
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].value(QLatin1StringView("method")).toString(), QStringLiteral("POST"));
    EXPECT_EQ(seen[0].value(QLatin1StringView("path")).toString(), QStringLiteral("/v1/store/check"));
    EXPECT_EQ(seen[1].value(QLatin1StringView("method")).toString(), QStringLiteral("GET"));
    // The recorded target includes the query string, whereas the path on the POST record above has
    // none. Without check=true this comparison fails.
    EXPECT_EQ(seen[1].value(QLatin1StringView("target")).toString(), QStringLiteral("/v1/store/status?check=true"));
}

TEST_F(GatewayProbes, StoreRepliesAreJudgedStrictly)
{
    // This text replaces the reply's own message and path as soon as the path looks bundled, and
    // the probe then fails even if the reply says ready.
    const QString restart = QStringLiteral(
        "Gateway using bundled _internal data (not Application Support) \u2014 restart Duvo");
    struct Case {
        const char *body;
        bool ok;
        QString detail;
    };
    // "ready" is required and must be a boolean. Null fields count as absent, but a path or engine
    // of another type makes the reply unreadable. An empty message is shown as it is, while an
    // absent one gives the default text. The path is appended only when it is not empty.
    const QList<Case> cases = {
        {R"({"ready":true,"path":"/Applications/Dist/Velk.app/Contents/Resources/db"})", false, restart},
        {R"({"ready":false,"message":"locked","path":"/opt/velk-gateway/_internal/data/velk.db"})", false, restart},
        {R"({"ready":false})", false, QStringLiteral("Database not ready")},
        {R"({"ready":true,"message":""})", true, QString()},
        {R"({"ready":false,"message":"migrating","path":"/srv/db"})", false,
         QStringLiteral("migrating") + kDot + QStringLiteral("/srv/db")},
        {R"({"ready":true,"path":""})", true, QStringLiteral("Database ready")},
        {R"({"ready":true,"message":null,"path":null,"engine":null})", true, QStringLiteral("Database ready")},
        {R"({"ready":"yes"})", false, QStringLiteral("Could not decode store status")},
        {R"({"engine":"sqlite"})", false, QStringLiteral("Could not decode store status")},
        {R"({"ready":true,"path":7})", false, QStringLiteral("Could not decode store status")},
        {R"({"ready":true,"engine":false})", false, QStringLiteral("Could not decode store status")},
        {R"([{"ready":true}])", false, QStringLiteral("Could not decode store status")},
        {"ready", false, QStringLiteral("Could not decode store status")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("POST /v1/store/check"), jsonReply(200, c.body)));
        // The log equals the body of the POST reply in all rows, so a 200 that cannot be decoded
        // is judged as it stands and does not lead to the second route.
        EXPECT_EQ(store(), (ProbeResult{c.ok, c.detail, QString::fromUtf8(c.body)})) << c.body;
    }
}

TEST_F(GatewayProbes, StoreFailureOfBothRoutesShowsTheSecondReply)
{
    // The second body has 900 characters and the log below keeps 800 of them, a longer limit than
    // the 500 of the health log.
    ASSERT_TRUE(gateway.setRoutes(QJsonObject{
        {QStringLiteral("POST /v1/store/check"), reply(500, QStringLiteral("first failure"))},
        {QStringLiteral("GET /v1/store/status"), reply(500, QString(900, QLatin1Char('s')))},
    }));
    EXPECT_EQ(store(), (ProbeResult{false, QStringLiteral("HTTP 500"), QString(800, QLatin1Char('s'))}));

    // A first reply that is not 200, whatever it holds, is dropped entirely.
    ASSERT_TRUE(gateway.setRoutes(QJsonObject{
        {QStringLiteral("POST /v1/store/check"), jsonReply(201, R"({"ready":true,"path":"/first"})")},
        {QStringLiteral("GET /v1/store/status"), jsonReply(200, R"({"ready":false,"message":"second"})")},
    }));
    // The first reply said ready with a path, yet neither shows up: the second reply alone decides
    // the result.
    EXPECT_EQ(store(),
              (ProbeResult{false, QStringLiteral("second"), QStringLiteral(R"({"ready":false,"message":"second"})")}));
}

TEST(GatewayProbesStatic, StorePathLooksBundled)
{
    // Letter case does not matter. At the end of a path, "/dist/velk.app" without a following
    // slash is not taken as bundled, but "/opt/velk-gateway/_internal" is. The normal data
    // directories and an empty path must give false, or the store probe would report a working
    // database as a failure.
    const QList<std::pair<const char *, bool>> cases = {
        {"/Applications/Dist/Velk.app/Contents/Resources/data/db", true},
        {"/x/DIST/VELK.APP/y", true},
        {"/x/dist/velk.app", false},
        {"/opt/gw/_internal/data/velk.db", true},
        {"/opt/gw/_Internal/Data/", true},
        {"/opt/velk-gateway/_internal", true},
        {"C:/VELK-Gateway/_internal/x", true},
        {"/home/u/.local/share/VELK/velk.db", false},
        {"/Users/u/Library/Application Support/VELK/db", false},
        {"", false},
    };
    for (const auto &[path, bundled] : cases)
        EXPECT_EQ(DiagProbes::storeDataPathLooksBundled(QString::fromUtf8(path)), bundled) << path;
}

// ------------------------------------------------------------------ /voice/ready

TEST_F(GatewayProbes, VoiceReadyRequiresFiveFlags)
{
    struct Case {
        const char *body;
        bool ok;
        QString detail;
    };
    // Each flag is read from its snake_case name first. If that value is no boolean, the camelCase
    // name is tried, so "no" with agentReady true passes, but a real false is kept whatever the
    // other name says. The number 1 and the key "Ready" do not count. The reply's detail is shown
    // only on failure, and only when it is a non-empty string.
    const QList<Case> cases = {
        {R"({"ready":true,"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":true,"gateway":false,"livekit_url":7})",
         true, QStringLiteral("All /voice/ready flags true")},
        {R"({"ready":true,"livekitConfigured":true,"livekitReachable":true,"openaiConfigured":true,"agentReady":true,"detail":"ignored"})",
         true, QStringLiteral("All /voice/ready flags true")},
        {R"({"ready":true,"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":false,"detail":"agent offline"})",
         false,
         QStringLiteral(
             "agent offline \u00b7 ready=true livekit_configured=true livekit_reachable=true openai_configured=true agent_ready=false")},
        {R"({"ready":true,"livekit_configured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":"no","agentReady":true})",
         true, QStringLiteral("All /voice/ready flags true")},
        {R"({"ready":true,"livekit_configured":false,"livekitConfigured":true,"livekit_reachable":true,"openai_configured":true,"agent_ready":true,"detail":7})",
         false,
         QStringLiteral(
             "ready=true livekit_configured=false livekit_reachable=true openai_configured=true agent_ready=true")},
        {R"({"Ready":true,"livekit_configured":1,"livekit_reachable":true,"openai_configured":true,"agent_ready":true,"detail":""})",
         false,
         QStringLiteral(
             "ready=false livekit_configured=false livekit_reachable=true openai_configured=true agent_ready=true")},
        {R"({})", false,
         QStringLiteral(
             "ready=false livekit_configured=false livekit_reachable=false openai_configured=false agent_ready=false")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/ready"), jsonReply(200, c.body)));
        // A failed probe lists all five flags in a fixed order, false ones and absent ones alike,
        // so the exact string can be compared.
        EXPECT_EQ(voiceReady(), (ProbeResult{c.ok, c.detail, QString::fromUtf8(c.body)})) << c.body;
    }
}

TEST_F(GatewayProbes, VoiceReadyUnreadableRepliesNameTheStatus)
{
    struct Case {
        int status;
        QString body;
        QString detail;
    };
    // About 3,000 characters, beyond the 500 and 800 at which the other logs are cut. It is a
    // valid object, so its detail is the flag list and not the status.
    const QString longObject = QStringLiteral(R"({"ready":true,"pad":")") + QString(3000, QLatin1Char('p'))
        + QStringLiteral(R"("})");
    // The first row would decode, but its status of 503 decides before the body is looked at. The
    // next two have status 200 and a body that is no object.
    const QList<Case> cases = {
        {503, QStringLiteral(R"({"ready":true})"), QStringLiteral("GET /voice/ready HTTP 503")},
        {200, QStringLiteral("starting"), QStringLiteral("GET /voice/ready HTTP 200")},
        {200, QStringLiteral("[]"), QStringLiteral("GET /voice/ready HTTP 200")},
        {200, longObject,
         QStringLiteral(
             "ready=true livekit_configured=false livekit_reachable=false openai_configured=false agent_ready=false")},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /voice/ready"), reply(c.status, c.body)));
        // The whole body is the log, however long.
        EXPECT_EQ(voiceReady(), (ProbeResult{false, c.detail, c.body}))
            << c.status << ' ' << c.body.left(40).toStdString();
    }
}

// ------------------------------------------------------------------ the stand-in

TEST_F(GatewayProbes, StandInAnswersTheGatewayRoutes)
{
    // Rooms are kept: create, list, delete.
    HttpRequest create;
    create.method = "POST";
    create.url = gateway.baseURL() + QStringLiteral("/voice/rooms");
    // The same object is rebuilt further down and compared with the recorded body, so the two must
    // be changed together.
    setJsonBody(create,
                QJsonObject{{QStringLiteral("room_name"), QStringLiteral("diags-1A2B3C4D")},
                            {QStringLiteral("max_participants"), 2}});
    const HttpReply created = send((create));
    EXPECT_EQ(created.status, 200);
    const QJsonObject room = QJsonDocument::fromJson(created.body).object();
    EXPECT_EQ(room.value(QLatin1StringView("room_name")).toString(), QStringLiteral("diags-1A2B3C4D"));
    EXPECT_TRUE(room.value(QLatin1StringView("room_sid")).toString().startsWith(QLatin1String("RM_")));

    HttpRequest list;
    list.url = gateway.baseURL() + QStringLiteral("/voice/rooms");
    const QJsonArray rooms =
        QJsonDocument::fromJson(send((list)).body).object().value(QLatin1StringView("rooms")).toArray();
    // The list holds exactly the room just created, which shows that the gateway keeps state
    // between requests. The ASSERT guards first().
    ASSERT_EQ(rooms.size(), 1);
    EXPECT_EQ(rooms.first().toObject().value(QLatin1StringView("name")).toString(), QStringLiteral("diags-1A2B3C4D"));

    HttpRequest token;
    token.method = "POST";
    token.url = gateway.baseURL() + QStringLiteral("/voice/tokens");
    // The token is asked for while the room still exists, before the DELETE below.
    setJsonBody(token,
                QJsonObject{{QStringLiteral("room_name"), QStringLiteral("diags-1A2B3C4D")},
                            {QStringLiteral("participant_identity"), QStringLiteral("diag-client-1")},
                            {QStringLiteral("participant_name"), QStringLiteral("Diags")},
                            {QStringLiteral("ttl_minutes"), 5}});
    const QJsonObject issued = QJsonDocument::fromJson(send((token)).body).object();
    EXPECT_FALSE(issued.value(QLatin1StringView("token")).toString().isEmpty());
    EXPECT_EQ(issued.value(QLatin1StringView("url")).toString(), QStringLiteral("ws://127.0.0.1:7880"));

    HttpRequest remove;
    remove.method = "DELETE";
    remove.url = gateway.baseURL() + QStringLiteral("/voice/rooms/diags-1A2B3C4D");
    // The same request is sent twice. The first removes the room and the second finds nothing,
    // which proves that the deletion took effect.
    EXPECT_EQ(send((remove)).status, 200);
    EXPECT_EQ(send((remove)).status, 404);

    // The route probes exist; an unknown route does not; a wrong method is 405.
    for (const char *path : {"/v1/mcp/check", "/v1/mcp/tools", "/v1/web/search", "/v1/sentiment", "/v1/translate",
                             "/v1/models/rankings/weekly", "/v1/store/stats"}) {
        // No method is set, so the request goes out as a GET, as the room list did above.
        HttpRequest get;
        get.url = gateway.baseURL() + QString::fromLatin1(path);
        EXPECT_EQ(send((get)).status, 200) << path;
    }
    HttpRequest unknown;
    unknown.url = gateway.baseURL() + QStringLiteral("/v1/nothing");
    EXPECT_EQ(send((unknown)).status, 404);
    HttpRequest wrongMethod;
    wrongMethod.url = gateway.baseURL() + QStringLiteral("/voice/tokens");
    // The same path accepted a POST earlier, so the method alone is at fault, and the answer must
    // differ from the 404 of an unknown route.
    EXPECT_EQ(send((wrongMethod)).status, 405);

    // Every request was recorded, in order, with its body.
    const auto seen = gateway.requests();
    // Create, list, token, two deletes, seven probe routes, the unknown route and the wrong method
    // make 14. Adding a path to the loop changes this number.
    ASSERT_EQ(seen.size(), 14);
    EXPECT_EQ(seen.first().value(QLatin1StringView("body")).toString(),
              QString::fromUtf8(
                  QJsonDocument(QJsonObject{{QStringLiteral("room_name"), QStringLiteral("diags-1A2B3C4D")},
                                            {QStringLiteral("max_participants"), 2}})
                      .toJson(QJsonDocument::Compact)));
    // Index 3 is the first DELETE, after create, list and token. A request inserted before it
    // would shift the index.
    EXPECT_EQ(seen.at(3).value(QLatin1StringView("path")).toString(), QStringLiteral("/voice/rooms/diags-1A2B3C4D"));
    // Clearing empties the record only after the checks above have read it, and the next line
    // shows that nothing is left.
    ASSERT_TRUE(gateway.clearRequests());
    EXPECT_TRUE(gateway.requests().isEmpty());
}

TEST_F(GatewayProbes, StandInRefusesMalformedBehaviours)
{
    // A typo in a test's behaviour is an error at once, not a silent default.
    HttpRequest put;
    // Sent by hand and not through setRoute(), because the test needs the status and text of the
    // refusal.
    put.method = "PUT";
    put.url = gateway.baseURL() + QStringLiteral("/__standin/routes");
    setJsonBody(put, QJsonObject{{QStringLiteral("GET /health"), QJsonObject{{QStringLiteral("stauts"), 500}}}});
    const HttpReply refused = send((put));
    EXPECT_EQ(refused.status, 400);
    // The refusal must name the unknown key, so that whoever mistyped it can find it.
    EXPECT_TRUE(QString::fromUtf8(refused.body).contains(QLatin1String("stauts")));
    // The refused request left the routes as they were: /health still gives its built-in answer
    // and not a 500.
    EXPECT_TRUE(health().ok);

    // Prefix routes and their precedence.
    ASSERT_TRUE(gateway.setRoutes(QJsonObject{{QStringLiteral("* /voice/*"), reply(503, QStringLiteral("down"))},
                                              {QStringLiteral("GET /voice/ready"), reply(200, QStringLiteral("{}"))}}));
    // Both routes match GET /voice/ready, and the exact one wins over the prefix with the
    // wildcard, so the body is "{}" and not "down".
    EXPECT_EQ(voiceReady().log, QStringLiteral("{}"));
    HttpRequest rooms;
    rooms.url = gateway.baseURL() + QStringLiteral("/voice/rooms");
    // No exact route exists for this path, so the wildcard applies. Its star in the method
    // position covers GET.
    EXPECT_EQ(send((rooms)).status, 503);
    ASSERT_TRUE(gateway.clearRoutes());
    // The same request now gets the built-in answer, so clearing the routes restores the defaults
    // without restarting the gateway.
    EXPECT_EQ(send((rooms)).status, 200);
}

} // namespace
