// Showing a check's log in the window: a text view that is as tall as its
// whole text (laid out only where it is on screen), inside the window's
// scrolling list. Each iteration hands the
// view a new 5 MB log (or a new width) and draws the part of the list that
// is on screen, which is what a user waits for after opening the "Log".
#include "app/TextBox.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

using namespace velk;

namespace {

constexpr qsizetype kLogSize = 5 * 1024 * 1024;

// Lines as a voice-room probe logs them.
QString linesLog(int variant)
{
    QString log;
    log.reserve(kLogSize + 200);
    for (int i = 0; log.size() < kLogSize; ++i)
        log += QStringLiteral("2026-12-14T07:00:00Z GET /voice/rooms/r%1 → 200 in 12 ms {\"ready\":true,\"line\":%2}\n")
                   .arg(variant)
                   .arg(i);
    return log;
}

// One reply body without a single line feed or space.
QString oneLineLog(int variant)
{
    return QStringLiteral("{\"v\":%1,\"body\":\"").arg(variant)
        + QStringLiteral("0123456789abcdef").repeated(kLogSize / 16) + QStringLiteral("\"}");
}

// The list around the view, 860 × 680 like the window.
struct Stage {
    QScrollArea list;
    TextView *view = nullptr;

    Stage()
    {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        view = new TextView(content);
        column->addWidget(view);
        column->addStretch(1);
        list.setWidgetResizable(true);
        list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        list.setWidget(content);
        list.resize(860, 680);
        list.show();
        QCoreApplication::processEvents();
    }

    // Settles the layout and draws what is on screen.
    void draw()
    {
        QCoreApplication::sendPostedEvents();
        benchmark::DoNotOptimize(list.viewport()->grab());
    }
};

void showLog(benchmark::State &state, QString (*makeLog)(int))
{
    Stage stage;
    const QString logs[2] = {makeLog(0), makeLog(1)};
    int next = 0;
    for (auto _ : state) {
        stage.view->setText(logs[next]);
        stage.draw();
        next = 1 - next;
    }
    state.counters["view_height_px"] = stage.view->height();
    state.SetBytesProcessed(state.iterations() * logs[0].size() * 2);
}

void BM_Show5MBLogOfLines(benchmark::State &state)
{
    showLog(state, linesLog);
}
void BM_Show5MBLogOnOneLine(benchmark::State &state)
{
    showLog(state, oneLineLog);
}

// The user makes the window narrower or wider with the log open.
void rewrap(benchmark::State &state, QString (*makeLog)(int))
{
    Stage stage;
    stage.view->setText(makeLog(0));
    stage.draw();
    int width = 860;
    for (auto _ : state) {
        width = width == 860 ? 760 : 860;
        stage.list.resize(width, 680);
        stage.draw();
    }
    state.counters["view_height_px"] = stage.view->height();
}

void BM_Rewrap5MBLogOfLines(benchmark::State &state)
{
    rewrap(state, linesLog);
}
void BM_Rewrap5MBLogOnOneLine(benchmark::State &state)
{
    rewrap(state, oneLineLog);
}

// Scrolling the window's list through the open log, a tenth of it a frame.
void scroll(benchmark::State &state, QString (*makeLog)(int))
{
    Stage stage;
    stage.view->setText(makeLog(0));
    stage.draw();
    QScrollBar *bar = stage.list.verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        bar->setValue(int(qint64(bar->maximum()) * (step++ % 10) / 9));
        stage.draw();
    }
}

void BM_Scroll5MBLogOfLines(benchmark::State &state)
{
    scroll(state, linesLog);
}
void BM_Scroll5MBLogOnOneLine(benchmark::State &state)
{
    scroll(state, oneLineLog);
}

// Scrolling line by line (three rows a wheel step), as a user reads.
void BM_WheelThrough5MBLogOfLines(benchmark::State &state)
{
    Stage stage;
    stage.view->setText(linesLog(0));
    stage.draw();
    QScrollBar *bar = stage.list.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    stage.draw();
    const int step = 3 * stage.view->fontMetrics().lineSpacing();
    for (auto _ : state) {
        bar->setValue(bar->value() + step);
        stage.draw();
    }
}

BENCHMARK(BM_Show5MBLogOfLines)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Show5MBLogOnOneLine)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Rewrap5MBLogOfLines)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Rewrap5MBLogOnOneLine)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Scroll5MBLogOfLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scroll5MBLogOnOneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WheelThrough5MBLogOfLines)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
