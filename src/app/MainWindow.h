#pragma once

#include "ElidedLabel.h"

#include "runner/Catalogue.h"

#include <QMainWindow>
#include <QMap>
#include <QSet>

#include <functional>

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace velk {

class CheckRow;
class DiagRunner;
class Footer;
class HeaderBar;
class SectionBlock;
class Spinner;
class SummaryBar;

// The one window of the app: header with switches and commands, the run's
// summary, one collapsible block per section with its check rows, and a
// footer. Everything shown comes from the runner; the window writes to it
// only through run, runAll and the three switches.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kDefaultWidth = 860;
    static constexpr int kDefaultHeight = 680;
    static constexpr int kMinimumWidth = 720;
    static constexpr int kMinimumHeight = 520;

    explicit MainWindow(DiagRunner &runner, QWidget *parent = nullptr);

    // What "Exit" and its key do; quitting the application unless replaced.
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }

    // Shared by the menu item and the header button, so its key is bound once.
    QAction *runAllAction() const { return m_runAllAction; }
    QAction *exitAction() const { return m_exitAction; }

    // Header.
    ElidedLabel *titleLabel() const { return m_titleLabel; }
    ElidedLabel *versionLabel() const { return m_versionLabel; }
    QLabel *subtitleLabel() const { return m_subtitleLabel; }
    QCheckBox *startGatewayBox() const { return m_startGatewayBox; }
    QCheckBox *startWebRTCBox() const { return m_startWebRTCBox; }
    QCheckBox *stopOnFailBox() const { return m_stopOnFailBox; }
    // Hidden while the runner knows no newer release.
    ElidedButton *updateButton() const { return m_updateButton; }
    QPushButton *copyReportButton() const { return m_copyReportButton; }
    QPushButton *runAllButton() const { return m_runAllButton; }
    Spinner *runAllSpinner() const { return m_runAllSpinner; }
    QPushButton *exitButton() const { return m_exitButton; }

    SummaryBar *summaryBar() const { return m_summaryBar; }
    QScrollArea *sectionList() const { return m_sectionList; }
    SectionBlock *sectionBlock(DiagSection section) const { return m_sections.value(section); }
    CheckRow *checkRow(DiagCheckID id) const;
    Footer *footer() const { return m_footer; }

    const QSet<DiagSection> &expandedSections() const { return m_expandedSections; }
    const QSet<QString> &expandedLogs() const { return m_expandedLogs; }

signals:
    // The report just put on the clipboard by "Copy report" or its menu item.
    void reportCopied(const QString &report);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildSectionList();
    void buildMenu();
    void bindRunner();
    // Binds a row the section has just made and shows it as it should be.
    void setUpRow(CheckRow *row);
    // The runner's results of one section, in the section's order.
    QList<DiagResult> sectionResults(DiagSection section) const;

    void runAll();
    void runOne(DiagCheckID id);
    void copyReport();

    // Opens every section holding a running or failed row; never closes one.
    void autoExpandSections();
    void setSectionExpanded(DiagSection section, bool open);
    void setLogOpen(DiagCheckID id, bool open);

    void startReleaseCheck();

    // One row, as the runner announced its change, and what depends on it.
    void refreshRow(DiagCheckID id);
    void refreshSummary();
    // Every row (the runner reset them all).
    void refreshResults();
    void refreshRunningTimes();
    void refreshRunAll(bool running);
    void refreshUpdateButton();

    DiagRunner &m_runner;
    std::function<void()> m_quit;
    bool m_launched = false;
    // Set by a row's change until the runner's change of the rows follows it.
    bool m_rowRefreshed = false;

    QSet<DiagSection> m_expandedSections;
    // How many rows of each section are running or failed, as shown.
    QMap<DiagSection, int> m_openingRows;
    QSet<QString> m_expandedLogs;

    QAction *m_runAllAction = nullptr;
    QAction *m_copyReportAction = nullptr;
    QAction *m_exitAction = nullptr;

    ElidedLabel *m_titleLabel = nullptr;
    ElidedLabel *m_versionLabel = nullptr;
    QLabel *m_subtitleLabel = nullptr;
    QCheckBox *m_startGatewayBox = nullptr;
    QCheckBox *m_startWebRTCBox = nullptr;
    QCheckBox *m_stopOnFailBox = nullptr;
    ElidedButton *m_updateButton = nullptr;
    QPushButton *m_copyReportButton = nullptr;
    QPushButton *m_runAllButton = nullptr;
    Spinner *m_runAllSpinner = nullptr;
    QPushButton *m_exitButton = nullptr;

    SummaryBar *m_summaryBar = nullptr;
    QScrollArea *m_sectionList = nullptr;
    QMap<DiagSection, SectionBlock *> m_sections;
    Footer *m_footer = nullptr;
};

} // namespace velk
