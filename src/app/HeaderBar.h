#pragma once

#include <QList>
#include <QWidget>

namespace velk {

// The window's header row: a title block on the leading side and the
// controls (switches and buttons) against the trailing edge. It never asks
// the window for more width than its widest control: when the row is too
// narrow the title block gives way (its texts elide or wrap) as long as the
// title itself stays whole; below that the controls move to their own
// row(s) under the title block, still right-aligned and whole.
class HeaderBar final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMargin = 14;
    static constexpr int kSpacing = 12;
    static constexpr int kRowSpacing = 8;

    explicit HeaderBar(QWidget *parent = nullptr);

    // `keepWhole` is the part of the block that must fit for the controls to
    // share its row (the title).
    void setTitleBlock(QWidget *block, QWidget *keepWhole);
    void addControl(QWidget *control);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Placement {
        QList<QRect> controls;
        QRect title;
        int height = 0;
        bool besideTitle = true;
    };
    Placement place(int width) const;
    QList<QWidget *> shownControls() const;
    void arrange();

    QWidget *m_titleBlock = nullptr;
    QWidget *m_keepWhole = nullptr;
    QList<QWidget *> m_controls;
    bool m_arranging = false;
};

} // namespace velk
