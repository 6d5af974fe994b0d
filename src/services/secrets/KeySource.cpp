/*
 * Reads API keys through one shared secrets-file store and gathers them, with the environment's,
 * into the list used for masking. Each read goes through a key store's read(), which may also move
 * a legacy setting into the file. A key found at launch is saved as background work, then looked
 * up again in the same store.
 */
#include "KeySource.h"

#include "KeyStores.h"
#include "MCPEnvStore.h"
#include "common/Async.h"
#include "common/ProxyEnvironment.h"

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
        // Trimmed like the stored keys, so " abc " here and "abc" from the file give one entry.
        const QString value = environment.value(QString::fromLatin1(name)).trimmed();
        if (!value.isEmpty() && !keys.contains(value))
            keys.append(value);
    }
    return keys;
}

QList<secretkeys::ProxyLogin> KeySource::heldPasswords()
{
    return heldProxyLogins();
}

SecretsFileKeys::SecretsFileKeys(std::shared_ptr<MCPEnvStore> store, DetachedWork *background)
    : m_store(store ? std::move(store) : std::make_shared<MCPEnvStore>()), m_background(background)
{
    // Work passed in is only borrowed and must outlive this object.
    if (!m_background) {
        m_ownBackground = std::make_unique<DetachedWork>();
        m_background = m_ownBackground.get();
    }
}

// Defined here because DetachedWork is incomplete in the header, and unique_ptr needs the full
// type to delete it.
SecretsFileKeys::~SecretsFileKeys() = default;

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

namespace {

// Parameters are taken by value: the coroutine may still be waiting for the lock after its caller
// has returned.
QCoro::Task<void> writeFoundOpenRouterKey(std::shared_ptr<MCPEnvStore> store, QString key)
{
    co_await OpenRouterKeyStore::writeFound(std::move(store), std::move(key));
}

} // namespace

std::optional<QString> SecretsFileKeys::keepFoundOpenRouter(const QString &found)
{
    // The save's first try runs before start() returns: unless another writer
    // holds the lock, the store now serves the file as it is under the lock.
    m_background->start(writeFoundOpenRouterKey(m_store, found));
    // fileValue ignores keys held only in memory. With "A" found but "B" in the file under the
    // lock, "B" is returned.
    const QString inFile = m_store->fileValue(QString::fromLatin1(OpenRouterKeyStore::kEntry)).trimmed();
    if (inFile.isEmpty())
        return found;
    return inFile;
}

} // namespace velk
