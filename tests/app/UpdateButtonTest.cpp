// The window's first appearance runs the release check for real, against a
// download site on loopback: a newer release brings up its "Update" button,
// which opens the release's page.
#include "app/MainWindow.h"

#include "app/AppServices.h"
#include "runner/DiagRunner.h"
#include "support/FakeKeys.h"
#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;

namespace {

DiagRunnerOptions optionsFor(const LoopbackHttpServer &site, QList<QUrl> *opened)
{
    DiagRunnerOptions options;
    options.endpoints = loopbackEndpoints(site.port());
    options.gatewayPort = closedLoopbackPort();
    options.services.keys = std::make_shared<FakeKeys>();
    options.appVersion = AppVersion{QStringLiteral("1.0.0"), QStringLiteral("10")};
    options.openURL = [opened](const QUrl &url) { opened->append(url); };
    return withAppServices(std::move(options));
}

} // namespace

TEST(UpdateButton, ANewerReleaseFoundAtLaunchShowsTheButtonThatOpensItsPage)
{
    LoopbackHttpServer site;
    site.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":"1.1.0","build":"11"})");
    QList<QUrl> opened;
    DiagRunner runner(optionsFor(site, &opened));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QPushButton *update = window.updateButton();
    ASSERT_TRUE(spinUntil([&] { return !update->isHidden(); })) << runner.result(DiagCheckID::UpdateHost).detail.toStdString();
    EXPECT_EQ(update->text(), QStringLiteral("Update 1.1.0 (build 11)"));
    EXPECT_EQ(site.requests().size(), 1);
    // Nothing but the release check ran.
    for (const DiagResult &row : runner.results()) {
        if (row.checkID != DiagCheckID::UpdateHost) {
            EXPECT_EQ(row.status, DiagStatus::Idle) << row.id().toStdString();
        }
    }

    update->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("http://127.0.0.1:%1/#download").arg(site.port())));
}

TEST(UpdateButton, StaysHiddenWhenTheRunningReleaseIsTheNewest)
{
    LoopbackHttpServer site;
    site.respond(QStringLiteral("/downloads/latest.json"), 200, R"({"version":"1.0.0","build":"10"})");
    QList<QUrl> opened;
    DiagRunner runner(optionsFor(site, &opened));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(spinUntil([&] { return runner.result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));
    EXPECT_EQ(runner.result(DiagCheckID::UpdateHost).detail, QStringLiteral("Up to date with 127.0.0.1 (1.0.0 (build 10))"));
    EXPECT_TRUE(window.updateButton()->isHidden());
}
