#pragma once

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace velk::test {

// The real app, installed beside the stand-in gateway, in its own window on
// a private X server (Xvfb), driven by keys as a person would. Meant for a
// confined test: the app uses its fixed ports and the display's socket
// lies in the confinement's own /tmp/.X11-unix. The X server and the app
// (killed if it still runs) end with this object; what the app started is
// left to the confinement, which ends it with the test.
class AppOnDisplay {
public:
    AppOnDisplay();
    ~AppOnDisplay();
    AppOnDisplay(const AppOnDisplay &) = delete;
    AppOnDisplay &operator=(const AppOnDisplay &) = delete;

    // Starts the X server; false with a reason in error().
    bool startDisplay();
    // ":N", once the display runs.
    QString display() const { return m_display; }
    // The environment a program on the display gets.
    QMap<QString, QString> displayEnvironment() const;

    // Starts the app with these variables on top of the test's environment
    // (stand-in behaviours), waits for its window and puts the pointer and
    // the keyboard on it.
    bool launch(const QMap<QString, QString> &environment);
    // The two halves of launch(): start the app, then wait for its window.
    bool start(const QMap<QString, QString> &environment);
    bool waitForWindow();
    // Starts another copy of the app, as a second launch by the same user
    // would, with the environment of the last start; its standard output and
    // error go to `logName` in the session's folder. With `wrapper`, the copy
    // is started by that command (a program and its arguments; the app's
    // path is appended), as a sandboxing launcher would.
    bool startCopy(QProcess &copy, const QString &logName, const QStringList &wrapper = {});
    qint64 appPid() const { return m_app.processId(); }
    bool appRunning() const { return m_app.state() != QProcess::NotRunning; }
    // Waits for the app to end; false when it still runs after `limit`.
    bool waitForAppEnd(std::chrono::milliseconds limit);
    // The app's standard output and error so far.
    QString appLog() const;

    // Whether the app's window is on the screen.
    bool windowShown();
    // The app's window (an X window id), once launch() or waitForWindow() found it.
    QString window() const { return m_window; }
    // The visible windows of a process (by the process id X clients set).
    QStringList windowsOf(qint64 pid);
    // The window that has the keyboard focus.
    QString focusedWindow();
    // Raises `window` and gives it the keyboard focus; true once sent.
    bool focus(const QString &window);
    // Presses keys in xdotool's notation ("ctrl+q"); true once sent.
    bool key(const QString &keys);
    // The clipboard's text, as another program on the display reads it.
    QString clipboardText();

    // A file in the session's own folder (logs, launch plans).
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString error() const { return m_error; }
    // Keeps the folder for a look after a failed test.
    void keep() { m_dir.setAutoRemove(false); }
    QString folder() const { return m_dir.path(); }

private:
    int run(const QString &program, const QStringList &arguments, QString *output = nullptr);

    QTemporaryDir m_dir;
    QProcess m_xvfb;
    QProcess m_app;
    QProcessEnvironment m_environment;
    QString m_display;
    QString m_window;
    QString m_error;
};

} // namespace velk::test
