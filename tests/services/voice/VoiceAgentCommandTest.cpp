// Which argument lists run the voice agent: the one judgement behind
// clearing stray agents, over the command lines an agent really has and
// those of programs that merely name it.
#include "services/voice/VoiceAgentCommand.h"

#include <gtest/gtest.h>

using namespace velk;

namespace {

struct CommandCase {
    const char *name;
    QStringList arguments;
    bool runsAgent;
};

TEST(VoiceAgentCommand, OnlyAnInterpreterRunningTheScriptOrTheGatewaysAgentModeRunsTheAgent)
{
    const QString s = QStringLiteral("/srv/velk-api/voice_agent.py");
    const CommandCase cases[] = {
        // How agents are started: the checkout's script, the bundled executable.
        {"system python, script by name", {"/usr/bin/python3", "voice_agent.py", "start"}, true},
        {"a checkout's .venv python", {"/srv/velk-api/.venv/bin/python", "voice_agent.py", "start"}, true},
        {"python on PATH, script in a folder", {"python3.11", s, "start"}, true},
        {"capitalised script name", {"python3", "/opt/agent/Voice_agent.py", "start"}, true},
        {"interpreter options first", {"python3", "-u", "-W", "ignore", "-X", "dev", "-OO", s, "start"}, true},
        {"options glued to their values", {"python3", "-Wignore", "-Xdev", s}, true},
        {"the bundled agent mode", {"/Applications/VELK/velk-gateway/velk-gateway", "voice-agent", "start"}, true},
        {"the agent mode by bare name", {"velk-gateway", "voice-agent"}, true},
        // Programs that only mention the agent.
        {"an editor", {"vim", s}, false},
        {"an editor by path", {"/usr/bin/nano", "voice_agent.py"}, false},
        {"a pager", {"less", s}, false},
        {"tail on the agent's log", {"tail", "-f", "/var/log/velk-gateway/voice-agent.log"}, false},
        {"grep for the agent", {"grep", "-r", "velk-gateway voice-agent", "/srv"}, false},
        {"a shell running it", {"/bin/sh", "-c", "python3 voice_agent.py start"}, false},
        // Python doing something else with the name.
        {"another script with the agent as argument", {"python3", "tool.py", s}, false},
        {"a module", {"python3", "-m", "voice_agent"}, false},
        {"a command", {"python3", "-c", "import voice_agent"}, false},
        {"standard input", {"python3", "-", s}, false},
        {"a compiled file", {"python3", "voice_agent.pyc"}, false},
        {"a name that only ends like it", {"python3", "my_voice_agent.py"}, false},
        {"an interpreter that is not python", {"node", "voice_agent.py"}, false},
        // The gateway doing something else.
        {"the gateway serving", {"velk-gateway", "serve", "--voice-agent"}, false},
        {"the agent mode named later", {"velk-gateway", "--config", "voice-agent"}, false},
        {"another program in the gateway's folder", {"/opt/velk-gateway/helper", "voice-agent"}, false},
        {"no arguments at all", {}, false},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceAgent::runsVoiceAgent(c.arguments), c.runsAgent)
            << c.arguments.join(QLatin1Char(' ')).toStdString();
    }
}

} // namespace
