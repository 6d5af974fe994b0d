#include "CheckRow.h"

#include "Spinner.h"
#include "TextBox.h"
#include "WindowStyle.h"
#include "WindowText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace velk {

namespace {

constexpr int kGlyphWidth = 18;

QColor withAlpha(QColor colour, float alpha)
{
    colour.setAlphaF(alpha);
    return colour;
}

} // namespace

// The status glyph or, while the check runs, the spinner, in one place.
// Like a stacked layout it hands each its whole rectangle (within its own
// limits) and asks for room enough for either. It has no layout of its own,
// though, and the spinner (on top) only rests while the glyph shows: a row
// that starts or ends never lays out the rows around it at once, as showing
// a widget in a layout does, and shows one widget at most (which may cost a
// round trip to the window system, for the pointer's position).
class GlyphSlot final : public QWidget {
public:
    explicit GlyphSlot(QWidget *parent) : QWidget(parent) {}

    void setPieces(QWidget *glyph, QWidget *spinnerFrame, Spinner *spinner)
    {
        m_glyph = glyph;
        m_spinnerFrame = spinnerFrame;
        m_spinnerFrame->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_spinner = spinner;
        m_spinner->setResting(true);
    }
    void showSpinner(bool on)
    {
        m_spinner->setResting(!on);
        m_glyph->setVisible(!on);
    }

    QSize sizeHint() const override { return m_glyph->sizeHint().expandedTo(m_spinnerFrame->sizeHint()); }
    QSize minimumSizeHint() const override { return smallest(m_glyph).expandedTo(smallest(m_spinnerFrame)); }

protected:
    bool event(QEvent *event) override
    {
        // A piece asked for another size: the row lays out again only when
        // the slot's own size hints change with it.
        if (event->type() == QEvent::LayoutRequest) {
            const QSize hint = sizeHint();
            const QSize minimum = minimumSizeHint();
            if (hint != m_hint || minimum != m_minimum) {
                m_hint = hint;
                m_minimum = minimum;
                updateGeometry();
            }
            return true;
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_glyph->setGeometry(rect());
        m_spinnerFrame->setGeometry(rect());
    }

private:
    // The least size a layout gives a widget.
    static QSize smallest(const QWidget *w)
    {
        const QSizePolicy policy = w->sizePolicy();
        QSize size = w->minimumSizeHint();
        const QSize hint = w->sizeHint();
        if (!(policy.horizontalPolicy() & QSizePolicy::ShrinkFlag))
            size.setWidth(hint.width());
        if (!(policy.verticalPolicy() & QSizePolicy::ShrinkFlag))
            size.setHeight(hint.height());
        if (w->minimumWidth() > 0)
            size.setWidth(w->minimumWidth());
        if (w->minimumHeight() > 0)
            size.setHeight(w->minimumHeight());
        return size.boundedTo(w->maximumSize()).expandedTo(QSize(0, 0));
    }

    QWidget *m_glyph = nullptr;
    QWidget *m_spinnerFrame = nullptr;
    Spinner *m_spinner = nullptr;
    QSize m_hint;
    QSize m_minimum;
};

CheckRow::CheckRow(DiagCheckID id, const Endpoints &endpoints, QWidget *parent)
    : QWidget(parent), m_id(id), m_row(DiagResult::notRun(id))
{
    setObjectName(QStringLiteral("row.") + rawValue(id));
    const QFont &base = m_baseFont;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 3, 0, 3);
    column->setSpacing(6);

    // The main line.
    auto *line = new QHBoxLayout;
    line->setSpacing(10);
    line->setContentsMargins(0, 0, 0, 0);

    m_glyphFrame = new GlyphSlot(this);
    m_glyphFrame->setFixedWidth(kGlyphWidth);
    m_glyph = plainLabel(QString(), m_glyphFrame);
    m_glyph->setAlignment(Qt::AlignCenter);
    m_spinner = new Spinner(14, m_glyphFrame);
    auto *spinnerFrame = new QWidget(m_glyphFrame);
    spinnerFrame->setFixedSize(kGlyphWidth, kGlyphWidth);
    auto *spinnerLayout = new QHBoxLayout(spinnerFrame);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_glyphFrame->setPieces(m_glyph, spinnerFrame, m_spinner);
    line->addWidget(m_glyphFrame);

    m_title = plainLabel(title(id, endpoints), this);
    m_title->setFont(styledFont(base, TextStyle::Body));
    m_title->setToolTip(blurb(id, endpoints));
    line->addWidget(m_title);

    line->addSpacing(8);
    line->addStretch(1);

    m_meta = plainLabel(QString(), this);
    m_meta->setFont(styledFont(base, TextStyle::Caption));
    setTextTone(m_meta, TextTone::Secondary);
    line->addWidget(m_meta);

    m_runButton = new QPushButton(QStringLiteral("Run"), this);
    m_runButton->setFont(styledFont(base, TextStyle::Caption));
    fitToText(m_runButton);
    m_runButton->setFocusPolicy(Qt::TabFocus);
    connect(m_runButton, &QPushButton::clicked, this, [this] { emit runRequested(m_id); });
    line->addWidget(m_runButton);
    column->addLayout(line);

    // The detail of a failed check: red text on a light red box. Its text
    // view is made when a failure first shows.
    m_detailBox = new TintedBox(withAlpha(kRed, 0.12f), 6, this);
    m_detailBox->setObjectName(QStringLiteral("detailBox"));
    auto *detailLayout = new QVBoxLayout(m_detailBox);
    detailLayout->setContentsMargins(8, 8, 8, 8);
    m_detailBox->hide();
    column->addWidget(m_detailBox);

    // The log, behind a disclosure.
    m_logToggle = new QToolButton(this);
    m_logToggle->setText(QStringLiteral("Log"));
    m_logToggle->setFont(styledFont(base, TextStyle::Caption));
    m_logToggle->setAutoRaise(true);
    m_logToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_logToggle->setArrowType(Qt::RightArrow);
    m_logToggle->setIconSize(QSize(8, 8));
    m_logToggle->hide();
    connect(m_logToggle, &QToolButton::clicked, this, [this] {
        setLogOpen(!m_logOpen);
        emit logToggled(m_id, m_logOpen);
    });
    column->addWidget(m_logToggle, 0, Qt::AlignLeft);

    // Its text view is made when the log is first opened.
    m_logBox = new TintedBox(withAlpha(toneColor(TextTone::Primary), 0.04f), 6, this);
    m_logBox->setObjectName(QStringLiteral("logBox"));
    auto *logLayout = new QVBoxLayout(m_logBox);
    logLayout->setContentsMargins(8, 8, 8, 8);
    m_logBox->hide();
    column->addWidget(m_logBox);

    setResult(m_row, std::nullopt);
}

void CheckRow::setResult(const DiagResult &row, std::optional<double> runningSeconds)
{
    m_row = row;

    const bool running = row.status == DiagStatus::Running;
    m_glyphFrame->showSpinner(running);
    m_glyph->setText(statusGlyph(row.status));
    setTextTone(m_glyph, statusGlyphTone(row.status));
    QFont glyphFont = font();
    if (row.status == DiagStatus::Pass || row.status == DiagStatus::Fail)
        glyphFont.setWeight(QFont::DemiBold);
    m_glyph->setFont(glyphFont);

    m_meta->setText(trailingMeta(row, runningSeconds));
    m_runButton->setEnabled(!running);

    const bool failed = row.status == DiagStatus::Fail;
    if (failed && !m_detailView) {
        m_detailView = makeTextView(m_detailBox, m_runButton, styledFont(m_baseFont, TextStyle::Callout));
        m_detailView->setTextColor(kRed);
    }
    m_detailBox->setVisible(failed);
    if (failed) {
        // Laid out once, at the width the box has in the row.
        layout()->activate();
        m_detailView->setText(row.detail);
    }

    m_logToggle->setVisible(!row.log.isEmpty());
    showLog();
}

void CheckRow::setRunningSeconds(std::optional<double> runningSeconds)
{
    if (m_row.status == DiagStatus::Running)
        m_meta->setText(trailingMeta(m_row, runningSeconds));
}

void CheckRow::setRunAllInProgress(bool running)
{
    m_runButton->setVisible(!running);
}

void CheckRow::setLogOpen(bool open)
{
    m_logOpen = open;
    m_logToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    showLog();
}

void CheckRow::showLog()
{
    const bool visible = m_logOpen && !m_row.log.isEmpty();
    if (visible && !m_logView)
        m_logView = makeTextView(m_logBox, m_logToggle, monospacedFont(m_baseFont, TextStyle::Caption));
    m_logBox->setVisible(visible);
    // The text is only handed to the view while it is shown, and once the
    // view has its width: the height of a long log is then estimated once,
    // at the right width (the view lays out only what is on screen).
    if (visible) {
        layout()->activate();
        m_logView->setText(m_row.log);
    }
}

TextView *CheckRow::makeTextView(TintedBox *box, QWidget *after, const QFont &font)
{
    auto *view = new TextView(box);
    view->setFont(font);
    box->layout()->addWidget(view);
    // In the keyboard's order the view follows the control above it, as if
    // it had been there from the start.
    QWidget::setTabOrder(after, view);
    return view;
}

} // namespace velk
