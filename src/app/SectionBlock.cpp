#include "SectionBlock.h"

#include "CheckRow.h"
#include "WindowStyle.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace velk {

SectionBlock::SectionBlock(DiagSection section, const Endpoints &endpoints, QWidget *parent)
    : QWidget(parent), m_section(section), m_endpoints(endpoints)
{
    setObjectName(QStringLiteral("section.") + rawValue(section));
    const QFont base = font();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(0);

    auto *heading = new QHBoxLayout;
    m_heading = heading;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(6);
    m_toggle = new QToolButton(this);
    m_toggle->setAutoRaise(true);
    m_toggle->setArrowType(Qt::RightArrow);
    m_toggle->setIconSize(QSize(9, 9));
    m_toggle->setToolTip(QString());
    connect(m_toggle, &QToolButton::clicked, this, [this] {
        setExpanded(!m_expanded);
        emit toggled(m_section, m_expanded);
    });
    heading->addWidget(m_toggle);
    m_title = plainLabel(sectionTitle(section), this);
    m_title->setFont(styledFont(base, TextStyle::Headline));
    heading->addWidget(m_title);
    heading->addStretch(1);
    m_summary = plainLabel(QString(), this);
    m_summary->setFont(styledFont(base, TextStyle::Subheadline, QFont::Medium));
    heading->addWidget(m_summary);
    column->addLayout(heading);

    m_body = new QWidget(this);
    auto *body = new QVBoxLayout(m_body);
    // Rows sit under the heading's title, past its disclosure arrow.
    body->setContentsMargins(22, 2, 4, 4);
    body->setSpacing(0);
    m_body->hide();
    column->addWidget(m_body);

    QList<DiagResult> rows;
    for (DiagCheckID id : checks(section))
        rows.append(DiagResult::notRun(id));
    setRows(rows);
}

CheckRow *SectionBlock::row(DiagCheckID id)
{
    makeRows();
    return m_rows.value(id);
}

const QMap<DiagCheckID, CheckRow *> &SectionBlock::rows()
{
    makeRows();
    return m_rows;
}

void SectionBlock::makeRows()
{
    if (!m_rows.isEmpty())
        return;
    // Rows made now come last in the window's keyboard order; each control
    // is put back after the one before it, as if made with the heading.
    QWidget *previous = m_toggle;
    const auto follow = [&previous](QWidget *control) {
        QWidget::setTabOrder(previous, control);
        previous = control;
    };
    QList<CheckRow *> made;
    for (DiagCheckID id : checks(m_section)) {
        auto *row = new CheckRow(id, m_endpoints, m_body);
        m_rows.insert(id, row);
        m_body->layout()->addWidget(row);
        follow(row->runButton());
        follow(row->logToggle());
        made.append(row);
    }
    if (m_rowSetUp) {
        for (CheckRow *row : made)
            m_rowSetUp(row);
    }
}

void SectionBlock::setRows(const QList<DiagResult> &rows)
{
    m_summary->setText(sectionSummary(rows));
    setTextTone(m_summary, sectionSummaryTone(rows));
}

void SectionBlock::setExpanded(bool open)
{
    m_expanded = open;
    m_toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    if (open)
        makeRows();
    m_body->setVisible(open);
}

bool SectionBlock::onHeading(const QMouseEvent *event) const
{
    return event->button() == Qt::LeftButton && m_heading->geometry().contains(event->position().toPoint());
}

void SectionBlock::mousePressEvent(QMouseEvent *event)
{
    if (onHeading(event)) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SectionBlock::mouseReleaseEvent(QMouseEvent *event)
{
    // A click anywhere on the heading opens or closes the block, like its arrow.
    if (onHeading(event)) {
        m_toggle->click();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace velk
