#include "KeySource.h"

#include "KeyStores.h"
#include "VELKAppSupport.h"

namespace velk {

std::optional<QString> SecretsFileKeys::openAI()
{
    return OpenAIKeyStore::read();
}

std::optional<QString> SecretsFileKeys::openRouter()
{
    return OpenRouterKeyStore::read();
}

std::optional<QString> SecretsFileKeys::heyGen()
{
    return HeyGenKeyStore::read();
}

QString SecretsFileKeys::secretsFilePath()
{
    return VELKAppSupport::file(QStringLiteral(".env"));
}

} // namespace velk
