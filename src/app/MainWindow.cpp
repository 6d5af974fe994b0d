#include "MainWindow.h"

#include "CheckRow.h"
#include "ElidedLabel.h"
#include "Footer.h"
#include "HeaderBar.h"
#include "SectionBlock.h"
#include "Spinner.h"
#include "SummaryBar.h"
#include "TextBox.h"
#include "WindowStyle.h"
#include "WindowText.h"

#include "runner/DiagRunner.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace velk {

namespace {

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.15f);
    palette.setColor(QPalette::WindowText, colour);
    line->setPalette(palette);
    return line;
}

// The accent-coloured look of the window's main command.
void makeProminent(QPushButton *button)
{
    QPalette palette = button->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, palette.color(group, QPalette::HighlightedText));
    }
    button->setPalette(palette);
}

// A running or failed row opens its section.
bool opensSection(DiagStatus status)
{
    return status == DiagStatus::Running || status == DiagStatus::Fail;
}

} // namespace

MainWindow::MainWindow(DiagRunner &runner, QWidget *parent)
    : QMainWindow(parent), m_runner(runner), m_quit([] { QCoreApplication::quit(); })
{
    setWindowTitle(QStringLiteral("VELK Diags"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kDefaultWidth, kDefaultHeight);

    m_runAllAction = new QAction(QStringLiteral("Run All Checks"), this);
    m_runAllAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_runAllAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_runAllAction, &QAction::triggered, this, &MainWindow::runAll);

    m_copyReportAction = new QAction(QStringLiteral("Copy Markdown Report"), this);
    m_copyReportAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    m_copyReportAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_copyReportAction, &QAction::triggered, this, &MainWindow::copyReport);

    m_exitAction = new QAction(QStringLiteral("Exit"), this);
    m_exitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_exitAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_exitAction, &QAction::triggered, this, [this] {
        if (m_quit)
            m_quit();
    });
    addAction(m_exitAction);

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(divider(central));
    m_summaryBar = new SummaryBar(central);
    column->addWidget(m_summaryBar);
    column->addWidget(divider(central));
    column->addWidget(buildSectionList(), 1);
    column->addWidget(divider(central));
    m_footer = new Footer(central);
    column->addWidget(m_footer);
    setCentralWidget(central);

    buildMenu();
    bindRunner();
}

QWidget *MainWindow::buildHeader()
{
    // In a narrow window the title block gives way: version and subtitle are
    // cut short or wrap; narrower still, the controls move under the title.
    // The window keeps its size either way.
    auto *header = new HeaderBar(this);
    const QFont base = header->font();

    auto *titleBlockWidget = new QWidget(header);
    auto *titleBlock = new QVBoxLayout(titleBlockWidget);
    titleBlock->setContentsMargins(0, 0, 0, 0);
    titleBlock->setSpacing(2);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    m_titleLabel = new ElidedLabel(QStringLiteral("VELK Diags"), titleBlockWidget);
    m_titleLabel->setFont(styledFont(base, TextStyle::Title2, QFont::DemiBold));
    titleLine->addWidget(m_titleLabel, 0, Qt::AlignBottom);
    m_versionLabel = new ElidedLabel(currentVersionLabel(), titleBlockWidget);
    m_versionLabel->setFont(styledFont(base, TextStyle::Caption));
    m_versionLabel->setToolTip(QStringLiteral("Marketing version (build)"));
    setTextTone(m_versionLabel, TextTone::Secondary);
    titleLine->addWidget(m_versionLabel, 0, Qt::AlignBottom);
    titleLine->addStretch(1);
    titleBlock->addLayout(titleLine);
    m_subtitleLabel = new WrappingLabel(QStringLiteral("Readiness harness for Duvo gateway, keys, voice, and WebRTC"),
                                        titleBlockWidget);
    m_subtitleLabel->setFont(styledFont(base, TextStyle::Caption));
    setTextTone(m_subtitleLabel, TextTone::Secondary);
    titleBlock->addWidget(m_subtitleLabel);
    header->setTitleBlock(titleBlockWidget, m_titleLabel);

    auto checkbox = [header](const QString &text, const QString &help) {
        auto *box = new QCheckBox(text, header);
        box->setToolTip(help);
        header->addControl(box);
        return box;
    };
    m_startGatewayBox = checkbox(QStringLiteral("Start gateway"),
                                 QStringLiteral("Run LocalGatewayManager.ensureRunning before gateway-backed checks"));
    m_startWebRTCBox = checkbox(QStringLiteral("Start WebRTC"),
                                QStringLiteral("Start LiveKit SFU + voice agent for webrtc.stack"));
    m_stopOnFailBox = checkbox(QStringLiteral("Stop on fail"),
                               QStringLiteral("Skip remaining checks after the first failure (faster health check)"));

    m_updateButton = new ElidedButton(header);
    m_updateButton->setToolTip(QStringLiteral("Newer release on ") + m_runner.endpoints().downloadHost()
                               + QStringLiteral(" — opens the download page"));
    m_updateButton->hide();
    connect(m_updateButton, &QPushButton::clicked, this, [this] { m_runner.openAvailableUpdate(); });
    header->addControl(m_updateButton);

    m_copyReportButton = new QPushButton(QStringLiteral("Copy report"), header);
    fitToText(m_copyReportButton);
    connect(m_copyReportButton, &QPushButton::clicked, this, &MainWindow::copyReport);
    header->addControl(m_copyReportButton);

    m_runAllButton = new QPushButton(QStringLiteral("Run All"), header);
    makeProminent(m_runAllButton);
    // The button keeps its size while it shows the spinner instead of its text.
    fitToText(m_runAllButton);
    auto *spinnerLayout = new QHBoxLayout(m_runAllButton);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    // The spinner only shows while the button is disabled: it keeps the
    // window's text colour, which reads on the dimmed button.
    m_runAllSpinner = new Spinner(16, m_runAllButton);
    QPalette spinnerPalette = m_runAllSpinner->palette();
    spinnerPalette.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
    m_runAllSpinner->setPalette(spinnerPalette);
    spinnerLayout->addWidget(m_runAllSpinner, 0, Qt::AlignCenter);
    m_runAllSpinner->hide();
    connect(m_runAllButton, &QPushButton::clicked, m_runAllAction, &QAction::trigger);
    header->addControl(m_runAllButton);

    m_exitButton = new QPushButton(QStringLiteral("Exit"), header);
    m_exitButton->setToolTip(QStringLiteral("Quit VELK Diags"));
    fitToText(m_exitButton);
    connect(m_exitButton, &QPushButton::clicked, m_exitAction, &QAction::trigger);
    header->addControl(m_exitButton);

    return header;
}

QWidget *MainWindow::buildSectionList()
{
    m_sectionList = new QScrollArea(this);
    m_sectionList->setFrameShape(QFrame::NoFrame);
    m_sectionList->setWidgetResizable(true);
    m_sectionList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sectionList->viewport()->setBackgroundRole(QPalette::Window);
    // No stop of the keyboard's own: it would show no focus. The section
    // headings and rows inside are the stops, and the list scrolls to show
    // whichever of them has the focus.
    m_sectionList->setFocusPolicy(Qt::NoFocus);

    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(content);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);

    // The sections sit on one inset, round-cornered card.
    auto *card = new TintedBox(palette().color(QPalette::Base), 8, content);
    auto *blocks = new QVBoxLayout(card);
    blocks->setContentsMargins(8, 6, 8, 6);
    blocks->setSpacing(0);
    for (DiagSection section : allSections()) {
        auto *block = new SectionBlock(section, m_runner.endpoints(), card);
        m_sections.insert(section, block);
        blocks->addWidget(block);
        connect(block, &SectionBlock::toggled, this, &MainWindow::setSectionExpanded);
        block->setRowSetUp([this](CheckRow *row) { setUpRow(row); });
    }
    outer->addWidget(card);
    outer->addStretch(1);
    m_sectionList->setWidget(content);
    return m_sectionList;
}

void MainWindow::setUpRow(CheckRow *row)
{
    const DiagCheckID id = row->checkID();
    connect(row, &CheckRow::runRequested, this, &MainWindow::runOne);
    connect(row, &CheckRow::logToggled, this, &MainWindow::setLogOpen);
    // As the rows made with the window show after the changes they missed.
    const DiagResult result = m_runner.result(id);
    if (row->result() != result || result.status == DiagStatus::Running)
        row->setResult(result, m_runner.runningElapsedSeconds(id));
    if (m_runner.isRunningAll())
        row->setRunAllInProgress(true);
    if (m_expandedLogs.contains(rawValue(id)))
        row->setLogOpen(true);
}

QList<DiagResult> MainWindow::sectionResults(DiagSection s) const
{
    QList<DiagResult> rows;
    for (const DiagResult &row : m_runner.results()) {
        if (section(row.checkID) == s)
            rows.append(row);
    }
    return rows;
}

void MainWindow::buildMenu()
{
    QMenu *menu = menuBar()->addMenu(QStringLiteral("Diagnostics"));
    menu->addAction(m_runAllAction);
    menu->addAction(m_copyReportAction);
}

void MainWindow::bindRunner()
{
    DiagRunner *runner = &m_runner;

    // The switches, both ways.
    auto bindSwitch = [this](QCheckBox *box, bool initial, auto changedSignal, std::function<void(bool)> write) {
        box->setChecked(initial);
        connect(box, &QCheckBox::toggled, &m_runner, std::move(write));
        connect(&m_runner, changedSignal, box, [box](bool on) {
            const QSignalBlocker block(box);
            box->setChecked(on);
        });
    };
    bindSwitch(m_startGatewayBox, runner->startGatewayIfNeeded(), &DiagRunner::startGatewayIfNeededChanged,
               [runner](bool on) { runner->setStartGatewayIfNeeded(on); });
    bindSwitch(m_startWebRTCBox, runner->startWebRTCStack(), &DiagRunner::startWebRTCStackChanged,
               [runner](bool on) { runner->setStartWebRTCStack(on); });
    bindSwitch(m_stopOnFailBox, runner->stopOnFail(), &DiagRunner::stopOnFailChanged,
               [runner](bool on) { runner->setStopOnFail(on); });

    // Rows change as checks start and finish; only then may sections open.
    // The runner names the row that changed; a change it does not name (all
    // rows made idle at the start of a run) refreshes every row.
    connect(runner, &DiagRunner::rowChanged, this, &MainWindow::refreshRow);
    connect(runner, &DiagRunner::resultsChanged, this, [this] {
        if (m_rowRefreshed) {
            m_rowRefreshed = false;
            return;
        }
        refreshResults();
        autoExpandSections();
    });
    // The ticker only moves the clocks on.
    connect(runner, &DiagRunner::ticked, this, &MainWindow::refreshRunningTimes);
    connect(runner, &DiagRunner::elapsedSecondsChanged, m_summaryBar, &SummaryBar::refreshElapsed);
    connect(runner, &DiagRunner::isRunningAllChanged, this, &MainWindow::refreshRunAll);
    connect(runner, &DiagRunner::availableUpdateChanged, this, &MainWindow::refreshUpdateButton);
    connect(runner, &DiagRunner::lastErrorChanged, m_footer, &Footer::setLastError);
    connect(runner, &DiagRunner::keySummaryChanged, m_footer, &Footer::setKeySummary);

    m_footer->setGatewayBaseURL(runner->gatewayBaseURL());
    m_footer->setKeySummary(runner->keySummary());
    m_footer->setVersionLabel(currentVersionLabel());
    m_footer->setLastError(runner->lastError());
    m_summaryBar->refreshElapsed(runner->elapsedSeconds());
    refreshResults();
    refreshRunAll(runner->isRunningAll());
    refreshUpdateButton();
}

CheckRow *MainWindow::checkRow(DiagCheckID id) const
{
    SectionBlock *block = m_sections.value(section(id));
    return block ? block->row(id) : nullptr;
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Once per window, not again when it comes back from being minimised.
    if (m_launched)
        return;
    m_launched = true;
    autoExpandSections();
    // The release check waits for the window's first frame (drawn when the
    // window system first exposes the window): its network set-up would
    // only hold that frame back.
    if (QWindow *window = windowHandle())
        window->installEventFilter(this);
    else
        startReleaseCheck();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        // The window draws and shows its first frame as it handles this.
        QCoreApplication::sendEvent(watched, event);
        startReleaseCheck();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startReleaseCheck()
{
    // The release check is the only check that runs by itself.
    m_runner.run(DiagCheckID::UpdateHost);
}

void MainWindow::runAll()
{
    // The run goes on by itself; the runner ignores a second call while one is going.
    m_runner.runAll();
}

void MainWindow::runOne(DiagCheckID id)
{
    m_runner.run(id);
}

void MainWindow::copyReport()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    const QString report = m_runner.markdownReport();
    clipboard->setText(report);
    emit reportCopied(report);
}

void MainWindow::autoExpandSections()
{
    for (DiagSection s : allSections()) {
        if (m_openingRows.value(s) > 0 && !m_expandedSections.contains(s))
            setSectionExpanded(s, true);
    }
}

void MainWindow::setSectionExpanded(DiagSection s, bool open)
{
    if (open)
        m_expandedSections.insert(s);
    else
        m_expandedSections.remove(s);
    if (SectionBlock *block = m_sections.value(s); block && block->isExpanded() != open)
        block->setExpanded(open);
}

void MainWindow::setLogOpen(DiagCheckID id, bool open)
{
    if (open)
        m_expandedLogs.insert(rawValue(id));
    else
        m_expandedLogs.remove(rawValue(id));
    if (CheckRow *row = checkRow(id); row && row->isLogOpen() != open)
        row->setLogOpen(open);
}

void MainWindow::refreshRow(DiagCheckID id)
{
    m_rowRefreshed = true;
    const DiagSection s = section(id);
    if (SectionBlock *block = m_sections.value(s)) {
        // The heading sums up the section's rows, made or not.
        const QList<DiagResult> rows = sectionResults(s);
        m_openingRows[s] = int(
            std::count_if(rows.begin(), rows.end(), [](const DiagResult &r) { return opensSection(r.status); }));
        if (CheckRow *widget = block->madeRows().value(id))
            widget->setResult(m_runner.result(id), m_runner.runningElapsedSeconds(id));
        block->setRows(rows);
    }
    refreshSummary();
    autoExpandSections();
}

void MainWindow::refreshSummary()
{
    const QList<DiagResult> &rows = m_runner.results();
    const bool anyActive = std::any_of(rows.begin(), rows.end(),
                                       [](const DiagResult &r) { return r.status != DiagStatus::Idle; });
    m_summaryBar->refreshCounts(m_runner);
    m_copyReportButton->setEnabled(anyActive);
}

void MainWindow::refreshResults()
{
    for (SectionBlock *block : m_sections) {
        const QList<DiagResult> rows = sectionResults(block->section());
        int opening = 0;
        for (const DiagResult &row : rows) {
            opening += int(opensSection(row.status));
            CheckRow *widget = block->madeRows().value(row.checkID);
            if (widget && (widget->result() != row || row.status == DiagStatus::Running))
                widget->setResult(row, m_runner.runningElapsedSeconds(row.checkID));
        }
        block->setRows(rows);
        m_openingRows[block->section()] = opening;
    }
    refreshSummary();
}

void MainWindow::refreshRunningTimes()
{
    for (SectionBlock *block : m_sections) {
        for (CheckRow *row : block->madeRows()) {
            if (row->result().status == DiagStatus::Running)
                row->setRunningSeconds(m_runner.runningElapsedSeconds(row->checkID()));
        }
    }
}

void MainWindow::refreshRunAll(bool running)
{
    // A disabled button hands the focus on to the next stop, which is
    // "Exit": a second Space would quit in the middle of the run. The first
    // section's heading takes it instead, where Space only opens or closes
    // the section.
    if (running && focusWidget() == m_runAllButton) {
        QWidget *heading = m_sections.value(allSections().first())->toggle();
        heading->setFocus(Qt::OtherFocusReason);
        m_sectionList->ensureWidgetVisible(heading);
    }
    m_runAllButton->setEnabled(!running);
    m_runAllButton->setText(running ? QString() : QStringLiteral("Run All"));
    m_runAllSpinner->setVisible(running);
    for (SectionBlock *block : m_sections) {
        for (CheckRow *row : block->madeRows())
            row->setRunAllInProgress(running);
    }
}

void MainWindow::refreshUpdateButton()
{
    const std::optional<QString> label = m_runner.availableUpdateLabel();
    if (label) {
        // The label is shown as it is ("&" is not a shortcut marker here);
        // the button cuts it short only in a header too narrow for it.
        const QString full = QStringLiteral("Update ") + *label;
        m_updateButton->setText(QString(full).replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
    m_updateButton->setVisible(label.has_value());
}

} // namespace velk
