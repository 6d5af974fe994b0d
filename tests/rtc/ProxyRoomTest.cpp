// The room client core against the test SFU on this machine, in a process
// started with a proxy in its environment, as a company shell has it. The
// core reads those variables on its own threads at every connect (and
// ignores no_proxy): once the app has captured them, a room connect goes
// straight to the SFU and never reaches the proxy. One process per case:
// the core reads some of the variables only at its first connect.
#include "CoreRoom.h"
#include "common/ProxyEnvironment.h"
#include "support/LoopbackProxy.h"
#include "support/SfuFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace velk::rtc;
using velk::test::LoopbackProxy;
using velk::test::NodePeer;
using velk::test::outcomeOf;

namespace {

struct ProxyCase {
    const char *name;
    // The variables set to the proxy's address, and no_proxy (when not empty).
    QStringList proxyVariables;
    QString noProxy;
};

void PrintTo(const ProxyCase &c, std::ostream *out)
{
    *out << c.name;
}

class ProxyRoom : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyRoom, ACapturedProxyNeverCarriesARoomConnect)
{
    velk::test::TestSfuProcess sfu;
    ASSERT_TRUE(sfu.isRunning()) << sfu.errors().toStdString();
    LoopbackProxy proxy;
    for (const QString &name : GetParam().proxyVariables)
        qputenv(name.toLatin1().constData(), proxy.url().toUtf8());
    if (!GetParam().noProxy.isEmpty()) {
        qputenv("no_proxy", GetParam().noProxy.toUtf8());
        qputenv("NO_PROXY", GetParam().noProxy.toUtf8());
    }

    // What the app does first of all.
    velk::captureProxyEnvironment();

    NodePeer peer(sfu.url(), QStringLiteral("rtc-proxy"), QStringLiteral("peer"), QStringLiteral("diags-proxy"));
    const QString token = peer.clientToken();
    ASSERT_FALSE(peer.waitForLine(QStringLiteral("READY")).isEmpty()) << peer.errors().toStdString();
    CoreRoom room;
    auto joined = outcomeOf(room.connect(sfu.url(), token, ConnectOptions{}));
    ASSERT_FALSE(joined.error) << joined.what.toStdString();
    EXPECT_EQ(room.connectionState(), ConnectionState::Connected);
    EXPECT_FALSE(peer.waitForLine(QStringLiteral("JOINED diags-proxy")).isEmpty());

    QStringList seen;
    for (const LoopbackProxy::Request &request : proxy.requests())
        seen << QString::fromUtf8(request.method + ' ' + request.target);
    EXPECT_TRUE(seen.isEmpty()) << seen.join(QLatin1Char('\n')).toStdString();
    // The app keeps them for its own requests and its children.
    ASSERT_TRUE(velk::capturedProxyEnvironment());
    EXPECT_TRUE(velk::capturedProxyEnvironment()->namesAProxy());
    EXPECT_FALSE(outcomeOf(room.disconnect()).error);
}

INSTANTIATE_TEST_SUITE_P(CompanyShells, ProxyRoom,
                         ::testing::Values(ProxyCase{"EveryProxyVariable",
                                                     {QStringLiteral("http_proxy"), QStringLiteral("https_proxy"),
                                                      QStringLiteral("all_proxy"), QStringLiteral("HTTP_PROXY"),
                                                      QStringLiteral("HTTPS_PROXY"), QStringLiteral("ALL_PROXY")},
                                                     {}},
                                           ProxyCase{"LowerCaseWithLoopbackExempted",
                                                     {QStringLiteral("http_proxy"), QStringLiteral("https_proxy")},
                                                     QStringLiteral("localhost,127.0.0.1")}),
                         [](const ::testing::TestParamInfo<ProxyCase> &info) { return std::string(info.param.name); });

} // namespace
