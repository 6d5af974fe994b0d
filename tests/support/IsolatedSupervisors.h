#pragma once

#include "runner/bodies/CheckContext.h"
#include "services/gateway/LocalGatewayManager.h"
#include "services/voice/VoiceWebRTCStackManager.h"

namespace velk::test {

// A gateway supervisor for a test's own port with nothing to launch.
inline LocalGatewayManagerOptions isolatedGateway(quint16 port)
{
    LocalGatewayManagerOptions options;
    options.port = port;
    options.locations = GatewayLocations{};
    return options;
}

// A voice stack supervisor for a test's own ports that finds nothing to
// launch and clears no stray agents: the default patterns would end the
// stand-in agents of tests running beside this one, and the default ports
// are the product's.
inline VoiceStackOptions isolatedVoiceStack(const LocalPorts &ports)
{
    VoiceStackOptions options;
    options.gatewayPort = ports.gateway;
    options.sfuPort = ports.sfu;
    options.agentPort = ports.agent;
    options.locations = GatewayLocations{};
    options.agentKillPatterns = {};
    options.systemBinaryPaths = {};
    options.searchPath = QString();
    options.brewPaths = {};
    return options;
}

} // namespace velk::test
