#pragma once

#include "AppUpdateService.h"

#include <QString>

namespace velk {

// The running application's version and build number.
struct AppVersion {
    QString version;
    // Empty when the build does not say.
    QString build;

    static AppVersion running();
};

// The release check as the check bodies reach it, so a body can be run
// against a fake.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual QCoro::Task<LatestRelease> fetchLatestRelease(CancelToken token) = 0;
};

// The download site's manifest.
class SiteUpdateService final : public UpdateService {
public:
    explicit SiteUpdateService(Endpoints endpoints) : m_endpoints(std::move(endpoints)) {}
    QCoro::Task<LatestRelease> fetchLatestRelease(CancelToken token) override
    {
        return AppUpdateService::fetchLatestRelease(m_endpoints, std::move(token));
    }

private:
    Endpoints m_endpoints;
};

} // namespace velk
