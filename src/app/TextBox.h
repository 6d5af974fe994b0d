#pragma once

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPlainTextEdit>

namespace velk {

// A read-only, selectable plain-text view that shows its whole text: it is
// exactly as tall as the text laid out at the width it is given, never asks
// for more width and never scrolls by itself (the list around it does).
// Long words (URLs, JSON, a body without spaces) wrap at the view's edge.
// What the user copies is the stored text itself, character for character.
class TextView final : public QPlainTextEdit {
    Q_OBJECT
public:
    // Words longer than this make the view wrap anywhere instead of at word
    // boundaries, which keeps a huge text without spaces quick to lay out.
    static constexpr qsizetype kLongestWrappedWord = 512;

    explicit TextView(QWidget *parent = nullptr);

    // Replaces the text unless it is the same as the one shown.
    void setText(const QString &text);
    QString text() const { return m_text; }

    // The height the whole text needs at the current width.
    int contentHeight() const;
    void setTextColor(const QColor &colour);

    // Where character `offset` of text() sits in the document (they differ
    // only after a "\r\n", which the document holds as one line end).
    int documentPosition(qsizetype offset) const;
    // The offset in text() of a document position.
    qsizetype textOffset(int position) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    void fitHeight();

    QString m_text;
    // Each "\r\n": its offset in the text and its position in the document.
    QList<qsizetype> m_crlfOffsets;
    QList<int> m_crlfPositions;
    int m_fittedWidth = -1;
    bool m_fitting = false;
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
