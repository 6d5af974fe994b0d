#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace velk {

class DiagRunner;

// The run's counts, its elapsed time and its progress.
class SummaryBar final : public QWidget {
    Q_OBJECT
public:
    explicit SummaryBar(QWidget *parent = nullptr);

    void refreshCounts(const DiagRunner &runner);
    void refreshElapsed(double seconds);

    // The counts line as one text, as it reads on screen.
    QString countsText() const;
    QLabel *passedLabel() const { return m_passed; }
    QLabel *failedLabel() const { return m_failed; }
    QLabel *skippedLabel() const { return m_skipped; }
    QLabel *elapsedLabel() const { return m_elapsed; }
    QProgressBar *progressBar() const { return m_progress; }

private:
    void setProgress(int value);

    QLabel *m_passed = nullptr;
    QLabel *m_failed = nullptr;
    QLabel *m_pending = nullptr;
    QLabel *m_skippedDot = nullptr;
    QLabel *m_skipped = nullptr;
    QLabel *m_elapsed = nullptr;
    QList<QLabel *> m_pieces;
    QProgressBar *m_progress = nullptr;
};

} // namespace velk
