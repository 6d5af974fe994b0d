// The HTTP helper's pieces that the probes build on: JSON bodies and
// request log lines, checked against the stand-in gateway where a peer
// must see them.
#include "common/Http.h"

#include "fixtures/StandInGateway.h"
#include "support/ProbeTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

// Checks the request as setJsonBody leaves it, then sends the same request so that what a peer
// receives is compared too.
TEST(HttpConventions, JsonBodyIsCompactWithOneContentTypeHeader)
{
    HttpRequest empty;
    setJsonBody(empty, QJsonObject());
    EXPECT_EQ(empty.body, QByteArray("{}"));
    // Fatal on purpose: first() on an empty list is not allowed, so the size has to hold before
    // the next check.
    ASSERT_EQ(empty.headers.size(), 1);
    EXPECT_EQ(empty.headers.first(), (std::pair<QByteArray, QByteArray>("Content-Type", "application/json")));

    HttpRequest room;
    // The name is in lower case and the value differs, so a match by exact case would leave two
    // content types, and three headers in all.
    room.headers.append(std::pair<QByteArray, QByteArray>("content-type", "text/plain"));
    room.headers.append(std::pair<QByteArray, QByteArray>("Authorization", "Bearer x"));
    setJsonBody(room,
                QJsonObject{{QStringLiteral("room_name"), QStringLiteral("diags-1")},
                            {QStringLiteral("max_participants"), 2}});
    // QJsonObject keeps its keys sorted, so max_participants comes first although room_name was
    // given first.
    EXPECT_EQ(room.body, QByteArray(R"({"max_participants":2,"room_name":"diags-1"})"));
    ASSERT_EQ(room.headers.size(), 2);
    EXPECT_EQ(room.headers.at(0).second, QByteArray("application/json"));
    EXPECT_EQ(room.headers.at(1).first, QByteArray("Authorization"));

    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    room.method = "POST";
    room.url = gateway.baseURL() + QStringLiteral("/voice/rooms");
    EXPECT_EQ(send(room).status, 200);
    const auto seen = gateway.requests(QStringLiteral("POST"), QStringLiteral("/voice/rooms"));
    ASSERT_EQ(seen.size(), 1);
    // Looked up in lower case, as the gateway's record of the request holds header names.
    EXPECT_EQ(
        seen.first().value(QLatin1StringView("headers")).toObject().value(QLatin1StringView("content-type")).toString(),
        QStringLiteral("application/json"));
    EXPECT_EQ(seen.first().value(QLatin1StringView("body")).toString(), QString::fromUtf8(room.body));
}

TEST(HttpConventions, RequestLogLine)
{
    // The line ends right after the status, with no space or newline, so a caller can append
    // details such as the room.
    EXPECT_EQ(requestLogLine("POST", QStringLiteral("/voice/rooms"), 200) + QStringLiteral(" room=diags-1A2B3C4D"),
              QStringLiteral("POST /voice/rooms \u2192 200 room=diags-1A2B3C4D"));
    // A status of 0 is written out like any other number, not left off.
    EXPECT_EQ(requestLogLine("DELETE", QStringLiteral("/voice/rooms"), 0),
              QStringLiteral("DELETE /voice/rooms \u2192 0"));
}

} // namespace
