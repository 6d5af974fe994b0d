#include "KeySource.h"

#include "KeyStores.h"
#include "MCPEnvStore.h"

#include <QProcessEnvironment>

namespace velk {

QStringList KeySource::heldKeys()
{
    QStringList keys;
    for (const std::optional<QString> &key : {openAI(), openRouter(), heyGen()}) {
        if (key && !key->isEmpty())
            keys.append(*key);
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"OPENAI_API_KEY", "OPENROUTER_API_KEY", "HEYGEN_API_KEY", "LIVEAVATAR_API_KEY"}) {
        const QString value = environment.value(QString::fromLatin1(name)).trimmed();
        if (!value.isEmpty() && !keys.contains(value))
            keys.append(value);
    }
    return keys;
}

SecretsFileKeys::SecretsFileKeys(std::shared_ptr<MCPEnvStore> store)
    : m_store(store ? std::move(store) : std::make_shared<MCPEnvStore>())
{
}

std::optional<QString> SecretsFileKeys::openAI()
{
    return OpenAIKeyStore::read(*m_store);
}

std::optional<QString> SecretsFileKeys::openRouter()
{
    return OpenRouterKeyStore::read(*m_store);
}

std::optional<QString> SecretsFileKeys::heyGen()
{
    return HeyGenKeyStore::read(*m_store);
}

QString SecretsFileKeys::secretsFilePath()
{
    return m_store->filePath();
}

QString SecretsFileKeys::readError()
{
    return m_store->readError();
}

bool SecretsFileKeys::saveOpenRouter(const QString &key)
{
    return OpenRouterKeyStore::write(*m_store, key);
}

} // namespace velk
