#pragma once

#include <QLabel>
#include <QPushButton>

namespace velk {

// A one-line plain-text label that may be squeezed below its text's width;
// it then shows the text cut short with "…". fullText() is the whole text.
class ElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString m_fullText;
};

// A word-wrapping plain-text label that may be made as narrow as its layout
// needs: it then takes more lines.
class WrappingLabel final : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// A push button that shows its text whole, as wide as the text needs; only
// when it is given less width than that (a row too narrow for it) does it
// show the text cut short with "…". text() is always the whole text ("&&"
// for a shown "&").
class ElidedButton final : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kPadding = 12;

    explicit ElidedButton(QWidget *parent = nullptr);

    // The text as shown at the current width ("&" plain).
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The text as a user reads it: "&&" shows as "&".
    QString plainText() const;
};

} // namespace velk
