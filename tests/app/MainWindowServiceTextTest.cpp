// What a failed service wrote, as the window shows it. One enormous
// character (a letter under four million combining accents, 8 MB) costs
// the window's thread no long stretch of work, and a long character costs
// only itself; no embedding, override or isolate is shown as it is.
#include "MainWindowFixture.h"

#include "app/CheckRow.h"
#include "app/ElidedLabel.h"
#include "app/Footer.h"
#include "app/MainWindow.h"
#include "app/TextBox.h"

#include "common/Text.h"
#include "runner/DiagRunner.h"
#include "services/process/StderrTail.h"
#include "support/FakeKeys.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

using namespace velk;
using namespace velk::test;
using namespace std::chrono_literals;

namespace {

// The longest stretch of work of this thread during which its event loop
// did not come round: a timer of the loop ticks every few milliseconds, and
// each tick reads the CPU time the thread has used. The CPU time between
// two ticks is work the loop did before it could tick again (all of it, so
// fewer ticks only make the figure larger); time the thread only waited for
// a CPU on a busy machine does not count.
class LoopWork {
public:
    LoopWork()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2ms);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        tick();
        m_timer.start();
    }

    void stop()
    {
        m_timer.stop();
        tick();
    }

    std::chrono::nanoseconds longestWork() const { return m_longestWork; }
    std::chrono::nanoseconds longestGap() const { return m_longestGap; }
    int ticks() const { return m_ticks; }

private:
    static std::chrono::nanoseconds threadCpu()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    void tick()
    {
        const auto cpu = threadCpu();
        const auto at = std::chrono::steady_clock::now();
        if (m_ticks > 0) {
            m_longestWork = std::max(m_longestWork, cpu - m_lastCpu);
            m_longestGap = std::max(m_longestGap, std::chrono::nanoseconds(at - m_lastAt));
        }
        m_lastCpu = cpu;
        m_lastAt = at;
        ++m_ticks;
    }

    QTimer m_timer;
    int m_ticks = 0;
    std::chrono::nanoseconds m_lastCpu{};
    std::chrono::steady_clock::time_point m_lastAt;
    std::chrono::nanoseconds m_longestWork{};
    std::chrono::nanoseconds m_longestGap{};
};

// Every widget that got a paint event while this lives.
class PaintedWidgets final : public QObject {
public:
    PaintedWidgets() { qApp->installEventFilter(this); }
    ~PaintedWidgets() override { qApp->removeEventFilter(this); }
    bool contains(const QObject *widget) const { return widget && m_painted.contains(widget); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            m_painted.insert(watched);
        return false;
    }

private:
    QSet<const QObject *> m_painted;
};

// The webrtc.stack body as the voice supervisor words an agent that failed:
// its summary of what the agent's stderr tail hands over, the last
// characters the agent wrote.
QCoro::Task<CheckOutcome> failedAgent(std::shared_ptr<const QString> agentOutput)
{
    const QString tail = text::graphemeRight(*agentOutput, StderrTail::kCapacity);
    const QString message = QStringLiteral("Voice agent failed: ") + ProcessStderrTail::summarize(tail, 160);
    co_return CheckOutcome{DiagStatus::Fail, message, message + QStringLiteral("\nready=false")};
}

} // namespace

TEST_F(MainWindowTest, OneCharacterOfFourMillionCodePointsHoldsTheWindowNoLongerThan50ms)
{
    auto agentOutput = std::make_shared<const QString>(QStringLiteral("INFO starting\nERROR bind: a")
                                                       + QString(4'000'000, QChar(0x0301)) + QLatin1Char('\n'));
    DiagRunnerOptions options = stagedOptions(stageScript());
    options.body = [agentOutput](DiagCheckID, CancelToken) { return failedAgent(agentOutput); };
    DiagRunner runner(std::move(options));
    MainWindow window(runner);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    CheckRow *row = window.checkRow(DiagCheckID::WebrtcStack);
    QApplication::processEvents();

    // Which widgets the window's own repaints drew.
    PaintedWidgets painted;
    QElapsedTimer clock;
    clock.start();
    LoopWork loop;
    await(runner.run(DiagCheckID::WebrtcStack));
    row->logToggle()->click();
    // The row, its detail, its log and the footer's last error laid out,
    // shaped and drawn by the window's own repaints.
    spinUntil([&] { return painted.contains(row->detailView()) && painted.contains(row->logView()); }, 5s);
    QTest::qWait(50);
    loop.stop();
    const qint64 took = clock.elapsed();

    // The tail kept the one character shortened to its first 32 code points,
    // and the words before it; the summary quotes them.
    const QString detail = QStringLiteral("Voice agent failed: ERROR bind: a") + QString(31, QChar(0x0301));
    EXPECT_EQ(runner.result(DiagCheckID::WebrtcStack).detail, detail);
    EXPECT_EQ(row->detailView()->text(), detail);
    EXPECT_TRUE(painted.contains(row->detailView()));
    EXPECT_TRUE(painted.contains(row->logView()));
    std::cout << "run and drawing took " << took << " ms; longest work of the window's thread without its loop "
              << "turning: " << std::chrono::duration<double, std::milli>(loop.longestWork()).count()
              << " ms of CPU time (" << loop.ticks() << " ticks, longest gap between them "
              << std::chrono::duration<double, std::milli>(loop.longestGap()).count() << " ms)\n";
#ifndef __SANITIZE_ADDRESS__
    // The window's budget, judged in the plain build only: the sanitizers
    // make the same work several times longer (72 ms seen there), and the
    // old cut took minutes whatever the build.
    EXPECT_LT(loop.longestWork(), 50ms);
#else
    EXPECT_LT(loop.longestWork(), 1000ms);
#endif
}

// The row's detail and log, the footer's last error and key summary, for a
// line with a character of 41 code points and for one with bidirectional
// controls around a bar.
TEST_F(MainWindowTest, AServiceLineShowsEveryCharacterALongOneShortenedAndNoBidirectionalControl)
{
    const QString bad(QChar(0xFFFD));
    const struct {
        const char *name;
        QString agentOutput;
        QString key;
        QString detail;
        QString keySummaryStart;
    } cases[] = {
        {"a long character",
         QStringLiteral("INFO starting\nERROR bind: port busy x") + QString(40, QChar(0x0301))
             + QStringLiteral(" end\nINFO bye\n"),
         QStringLiteral("sk-proj-ABCDEFGHIJKLMNOP"),
         QStringLiteral("Voice agent failed: ERROR bind: port busy x") + QString(31, QChar(0x0301))
             + QStringLiteral(" end"),
         QStringLiteral("OpenAI sk-proj\u2026MNOP")},
        {"bidirectional controls",
         QStringLiteral("INFO starting\nERROR \u202Eowt | eno\u202C tail \u2066iso\u2069 done\n"),
         QStringLiteral("sk-\u202Eproj-ABCDEFGHIJKLMNOP"),
         QStringLiteral("Voice agent failed: ERROR ") + bad + QStringLiteral("owt | eno") + bad
             + QStringLiteral(" tail ") + bad + QStringLiteral("iso") + bad + QStringLiteral(" done"),
         QStringLiteral("OpenAI sk-") + bad + QStringLiteral("pro\u2026MNOP")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto agentOutput = std::make_shared<const QString>(c.agentOutput);
        auto keys = std::make_shared<FakeKeys>();
        keys->openAIKey = c.key;
        DiagRunnerOptions options = stagedOptions(stageScript());
        options.services.keys = keys;
        options.body = [agentOutput](DiagCheckID, CancelToken) { return failedAgent(agentOutput); };
        DiagRunner runner(std::move(options));
        MainWindow window(runner);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        CheckRow *row = window.checkRow(DiagCheckID::WebrtcStack);
        await(runner.run(DiagCheckID::WebrtcStack));
        row->logToggle()->click();
        QApplication::processEvents();

        EXPECT_EQ(row->detailView()->text().toStdString(), c.detail.toStdString());
        EXPECT_EQ(row->logView()->text().toStdString(), (c.detail + QStringLiteral("\nready=false")).toStdString());
        EXPECT_TRUE(runner.lastError().endsWith(c.detail)) << runner.lastError().toStdString();
        const QString keySummary = window.footer()->keySummaryLabel()->fullText();
        EXPECT_TRUE(keySummary.startsWith(c.keySummaryStart)) << keySummary.toStdString();
        const QString lastError = window.footer()->lastErrorLabel()->text();
        EXPECT_FALSE(lastError.isEmpty());
        for (const QString &shown : {row->detailView()->text(), row->logView()->text(), lastError, keySummary}) {
            for (const QChar ch : shown) {
                const char16_t u = ch.unicode();
                EXPECT_FALSE((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
                    << "U+" << QString::number(u, 16).toStdString() << " in " << shown.toStdString();
            }
        }
    }
}
