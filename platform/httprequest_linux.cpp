#include "platform/httprequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sys/mman.h>

namespace {

// An installer is received into one buffer of its announced size; faulting it in 4 KiB pages at a time costs more
// than receiving it, so large pages are asked for where the system gives them on request.
void adviseLargePages(char *data, int size)
{
    constexpr uintptr_t kLargePage = 2 * 1024 * 1024;
    if (size < int(4 * kLargePage))
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + uintptr_t(size)) & ~(kLargePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

qint64 FCHttpRequest::GetReceivedByteCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received.size();
}

void FCHttpRequest::PopReceivedData(QByteArray &out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    out = std::move(m_received);
    m_received = QByteArray();
}

FCHttpRequestManager::FCHttpRequestManager()
    : m_context(std::make_unique<QObject>())
    , m_network(new QNetworkAccessManager(m_context.get()))
{
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

FCHttpRequestManager::~FCHttpRequestManager()
{
    for (auto &entry : m_requests) {
        if (QNetworkReply *reply = entry.second->m_reply) {
            reply->disconnect(m_context.get());
            reply->abort();
        }
    }
    m_requests.clear();
}

int FCHttpRequestManager::AddRequest(const FCHttpRequestHeader &header)
{
    const int taskId = m_nextTaskId++;
    auto request = std::make_unique<FCHttpRequest>();
    request->m_taskId = taskId;
    request->m_header = header;
    FCHttpRequest &r = *request;
    m_requests.emplace(taskId, std::move(request));

    const QUrl url(header.m_url);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // Nothing can be sent: report it from the event loop, as a failed connection would be.
        QTimer::singleShot(0, m_context.get(), [this, taskId] { onFinished(taskId); });
        return taskId;
    }

    QNetworkRequest networkRequest(url);
    // The announced length must be comparable with the bytes received, so nothing is decompressed on the way.
    networkRequest.setRawHeader("Accept-Encoding", "identity");
    for (const QString &line : header.m_headers.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        networkRequest.setRawHeader(line.left(colon).trimmed().toLatin1(), line.mid(colon + 1).trimmed().toUtf8());
    }
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = header.m_body.isEmpty() ? m_network->get(networkRequest)
                                                   : m_network->sendCustomRequest(networkRequest, "GET", header.m_body);
    r.m_reply = reply;

    r.m_idleTimer = new QTimer(reply);
    r.m_idleTimer->setSingleShot(true);
    r.m_idleTimer->setInterval(header.m_inactivityTimeoutMs);
    QObject::connect(r.m_idleTimer, &QTimer::timeout, reply, &QNetworkReply::abort);
    r.m_idleTimer->start();

    QObject::connect(reply, &QNetworkReply::metaDataChanged, m_context.get(), [this, taskId] { onMetaData(taskId); });
    QObject::connect(reply, &QNetworkReply::readyRead, m_context.get(), [this, taskId] { onReadyRead(taskId); });
    QObject::connect(reply, &QNetworkReply::finished, m_context.get(), [this, taskId] { onFinished(taskId); });
    return taskId;
}

void FCHttpRequestManager::DeleteRequest(int taskId)
{
    release(taskId);
}

FCHttpRequest *FCHttpRequestManager::find(int taskId)
{
    const auto it = m_requests.find(taskId);
    return it == m_requests.end() ? nullptr : it->second.get();
}

void FCHttpRequestManager::release(int taskId)
{
    const auto it = m_requests.find(taskId);
    if (it == m_requests.end())
        return;
    std::unique_ptr<FCHttpRequest> request = std::move(it->second);
    m_requests.erase(it);
    if (QNetworkReply *reply = request->m_reply) {
        reply->disconnect(m_context.get());
        reply->abort();
        reply->deleteLater();
    }
}

void FCHttpRequestManager::reportSent(FCHttpRequest &request)
{
    if (request.m_sentReported)
        return;
    request.m_sentReported = true;
    OnRequestSent(request);
}

void FCHttpRequestManager::onMetaData(int taskId)
{
    FCHttpRequest *request = find(taskId);
    if (!request || request->m_sentReported)
        return;
    QNetworkReply *reply = request->m_reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    request->m_info.m_statusCode = status.toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    request->m_info.m_contentLength = length.isValid() ? length.toLongLong() : 0;
    if (request->m_info.m_contentLength > 0 && request->m_info.m_contentLength <= request->m_header.m_maxReplyBytes) {
        std::lock_guard<std::mutex> guard(request->m_lock);
        request->m_received.reserve(
            static_cast<int>(std::min<qint64>(request->m_info.m_contentLength, std::numeric_limits<int>::max() - 64)));
        adviseLargePages(request->m_received.data(), request->m_received.capacity());
    }
    request->m_idleTimer->start();
    reportSent(*request);
}

void FCHttpRequestManager::onReadyRead(int taskId)
{
    FCHttpRequest *request = find(taskId);
    if (!request)
        return;
    QNetworkReply *reply = request->m_reply;
    if (!request->m_sentReported) {
        onMetaData(taskId);
        request = find(taskId);
        if (!request)
            return;
    }
    request->m_idleTimer->start();
    const qint64 available = reply->bytesAvailable();
    {
        std::lock_guard<std::mutex> guard(request->m_lock);
        if (request->m_received.size() + available > request->m_header.m_maxReplyBytes) {
            request->m_tooLarge = true;
        } else {
            const int old = request->m_received.size();
            request->m_received.resize(old + static_cast<int>(available));
            const qint64 got = reply->read(request->m_received.data() + old, available);
            request->m_received.resize(old + static_cast<int>(std::max<qint64>(got, 0)));
        }
    }
    if (request->m_tooLarge)
        reply->abort();
}

void FCHttpRequestManager::onFinished(int taskId)
{
    FCHttpRequest *request = find(taskId);
    if (!request)
        return;
    QNetworkReply *reply = request->m_reply;
    if (reply && reply->bytesAvailable() > 0 && !request->m_tooLarge)
        onReadyRead(taskId);
    request = find(taskId);
    if (!request)
        return;
    if (reply && !request->m_sentReported)
        onMetaData(taskId);
    request = find(taskId);
    if (!request)
        return;
    if (!request->m_sentReported) {
        // No response came at all.
        request->m_info = FCHttpResponseInfo();
        reportSent(*request);
        request = find(taskId);
        if (!request)
            return;
    }
    request->m_info.m_finalReadOk = reply && reply->error() == QNetworkReply::NoError && !request->m_tooLarge;
    if (request->m_idleTimer)
        request->m_idleTimer->stop();
    OnRequestFinished(*request);
    release(taskId);
}
