#include "MCPEnvStore.h"

#include "common/Text.h"
#include "VELKAppSupport.h"

#include <QByteArrayView>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <optional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk {

namespace {

using EnvMap = QMap<QString, QString>;

const QString kHeaderLine1 = QStringLiteral("# VELK local secrets \u2014 never commit this file");
const QString kHeaderLine2 = QStringLiteral("# Managed MCP tokens rotate each time a managed server is enabled.");
const QString kOpenRouterEntry = QStringLiteral("OPENROUTER_API_KEY");
const QString kOpenAIEntry = QStringLiteral("OPENAI_API_KEY");

struct State {
    std::mutex lock;
    std::optional<EnvMap> cache;
    QString lastError;
};

State &state()
{
    static State s;
    return s;
}

bool isManaged(const QString &key)
{
    return key.startsWith(QLatin1StringView(MCPEnvStore::kManagedPrefix));
}

// Double-quoted values unescape \" and \\ (in that order); single-quoted
// values only lose their quotes; anything else stays as written.
QString unquote(const QString &value)
{
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
        QString inner = value.mid(1, value.size() - 2);
        inner.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        inner.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        return inner;
    }
    if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))
        return value.mid(1, value.size() - 2);
    return value;
}

void parseLine(const QString &rawLine, EnvMap &into)
{
    const QString line = rawLine.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
        return;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0)
        return;
    const QString key = line.left(eq).trimmed();
    if (key.isEmpty())
        return;
    into.insert(key, unquote(line.mid(eq + 1).trimmed()));
}

struct FileRead {
    EnvMap values;
    // Set when the file exists but could not be read whole, or holds bytes
    // that are not UTF-8: such a file must never be rewritten.
    QString error;
};

FileRead readEnvFile(const QString &path)
{
    FileRead result;
    const QFileInfo info(path);
    if (!info.exists())
        return result; // a missing file reads as empty
    if (info.isDir()) {
        result.error = QStringLiteral("Cannot read %1: it is a folder").arg(path);
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return result;
    }

    // Decode line by line, so one damaged line does not hide the others.
    bool allValid = true;
    for (const QByteArray &piece : bytes.split('\n')) {
        if (!QByteArrayView(piece).isValidUtf8()) {
            allValid = false;
            continue;
        }
        const QString decoded = QString::fromUtf8(piece);
        qsizetype start = 0;
        for (qsizetype i = 0; i <= decoded.size(); ++i) {
            if (i == decoded.size() || text::isLineBreak(decoded.at(i))) {
                parseLine(decoded.mid(start, i - start), result.values);
                start = i + 1;
            }
        }
    }
    if (!allValid)
        result.error = QStringLiteral("%1 is not valid UTF-8").arg(path);
    return result;
}

QString envAssignment(const QString &key, const QString &value)
{
    const bool plain = std::none_of(value.begin(), value.end(), [](QChar c) {
        return c.isSpace() || c == QLatin1Char('#') || c == QLatin1Char('"') || c == QLatin1Char('\'')
            || c == QLatin1Char('=');
    });
    if (plain)
        return key + QLatin1Char('=') + value;
    QString escaped = value;
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    escaped.replace(QStringLiteral("\""), QStringLiteral("\\\""));
    return key + QStringLiteral("=\"") + escaped + QLatin1Char('"');
}

// Plain code-point order: UTF-8 byte order is code-point order.
QStringList sortedByCodePoint(QStringList keys)
{
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    return keys;
}

QByteArray render(const EnvMap &values)
{
    QStringList lines{kHeaderLine1, kHeaderLine2};
    for (const QString &first : {kOpenRouterEntry, kOpenAIEntry}) {
        const QString v = values.value(first);
        if (!v.isEmpty())
            lines.append(envAssignment(first, v));
    }
    QStringList managed;
    QStringList others;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isEmpty() || it.key() == kOpenRouterEntry || it.key() == kOpenAIEntry)
            continue;
        (isManaged(it.key()) ? managed : others).append(it.key());
    }
    for (const QString &k : sortedByCodePoint(managed))
        lines.append(envAssignment(k, values.value(k)));
    for (const QString &k : sortedByCodePoint(others))
        lines.append(envAssignment(k, values.value(k)));
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes the file through a temporary file in the same folder that is
// private (0600) from the moment it exists, flushed to disk, then renamed
// over the old file.
std::optional<QString> writeAtomically(const QString &path, const QByteArray &bytes)
{
    QByteArray tmpl = QFile::encodeName(path) + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data()); // O_CREAT|O_EXCL, mode 0600
    if (fd < 0)
        return QStringLiteral("Cannot create a temporary file next to %1: %2").arg(path, errnoText(errno));
    auto fail = [&](const QString &what) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        return std::optional<QString>(QStringLiteral("Cannot write %1: %2 (%3)").arg(path, what, errnoText(e)));
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return fail(QStringLiteral("chmod"));
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("write"));
        }
        written += n;
    }
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("fsync"));
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        return QStringLiteral("Cannot write %1: close (%2)").arg(path, errnoText(e));
    }
    if (::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        return QStringLiteral("Cannot replace %1: %2").arg(path, errnoText(e));
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

// Fills the cache from the file when it is absent. Returns false (cache left
// absent) when the file exists but cannot be read at all.
bool fillCacheLocked(State &s, const QString &path)
{
    if (s.cache)
        return true;
    FileRead read = readEnvFile(path);
    if (!read.error.isEmpty()) {
        s.lastError = read.error;
        qWarning().noquote() << read.error;
        // Keys on the lines that could be decoded are still usable.
        if (read.values.isEmpty())
            return false;
    }
    s.cache = std::move(read.values);
    return true;
}

bool report(State &s, const QString &text, QString *error)
{
    s.lastError = text;
    qWarning().noquote() << text;
    if (error)
        *error = text;
    return false;
}

} // namespace

bool MCPEnvStore::containsLineBreak(QStringView text)
{
    return text::containsLineBreak(text);
}

QString MCPEnvStore::filePath()
{
    return VELKAppSupport::file(QString::fromLatin1(kFileName));
}

QString MCPEnvStore::loadValue(const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return QString();
    State &s = state();
    std::lock_guard guard(s.lock);
    if (!s.cache) {
        s.lastError.clear();
        if (!fillCacheLocked(s, filePath()))
            return QString();
    }
    return s.cache->value(key);
}

bool MCPEnvStore::saveValue(const QString &rawKey, const QString &rawValue, QString *error)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return true;
    const QString value = rawValue.trimmed();
    State &s = state();
    std::lock_guard guard(s.lock);

    // A line break would end the entry early and could start another one.
    if (containsLineBreak(key) || key.contains(QLatin1Char('=')))
        return report(s, QStringLiteral("Refused to save the key name \"%1\": it holds a line break or \"=\"").arg(key.simplified()), error);
    if (containsLineBreak(value))
        return report(s, QStringLiteral("Refused to save %1: the value holds a line break").arg(key), error);

    const QString path = filePath();
    s.lastError.clear();
    if (!fillCacheLocked(s, path))
        return report(s, s.lastError + QStringLiteral("; the file was left unchanged"), error);

    EnvMap next = *s.cache;
    if (value.isEmpty())
        next.remove(key);
    else
        next.insert(key, value);

    // Merge with what is on disk now; never rewrite a file that could not be
    // read whole, or another writer's keys would be lost.
    FileRead base = readEnvFile(path);
    if (!base.error.isEmpty())
        return report(s, base.error + QStringLiteral("; the file was left unchanged"), error);

    for (auto it = base.values.begin(); it != base.values.end();) {
        if (isManaged(it.key()))
            it = base.values.erase(it);
        else
            ++it;
    }
    for (auto it = next.begin(); it != next.end(); ++it) {
        if (isManaged(it.key()) && it.value().isEmpty())
            continue;
        base.values.insert(it.key(), it.value());
    }
    if (value.isEmpty())
        base.values.remove(key);

    if (auto failure = writeAtomically(path, render(base.values)))
        return report(s, *failure, error);

    s.cache = std::move(base.values);
    s.lastError.clear();
    return true;
}

QString MCPEnvStore::lastError()
{
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.lastError;
}

void MCPEnvStore::resetCacheForTesting()
{
    State &s = state();
    std::lock_guard guard(s.lock);
    s.cache.reset();
    s.lastError.clear();
}

} // namespace velk
