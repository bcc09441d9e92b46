#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUrl;

// A small HTTP request kit over QtNetwork, in the shape the updater drives its downloads in: a request record, a
// manager that starts requests with task ids counting up from 100, and two callbacks that arrive on the manager's
// (UI) thread, one when the final response's status is known and one when reading ended.

// A reply that delivers less than this in any window of kStallWindowMs has stalled and ends as a failed read,
// however often single bytes trickle in.
inline constexpr qint64 kMinBytesPerStallWindow = 4 * 1024;
inline constexpr int kStallWindowMs = 60 * 1000;
// Redirects are followed as a browser would (http and https, never from https down to http), this many at most.
inline constexpr int kMaxRedirects = 5;

// The record of one request: only the URL, the extra header lines and the body are set by callers.
struct FCHttpRequestHeader
{
    QString m_url;
    // Extra header lines, each "Name: value" ended by CR LF.
    QString m_headers;
    QByteArray m_body;
    int m_stallWindowMs = kStallWindowMs;
    qint64 m_minBytesPerStallWindow = kMinBytesPerStallWindow;
    // A request still running this long after it started ends as a failed read; 0 for no limit.
    int m_totalTimeoutMs = 0;
    // Replies longer than this end as a failed read instead of filling memory or the disk.
    qint64 m_maxReplyBytes = qint64(1024) * 1024 * 1024;
    // When set, the reply's body is written as it arrives to the new file m_saveToFile + ".part" instead of
    // being held in memory; the finished callback may move it into place with CommitSavedFile, otherwise it is
    // removed. No link is followed at either name.
    QString m_saveToFile;
};

// What a finished or sent request tells its callbacks.
struct FCHttpResponseInfo
{
    int m_statusCode = 0; // 0 when no response came
    qint64 m_contentLength = 0; // announced length, 0 when none was announced
    // The reply is whole: as many bytes as it announced came (or, without a length, the last read ended at the end
    // of the data, not in an error), and nothing else failed.
    bool m_finalReadOk = false;
};

// One running request. Received bytes are appended under the request's lock and taken out by PopReceivedData.
class FCHttpRequest
{
public:
    ~FCHttpRequest();
    int GetTaskId() const { return m_taskId; }
    const FCHttpRequestHeader &GetRequestHeader() const { return m_header; }
    const FCHttpResponseInfo &GetResponseInfo() const { return m_info; }
    // Bytes of the final response's body received so far, also those already written to the saved file.
    qint64 GetReceivedByteCount() const;
    // Moves the received bytes out; the request's buffer is empty afterwards (always empty when saving to a file).
    void PopReceivedData(QByteArray &out);
    // Why no response came or why reading failed, in words for a report; empty when the reply ended normally.
    // It never holds the URL's query or user information, which may carry a token.
    const QString &GetErrorText() const { return m_errorText; }
    // In the finished callback of a request that saves to a file: renames the complete ".part" file over the
    // target (a link there is replaced, not followed). False when there is none or the rename fails.
    bool CommitSavedFile();

private:
    friend class FCHttpRequestManager;
    bool openSaveFile();
    void closeSaveFile(bool keep);

    int m_taskId = 0;
    FCHttpRequestHeader m_header;
    FCHttpResponseInfo m_info;
    QString m_errorText;
    mutable std::mutex m_lock;
    QByteArray m_received;
    qint64 m_receivedCount = 0;
    int m_saveFd = -1;
    bool m_saveFailed = false;
    bool m_committed = false;
    bool m_sentReported = false;
    bool m_tooLarge = false;
    bool m_stalled = false;
    bool m_redirectRefused = false;
    // The final response carried a Content-Length (m_info.m_contentLength, which may be 0).
    bool m_lengthAnnounced = false;
    int m_redirectsLeft = kMaxRedirects;
    // What the current hop sent: a 307 or 308 asks for it again.
    QByteArray m_body;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_stallTimer = nullptr;
    QElapsedTimer m_clock;
    // The fewest latest arrivals (time in ms, bytes) that together reach the window's minimum.
    std::deque<std::pair<qint64, qint64>> m_recent;
    qint64 m_recentBytes = 0;
};

// Starts requests and calls back on the thread that created it. Only http and https URLs are fetched; any other,
// and a save file that cannot be made, gives a request without response (status 0). Destroying the manager ends every
// request still running. Not a QObject itself, so that a dialog can derive from it as well.
class FCHttpRequestManager
{
public:
    FCHttpRequestManager();
    virtual ~FCHttpRequestManager();
    FCHttpRequestManager(const FCHttpRequestManager &) = delete;
    FCHttpRequestManager &operator=(const FCHttpRequestManager &) = delete;

    // Starts the request at once (GET, the body sent with it when not empty) and returns its task id.
    int AddRequest(const FCHttpRequestHeader &header);
    // Stops the request; no further callback comes for the id.
    void DeleteRequest(int taskId);
    bool HasRequest(int taskId) const { return m_requests.count(taskId) != 0; }

protected:
    // Requests go through network, which the manager then owns: Qt's extension point
    // (QNetworkAccessManager::createRequest) lets a test's replies stand in for the network's.
    explicit FCHttpRequestManager(QNetworkAccessManager *network);

    // The final response's status is known (0 when none came); called once per request. Redirect responses on
    // the way are not reported; one that is not followed is the final response.
    virtual void OnRequestSent(FCHttpRequest &request) { (void)request; }
    // Reading ended (end of data, an error, a stall or the total time-out). The request is deleted afterwards.
    virtual void OnRequestFinished(FCHttpRequest &request) { (void)request; }

private:
    void sendTo(FCHttpRequest &request, const QUrl &url, const QByteArray &body);
    void dropReply(FCHttpRequest &request);
    void onMetaData(int taskId);
    void onReadyRead(int taskId);
    void noteArrival(FCHttpRequest &request, qint64 bytes);
    void onStalled(int taskId, bool totalTimeout);
    void onFinished(int taskId);
    void reportSent(FCHttpRequest &request);
    FCHttpRequest *find(int taskId);
    void release(int taskId);

    // Receiver of the network signals; owns the network access manager and with it every reply.
    std::unique_ptr<QObject> m_context;
    QNetworkAccessManager *m_network;
    std::map<int, std::unique_ptr<FCHttpRequest>> m_requests;
    int m_nextTaskId = 100;
};
