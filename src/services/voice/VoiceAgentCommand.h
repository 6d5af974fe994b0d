#pragma once

#include <QStringList>

namespace velk::VoiceAgent {

// Whether an argument list runs the voice agent: a python interpreter
// ("python", "python3", "python3.11", any folder) whose script argument is
// "voice_agent.py" or "Voice_agent.py" in any folder, or an executable
// named "velk-gateway" whose first argument is "voice-agent". A program
// that merely names the agent (an editor, a pager, tail on its log) does
// not. Clearing stray agents ends only what this accepts; the command-line
// patterns of defaultKillPatterns() merely pick the candidates.
bool runsVoiceAgent(const QStringList &arguments);

} // namespace velk::VoiceAgent
