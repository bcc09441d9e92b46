#include "clientconstants.h"
#include "log.h"

#include "smallfs.h"
#include "testfiles.h"
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QStringList g_messages;

// Set in the environment of a copy of this test that starts logging as the client does and ends.
const char kStartVariable[] = "QUORVEL_TEST_LOG_START";
const char kStartLine[] = "the first line of this start";

// Set beside it: the largest file before a rollover, in place of the client's (a number of bytes).
const char kMaxSizeVariable[] = "QUORVEL_TEST_LOG_MAX";
// Set beside it: what the start does after its first line, steps parted by spaces. "<n>*<chars>": n lines at level
// 3, each "line<number> " filled up with "x" to chars characters, numbered on from 1 across the steps; "empty":
// the log file emptied, as its user would; "remove:<path>": that file removed, to free space; "move:<from>:<to>":
// a file renamed, over what stands at <to>; "hold:<path>": the file opened and kept open to the end, when what it
// holds then is copied to kHeldName under XDG_DATA_HOME, so that a file removed or replaced can still be read.
// <log> in a path stands for the file logged to.
const char kStepsVariable[] = "QUORVEL_TEST_LOG_STEPS";
const char kHeldName[] = "held";

// The message of each numbered line.
const QRegularExpression kLineMessage(QStringLiteral("^line(\\d{4}) x*$"));

bool runSteps(const QString &steps)
{
    const QString log = QString::fromStdWString(logFilePath());
    QFile held;
    int number = 0;
    for (const QString &given : steps.split(' ', Qt::SkipEmptyParts)) {
        const QString step = QString(given).replace(QLatin1String("<log>"), log);
        const QStringList paths = step.section(':', 1).split(':');
        if (step == QLatin1String("empty")) {
            if (::truncate(QFile::encodeName(log).constData(), 0) != 0)
                return false;
        } else if (step.startsWith(QLatin1String("remove:"))) {
            if (!QFile::remove(paths[0]))
                return false;
        } else if (step.startsWith(QLatin1String("move:"))) {
            if (paths.size() != 2
                || std::rename(QFile::encodeName(paths[0]).constData(), QFile::encodeName(paths[1]).constData()) != 0)
                return false;
        } else if (step.startsWith(QLatin1String("hold:"))) {
            held.setFileName(paths[0]);
            if (!held.open(QIODevice::ReadOnly))
                return false;
        } else {
            const QStringList parts = step.split('*');
            if (parts.size() != 2)
                return false;
            for (int i = parts[0].toInt(); i > 0; --i) {
                const QString message = QStringLiteral("line%1 ").arg(++number, 4, 10, QChar('0'));
                const std::wstring text = message.leftJustified(parts[1].toInt(), 'x').toStdWString();
                if (TRACE(3, L"%ls", text.c_str()) != 0)
                    return false;
            }
        }
    }
    return !held.isOpen() || testfiles::write(qEnvironmentVariable("XDG_DATA_HOME") + "/" + kHeldName, held.readAll());
}

// What the client does at a start with loglevel above 0, then one line and the steps: prints the name it chose and
// the file it logs to, one a line. Status 1 when logging could not be set up.
int startLikeTheClient()
{
    setLogGate(5);
    const std::wstring name = startLogName();
    const long maxSize = qEnvironmentVariableIsSet(kMaxSizeVariable) ? qEnvironmentVariableIntValue(kMaxSizeVariable)
                                                                     : quorvel::kLogMaxFileSize;
    const bool started = InitLog(name, maxSize, true, 1, quorvel::kLogPattern, 0);
    std::printf("%s\n%s\n", QString::fromStdWString(name).toUtf8().constData(),
        QString::fromStdWString(logFilePath()).toUtf8().constData());
    std::fflush(stdout);
    if (!started || TRACE(3, L"%s", kStartLine) != 0)
        return 1;
    return runSteps(qEnvironmentVariable(kStepsVariable)) ? 0 : 1;
}

// The names a start may choose from now to two minutes on, by the clock.
QStringList namesFromNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    QStringList names;
    for (int second = 0; second <= 120; ++second)
        names << "QuorvelClient" + now.addSecs(second).toString("yyyy-MM-dd-HH-mm-ss") + ".log";
    return names;
}

// What a start like the client's did.
struct StartResult
{
    QByteArray errors;
    QString name; // the log file's name in its folder
    QString logFile; // the file it logged to, "" for none
};

// Runs a copy of this test that starts as the client does with XDG_DATA_HOME at dataHome and the variables, under
// the wrapper program and its arguments when one is given (the copy's path follows them). Fails the test when the
// start does not end with status 0 and say its name.
bool runStart(const QString &dataHome, const QMap<QString, QString> &variables, StartResult *result,
    const QStringList &wrapper = QStringList())
{
    QProcess start;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kStartVariable, "1");
    environment.insert("XDG_DATA_HOME", dataHome);
    for (auto i = variables.begin(); i != variables.end(); ++i)
        environment.insert(i.key(), i.value());
    start.setProcessEnvironment(environment);
    if (wrapper.isEmpty())
        start.start(QCoreApplication::applicationFilePath(), QStringList());
    else
        start.start(wrapper.first(), wrapper.mid(1) << QCoreApplication::applicationFilePath());
    [&] { QVERIFY(start.waitForStarted()); }();
    const bool ended = start.waitForFinished(120000);
    if (!ended) {
        start.kill();
        start.waitForFinished();
    }
    result->errors = start.readAllStandardError();
    const QStringList said = QString::fromUtf8(start.readAllStandardOutput()).split('\n');
    [&] {
        QVERIFY2(ended, "the start never ended");
        QCOMPARE(start.exitStatus(), QProcess::NormalExit);
        QVERIFY2(start.exitCode() == 0, result->errors.constData());
        QCOMPARE(said.size(), 3);
        QVERIFY2(said[0].startsWith("Log/"), qPrintable(said[0]));
    }();
    if (QTest::currentTestFailed())
        return false;
    result->name = said[0].mid(QStringLiteral("Log/").size());
    result->logFile = said[1];
    return true;
}

// The numbers of the numbered lines in a log text; a problem when a line is not whole (not one line of the layout
// with one numbered message), when the text ends inside a line or when the numbers do not rise.
QList<int> lineNumbers(const QByteArray &text, QString *problem)
{
    static const QRegularExpression layout(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[%C:\\d+:\\d+\\] INFO (.*) $"));
    QList<int> numbers;
    QList<QByteArray> lines = text.split('\n');
    if (!lines.takeLast().isEmpty())
        *problem = QStringLiteral("the text ends inside a line");
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch whole = layout.match(QString::fromUtf8(line));
        const QString message = whole.captured(1);
        if (message == QLatin1String(kStartLine))
            continue;
        const QRegularExpressionMatch numbered = kLineMessage.match(message);
        if (!whole.hasMatch() || !numbered.hasMatch()) {
            *problem = QStringLiteral("not a whole line: ") + QString::fromUtf8(line.left(200));
            break;
        }
        const int number = numbered.captured(1).toInt();
        if (!numbers.isEmpty() && number <= numbers.last()) {
            *problem = QStringLiteral("line %1 after line %2").arg(number).arg(numbers.last());
            break;
        }
        numbers << number;
    }
    return numbers;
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
    void rolloverNeverEmptiesTheFile_data();
    void rolloverNeverEmptiesTheFile();
    void logFollowsItsName_data();
    void logFollowsItsName();
    void fullDiskKeepsLinesWhole_data();
    void fullDiskKeepsLinesWhole();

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
    QTest::addColumn<QString>("takenBy"); // what the start says stands there; "" when it logs into the file there
    QTest::newRow("symbolic link to a file elsewhere") << "symlink"
                                                       << "a symbolic link";
    QTest::newRow("symbolic link to nothing") << "dangling"
                                              << "a symbolic link";
    QTest::newRow("hard link to a file elsewhere") << "hardlink"
                                                   << "a file with a second name, a hard link";
    QTest::newRow("named pipe") << "fifo"
                                << "a named pipe";
    QTest::newRow("folder") << "folder"
                            << "a folder";
    // An earlier start of the same second: its file of the user's own is logged on, and made owner-only.
    QTest::newRow("file of an earlier start") << "earlier"
                                              << "";
}

// A start with loglevel above 0 where the names it may take are taken: a link, a pipe or a folder is never
// written into, has its mode changed or holds the start up; the run logs nothing and says so, and goes on.
void TestLog::takenNamesAreNeverWritten()
{
    QFETCH(QString, planted);
    QFETCH(QString, takenBy);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
    QVERIFY(QDir().mkpath(folder));
    const QString elsewhere = data.filePath("elsewhere.txt");
    const QByteArray kept = "someone else's text\n";
    QVERIFY(testfiles::write(elsewhere, kept));
    QVERIFY(
        QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    // The name follows the clock: every name the start may choose is taken, and the start tells which one it chose.
    const QStringList names = namesFromNow();
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(folder + "/" + name);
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

    StartResult start;
    QVERIFY(runStart(data.path(), {}, &start));
    QVERIFY2(names.contains(start.name), qPrintable(start.name));
    const QString path = folder + "/" + start.name;

    QCOMPARE(testfiles::read(elsewhere), kept);
    QCOMPARE(fileMode(elsewhere), 0644);
    QVERIFY(!QFile::exists(data.filePath("nothing")));
    if (takenBy.isEmpty()) {
        QCOMPARE(start.logFile, path);
        QCOMPARE(fileMode(path), 0600);
        const QByteArray text = testfiles::read(path);
        QVERIFY(text.startsWith(kept));
        QVERIFY2(text.endsWith(QByteArray(" INFO ") + kStartLine + " \n"), text.constData());
        QVERIFY2(start.errors.isEmpty(), start.errors.constData());
        return;
    }
    QCOMPARE(start.logFile, QString());
    const QByteArray said = "The log file " + QFile::encodeName(path)
        + " is taken by something other than a file of this user's own (" + takenBy.toUtf8()
        + "); nothing more is logged in this run\n";
    QVERIFY2(start.errors == said, start.errors.constData());
    if (planted == "fifo")
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile() && !QFileInfo(path).isDir());
    if (planted == "folder")
        QVERIFY(QDir(path).isEmpty());
}

void TestLog::rolloverNeverEmptiesTheFile_data()
{
    QTest::addColumn<QString>("backup"); // what stands at the backup's name of each name the start may choose
    QTest::addColumn<QString>("steps"); // what the start logs after its first line, as kStepsVariable has it
    QTest::addColumn<int>("first"); // the first numbered line the files hold; the last is the last logged
    QTest::addColumn<bool>("rolled"); // the backup is a file of the lines before those of the log file
    QTest::addColumn<QString>("said"); // the error output, once; <log> stands for the log file
    const QString steps = QStringLiteral("150*1000");
    QTest::newRow("non-empty folder at the backup's name")
        << "full folder" << steps << 1 << false
        << "The log file <log> cannot be moved to <log>.1 (Is a directory); the log file <log> goes on past its "
           "maximum size";
    QTest::newRow("empty folder at the backup's name") << "empty folder" << steps << 1 << true << "";
    QTest::newRow("nothing in the way") << "" << steps << 1 << true << "";
    // Together past the maximum, each part below it: the emptied file holds less than the maximum and stays.
    QTest::newRow("file emptied by its user") << ""
                                              << "60*1000 empty 60*1000" << 61 << false << "";
}

// A start whose log file crosses its maximum: it rolls when the file itself is past it, and a file that cannot be
// moved aside keeps every line it took and goes on taking them, which is said once.
void TestLog::rolloverNeverEmptiesTheFile()
{
    QFETCH(QString, backup);
    QFETCH(QString, steps);
    QFETCH(int, first);
    QFETCH(bool, rolled);
    QFETCH(QString, said);
    const int maxSize = 100000;

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
    QVERIFY(QDir().mkpath(folder));
    for (const QString &name : namesFromNow()) {
        const QString blocker = folder + "/" + name + ".1";
        if (!backup.isEmpty())
            QVERIFY(QDir().mkdir(blocker));
        if (backup == "full folder")
            QVERIFY(testfiles::write(blocker + "/kept", "kept\n"));
    }

    StartResult start;
    QVERIFY(
        runStart(data.path(), { { kMaxSizeVariable, QString::number(maxSize) }, { kStepsVariable, steps } }, &start));
    const QString path = folder + "/" + start.name;
    QCOMPARE(start.logFile, path);

    const QByteArray text = testfiles::read(path);
    QByteArray backupText;
    QCOMPARE(QFileInfo(path + ".1").isFile(), rolled);
    if (rolled) {
        backupText = testfiles::read(path + ".1");
        QCOMPARE(fileMode(path + ".1"), 0600);
        QVERIFY(!text.isEmpty());
        QVERIFY2(text.size() < maxSize, qPrintable(QString::number(text.size())));
    }
    if (backup == "full folder")
        QCOMPARE(testfiles::read(path + ".1/kept"), QByteArray("kept\n"));
    QString problem;
    const QList<int> numbers = lineNumbers(backupText + text, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(numbers.size(), numbers.isEmpty() ? 0 : numbers.last() - first + 1);
    QCOMPARE(numbers.value(0), first);
    QCOMPARE(numbers.last(), steps == QLatin1String("150*1000") ? 150 : 120);
    if (said.isEmpty())
        QVERIFY2(start.errors.isEmpty(), start.errors.constData());
    else
        QVERIFY2(start.errors == said.replace("<log>", path).toUtf8() + "\n", start.errors.constData());
}

void TestLog::logFollowsItsName_data()
{
    QTest::addColumn<QString>("steps"); // as kStepsVariable has it; <data> stands for XDG_DATA_HOME
    QTest::addColumn<QString>("left"); // the file that left the name, as it was in the end, under <data>
    QTest::addColumn<QString>("replacement"); // what was put at the name: "", "file" or "link"
    QTest::addColumn<QString>("said"); // the error output, once; <log> stands for the log file
    QTest::newRow("log removed") << "50*1000 hold:<log> remove:<log> 150*1000" << kHeldName << ""
                                 << "";
    QTest::newRow("log moved away") << "50*1000 move:<log>:<data>/moved 150*1000"
                                    << "moved"
                                    << ""
                                    << "";
    QTest::newRow("log replaced by another file")
        << "50*1000 hold:<log> move:<data>/other:<log> 150*1000" << kHeldName << "file"
        << "";
    QTest::newRow("log replaced by a symbolic link")
        << "50*1000 hold:<log> move:<data>/other:<log> 150*1000" << kHeldName << "link"
        << "The log file <log> is taken by something other than a file of this user's own (a symbolic link); nothing "
           "more is logged in this run";
}

// A log file removed, moved away or replaced while the run writes it: the file that left takes lines until it is
// past its maximum and no more, and the log goes on at the name from the next line, in the file the start's own
// open takes there, and rolls on as before.
void TestLog::logFollowsItsName()
{
    QFETCH(QString, steps);
    QFETCH(QString, left);
    QFETCH(QString, replacement);
    QFETCH(QString, said);
    const int maxSize = 100000;
    const int logged = 200;

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
    QVERIFY(QDir().mkpath(folder));
    const QByteArray otherText = "another file's own text\n";
    const QString elsewhere = data.filePath("elsewhere");
    if (replacement == "file") {
        QVERIFY(testfiles::write(data.filePath("other"), otherText));
        QVERIFY(QFile::setPermissions(data.filePath("other"), QFile::ReadOwner | QFile::WriteOwner));
    } else if (replacement == "link") {
        QVERIFY(testfiles::write(elsewhere, otherText));
        QVERIFY(QFile::link(elsewhere, data.filePath("other")));
    }

    StartResult start;
    QVERIFY(runStart(data.path(),
        { { kMaxSizeVariable, QString::number(maxSize) },
            { kStepsVariable, QString(steps).replace("<data>", data.path()) } },
        &start));
    const QString path = folder + "/" + start.name;
    QCOMPARE(start.logFile, path);
    if (said.isEmpty())
        QVERIFY2(start.errors.isEmpty(), start.errors.constData());
    else
        QVERIFY2(start.errors == said.replace("<log>", path).toUtf8() + "\n", start.errors.constData());

    // The file that left holds the first lines, each whole, and took none past the one that crossed its maximum.
    const QByteArray leftText = testfiles::read(data.filePath(left));
    QString problem;
    const QList<int> leftNumbers = lineNumbers(leftText, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(leftNumbers.size() > 50);
    QCOMPARE(leftNumbers.first(), 1);
    QCOMPARE(leftNumbers.last(), leftNumbers.size());
    QVERIFY2(leftText.size() > maxSize, qPrintable(QString::number(leftText.size())));
    QVERIFY2(leftText.left(leftText.lastIndexOf('\n', -2) + 1).size() <= maxSize,
        qPrintable(QString::number(leftText.size())));

    if (replacement == "link") {
        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(testfiles::read(elsewhere), otherText);
        QVERIFY(!QFile::exists(path + ".1"));
        return;
    }
    // The next line is the first at the name, and the file there rolled on as the first did.
    const QByteArray backupText = testfiles::read(path + ".1");
    const QByteArray text = testfiles::read(path);
    QCOMPARE(fileMode(path), 0600);
    QCOMPARE(fileMode(path + ".1"), 0600);
    QVERIFY2(text.size() > 0 && text.size() <= maxSize, qPrintable(QString::number(text.size())));
    QByteArray atName = backupText + text;
    if (replacement == "file") {
        QVERIFY2(atName.startsWith(otherText), atName.left(200).constData());
        atName.remove(0, otherText.size());
    }
    const QList<int> numbers = lineNumbers(atName, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(numbers.value(0), leftNumbers.last() + 1);
    QCOMPARE(numbers.last(), logged);
    QCOMPARE(numbers.size(), logged - leftNumbers.last());
}

void TestLog::fullDiskKeepsLinesWhole_data()
{
    QTest::addColumn<QString>("mountOptions"); // of the small file system at the log folder
    QTest::addColumn<int>("fillerSize"); // a file beside the log takes this many bytes, and an inode
    QTest::addColumn<QString>("steps"); // as kStepsVariable has it; <folder> stands for the log folder
    QTest::addColumn<int>("logged"); // numbered lines logged
    QTest::addColumn<int>("keptAfterLoss"); // the last lines logged, all kept after lines were lost
    QTest::addColumn<QString>("said"); // the error output, once; <log> stands for the log file
    // The disk fills in the middle of a long line; space freed later takes the short lines that follow.
    QTest::newRow("blocks run out") << "size=64k" << 16384
                                    << "80*2000 remove:<folder>/" + QString(smallfs::kFiller) + " 5*100" << 85 << 5
                                    << "The log file <log> took no more (No space left on device): a line was left "
                                       "out, and so is every further line that does not fit whole";
    QTest::newRow("no inode for a rollover's new file")
        << "size=1m,nr_inodes=3" << 0 << "150*1000" << 150 << 0
        << "The log file <log> cannot be opened (No space left on device); nothing more is logged in this run";
}

// A log on a small file system of its own that fills: every line in the files is whole, the lines kept are the
// first ones and those that fit again, and what was lost is said once, with the system's reason.
void TestLog::fullDiskKeepsLinesWhole()
{
    QFETCH(QString, mountOptions);
    QFETCH(int, fillerSize);
    QFETCH(QString, steps);
    QFETCH(int, logged);
    QFETCH(int, keptAfterLoss);
    QFETCH(QString, said);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
    const QString copied = data.filePath("copied");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(copied));
    QString refused;
    const QStringList wrapper = smallfs::wrapper(mountOptions, folder, fillerSize, copied, &refused);
    if (wrapper.isEmpty())
        QSKIP(qPrintable("no small file system can be mounted here in a private mount namespace: " + refused));

    StartResult start;
    QVERIFY(runStart(data.path(),
        { { kMaxSizeVariable, "100000" }, { kStepsVariable, QString(steps).replace("<folder>", folder) } }, &start,
        wrapper));
    const QString path = folder + "/" + start.name;
    QCOMPARE(start.logFile, path);

    const QString copy = copied + "/" + start.name;
    QString problem;
    const QList<int> numbers = lineNumbers(testfiles::read(copy + ".1") + testfiles::read(copy), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // 1 to the line before the first lost, then the last lines logged (or none).
    int whole = 0;
    while (whole < numbers.size() && numbers[whole] == whole + 1)
        ++whole;
    QVERIFY2(whole > 0 && whole < logged - keptAfterLoss, qPrintable(QString::number(whole)));
    QCOMPARE(numbers.size() - whole, keptAfterLoss);
    for (int i = whole; i < numbers.size(); ++i)
        QCOMPARE(numbers[i], logged - (numbers.size() - i) + 1);
    QVERIFY2(start.errors == said.replace("<log>", path).toUtf8() + "\n", start.errors.constData());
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
