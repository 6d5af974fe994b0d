#pragma once

#include <QMap>
#include <QString>

namespace velk {

// The ".env" secrets file in the application-support folder, shared with the
// product's desktop app. Reads are served from a cache filled on first use;
// every save merges with what is on disk before the file is rewritten.
// All operations are serialised by one lock and are safe from any thread.
class MCPEnvStore {
public:
    MCPEnvStore() = delete;

    static constexpr const char *kFileName = ".env";
    static constexpr const char *kManagedPrefix = "VELK_MCP_";

    // The cached value of the (trimmed) key, or the empty string. An empty
    // key gives the empty string without touching the file. A file that
    // exists but cannot be read gives the empty string and is tried again on
    // the next call; the reason is in lastError().
    static QString loadValue(const QString &key);

    // Stores a (trimmed) non-empty value under the (trimmed) key, or removes
    // the key when the value is blank, and rewrites the file. Returns false,
    // leaving file and cache as they were, when the key or value holds a line
    // break, when the file exists but cannot be read or is not valid UTF-8,
    // or when the new file cannot be written; error (and lastError()) then
    // says why. A blank key does nothing and returns true.
    static bool saveValue(const QString &key, const QString &value, QString *error = nullptr);

    // Why the last load or save did not go through; empty after a success.
    static QString lastError();

    // The path of the secrets file.
    static QString filePath();

    // Forgets the cache, so the next call reads the file again. For tests.
    static void resetCacheForTesting();

    // True when the text holds a character that starts a new line in the file.
    static bool containsLineBreak(QStringView text);
};

} // namespace velk
