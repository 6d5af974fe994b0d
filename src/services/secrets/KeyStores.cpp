#include "KeyStores.h"

#include "MCPEnvStore.h"
#include "common/Text.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

namespace velk {

namespace {

std::optional<QString> envRead(MCPEnvStore &store, const char *entry)
{
    const QString value = store.loadValue(QString::fromLatin1(entry)).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

std::optional<QString> readKey(MCPEnvStore &store, const char *entry, const char *legacySetting)
{
    if (auto key = envRead(store, entry))
        return key;

    const QString legacyName = QString::fromLatin1(legacySetting);
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    if (!settings.contains(legacyName))
        return std::nullopt;
    const QString key = settings.value(legacyName).toString().trimmed();
    if (key.isEmpty())
        return std::nullopt;

    // The setting is dropped only once the file really holds the key. A move
    // that does not go through is not tried again in this launch (the store
    // serves the key from then on), and it never waits for another writer's
    // lock: reads happen on the window's thread, many times a run.
    const QString entryName = QString::fromLatin1(entry);
    if (containsControlCharacter(key)) {
        qWarning().noquote()
            << QStringLiteral("Not moving %1 into the secrets file: the key holds a control character").arg(legacyName);
        store.holdValue(entryName, key);
        return key;
    }
    if (store.trySaveValue(entryName, key) == MCPEnvStore::SaveResult::Saved) {
        settings.remove(legacyName);
        settings.sync();
    } else {
        store.holdValue(entryName, key);
    }
    return key;
}

// Says why a key is refused; kept out of the coroutine below, where GCC 12
// miscompiles logging statements.
bool refusedForControlCharacter(const QString &key)
{
    if (!containsControlCharacter(key))
        return false;
    qWarning().noquote() << QStringLiteral("Refused to save the OpenRouter key: it holds a control character");
    return true;
}

} // namespace

std::optional<QString> OpenAIKeyStore::read(MCPEnvStore &store)
{
    return readKey(store, kEntry, kLegacySetting);
}

std::optional<QString> OpenRouterKeyStore::read(MCPEnvStore &store)
{
    return readKey(store, kEntry, kLegacySetting);
}

std::optional<QString> HeyGenKeyStore::read(MCPEnvStore &store)
{
    return readKey(store, kEntry, kLegacySetting);
}

QString OpenRouterKeyStore::mask(const QString &key)
{
    return secretkeys::mask(key);
}

QCoro::Task<bool> OpenRouterKeyStore::write(std::shared_ptr<MCPEnvStore> store, QString rawKey)
{
    const QString key = rawKey.trimmed();
    if (refusedForControlCharacter(key))
        co_return false;
    const QString entry = QString::fromLatin1(kEntry);
    const bool saved = co_await store->save(entry, key);
    if (!saved)
        co_return false;
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    settings.remove(QString::fromLatin1(kLegacySetting));
    settings.sync();
    co_return true;
}

} // namespace velk
