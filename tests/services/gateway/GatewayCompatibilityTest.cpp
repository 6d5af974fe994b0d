// The route check against the stand-in gateway.
#include "services/gateway/GatewayCompatibility.h"

#include "fixtures/StandInGateway.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QJsonObject status(int code)
{
    return QJsonObject{{QStringLiteral("status"), code}};
}

TEST(GatewayCompatibility, JudgesTheSevenProbesTogether)
{
    struct Case {
        const char *name;
        QJsonObject routes;
        bool compatible;
    };
    const Case cases[] = {
        {"every route present", {}, true},
        {"one route 404", {{QStringLiteral("GET /v1/sentiment"), status(404)}}, false},
        {"a POST-only route answering 405", {{QStringLiteral("GET /v1/mcp/check"), status(405)}}, true},
        {"routes answering 401, 422 and 500",
         {{QStringLiteral("GET /v1/mcp/tools"), status(401)},
          {QStringLiteral("GET /v1/web/search"), status(422)},
          {QStringLiteral("GET /v1/models/rankings/weekly"), status(500)}},
         true},
        {"store stats 204", {{QStringLiteral("GET /v1/store/stats"), status(204)}}, false},
        {"store stats 500", {{QStringLiteral("GET /v1/store/stats"), status(500)}}, false},
        {"a route answering garbage",
         {{QStringLiteral("GET /v1/translate"), QJsonObject{{QStringLiteral("raw"), QStringLiteral("nope")}}}},
         false},
    };
    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gateway.clearRoutes());
        if (!c.routes.isEmpty()) {
            ASSERT_TRUE(gateway.setRoutes(c.routes));
        }
        ASSERT_TRUE(gateway.clearRequests());
        EXPECT_EQ(await(GatewayCompatibility::gatewayAPICompatible(gateway.baseURL())), c.compatible);
        // A failing probe never cuts the others short: all seven were asked
        // (a reply that is not HTTP may be asked again by the network layer).
        QSet<QString> asked;
        for (const QJsonObject &request : gateway.requests())
            asked.insert(request.value(QLatin1StringView("path")).toString());
        EXPECT_EQ(asked.size(), 7);
    }
}

TEST(GatewayCompatibility, NothingListeningOrAHangingRouteIsIncompatible)
{
    EXPECT_FALSE(await(
        GatewayCompatibility::gatewayAPICompatible(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()))));

    StandInGateway gateway;
    ASSERT_TRUE(gateway.isRunning()) << gateway.error().toStdString();
    ASSERT_TRUE(gateway.setRoute(QStringLiteral("GET /v1/web/search"), QJsonObject{{QStringLiteral("hang"), true}}));
    EXPECT_FALSE(await(GatewayCompatibility::gatewayAPICompatible(gateway.baseURL(), {300ms, 300ms})));
}

} // namespace
