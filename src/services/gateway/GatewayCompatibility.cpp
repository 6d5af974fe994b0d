#include "GatewayCompatibility.h"

#include "common/Http.h"

#include <vector>

namespace velk::GatewayCompatibility {

namespace {

// The status of one GET, or 0 when no HTTP reply came back.
QCoro::Task<int> statusOf(QString url, QByteArray method, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = timeout;
    // Only the status matters; a small cap keeps a chatty route cheap.
    request.maxBodyBytes = 64 * 1024;
    try {
        const HttpReply reply = co_await httpSend(std::move(request));
        co_return reply.status;
    } catch (...) {
        // Refused, timed out, not HTTP, or a body over the cap: no usable reply.
        co_return 0;
    }
}

} // namespace

QCoro::Task<bool> storeAPIAvailable(QString baseURL, std::chrono::milliseconds timeout)
{
    co_return co_await statusOf(baseURL + QStringLiteral("/v1/store/stats"), "GET", timeout) == 200;
}

QCoro::Task<bool> routeExistsPreferringNon404(QString baseURL, QString path, QByteArray method,
                                              std::chrono::milliseconds timeout)
{
    const int status = co_await statusOf(baseURL + path, method, timeout);
    co_return status != 0 && status != 404;
}

QCoro::Task<bool> gatewayAPICompatible(QString baseURL, Timeouts timeouts)
{
    // Tasks start at once: all seven requests are in flight together.
    std::vector<QCoro::Task<bool>> probes;
    probes.push_back(storeAPIAvailable(baseURL, timeouts.storeStats));
    for (const char *path : {"/v1/mcp/check", "/v1/mcp/tools", "/v1/web/search", "/v1/sentiment", "/v1/translate",
                             "/v1/models/rankings/weekly"})
        probes.push_back(routeExistsPreferringNon404(baseURL, QString::fromLatin1(path), "GET", timeouts.route));
    bool compatible = true;
    for (auto &probe : probes)
        compatible = co_await std::move(probe) && compatible;
    co_return compatible;
}

} // namespace velk::GatewayCompatibility
