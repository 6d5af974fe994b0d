#include "SummaryBar.h"

#include "WindowStyle.h"
#include "WindowText.h"

#include "runner/DiagRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velk {

namespace {

constexpr int kProgressSteps = 1000;

} // namespace

SummaryBar::SummaryBar(QWidget *parent) : QWidget(parent)
{
    const QFont base = font();
    const QFont countsFont = styledFont(base, TextStyle::Callout, QFont::Medium);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(8);

    auto *counts = new QHBoxLayout;
    counts->setSpacing(0);
    counts->setContentsMargins(0, 0, 0, 0);
    auto piece = [&](TextTone tone) {
        QLabel *label = plainLabel(QString(), this);
        label->setFont(countsFont);
        setTextTone(label, tone);
        counts->addWidget(label);
        m_pieces.append(label);
        return label;
    };
    m_passed = piece(TextTone::Green);
    piece(TextTone::Secondary)->setText(QStringLiteral(" · "));
    m_failed = piece(TextTone::Secondary);
    piece(TextTone::Secondary)->setText(QStringLiteral(" · "));
    m_pending = piece(TextTone::Secondary);
    m_skippedDot = piece(TextTone::Secondary);
    m_skippedDot->setText(QStringLiteral(" · "));
    m_skipped = piece(TextTone::Tertiary);
    counts->addStretch(1);
    m_elapsed = plainLabel(QString(), this);
    m_elapsed->setFont(styledFont(base, TextStyle::Body));
    setTextTone(m_elapsed, TextTone::Secondary);
    counts->addWidget(m_elapsed);
    column->addLayout(counts);

    m_progress = new QProgressBar(this);
    m_progress->setRange(0, kProgressSteps);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    column->addWidget(m_progress);

    refreshElapsed(0);
}

void SummaryBar::refreshCounts(const DiagRunner &runner)
{
    const int failed = runner.failedCount();
    const int skipped = runner.skipCount();
    m_passed->setText(QStringLiteral("✓ %1 passed").arg(runner.passedCount()));
    m_failed->setText(QStringLiteral("✕ %1 failed").arg(failed));
    setTextTone(m_failed, failed >= 1 ? TextTone::Red : TextTone::Secondary);
    m_pending->setText(QStringLiteral("◔ %1 pending").arg(runner.pendingCount()));
    m_skipped->setText(QStringLiteral("%1 skipped").arg(skipped));
    m_skippedDot->setVisible(skipped >= 1);
    m_skipped->setVisible(skipped >= 1);

    const qsizetype rows = runner.results().size();
    const double fraction = double(runner.finishedCount()) / double(rows > 0 ? rows : 1);
    setProgress(int(std::lround(fraction * kProgressSteps)));
}

void SummaryBar::setProgress(int value)
{
    const int before = m_progress->value();
    if (value == before)
        return;
    if (!m_progress->updatesEnabled()) {
        m_progress->setValue(value);
        return;
    }
    // QProgressBar::setValue draws the bar at once, and with it everything
    // of the window waiting to be drawn. Its updates are held while the value
    // changes (as setUpdatesEnabled(false) holds them; the bar has no
    // children), and then only the stretch between the old and the new end
    // of the filled part is drawn, with the rest of this turn of the event
    // loop: the bar is filled from one end, so nothing else of it changes.
    m_progress->setAttribute(Qt::WA_UpdatesDisabled, true);
    m_progress->setValue(value);
    m_progress->setAttribute(Qt::WA_UpdatesDisabled, false);

    const QRect bar = m_progress->rect();
    const auto edge = [&](int v) {
        return bar.left()
            + int(std::lround(double(bar.width()) * (v - m_progress->minimum())
                              / std::max(1, m_progress->maximum() - m_progress->minimum())));
    };
    // Room for the rounded, outlined end of the filled part on either side.
    const int margin = bar.height() + 8;
    QRect changed(QPoint(std::min(edge(before), edge(value)) - margin, bar.top()),
                  QPoint(std::max(edge(before), edge(value)) + margin, bar.bottom()));
    const bool fromTheRight = m_progress->invertedAppearance() != (m_progress->layoutDirection() == Qt::RightToLeft);
    if (fromTheRight)
        changed.moveLeft(bar.left() + bar.right() - changed.right());
    m_progress->update(changed & bar);
}

void SummaryBar::refreshElapsed(double seconds)
{
    m_elapsed->setText(formatSeconds(seconds) + QStringLiteral(" elapsed"));
}

QString SummaryBar::countsText() const
{
    QString text;
    for (QLabel *label : m_pieces) {
        if (!label->isHidden())
            text += label->text();
    }
    return text;
}

} // namespace velk
