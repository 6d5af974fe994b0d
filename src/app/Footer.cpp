#include "Footer.h"

#include "ElidedLabel.h"
#include "WindowStyle.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velk {

Footer::Footer(QWidget *parent) : QWidget(parent)
{
    const QFont base = font();

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(16);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->setContentsMargins(0, 0, 0, 0);
    m_gateway = plainLabel(QString(), this);
    m_gateway->setFont(monospacedFont(base, TextStyle::Caption));
    lines->addWidget(m_gateway);
    // One line; cut short with "…" when the window is too narrow for it.
    m_keySummary = new ElidedLabel(QString(), this);
    m_keySummary->setFont(styledFont(base, TextStyle::Caption));
    setTextTone(m_keySummary, TextTone::Secondary);
    lines->addWidget(m_keySummary);
    m_version = plainLabel(QString(), this);
    m_version->setFont(styledFont(base, TextStyle::Caption2));
    setTextTone(m_version, TextTone::Tertiary);
    lines->addWidget(m_version);
    row->addLayout(lines, 0);
    row->setAlignment(lines, Qt::AlignTop);

    row->addStretch(1);

    m_lastError = plainLabel(QString(), this);
    m_lastError->setFont(styledFont(base, TextStyle::Caption));
    setTextTone(m_lastError, TextTone::Red);
    m_lastError->setMaximumWidth(kErrorWidth);
    m_lastError->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lastError->hide();
    row->addWidget(m_lastError, 0, Qt::AlignRight | Qt::AlignTop);
}

void Footer::setGatewayBaseURL(const QString &url)
{
    m_gateway->setText(QStringLiteral("Gateway ") + url);
}

void Footer::setKeySummary(const QString &summary)
{
    m_keySummary->setFullText(summary);
}

void Footer::setVersionLabel(const QString &label)
{
    m_version->setText(QStringLiteral("VELK Diags ") + label);
}

void Footer::setLastError(const QString &error)
{
    m_lastError->setText(twoLineText(error, m_lastError->font(), kErrorWidth - 1));
    m_lastError->setVisible(!error.isEmpty());
}

} // namespace velk
