#include "clientconstants.h"
#include "log.h"

#include "testfiles.h"
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QStringList g_messages;

// Set in the environment of a copy of this test that starts logging as the client does and ends.
const char kStartVariable[] = "QUORVEL_TEST_LOG_START";
const char kStartLine[] = "the first line of this start";

// What the client does at a start with loglevel above 0, then one line: prints the name it chose and the file it
// logs to, one a line. Status 1 when logging could not be set up.
int startLikeTheClient()
{
    setLogGate(5);
    const std::wstring name = startLogName();
    const bool started = InitLog(name, quorvel::kLogMaxFileSize, true, 1, quorvel::kLogPattern, 0);
    std::printf("%s\n%s\n", QString::fromStdWString(name).toUtf8().constData(),
        QString::fromStdWString(logFilePath()).toUtf8().constData());
    std::fflush(stdout);
    if (!started)
        return 1;
    return TRACE(3, L"%s", kStartLine) == 0 ? 0 : 1;
}

int fileMode(const QString &file)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(file).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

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
    void takenNamesAreNeverWritten_data();
    void takenNamesAreNeverWritten();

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
    QCOMPARE(fileMode(path), 0600);
    // A link at the backup's name is replaced by the backup, never followed.
    const QString elsewhere = m_data.filePath("elsewhere.txt");
    QVERIFY(testfiles::write(elsewhere, "not a log\n"));
    QVERIFY(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(QFile::link(elsewhere, path + ".1"));
    const std::wstring megabyte(1024 * 1024, L'z');
    for (int i = 0; i < 60 && QFileInfo(path + ".1").isSymLink(); ++i)
        QCOMPARE(TRACE(2, L"%ls", megabyte.c_str()), 0);
    QVERIFY(!QFileInfo(path + ".1").isSymLink());
    QCOMPARE(fileMode(path + ".1"), 0600);
    QCOMPARE(testfiles::read(elsewhere), QByteArray("not a log\n"));
    QCOMPARE(fileMode(elsewhere), 0604);
    QCOMPARE(TRACE(2, L"after the rollover"), 0);
    QVERIFY(logText().contains(" DEBUG after the rollover \n"));
    QCOMPARE(fileMode(path), 0600);
}

void TestLog::takenNamesAreNeverWritten_data()
{
    QTest::addColumn<QString>("planted"); // what stands at each name this start may take
    QTest::addColumn<bool>("logged"); // the start logs into the file at its name
    QTest::newRow("symbolic link to a file elsewhere") << "symlink" << false;
    QTest::newRow("symbolic link to nothing") << "dangling" << false;
    QTest::newRow("hard link to a file elsewhere") << "hardlink" << false;
    QTest::newRow("named pipe") << "fifo" << false;
    QTest::newRow("folder") << "folder" << false;
    // An earlier start of the same second: its file of the user's own is logged on, and made owner-only.
    QTest::newRow("file of an earlier start") << "earlier" << true;
}

// A start with loglevel above 0 where the names it may take are taken: a link, a pipe or a folder is never
// written into, has its mode changed or holds the start up; the run logs nothing and says so, and goes on.
void TestLog::takenNamesAreNeverWritten()
{
    QFETCH(QString, planted);
    QFETCH(bool, logged);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
    QVERIFY(QDir().mkpath(folder));
    const QString elsewhere = data.filePath("elsewhere.txt");
    const QByteArray kept = "someone else's text\n";
    QVERIFY(testfiles::write(elsewhere, kept));
    QVERIFY(
        QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    // The name follows the clock: every second from now to two minutes on is taken, and the start tells which one
    // it chose.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList names;
    for (int second = 0; second <= 120; ++second) {
        const QString name = "QuorvelClient" + now.addSecs(second).toString("yyyy-MM-dd-HH-mm-ss") + ".log";
        const QByteArray path = QFile::encodeName(folder + "/" + name);
        names << name;
        if (planted == "symlink")
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), path.constData()), 0);
        else if (planted == "dangling")
            QCOMPARE(::symlink(QFile::encodeName(data.filePath("nothing")).constData(), path.constData()), 0);
        else if (planted == "hardlink")
            QCOMPARE(::link(QFile::encodeName(elsewhere).constData(), path.constData()), 0);
        else if (planted == "fifo")
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        else if (planted == "folder")
            QCOMPARE(::mkdir(path.constData(), 0755), 0);
        else if (planted == "earlier")
            QVERIFY(testfiles::write(QString::fromLocal8Bit(path), kept) && ::chmod(path.constData(), 0644) == 0);
    }

    QProcess start;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kStartVariable, "1");
    environment.insert("XDG_DATA_HOME", data.path());
    start.setProcessEnvironment(environment);
    start.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(start.waitForStarted());
    const bool ended = start.waitForFinished(60000);
    if (!ended) {
        start.kill();
        start.waitForFinished();
    }
    const QByteArray errors = start.readAllStandardError();
    QVERIFY2(ended, "the start never ended");
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    QVERIFY2(start.exitCode() == 0, errors.constData());
    const QStringList said = QString::fromUtf8(start.readAllStandardOutput()).split('\n');
    QCOMPARE(said.size(), 3);
    const QString name = said[0].mid(QStringLiteral("Log/").size());
    QVERIFY2(names.contains(name), qPrintable(said[0]));
    const QString path = folder + "/" + name;

    QCOMPARE(testfiles::read(elsewhere), kept);
    QCOMPARE(fileMode(elsewhere), 0644);
    QVERIFY(!QFile::exists(data.filePath("nothing")));
    if (logged) {
        QCOMPARE(said[1], path);
        QCOMPARE(fileMode(path), 0600);
        const QByteArray text = testfiles::read(path);
        QVERIFY(text.startsWith(kept));
        QVERIFY2(text.endsWith(QByteArray(" INFO ") + kStartLine + " \n"), text.constData());
        QVERIFY2(errors.isEmpty(), errors.constData());
        return;
    }
    QCOMPARE(said[1], QString());
    QVERIFY2(errors.contains(QFile::encodeName(path) + " is taken by something other than a file of this user's own"),
        errors.constData());
    if (planted == "fifo")
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile() && !QFileInfo(path).isDir());
    if (planted == "folder")
        QVERIFY(QDir(path).isEmpty());
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kStartVariable))
        return startLikeTheClient();
    QCoreApplication app(argc, argv);
    TestLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_log.moc"
