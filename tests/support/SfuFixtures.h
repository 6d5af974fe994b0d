#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace velk::test {

// The test SFU (tests/fixtures/sfu) as a child process on an ephemeral
// loopback port, recording its signalling; stopped when the handle goes.
// It serves the signalling paths VELK_TEST_SFU_SIGNAL_PATH names (v1,
// classic or both, the default), unless `signalPath` is given.
class TestSfuProcess {
public:
    explicit TestSfuProcess(const QString &signalPath = {});
    ~TestSfuProcess();
    bool isRunning() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_port); }
    QString errors() const;
    // "v1", "classic" or "both".
    QString signalPath() const { return m_signalPath; }
    // The path ("v1" or "classic") of the last join of `identity` in the
    // record, or an empty text.
    QString joinPathOf(const QString &identity) const;
    // Upgrades to /rtc/v1 refused so far (a client's failed first attempts).
    int refusedV1Upgrades() const;

private:
    QTemporaryDir m_dir;
    QString m_signalPath;
    QProcess m_process;
    quint16 m_port = 0;
};

// The official Node client as the other participant (tests/rtc/peer/peer.js),
// with the lines it printed.
class NodePeer {
public:
    NodePeer(const QString &url, const QString &room, const QString &identity, const QString &client);
    ~NodePeer();

    // Waits until a line starting with `prefix` was printed; returns it, or an empty text.
    QString waitForLine(const QString &prefix, std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool hasLine(const QString &line) const;
    // The token it made for the client under test (after "TOKEN").
    QString clientToken();
    // Leaves the room and ends.
    void stop();
    QString errors() const;

private:
    void readLines();

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
};

} // namespace velk::test
