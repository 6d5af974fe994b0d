// The window's size and header: its switches and the controls that share
// the header's width.
#include "MainWindowFixture.h"

#include "app/ElidedLabel.h"
#include "app/MainWindow.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/RunnerTestAccess.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

// Drives a window over a runner with fake checks and measures what the user would see: the
// window's size, the three switches and the geometry of the header's controls. The runner is built
// before the window that takes it, so the window is destroyed first and is never left with a dead
// runner. Sizes are read once the window is exposed, and after a short spin of the event loop
// where a change needs a new layout. The font is shared by the whole application, so the layout
// test sets it for each round and once more at its end.
TEST_F(MainWindowTest, OpensAtItsDefaultSizeAndCannotShrinkBelowTheMinimum)
{
    DiagRunner runner(withAppServices(DiagRunnerOptions{fakeBody(std::make_shared<FakeScript>())}));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(860, 680));
    // Qt raises a size below the minimum to the minimum on each side, so asking for 300 x 200
    // gives 720 x 520.
    window.resize(300, 200);
    EXPECT_EQ(window.size(), QSize(720, 520));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELK Diags"));
}

TEST_F(MainWindowTest, HeaderSwitchesAreBoundBothWaysAndExplainThemselves)
{
    auto stage = stageScript();
    DiagRunner runner(stagedOptions(stage));
    MainWindow window(runner);

    // One switch: the box, its expected texts, the runner's getter and setter behind it, and the
    // value a fresh runner starts with. The lambdas hold the runner by reference, so the table
    // must not outlive it.
    struct Switch {
        QCheckBox *box;
        QString text;
        QString help;
        std::function<bool()> read;
        std::function<void(bool)> write;
        bool initial;
    };
    const std::vector<Switch> switches{
        {window.startGatewayBox(), QStringLiteral("Start gateway"),
         QStringLiteral("Run LocalGatewayManager.ensureRunning before gateway-backed checks"),
         [&] { return runner.startGatewayIfNeeded(); }, [&](bool on) { runner.setStartGatewayIfNeeded(on); }, true},
        {window.startWebRTCBox(), QStringLiteral("Start WebRTC"),
         QStringLiteral("Start LiveKit SFU + voice agent for webrtc.stack"), [&] { return runner.startWebRTCStack(); },
         [&](bool on) { runner.setStartWebRTCStack(on); }, true},
        {window.stopOnFailBox(), QStringLiteral("Stop on fail"),
         QStringLiteral("Skip remaining checks after the first failure (faster health check)"),
         [&] { return runner.stopOnFail(); }, [&](bool on) { runner.setStopOnFail(on); }, false},
    };
    for (const Switch &s : switches) {
        EXPECT_EQ(s.box->text(), s.text);
        EXPECT_EQ(s.box->toolTip(), s.help);
        EXPECT_EQ(s.box->isChecked(), s.initial);
        // The click must reach the runner, and the write that follows must reach the box. For Stop
        // on fail, false becomes true by the click and false again by the write, so the loop
        // leaves each switch as it found it.
        s.box->click();
        EXPECT_EQ(s.read(), !s.initial) << s.text.toStdString();
        s.write(s.initial);
        EXPECT_EQ(s.box->isChecked(), s.initial) << s.text.toStdString();
    }

    // They stay usable while every check runs, and the run reads them.
    stage->hold(DiagCheckID::UpdateHost);
    // The held check keeps the run from ending, so control comes back here with the run still in
    // progress.
    QCoro::Task<void> all = runner.runAll();
    EXPECT_TRUE(window.stopOnFailBox()->isEnabled());
    window.stopOnFailBox()->click();
    EXPECT_TRUE(runner.stopOnFail());
    // The release has to come before the await, which would otherwise wait for a check that cannot
    // finish.
    stage->release(DiagCheckID::UpdateHost);
    await(std::move(all));
}

TEST_F(MainWindowTest, WindowNeverResizesItselfForTheHeader)
{
    const QUrl page(QStringLiteral("https://downloads.example/releases/1.5.0"));
    const QString longLabel = QStringLiteral("1.5.0 (build 60) ")
        + QStringLiteral("with a very long name ").repeated(10);
    // Two font sizes, two labels and two window sizes make eight layouts.
    for (int points : {9, 14}) {
        for (const QString &label : {QStringLiteral("1.5.0 (build 60)"), longLabel}) {
            SCOPED_TRACE(points);
            SCOPED_TRACE(label.left(20).toStdString());
            QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), points));
            auto stage = stageScript();
            DiagRunner runner(stagedOptions(stage));
            MainWindow window(runner);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            DiagRunnerTestAccess::setAvailableUpdate(runner, label, page);
            ASSERT_FALSE(window.updateButton()->isHidden());
            // Qt posts layout requests as events, so a window that grew for the new button would
            // do so only once the loop runs.
            spinFor(50ms);
            EXPECT_EQ(window.size(), QSize(860, 680));
            EXPECT_EQ(window.minimumSize(), QSize(720, 520));

            for (QSize size : {QSize(860, 680), QSize(720, 520)}) {
                window.resize(size);
                spinFor(50ms);
                EXPECT_EQ(window.size(), size);
                const std::vector<QAbstractButton *> controls{window.startGatewayBox(),  window.startWebRTCBox(),
                                                              window.stopOnFailBox(),    window.updateButton(),
                                                              window.copyReportButton(), window.runAllButton(),
                                                              window.exitButton()};
                std::vector<QRect> rects;
                for (QAbstractButton *control : controls) {
                    // Controls may sit in different parents, so their positions are mapped to the
                    // window before they are compared.
                    const QRect inWindow(control->mapTo(&window, QPoint(0, 0)), control->size());
                    EXPECT_TRUE(window.rect().contains(inWindow)) << control->text().toStdString();
                    // Comparing with the rectangles collected so far tests each pair once, 21
                    // pairs for the seven controls.
                    for (const QRect &other : rects)
                        EXPECT_FALSE(inWindow.intersects(other)) << control->text().toStdString();
                    rects.push_back(inWindow);
                }
                // Every text but the update label's fits whole; the title
                // block never runs under the controls.
                for (QAbstractButton *control : controls) {
                    if (control != window.updateButton()) {
                        // The advance covers the text alone; a control exactly as wide as its text
                        // would fail.
                        EXPECT_GE(control->width(), control->fontMetrics().horizontalAdvance(control->text()) + 8)
                            << control->text().toStdString();
                    }
                }
                const QWidget *titleBlock = window.titleLabel()->parentWidget();
                const QRect titleRect(titleBlock->mapTo(&window, QPoint(0, 0)), titleBlock->size());
                for (const QRect &control : rects)
                    EXPECT_FALSE(titleRect.intersects(control));
                // A title without enough room may be cut, but must then end in an ellipsis. The
                // subtitle has to keep its whole text in each layout.
                EXPECT_TRUE(window.titleLabel()->text() == QStringLiteral("VELK Diags")
                            || window.titleLabel()->text().endsWith(QStringLiteral("…")));
                EXPECT_EQ(window.subtitleLabel()->text(),
                          QStringLiteral("Readiness harness for Duvo gateway, keys, voice, and WebRTC"));
            }
        }
    }
    // Later tests in the same process would otherwise inherit the 14 points of the last round.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
}
