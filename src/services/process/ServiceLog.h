#pragma once

#include <QString>

namespace velk {

class ChildProcess;
struct ChildProcessSpec;

// The log file of one supervised service (the gateway, the SFU server, the
// voice agent): the service's standard error goes there (its standard
// output goes to the null device), so the service writes on whatever happens
// to this app (a pipe would break, and end it, once the app has quit). The
// file lies in the cache folder, "<GenericCacheLocation>/VELK/logs/<name>"
// (on Linux ~/.cache/VELK/logs), is readable by the user alone (0600, in a
// folder of mode 0700) and is started afresh at each launch: a new, empty
// file replaces the former one, which a child still running keeps writing
// into, unseen. The folders above VELK/logs are the user's: links there are
// followed and missing ones made; VELK/logs itself must be the user's own
// folder, not a link, and is made the user's alone. Where no log file can be
// made, the service's standard error goes to a pipe that its tail drains.
class ServiceLog {
public:
    static constexpr const char *kGateway = "gateway.log";
    static constexpr const char *kSfu = "livekit-server.log";
    static constexpr const char *kAgent = "voice-agent.log";

    // The folder the logs go to (not created here).
    static QString folder();
    static QString path(const QString &fileName);

    // A fresh, empty log file for one launch; on failure isOpen() is false
    // and error() says why.
    static ServiceLog startAfresh(const QString &fileName);

    ServiceLog(ServiceLog &&other) noexcept;
    ServiceLog &operator=(ServiceLog &&other) noexcept;
    ServiceLog(const ServiceLog &) = delete;
    ServiceLog &operator=(const ServiceLog &) = delete;
    ~ServiceLog();

    bool isOpen() const { return m_write >= 0; }
    // Why there is no log file, in one line that names the file, the folder
    // and the reason; empty when it is open.
    QString error() const { return m_error; }
    QString filePath() const { return m_path; }
    // Open for appending, for the child's standard error; closed with this
    // object (the child keeps its own copy).
    int writeDescriptor() const { return m_write; }
    // Open for reading on the same file, for the stderr tail; the caller owns
    // it from then on (-1 once taken).
    int takeReadDescriptor();

    // Routes the child's output: standard output to the null device,
    // standard error to the log file, or to a pipe when there is none.
    void route(ChildProcessSpec &childSpec) const;
    // Once the child started: what its stderr tail reads, the log file or
    // the pipe's reading end; the caller owns it.
    int takeTailDescriptor(ChildProcess &child);

private:
    ServiceLog() = default;
    void close();

    QString m_path;
    QString m_error;
    int m_write = -1;
    int m_read = -1;
};

} // namespace velk
