#pragma once

#include "common/SecretKeys.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velk {

class DetachedWork;
class MCPEnvStore;

// Where the runner, its check bodies and the supervisors read the API keys
// from. Each read gives a trimmed, non-empty key or nothing.
class KeySource {
public:
    virtual ~KeySource() = default;

    virtual std::optional<QString> openAI() = 0;
    virtual std::optional<QString> openRouter() = 0;
    virtual std::optional<QString> heyGen() = 0;
    // The secrets file, as the key inventory shows it.
    virtual QString secretsFilePath() = 0;
    // One line when the secrets file exists but cannot be read (not a
    // regular file, unreadable, too large, not UTF-8); empty otherwise.
    virtual QString readError() { return {}; }
    // Keeps the OpenRouter key that the gateway launch found in the secrets
    // file itself (OpenRouterKeyStore::writeFound) and returns the key to use:
    // the one the file holds under its lock, which may be newer than the one
    // found. Returns at once: when another writer holds the file's lock, the
    // key found is returned and the add waits for the lock in the background
    // (where it still never writes over a newer key).
    virtual std::optional<QString> keepFoundOpenRouter(const QString &found) { return found; }

    // Every key the app holds, to be masked wherever text is shown or
    // copied: the three keys and the ones this process's own environment
    // hands its children (OPENAI_API_KEY, OPENROUTER_API_KEY,
    // HEYGEN_API_KEY, LIVEAVATAR_API_KEY).
    QStringList heldKeys();
    // The logins of the proxies the app's environment names (the proxy
    // variables captured at launch, else this process's own): their
    // passwords are secrets like the keys, masked in the same places, shown
    // as bullets only.
    static QList<secretkeys::ProxyLogin> heldPasswords();
};

// The application's keys: one secrets-file store, through the key stores,
// which migrate a legacy setting into the file the first time it is read.
class SecretsFileKeys final : public KeySource {
public:
    // A null store: the application-support folder's ".env". Saves that wait
    // for the file's lock run as the given background work (null: its own).
    explicit SecretsFileKeys(std::shared_ptr<MCPEnvStore> store = nullptr, DetachedWork *background = nullptr);
    ~SecretsFileKeys() override;

    std::optional<QString> openAI() override;
    std::optional<QString> openRouter() override;
    std::optional<QString> heyGen() override;
    QString secretsFilePath() override;
    QString readError() override;
    std::optional<QString> keepFoundOpenRouter(const QString &found) override;

    MCPEnvStore &store() { return *m_store; }
    DetachedWork &backgroundWork() { return *m_background; }

private:
    std::shared_ptr<MCPEnvStore> m_store;
    std::unique_ptr<DetachedWork> m_ownBackground;
    DetachedWork *m_background = nullptr;
};

} // namespace velk
