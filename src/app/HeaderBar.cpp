#include "HeaderBar.h"

#include <QEvent>

#include <algorithm>

namespace velk {

namespace {

int blockHeight(QWidget *block, int width)
{
    const int forWidth = block->hasHeightForWidth() ? block->heightForWidth(width) : -1;
    return forWidth >= 0 ? forWidth : block->sizeHint().height();
}

QSize controlSize(QWidget *control)
{
    return control->sizeHint().expandedTo(control->minimumSize()).boundedTo(control->maximumSize());
}

// The narrowest a control may be made: the width a row gives it when the
// row is narrower than the control's own width.
int controlMinimumWidth(QWidget *control)
{
    const int least = control->minimumSizeHint().width();
    return std::clamp(least, control->minimumWidth(), controlSize(control).width());
}

} // namespace

HeaderBar::HeaderBar(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void HeaderBar::setTitleBlock(QWidget *block, QWidget *keepWhole)
{
    m_titleBlock = block;
    m_keepWhole = keepWhole;
    block->setParent(this);
    block->installEventFilter(this);
    arrange();
}

void HeaderBar::addControl(QWidget *control)
{
    control->setParent(this);
    control->installEventFilter(this);
    m_controls.append(control);
    arrange();
}

QList<QWidget *> HeaderBar::shownControls() const
{
    QList<QWidget *> shown;
    for (QWidget *control : m_controls) {
        if (!control->isHidden())
            shown.append(control);
    }
    return shown;
}

HeaderBar::Placement HeaderBar::place(int width) const
{
    Placement p;
    const int inner = std::max(0, width - 2 * kMargin);
    const QList<QWidget *> controls = shownControls();
    int controlsWidth = 0;
    int controlsHeight = 0;
    for (QWidget *control : controls) {
        const QSize size = controlSize(control);
        controlsWidth += size.width();
        controlsHeight = std::max(controlsHeight, size.height());
    }
    if (!controls.isEmpty())
        controlsWidth += kSpacing * int(controls.size() - 1);
    const int titleFloor = m_keepWhole ? m_keepWhole->sizeHint().width() : 0;

    p.besideTitle = controls.isEmpty() || titleFloor + kSpacing + controlsWidth <= inner;
    if (p.besideTitle) {
        const int titleWidth = controls.isEmpty() ? inner : inner - kSpacing - controlsWidth;
        const int titleHeight = m_titleBlock ? blockHeight(m_titleBlock, titleWidth) : 0;
        const int rowHeight = std::max(titleHeight, controlsHeight);
        p.title = QRect(kMargin, kMargin + (rowHeight - titleHeight) / 2, titleWidth, titleHeight);
        int x = kMargin + inner - controlsWidth;
        for (QWidget *control : controls) {
            const QSize size = controlSize(control);
            p.controls.append(QRect(x, kMargin + (rowHeight - size.height()) / 2, size.width(), size.height()));
            x += size.width() + kSpacing;
        }
        p.height = rowHeight + 2 * kMargin;
        return p;
    }

    // The title block on its own row, the controls in rows under it, each
    // row as full as it can be and against the trailing edge.
    const int titleHeight = m_titleBlock ? blockHeight(m_titleBlock, inner) : 0;
    p.title = QRect(kMargin, kMargin, inner, titleHeight);
    int y = kMargin + titleHeight + kRowSpacing;
    for (qsizetype first = 0; first < controls.size();) {
        qsizetype last = first;
        int rowWidth = std::min(inner, controlSize(controls[first]).width());
        while (last + 1 < controls.size() && rowWidth + kSpacing + controlSize(controls[last + 1]).width() <= inner) {
            ++last;
            rowWidth += kSpacing + controlSize(controls[last]).width();
        }
        int x = kMargin + inner - rowWidth;
        for (qsizetype i = first; i <= last; ++i) {
            const QSize size = controlSize(controls[i]);
            const int w = std::min(inner, size.width());
            p.controls.append(QRect(x, y + (controlsHeight - size.height()) / 2, w, size.height()));
            x += w + kSpacing;
        }
        y += controlsHeight + kRowSpacing;
        first = last + 1;
    }
    p.height = y - kRowSpacing + kMargin;
    return p;
}

void HeaderBar::arrange()
{
    if (m_arranging)
        return;
    m_arranging = true;
    const Placement p = place(width());
    if (m_titleBlock)
        m_titleBlock->setGeometry(p.title);
    const QList<QWidget *> controls = shownControls();
    for (qsizetype i = 0; i < controls.size(); ++i)
        controls[i]->setGeometry(p.controls[i]);
    if (height() != p.height || minimumHeight() != p.height)
        setFixedHeight(p.height);
    m_arranging = false;
}

QSize HeaderBar::sizeHint() const
{
    int width = 2 * kMargin + (m_titleBlock ? m_titleBlock->sizeHint().width() : 0);
    for (QWidget *control : shownControls())
        width += kSpacing + controlSize(control).width();
    return QSize(width, place(width).height);
}

QSize HeaderBar::minimumSizeHint() const
{
    // As narrow as the widest control can be: the rest moves to other rows,
    // and a control wider than its row is made narrower.
    int widest = m_keepWhole ? m_keepWhole->minimumSizeHint().width() : 0;
    for (QWidget *control : shownControls())
        widest = std::max(widest, controlMinimumWidth(control));
    const int width = widest + 2 * kMargin;
    return QSize(width, place(width).height);
}

bool HeaderBar::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        arrange();
        updateGeometry();
    }
    return QWidget::event(event);
}

bool HeaderBar::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::LayoutRequest:
    case QEvent::FontChange:
        if (watched->parent() == this) {
            arrange();
            updateGeometry();
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void HeaderBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

} // namespace velk
