#include "MCPEnvStore.h"

#include "SecretsFile.h"
#include "VELKAppSupport.h"
#include "common/Async.h"
#include "common/Text.h"

#include <QByteArrayView>
#include <QDebug>
#include <QElapsedTimer>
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

// How often a save on the window's thread looks at a lock another writer holds.
constexpr std::chrono::milliseconds kLockPollInterval{10};

const QString kHeaderLine1 = QStringLiteral("# VELK local secrets \u2014 never commit this file");
const QString kHeaderLine2 = QStringLiteral("# Managed MCP tokens rotate each time a managed server is enabled.");
const QString kOpenRouterEntry = QStringLiteral("OPENROUTER_API_KEY");
const QString kOpenAIEntry = QStringLiteral("OPENAI_API_KEY");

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

FileRead parseEnvBytes(const QString &path, const QByteArray &bytes)
{
    FileRead result;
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

bool isManaged(const QString &key)
{
    return key.startsWith(QLatin1StringView(MCPEnvStore::kManagedPrefix));
}

// Plain code-point order: UTF-8 byte order is code-point order.
QStringList sortedByCodePoint(QStringList keys)
{
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    return keys;
}

// The file's text for its entries: the two header lines, the OpenRouter key,
// the OpenAI key, the managed keys and then every other key (each group in
// ascending order), one entry a line, each line ending in a line feed.
// Entries without a value are left out.
QByteArray render(const EnvMap &values)
{
    QStringList lines{kHeaderLine1, kHeaderLine2};
    for (const QString &first : {kOpenRouterEntry, kOpenAIEntry}) {
        const QString value = values.value(first);
        if (!value.isEmpty())
            lines.append(envAssignment(first, value));
    }
    QStringList managed;
    QStringList others;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isEmpty() || it.key() == kOpenRouterEntry || it.key() == kOpenAIEntry)
            continue;
        (isManaged(it.key()) ? managed : others).append(it.key());
    }
    for (const QString &key : sortedByCodePoint(managed))
        lines.append(envAssignment(key, values.value(key)));
    for (const QString &key : sortedByCodePoint(others))
        lines.append(envAssignment(key, values.value(key)));
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

FileRead readEnvFile(const QString &path, secretsfile::Read *raw = nullptr)
{
    secretsfile::Read read = secretsfile::read(path);
    FileRead result;
    if (!read.error.isEmpty())
        result.error = read.error;
    else if (read.exists)
        result = parseEnvBytes(path, read.bytes);
    if (raw)
        *raw = std::move(read);
    return result;
}

} // namespace

MCPEnvStore::MCPEnvStore(QString path) : m_path(std::move(path)) {}

// Fills the cache from the file when it is absent. Returns false (cache left
// absent) when the file exists but cannot be read at all.
bool MCPEnvStore::fillCacheLocked(const QString &path)
{
    if (m_cache)
        return true;
    FileRead read = readEnvFile(path);
    if (!read.error.isEmpty()) {
        m_lastError = read.error;
        // Every key read retries the file: say why once, not at each read.
        if (read.error != m_warnedReadError)
            qWarning().noquote() << read.error;
        m_warnedReadError = read.error;
        // Keys on the lines that could be decoded are still usable.
        if (read.values.isEmpty())
            return false;
    }
    m_cache = std::move(read.values);
    return true;
}

bool MCPEnvStore::report(const QString &text, QString *error)
{
    m_lastError = text;
    qWarning().noquote() << text;
    if (error)
        *error = text;
    return false;
}

bool MCPEnvStore::containsLineBreak(QStringView text)
{
    return text::containsLineBreak(text);
}

QString MCPEnvStore::filePath() const
{
    return m_path.isEmpty() ? VELKAppSupport::file(QString::fromLatin1(kFileName)) : m_path;
}

QString MCPEnvStore::lockPath() const
{
    return filePath() + QStringLiteral(".lock");
}

QString MCPEnvStore::loadValue(const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return QString();
    std::lock_guard guard(m_lock);
    if (!m_cache) {
        m_lastError.clear();
        if (!fillCacheLocked(filePath()))
            return m_held.value(key);
    }
    const QString cached = m_cache->value(key);
    return cached.isEmpty() ? m_held.value(key) : cached;
}

QString MCPEnvStore::fileValue(const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return QString();
    std::lock_guard guard(m_lock);
    if (!m_cache) {
        m_lastError.clear();
        if (!fillCacheLocked(filePath()))
            return QString();
    }
    return m_cache->value(key);
}

void MCPEnvStore::holdValue(const QString &rawKey, const QString &value)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return;
    std::lock_guard guard(m_lock);
    m_held.insert(key, value);
}

bool MCPEnvStore::saveValue(const QString &rawKey, const QString &rawValue, QString *error)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return true;
    const QString value = rawValue.trimmed();
    std::lock_guard guard(m_lock);
    QString why;
    if (saveLocked(key, value, Mode::Set, lockWaitMs, &why) == SaveResult::Saved)
        return true;
    return report(why, error);
}

MCPEnvStore::SaveResult MCPEnvStore::trySaveValue(const QString &rawKey, const QString &rawValue, QString *error)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        return SaveResult::Saved;
    const QString value = rawValue.trimmed();
    std::lock_guard guard(m_lock);
    QString why;
    const SaveResult result = saveLocked(key, value, Mode::Set, 0, &why);
    if (result != SaveResult::Saved)
        report(why, error);
    return result;
}

MCPEnvStore::SaveResult MCPEnvStore::tryAddValue(const QString &rawKey, const QString &rawValue, QString *error)
{
    const QString key = rawKey.trimmed();
    const QString value = rawValue.trimmed();
    if (key.isEmpty() || value.isEmpty())
        return SaveResult::Saved;
    std::lock_guard guard(m_lock);
    QString why;
    const SaveResult result = saveLocked(key, value, Mode::AddOnly, 0, &why);
    if (result == SaveResult::Failed || result == SaveResult::LockHeld)
        report(why, error);
    return result;
}

QCoro::Task<bool> MCPEnvStore::save(QString rawKey, QString rawValue)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty())
        co_return true;
    const QString value = rawValue.trimmed();
    const SaveResult result = co_await saveWaiting(key, value, Mode::Set);
    co_return result == SaveResult::Saved;
}

QCoro::Task<MCPEnvStore::SaveResult> MCPEnvStore::saveFound(QString rawKey, QString rawValue)
{
    const QString key = rawKey.trimmed();
    const QString value = rawValue.trimmed();
    if (key.isEmpty() || value.isEmpty())
        co_return SaveResult::Saved;
    const SaveResult result = co_await saveWaiting(key, value, Mode::UnlessOther);
    co_return result;
}

// Tries at once, then off a timer while another writer holds the lock, up to
// lockWaitMs; never LockHeld.
QCoro::Task<MCPEnvStore::SaveResult> MCPEnvStore::saveWaiting(QString key, QString value, Mode mode)
{
    const CancelToken never;
    QElapsedTimer waited;
    waited.start();
    while (true) {
        SaveResult result = SaveResult::Failed;
        {
            std::lock_guard guard(m_lock);
            QString why;
            result = saveLocked(key, value, mode, 0, &why);
            if (result == SaveResult::LockHeld && waited.elapsed() >= lockWaitMs) {
                why = secretsfile::lockHeldMessage(lockPath(), lockWaitMs);
                result = SaveResult::Failed;
            }
            if (result == SaveResult::Failed)
                report(why, nullptr);
        }
        if (result != SaveResult::LockHeld)
            co_return result;
        co_await sleepFor(kLockPollInterval, never);
    }
}

// Runs with m_lock held. Leaves file and cache as they were unless it
// returns Saved or FileHasKey; otherwise `why` says why.
MCPEnvStore::SaveResult MCPEnvStore::saveLocked(const QString &key, const QString &value, Mode mode, int waitMs,
                                                QString *why)
{
    auto failed = [why](const QString &text) {
        *why = text;
        return SaveResult::Failed;
    };

    // A line break would end the entry early and could start another one.
    if (containsLineBreak(key) || key.contains(QLatin1Char('=')))
        return failed(QStringLiteral("Refused to save the key name \"%1\": it holds a line break or \"=\"")
                          .arg(key.simplified()));
    if (containsLineBreak(value))
        return failed(QStringLiteral("Refused to save %1: the value holds a line break").arg(key));

    const QString path = filePath();
    m_lastError.clear();

    // Two copies of the app take turns; a writer that does not lock is
    // caught by the check before the rename.
    const secretsfile::Lock lock(lockPath(), waitMs);
    if (!lock.ok()) {
        *why = lock.error();
        return lock.heldByAnother() ? SaveResult::LockHeld : SaveResult::Failed;
    }
    const QString target = secretsfile::writeTarget(path);

    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Only the saved key changes, in the entries of the file as it is
        // now: what this process read earlier may be stale (another program
        // may have rotated or deleted a key, a managed token too, since), so
        // it is never written back. A file that cannot be read whole is never
        // rewritten.
        secretsfile::Read raw;
        const FileRead now = readEnvFile(path, &raw);
        if (!now.error.isEmpty())
            return failed(now.error + QStringLiteral("; the file was left unchanged"));
        // An add leaves whatever value the file holds; a value found in the
        // file leaves only another one (say a newer key rotated in since):
        // the very value found is saved again, which puts the file in its
        // layout.
        const QString onDisk = now.values.value(key).trimmed();
        const bool theFilesValueWins = (mode == Mode::AddOnly && !onDisk.isEmpty())
            || (mode == Mode::UnlessOther && !onDisk.isEmpty() && onDisk != value);
        if (theFilesValueWins) {
            m_cache = now.values;
            m_held.remove(key);
            return SaveResult::FileHasKey;
        }

        EnvMap merged = now.values;
        if (value.isEmpty())
            merged.remove(key);
        else
            merged.insert(key, value);
        const QByteArray bytes = render(merged);
        QString failure;
        const QString temporary = secretsfile::writeTemporary(target, bytes, &failure);
        if (temporary.isEmpty())
            return failed(failure);
        if (beforeReplace)
            beforeReplace(attempt);
        // Someone else wrote since the read: change the key again in what they wrote.
        if (!secretsfile::read(path).sameAs(raw)) {
            ::unlink(QFile::encodeName(temporary).constData());
            continue;
        }
        if (!secretsfile::replace(temporary, target, &failure))
            return failed(failure);
        m_cache = std::move(merged);
        m_held.remove(key);
        m_lastError.clear();
        return SaveResult::Saved;
    }
    return failed(QStringLiteral("%1 kept changing while it was saved; nothing was written").arg(path));
}

QString MCPEnvStore::readError()
{
    std::lock_guard guard(m_lock);
    if (m_cache)
        return QString();
    m_lastError.clear();
    if (!fillCacheLocked(filePath()))
        return m_lastError;
    return QString();
}

QString MCPEnvStore::lastError() const
{
    std::lock_guard guard(m_lock);
    return m_lastError;
}

} // namespace velk
