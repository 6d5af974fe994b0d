#pragma once

#include <QWidget>

class QLabel;

namespace velk {

class ElidedLabel;

// The bottom of the window: gateway address, key summary, version, and the
// last error.
class Footer final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kErrorWidth = 360;

    explicit Footer(QWidget *parent = nullptr);

    void setGatewayBaseURL(const QString &url);
    void setKeySummary(const QString &summary);
    void setVersionLabel(const QString &label);
    void setLastError(const QString &error);

    QLabel *gatewayLabel() const { return m_gateway; }
    ElidedLabel *keySummaryLabel() const { return m_keySummary; }
    QLabel *versionLabel() const { return m_version; }
    // Hidden while there is no error.
    QLabel *lastErrorLabel() const { return m_lastError; }

private:
    QLabel *m_gateway = nullptr;
    ElidedLabel *m_keySummary = nullptr;
    QLabel *m_version = nullptr;
    QLabel *m_lastError = nullptr;
};

} // namespace velk
