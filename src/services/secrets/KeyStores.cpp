#include "KeyStores.h"

#include "common/Text.h"
#include "MCPEnvStore.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

namespace velk {

namespace {


std::optional<QString> envRead(const char *entry)
{
    const QString value = MCPEnvStore::loadValue(QString::fromLatin1(entry)).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

std::optional<QString> readKey(const char *entry, const char *legacySetting)
{
    if (auto key = envRead(entry))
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
        qWarning().noquote() << QStringLiteral("Not moving %1 into the secrets file: the key holds a control character")
                                    .arg(legacyName);
        return key;
    }
    if (MCPEnvStore::saveValue(QString::fromLatin1(entry), key)) {
        settings.remove(legacyName);
        settings.sync();
    }
    return key;
}

} // namespace

bool containsControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

std::optional<QString> OpenAIKeyStore::read()
{
    return readKey(kEntry, kLegacySetting);
}

std::optional<QString> OpenRouterKeyStore::read()
{
    return readKey(kEntry, kLegacySetting);
}

std::optional<QString> HeyGenKeyStore::read()
{
    return readKey(kEntry, kLegacySetting);
}

QString OpenRouterKeyStore::mask(const QString &key)
{
    const qsizetype n = text::graphemeCount(key);
    if (n == 0)
        return QString();
    if (n <= 10)
        return QString(6, QChar(0x2022));
    return text::graphemeLeft(key, 7) + QChar(0x2026) + text::graphemeRight(key, 4);
}

bool OpenRouterKeyStore::write(const QString &rawKey)
{
    const QString key = rawKey.trimmed();
    if (containsControlCharacter(key)) {
        qWarning().noquote() << QStringLiteral("Refused to save the OpenRouter key: it holds a control character");
        return false;
    }
    if (!MCPEnvStore::saveValue(QString::fromLatin1(kEntry), key))
        return false;
    QSettings settings(QStringLiteral("VELK"), QStringLiteral("VELK Diags"));
    settings.remove(QString::fromLatin1(kLegacySetting));
    settings.sync();
    return true;
}

} // namespace velk
