/*
 * Tests the path helpers and program launchers from programpaths.h on a POSIX system, using Qt
 * Test. initTestCase points XDG_CACHE_HOME at a temporary folder before any test asks for the temp
 * or updater-copy paths, and it records where the updater beside the test binary would be. cleanup
 * runs after every test and removes that updater, the marker file and the cache, so each test
 * starts empty. The launcher tests start small shell scripts made by writeScript, and each script
 * appends its tag to one marker file, so the file's contents show which program actually ran.
 */
#include "programpaths.h"

#include "testfiles.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

#include <sys/utsname.h>

namespace {

// A stand-in program that leaves a marker file, so that a test can see it was started.
void writeScript(const QString &path, const QString &marker, const QByteArray &tag)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script appends the tag with >>, so two starts would leave two lines, and the marker path
    // is single-quoted for the shell.
    file.write("#!/bin/sh\necho " + tag + " >> '" + QFile::encodeName(marker) + "'\n");
    file.close();
    // Only the owner gets the execute bit, which is enough for the test process to start the
    // script; a failed QVERIFY here only returns from this helper.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

} // namespace

class TestProgramPaths : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void parentDirectory_data();
    void parentDirectory();
    void moduleAndTempDirectory();
    void createDirectoryTree();
    void osVersion();
    void updaterWithoutAnyCopyStartsNothing();
    void updaterIsCopiedAndStarted();
    void earlierCopyStartsWhenSourceIsMissing();
    void runProgram();

private:
    QTemporaryDir m_home;
    QString m_marker;
    // This is the updater path beside the test binary, which launchUpdater is expected to copy
    // from; tests create it and cleanup deletes it.
    QString m_besideUpdater;
};

void TestProgramPaths::initTestCase()
{
    // A private cache folder of our own, so the updater copy never lands in the user's real one.
    QVERIFY(m_home.isValid());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath("cache")));
    m_marker = m_home.filePath("started.txt");
    // The check below stops the run if a file already sits here, since cleanup would otherwise
    // delete it.
    m_besideUpdater = QString::fromStdWString(moduleDirectory()) + "/update";
    QVERIFY2(!QFile::exists(m_besideUpdater), "an update program is already beside the test");
}

void TestProgramPaths::cleanup()
{
    QFile::remove(m_besideUpdater);
    QFile::remove(m_marker);
    QDir(m_home.filePath("cache")).removeRecursively();
}

void TestProgramPaths::parentDirectory_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::newRow("file") << "/A/B/x"
                          << "/A/B";
    // A trailing slash is ignored, so "/A/B/" gives the same parent as "/A/B".
    QTest::newRow("folder with slash") << "/A/B/"
                                       << "/A";
    QTest::newRow("folder") << "/A/B"
                            << "/A";
    QTest::newRow("below root") << "/A"
                                << "/";
    // The root and a bare name have no parent, so both give an empty string rather than "/" or
    // ".".
    QTest::newRow("root") << "/"
                          << "";
    QTest::newRow("no folder") << "x"
                               << "";
    QTest::newRow("relative") << "a/b"
                              << "a";
    QTest::newRow("empty") << ""
                           << "";
}

void TestProgramPaths::parentDirectory()
{
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QCOMPARE(QString::fromStdWString(::parentDirectory(path.toStdWString())), parent);
}

void TestProgramPaths::moduleAndTempDirectory()
{
    QCOMPARE(QString::fromStdWString(moduleDirectory()), QCoreApplication::applicationDirPath());
    const QString temp = QString::fromStdWString(tempDirectory());
    // The temp path keeps its trailing slash, so the copy path is formed by appending directly, as
    // in cache/tmp/vasko_kit/update.
    QCOMPARE(temp, m_home.filePath("cache") + "/tmp/");
    QCOMPARE(QString::fromStdWString(updaterCopyPath()), temp + "vasko_kit/update");
}

void TestProgramPaths::createDirectoryTree()
{
    const QString deep = m_home.filePath("tree/one/two");
    QVERIFY(::createDirectoryTree(deep.toStdWString()));
    QVERIFY(QFileInfo(deep).isDir());
    QVERIFY(::createDirectoryTree(deep.toStdWString())); // existing: no change, still true
    QFile file(m_home.filePath("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A regular file in the middle of the path makes creation fail.
    QVERIFY(!::createDirectoryTree(m_home.filePath("plain/below").toStdWString()));
}

void TestProgramPaths::osVersion()
{
    utsname name {};
    QCOMPARE(uname(&name), 0);
    const QStringList parts = QString::fromLatin1(name.release).split('.');
    // The 9s show whether getOsVersion really overwrote each field; for a release such as
    // "5.15.0-91-generic" the split gives major 5 and minor 15.
    OsVersion version { 9, 9, 9, 9 };
    getOsVersion(&version);
    QCOMPARE(version.major, parts.value(0).toInt());
    QCOMPARE(version.minor, parts.value(1).toInt());
    QCOMPARE(version.servicePackMajor, 0);
    QCOMPARE(version.servicePackMinor, 0);
    QCOMPARE(QString::fromStdString(osVersionText({ 6, 1, 1, 0 })), QStringLiteral("6.1.1.0"));
    getOsVersion(nullptr); // no crash
}

void TestProgramPaths::updaterWithoutAnyCopyStartsNothing()
{
    QVERIFY(launchUpdater());
    // A fixed wait is used because the test checks that nothing appears, which a polling macro
    // cannot confirm.
    QTest::qWait(300);
    QVERIFY(!QFile::exists(m_marker));
    QVERIFY(!QFile::exists(QString::fromStdWString(updaterCopyPath())));
}

void TestProgramPaths::updaterIsCopiedAndStarted()
{
    // An earlier copy is overwritten by the one beside the client.
    const QString copy = QString::fromStdWString(updaterCopyPath());
    QVERIFY(::createDirectoryTree(::parentDirectory(copy.toStdWString())));
    writeScript(copy, m_marker, "old");
    writeScript(m_besideUpdater, m_marker, "new");
    QVERIFY(launchUpdater());
    // The updater is not waited for, so the marker is polled; "new" shows the old copy was
    // replaced before it started.
    QTRY_COMPARE(testfiles::read(m_marker), QByteArray("new\n"));
    QCOMPARE(testfiles::read(copy), testfiles::read(m_besideUpdater));
    QVERIFY(QFileInfo(copy).isExecutable());
}

void TestProgramPaths::earlierCopyStartsWhenSourceIsMissing()
{
    const QString copy = QString::fromStdWString(updaterCopyPath());
    QVERIFY(::createDirectoryTree(::parentDirectory(copy.toStdWString())));
    writeScript(copy, m_marker, "earlier");
    QVERIFY(launchUpdater());
    QTRY_COMPARE(testfiles::read(m_marker), QByteArray("earlier\n"));
}

void TestProgramPaths::runProgram()
{
    // A path that does not exist is reported as not started.
    QVERIFY(!::runProgram(m_home.filePath("missing").toStdWString(), L"", false, true));
    QVERIFY(!startScreenshotTool());
    QVERIFY(!startDevTools());

    const QString tool = m_home.filePath("tool");
    writeScript(tool, m_marker, "ran");
    QVERIFY(::runProgram(tool.toStdWString(), L"", true, false));
    QCOMPARE(testfiles::read(m_marker), QByteArray("ran\n")); // waited for: done when the call returns

    // A file that exists but cannot be started still counts as started, and nothing happens.
    QFile plain(m_home.filePath("notaprogram"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("just text");
    plain.close();
    // Only existence is checked here, so an unrunnable file still returns true.
    QVERIFY(::runProgram(plain.fileName().toStdWString(), L"", false, true));
}

QTEST_GUILESS_MAIN(TestProgramPaths)
#include "test_programpaths.moc"
