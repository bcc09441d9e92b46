#include "clientconstants.h"
#include "log.h"

#include "testfiles.h"
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QtTest>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    g_messages << QString::number(type) + " " + text;
}

} // namespace

// One process sets logging up once, so the cases run in this order: off, a failed start, then on.
class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void offMakesNothing();
    void blockedFolderFails();
    void linesHaveTheLayout_data();
    void linesHaveTheLayout();
    void noticesReachErrorOutputAndFile();
    void badLevelsWriteNothing();
    void longMessagesAreWhole();
    void tooLongMessageIsRefused();
    void secondInitFails();
    void filesAreOwnerOnly();

private:
    QString logFolder() const { return m_data.filePath("Quorvel/QuorvelClient/Log"); }
    QByteArray logText() const { return testfiles::read(QString::fromStdWString(logFilePath())); }

    QTemporaryDir m_data;
};

void TestLog::initTestCase()
{
    QVERIFY(m_data.isValid());
    // The usual umask, which leaves new files readable by everyone.
    umask(022);
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
}

void TestLog::offMakesNothing()
{
    QCOMPARE(logGate(), 0);
    QCOMPARE(TRACE(2, L"[javaScriptAlert] cefQuery %ls", L"x"), kTraceOff);
    QCOMPARE(TRACE(9, L"x"), kTraceOff);
    QVERIFY(!traceEnabled(2));
    // A notice is heard without the log file too.
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    logNotice(kNoticeWarning, L"cannot write 100%");
    qInstallMessageHandler(previous);
    QCOMPARE(g_messages, QStringList { QString::number(QtWarningMsg) + " cannot write 100%" });
    QVERIFY(QDir(m_data.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(logFilePath().empty());
}

void TestLog::blockedFolderFails()
{
    // A file where the Log folder belongs: the start must fail so the user is told, and nothing be left half set up.
    QVERIFY(QDir().mkpath(m_data.filePath("Quorvel/QuorvelClient")));
    QFile blocker(logFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!InitLog(startLogName(), quorvel::kLogMaxFileSize, true, 1, quorvel::kLogPattern, 0));
    QVERIFY(logFilePath().empty());
    QVERIFY(QFile::remove(logFolder()));
}

void TestLog::linesHaveTheLayout_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("name");
    QTest::newRow("1") << 1 << "TRACE";
    QTest::newRow("2") << 2 << "DEBUG";
    QTest::newRow("3") << 3 << "INFO";
    QTest::newRow("4") << 4 << "WARN";
    QTest::newRow("5") << 5 << "ERROR";
}

void TestLog::linesHaveTheLayout()
{
    QFETCH(int, level);
    QFETCH(QString, name);
    if (logFilePath().empty()) {
        setLogGate(5);
        const std::wstring logName = startLogName();
        QVERIFY(QRegularExpression("^Log/QuorvelClient\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d\\.log$")
                    .match(QString::fromStdWString(logName))
                    .hasMatch());
        QVERIFY(InitLog(logName, quorvel::kLogMaxFileSize, true, 1, quorvel::kLogPattern, 0));
        QCOMPARE(QString::fromStdWString(logFilePath()),
            m_data.filePath("Quorvel/QuorvelClient/") + QString::fromStdWString(logName));
    }
    QVERIFY(traceEnabled(level));
    const QByteArray before = logText();
    QCOMPARE(
        TRACE(level, L"[javaScriptAlert] cefQuery %ls %d", QString::fromUtf8("新消息").toStdWString().c_str(), level),
        0);
    const QString line = QString::fromUtf8(logText().mid(before.size()));
    const QString expected = QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[%C:%1:%2\\] %3 "
                                            "\\[javaScriptAlert\\] cefQuery 新消息 %4 \\n$")
                                 .arg(getpid())
                                 .arg(long(syscall(SYS_gettid)))
                                 .arg(name)
                                 .arg(level);
    QVERIFY2(QRegularExpression(expected).match(line).hasMatch(), qPrintable(line));
}

void TestLog::noticesReachErrorOutputAndFile()
{
    g_messages.clear();
    const QByteArray before = logText();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    logNotice(kNoticeWarning, L"Options not saved: %s 100%");
    logNotice(kNoticeInfo, L"Start URL http://127.0.0.1:8765");
    qInstallMessageHandler(previous);
    QCOMPARE(g_messages,
        QStringList({ QString::number(QtWarningMsg) + " Options not saved: %s 100%",
            QString::number(QtInfoMsg) + " Start URL http://127.0.0.1:8765" }));
    const QByteArray added = logText().mid(before.size());
    QVERIFY2(added.contains(" WARN Options not saved: %s 100% \n"), added.constData());
    QVERIFY2(added.contains(" INFO Start URL http://127.0.0.1:8765 \n"), added.constData());
}

void TestLog::badLevelsWriteNothing()
{
    const QByteArray before = logText();
    QCOMPARE(TRACE(0, L"zero"), kTraceBadLevel);
    QCOMPARE(TRACE(6, L"six"), kTraceBadLevel);
    QVERIFY(!traceEnabled(0));
    QVERIFY(!traceEnabled(6));
    QCOMPARE(logText(), before);
}

void TestLog::longMessagesAreWhole()
{
    for (const int length : { 3000, 100000 }) {
        const std::wstring text(length, L'x');
        QCOMPARE(TRACE(2, L"%ls", text.c_str()), 0);
        QVERIFY(logText().contains(" DEBUG " + QByteArray(length, 'x') + " \n"));
    }
}

void TestLog::tooLongMessageIsRefused()
{
    const std::wstring text(kTraceMaxChars, L'y');
    const QByteArray before = logText();
    QCOMPARE(TRACE(2, L"%ls", text.c_str()), kTraceTooLong);
    QCOMPARE(logText().size(), before.size());
}

void TestLog::secondInitFails()
{
    const std::wstring path = logFilePath();
    QVERIFY(!InitLog(L"Log/other.log", quorvel::kLogMaxFileSize, true, 1, quorvel::kLogPattern, 0));
    QCOMPARE(logFilePath(), path);
    QVERIFY(!QFile::exists(logFolder() + "/other.log"));
}

// The log holds what customers write: its file, and the backup and new file of a rollover, are the owner's alone.
void TestLog::filesAreOwnerOnly()
{
    const QString path = QString::fromStdWString(logFilePath());
    auto mode = [](const QString &file) {
        struct stat st
        {
        };
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    QCOMPARE(mode(path), 0600);
    const std::wstring megabyte(1024 * 1024, L'z');
    for (int i = 0; i < 60 && !QFile::exists(path + ".1"); ++i)
        QCOMPARE(TRACE(2, L"%ls", megabyte.c_str()), 0);
    QCOMPARE(mode(path + ".1"), 0600);
    QCOMPARE(TRACE(2, L"after the rollover"), 0);
    QVERIFY(logText().contains(" DEBUG after the rollover \n"));
    QCOMPARE(mode(path), 0600);
}

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
