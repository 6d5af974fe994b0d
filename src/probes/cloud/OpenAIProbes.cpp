// The OpenAI REST probe; the Realtime round trip lives in RealtimeProbe.cpp.
#include "OpenAIProbes.h"

#include "probes/KeyedRequest.h"

#include "common/Http.h"

namespace velk {

namespace {

constexpr qsizetype kModelsLogBytes = 400;

ProbeResult judgeModels(const HttpReply &reply)
{
    ProbeResult result;
    result.ok = reply.status == 200;
    result.detail = result.ok ? QStringLiteral("OpenAI connected (HTTP 200)")
                              : QStringLiteral("OpenAI returned HTTP %1").arg(reply.status);
    result.log = bodyPrefix(reply.body, kModelsLogBytes);
    return result;
}

} // namespace

QCoro::Task<ProbeResult> DiagProbes::openAIModels(QString apiKey, Endpoints endpoints, CancelToken token)
{
    HttpRequest request = keyedRequest("GET", endpoints.openAIApi, QStringLiteral("/v1/models"), apiKey);
    const HttpReply reply = co_await httpSend(std::move(request), token);
    ProbeResult result = judgeModels(reply);
    result.log = withoutKey(result.log, apiKey);
    co_return result;
}

} // namespace velk
