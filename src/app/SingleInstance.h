#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>

class QLocalServer;
class QWidget;

namespace velk {

// One copy of the app per user at a time. The copy that holds an advisory
// lock (flock) on a file in the user's runtime folder is the running one;
// the kernel lets go of that lock when the process ends, however it ends, so
// a copy that was killed never blocks the next launch. The running copy
// listens on a local socket beside the lock; a later launch connects to it,
// the running copy brings its window to the front and answers, and the later
// launch exits without starting anything.
//
// Made first thing in main(), before any thread or child starts: the lock's
// file descriptor is closed on exec, so no child keeps the lock.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process holds the lock: it is the running copy.
        First,
        // Another copy holds it, brought its window to the front and said so.
        Shown,
        // Another copy holds it but did not answer within the bound.
        Unanswered,
    };

    // How long a later launch waits for the running copy to answer; it
    // answers once its window is up, seconds after its start on a busy
    // machine.
    static constexpr std::chrono::milliseconds kAnswerBound{10000};

    // The lock and the socket live in `folder` (the user's runtime folder by
    // default: $XDG_RUNTIME_DIR, private to the user).
    explicit SingleInstance(QString folder = runtimeFolder());
    ~SingleInstance() override;
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    static QString runtimeFolder();
    QString lockPath() const;
    QString socketPath() const;

    // Takes the lock, or, while another copy holds it, asks that copy to
    // bring its window forward. Until `bound` has passed it keeps trying
    // both: a copy that is still starting listens moments after it took the
    // lock, and one that ended meanwhile leaves the lock free. Plain blocking
    // calls with a deadline: meant for main(), before the event loop runs.
    Outcome claim(std::chrono::milliseconds bound = kAnswerBound);
    // For Shown: the process id of the copy that answered, or 0 when it
    // cannot be known (that copy runs in another PID namespace).
    qint64 answeredBy() const { return m_answeredBy; }

    // For the running copy, once the application object is made: later
    // launches connect from now on and are answered once the event loop
    // runs. False with a reason on standard error when the socket cannot be
    // made (later launches then show that the app is already running).
    bool listen();
    // The window a later launch brings to the front.
    void setWindow(QWidget *window) { m_window = window; }

private:
    QString m_folder;
    int m_lockFd = -1;
    qint64 m_answeredBy = 0;
    QLocalServer *m_server = nullptr;
    QPointer<QWidget> m_window;
};

} // namespace velk
