#include "MainWindow.h"

#include "runner/DiagRunner.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace velk {

MainWindow::MainWindow(DiagRunner &runner, QWidget *parent) : QMainWindow(parent), m_runner(runner)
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

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    auto *header = new QHBoxLayout;
    header->addStretch(1);
    m_runAllButton = new QPushButton(QStringLiteral("Run All"), central);
    connect(m_runAllButton, &QPushButton::clicked, m_runAllAction, &QAction::trigger);
    header->addWidget(m_runAllButton);
    column->addLayout(header);
    column->addStretch(1);
    setCentralWidget(central);

    connect(&m_runner, &DiagRunner::isRunningAllChanged, m_runAllButton,
            [this](bool running) { m_runAllButton->setEnabled(!running); });

    buildMenu();
}

void MainWindow::buildMenu()
{
    QMenu *menu = menuBar()->addMenu(QStringLiteral("Diagnostics"));
    menu->addAction(m_runAllAction);
    menu->addAction(m_copyReportAction);
}

void MainWindow::runAll()
{
    // The run continues on its own; the runner ignores a second call while one is going.
    m_runner.runAll();
}

void MainWindow::copyReport()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_runner.markdownReport());
}

} // namespace velk
