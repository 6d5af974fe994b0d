#pragma once

#include <QMainWindow>

class QAction;
class QPushButton;

namespace velk {

class DiagRunner;

// The one window of the app: runs the checks and shows their rows.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kDefaultWidth = 860;
    static constexpr int kDefaultHeight = 680;
    static constexpr int kMinimumWidth = 720;
    static constexpr int kMinimumHeight = 520;

    explicit MainWindow(DiagRunner &runner, QWidget *parent = nullptr);

    // Shared by the menu item and the header button, so its key is bound once.
    QAction *runAllAction() const { return m_runAllAction; }
    QAction *copyReportAction() const { return m_copyReportAction; }
    QPushButton *runAllButton() const { return m_runAllButton; }

private:
    void buildMenu();
    void runAll();
    void copyReport();

    DiagRunner &m_runner;
    QAction *m_runAllAction = nullptr;
    QAction *m_copyReportAction = nullptr;
    QPushButton *m_runAllButton = nullptr;
};

} // namespace velk
