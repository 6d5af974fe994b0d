// The window's "Update" button: shown while a newer release is known, with
// its label whole where the header has room; and the window's first
// appearance running the release check for real, against a download site on
// loopback, a newer release bringing up the button that opens its page.
#include "MainWindowFixture.h"

#include "app/AppServices.h"
#include "app/ElidedLabel.h"
#include "app/MainWindow.h"

#include "runner/DiagRunner.h"
#include "support/FakeKeys.h"
#include "support/LoopbackEndpoints.h"
#include "support/LoopbackHttpServer.h"
#include "support/RunnerTestAccess.h"
#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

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
    ASSERT_TRUE(spinUntil([&] { return !update->isHidden(); }))
        << runner.result(DiagCheckID::UpdateHost).detail.toStdString();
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
    EXPECT_EQ(runner.result(DiagCheckID::UpdateHost).detail,
              QStringLiteral("Up to date with 127.0.0.1 (1.0.0 (build 10))"));
    EXPECT_TRUE(window.updateButton()->isHidden());
}

TEST_F(MainWindowTest, UpdateButtonIsThereOnlyWhileANewerReleaseIsKnown)
{
    auto stage = stageScript();
    std::vector<QUrl> opened;
    DiagRunnerOptions options = stagedOptions(stage);
    options.openURL = [&opened](const QUrl &url) { opened.push_back(url); };
    DiagRunner runner(std::move(options));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPushButton *update = window.updateButton();
    EXPECT_TRUE(update->isHidden());
    const int copyLeftWithout = window.copyReportButton()->x();

    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    DiagRunnerTestAccess::setAvailableUpdate(runner, QStringLiteral("1.5.0 (build 60)"), page);
    ASSERT_FALSE(update->isHidden());
    EXPECT_EQ(update->text(), QStringLiteral("Update 1.5.0 (build 60)"));
    EXPECT_EQ(update->toolTip(),
              QStringLiteral("Newer release on ") + runner.endpoints().downloadHost()
                  + QStringLiteral(" — opens the download page"));
    update->click();
    EXPECT_EQ(opened, std::vector<QUrl>{page});
    spinFor(20ms);
    // The other controls made room for it.
    EXPECT_LT(update->x(), window.copyReportButton()->x());
    EXPECT_LE(window.copyReportButton()->x(), copyLeftWithout);

    // A label is shown as it is, "&" included.
    DiagRunnerTestAccess::setAvailableUpdate(runner, QStringLiteral("R&D 2"), page);
    EXPECT_EQ(update->text(), QStringLiteral("Update R&&D 2"));

    DiagRunnerTestAccess::setAvailableUpdate(runner, std::nullopt, std::nullopt);
    EXPECT_TRUE(update->isHidden());
}

TEST_F(MainWindowTest, UpdateButtonShowsItsLabelWholeUnlessTheHeaderIsTooNarrowForIt)
{
    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    const QString longLabel = QStringLiteral("1.5.0 (build 60) \u2014 spring release with the new voice stack");
    struct Case {
        QSize window;
        QString label;
        bool whole;
    };
    const QList<Case> cases = {
        {QSize(860, 680), longLabel, true},
        {QSize(720, 520), longLabel, true},
        {QSize(720, 520), QStringLiteral("R&D ") + longLabel, true},
        {QSize(720, 520), longLabel + QStringLiteral(" and a very long name").repeated(8), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label.left(24).toStdString());
        SCOPED_TRACE(c.window.width());
        auto stage = stageScript();
        DiagRunner runner(stagedOptions(stage));
        MainWindow window(runner);
        window.resize(c.window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        DiagRunnerTestAccess::setAvailableUpdate(runner, c.label, page);
        ElidedButton *update = window.updateButton();
        ASSERT_FALSE(update->isHidden());
        spinFor(50ms);
        EXPECT_EQ(window.size(), c.window);

        const QString full = QStringLiteral("Update ") + c.label;
        const int needed = update->fontMetrics().horizontalAdvance(full) + 8;
        const QRect inWindow(update->mapTo(&window, QPoint(0, 0)), update->size());
        EXPECT_TRUE(window.rect().contains(inWindow));
        if (c.whole) {
            EXPECT_GE(update->width(), needed);
            EXPECT_EQ(update->shownText().toStdString(), full.toStdString());
        } else {
            EXPECT_LT(update->width(), needed);
            EXPECT_TRUE(update->shownText().endsWith(QStringLiteral("…"))) << update->shownText().toStdString();
            EXPECT_TRUE(full.startsWith(update->shownText().chopped(1)));
        }
        EXPECT_EQ(update->text(), QString(full).replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
}
