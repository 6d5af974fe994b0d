#include "SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <qpa/qplatformnativeinterface.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// What the running copy answers once its window is in front.
constexpr char kShown[] = "shown\n";
// Between two tries while the running copy is still starting.
constexpr std::chrono::milliseconds kRetryPause{50};

void warn(const char *what, const QString &path, int error)
{
    std::fprintf(stderr, "velk-diags: %s %s: %s; not checking for another running copy\n", what,
                 qPrintable(QDir::toNativeSeparators(path)), std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Connects to the running copy's socket and waits until `deadline` for its
// answer. Once it answered, the answering process's id, or 0 when that
// cannot be known (it runs in another PID namespace, as when a sandboxing
// launcher started this one); nothing when there was no answer (nothing
// listens yet, its queue is full, the copy closed without answering, or it
// did not answer in time).
std::optional<qint64> askToShow(const QByteArray &path, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return std::nullopt;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return std::nullopt;
    // Without blocking, a local connect completes at once while the running
    // copy's queue has room (also before its event loop takes it), and fails
    // at once when it has none (a stopped copy with earlier launches
    // waiting): the caller then tries again until its deadline, as for a
    // copy that does not listen yet.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return std::nullopt;
    QByteArray answer;
    while (!answer.contains('\n')) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[64];
        const ssize_t got = ::read(socket.get(), buffer, sizeof(buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return std::nullopt;
        answer.append(buffer, got);
    }
    if (answer != kShown)
        return std::nullopt;
    // Read as 0 across PID namespaces.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid < 0)
        return 0;
    return peer.pid;
}

// An X server honours a focus change only when it carries a time no older
// than the last one, and window managers that prevent focus stealing compare
// it with the user's last action: the app's own time, from the last X event
// it handled, is older than the focus the user gave another window since.
// The request to come forward is a user's action of now: take the server's
// time of now.
void takeServerTime(QWidget *window)
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    QScreen *screen = window->screen();
    if (!native || !screen || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    using SetTime = void (*)(QScreen *, quint32);
    // Handed out under a common function type; it takes the screen and the time.
    const auto setTime = reinterpret_cast<SetTime>(
        reinterpret_cast<void (*)()>(native->nativeResourceFunctionForScreen("setapptime")));
    const auto now = quint32(quintptr(native->nativeResourceForScreen("gettimestamp", screen)));
    if (setTime && now != 0)
        setTime(screen, now);
}

void bringForward(QWidget *window)
{
    takeServerTime(window);
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

SingleInstance::SingleInstance(QString folder) : m_folder(std::move(folder)) {}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::runtimeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const
{
    return m_folder + QStringLiteral("/velk-diags.lock");
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/velk-diags.socket");
}

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds bound)
{
    if (m_folder.isEmpty()) {
        std::fprintf(stderr, "velk-diags: no runtime folder; not checking for another running copy\n");
        return Outcome::First;
    }
    // Closed on exec: the gateway, the SFU and the agent never hold it.
    const QByteArray lock = QFile::encodeName(lockPath());
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        warn("cannot open", lockPath(), errno);
        return Outcome::First;
    }
    const QByteArray socket = QFile::encodeName(socketPath());
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_lockFd = fd;
            return Outcome::First;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            warn("cannot lock", lockPath(), errno);
            ::close(fd);
            return Outcome::First;
        }
        if (const std::optional<qint64> answeredBy = askToShow(socket, deadline)) {
            m_answeredBy = *answeredBy;
            ::close(fd);
            return Outcome::Shown;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            ::close(fd);
            return Outcome::Unanswered;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kRetryPause));
    }
}

bool SingleInstance::listen()
{
    if (m_lockFd < 0)
        return false;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file a killed copy left behind; no one listens on it (the
    // lock is ours).
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath())) {
        std::fprintf(stderr, "velk-diags: cannot listen on %s: %s\n", qPrintable(socketPath()),
                     qPrintable(m_server->errorString()));
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (m_window)
                bringForward(m_window);
            socket->write(kShown);
            socket->disconnectFromServer();
        }
    });
    return true;
}

} // namespace velk
