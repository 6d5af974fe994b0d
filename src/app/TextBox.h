#pragma once

#include <QCache>
#include <QColor>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

class QScrollArea;
class QTextLayout;

namespace velk {

// A read-only, selectable plain-text view that shows its whole text: it is
// exactly as tall as the text laid out at the width it is given, never asks
// for more width and never scrolls by itself (the list around it does).
// Long words (URLs, JSON, a body without spaces) wrap at the view's edge.
//
// A log may hold megabytes, so the view lays out lazily: the text is split
// into lines once, each line's wrapped height is estimated from its length
// and only the lines in the part of the view on screen are laid out (and
// kept for the current width), correcting their estimates as they come in.
// Selections are character offsets into the stored text, and what the user
// copies is that text itself, character for character.
class TextView final : public QWidget {
    Q_OBJECT
public:
    // Words longer than this make a line wrap anywhere instead of at word
    // boundaries, which keeps a huge text without spaces quick to lay out.
    static constexpr qsizetype kLongestWrappedWord = 512;
    // Longer lines are laid out in pieces of about this many characters,
    // each starting on a new row, to bound the cost of laying one out.
    static constexpr qsizetype kLongestPiece = 16 * 1024;

    explicit TextView(QWidget *parent = nullptr);
    ~TextView() override;

    // Replaces the text unless it is the same as the one shown.
    void setText(const QString &text);
    QString text() const { return m_text; }
    void setTextColor(const QColor &colour);

    // The lines of the text (split at "\n", "\r\n" and a lone "\r").
    int lineCount() const { return m_lineCount; }
    // The height the whole text needs at the current width: exact for the
    // lines laid out so far, estimated for the others.
    int contentHeight() const;
    // How many pieces of the text are laid out (and kept) right now.
    int laidOutPieceCount() const { return m_layouts.count(); }

    // The selection as offsets into text(); the anchor stays where the
    // selection began, the position moves with the mouse.
    void setSelection(qsizetype anchor, qsizetype position);
    void selectAll();
    void clearSelection() { setSelection(0, 0); }
    qsizetype selectionStart() const { return std::min(m_anchor, m_position); }
    qsizetype selectionEnd() const { return std::max(m_anchor, m_position); }
    bool hasSelection() const { return m_anchor != m_position; }
    QString selectedText() const;
    // Puts the selected text on the clipboard.
    void copy() const;

    // The offset in text() nearest to a point of the view.
    qsizetype offsetAt(QPoint point);
    // Where the row holding character `offset` sits in the view.
    QRect rowRect(qsizetype offset);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    // A run of the text laid out as one paragraph: a whole line, or a piece
    // of a very long one.
    struct Piece {
        qsizetype start = 0;
        qsizetype length = 0;
        qreal advance = 0; // the width of the piece on one row
        int height = 0;    // estimated until laid out at the current width
        bool exact = false;
    };

    void splitIntoPieces();
    void estimateHeights();
    void updateTops();
    int estimatedHeight(const Piece &piece) const;
    int pieceAt(int y) const;
    int pieceOf(qsizetype offset) const;
    // The layout of a piece at the current width, laid out if needed; its
    // height becomes exact (and the view's height follows later).
    QTextLayout *layoutOf(int index);
    void scheduleHeightUpdate();
    // Lays out the rows the list has just scrolled onto the screen, before
    // they are drawn, and keeps what the user sees in place when a line
    // that starts above the screen turns out taller or shorter than guessed.
    void settleShownRows();
    void applyHeight();
    void fontChanged();
    void selectWordAt(qsizetype offset);
    void copyToSelectionClipboard() const;

    QString m_text;
    QList<Piece> m_pieces;
    QList<qint64> m_tops; // each piece's top, then the bottom of the last
    bool m_topsStale = false;
    int m_lineCount = 0;
    QCache<int, QTextLayout> m_layouts;
    int m_layoutWidth = -1;
    int m_lineSpacing = 1;
    qreal m_charWidth = 1;
    // The advance of each Latin-1 character in the font (others count as
    // m_charWidth), for estimating how many rows a piece wraps into.
    std::array<float, 256> m_advances{};
    qsizetype m_anchor = 0;
    qsizetype m_position = 0;
    bool m_selecting = false;
    bool m_heightUpdateQueued = false;
    QPointer<QScrollArea> m_list;
    bool m_settling = false;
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
