#pragma once

#include "runner/Catalogue.h"

#include <QMap>
#include <QWidget>

class QLabel;
class QLayout;
class QToolButton;

namespace velk {

class CheckRow;

// One section of the catalogue: a heading that opens and closes the block,
// with the section's title and coloured summary, over the section's rows.
class SectionBlock final : public QWidget {
    Q_OBJECT
public:
    SectionBlock(DiagSection section, const Endpoints &endpoints, QWidget *parent = nullptr);

    DiagSection section() const { return m_section; }
    // Updates the heading's summary from the section's rows.
    void setRows(const QList<DiagResult> &rows);
    void setExpanded(bool open);
    bool isExpanded() const { return m_expanded; }

    QToolButton *toggle() const { return m_toggle; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *summaryLabel() const { return m_summary; }
    CheckRow *row(DiagCheckID id) const { return m_rows.value(id); }
    const QMap<DiagCheckID, CheckRow *> &rows() const { return m_rows; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

signals:
    // The user opened or closed the block.
    void toggled(velk::DiagSection section, bool open);

private:
    bool onHeading(const QMouseEvent *event) const;

    DiagSection m_section;
    bool m_expanded = false;
    QLayout *m_heading = nullptr;
    QToolButton *m_toggle = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_summary = nullptr;
    QWidget *m_body = nullptr;
    QMap<DiagCheckID, CheckRow *> m_rows;
};

} // namespace velk
