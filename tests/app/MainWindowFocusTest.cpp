// The keyboard's way through the window: the order of its stops, that each
// stop shows its focus, and where the focus goes when "Run All" disables
// itself.
#include "MainWindowFixture.h"

#include "app/MainWindow.h"
#include "app/SectionBlock.h"

#include "runner/DiagRunner.h"
#include "support/FakeBodies.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

QString describe(const QWidget *w)
{
    if (!w)
        return QStringLiteral("(nothing)");
    QString text = QString::fromLatin1(w->metaObject()->className());
    if (const auto *button = qobject_cast<const QAbstractButton *>(w))
        text += QStringLiteral(" \"") + button->text() + QLatin1Char('"');
    if (const QWidget *parent = w->parentWidget(); parent && !parent->objectName().isEmpty())
        text += QStringLiteral(" in ") + parent->objectName();
    return text;
}

std::string str(const QString &text)
{
    return text.toStdString();
}

// A window on steered checks, shown and active, its release check over.
class FocusTest : public WindowTest {
protected:
    void SetUp() override
    {
        stage = stageScript();
        runner = std::make_unique<DiagRunner>(stagedOptions(stage));
        window = std::make_unique<MainWindow>(*runner);
        window->setQuitHandler([this] { ++quits; });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_TRUE(spinUntil([&] { return runner->result(DiagCheckID::UpdateHost).status == DiagStatus::Pass; }));
    }

    QWidget *focus() const { return QApplication::focusWidget(); }

    void pressTab() { QTest::keyClick(focus() ? focus() : window.get(), Qt::Key_Tab); }

    std::shared_ptr<FakeScript> stage;
    std::unique_ptr<DiagRunner> runner;
    std::unique_ptr<MainWindow> window;
    int quits = 0;
};

} // namespace

TEST_F(FocusTest, TabGoesThroughTheHeaderThenTheSectionsAndEveryStopShowsItsFocus)
{
    // From "Start gateway", Tab all the way round. (The window shows the
    // focus once the keyboard has moved it.)
    window->startGatewayBox()->setFocus(Qt::TabFocusReason);
    pressTab();
    QTest::keyClick(focus(), Qt::Key_Backtab);
    ASSERT_EQ(focus(), window->startGatewayBox());
    QList<QWidget *> stops{focus()};
    QStringList invisible;
    for (int presses = 0; presses < 200; ++presses) {
        pressTab();
        QWidget *stop = focus();
        ASSERT_NE(stop, nullptr) << "the focus left the window after " << str(describe(stops.last()));
        // Drawn with the focus on the stop before and then on this one: a
        // stop that looks the same either way shows the keyboard nothing.
        QTest::keyClick(stop, Qt::Key_Backtab);
        const QImage without = stop->grab().toImage();
        pressTab();
        ASSERT_EQ(focus(), stop);
        if (stop->grab().toImage() == without)
            invisible << describe(stop);
        if (stop == stops.first())
            break;
        stops.append(stop);
    }
    ASSERT_EQ(focus(), stops.first()) << "Tab never came back to the first stop";
    EXPECT_TRUE(invisible.isEmpty()) << "stops without a visible focus: " << str(invisible.join(QStringLiteral(", ")));

    QStringList order;
    for (QWidget *w : stops)
        order << describe(w);
    const QList<QWidget *> header{window->startGatewayBox(),  window->startWebRTCBox(), window->stopOnFailBox(),
                                  window->copyReportButton(), window->runAllButton(),   window->exitButton()};
    ASSERT_GE(stops.size(), header.size() + 1) << str(order.join(QStringLiteral(" → ")));
    EXPECT_EQ(stops.mid(0, header.size()), header) << str(order.join(QStringLiteral(" → ")));
    // After "Exit" comes the first section's heading, then the sections in order.
    EXPECT_EQ(stops.at(header.size()), window->sectionBlock(allSections().first())->toggle())
        << str(order.join(QStringLiteral(" → ")));
    qsizetype last = -1;
    for (DiagSection section : allSections()) {
        const qsizetype at = stops.indexOf(window->sectionBlock(section)->toggle());
        EXPECT_GT(at, last) << "section " << str(rawValue(section)) << " in " << str(order.join(QStringLiteral(" → ")));
        last = at;
    }
    EXPECT_FALSE(stops.contains(window->sectionList()));
}

TEST_F(FocusTest, RunAllStartedFromTheKeyboardOrTheMouseLeavesTheFocusWhereSpaceAndEnterDoNoHarm)
{
    struct Case {
        const char *name;
        std::function<void()> start;
    };
    const std::vector<Case> cases{
        {"Tab to Run All, Space",
         [this] {
             window->startGatewayBox()->setFocus(Qt::TabFocusReason);
             for (int presses = 0; presses < 10 && focus() != window->runAllButton(); ++presses)
                 pressTab();
             ASSERT_EQ(focus(), window->runAllButton());
             QTest::keyClick(focus(), Qt::Key_Space);
         }},
        {"a click on Run All", [this] { QTest::mouseClick(window->runAllButton(), Qt::LeftButton); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stage->hold(DiagCheckID::KeysEnv);
        c.start();
        ASSERT_TRUE(runner->isRunningAll());
        ASSERT_FALSE(window->runAllButton()->isEnabled());

        QToolButton *heading = window->sectionBlock(allSections().first())->toggle();
        EXPECT_EQ(focus(), heading) << str(describe(focus()));
        EXPECT_NE(focus(), window->exitButton());
        // Space and Enter there leave the app and the run going.
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyClick(focus(), key);
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(runner->isRunningAll());

        stage->release(DiagCheckID::KeysEnv);
        ASSERT_TRUE(spinUntil([&] { return !runner->isRunningAll(); }));
        EXPECT_TRUE(window->runAllButton()->isEnabled());
    }
}
