#include "platform/httprequest.h"

#include "platform/exclusiveopen.h"
#include "platform/fileio.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// What Qt may hold of a reply before we read it, and the piece we move to a saved file at a time: together they
// are all the memory a reply costs, whatever its length. At 1 MiB Qt's network thread stops reading the socket
// while the GUI thread writes, and a local download ran at 0.7x curl; 8 MiB keeps both busy.
constexpr qint64 kReadBufferBytes = 8 * 1024 * 1024;
constexpr qint64 kWriteChunkBytes = 256 * 1024;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Qt's words for a network error; some of them quote the URL, which is shown here without its query and user
// information.
QString errorText(const QNetworkReply &reply)
{
    const QUrl url = reply.url();
    const QString shown = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString text = reply.errorString();
    text.replace(url.toString(), shown);
    text.replace(url.toString(QUrl::FullyEncoded), shown);
    return text;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

FCHttpRequest::~FCHttpRequest()
{
    closeSaveFile(false);
}

qint64 FCHttpRequest::GetReceivedByteCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_receivedCount;
}

void FCHttpRequest::PopReceivedData(QByteArray &out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    out = std::move(m_received);
    m_received = QByteArray();
}

bool FCHttpRequest::openSaveFile()
{
    m_saveFd
        = platform::createFreshFile(QFile::encodeName(m_header.m_saveToFile + QStringLiteral(".part")).constData());
    return m_saveFd >= 0;
}

void FCHttpRequest::closeSaveFile(bool keep)
{
    if (m_saveFd < 0)
        return;
    if (::close(m_saveFd) != 0)
        m_saveFailed = true;
    m_saveFd = -1;
    if (!keep)
        ::unlink(QFile::encodeName(m_header.m_saveToFile + QStringLiteral(".part")).constData());
}

bool FCHttpRequest::CommitSavedFile()
{
    if (m_saveFd < 0 || m_committed || m_saveFailed)
        return false;
    const bool complete = ::fsync(m_saveFd) == 0;
    closeSaveFile(true);
    const QByteArray part = QFile::encodeName(m_header.m_saveToFile + QStringLiteral(".part"));
    if (m_saveFailed || !complete
        || std::rename(part.constData(), QFile::encodeName(m_header.m_saveToFile).constData()) != 0) {
        ::unlink(part.constData());
        return false;
    }
    m_committed = true;
    return true;
}

FCHttpRequestManager::FCHttpRequestManager()
    : FCHttpRequestManager(new QNetworkAccessManager)
{
}

FCHttpRequestManager::FCHttpRequestManager(QNetworkAccessManager *network)
    : m_context(std::make_unique<QObject>())
    , m_network(network)
{
    m_network->setParent(m_context.get());
    // Each redirect is followed with a reply of its own. When Qt follows them, the status, headers and length of
    // one response can land on the reply after the next one's: Qt keeps the first Content-Length it was given.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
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
    const bool fetchable = url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    if (!fetchable)
        r.m_errorText = QStringLiteral("not an http or https URL");
    else if (!header.m_saveToFile.isEmpty() && !r.openSaveFile())
        r.m_errorText = QStringLiteral("cannot create %1.part: %2").arg(header.m_saveToFile, systemError(errno));
    if (!r.m_errorText.isEmpty()) {
        // Nothing can be sent: report it from the event loop, as a failed connection would be.
        QTimer::singleShot(0, m_context.get(), [this, taskId] { onFinished(taskId); });
        return taskId;
    }

    r.m_clock.start();
    r.m_stallTimer = new QTimer(m_context.get());
    r.m_stallTimer->setSingleShot(true);
    QObject::connect(r.m_stallTimer, &QTimer::timeout, m_context.get(), [this, taskId] { onStalled(taskId, false); });
    r.m_stallTimer->start(header.m_stallWindowMs);
    if (header.m_totalTimeoutMs > 0)
        QTimer::singleShot(header.m_totalTimeoutMs, m_context.get(), [this, taskId] { onStalled(taskId, true); });
    sendTo(r, url, header.m_body);
    return taskId;
}

void FCHttpRequestManager::sendTo(FCHttpRequest &request, const QUrl &url, const QByteArray &body)
{
    const FCHttpRequestHeader &header = request.m_header;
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
    QNetworkReply *reply
        = body.isEmpty() ? m_network->get(networkRequest) : m_network->sendCustomRequest(networkRequest, "GET", body);
    request.m_reply = reply;
    request.m_body = body;
    // Without a limit Qt reads as fast as the network gives and holds it all until we read.
    reply->setReadBufferSize(kReadBufferBytes);

    const int taskId = request.m_taskId;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, m_context.get(), [this, taskId] { onMetaData(taskId); });
    QObject::connect(reply, &QNetworkReply::readyRead, m_context.get(), [this, taskId] { onReadyRead(taskId); });
    QObject::connect(reply, &QNetworkReply::finished, m_context.get(), [this, taskId] { onFinished(taskId); });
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
    dropReply(*request);
    // Release can come from the timer's own signal.
    if (request->m_stallTimer) {
        request->m_stallTimer->stop();
        request->m_stallTimer->deleteLater();
    }
}

void FCHttpRequestManager::dropReply(FCHttpRequest &request)
{
    if (QNetworkReply *reply = request.m_reply) {
        request.m_reply = nullptr;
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
    if (!request || request->m_sentReported || !request->m_reply)
        return;
    QNetworkReply *reply = request->m_reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    request->m_info.m_statusCode = status.toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    request->m_lengthAnnounced = length.isValid();
    request->m_info.m_contentLength = length.isValid() ? length.toLongLong() : 0;
    if (isRedirect(request->m_info.m_statusCode) && reply->hasRawHeader("Location")) {
        const QUrl target
            = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        const QString scheme = target.scheme().toLower();
        const bool downgrade = reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && scheme == QLatin1String("http");
        const bool followable
            = target.isValid() && !downgrade && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
        if (followable && request->m_redirectsLeft > 0) {
            --request->m_redirectsLeft;
            // Only 307 and 308 ask for the same request again; the others lead on to a plain GET.
            const int code = request->m_info.m_statusCode;
            const QByteArray body = code == 307 || code == 308 ? request->m_body : QByteArray();
            request->m_info = FCHttpResponseInfo();
            dropReply(*request);
            sendTo(*request, target, body);
            return;
        }
        // A redirect that is not followed (too many, another scheme, a downgrade) is the final response, and a
        // failed one.
        request->m_redirectRefused = true;
        request->m_errorText = followable
            ? QStringLiteral("more than %1 redirects").arg(kMaxRedirects)
            : QStringLiteral("a redirect from %1 to %2 is not followed").arg(reply->url().scheme(), scheme);
    }
    reportSent(*request);
}

void FCHttpRequestManager::noteArrival(FCHttpRequest &request, qint64 bytes)
{
    if (bytes <= 0)
        return;
    const qint64 now = request.m_clock.elapsed();
    request.m_recent.emplace_back(now, bytes);
    request.m_recentBytes += bytes;
    const qint64 minimum = request.m_header.m_minBytesPerStallWindow;
    while (request.m_recent.size() > 1 && request.m_recentBytes - request.m_recent.front().second >= minimum) {
        request.m_recentBytes -= request.m_recent.front().second;
        request.m_recent.pop_front();
    }
    // The window that ends first without the minimum in it begins just after the earliest arrival still needed to
    // reach it; before the minimum was ever reached, it is the first window of the request.
    const qint64 windowStart = request.m_recentBytes >= minimum ? request.m_recent.front().first : 0;
    const qint64 deadline = windowStart + request.m_header.m_stallWindowMs;
    request.m_stallTimer->start(static_cast<int>(std::max<qint64>(deadline - now, 0)));
}

void FCHttpRequestManager::onStalled(int taskId, bool totalTimeout)
{
    FCHttpRequest *request = find(taskId);
    if (!request || !request->m_reply)
        return;
    request->m_stalled = true;
    const FCHttpRequestHeader &header = request->m_header;
    request->m_errorText = totalTimeout ? QStringLiteral("no complete reply within %1 ms").arg(header.m_totalTimeoutMs)
                                        : QStringLiteral("stalled: less than %1 bytes in %2 ms")
                                              .arg(header.m_minBytesPerStallWindow)
                                              .arg(header.m_stallWindowMs);
    request->m_reply->abort();
}

void FCHttpRequestManager::onReadyRead(int taskId)
{
    FCHttpRequest *request = find(taskId);
    if (!request)
        return;
    if (!request->m_sentReported) {
        onMetaData(taskId);
        request = find(taskId);
        // Nothing is read before the final response is known; a redirect's own body is never read.
        if (!request || !request->m_sentReported)
            return;
    }
    QNetworkReply *reply = request->m_reply;
    if (!reply)
        return;
    qint64 arrived = 0;
    {
        std::lock_guard<std::mutex> guard(request->m_lock);
        for (qint64 available = reply->bytesAvailable(); available > 0 && !request->m_tooLarge;
             available = reply->bytesAvailable()) {
            const qint64 piece = std::min(available, kWriteChunkBytes);
            if (request->m_receivedCount + piece > request->m_header.m_maxReplyBytes) {
                request->m_tooLarge = true;
                request->m_errorText
                    = QStringLiteral("the reply is longer than %1 bytes").arg(request->m_header.m_maxReplyBytes);
                break;
            }
            if (request->m_saveFd >= 0) {
                char buffer[kWriteChunkBytes];
                const qint64 got = reply->read(buffer, piece);
                if (got <= 0)
                    break;
                if (!platform::writeAll(request->m_saveFd, buffer, std::size_t(got))) {
                    request->m_saveFailed = true;
                    request->m_errorText = QStringLiteral("cannot write %1.part: %2")
                                               .arg(request->m_header.m_saveToFile, systemError(errno));
                    break;
                }
                request->m_receivedCount += got;
                arrived += got;
            } else {
                const int old = request->m_received.size();
                request->m_received.resize(old + static_cast<int>(piece));
                const qint64 got = reply->read(request->m_received.data() + old, piece);
                request->m_received.resize(old + static_cast<int>(std::max<qint64>(got, 0)));
                if (got <= 0)
                    break;
                request->m_receivedCount += got;
                arrived += got;
            }
        }
    }
    noteArrival(*request, arrived);
    if (request->m_tooLarge || request->m_saveFailed)
        reply->abort();
}

void FCHttpRequestManager::onFinished(int taskId)
{
    FCHttpRequest *request = find(taskId);
    if (!request)
        return;
    QNetworkReply *reply = request->m_reply;
    if (reply && !request->m_sentReported) {
        onMetaData(taskId);
        request = find(taskId);
        // A redirect that is followed goes on with a new reply.
        if (!request || request->m_reply != reply)
            return;
    }
    if (!request->m_sentReported) {
        // Without any status, no response came at all.
        if (!reply || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            request->m_info = FCHttpResponseInfo();
            request->m_lengthAnnounced = false;
            if (request->m_errorText.isEmpty() && reply)
                request->m_errorText = errorText(*reply);
        }
        reportSent(*request);
        request = find(taskId);
        if (!request)
            return;
    }
    if (reply && reply->bytesAvailable() > 0 && !request->m_tooLarge && !request->m_saveFailed) {
        onReadyRead(taskId);
        request = find(taskId);
        if (!request)
            return;
    }
    // A reply that announced its length is whole when that many bytes came, whatever Qt says: after a reset
    // connection Qt may send the request again and end the reply without an error, short of its length. Only a
    // reply without a length has nothing but Qt's word.
    const bool allArrived
        = !request->m_lengthAnnounced || request->GetReceivedByteCount() == request->m_info.m_contentLength;
    const bool qtSaysWhole = reply && reply->error() == QNetworkReply::NoError;
    request->m_info.m_finalReadOk = qtSaysWhole && allArrived && !request->m_tooLarge && !request->m_stalled
        && !request->m_saveFailed && !request->m_redirectRefused;
    if (!request->m_info.m_finalReadOk && request->m_errorText.isEmpty() && reply) {
        request->m_errorText = allArrived ? errorText(*reply)
                                          : QStringLiteral("received %1 of %2 announced bytes")
                                                .arg(request->GetReceivedByteCount())
                                                .arg(request->m_info.m_contentLength);
        if (!allArrived && !qtSaysWhole)
            request->m_errorText += QStringLiteral(": ") + errorText(*reply);
    }
    if (request->m_stallTimer)
        request->m_stallTimer->stop();
    OnRequestFinished(*request);
    request = find(taskId);
    if (request)
        request->closeSaveFile(request->m_committed);
    release(taskId);
}
