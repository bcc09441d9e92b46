// Who may read the two settings stores that the real programs write: the client's download history at its end and the
// updater's Client.conf at its daily gate, started by the client as at every start, in a HOME of the test's own.
#include "demoserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permission bits of a path, -1 when nothing is there.
int modeOf(const QString &path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool writeFile(const QString &path, const QByteArray &data, int mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush()
        && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// The process running the executable at the path (the updater's copy, which the client started): 0 for none.
pid_t processOf(const QString &executable)
{
    const QByteArray wanted = QFile::encodeName(executable);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        char target[4096];
        const ssize_t size
            = ::readlink(QFile::encodeName("/proc/" + entry + "/exe").constData(), target, sizeof target);
        if (size > 0 && QByteArray(target, int(size)) == wanted)
            return pid;
    }
    return 0;
}

} // namespace

class TestStoreModes : public QObject
{
    Q_OBJECT

private slots:
    void storesOwnerOnly_data()
    {
        QTest::addColumn<QString>("configHome"); // under the HOME; missing unless ".config"
        QTest::addColumn<int>("folderBefore"); // the mode of Quorvel/ made by the user; 0 for none
        QTest::addColumn<int>("storesBefore"); // the mode of both stores written by the user; 0 for none
        QTest::addColumn<int>("folderAfter");

        QTest::newRow("no folder") << ".config" << 0 << 0 << 0700;
        QTest::newRow("no configuration folder at all") << "conf/home" << 0 << 0 << 0700;
        QTest::newRow("a folder the user made") << ".config" << 0755 << 0 << 0755;
        QTest::newRow("stores the user wrote") << ".config" << 0755 << 0644 << 0755;
    }

    // The folder made owner-only when the programs make it, one the user made left as it is, and both stores owner-only
    // whatever the umask or the files they replace.
    void storesOwnerOnly()
    {
        QFETCH(QString, configHome);
        QFETCH(int, folderBefore);
        QFETCH(int, storesBefore);
        QFETCH(int, folderAfter);
        QTemporaryDir home(QDir::homePath() + QStringLiteral("/storemodes-XXXXXX"));
        QVERIFY(home.isValid());
        for (const char *folder : { ".cache", ".local/share", "run" })
            QVERIFY(QDir().mkpath(home.filePath(QLatin1String(folder))));
        QCOMPARE(::chmod(QFile::encodeName(home.filePath("run")).constData(), 0700), 0);
        const QString config = home.filePath(configHome);
        const QString folder = config + QStringLiteral("/Quorvel");
        const QString history = folder + QStringLiteral("/QuorvelClient.conf");
        const QString updater = folder + QStringLiteral("/Client.conf");
        if (configHome == QLatin1String(".config"))
            QVERIFY(QDir().mkpath(config));
        if (folderBefore) {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderBefore)), 0);
        }
        if (storesBefore) {
            QVERIFY(writeFile(history, "[downloadmanager]\nremoveDownloadsPolicy=Never\n", storesBefore));
            QVERIFY(writeFile(updater, "[General]\nInstall_Dir=/opt/quorvel\n", storesBefore));
        }

        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.copyProgram(QStringLiteral("update")));
        // Nothing listens there: the page fails and so does the updater's request, at once.
        QVERIFY(install.writeStartUrl(QStringLiteral("http://127.0.0.1:9/")));
        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(".cache"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(".local/share"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath("run"));
        env.insert(QStringLiteral("QUORVEL_UPDATE_MANIFEST_BASE"), QStringLiteral("http://127.0.0.1:9"));

        QProcess client;
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(install.folder());
        // The umask of most desktops, under which a folder or file made without a mode of its own is readable by all.
        const mode_t savedMask = ::umask(022);
        client.start(install.binaryPath(), QStringList());
        const bool started = client.waitForStarted(10000);
        ::umask(savedMask);
        QVERIFY(started);

        // The updater's daily gate has written Client.conf and let go of its lock.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(updater + QStringLiteral(".lock"))
                && QSettings(updater, QSettings::IniFormat).contains(QStringLiteral("last_check_time")),
            60000);
        // Ends as "退出" does, which saves the history.
        QCOMPARE(::kill(pid_t(client.processId()), SIGTERM), 0);
        QVERIFY(client.waitForFinished(30000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        const QString updaterCopy = home.filePath(".cache/tmp/vasko_kit/update");
        if (const pid_t copy = processOf(updaterCopy))
            ::kill(copy, SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(processOf(updaterCopy) == 0, 10000);

        QCOMPARE(modeOf(folder), folderAfter);
        if (configHome != QLatin1String(".config"))
            QCOMPARE(modeOf(config), 0700);
        QCOMPARE(modeOf(history), 0600);
        QCOMPARE(modeOf(updater), 0600);
        QCOMPARE(QSettings(history, QSettings::IniFormat).value("downloadmanager/removeDownloadsPolicy").toString(),
            QStringLiteral("Never"));
        if (storesBefore)
            QCOMPARE(QSettings(updater, QSettings::IniFormat).value("Install_Dir").toString(),
                QStringLiteral("/opt/quorvel"));
    }
};

QTEST_MAIN(TestStoreModes)
#include "test_storemodes.moc"
