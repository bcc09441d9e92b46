// The version note of our executables, and files that carry none.
#include "../update/testsupport.h"

#include "platform/fileversion.h"

#include <QtTest>

using namespace testsupport;

class TestFileVersion : public QObject
{
    Q_OBJECT
private slots:
    void noted_data();
    void noted();
    void unreadable_data();
    void unreadable();

private:
    QTemporaryDir m_dir;
};

void TestFileVersion::noted_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("version");
    QTest::newRow("updater") << "/bin/update"
                             << "2.0.2016.12262";
    QTest::newRow("client") << "/bin/QuorvelClient"
                            << "2.0.2017.3063";
}

void TestFileVersion::noted()
{
    QFETCH(QString, file);
    QFETCH(QString, version);
    // The row's path is appended to binaryDir(). A row whose executable is absent is skipped
    // rather than failed.
    const QString path = binaryDir() + file;
    if (!QFile::exists(path))
        QSKIP("executable not built in this tree");
    platform::FileVersion v;
    QVERIFY(platform::readFileVersion(path.toStdWString(), v));
    // The four fields are joined with dots and compared as text. For the client row, major 2,
    // minor 0, build 2017 and revision 3063 must give exactly "2.0.2017.3063".
    QCOMPARE(QStringLiteral("%1.%2.%3.%4").arg(v.major).arg(v.minor).arg(v.build).arg(v.revision), version);
}

void TestFileVersion::unreadable_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QByteArray() << "";
    QTest::newRow("empty file") << QByteArray("") << "empty";
    QTest::newRow("text file") << QByteArray("#!/bin/sh\nexit 0\n") << "script";
    // The literal is split so that the escape \x7f cannot swallow the hex letter E after it. The
    // explicit length of 7 keeps every byte.
    QTest::newRow("ELF magic only") << QByteArray("\x7f"
                                                  "ELF\x02\x01\x01",
        7) << "stub";
    // Absolute paths such as this one are read where they are, and nothing is written to them.
    QTest::newRow("ELF without our note") << QByteArray() << "/bin/true";
    QTest::newRow("folder") << QByteArray() << "/";
}

void TestFileVersion::unreadable()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, path);
    // An empty path maps to a name in m_dir that is never written, which gives the missing-file
    // row. Other relative names are written there first.
    QString target = path.startsWith('/') ? path : m_dir.filePath(path.isEmpty() ? "nothing" : path);
    if (!path.isEmpty() && !path.startsWith('/'))
        QVERIFY(writeFile(target, content));
    platform::FileVersion v;
    // A preset major of 9 shows that a failed read leaves the output as it was.
    v.major = 9;
    QVERIFY(!platform::readFileVersion(target.toStdWString(), v));
    QCOMPARE(int(v.major), 9);
}

QTEST_GUILESS_MAIN(TestFileVersion)
#include "test_fileversion.moc"
