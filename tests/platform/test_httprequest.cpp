// The HTTP request kit against the local server: task ids, both callbacks, what a reply reports in each of the
// server's modes (redirects included), bodies and headers sent, DeleteRequest, the stall rule, the total time-out,
// the size limit and replies saved to a file.
#include "../update/testsupport.h"

#include "platform/httprequest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

using namespace testsupport;

namespace {

// Holds what the callbacks recorded for one task id. sentStatus stays -1 until OnRequestSent runs.
// receivedCount stays -1 until OnRequestFinished runs, and becomes -2 if a second pop still
// returned data.
struct Outcome
{
    int sentStatus = -1;
    int sentCount = 0;
    bool finished = false;
    FCHttpResponseInfo info;
    qint64 receivedCount = -1;
    QByteArray body;
};

// A request manager that records each callback into outcomes by task id and then calls the
// optional onSent or onFinished hook, so a test can act from inside a callback.
class Recorder : public FCHttpRequestManager
{
public:
    Recorder() = default;
    // Lets a test hand in its own QNetworkAccessManager, as the early-end test does with
    // EarlyEndNetwork.
    explicit Recorder(QNetworkAccessManager *network)
        : FCHttpRequestManager(network)
    {
    }

    std::map<int, Outcome> outcomes;
    std::function<void(FCHttpRequest &)> onSent;
    std::function<void(FCHttpRequest &)> onFinished;

    // Runs the event loop in 50 ms slices until the task's finished flag is set or timeoutMs
    // passes, and returns that flag. The map lookup adds an empty Outcome for an id that never
    // called back, and that entry reads as unfinished.
    bool waitFor(int taskId, int timeoutMs = 15000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!outcomes[taskId].finished && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return outcomes[taskId].finished;
    }

protected:
    void OnRequestSent(FCHttpRequest &request) override
    {
        Outcome &o = outcomes[request.GetTaskId()];
        // The status known when the request is reported sent; it is 0 where no server answered.
        o.sentStatus = request.GetResponseInfo().m_statusCode;
        ++o.sentCount;
        if (onSent)
            onSent(request);
    }
    void OnRequestFinished(FCHttpRequest &request) override
    {
        Outcome &o = outcomes[request.GetTaskId()];
        o.finished = true;
        o.info = request.GetResponseInfo();
        o.receivedCount = request.GetReceivedByteCount();
        request.PopReceivedData(o.body);
        QByteArray again;
        request.PopReceivedData(again);
        if (!again.isEmpty())
            o.receivedCount = -2; // the buffer must be empty after the first pop
        if (onFinished)
            onFinished(request);
    }
};

} // namespace

// m_server is one local server shared by all test functions; m_payload is the 300000-byte body
// that most rows serve.
class TestHttpRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void modes_data();
    void modes();
    void taskIdsCountFromHundredAndBodyAndHeadersGoOut();
    void requestWithBodyFollowsRedirects_data();
    void requestWithBodyFollowsRedirects();
    void deletedRequestGetsNoFurtherCallback();
    void noServerGivesStatusZero();
    void otherSchemesAreNotFetched();
    void stalledReplyEndsAsFailedRead_data();
    void stalledReplyEndsAsFailedRead();
    void steadySlowReplyIsNotAStall();
    void totalTimeoutEndsEndlessReply();
    void oversizedReplyEndsAsFailedRead();
    void savesToFileWithoutFollowingLinks();
    void uncommittedOrFailedSaveLeavesNothing_data();
    void uncommittedOrFailedSaveLeavesNothing();
    void endWithoutErrorIsWholeOnlyWithItsLength_data();
    void endWithoutErrorIsWholeOnlyWithItsLength();

private:
    std::unique_ptr<LocalServer> m_server;
    QByteArray m_payload;
};

void TestHttpRequest::initTestCase()
{
    m_server = std::make_unique<LocalServer>();
    QVERIFY(m_server->isRunning());
    // The letters cycle from a to z, so a dropped or shifted byte makes the startsWith check in
    // modes fail.
    for (int i = 0; i < 300000; ++i)
        m_payload.append(char('a' + i % 26));
}

// A received value of -1 asks only for fewer bytes than announced, and -2 skips the count check.
// In every row the body size must still match the recorded count.
void TestHttpRequest::modes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<bool>("finalReadOk");

    const qint64 n = 300000;
    QTest::newRow("ok") << "" << 200 << n << n << true;
    QTest::newRow("slow") << "slow" << 200 << n << n << true;
    // With no length sent, m_contentLength reads 0 while all n bytes still arrive.
    QTest::newRow("no length") << "nolength" << 200 << qint64(0) << n << true;
    QTest::newRow("fewer than announced") << "short" << 200 << n + 100 << n << false;
    // The server announces 100 bytes fewer than it sends. Only the announced n - 100 bytes are
    // kept, and the read counts as whole.
    QTest::newRow("more than announced") << "long" << 200 << n - 100 << n - 100 << true;
    QTest::newRow("broken") << "broken" << 200 << n << qint64(-1) << false; // a reset may drop bytes in flight
    QTest::newRow("status 500") << "status500" << 500 << qint64(13) << qint64(13) << false;
    // The final response decides; a redirect that is not followed is the final response and fails.
    QTest::newRow("one redirect") << "redirect1" << 200 << n << n << true;
    QTest::newRow("five redirects") << "redirect5" << 200 << n << n << true;
    // Five hops are followed but a sixth is not, so the sixth 301 is the final response. Its
    // announced length of 6 is checked and its byte count is left unchecked.
    QTest::newRow("six redirects") << "redirect6" << 301 << qint64(6) << qint64(-2) << false;
    // A redirect to a file URL is not followed either, so the 302 itself is the final answer.
    QTest::newRow("redirect to file") << "redirectfile" << 302 << qint64(6) << qint64(-2) << false;
}

void TestHttpRequest::modes()
{
    QFETCH(QString, mode);
    QFETCH(int, status);
    QFETCH(qint64, announced);
    QFETCH(qint64, received);
    QFETCH(bool, finalReadOk);

    // Each row gets its own resource named from its tag; for example, "fewer than announced"
    // becomes "modes/fewer_than_announced".
    const QString path = "modes/" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    QVERIFY(m_server->put(path, m_payload, mode));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url(path);
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    const Outcome &o = kit.outcomes[id];
    // Redirected rows still see one sent callback, not one per hop.
    QCOMPARE(o.sentCount, 1);
    QCOMPARE(o.sentStatus, status);
    QCOMPARE(o.info.m_statusCode, status);
    QCOMPARE(o.info.m_contentLength, announced);
    if (received >= 0)
        QCOMPARE(o.receivedCount, received);
    else if (received == -1)
        QVERIFY(o.receivedCount < announced);
    QCOMPARE(qint64(o.body.size()), o.receivedCount);
    QCOMPARE(o.info.m_finalReadOk, finalReadOk);
    // Only the 200 rows carry the payload, which the body must be a prefix of.
    if (status == 200)
        QVERIFY(m_payload.startsWith(o.body));
    // A finished request is no longer held by the kit.
    QVERIFY(!kit.HasRequest(id));
}

void TestHttpRequest::taskIdsCountFromHundredAndBodyAndHeadersGoOut()
{
    QVERIFY(m_server->put("echo/a", "x"));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url("echo/a");
    header.m_headers = "Accept: */*\r\n";
    header.m_body = "[{\"file\":\"QuorvelClient\"}]";
    // The body is set for the first request and cleared before the second, which is sent with
    // none; both still go out as GET.
    const int first = kit.AddRequest(header);
    header.m_body.clear();
    const int second = kit.AddRequest(header);
    // Ids start at 100 and rise by one with each AddRequest.
    QCOMPARE(first, 100);
    QCOMPARE(second, 101);
    QVERIFY(kit.waitFor(first));
    QVERIFY(kit.waitFor(second));

    const QList<QJsonObject> seen = m_server->requests("/echo/a");
    QCOMPARE(seen.size(), 2);
    QStringList bodies;
    for (const QJsonObject &r : seen) {
        QCOMPARE(r.value("method").toString(), QStringLiteral("GET"));
        QCOMPARE(r.value("headers").toObject().value("Accept").toString(), QStringLiteral("*/*"));
        bodies << r.value("body").toString();
    }
    // The bodies are sorted because the two requests may reach the server in either order.
    bodies.sort();
    QCOMPARE(bodies, QStringList({ "", "[{\"file\":\"QuorvelClient\"}]" }));
}

void TestHttpRequest::requestWithBodyFollowsRedirects_data()
{
    QTest::addColumn<QString>("mode");
    // Every kind of redirect in turn: 301, 303, 307 and 308.
    for (const char *mode : { "redirect1", "redirect2", "redirect3", "redirect4" })
        QTest::newRow(mode) << mode;
}

void TestHttpRequest::requestWithBodyFollowsRedirects()
{
    QFETCH(QString, mode);
    const QString path = "echo/" + mode;
    QVERIFY(m_server->put(path, "answer", mode));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url(path);
    header.m_body = "[{\"file\":\"QuorvelClient\"}]";
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QCOMPARE(kit.outcomes[id].info.m_statusCode, 200);
    QCOMPARE(kit.outcomes[id].body, QByteArray("answer"));
    // Only the first hop, which the server tags hop=0, is checked: it must be seen once and as a
    // GET, although a body was set.
    const QList<QJsonObject> seen = m_server->requests("/" + path + "?hop=0");
    QCOMPARE(seen.size(), 1);
    // Qt sends the body to the first address only.
    QCOMPARE(seen[0].value("method").toString(), QStringLiteral("GET"));
}

void TestHttpRequest::deletedRequestGetsNoFurtherCallback()
{
    QVERIFY(m_server->put("deleted", m_payload, "slow"));
    Recorder kit;
    // DeleteRequest is called from inside the sent callback. The slow reply keeps the transfer
    // open, so a finished callback would otherwise follow.
    kit.onSent = [&kit](FCHttpRequest &request) { kit.DeleteRequest(request.GetTaskId()); };
    FCHttpRequestHeader header;
    header.m_url = m_server->url("deleted");
    const int id = kit.AddRequest(header);
    // waitFor must time out, because no finished callback may come after the delete.
    QVERIFY(!kit.waitFor(id, 3000));
    QCOMPARE(kit.outcomes[id].sentCount, 1);
    QVERIFY(!kit.HasRequest(id));
}

void TestHttpRequest::noServerGivesStatusZero()
{
    // A port that nobody listens on: bind one, learn it, close it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = QStringLiteral("http://127.0.0.1:%1/nothing").arg(port);
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    // A refused connection reports status 0 to both callbacks and does not count as a whole read.
    QCOMPARE(kit.outcomes[id].sentStatus, 0);
    QCOMPARE(kit.outcomes[id].info.m_statusCode, 0);
    QVERIFY(!kit.outcomes[id].info.m_finalReadOk);
}

void TestHttpRequest::otherSchemesAreNotFetched()
{
    Recorder kit;
    FCHttpRequestHeader header;
    // A file URL ends with status 0 and nothing read.
    header.m_url = QStringLiteral("file:///etc/passwd");
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QCOMPARE(kit.outcomes[id].sentStatus, 0);
    QVERIFY(kit.outcomes[id].body.isEmpty());
}

void TestHttpRequest::stalledReplyEndsAsFailedRead_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("nothing after the headers") << "hang";
    QTest::newRow("a byte now and then") << "drip"; // each byte would restart a plain inactivity timer
}

void TestHttpRequest::stalledReplyEndsAsFailedRead()
{
    QFETCH(QString, mode);
    const QString path = "stall-" + mode;
    QVERIFY(m_server->put(path, m_payload, mode));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url(path);
    // A 1000 ms window keeps the row short. Stall detection must end both the silent reply and the
    // dripping one.
    header.m_stallWindowMs = 1000;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id, 10000));
    QCOMPARE(kit.outcomes[id].sentStatus, 200);
    QVERIFY(!kit.outcomes[id].info.m_finalReadOk);
    // The count stays under two windows' worth of the minimum byte rate, which shows the reply was
    // cut early rather than read out.
    QVERIFY(kit.outcomes[id].receivedCount < header.m_minBytesPerStallWindow * 2);
}

void TestHttpRequest::steadySlowReplyIsNotAStall()
{
    // 64 KiB in 8 KiB pieces every 0.25 s: twice as long as the window, yet every window holds enough.
    QVERIFY(m_server->put("trickle", m_payload.left(64 * 1024), "trickle"));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url("trickle");
    header.m_stallWindowMs = 1000;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QVERIFY(kit.outcomes[id].info.m_finalReadOk);
    QCOMPARE(kit.outcomes[id].body, m_payload.left(64 * 1024));
}

void TestHttpRequest::totalTimeoutEndsEndlessReply()
{
    QVERIFY(m_server->put("steady", "x", "steady"));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url("steady");
    header.m_stallWindowMs = 1000;
    // The steady reply never stalls, so only the 1500 ms total limit can end it. Some bytes arrive
    // first, and the read is still not whole.
    header.m_totalTimeoutMs = 1500;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QCOMPARE(kit.outcomes[id].sentStatus, 200);
    QVERIFY(!kit.outcomes[id].info.m_finalReadOk);
    QVERIFY(kit.outcomes[id].receivedCount > 0);
}

void TestHttpRequest::oversizedReplyEndsAsFailedRead()
{
    QVERIFY(m_server->put("big", m_payload, "nolength"));
    Recorder kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url("big");
    // No length is announced, so the 1000-byte limit can only act on bytes as they arrive; at most
    // that many are kept.
    header.m_maxReplyBytes = 1000;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QVERIFY(!kit.outcomes[id].info.m_finalReadOk);
    QVERIFY(kit.outcomes[id].receivedCount <= 1000);
}

namespace {

// Saves one reply and, in its finished callback, moves it into place when commit says so.
class Saver : public Recorder
{
public:
    using Recorder::Recorder;
    // Set this to false to check that a reply that is never committed leaves nothing on disk.
    bool commit = true;
    bool committed = false;

protected:
    void OnRequestFinished(FCHttpRequest &request) override
    {
        Recorder::OnRequestFinished(request);
        // Only a whole read is committed, and committed records what CommitSavedFile returned.
        if (commit && outcomes[request.GetTaskId()].info.m_finalReadOk)
            committed = request.CommitSavedFile();
    }
};

// A reply as Qt ended it in runs where the server reset the connection and Qt sent the request again: status 200,
// the whole length announced, part of the body, and a finish without an error.
class EarlyEndReply : public QNetworkReply
{
public:
    EarlyEndReply(const QNetworkRequest &request, qint64 announced, const QByteArray &body, QObject *parent)
        : QNetworkReply(parent)
        , m_body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        if (announced >= 0)
            setHeader(QNetworkRequest::ContentLengthHeader, announced);
        // Opened unbuffered, so each read goes straight to readData.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        // The signals are deferred to the event loop so the kit has connected to the reply before
        // they fire. Headers come first, then data, then a finish with no error set.
        QTimer::singleShot(0, this, [this] {
            emit metaDataChanged();
            emit readyRead();
            setFinished(true);
            emit finished();
        });
    }
    // There is nothing to cancel, since the reply has no connection.
    void abort() override { }
    bool isSequential() const override { return true; }
    // Returns the unread bytes of the body plus whatever QIODevice still buffers.
    qint64 bytesAvailable() const override { return m_body.size() - m_read + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Copies at most what is left, and returns 0 once the body is used up.
        const qint64 n = std::min<qint64>(maxSize, m_body.size() - m_read);
        std::memcpy(data, m_body.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }

private:
    QByteArray m_body;
    qint64 m_read = 0;
};

// Answers every request with an EarlyEndReply that carries the same announced length and body,
// without any network use.
class EarlyEndNetwork : public QNetworkAccessManager
{
public:
    EarlyEndNetwork(qint64 announced, const QByteArray &body)
        : m_announced(announced)
        , m_body(body)
    {
    }

protected:
    QNetworkReply *createRequest(Operation, const QNetworkRequest &request, QIODevice *) override
    {
        return new EarlyEndReply(request, m_announced, m_body, this);
    }

private:
    qint64 m_announced;
    QByteArray m_body;
};

} // namespace

void TestHttpRequest::endWithoutErrorIsWholeOnlyWithItsLength_data()
{
    QTest::addColumn<qint64>("announced"); // -1: no length announced
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("reason");
    // For a short reply, GetErrorText names the bytes received and the bytes announced.
    const QString early = QStringLiteral("received 128000 of 300000 announced bytes");
    QTest::newRow("short, in memory") << qint64(300000) << 128000 << false << false << early;
    QTest::newRow("short, to a file") << qint64(300000) << 128000 << true << false << early;
    QTest::newRow("none of it") << qint64(300000) << 0 << true << false
                                << QStringLiteral("received 0 of 300000 announced bytes");
    QTest::newRow("whole") << qint64(300000) << 300000 << true << true << QString();
    // Announcing 0 bytes and sending 0 counts as whole.
    QTest::newRow("announced empty") << qint64(0) << 0 << true << true << QString();
    // Without an announced length no count can be short, so 128000 bytes count as whole.
    QTest::newRow("no length") << qint64(-1) << 128000 << true << true << QString();
}

// Whatever Qt says about the end of a reply, one that announced a length is whole only with that many bytes, and
// a short one is never moved into place.
void TestHttpRequest::endWithoutErrorIsWholeOnlyWithItsLength()
{
    QFETCH(qint64, announced);
    QFETCH(int, sent);
    QFETCH(bool, toFile);
    QFETCH(bool, whole);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    Saver kit(new EarlyEndNetwork(announced, m_payload.left(sent)));
    FCHttpRequestHeader header;
    // This address is never contacted, because EarlyEndNetwork answers every request itself.
    header.m_url = QStringLiteral("http://127.0.0.1:9/early");
    if (toFile)
        header.m_saveToFile = dir.filePath("saved");
    // A placeholder, so that a missing finished callback fails the reason check even on rows that
    // expect an empty reason.
    QString errorText = QStringLiteral("(not finished)");
    kit.onFinished = [&errorText](FCHttpRequest &request) { errorText = request.GetErrorText(); };
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    const Outcome &o = kit.outcomes[id];
    QCOMPARE(o.info.m_statusCode, 200);
    QCOMPARE(o.receivedCount, qint64(sent));
    QCOMPARE(o.info.m_finalReadOk, whole);
    QCOMPARE(errorText, reason);
    QCOMPARE(kit.committed, whole && toFile);
    const QStringList left = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // Only a whole read to a file leaves "saved"; a short read leaves neither that file nor a
    // partial one.
    QCOMPARE(left, whole && toFile ? QStringList { "saved" } : QStringList());
}

void TestHttpRequest::savesToFileWithoutFollowingLinks()
{
    QVERIFY(m_server->put("save/redirected", m_payload, "redirect2"));
    QTemporaryDir dir;
    const QString target = dir.filePath("saved");
    // Links planted at both names point at a file that must stay as it is.
    const QString victim = dir.filePath("victim");
    // The victim file's content must come through the save unchanged.
    QVERIFY(writeFile(victim, "keep me"));
    // Links sit at both the partial-file name and the final name. The save must replace them
    // rather than write through them to victim.
    QVERIFY(QFile::link(victim, target + ".part"));
    QVERIFY(QFile::link(victim, target));

    Saver kit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url("save/redirected");
    header.m_saveToFile = target;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QVERIFY(kit.outcomes[id].info.m_finalReadOk);
    QCOMPARE(kit.outcomes[id].receivedCount, qint64(m_payload.size()));
    QVERIFY(kit.outcomes[id].body.isEmpty()); // never held in memory
    QVERIFY(kit.committed);
    QCOMPARE(readFile(victim), QByteArray("keep me"));
    // The target is now a regular file, not the planted link.
    QVERIFY(!QFileInfo(target).isSymLink());
    QCOMPARE(readFile(target), m_payload); // the redirects' own bodies are not in it
    // The partial file is gone after the commit.
    QVERIFY(!QFileInfo::exists(target + ".part"));
    // No read or write bits for others remain on the saved file.
    QCOMPARE(QFileInfo(target).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
}

void TestHttpRequest::uncommittedOrFailedSaveLeavesNothing_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("commit");
    QTest::newRow("not committed") << "" << false;
    // The broken and endless rows would commit if they could, but their reads fail, so nothing is
    // committed.
    QTest::newRow("broken") << "broken" << true;
    QTest::newRow("endless") << "endless" << true;
}

void TestHttpRequest::uncommittedOrFailedSaveLeavesNothing()
{
    QFETCH(QString, mode);
    QFETCH(bool, commit);
    const QString path = "unsaved-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    QVERIFY(m_server->put(path, m_payload, mode));
    QTemporaryDir dir;
    Saver kit;
    kit.commit = commit;
    FCHttpRequestHeader header;
    header.m_url = m_server->url(path);
    header.m_saveToFile = dir.filePath("saved");
    // The 8 MiB limit gives the endless reply an end as a failed read.
    header.m_maxReplyBytes = 8 * 1024 * 1024;
    const int id = kit.AddRequest(header);
    QVERIFY(kit.waitFor(id));
    QVERIFY(!kit.committed);
    // Neither the target nor any partial file is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "test_httprequest.moc"
