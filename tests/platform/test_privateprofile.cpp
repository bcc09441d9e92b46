#include "platform/privateprofile.h"

#include "testfiles.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

#include <sys/stat.h>

using namespace platform;

class TestPrivateProfile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void readIntegers_data();
    void readIntegers();
    void cutsValuesToTheBuffer();
    void writeCreatesFileAndFolderlessPathFails();
    void lineBreaksInValuesCannotAddKeys();
    void binaryFileKeepsItsBytes();
    void refusesToOverwriteWhatItCannotRead();
    void replacesWholeFileAndKeepsMode();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestPrivateProfile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("quorvel.ini"));
}

void TestPrivateProfile::reads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // "<missing>" when the default comes back

    const QByteArray basic = "[setting]\ntray=0\nLanguage = en \n";
    QTest::newRow("plain") << basic << "setting"
                           << "tray"
                           << "0";
    QTest::newRow("blanks around key and value") << basic << "setting"
                                                 << "language"
                                                 << "en";
    QTest::newRow("section letter case") << basic << "SETTING"
                                         << "TRAY"
                                         << "0";
    QTest::newRow("missing key") << basic << "setting"
                                 << "sound"
                                 << "<missing>";
    QTest::newRow("missing section") << basic << "data_one"
                                     << "tray"
                                     << "<missing>";
    QTest::newRow("first section wins") << QByteArray("[s]\na=1\n[S]\na=2\nb=3\n") << "s"
                                        << "b"
                                        << "<missing>";
    QTest::newRow("first key wins") << QByteArray("[s]\na=1\nA=2\n") << "s"
                                    << "a"
                                    << "1";
    QTest::newRow("double quotes removed") << QByteArray("[s]\na=\" x \"\n") << "s"
                                           << "a"
                                           << " x ";
    QTest::newRow("single quotes removed") << QByteArray("[s]\na='x'\n") << "s"
                                           << "a"
                                           << "x";
    QTest::newRow("unmatched quote kept") << QByteArray("[s]\na=\"x\n") << "s"
                                          << "a"
                                          << "\"x";
    QTest::newRow("value with equals") << QByteArray("[s]\na=b=c\n") << "s"
                                       << "a"
                                       << "b=c";
    QTest::newRow("crlf lines") << QByteArray("[s]\r\na=1\r\n") << "s"
                                << "a"
                                << "1";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[s]\na=1\n") << "s"
                                     << "a"
                                     << "1";
    QTest::newRow("comment is no key") << QByteArray("[s]\n;a=1\n") << "s"
                                       << ";a"
                                       << "<missing>";
    QTest::newRow("key before any section") << QByteArray("a=1\n[s]\n") << "s"
                                            << "a"
                                            << "<missing>";
    QTest::newRow("line without equals") << QByteArray("[s]\na\n") << "s"
                                         << "a"
                                         << "<missing>";
    QTest::newRow("section without bracket") << QByteArray("[s\na=1\n") << "s"
                                             << "a"
                                             << "1";
    QTest::newRow("utf8 value") << QByteArray("[s]\na=中文\n") << "s"
                                << "a" << QString::fromUtf8("中文");
    QTest::newRow("last line without end") << QByteArray("[s]\na=1") << "s"
                                           << "a"
                                           << "1";
    QTest::newRow("empty file") << QByteArray() << "s"
                                << "a"
                                << "<missing>";
}

void TestPrivateProfile::reads()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QVERIFY(testfiles::write(m_path, file));
    const std::wstring value
        = readProfileString(m_path.toStdWString(), section.toStdWString(), key.toStdWString(), L"<missing>", 512);
    QCOMPARE(QString::fromStdWString(value), expected);
}

void TestPrivateProfile::writes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("replace in place keeps key spelling")
        << QByteArray("; options\n[Setting]\nTray = 1\nsound=0\n") << "setting"
        << "tray"
        << "0" << QByteArray("; options\n[Setting]\nTray =0\nsound=0\n");
    QTest::newRow("append key behind last key, before blank lines") << QByteArray("[a]\nx=1\n\n[b]\ny=2\n") << "a"
                                                                    << "z"
                                                                    << "3" << QByteArray("[a]\nx=1\nz=3\n\n[b]\ny=2\n");
    QTest::newRow("append section at end") << QByteArray("[a]\nx=1\n") << "b"
                                           << "y"
                                           << "2" << QByteArray("[a]\nx=1\n[b]\ny=2\n");
    QTest::newRow("last line without end gets one") << QByteArray("[a]\nx=1") << "a"
                                                    << "y"
                                                    << "2" << QByteArray("[a]\nx=1\ny=2\n");
    QTest::newRow("lone carriage return at the end") << QByteArray("[a]\nx=1\r") << "b"
                                                     << "y"
                                                     << "2" << QByteArray("[a]\nx=1\r\n[b]\ny=2\n");
    QTest::newRow("crlf file stays crlf") << QByteArray("[a]\r\nx=1\r\n") << "a"
                                          << "y"
                                          << "2" << QByteArray("[a]\r\nx=1\r\ny=2\r\n");
    QTest::newRow("duplicate key: first replaced") << QByteArray("[a]\nx=1\nx=2\n") << "a"
                                                   << "X"
                                                   << "9" << QByteArray("[a]\nx=9\nx=2\n");
    QTest::newRow("empty file") << QByteArray() << "a"
                                << "x"
                                << "1" << QByteArray("[a]\nx=1\n");
    QTest::newRow("empty value") << QByteArray("[a]\nx=1\n") << "a"
                                 << "x"
                                 << "" << QByteArray("[a]\nx=\n");
}

void TestPrivateProfile::writes()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    QVERIFY(testfiles::write(m_path, before));
    QVERIFY(
        writeProfileString(m_path.toStdWString(), section.toStdWString(), key.toStdWString(), value.toStdWString()));
    QCOMPARE(testfiles::read(m_path), after);
}

void TestPrivateProfile::readIntegers_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "7" << 7;
    QTest::newRow("negative") << "-12" << -12;
    QTest::newRow("plus") << "+5" << 5;
    QTest::newRow("trailing text") << "3abc" << 3;
    QTest::newRow("no digits") << "abc" << 0;
    QTest::newRow("empty gives default") << "" << 42;
    QTest::newRow("hex is not read") << "0x10" << 0;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    QTest::newRow("wraps like a 32-bit reader") << "4294967297" << 1;
}

void TestPrivateProfile::readIntegers()
{
    QFETCH(QString, value);
    QFETCH(int, expected);
    QVERIFY(testfiles::write(m_path, "[s]\nk=" + value.toUtf8() + "\n"));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"k", 42), expected);
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"missing", 42), 42);
}

void TestPrivateProfile::cutsValuesToTheBuffer()
{
    const QByteArray long600(600, 'a');
    QVERIFY(testfiles::write(m_path, "[s]\nk=" + long600 + "\n"));
    QCOMPARE(readProfileString(m_path.toStdWString(), L"s", L"k", L"", 512).size(), std::size_t(511));
    QCOMPARE(readProfileString(m_path.toStdWString(), L"s", L"missing", std::wstring(600, L'd'), 512).size(),
        std::size_t(511));
}

void TestPrivateProfile::writeCreatesFileAndFolderlessPathFails()
{
    QVERIFY(!QFile::exists(m_path));
    QVERIFY(writeProfileString(m_path.toStdWString(), L"setting", L"tray", L"1"));
    QCOMPARE(testfiles::read(m_path), QByteArray("[setting]\ntray=1\n"));
    struct stat st
    {
    };
    QCOMPARE(stat(QFile::encodeName(m_path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600)); // it may come to hold saved logins
    QVERIFY(!writeProfileString(m_dir->filePath("no/such/folder/x.ini").toStdWString(), L"s", L"k", L"v"));
}

void TestPrivateProfile::lineBreaksInValuesCannotAddKeys()
{
    // A language code from a page reaches the file: it must not be able to plant keys or sections of its own.
    QVERIFY(writeProfileString(m_path.toStdWString(), L"setting", L"Language", L"en\n[data_one]\r\nlen=5"));
    QCOMPARE(testfiles::read(m_path), QByteArray("[setting]\nLanguage=en\\n[data_one]\\r\\nlen=5\n"));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"data_one", L"len", -1), -1);
}

void TestPrivateProfile::binaryFileKeepsItsBytes()
{
    QByteArray junk;
    for (int i = 0; i < 4096; ++i)
        junk.append(char((i * 37 + 11) & 0xFF));
    const QByteArray before = junk + "\n[s]\nk=1\n" + junk;
    QVERIFY(testfiles::write(m_path, before));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"k", 0), 1);
    QVERIFY(writeProfileString(m_path.toStdWString(), L"s", L"k", L"2"));
    QByteArray expected = before;
    expected.replace("\n[s]\nk=1\n", "\n[s]\nk=2\n");
    QCOMPARE(testfiles::read(m_path), expected);
}

void TestPrivateProfile::refusesToOverwriteWhatItCannotRead()
{
    // A folder where the file should be, and a file too large to be an options file: neither is replaced.
    QDir(m_dir->path()).mkdir("quorvel.ini");
    QVERIFY(!writeProfileString(m_path.toStdWString(), L"s", L"k", L"v"));
    QVERIFY(QFileInfo(m_path).isDir());

    const QString big = m_dir->filePath("big.ini");
    {
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[s]\nk=1\n");
        QVERIFY(file.resize(kMaxProfileFileBytes + 1));
    }
    QCOMPARE(readProfileInt(big.toStdWString(), L"s", L"k", 5), 5);
    QVERIFY(!writeProfileString(big.toStdWString(), L"s", L"k", L"2"));
    QCOMPARE(QFileInfo(big).size(), kMaxProfileFileBytes + 1);
}

void TestPrivateProfile::replacesWholeFileAndKeepsMode()
{
    QVERIFY(testfiles::write(m_path, "[s]\nk=1\n"));
    QVERIFY(chmod(QFile::encodeName(m_path).constData(), 0640) == 0);
    struct stat before
    {
    };
    stat(QFile::encodeName(m_path).constData(), &before);
    QVERIFY(writeProfileString(m_path.toStdWString(), L"s", L"k", L"2"));
    struct stat after
    {
    };
    stat(QFile::encodeName(m_path).constData(), &after);
    // A new inode means the old file was never written in place, so a crash cannot leave it torn.
    QVERIFY(before.st_ino != after.st_ino);
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList { "quorvel.ini" });

    // A symbolic link stays a link; the file it names gets the new contents.
    const QString real = m_dir->filePath("real.ini");
    QVERIFY(testfiles::write(real, "[s]\nk=1\n"));
    const QString link = m_dir->filePath("link.ini");
    QVERIFY(QFile::link(real, link));
    QVERIFY(writeProfileString(link.toStdWString(), L"s", L"k", L"3"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(testfiles::read(real), QByteArray("[s]\nk=3\n"));
}

QTEST_GUILESS_MAIN(TestPrivateProfile)
#include "test_privateprofile.moc"
