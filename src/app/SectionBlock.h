#pragma once

#include "runner/Catalogue.h"

#include <QMap>
#include <QWidget>

#include <functional>

class QLabel;
class QLayout;
class QToolButton;

namespace velk {

class CheckRow;

// One section of the catalogue: a heading that opens and closes the block,
// with the section's title and coloured summary, over the section's rows.
// The rows are made when the block first opens or one of them is asked for;
// the heading sums up the section whether they exist yet or not.
class SectionBlock final : public QWidget {
    Q_OBJECT
public:
    // Shows a row just made as the rows made before it show (its result and
    // the like); it is called once per row, in the section's order.
    using RowSetUp = std::function<void(CheckRow *row)>;

    SectionBlock(DiagSection section, const Endpoints &endpoints, QWidget *parent = nullptr);

    DiagSection section() const { return m_section; }
    void setRowSetUp(RowSetUp setUp) { m_rowSetUp = std::move(setUp); }
    // Updates the heading's summary from the section's rows.
    void setRows(const QList<DiagResult> &rows);
    void setExpanded(bool open);
    bool isExpanded() const { return m_expanded; }

    QToolButton *toggle() const { return m_toggle; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *summaryLabel() const { return m_summary; }
    // These make the rows if they do not exist yet.
    CheckRow *row(DiagCheckID id);
    const QMap<DiagCheckID, CheckRow *> &rows();
    // The rows made so far: none, or all of them.
    const QMap<DiagCheckID, CheckRow *> &madeRows() const { return m_rows; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

signals:
    // The user opened or closed the block.
    void toggled(velk::DiagSection section, bool open);

private:
    bool onHeading(const QMouseEvent *event) const;
    void makeRows();

    DiagSection m_section;
    Endpoints m_endpoints;
    RowSetUp m_rowSetUp;
    bool m_expanded = false;
    QLayout *m_heading = nullptr;
    QToolButton *m_toggle = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_summary = nullptr;
    QWidget *m_body = nullptr;
    QMap<DiagCheckID, CheckRow *> m_rows;
};

} // namespace velk
