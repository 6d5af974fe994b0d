/*
 * Runs the app on an Xvfb display of its own and drives it from outside with xdotool and xclip.
 * The display has to start first, because its number goes into the environment of the app and of
 * each tool call. Starting the app writes its key file and builds the environment that further
 * copies reuse, so a copy needs an earlier start. Window searches then poll until the app shows
 * itself. Setup steps return false and keep the reason in m_error, while the tool helpers report
 * only their result.
 */
#include "AppOnDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

namespace velk::test {

namespace {

// xdotool and xclip get this long per call: an X server or app that stopped
// answering must not stall the test.
constexpr int kToolLimitMs = 5000;

} // namespace

AppOnDisplay::AppOnDisplay() = default;

AppOnDisplay::~AppOnDisplay()
{
    // The app is a client of the X server, so it ends first; otherwise it would lose its display
    // while still running.
    if (m_app.state() != QProcess::NotRunning) {
        m_app.kill();
        m_app.waitForFinished(5000);
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        // Xvfb is asked to end before it is killed, which gives it the chance to remove its
        // socket.
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(5000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished(5000);
        }
    }
}

bool AppOnDisplay::startDisplay()
{
    // The server names its display on standard output once it listens. It
    // must not reset when its last client leaves: each xdotool probe is a
    // client, and a reset as the app connects shuts the app's connection.
    m_xvfb.setStandardErrorFile(path(QStringLiteral("xvfb.log")));
    // With -displayfd the server picks a free display number itself, so parallel runs do not
    // collide.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolock"),
                  QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!m_xvfb.waitForStarted(10000)) {
        m_error = QStringLiteral("Xvfb did not start: ") + m_xvfb.errorString();
        return false;
    }
    QByteArray number;
    QElapsedTimer waited;
    waited.start();
    // The number may arrive in pieces, and only the newline proves it complete: a lone "1" could
    // be the start of "12". A quiet 500 ms just goes round again; a server that has exited ends
    // the loop.
    while (!number.contains('\n') && waited.elapsed() < 20000) {
        if (!m_xvfb.waitForReadyRead(500) && m_xvfb.state() == QProcess::NotRunning)
            break;
        number += m_xvfb.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_error = QStringLiteral("Xvfb named no display");
        return false;
    }
    // Output of "99\n" becomes ":99".
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

QMap<QString, QString> AppOnDisplay::displayEnvironment() const
{
    return {{QStringLiteral("DISPLAY"), m_display}};
}

// Returns the tool's exit code, or -1 if it did not start, crashed or ran over the limit. In the
// first and last case output stays untouched, so callers pass in an empty string.
int AppOnDisplay::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    if (!tool.waitForFinished(kToolLimitMs)) {
        tool.kill();
        tool.waitForFinished(1000);
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(tool.readAllStandardOutput());
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

bool AppOnDisplay::launch(const QMap<QString, QString> &variables)
{
    return start(variables) && waitForWindow();
}

bool AppOnDisplay::start(const QMap<QString, QString> &variables)
{
    // Fake keys in the secrets file of the test's own home.
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    QDir().mkpath(dataHome + QStringLiteral("/VELK"));
    QFile secrets(dataHome + QStringLiteral("/VELK/.env"));
    // Truncates whatever is there, so XDG_DATA_HOME or the home directory must already point to a
    // test directory.
    if (!secrets.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write the secrets file");
        return false;
    }
    secrets.write("OPENAI_API_KEY=sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1\n"
                  "OPENROUTER_API_KEY=sk-or-v1-standin-3Hk8Nd5Jc2Fy6Bs0\n"
                  "HEYGEN_API_KEY=standin-heygen-5Vt1Gx7Mq3Pw9Ld4\n");
    secrets.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // For an app built with AddressSanitizer (see stand-in-session.sh).
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Options already set are kept and joined with a colon: "detect_leaks=0" becomes
    // "detect_leaks=0:intercept_strndup=0".
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("intercept_strndup=0"));
    // The caller's variables go in last and so can replace any value set above, DISPLAY included.
    for (auto it = variables.begin(); it != variables.end(); ++it)
        environment.insert(it.key(), it.value());
    m_environment = environment;
    // A window id left from an earlier run would end waitForWindow at once, with a window that may
    // be gone.
    m_window.clear();
    return startCopy(m_app, QStringLiteral("app.log"));
}

// A wrapper gets the app as its last argument: {"strace", "-f"} runs strace -f followed by the
// program path. Both output streams end up in the one log file.
bool AppOnDisplay::startCopy(QProcess &copy, const QString &logName, const QStringList &wrapper)
{
    const QString program = QStringLiteral(VELK_STAND_IN_PREFIX "/bin/velk-diags");
    copy.setProcessEnvironment(m_environment);
    copy.setProcessChannelMode(QProcess::MergedChannels);
    copy.setStandardOutputFile(path(logName));
    if (wrapper.isEmpty())
        copy.start(program, {});
    else
        copy.start(wrapper.first(), wrapper.mid(1) << program);
    if (!copy.waitForStarted(10000)) {
        m_error = QStringLiteral("the app did not start: ") + copy.errorString();
        return false;
    }
    return true;
}

bool AppOnDisplay::waitForWindow()
{
    QElapsedTimer waited;
    waited.start();
    // An app that exits early ends the wait at once instead of using up the 30 s.
    while (m_window.isEmpty() && waited.elapsed() < 30000 && m_app.state() != QProcess::NotRunning) {
        QString found;
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("^VELK Diags$")},
            &found);
        // value(0) yields an empty string when nothing matched, which keeps the loop going; of
        // several matches the first is taken.
        m_window = found.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        if (m_window.isEmpty())
            QThread::msleep(50);
    }
    if (m_window.isEmpty()) {
        m_error = QStringLiteral("the app's window did not appear");
        return false;
    }
    // No window manager here: keys go to the window under the pointer.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QStringLiteral("20"),
         QStringLiteral("20")});
    run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), m_window});
    QThread::msleep(300);
    return true;
}

bool AppOnDisplay::waitForAppEnd(std::chrono::milliseconds limit)
{
    // The state is checked first because waitForFinished returns false for a process that has
    // already ended.
    return m_app.state() == QProcess::NotRunning || m_app.waitForFinished(int(limit.count()));
}

QString AppOnDisplay::appLog() const
{
    QFile file(path(QStringLiteral("app.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Searches afresh instead of relying on m_window, which keeps its id even after the window is
// hidden or closed.
bool AppOnDisplay::windowShown()
{
    QString found;
    run(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
         QStringLiteral("^VELK Diags$")},
        &found);
    return !found.trimmed().isEmpty();
}

// xdotool matches the process id that a window states in its _NET_WM_PID property, so a window
// without it is not listed.
QStringList AppOnDisplay::windowsOf(qint64 pid)
{
    QString found;
    run(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)},
        &found);
    return found.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString AppOnDisplay::focusedWindow()
{
    QString found;
    run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}, &found);
    return found.trimmed();
}

bool AppOnDisplay::focus(const QString &window)
{
    // The focus is set only if raising worked. windowfocus sets the input focus directly, so it
    // needs no window manager.
    return run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window}) == 0
        && run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), window}) == 0;
}

bool AppOnDisplay::key(const QString &keys)
{
    // No window is named, so the keys go to whichever has the focus. True means that xdotool
    // succeeded, not that the app reacted.
    return run(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

QString AppOnDisplay::clipboardText()
{
    QString text;
    // An empty result can mean an empty clipboard as well as a failed xclip call.
    if (run(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
            &text)
        != 0)
        return {};
    return text;
}

} // namespace velk::test
