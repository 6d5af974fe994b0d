/*
 * Makes a short-lived certificate with the openssl command, loads it into Qt objects, and can make
 * the process trust it for a while. Construction stops at the first failure with the reason in
 * m_error, so tests check isReady() before they use the rest. The PEM files last as long as the
 * fixture, which matters to a server in another process that reads them by path.
 */
#include "TlsFixture.h"

#include <QFile>
#include <QProcess>

namespace velk::test {

TlsFixture::TlsFixture() : TlsFixture(QStringList{}) {}

TlsFixture::TlsFixture(const QStringList &hostNames)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QString certPath = certificatePath();
    const QString keyPath = this->keyPath();
    QString names = QStringLiteral("subjectAltName=IP:127.0.0.1");
    for (const QString &host : hostNames)
        names += QStringLiteral(",DNS:") + host;
    QProcess openssl;
    // The key gets no passphrase and the subject is given here, so openssl has nothing to ask for.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath,
                   QStringLiteral("-out"), certPath, QStringLiteral("-days"), QStringLiteral("1"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=VELK Test Authority"), QStringLiteral("-addext"),
                   names});
    // The wait also fails when openssl cannot be started, so a missing program ends here too.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError());
        return;
    }
    QFile cert(certPath);
    QFile key(keyPath);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("openssl wrote no certificate");
        return;
    }
    m_certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
    m_key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
}

QSslConfiguration TlsFixture::serverConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(m_certificate);
    config.setPrivateKey(m_key);
    // The server asks its clients for no certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

QString TlsFixture::certificatePath() const
{
    return m_dir.filePath(QStringLiteral("cert.pem"));
}

QString TlsFixture::keyPath() const
{
    return m_dir.filePath(QStringLiteral("key.pem"));
}

TrustedInTest::TrustedInTest(const QSslCertificate &certificate) : m_previous(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration trusting = m_previous;
    trusting.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
}

TrustedInTest::~TrustedInTest()
{
    // Puts back what was in force at construction, so nested scopes must end in the reverse order
    // of their making.
    QSslConfiguration::setDefaultConfiguration(m_previous);
}

} // namespace velk::test
