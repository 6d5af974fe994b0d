#include "VoiceBodies.h"

#include "Outcomes.h"

#include "probes/ProbeService.h"
#include "services/secrets/KeySource.h"
#include "services/secrets/KeyStores.h"

namespace velk::bodies {

QCoro::Task<CheckOutcome> voiceWS(CheckContext context)
{
    const std::optional<QString> key = context.keys.openAI();
    if (!key)
        co_return missingKey(OpenAIKeyStore::kEntry);
    co_return passThrough(co_await context.probes.realtimeTextRoundTrip(*key, context.token));
}

} // namespace velk::bodies
