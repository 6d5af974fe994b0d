/*
 * Draws a ring of ticks and turns it by moving the darkest tick one place every 100 ms. The timer
 * runs while the widget is shown and not resting; setResting, showEvent and hideEvent start and
 * stop it between them. Each timeout advances m_step, from which paintEvent works out how faded
 * each tick is.
 */
#include "Spinner.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>

namespace velk {

Spinner::Spinner(int diameter, QWidget *parent) : QWidget(parent), m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize Spinner::sizeHint() const
{
    return QSize(m_diameter, m_diameter);
}

void Spinner::setResting(bool resting)
{
    if (resting == m_resting)
        return;
    m_resting = resting;
    // A hidden spinner gets no timer here; showEvent starts it once the widget appears.
    if (!resting && isVisible())
        m_timer.start(100, this);
    else
        m_timer.stop();
    update();
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_resting)
        m_timer.start(100, this);
}

void Spinner::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

void Spinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    m_step = (m_step + 1) % kTicks;
    update();
}

void Spinner::paintEvent(QPaintEvent *)
{
    if (m_resting)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    QColor colour = palette().color(QPalette::WindowText);
    QPen pen;
    pen.setWidthF(qMax(1.5, side / 9.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kTicks; ++i) {
        // The head of the ring is darkest; the ticks behind it fade out.
        const int age = (m_step - i + kTicks) % kTicks;
        // With 8 ticks, age 0 gives an alpha of 1.0 and age 7 gives 1.0 - 0.8 * 7 / 7 = 0.2, so
        // the oldest tick stays faintly visible.
        colour.setAlphaF(float(1.0 - 0.8 * age / (kTicks - 1)));
        pen.setColor(colour);
        painter.setPen(pen);
        // Tick 0 points straight up; y grows downwards, so the ring turns clockwise.
        const qreal angle = 2.0 * M_PI * i / kTicks - M_PI / 2.0;
        painter.drawLine(QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                         QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
    }
}

} // namespace velk
