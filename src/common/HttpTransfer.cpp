#include "HttpTransfer.h"

#include "ProxyEnvironment.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace velk {

namespace {

// The app's one multi handle, on a thread of its own, driven by that
// thread's event loop: curl names the sockets it waits on (a read and a
// write notifier each) and the time it next wants to be called (one
// single-shot timer). Each call into curl does only the work that is ready;
// name look-ups run on curl's resolver threads. Transfers are handed to it
// and taken off it through its thread's queue; each finished one is handed
// back to the thread that started it (the GUI thread), which reads it only
// then. So however much a reply brings, the GUI thread only sees it whole.
class CurlEngine : public QObject {
public:
    static CurlEngine &instance();
    // Stops the engine's thread; transfers still running are taken off and
    // never finish.
    static void stop();
    // Whether the transfer is still one of the engine's (for callbacks that
    // may outlive a transfer's turn). On the engine's thread.
    static bool holds(HttpTransfer *transfer);

    void add(HttpTransfer *transfer);
    // Takes the transfer off the multi handle at once: curl closes a
    // connection the transfer was still using.
    void remove(HttpTransfer *transfer);

    ~CurlEngine() override;

    // A transfer's connection is up, about to carry its request.
    static int onConnected(void *transfer, char *, char *, int, int);

private:
    CurlEngine();

    // curl's own wait for a connection being set up (CURLOPT_PIPEWAIT) does
    // not hold through a SOCKS proxy (which keeps the connections to every
    // host in one group) nor always through an HTTP one, so a request may
    // open a connection of its own while another to its host is on its way
    // (one more than a proxy's cap may allow); on a plain host it waits for
    // the first reply, which a slow route may hold back. So requests to a
    // host that may share a connection start one at a time until one to it
    // is up, then share it where HTTP/2 is agreed.
    struct Opening {
        HttpTransfer *first = nullptr;
        std::deque<HttpTransfer *> waiting;
    };
    void release(const QString &key);

    struct SocketWatch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *watch);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);
    void watch(curl_socket_t socket, int what, SocketWatch *known);
    static void release(QSocketNotifier *&notifier);
    void act(curl_socket_t socket, int events);
    void collectFinished();

    CURLM *m_multi = nullptr;
    QTimer *m_timer = nullptr;
    std::unordered_set<HttpTransfer *> m_transfers;
    std::unordered_map<QString, Opening> m_opening;
};

CurlEngine *&engineInstance()
{
    static CurlEngine *engine = nullptr;
    return engine;
}

// On the thread that starts transfers: where finished ones are handed back,
// and the transfers that may still be waiting for that, by number.
struct HandBack {
    QObject receiver;
    std::unordered_map<quint64, HttpTransfer *> waiting;
    quint64 lastNumber = 0;
};

HandBack *&handBack()
{
    static HandBack *instance = nullptr;
    return instance;
}

CurlEngine &CurlEngine::instance()
{
    CurlEngine *&engine = engineInstance();
    if (!engine) {
        handBack() = new HandBack;
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("velk-http"));
        engine = new CurlEngine;
        engine->moveToThread(thread);
        thread->start();
        // Stopped while the application object still exists; a transfer
        // still waiting then is taken off and never resumes.
        qAddPostRoutine(&CurlEngine::stop);
    }
    return *engine;
}

void CurlEngine::stop()
{
    CurlEngine *engine = engineInstance();
    if (!engine)
        return;
    QThread *thread = engine->thread();
    QMetaObject::invokeMethod(
        engine, [engine] { delete engine; }, Qt::BlockingQueuedConnection);
    engineInstance() = nullptr;
    thread->quit();
    thread->wait();
    delete thread;
    delete handBack();
    handBack() = nullptr;
}

bool CurlEngine::holds(HttpTransfer *transfer)
{
    CurlEngine *engine = engineInstance();
    return engine && engine->m_transfers.count(transfer) > 0;
}

CurlEngine::CurlEngine()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    if (!(info->features & CURL_VERSION_ASYNCHDNS))
        qWarning("libcurl %s looks host names up on the calling thread", info->version);
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlEngine::~CurlEngine()
{
    // Nothing is watched or timed any more: the notifiers and the timer go
    // with the engine.
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (HttpTransfer *transfer : m_transfers)
        curl_multi_remove_handle(m_multi, transfer->handle());
    m_transfers.clear();
    curl_multi_cleanup(m_multi);
}

void CurlEngine::add(HttpTransfer *transfer)
{
    m_transfers.insert(transfer);
    const QString key = transfer->openingKey();
    if (!key.isEmpty()) {
        Opening &opening = m_opening[key];
        if (opening.first) {
            opening.waiting.push_back(transfer);
            return;
        }
        opening.first = transfer;
    }
    curl_multi_add_handle(m_multi, transfer->handle());
}

void CurlEngine::remove(HttpTransfer *transfer)
{
    if (m_transfers.erase(transfer) == 0)
        return;
    const QString key = transfer->openingKey();
    const auto found = key.isEmpty() ? m_opening.end() : m_opening.find(key);
    if (found != m_opening.end() && found->second.first != transfer) {
        std::deque<HttpTransfer *> &waiting = found->second.waiting;
        const auto queued = std::find(waiting.begin(), waiting.end(), transfer);
        if (queued != waiting.end()) {
            // Never handed to curl: nothing of it went out.
            waiting.erase(queued);
            return;
        }
    }
    curl_multi_remove_handle(m_multi, transfer->handle());
    if (found != m_opening.end() && found->second.first == transfer)
        release(key);
}

void CurlEngine::release(const QString &key)
{
    const auto found = m_opening.find(key);
    if (found == m_opening.end())
        return;
    std::deque<HttpTransfer *> waiting = std::move(found->second.waiting);
    m_opening.erase(found);
    for (HttpTransfer *transfer : waiting)
        curl_multi_add_handle(m_multi, transfer->handle());
}

int CurlEngine::onConnected(void *self, char *, char *, int, int)
{
    auto *transfer = static_cast<HttpTransfer *>(self);
    CurlEngine *engine = engineInstance();
    const QString key = transfer->openingKey();
    if (engine && !key.isEmpty()) {
        // Not from inside curl: the waiting requests start on the next turn.
        QMetaObject::invokeMethod(
            engine,
            [key] {
                if (CurlEngine *current = engineInstance())
                    current->release(key);
            },
            Qt::QueuedConnection);
    }
    return CURL_PREREQFUNC_OK;
}

void CurlEngine::release(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    // It may be the one whose signal is being delivered.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

int CurlEngine::onSocket(CURL *, curl_socket_t socket, int what, void *self, void *watch)
{
    static_cast<CurlEngine *>(self)->watch(socket, what, static_cast<SocketWatch *>(watch));
    return 0;
}

void CurlEngine::watch(curl_socket_t socket, int what, SocketWatch *known)
{
    if (what == CURL_POLL_REMOVE) {
        if (known) {
            release(known->read);
            release(known->write);
            delete known;
            curl_multi_assign(m_multi, socket, nullptr);
        }
        return;
    }
    SocketWatch *watch = known;
    if (!watch) {
        watch = new SocketWatch;
        curl_multi_assign(m_multi, socket, watch);
    }
    const bool wantsRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantsWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantsRead && !watch->read) {
        watch->read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
        connect(watch->read, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_IN); });
    }
    if (wantsWrite && !watch->write) {
        watch->write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
        connect(watch->write, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_OUT); });
    }
    if (!wantsRead)
        release(watch->read);
    if (!wantsWrite)
        release(watch->write);
}

int CurlEngine::onTimer(CURLM *, long timeoutMs, void *self)
{
    auto *engine = static_cast<CurlEngine *>(self);
    if (timeoutMs < 0)
        engine->m_timer->stop();
    else
        engine->m_timer->start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void CurlEngine::act(curl_socket_t socket, int events)
{
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    collectFinished();
}

void CurlEngine::collectFinished()
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        HttpTransfer *transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode result = message->data.result;
        if (!transfer || m_transfers.erase(transfer) == 0)
            continue;
        curl_multi_remove_handle(m_multi, transfer->handle());
        const QString key = transfer->openingKey();
        const auto opening = key.isEmpty() ? m_opening.end() : m_opening.find(key);
        if (opening != m_opening.end() && opening->second.first == transfer)
            release(key);
        long osError = 0;
        curl_easy_getinfo(transfer->handle(), CURLINFO_OS_ERRNO, &osError);
        const bool refused = result == CURLE_COULDNT_CONNECT && osError == ECONNREFUSED;
        // Handed back by number: the transfer may be gone by the time its
        // thread takes this up.
        const quint64 number = transfer->number();
        QMetaObject::invokeMethod(
            &handBack()->receiver,
            [number, result, refused] {
                HandBack *back = handBack();
                const auto found = back->waiting.find(number);
                if (found == back->waiting.end())
                    return;
                HttpTransfer *finished = found->second;
                back->waiting.erase(found);
                finished->finish(result);
                HttpTransferWatch::tell(finished->target(), refused);
            },
            Qt::QueuedConnection);
    }
}

// ----------------------------------------------------------------- TLS

// Qt's name for an issuer: its common name, else its organisation, else its
// unit.
QString issuerName(X509 *certificate)
{
    X509_NAME *issuer = certificate ? X509_get_issuer_name(certificate) : nullptr;
    if (!issuer)
        return {};
    for (const int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
        const int index = X509_NAME_get_index_by_NID(issuer, nid, -1);
        if (index < 0)
            continue;
        ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
        unsigned char *text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, data);
        if (length < 0)
            continue;
        const QString name = QString::fromUtf8(reinterpret_cast<const char *>(text), length);
        OPENSSL_free(text);
        return name;
    }
    return {};
}

int transferIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's verification goes on as curl set it (the peer is verified, the
// result unchanged); this only notes the certificates' issuers.
int noteVerification(int verified, X509_STORE_CTX *store)
{
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX *context = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto *transfer = context ? static_cast<HttpTransfer *>(SSL_CTX_get_ex_data(context, transferIndex())) : nullptr;
    if (transfer && CurlEngine::holds(transfer)) {
        X509 *certificate = X509_STORE_CTX_get_current_cert(store);
        transfer->noteCertificate(X509_STORE_CTX_get_error_depth(store), verified == 1, issuerName(certificate));
    }
    return verified;
}

CURLcode onTlsContext(CURL *, void *sslContext, void *transfer)
{
    auto *context = static_cast<SSL_CTX *>(sslContext);
    SSL_CTX_set_ex_data(context, transferIndex(), transfer);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &noteVerification);
    return CURLE_OK;
}

// The certificate authorities the app's TLS settings add to the system's
// (none unless someone installed one for this process), as PEM.
QByteArray extraAuthorities()
{
    QByteArray pem;
    for (const QSslCertificate &certificate : QSslConfiguration::defaultConfiguration().caCertificates())
        pem += certificate.toPem();
    return pem;
}

QByteArray proxyAddress(const QNetworkProxy &proxy)
{
    const QString host = proxy.hostName().contains(QLatin1Char(':'))
        ? QLatin1Char('[') + proxy.hostName() + QLatin1Char(']')
        : proxy.hostName();
    // socks5h: the proxy looks the host name up.
    const QString scheme = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5h")
                                                                      : QStringLiteral("http");
    return QStringLiteral("%1://%2:%3").arg(scheme, host).arg(proxy.port()).toUtf8();
}

HttpTransferWatch *&currentWatch()
{
    static HttpTransferWatch *watch = nullptr;
    return watch;
}

} // namespace

HttpTransferWatch::HttpTransferWatch(Heard heard) : m_heard(std::move(heard)), m_previous(currentWatch())
{
    currentWatch() = this;
}

HttpTransferWatch::~HttpTransferWatch()
{
    currentWatch() = m_previous;
}

void HttpTransferWatch::tell(const QUrl &url, bool refused)
{
    for (HttpTransferWatch *watch = currentWatch(); watch; watch = watch->m_previous)
        watch->m_heard(url, refused);
}

HttpTransfer::HttpTransfer(const HttpRequest &request, const QUrl &url, const QNetworkProxy &proxy,
                           std::chrono::milliseconds limit)
    : m_method(request.method), m_requestBody(request.body), m_url(request.url.toUtf8()), m_target(url), m_proxy(proxy),
      m_maxBodyBytes(std::max<qint64>(request.maxBodyBytes, 0)), m_cutLongBody(request.cutLongBody)
{
    m_easy = curl_easy_init();
    CURL *easy = m_easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(easy, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(limit.count(), 1)));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0");

    // The proxy is always set, so curl reads no proxy variable itself.
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy) {
        m_proxyUrl = proxyAddress(proxy);
        m_proxyUser = proxy.user().toUtf8();
        m_proxyPassword = proxy.password().toUtf8();
        curl_easy_setopt(easy, CURLOPT_PROXY, m_proxyUrl.constData());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (!m_proxyUser.isEmpty() || !m_proxyPassword.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }

    // Where a connection may carry several requests (HTTP/2, agreed over
    // TLS) or a proxy sets it up, requests to one host start one at a time
    // until their connection is up.
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (secure || !m_proxyUrl.isEmpty())
        m_openingKey = QStringLiteral("%1://%2:%3").arg(url.scheme().toLower(), url.host().toLower()).arg(url.port());

    // TLS: the peer and its name are always verified, against the system's
    // certificate folder and what this process's TLS settings add.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    m_extraAuthorities = extraAuthorities();
    if (!m_extraAuthorities.isEmpty()) {
        curl_blob blob{m_extraAuthorities.data(), size_t(m_extraAuthorities.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);

    for (const auto &[name, value] : request.headers)
        m_requestHeaders = curl_slist_append(m_requestHeaders, (name + ": " + value).constData());
    // Only the headers the request names: curl's own "Accept" and a form's
    // "Content-Type" stay out, and a body goes out at once, never after a
    // wait for "100 Continue".
    const auto names = [&request](const char *name) {
        for (const auto &header : request.headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    };
    for (const char *unnamed : {"Accept", "Content-Type"}) {
        if (!names(unnamed))
            m_requestHeaders = curl_slist_append(m_requestHeaders, (QByteArray(unnamed) + ':').constData());
    }
    m_requestHeaders = curl_slist_append(m_requestHeaders, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_requestHeaders);

    const bool sendsBody = !m_requestBody.isEmpty() || m_method == "POST" || m_method == "PUT";
    if (sendsBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_requestBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_requestBody.constData());
    }
    if (m_method == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (m_method != (sendsBody ? "POST" : "GET"))
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_method.constData());

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlEngine::onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

HttpTransfer::~HttpTransfer()
{
    if (m_number != 0 && handBack())
        handBack()->waiting.erase(m_number);
    // Off the engine before anything of it goes: once this returns, curl
    // neither sends nor reads anything more of it. A finished transfer was
    // let go of before it was handed back.
    if (m_number != 0 && !m_done.isFired() && engineInstance()) {
        CurlEngine *engine = engineInstance();
        QMetaObject::invokeMethod(
            engine, [engine, this] { engine->remove(this); }, Qt::BlockingQueuedConnection);
    }
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_requestHeaders);
}

void HttpTransfer::start()
{
    CurlEngine &engine = CurlEngine::instance();
    HandBack *back = handBack();
    m_number = ++back->lastNumber;
    back->waiting.emplace(m_number, this);
    QMetaObject::invokeMethod(
        &engine, [&engine, this] { engine.add(this); }, Qt::QueuedConnection);
}

void HttpTransfer::finish(CURLcode result)
{
    m_result = result;
    m_done.fire();
}

void HttpTransfer::noteCertificate(int depth, bool verified, const QString &issuer)
{
    if (!verified && m_rejectedIssuer.isEmpty())
        m_rejectedIssuer = issuer;
    if (depth == 0 && m_peerIssuer.isEmpty())
        m_peerIssuer = issuer;
}

size_t HttpTransfer::onBody(char *data, size_t size, size_t count, void *self)
{
    return static_cast<HttpTransfer *>(self)->takeBody(data, size * count);
}

size_t HttpTransfer::onHeader(char *data, size_t size, size_t count, void *self)
{
    return static_cast<HttpTransfer *>(self)->takeHeader(data, size * count);
}

size_t HttpTransfer::takeBody(const char *data, size_t length)
{
    const qint64 held = m_body.size();
    const qint64 room = m_maxBodyBytes - held;
    if (qint64(length) > room) {
        // Past the bound: keep what fits (for a cut reply) and stop here.
        if (m_cutLongBody) {
            m_body.append(data, room);
            m_cut = true;
        } else {
            m_tooLarge = true;
        }
        // The rest is not wanted: the connection goes with the transfer
        // (unless other requests still share it), so the server stops
        // sending.
        curl_easy_setopt(m_easy, CURLOPT_FORBID_REUSE, 1L);
        return CURL_WRITEFUNC_ERROR;
    }
    if (held + qint64(length) > m_body.capacity()) {
        // A declared length gets its room at once. An unknown one doubles
        // while the body is small, then gets the whole bound at once: each
        // growth copies what is held, on the thread that drives the engine,
        // so no copy is ever larger than kBodyDoublingBytes. Never more than
        // the bound is reserved, and only the pages written are used.
        curl_off_t declared = -1;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        const qint64 needed = held + qint64(length);
        const qint64 doubled = std::max<qint64>(needed, 2 * m_body.capacity());
        const qint64 wanted = declared >= needed ? qint64(declared)
            : doubled <= kBodyDoublingBytes      ? doubled
                                                 : m_maxBodyBytes;
        m_body.reserve(std::max(needed, std::min(wanted, m_maxBodyBytes)));
    }
    m_body.append(data, qsizetype(length));
    return length;
}

size_t HttpTransfer::takeHeader(const char *data, size_t length)
{
    // A new reply: a proxy's answer to CONNECT, an interim reply or the
    // final one.
    const bool statusLine = length >= 5 && std::memcmp(data, "HTTP/", 5) == 0;
    if (statusLine) {
        m_headers.clear();
        m_headerBytes = 0;
        m_headerLines = 0;
    }
    // Counted before anything is copied: past either bound the transfer
    // stops at once.
    m_headerBytes += qint64(length);
    if (m_headerBytes > kMaxReplyHeaderBytes) {
        m_headersTooLarge = true;
        return 0;
    }
    if (++m_headerLines > kMaxReplyHeaderLines) {
        m_tooManyHeaderLines = true;
        return 0;
    }
    QByteArray line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (statusLine) {
        m_statusLine = line;
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
        m_headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return length;
}

// ------------------------------------------------------------ outcomes

namespace {

// What the words of a failed transfer tell, by curl's code (and for a
// SOCKS proxy, the step CURLINFO_PROXY_ERROR names).
enum class Words {
    TimedOut,        // "The request timed out."
    InvalidUrl,      // "Invalid URL: …"
    HostNotFound,    // "Host h not found" (by the proxy, through one)
    ProxyNotFound,   // "Proxy host p not found (…)"
    ConnectFailed,   // the host or the proxy did not take the connection
    Closed,          // the connection ended before the reply (or during it)
    TlsFailed,       // verification or handshake failed, unless the peer hung up
    StreamReset,     // the server ended the HTTP/2 stream
    HeadersTooLarge, // curl's own bound on the header block (its words tell)
    SocksStep,       // a SOCKS proxy's refusal or failure
    Engine,          // curl's own words
};

struct Row {
    CURLcode code;
    HttpError::Kind kind;
    Words words;
};

// The one table from curl's codes to the app's kinds and words.
constexpr Row kRows[] = {
    {CURLE_OPERATION_TIMEDOUT, HttpError::Kind::TimedOut, Words::TimedOut},
    {CURLE_URL_MALFORMAT, HttpError::Kind::InvalidUrl, Words::InvalidUrl},
    {CURLE_COULDNT_RESOLVE_HOST, HttpError::Kind::Transport, Words::HostNotFound},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpError::Kind::Transport, Words::ProxyNotFound},
    {CURLE_COULDNT_CONNECT, HttpError::Kind::Transport, Words::ConnectFailed},
    {CURLE_GOT_NOTHING, HttpError::Kind::Transport, Words::Closed},
    {CURLE_RECV_ERROR, HttpError::Kind::Transport, Words::Closed},
    {CURLE_SEND_ERROR, HttpError::Kind::Transport, Words::Closed},
    {CURLE_PARTIAL_FILE, HttpError::Kind::Transport, Words::Closed},
    {CURLE_HTTP2, HttpError::Kind::Transport, Words::StreamReset},
    {CURLE_HTTP2_STREAM, HttpError::Kind::Transport, Words::StreamReset},
    {CURLE_PROXY, HttpError::Kind::Transport, Words::SocksStep},
    {CURLE_PEER_FAILED_VERIFICATION, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_CONNECT_ERROR, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_CERTPROBLEM, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_CIPHER, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_ISSUER_ERROR, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_INVALIDCERTSTATUS, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_SSL_CACERT_BADFILE, HttpError::Kind::Tls, Words::TlsFailed},
    {CURLE_USE_SSL_FAILED, HttpError::Kind::Tls, Words::TlsFailed},
};

Row rowFor(CURLcode code)
{
    for (const Row &row : kRows) {
        if (row.code == code)
            return row;
    }
    return {code, HttpError::Kind::Transport, Words::Engine};
}

// A SOCKS 5 proxy's answers and failures (the words Qt used for them).
QString socksWords(long step, bool *closed, bool *hostNotFound)
{
    switch (step) {
    case CURLPX_CLOSED:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_SEND_AUTH:
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST: *closed = true; return {};
    case CURLPX_REPLY_HOST_UNREACHABLE: *hostNotFound = true; return {};
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return QStringLiteral("General SOCKSv5 server failure");
    case CURLPX_REPLY_NOT_ALLOWED: return QStringLiteral("Connection not allowed by SOCKSv5 server");
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return QStringLiteral("Network unreachable");
    case CURLPX_REPLY_CONNECTION_REFUSED: return QStringLiteral("Connection refused");
    case CURLPX_REPLY_TTL_EXPIRED: return QStringLiteral("TTL expired");
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return QStringLiteral("SOCKSv5 command not supported");
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return QStringLiteral("Address type not supported");
    default: return {};
    }
}

bool isProxyLoginRefusal(long step)
{
    return step == CURLPX_USER_REJECTED || step == CURLPX_NO_AUTH;
}

// The peer ended the connection during the TLS handshake.
bool hungUpInHandshake(const QString &curlText)
{
    return curlText.contains(QLatin1String("SSL_ERROR_SYSCALL"))
        || curlText.contains(QLatin1String("unexpected eof"), Qt::CaseInsensitive);
}

} // namespace

HttpReply HttpTransfer::takeReply()
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    long connectStatus = 0;
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    long proxyStep = CURLPX_OK;
    curl_easy_getinfo(m_easy, CURLINFO_PROXY_ERROR, &proxyStep);

    HttpReply reply;
    if (m_result == CURLE_OK || (m_cut && status > 0)) {
        reply.status = int(status);
        reply.body = std::move(m_body);
        reply.bodyCut = m_cut;
        reply.headers = std::move(m_headers);
        return reply;
    }
    if (m_tooLarge) {
        throw HttpError(HttpError::Kind::TooLarge,
                        QStringLiteral("Reply body larger than %1 MiB").arg(m_maxBodyBytes / (1024 * 1024)));
    }
    if (m_headersTooLarge) {
        throw HttpError(HttpError::Kind::TooLarge,
                        QStringLiteral("Reply headers larger than %1 KB").arg(kMaxReplyHeaderBytes / 1024));
    }
    if (m_tooManyHeaderLines) {
        throw HttpError(HttpError::Kind::TooLarge,
                        QStringLiteral("Reply with more than %1 header lines").arg(kMaxReplyHeaderLines));
    }
    // A proxy that wants a login answered: its 407 is a reply like any
    // other, also to CONNECT (its headers kept, no body); a SOCKS proxy
    // refusing the login is told the same way.
    if (connectStatus == 407 || (m_result == CURLE_PROXY && isProxyLoginRefusal(proxyStep))) {
        reply.status = 407;
        if (connectStatus == 407)
            reply.headers = std::move(m_headers);
        return reply;
    }
    fail(m_result);
}

void HttpTransfer::fail(CURLcode result) const
{
    const QString curlText = m_errorText[0] ? QString::fromUtf8(m_errorText).trimmed()
                                            : QString::fromUtf8(curl_easy_strerror(result));
    const QString host = m_target.host();
    const int port = m_target.port(m_target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443
                                                                                                               : 80);
    const bool viaProxy = m_proxy.type() == QNetworkProxy::HttpProxy || m_proxy.type() == QNetworkProxy::Socks5Proxy;
    // "reason (host:port)", or through a proxy "reason (host:port through
    // the HTTP proxy p:3128)".
    const auto where = [&](const QString &reason) {
        if (viaProxy)
            return throughProxyFailure(m_proxy, host, port, false, reason);
        return QStringLiteral("%1 (%2:%3)").arg(reason, host).arg(port);
    };

    long connectStatus = 0;
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus == 404) {
        // The proxy found no such host.
        throw HttpError(HttpError::Kind::Transport, throughProxyFailure(m_proxy, host, port, true, QString()));
    }
    if (connectStatus >= 300) {
        // The proxy refused the tunnel: its status and reason, as the
        // WebSockets tell it.
        const QList<QByteArray> parts = m_statusLine.split(' ');
        QString refusal = QStringLiteral("The proxy refused the tunnel: HTTP %1").arg(connectStatus);
        const QString reason = QString::fromLatin1(m_statusLine.mid(m_statusLine.indexOf(' ', 9) + 1)).trimmed();
        if (parts.size() > 2 && !reason.isEmpty())
            refusal += QLatin1Char(' ') + reason;
        throw HttpError(HttpError::Kind::Transport, where(refusal));
    }
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    const bool replyBegan = status > 0;
    const QString closedWords = viaProxy ? QStringLiteral("The proxy closed the connection")
                                         : QStringLiteral("The server closed the connection");
    const QString endedWords = QStringLiteral("The connection ended before the whole reply came");

    // curl's own bounds on the header block come as receive errors: on
    // HTTP/1.1 in its own words, on HTTP/2 as a failed callback of its
    // HTTP/2 layer (nghttp2's -902), which is where it stops a header block
    // past kMaxHttp2HeaderBytes.
    const bool http1HeadersTooLarge = curlText.startsWith(QLatin1String("Too large response headers"));
    const bool http2HeadersTooLarge = result == CURLE_RECV_ERROR && curlText.contains(QLatin1String("returned -902"));
    const Row row = http1HeadersTooLarge || http2HeadersTooLarge
        ? Row{result, HttpError::Kind::TooLarge, Words::HeadersTooLarge}
        : rowFor(result);
    switch (row.words) {
    case Words::TimedOut: throw HttpError(row.kind, QStringLiteral("The request timed out."));
    case Words::InvalidUrl: throw HttpError(row.kind, QStringLiteral("Invalid URL: %1").arg(QString::fromUtf8(m_url)));
    case Words::HostNotFound:
        // Through a proxy only the proxy's own name is looked up here (the
        // proxy looks up the host's): curl tells a SOCKS proxy's as a host.
        if (viaProxy)
            throw HttpError(row.kind, proxyHostNotFound(m_proxy, m_target));
        throw HttpError(row.kind, QStringLiteral("Host %1 not found").arg(host));
    case Words::ProxyNotFound: throw HttpError(row.kind, proxyHostNotFound(m_proxy, m_target));
    case Words::ConnectFailed: {
        long osError = 0;
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osError);
        const QString cause = osError != 0 ? QString::fromLocal8Bit(std::strerror(int(osError))) : curlText;
        if (viaProxy)
            throw HttpError(row.kind, where(QStringLiteral("Failed to connect to the proxy: ") + cause));
        throw HttpError(row.kind, where(cause));
    }
    case Words::Closed: throw HttpError(row.kind, where(replyBegan ? endedWords : closedWords));
    case Words::StreamReset:
        // A connection that went away under the stream was closed; a reset
        // stream is the server's word on this request, not a server error.
        if (curlText.contains(QLatin1String("end of the underlying stream"))
            || curlText.contains(QLatin1String("connection closed"), Qt::CaseInsensitive))
            throw HttpError(row.kind, where(replyBegan ? endedWords : closedWords));
        throw HttpError(row.kind, where(QStringLiteral("The server reset the HTTP/2 stream: ") + curlText));
    case Words::TlsFailed: {
        if (hungUpInHandshake(curlText))
            throw HttpError(HttpError::Kind::Transport, where(closedWords));
        const QString issuer = m_rejectedIssuer.isEmpty() && result == CURLE_PEER_FAILED_VERIFICATION
            ? m_peerIssuer
            : m_rejectedIssuer;
        throw HttpError(row.kind, where(curlText), issuer);
    }
    case Words::HeadersTooLarge:
        throw HttpError(row.kind,
                        QStringLiteral("Reply headers larger than %1 KB")
                            .arg((http2HeadersTooLarge ? kMaxHttp2HeaderBytes : kMaxReplyHeaderBytes) / 1024));
    case Words::SocksStep: {
        long step = CURLPX_OK;
        curl_easy_getinfo(m_easy, CURLINFO_PROXY_ERROR, &step);
        bool closed = false;
        bool hostNotFound = false;
        const QString words = socksWords(step, &closed, &hostNotFound);
        if (closed)
            throw HttpError(row.kind, where(closedWords));
        if (hostNotFound)
            throw HttpError(row.kind, throughProxyFailure(m_proxy, host, port, true, curlText));
        throw HttpError(row.kind, where(words.isEmpty() ? curlText : words));
    }
    case Words::Engine: throw HttpError(row.kind, where(curlText));
    }
    throw HttpError(row.kind, where(curlText));
}

} // namespace velk
