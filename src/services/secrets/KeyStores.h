#pragma once

#include "common/SecretKeys.h"

#include <QString>
#include <QStringView>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace velk {

class MCPEnvStore;

// True when the text holds a control character (C0, DEL or C1). An API key
// with one is never stored, and must not be sent in a request. (The rule
// lives in common/SecretKeys.)
inline bool containsControlCharacter(QStringView text)
{
    return secretkeys::containsControlCharacter(text);
}

// The only way to read an API key: from the secrets file (the store given),
// or, when the file has none, from the setting an earlier version kept it in,
// which is then moved into the file (unless the file has gained the key
// meanwhile: the file wins). The setting goes once the file holds its key,
// at a later read when the settings file's lock was held. A key is never
// empty: read() gives a non-empty, trimmed key or nothing.
class OpenAIKeyStore {
public:
    OpenAIKeyStore() = delete;
    static constexpr const char *kEntry = "OPENAI_API_KEY";
    static constexpr const char *kLegacySetting = "velk.openAIAPIKey";

    static std::optional<QString> read(MCPEnvStore &store);
};

class OpenRouterKeyStore {
public:
    OpenRouterKeyStore() = delete;
    static constexpr const char *kEntry = "OPENROUTER_API_KEY";
    static constexpr const char *kLegacySetting = "velk.openRouterAPIKey";

    static std::optional<QString> read(MCPEnvStore &store);

    // A key for display: "" for "", six bullets up to 10 characters, else the
    // first 7 characters, "…" and the last 4 (user-perceived characters).
    static QString mask(const QString &key);

    // Saves the trimmed key (a blank key removes the entry) and then drops
    // the legacy setting (unless another program holds the settings file's
    // lock; it is never waited for). Resolves to false, changing nothing, when the key
    // holds a control character or the secrets file could not be written.
    // Never blocks the caller's thread: while another writer holds the
    // file's lock it waits off a timer (MCPEnvStore::save).
    static QCoro::Task<bool> write(std::shared_ptr<MCPEnvStore> store, QString key);

    // write for a key found in the secrets file itself, read without its
    // lock: the key is saved (the file rewritten in its layout) while the
    // file, read under the lock, holds no OpenRouter key or that very key.
    // Another key the file holds then, say a newer one another program
    // rotated in meanwhile, wins and is never written over. Resolves to false
    // when nothing could be looked at or written.
    static QCoro::Task<bool> writeFound(std::shared_ptr<MCPEnvStore> store, QString key);
};

// The LiveAvatar key, kept under its HeyGen name.
class HeyGenKeyStore {
public:
    HeyGenKeyStore() = delete;
    static constexpr const char *kEntry = "HEYGEN_API_KEY";
    static constexpr const char *kLegacySetting = "velk.heyGenAPIKey";

    static std::optional<QString> read(MCPEnvStore &store);
};

} // namespace velk
