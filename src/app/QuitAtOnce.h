#pragma once

#include <QObject>

#include <chrono>

namespace velk {

// Ends the process the moment the application is asked to quit ("Exit",
// Ctrl+Q, the window closed): no event is handled after that, so no check,
// request, launch or kill starts after the quit, and none of the app's own
// tear-down runs (the room client's core and the network manager would
// resume waiting work as they go). Pending work is abandoned; children stay
// as they are, also one still in its grace after SIGTERM.
//
// The one thing kept is what the user copied: when the app owns the X11
// clipboard, Qt's clipboard offers its content to a running clipboard
// manager first, as it does when the application object is torn down,
// bounded by kHandOverBound. Without a manager, or with nothing copied, the
// process ends at once.
//
// Made once, after the application object, before its event loop runs.
class QuitAtOnce final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHandOverBound{5000};

    QuitAtOnce();

    // Keeps the clipboard as above, flushes standard output and error, and
    // ends the process with `code`.
    [[noreturn]] static void end(int code);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace velk
