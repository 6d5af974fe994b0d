#pragma once

// The room probes' test bench: the stand-in gateway (a real child process on
// an ephemeral loopback port), a factory of scripted rooms, the parking and
// the owner of unawaited work, all with the probes' time bounds shrunk ten
// times. Every probe result is checked for the tokens the test issued.

#include "rooms/DiagLiveKitClient.h"
#include "rooms/RoomParking.h"

#include "fixtures/StandInGateway.h"
#include "support/FakeRoom.h"
#include "support/ProbeTestSupport.h"
#include "support/SilentServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace velk::test {

using namespace std::chrono_literals;

inline constexpr DiagLiveKitClient::RoomProbeTimings kFastRooms{0.1};

inline bool matches(const QString &pattern, const QString &subject)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(subject).hasMatch();
}

inline QJsonObject jsonOf(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

inline QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The stand-in gateway hands out an SFU address where nothing listens.
inline StandInGatewayOptions roomGatewayOptions()
{
    StandInGatewayOptions options;
    options.config = QJsonObject{{"livekitUrl", QStringLiteral("ws://127.0.0.1:%1").arg(closedLoopbackPort())}};
    return options;
}

class RoomProbeBench : public ::testing::Test {
protected:
    RoomProbeBench() : gateway(roomGatewayOptions()) {}

    void SetUp() override { ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString(); }
    void TearDown() override { await(detached.drained()); }

    DiagLiveKitClient::RoomProbeSetup setup()
    {
        DiagLiveKitClient::RoomProbeSetup s;
        s.rooms = rooms;
        s.parking = &parking;
        s.detached = &detached;
        s.endpoints = endpoints();
        s.timings = kFastRooms;
        return s;
    }

    static Endpoints endpoints()
    {
        Endpoints e;
        e.liveAvatarApi = QUrl(QStringLiteral("https://api.liveavatar.test"));
        e.liveAvatarWeb = QUrl(QStringLiteral("https://app.liveavatar.test"));
        e.avatarSignaling = QUrl(QStringLiteral("wss://signal.avatar.test"));
        return e;
    }

    FakeRoomScript &script() { return rooms->script(); }

    // The gateway issues this token (and this url) from now on.
    void issueToken(const QString &token, const QString &url, int status = 200)
    {
        issuedTokens << token;
        ASSERT_TRUE(
            gateway.setRoute(QStringLiteral("POST /voice/tokens"),
                             QJsonObject{{"status", status}, {"json", QJsonObject{{"token", token}, {"url", url}}}}));
    }

    ProbeResult run(QCoro::Task<ProbeResult> task)
    {
        ProbeOutcome out = runProbe(std::move(task));
        EXPECT_TRUE(out.result) << "the probe threw: " << out.what.toStdString();
        const ProbeResult result = out.result.value_or(ProbeResult{});
        expectNoToken(result);
        return result;
    }

    void expectNoToken(const ProbeResult &result)
    {
        QStringList tokens = issuedTokens;
        for (const auto &record : rooms->records())
            tokens << record->token;
        for (const QString &token : tokens) {
            if (token.isEmpty())
                continue;
            EXPECT_FALSE(result.log.contains(token)) << "token in log: " << result.log.toStdString();
            EXPECT_FALSE(result.detail.contains(token)) << "token in detail: " << result.detail.toStdString();
        }
    }

    static QStringList lines(const ProbeResult &result) { return result.log.split(QLatin1Char('\n')); }

    // Every probe that reached its room ends with the queued delete and the total.
    static void expectWrapUp(const ProbeResult &result,
                             const QString &queued = QStringLiteral("DELETE /voice/rooms queued (non-blocking)"))
    {
        const QStringList l = lines(result);
        ASSERT_GE(l.size(), 2);
        EXPECT_EQ(l.at(l.size() - 2), queued);
        EXPECT_TRUE(matches(QStringLiteral("total_ms=\\d+"), l.last())) << l.last().toStdString();
    }

    // The room the probe asked the gateway for.
    QString createdRoom()
    {
        const auto creates = gateway.requests(QStringLiteral("POST"), QStringLiteral("/voice/rooms"));
        return creates.isEmpty()
            ? QString()
            : jsonOf(creates.last().value("body").toString().toUtf8()).value("room_name").toString();
    }

    QJsonObject lastBody(const QString &method, const QString &path)
    {
        const auto requests = gateway.requests(method, path);
        return requests.isEmpty() ? QJsonObject() : jsonOf(requests.last().value("body").toString().toUtf8());
    }

    int deletesOf(const QString &room)
    {
        return int(gateway.requests(QStringLiteral("DELETE"), QStringLiteral("/voice/rooms/") + room).size());
    }

    StandInGateway gateway;
    std::shared_ptr<FakeRoomFactory> rooms = std::make_shared<FakeRoomFactory>();
    RoomParking parking{kFastRooms.scaled(5s)};
    DetachedWork detached;
    QStringList issuedTokens;
};

} // namespace velk::test
