#pragma once

#include "runner/DiagRunner.h"

namespace velk {

// The runner's options with every service they leave empty built the way the
// app runs: API keys from the secrets file, the live probes and the download
// site's release check on the options' endpoints, the local gateway and
// voice stack supervisors on the options' ports, and the room probes on the
// room client (its library is loaded by the first room a probe opens) with a
// parking of their own. The supervisors and the room probes start their
// unawaited work on the options' owner of it. Services the options already
// hold (a test's fakes) are kept.
DiagRunnerOptions withAppServices(DiagRunnerOptions options);

} // namespace velk
