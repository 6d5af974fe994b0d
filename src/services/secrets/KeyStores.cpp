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

    // The setting is dropped only once the file really holds the key.
    if (containsControlCharacter(key)) {
        qWarning().noquote()
            << QStringLiteral("Not moving %1 into the secrets file: the key holds a control character").arg(legacyName);
        return key;
    }
    if (store.saveValue(QString::fromLatin1(entry), key)) {
        settings.remove(legacyName);
        settings.sync();
    }
    return key;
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

bool OpenRouterKeyStore::write(MCPEnvStore &store, const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (containsControlCharacter(key)) {
        qWarning().noquote() << QStringLiteral("Refused to save the OpenRouter key: it holds a control character");
        return false;
    }
    if (!store.saveValue(QString::fromLatin1(kEntry), key))
        return false;
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    settings.remove(QString::fromLatin1(kLegacySetting));
    settings.sync();
    return true;
}

} // namespace velk
