#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"
#include "probes/TcpProbes.h"
#include "probes/VoiceRoomProbes.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The probes as the check bodies reach them: one interface, so a body can be
// run against fakes. LiveProbes is the real thing.
class ProbeService {
public:
    virtual ~ProbeService() = default;

    virtual QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token) = 0;

    virtual QCoro::Task<DiagProbes::VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token) = 0;

    virtual QCoro::Task<ProbeResult> liveKitSFUTCP(QString host, int port, CancelToken token) = 0;
    virtual QCoro::Task<DiagProbes::TcpConnectResult> tcpConnect(QString host, int port, int timeoutSeconds,
                                                                 CancelToken token) = 0;
};

// The probes against the real services; outside hosts come from the endpoints.
class LiveProbes final : public ProbeService {
public:
    explicit LiveProbes(Endpoints endpoints) : m_endpoints(std::move(endpoints)) {}

    QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token) override;

    QCoro::Task<DiagProbes::VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token) override;

    QCoro::Task<ProbeResult> liveKitSFUTCP(QString host, int port, CancelToken token) override;
    QCoro::Task<DiagProbes::TcpConnectResult> tcpConnect(QString host, int port, int timeoutSeconds,
                                                         CancelToken token) override;

private:
    Endpoints m_endpoints;
};

} // namespace velk
