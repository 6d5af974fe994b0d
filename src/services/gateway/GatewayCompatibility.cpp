#include "GatewayCompatibility.h"

#include "common/Http.h"

#include <vector>

namespace velk::GatewayCompatibility {

namespace {

// The status of one GET, or 0 when no HTTP reply came back.
QCoro::Task<int> statusOf(QString url, QByteArray method, std::chrono::milliseconds timeout, CancelToken token)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = timeout;
    // Only the status matters: the body is never read, however long it is.
    request.maxBodyBytes = 0;
    request.cutLongBody = true;
    try {
        const HttpReply reply = co_await httpSend(std::move(request), std::move(token));
        co_return reply.status;
    } catch (...) {
        // Refused, timed out, not HTTP or cancelled: no usable reply.
        co_return 0;
    }
}

} // namespace

QCoro::Task<bool> storeAPIAvailable(QString baseURL, std::chrono::milliseconds timeout, CancelToken token)
{
    co_return co_await statusOf(baseURL + QStringLiteral("/v1/store/stats"), "GET", timeout, std::move(token)) == 200;
}

QCoro::Task<bool> routeExistsPreferringNon404(QString baseURL, QString path, QByteArray method,
                                              std::chrono::milliseconds timeout, CancelToken token)
{
    const int status = co_await statusOf(baseURL + path, method, timeout, std::move(token));
    co_return status != 0 && status != 404;
}

QCoro::Task<bool> gatewayAPICompatible(QString baseURL, Timeouts timeouts, CancelToken token)
{
    // Tasks start at once: all seven requests are in flight together.
    std::vector<QCoro::Task<bool>> probes;
    probes.push_back(storeAPIAvailable(baseURL, timeouts.storeStats, token));
    for (const char *path : {"/v1/mcp/check", "/v1/mcp/tools", "/v1/web/search", "/v1/sentiment", "/v1/translate",
                             "/v1/models/rankings/weekly"})
        probes.push_back(routeExistsPreferringNon404(baseURL, QString::fromLatin1(path), "GET", timeouts.route, token));
    bool compatible = true;
    for (auto &probe : probes)
        compatible = co_await std::move(probe) && compatible;
    co_return compatible;
}

} // namespace velk::GatewayCompatibility
