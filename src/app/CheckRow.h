#pragma once

#include "runner/Catalogue.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace velk {

class GlyphSlot;
class Spinner;
class TextView;
class TintedBox;

// One check of the catalogue: glyph, title (subtitle as its tooltip),
// latency or running time and "Run" button; under them the red detail box
// of a failed check and the check's "Log".
class CheckRow final : public QWidget {
    Q_OBJECT
public:
    CheckRow(DiagCheckID id, const Endpoints &endpoints, QWidget *parent = nullptr);

    DiagCheckID checkID() const { return m_id; }

    // Shows the row; the running time is used while the row runs.
    void setResult(const DiagResult &row, std::optional<double> runningSeconds);
    // Moves the running time on (the runner's ticker).
    void setRunningSeconds(std::optional<double> runningSeconds);
    // The "Run" button is absent while every check runs.
    void setRunAllInProgress(bool running);
    void setLogOpen(bool open);

    const DiagResult &result() const { return m_row; }
    QLabel *glyphLabel() const { return m_glyph; }
    Spinner *spinner() const { return m_spinner; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *metaLabel() const { return m_meta; }
    QPushButton *runButton() const { return m_runButton; }
    // Present only for a failed row; the view is made (and stays) once the
    // row has failed.
    TintedBox *detailBox() const { return m_detailBox; }
    TextView *detailView() const { return m_detailView; }
    // Present only when the log is not empty; the view is made (and stays)
    // once the log has been opened.
    QToolButton *logToggle() const { return m_logToggle; }
    TintedBox *logBox() const { return m_logBox; }
    TextView *logView() const { return m_logView; }
    bool isLogOpen() const { return m_logOpen; }

signals:
    void runRequested(velk::DiagCheckID id);
    // The user opened or closed the "Log".
    void logToggled(velk::DiagCheckID id, bool open);

private:
    void showLog();
    TextView *makeTextView(TintedBox *box, QWidget *after, const QFont &font);

    DiagCheckID m_id;
    DiagResult m_row;
    // The row's font when it was made, which its text styles derive from.
    const QFont m_baseFont = font();
    bool m_logOpen = false;

    GlyphSlot *m_glyphFrame = nullptr;
    QLabel *m_glyph = nullptr;
    Spinner *m_spinner = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_meta = nullptr;
    QPushButton *m_runButton = nullptr;
    TintedBox *m_detailBox = nullptr;
    TextView *m_detailView = nullptr;
    QToolButton *m_logToggle = nullptr;
    TintedBox *m_logBox = nullptr;
    TextView *m_logView = nullptr;
};

} // namespace velk
