#include "LiveKitBinary.h"

#include "VoiceLog.h"

#include "common/Async.h"
#include "common/ChildProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace velk::LiveKitBinary {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

void logStarted(const QString &what, const ChildProcessSpec &childSpec)
{
    qCInfo(lcVoice).noquote() << what << "started:" << childSpec.program << childSpec.arguments.join(QLatin1Char(' '));
}

void logNotStarted(const QString &what, const QString &error)
{
    qCWarning(lcVoice).noquote() << what << "could not start:" << error;
}

void logEnded(const QString &what, bool timedOut, std::chrono::milliseconds limit)
{
    if (timedOut)
        qCWarning(lcVoice).noquote()
            << what << QStringLiteral("ended after its time limit of %1 s").arg(limit.count() / 1000.0);
    else
        qCWarning(lcVoice).noquote() << what << "ended: the check was cancelled";
}

void logFinished(const QString &what, const ExitStatus &status)
{
    qCInfo(lcVoice).noquote() << what << "finished:" << status.describe();
}

void logSkipped(const char *text)
{
    qCInfo(lcVoice) << text;
}

// Runs a fetch or install with its outputs passed through to ours, bounded
// by the limit and the token; its whole process group ends with it.
QCoro::Task<bool> runBounded(ChildProcessSpec childSpec, QString what, std::chrono::milliseconds limit,
                             CancelToken token)
{
    childSpec.standardOutput = OutputTarget::Inherit;
    childSpec.standardError = OutputTarget::Inherit;
    childSpec.ownProcessGroup = true;
    ChildProcess child;
    logStarted(what, childSpec);
    if (!child.start(childSpec)) {
        logNotStarted(what, child.errorString());
        co_return false;
    }
    // 0: exited, 1: time limit, 2: cancelled.
    int outcome = 0;
    if (child.isRunning()) {
        WaitAny wait;
        wait.onSignal(&child, &ChildProcess::finished, 0).onTimeout(limit, 1).onCancel(token, 2);
        outcome = co_await wait;
    }
    if (outcome != 0) {
        child.killGroup();
        child.kill();
        co_await child.exited();
        logEnded(what, outcome == 1, limit);
        co_return false;
    }
    const ExitStatus status = co_await child.exited();
    logFinished(what, status);
    co_return status.success();
}

} // namespace

std::optional<QString> searchPath(const QString &name, const QString &pathValue)
{
    for (const QString &folder : pathValue.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString path = QDir(folder).absoluteFilePath(name);
        if (isExecutableFile(path))
            return path;
    }
    return std::nullopt;
}

QString downloadFolder(const LiveKitBinaryPlaces &places)
{
    return QDir(places.appSupportDir).absoluteFilePath(QStringLiteral("bin"));
}

QStringList candidates(const LiveKitBinaryPlaces &places)
{
    const QString name = QString::fromLatin1(kProgramName);
    const QString path = places.searchPath.value_or(
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
    const std::optional<QString> found = searchPath(name, path);
    QStringList list;
    if (!places.resourceFolder.isEmpty()) {
        list << QDir(places.resourceFolder).absoluteFilePath(name)
             << QDir(places.resourceFolder).absoluteFilePath(QStringLiteral("velk-gateway/") + name);
    }
    list << QDir(downloadFolder(places)).absoluteFilePath(name);
    list << places.systemPaths;
    if (found)
        list << *found;
    return list;
}

std::optional<QString> resolve(const LiveKitBinaryPlaces &places)
{
    for (const QString &candidate : candidates(places)) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> fetchScript(const LiveKitBinaryPlaces &places)
{
    for (const QString &root : places.scriptRoots) {
        const QString script = QDir(root).absoluteFilePath(QString::fromLatin1(kFetchScript));
        if (QFileInfo(script).isFile())
            return script;
    }
    return std::nullopt;
}

QCoro::Task<bool> runFetchScript(QString script, QString destDir, std::chrono::milliseconds limit, CancelToken token)
{
    ChildProcessSpec childSpec;
    childSpec.program = QStringLiteral("/bin/bash");
    childSpec.arguments = {script, destDir};
    co_return co_await runBounded(std::move(childSpec), QStringLiteral("livekit-server fetch script"), limit, token);
}

QCoro::Task<bool> brewInstall(QStringList brewPaths, std::chrono::milliseconds limit, CancelToken token)
{
    QString brew;
    for (const QString &path : brewPaths) {
        if (isExecutableFile(path)) {
            brew = path;
            break;
        }
    }
    if (brew.isEmpty()) {
        logSkipped("livekit-server install skipped: no package manager found");
        co_return false;
    }
    ChildProcessSpec childSpec;
    childSpec.program = brew;
    childSpec.arguments = {QStringLiteral("install"), QStringLiteral("livekit")};
    co_return co_await runBounded(std::move(childSpec), QStringLiteral("livekit-server install"), limit, token);
}

QCoro::Task<std::optional<QString>> resolveOrFetch(LiveKitBinaryPlaces places, LiveKitFetchLimits limits,
                                                   CancelToken token, std::function<void(const QString &)> progress)
{
    if (auto found = resolve(places))
        co_return found;
    if (progress)
        progress(QStringLiteral("Fetching livekit-server\u2026"));
    const QString destination = downloadFolder(places);
    QDir().mkpath(destination);

    const std::optional<QString> script = fetchScript(places);
    bool fetched = false;
    if (!script)
        logSkipped("livekit-server fetch skipped: no fetch script found");
    else if (!token.isCancelled())
        fetched = co_await runFetchScript(*script, destination, limits.fetchScript, token);
    const QString downloaded = QDir(destination).absoluteFilePath(QString::fromLatin1(kProgramName));
    if (fetched && isExecutableFile(downloaded))
        co_return downloaded;
    if (!token.isCancelled())
        co_await brewInstall(places.brewPaths, limits.install, token);
    co_return resolve(places);
}

} // namespace velk::LiveKitBinary
