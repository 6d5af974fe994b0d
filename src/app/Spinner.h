#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace velk {

// A small indeterminate busy indicator: a ring of ticks that turns while the
// widget is visible, unless it is told to rest: then it draws nothing, though
// it stays where it is (resting and waking it shows or hides no widget).
class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    void setResting(bool resting);
    bool isResting() const { return m_resting; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    static constexpr int kTicks = 8;
    int m_diameter;
    int m_step = 0;
    bool m_resting = false;
    QBasicTimer m_timer;
};

} // namespace velk
