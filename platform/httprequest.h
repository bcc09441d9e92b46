#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// A small HTTP request kit over QtNetwork, the stand-in for the request kit the updater was written against:
// a request record, a manager that starts requests with task ids counting up from 100, and two callbacks that
// arrive on the manager's (UI) thread, one when the response status is known and one when reading ended.

// The record of one request: only the URL, the extra header lines and the body are set by callers.
struct FCHttpRequestHeader
{
    QString m_url;
    // Extra header lines, each "Name: value" ended by CR LF.
    QString m_headers;
    QByteArray m_body;
    // A request that receives nothing for this long ends as a failed read, so a dead server cannot stall a run.
    int m_inactivityTimeoutMs = 60 * 1000;
    // Replies longer than this end as a failed read instead of filling memory.
    qint64 m_maxReplyBytes = qint64(1024) * 1024 * 1024;
};

// What a finished or sent request tells its callbacks.
struct FCHttpResponseInfo
{
    int m_statusCode = 0; // 0 when no response came
    qint64 m_contentLength = 0; // announced length, 0 when none was announced
    bool m_finalReadOk = false; // the last read ended at the end of the data, not in an error
};

// One running request. Received bytes are appended under the request's lock and taken out by PopReceivedData.
class FCHttpRequest
{
public:
    int GetTaskId() const { return m_taskId; }
    const FCHttpRequestHeader &GetRequestHeader() const { return m_header; }
    const FCHttpResponseInfo &GetResponseInfo() const { return m_info; }
    qint64 GetReceivedByteCount() const;
    // Moves the received bytes out; the request's buffer is empty afterwards.
    void PopReceivedData(QByteArray &out);

private:
    friend class FCHttpRequestManager;
    int m_taskId = 0;
    FCHttpRequestHeader m_header;
    FCHttpResponseInfo m_info;
    mutable std::mutex m_lock;
    QByteArray m_received;
    bool m_sentReported = false;
    bool m_tooLarge = false;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_idleTimer = nullptr;
};

// Starts requests and calls back on the thread that created it. Only http and https URLs are fetched; any other
// gives a request without response (status 0). Destroying the manager ends every request still running.
// Not a QObject itself, so that a dialog can derive from it as well.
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
    // The response status is known (0 when none came); called once per request.
    virtual void OnRequestSent(FCHttpRequest &request) { (void)request; }
    // Reading ended (end of data, an error or the inactivity time-out). The request is deleted afterwards.
    virtual void OnRequestFinished(FCHttpRequest &request) { (void)request; }

private:
    void onMetaData(int taskId);
    void onReadyRead(int taskId);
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
