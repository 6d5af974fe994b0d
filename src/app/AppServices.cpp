#include "AppServices.h"

#include "probes/ProbeService.h"
#include "rooms/RoomParking.h"
#include "rooms/RoomProbeService.h"
#include "rtc/core/CoreRoom.h"
#include "services/gateway/LocalGatewayManager.h"
#include "services/secrets/KeySource.h"
#include "services/voice/VoiceWebRTCStackManager.h"
#include "update/UpdateService.h"

namespace velk {

DiagRunnerOptions withAppServices(DiagRunnerOptions options)
{
    RunnerServices &services = options.services;
    if (!services.detached)
        services.detached = std::make_unique<DetachedWork>();
    if (!services.keys)
        services.keys = std::make_shared<SecretsFileKeys>(nullptr, services.detached.get());
    if (!services.probes)
        services.probes = std::make_unique<LiveProbes>(options.endpoints);
    if (!services.gateway) {
        LocalGatewayManagerOptions gateway;
        gateway.port = options.gatewayPort;
        gateway.detached = services.detached.get();
        gateway.keys = services.keys;
        services.gateway = std::make_unique<LocalGatewayManager>(std::move(gateway));
    }
    if (!services.updates)
        services.updates = std::make_unique<SiteUpdateService>(options.endpoints);
    if (!services.voiceStack) {
        VoiceStackOptions voice;
        voice.gatewayPort = options.gatewayPort;
        voice.sfuPort = options.sfuPort;
        voice.agentPort = options.agentPort;
        voice.keys = services.keys;
        voice.detached = services.detached.get();
        services.voiceStack = std::make_unique<VoiceWebRTCStackManager>(std::move(voice));
    }
    if (!services.rooms) {
        if (!services.parking)
            services.parking = std::make_unique<RoomParking>();
        services.rooms = std::make_unique<LiveRoomProbes>(std::make_shared<rtc::CoreRoomFactory>(), *services.parking,
                                                          *services.detached, options.endpoints);
    }
    return options;
}

} // namespace velk
