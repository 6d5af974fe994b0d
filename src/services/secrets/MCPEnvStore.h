#pragma once

#include <QMap>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <mutex>
#include <optional>

namespace velk {

// The ".env" secrets file in the application-support folder, shared with the
// product's desktop app (and written by the gateway too). Reads are served
// from a cache filled on first use. A save changes only the key it saves, in
// the entries of the file as it is at that moment: every other key keeps the
// value the file has then, managed ones too, whatever the cache still holds
// (another program may have rotated, deleted or added a key since), and the
// cache then takes the saved entries. Every save writes the whole file in
// one layout: the two header lines, OPENROUTER_API_KEY, OPENAI_API_KEY, the
// managed keys ("VELK_MCP_…") in ascending order, every other key in
// ascending order (code-point order), one entry a line, each quoted where
// its value needs it, and a final line feed; comments, blank lines and lines
// that hold no entry are not kept. One instance is the app's owner of the
// file (handed around through the key source); its operations are serialised
// by its own lock and are safe from any thread.
//
// The file is read only when it is a regular file (a link to one is fine),
// without blocking and up to 1 MiB. A save takes an advisory lock on the lock
// file beside it (".env.lock", at most 2 s wait), replaces the link's target
// (not the link) through a private temporary file in the target's folder,
// and re-checks just before the rename that nobody changed the file since it
// was read; if someone did, the key is changed again in the newer content. On the
// window's thread nothing waits for that lock: reads never take it, and saves
// there either try it once (trySaveValue) or wait for it off a timer (save).
class MCPEnvStore {
public:
    // An empty path means the application-support folder's ".env", looked
    // up at each use.
    explicit MCPEnvStore(QString path = {});
    MCPEnvStore(const MCPEnvStore &) = delete;
    MCPEnvStore &operator=(const MCPEnvStore &) = delete;

    static constexpr const char *kFileName = ".env";
    // The keys of the product's managed MCP servers begin with this.
    static constexpr const char *kManagedPrefix = "VELK_MCP_";
    static constexpr int kLockWaitMs = 2000;

    // The cached value of the (trimmed) key, else a value held for it (see
    // holdValue), else the empty string. An empty key gives the empty string
    // without touching the file. A file that exists but cannot be read gives
    // no cached value and is tried again on the next call; the reason is in
    // lastError().
    QString loadValue(const QString &key);

    // The cached value of the (trimmed) key as the file gave it: a value held
    // for it (holdValue) does not count. Fills the cache like loadValue.
    QString fileValue(const QString &key);

    // Serves the value for the (trimmed) key to loadValue for the rest of this
    // store's life, without writing it: a key that was to be moved into the
    // file but could not be. A non-empty value the file gives wins; a save of
    // the same key drops it; other saves do not write it.
    void holdValue(const QString &key, const QString &value);

    // Stores a (trimmed) non-empty value under the (trimmed) key, or removes
    // the key when the value is blank, and rewrites the file from its
    // entries as they are now with that one change. Returns false,
    // leaving file and cache as they were, when the key or value holds a line
    // break, when the file exists but cannot be read or is not valid UTF-8,
    // when another writer holds the lock longer than 2 s, or when the new
    // file cannot be written; error (and lastError()) then says why. A blank
    // key does nothing and returns true.
    // Waits for the lock by blocking the calling thread: not for the window's
    // thread.
    bool saveValue(const QString &key, const QString &value, QString *error = nullptr);

    enum class SaveResult { Saved, LockHeld, Failed, FileHasKey };
    // saveValue without any wait: LockHeld, changing nothing, when another
    // writer holds the lock at this moment.
    SaveResult trySaveValue(const QString &key, const QString &value, QString *error = nullptr);

    // trySaveValue for a key that is only to be added (a blank key or value
    // does nothing): when the file now holds a non-empty value for the key,
    // nothing is written, the cache takes the file as it is now, and the
    // result is FileHasKey.
    SaveResult tryAddValue(const QString &key, const QString &value, QString *error = nullptr);

    // saveValue for the window's thread: while another writer holds the lock
    // it tries again off a timer, up to the same wait, and never blocks the
    // event loop. The store must outlive the save; why it failed is in
    // lastError(). Its first try runs before the call returns.
    QCoro::Task<bool> save(QString key, QString value);

    // save for a value found in the file itself, read without its lock (a
    // blank key or value does nothing): while the file, read under the lock,
    // holds no value for the key or that very value, the value is saved and
    // the file rewritten in its layout, as by save. When it holds another
    // value (another writer's newer one), nothing is written, the cache takes
    // the file as it is now, and the result is FileHasKey. Waits for a held
    // lock the way save does: Saved, FileHasKey or Failed. Its first try,
    // too, runs before the call returns.
    QCoro::Task<SaveResult> saveFound(QString key, QString value);

    // Why the file could not be read: one line, or empty once the cache is
    // filled (tries to fill it first).
    QString readError();

    // Why the last load or save did not go through; empty after a success.
    QString lastError() const;

    // The path of the secrets file, and of the lock file beside it.
    QString filePath() const;
    QString lockPath() const;

    // True when the text holds a character that starts a new line in the file.
    static bool containsLineBreak(QStringView text);

    // Test seams: run just before the new file replaces the old one (with
    // the attempt's number, from 0), and the lock's wait.
    std::function<void(int)> beforeReplace;
    int lockWaitMs = kLockWaitMs;

private:
    using EnvMap = QMap<QString, QString>;
    bool fillCacheLocked(const QString &path);
    bool report(const QString &text, QString *error);
    enum class Mode { Set, AddOnly, UnlessOther };
    SaveResult saveLocked(const QString &key, const QString &value, Mode mode, int waitMs, QString *why);
    QCoro::Task<SaveResult> saveWaiting(QString key, QString value, Mode mode);

    QString m_path;
    mutable std::mutex m_lock;
    std::optional<EnvMap> m_cache;
    EnvMap m_held;
    QString m_lastError;
    QString m_warnedReadError;
};

} // namespace velk
