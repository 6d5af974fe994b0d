#include "KeyStores.h"

#include "LegacySettings.h"
#include "MCPEnvStore.h"
#include "common/Text.h"

#include <QDebug>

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

// A setting whose key the file holds too is what is left of a move whose
// removal of the setting had to wait (another program held the settings
// file's lock): it goes now, if it can without waiting. A key only held in
// memory (holdValue) does not count: the setting is then its only copy.
void dropLeftOverSetting(MCPEnvStore &store, const QString &entry, const QString &legacyName)
{
    const QString inFile = store.fileValue(entry).trimmed();
    if (inFile.isEmpty())
        return;
    const std::optional<QString> legacy = legacysettings::read(legacyName);
    if (legacy && legacy->trimmed() == inFile)
        legacysettings::removeWithoutWaiting(legacyName);
}

std::optional<QString> readKey(MCPEnvStore &store, const char *entry, const char *legacySetting)
{
    const QString entryName = QString::fromLatin1(entry);
    const QString legacyName = QString::fromLatin1(legacySetting);
    if (auto key = envRead(store, entry)) {
        dropLeftOverSetting(store, entryName, legacyName);
        return key;
    }

    const std::optional<QString> legacy = legacysettings::read(legacyName);
    if (!legacy)
        return std::nullopt;
    const QString key = legacy->trimmed();
    if (key.isEmpty())
        return std::nullopt;

    // The setting is dropped only once the file really holds the key. A move
    // that does not go through is not tried again in this launch (the store
    // serves the key from then on), and it never waits for another writer's
    // lock, neither the secrets file's nor the settings file's: reads happen
    // on the window's thread, many times a run.
    if (containsControlCharacter(key)) {
        qWarning().noquote()
            << QStringLiteral("Not moving %1 into the secrets file: the key holds a control character").arg(legacyName);
        store.holdValue(entryName, key);
        return key;
    }
    switch (store.tryAddValue(entryName, key)) {
    case MCPEnvStore::SaveResult::Saved: legacysettings::removeWithoutWaiting(legacyName); return key;
    case MCPEnvStore::SaveResult::FileHasKey:
        // Another program put the key into the file since this launch read
        // it: the file wins, and the setting goes only if it holds the same.
        dropLeftOverSetting(store, entryName, legacyName);
        return envRead(store, entry);
    case MCPEnvStore::SaveResult::LockHeld:
    case MCPEnvStore::SaveResult::Failed: break;
    }
    store.holdValue(entryName, key);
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
    const QString legacyName = QString::fromLatin1(kLegacySetting);
    legacysettings::removeWithoutWaiting(legacyName);
    co_return true;
}

QCoro::Task<bool> OpenRouterKeyStore::writeFound(std::shared_ptr<MCPEnvStore> store, QString rawKey)
{
    const QString key = rawKey.trimmed();
    if (key.isEmpty() || refusedForControlCharacter(key))
        co_return false;
    const QString entry = QString::fromLatin1(kEntry);
    const MCPEnvStore::SaveResult result = co_await store->saveFound(entry, key);
    if (result != MCPEnvStore::SaveResult::Saved && result != MCPEnvStore::SaveResult::FileHasKey)
        co_return false;
    const QString legacyName = QString::fromLatin1(kLegacySetting);
    legacysettings::removeWithoutWaiting(legacyName);
    co_return true;
}

} // namespace velk
