#pragma once

#include <QColor>
#include <QFrame>
#include <QPlainTextEdit>

namespace velk {

// A read-only, selectable plain-text view that wraps long words (URLs, JSON)
// at the width it is given and never asks for more width. It is as tall as
// its text, up to a cap; beyond the cap it scrolls. Layout only ever looks at
// the lines above the cap, so a text of several megabytes stays quick.
class TextView final : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 320;
    // Lines longer than this are broken for display (see breakOverlongLines).
    static constexpr qsizetype kMaxDisplayLine = 4096;

    explicit TextView(QWidget *parent = nullptr);

    // Replaces the text unless it is the same as the one shown.
    void setText(const QString &text);
    QString text() const { return m_text; }

    // The height the text needs at the current width, capped.
    int contentHeight() const;
    void setTextColor(const QColor &colour);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();

    QString m_text;
    bool m_fitting = false;
    int m_layoutWidth = -1;
};

// A box with a tinted, round-cornered background around its children.
class TintedBox final : public QFrame {
    Q_OBJECT
public:
    TintedBox(QColor tint, qreal radius, QWidget *parent = nullptr);

    QColor tint() const { return m_tint; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_tint;
    qreal m_radius;
};

} // namespace velk
