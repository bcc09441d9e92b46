// The real updater binary against the local server: each run has a HOME of its own whose settings name a
// temporary install folder with a stand-in client, trusts the test root only, and answers the prompts through
// the real message box with xdotool. Runs that wait their 10 seconds go in parallel.
#include "storevalues.h"
#include "testfiles.h"
#include "testsupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <signal.h>
#include <tuple>

using namespace testsupport;

namespace {

const QString kSetup = QStringLiteral("QuorvelClientSetup");
const QString kPendingCaption = QString::fromUtf8("客户升级提示");
const QString kCheckCaption = QString::fromUtf8("客户端升级提示");
const QString kInstallLock = QStringLiteral("quorvel_client_{D64E0817-F832-44C8-9159-9ACB2A61D333}.lock");
const QString kUpdateLock = QStringLiteral("quorvel_update_{31D3DAD8-1987-43E3-A381-DF8817B89C97}.lock");
constexpr qint64 kEndWaitMs = 10000;

QString fixture(const QString &edition)
{
    return binaryDir() + "/tests/update/update_fixture_client_" + edition;
}

// One start of the updater in a HOME of its own.
struct Run
{
    explicit Run(const QString &runName, const QString &installFolder = QStringLiteral("install"))
        : name(runName)
    {
        for (const char *sub : { ".config/Quorvel", ".cache/tmp", ".local/share", "run" })
            QDir().mkpath(home.filePath(sub));
        for (const char *sub : { "run", ".cache/tmp" })
            QFile::setPermissions(home.filePath(sub), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        install = home.filePath(installFolder);
        QDir().mkpath(install);
        QFile::copy(fixture("old"), install + "/QuorvelClient");
        QFile::copy(binaryDir() + "/bin/update", install + "/update");
        setSetting("Install_Dir", install);
    }

    QString settingsFile() const { return home.filePath(".config/Quorvel/Client.conf"); }
    QString downloadFolder() const { return home.filePath(".cache/tmp/quorvel"); }
    QString setupPath() const { return downloadFolder() + "/" + kSetup; }
    QString record() const { return home.filePath("installer.record"); }
    // A lock of the run's updater: in the lock folder of the run's HOME, not in the XDG_RUNTIME_DIR it is given.
    QString lockFile(const QString &lockName) const { return testfiles::userLockFolder(home.path()) + "/" + lockName; }
    QString clientLog() const { return home.filePath("client.log"); }
    QString errorOutput() const { return home.filePath("stderr"); }
    QString localList() const { return install + "/update.json"; }

    void setSetting(const QString &key, const QVariant &value)
    {
        const auto settings = clientSettings(settingsFile());
        if (value.isValid())
            settings->setValue(key, value);
        else
            settings->remove(key);
    }
    QVariant setting(const QString &key) const { return clientSettings(settingsFile())->value(key); }

    // The fixture installer: notes its arguments, whether the installation mutex is held, "client:running" for
    // each client started before it that has not exited yet, and what the clients noted on SIGTERM; then, when it
    // exits with status 0, it replaces the client with the new edition (unless installerReplacesClient is false). It
    // stops before the signature bytes that follow it.
    QByteArray installerScript() const
    {
        return QStringLiteral(
            "#!/bin/sh\n"
            "echo \"args:$*\" >> '%1'\n"
            "if flock -n '%2' true; then echo mutex:free >> '%1'; else echo mutex:held >> '%1'; fi\n"
            "for pid in $(sed -n 's/^old \\([0-9]*\\).*/\\1/p' '%5' 2>/dev/null); do\n"
            "  state=$(sed -n 's/.*) \\(.\\).*/\\1/p' /proc/$pid/stat 2>/dev/null)\n"
            "  if [ -n \"$state\" ] && [ \"$state\" != Z ]; then echo client:running >> '%1'; fi\n"
            "done\n"
            "sed -n 's/^\\(term\\|term-ignored\\|saved\\) .*/\\1/p' '%5' >> '%1' 2>/dev/null\n"
            "[ %6 = 0 ] && [ %7 = 1 ] && cp '%3' '%4/QuorvelClient.new' && mv -f '%4/QuorvelClient.new' "
            "'%4/QuorvelClient'\n"
            "exit %6\n")
            .arg(record(), lockFile(kInstallLock), fixture("new"), install, clientLog())
            .arg(installerStatus)
            .arg(installerReplacesClient ? 1 : 0)
            .toUtf8();
    }

    // Starts the installed client as the user's running client; termMode says what it does on SIGTERM (the
    // fixture's "save" or "ignore"; empty for SIGTERM's default action).
    void startClient(const QString &termMode = QString())
    {
        client = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUORVEL_FAKE_CLIENT_LOG", clientLog());
        if (!termMode.isEmpty())
            env.insert("QUORVEL_FAKE_CLIENT_TERM", termMode);
        client->setProcessEnvironment(env);
        client->start(install + "/QuorvelClient", QStringList());
        client->waitForStarted();
    }

    // What the updater of this run is started with.
    QProcessEnvironment environment(const QString &manifestBase) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (timeoutMs > 0)
            env.insert("QUORVEL_UPDATE_TEST_TIMEOUT_MS", QString::number(timeoutMs));
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        env.insert("QUORVEL_UPDATE_MANIFEST_BASE", manifestBase);
        env.insert("QUORVEL_FAKE_CLIENT_LOG", clientLog());
        return env;
    }

    void start(const QString &manifestBase)
    {
        updater.setProcessEnvironment(environment(manifestBase));
        updater.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        updater.setStandardErrorFile(errorOutput());
        QObject::connect(&updater, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), [this] {
            if (endedAt < 0)
                endedAt = clock.elapsed();
            memorySampler.stop();
        });
        clock.start();
        updater.start(binaryDir() + "/bin/update", QStringList());
        updater.waitForStarted();
        // The kernel keeps the peak; sampled until the process is gone.
        QObject::connect(&memorySampler, &QTimer::timeout, [this] {
            const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(updater.processId()));
            const int at = status.indexOf("VmHWM:");
            if (at >= 0)
                peakKiB = std::max(peakKiB,
                    status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ').value(0).toLongLong());
        });
        memorySampler.start(50);
    }

    bool waitForEnd(int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (endedAt < 0 && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return endedAt >= 0;
    }

    QStringList clientStarts() const
    {
        return QString::fromUtf8(readFile(clientLog()))
            .split('\n', Qt::SkipEmptyParts)
            .filter(QRegularExpression("^(old|new) "));
    }

    // The updater's report lines on its standard error.
    QStringList reports() const
    {
        return QString::fromUtf8(readFile(errorOutput())).split('\n').filter(QRegularExpression("^update: "));
    }

    // Ends whatever clients the run left behind.
    ~Run()
    {
        for (const QString &line : clientStarts())
            ::kill(line.section(' ', 1, 1).toInt(), SIGKILL);
        if (client) {
            client->kill();
            client->waitForFinished();
        }
        updater.kill();
        updater.waitForFinished();
    }

    QString name;
    QTemporaryDir home;
    QString install;
    QProcess updater;
    std::unique_ptr<QProcess> client;
    QElapsedTimer clock;
    qint64 endedAt = -1;
    qint64 answeredAt = -1;
    // Replaces the stall window and the manifest's time-out for this run when above 0.
    int timeoutMs = 0;
    // The fixture installer's exit status.
    int installerStatus = 0;
    bool installerReplacesClient = true;
    QTimer memorySampler;
    qint64 peakKiB = 0;
};

// Runs a tool while the event loop goes on, so that the updaters' ends are noticed when they happen.
bool runTool(QProcess &tool, const QString &program, const QStringList &arguments, int timeoutMs)
{
    tool.start(program, arguments);
    QElapsedTimer timer;
    timer.start();
    while (tool.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// Finds the run's message box by its process and caption; empty when none came up.
QString findPrompt(Run &run, const QString &caption)
{
    // Searched again and again rather than with --sync: windows of the other runs come and go meanwhile, and a
    // window that vanishes during a search makes xdotool fail.
    QString window;
    QElapsedTimer timer;
    timer.start();
    while (window.isEmpty() && timer.elapsed() < 20000) {
        QProcess search;
        runTool(search, "xdotool",
            { "search", "--all", "--onlyvisible", "--pid", QString::number(run.updater.processId()), "--name",
                "^" + caption + "$" },
            5000);
        window = QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
        if (window.isEmpty())
            QTest::qWait(200);
    }
    if (window.isEmpty())
        qWarning("no prompt of %s came up (updater %s, exit %d, status %d)", qPrintable(run.name),
            run.updater.state() == QProcess::NotRunning ? "ended" : "running", run.updater.exitCode(),
            int(run.updater.exitStatus()));
    return window;
}

// Presses the key ("y" or "n") in the window. The key goes to the focused window, so no other prompt may come
// up meanwhile: with several runs, find all their prompts first.
bool press(Run &run, const QString &window, const QString &key)
{
    if (window.isEmpty())
        return false;
    run.answeredAt = run.clock.elapsed();
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    if (!runTool(tool, "xdotool", { "windowactivate", "--sync", window, "key", "--clearmodifiers", key }, 20000)) {
        qWarning("pressing %s in the prompt of %s failed: %s", qPrintable(key), qPrintable(run.name),
            tool.readAll().constData());
        return false;
    }
    return true;
}

bool answer(Run &run, const QString &caption, const QString &key)
{
    return press(run, findPrompt(run, caption), key);
}

bool ended(QProcess &process, int timeoutMs = 5000)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

QByteArray manifestFor(const QString &file, const QString &begin, const QString &end, const QString &url)
{
    return QStringLiteral("[{\"file\":\"%1\",\"begin_version\":\"%2\",\"end_version\":\"%3\",\"url\":\"%4\"}]")
        .arg(file, begin, end, url)
        .toUtf8();
}

QByteArray localListOf(const QString &clientVersion)
{
    return QStringLiteral("[{\"begin_version\":\"%1\",\"end_version\":\"\",\"file\":\"QuorvelClient\"},"
                          "{\"begin_version\":\"2.0.2016.12262\",\"end_version\":\"\",\"file\":\"update\"}]\n")
        .arg(clientVersion)
        .toUtf8();
}

} // namespace

class TestUpdateRun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pendingInstallerYesInstalls();
    void runsInParallel();
    void saysWhyNothingIsInstalled();
    void dailyGateChecksOnceADay();
    void manifestBaseNotTakenIsSaid();

private:
    QString manifestPath(const Run &run) const { return run.name + "/downloads/vemo/quorvelClient.json"; }
    QString base(const Run &run) const { return m_server->url(run.name); }
    // Serves a signed fixture installer for the run and names it in a manifest that applies.
    void serveUpdate(Run &run, const QString &signer = "good", const QString &mode = QString(),
        const QString &file = kSetup, const QString &manifestMode = QString());
    void placePendingInstaller(Run &run, const QString &signer);

    std::unique_ptr<LocalServer> m_server;
};

void TestUpdateRun::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run under xvfb-run with tools/xsession.sh)");
    if (QProcess::execute("xdotool", { "version" }) != 0)
        QSKIP("needs xdotool");
    QVERIFY(QFile::exists(binaryDir() + "/bin/update"));
    QVERIFY(QFile::exists(fixture("old")) && QFile::exists(fixture("new")));
    QVERIFY(QFile::exists(testCaFolder() + "/good.pem"));
    trustTestCa();
    m_server = std::make_unique<LocalServer>();
    QVERIFY(m_server->isRunning());
}

void TestUpdateRun::serveUpdate(
    Run &run, const QString &signer, const QString &mode, const QString &file, const QString &manifestMode)
{
    const QString local = run.home.filePath("served-installer");
    QVERIFY(writeFile(local, run.installerScript()));
    if (!signer.isEmpty())
        QVERIFY(signAs(local, signer));
    QVERIFY(m_server->putFile(run.name + "/" + kSetup, local, mode));
    QVERIFY(m_server->put(manifestPath(run),
        manifestFor(file, "2.0.2017.3000", "2.0.2018.0", m_server->url(run.name + "/" + kSetup)), manifestMode));
}

void TestUpdateRun::placePendingInstaller(Run &run, const QString &signer)
{
    QVERIFY(writeFile(run.setupPath(), run.installerScript()));
    if (signer.startsWith("openssl:")) {
        QVERIFY(signAs(run.setupPath(), signer));
        return;
    }
    // The signing tool itself, as a publisher would use it.
    const QString ca = testCaFolder();
    QCOMPARE(QProcess::execute(binaryDir() + "/bin/quorvel-sign",
                 { "--key", ca + "/" + signer + ".key", "--cert", ca + "/" + signer + ".pem", run.setupPath() }),
        0);
}

void TestUpdateRun::pendingInstallerYesInstalls()
{
    Run run("pending-yes");
    placePendingInstaller(run, "good");
    const uint lastCheck = uint(QDateTime::currentSecsSinceEpoch() - 60);
    run.setSetting("last_check_time", lastCheck);
    run.startClient("save");
    // Clients that are not this installation's: the same program under the same name in another folder, and
    // one that only calls itself by the installed client's path. Both must survive the installation.
    const QString elsewhere = run.home.filePath("elsewhere/QuorvelClient");
    QVERIFY(QDir().mkpath(run.home.filePath("elsewhere")) && QFile::copy(fixture("old"), elsewhere));
    QProcess namesake;
    namesake.start(elsewhere, QStringList());
    QProcess impostor;
    impostor.start("bash", { "-c", "exec -a '" + run.install + "/QuorvelClient' sleep 60" });
    QVERIFY(namesake.waitForStarted() && impostor.waitForStarted());
    run.start(base(run));

    QVERIFY(answer(run, kPendingCaption, "y"));
    QVERIFY(run.waitForEnd());
    // Ended by SIGTERM, and gone with its work saved before the installer started.
    QVERIFY(ended(*run.client));
    QCOMPARE(run.client->exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.client->exitCode(), 0);
    QCOMPARE(namesake.state(), QProcess::Running);
    QCOMPARE(impostor.state(), QProcess::Running);
    namesake.kill();
    impostor.kill();
    namesake.waitForFinished();
    impostor.waitForFinished();
    QCOMPARE(readFile(run.record()), QByteArray("args:/S\nmutex:held\nterm\nsaved\n"));
    QVERIFY(!QFile::exists(run.setupPath()));
    QCOMPARE(run.reports(),
        QStringList { "update: installed 2.0.2018.100 (QuorvelClientSetup pending in " + run.downloadFolder() + ")" });
    QTRY_COMPARE(run.clientStarts().size(), 2);
    QVERIFY(run.clientStarts().at(1).startsWith("new "));
    QCOMPARE(run.clientStarts().at(1).section(' ', 2), QString());
    // The pending road leaves the daily gate and the local list alone, and asks the server nothing.
    QCOMPARE(run.setting("last_check_time").toUInt(), lastCheck);
    QVERIFY(!QFile::exists(run.localList()));
    QVERIFY(m_server->requests("/" + run.name).isEmpty());
    QVERIFY(run.endedAt < kEndWaitMs);
}

void TestUpdateRun::runsInParallel()
{
    std::vector<std::unique_ptr<Run>> runs;
    auto add = [&runs](const QString &name, const QString &installFolder = QStringLiteral("install")) -> Run & {
        runs.push_back(std::make_unique<Run>(name, installFolder));
        return *runs.back();
    };

    Run &checkYes = add("check-yes");
    serveUpdate(checkYes);
    // The installer's address carries credentials and a token, which no report may show.
    QUrl secretUrl(m_server->url(checkYes.name + "/" + kSetup));
    secretUrl.setUserInfo("agent:pass-in-userinfo");
    secretUrl.setQuery("token=token-in-query");
    secretUrl.setFragment("fragment-in-url");
    QVERIFY(m_server->put(manifestPath(checkYes),
        manifestFor(kSetup, "2.0.2017.3000", "2.0.2018.0", secretUrl.toString(QUrl::FullyEncoded))));
    QVERIFY(writeFile(checkYes.localList(), "  [\"token-from-local-list\"] second-token\n"));
    checkYes.startClient("ignore"); // killed once the grace time has passed

    Run &checkNo = add("check-no");
    serveUpdate(checkNo, "good", QString(), "quorvelclientsetup"); // any letter case names the installer
    checkNo.setSetting("last_check_time", uint(QDateTime::currentSecsSinceEpoch() - 86400));

    Run &noLength = add("download-without-length"); // accepted, as its last read succeeded
    serveUpdate(noLength, "good", "nolength");

    Run &pendingNo = add("pending-no");
    placePendingInstaller(pendingNo, "good");

    Run &pendingBad = add("pending-untrusted");
    placePendingInstaller(pendingBad, "openssl:untrusted");

    Run &notDue = add("not-due");
    serveUpdate(notDue);
    const uint notDueCheck = uint(QDateTime::currentSecsSinceEpoch() - 60);
    notDue.setSetting("last_check_time", notDueCheck);

    Run &future = add("future-check-time");
    serveUpdate(future);
    future.setSetting("last_check_time", uint(QDateTime::currentSecsSinceEpoch() + 7 * 86400));

    Run &second = add("second-instance");
    serveUpdate(second);
    second.setSetting("last_check_time", 12345u);
    QProcess holder; // another updater holds the single-instance name
    // It waits for the lock rather than giving up at once: the check below takes the lock for a moment.
    holder.start("flock", { second.lockFile(kUpdateLock), "sleep", "60" });
    QVERIFY(holder.waitForStarted());
    const qint64 holderPid = holder.processId();
    QTRY_VERIFY_WITH_TIMEOUT(QProcess::execute("flock", { "-n", second.lockFile(kUpdateLock), "true" }) != 0, 20000);

    Run &atBegin = add("installed-equals-begin");
    QVERIFY(m_server->put(manifestPath(atBegin),
        manifestFor(kSetup, "2.0.2017.3063", "3.0.0.0", m_server->url(atBegin.name + "/" + kSetup))));
    Run &notSetupOnly = add("not-setup-only");
    QVERIFY(m_server->put(manifestPath(notSetupOnly),
        "[{\"file\":\"QuorvelClientSetup\",\"begin_version\":\"1.0.0.0\",\"end_version\":\"3.0.0.0\"},"
        "{\"file\":\"QuorvelClient\",\"begin_version\":\"1.0.0.0\",\"end_version\":\"3.0.0.0\"}]"));
    Run &status500 = add("manifest-500");
    serveUpdate(status500);
    QVERIFY(m_server->put(manifestPath(status500), "[]", "status500"));
    Run &refused = add("manifest-refused");
    serveUpdate(refused);
    QVERIFY(m_server->put(manifestPath(refused), "[]", "refuse"));
    Run &garbage = add("manifest-garbage");
    QVERIFY(m_server->put(manifestPath(garbage), QByteArray(50000, '[')));
    Run &unsignedDl = add("download-unsigned");
    serveUpdate(unsignedDl, QString());
    Run &expiredDl = add("download-expired");
    serveUpdate(expiredDl, "openssl:expired");
    Run &shortDl = add("download-short");
    serveUpdate(shortDl, "good", "short");
    Run &longDl = add("download-long");
    serveUpdate(longDl, "good", "long");
    Run &escape = add("file-escapes");
    serveUpdate(escape, "good", QString(), "../" + kSetup);
    // The README's install line names a folder whose name is not ASCII; a byte array written raw stands beside it.
    Run &chinese = add("install-dir-chinese", QString::fromUtf8(".local/opt/岚舟 客户端"));
    serveUpdate(chinese);
    QCOMPARE(QProcess::execute("bash",
                 { "-c", "printf '[General]\\nInstall_Dir=\"%s\"\\nblob=@ByteArray(%s)\\n' \"$1\" \"$3\" > \"$2\"",
                     "bash", chinese.install, chinese.settingsFile(), QString::fromUtf8("中") }),
        0);
    Run &noInstallDir = add("no-install-dir");
    serveUpdate(noInstallDir);
    noInstallDir.setSetting("Install_Dir", QVariant());

    // Behind redirects, as installers behind a CDN are: the final response decides, up to five redirects.
    Run &redirectOnce = add("redirect-once");
    serveUpdate(redirectOnce, "good", "redirect1", kSetup, "redirect1");
    Run &redirectTwice = add("redirect-twice");
    serveUpdate(redirectTwice, "good", "redirect2", kSetup, "redirect2");
    Run &lowerYes = add("lower-case-yes"); // installed although the manifest spells the installer otherwise
    serveUpdate(lowerYes, "good", QString(), "quorvelclientsetup");
    // A link planted where the download is written redirects nothing.
    Run &planted = add("link-planted");
    serveUpdate(planted);
    QVERIFY(QDir().mkpath(planted.downloadFolder()));
    const QString victim = planted.home.filePath("victim");
    QVERIFY(writeFile(victim, "keep me"));
    QVERIFY(QFile::link(victim, planted.setupPath() + ".part"));

    // Replies that fail: too many redirects, a reply that stalls, one that never ends.
    Run &redirectSixDl = add("download-six-redirects");
    serveUpdate(redirectSixDl, "good", "redirect6");
    Run &redirectSixManifest = add("manifest-six-redirects");
    serveUpdate(redirectSixManifest, "good", QString(), kSetup, "redirect6");
    Run &dripDl = add("download-drip"); // one byte every 0.2 s: far below the minimum of every window
    serveUpdate(dripDl, "good", "drip");
    dripDl.timeoutMs = 2000;
    Run &dripManifest = add("manifest-drip");
    serveUpdate(dripManifest, "good", QString(), kSetup, "drip");
    dripManifest.timeoutMs = 2000;
    Run &steadyManifest = add("manifest-endless"); // enough in every window, but never done
    serveUpdate(steadyManifest, "good", QString(), kSetup, "steady");
    steadyManifest.timeoutMs = 2000;
    Run &endlessDl = add("download-endless"); // as fast as it is taken, until the size limit
    serveUpdate(endlessDl, "good", "endless");

    const qint64 started = QDateTime::currentSecsSinceEpoch();
    for (auto &run : runs)
        run->start(base(*run));

    const QList<std::tuple<Run *, QString, QString>> answers { { &pendingNo, kPendingCaption, "n" },
        { &checkNo, kCheckCaption, "n" }, { &noLength, kCheckCaption, "n" }, { &checkYes, kCheckCaption, "y" },
        { &redirectOnce, kCheckCaption, "y" }, { &redirectTwice, kCheckCaption, "y" },
        { &lowerYes, kCheckCaption, "y" }, { &planted, kCheckCaption, "n" }, { &chinese, kCheckCaption, "n" } };
    QStringList windows;
    for (const auto &[run, caption, key] : answers)
        windows << findPrompt(*run, caption);
    for (int i = 0; i < answers.size(); ++i) {
        Run *run = std::get<0>(answers[i]);
        QVERIFY2(press(*run, windows[i], std::get<2>(answers[i])), qPrintable(run->name));
    }
    for (auto &run : runs)
        QVERIFY2(run->waitForEnd(40000), qPrintable(run->name));
    holder.kill();
    holder.waitForFinished();

    const auto requested = [this](const Run &run, const QString &what) {
        return m_server->requests("/" + run.name + "/" + what).size();
    };
    const auto endedAtOnce = [](const Run &run) { return run.endedAt < kEndWaitMs - 2000; };
    const auto waitedAfter = [](const Run &run, qint64 from) { return run.endedAt >= from + kEndWaitMs - 500; };

    // Checking road, Yes: the manifest asked with the local list's first token, the client ended, the installer
    // run with "/S" under the installation mutex and deleted, the new client started, the list rewritten.
    {
        const QList<QJsonObject> manifest
            = m_server->requests("/" + checkYes.name + "/downloads/vemo/quorvelClient.json");
        QCOMPARE(manifest.size(), 1);
        QCOMPARE(manifest[0].value("body").toString(), QStringLiteral("[\"token-from-local-list\"]"));
        QCOMPARE(manifest[0].value("headers").toObject().value("Accept").toString(), QStringLiteral("*/*"));
        QCOMPARE(requested(checkYes, kSetup), 1);
        QVERIFY(ended(*checkYes.client));
        QCOMPARE(checkYes.client->exitStatus(), QProcess::CrashExit);
        QCOMPARE(readFile(checkYes.record()), QByteArray("args:/S\nmutex:held\nterm-ignored\n"));
        QCOMPARE(checkYes.reports(),
            QStringList { "update: installed 2.0.2018.100 (QuorvelClientSetup from "
                + m_server->url(checkYes.name + "/" + kSetup) + ")" });
        const QByteArray errors = readFile(checkYes.errorOutput());
        for (const char *secret : { "agent", "pass-in-userinfo", "token-in-query", "fragment-in-url" })
            QVERIFY2(!errors.contains(secret), errors.constData());
        QVERIFY(!QFile::exists(checkYes.setupPath()));
        QCOMPARE(checkYes.clientStarts().size(), 2);
        QVERIFY(checkYes.clientStarts().at(1).startsWith("new "));
        QCOMPARE(readFile(checkYes.localList()), localListOf("2.0.2018.100"));
        QVERIFY(waitedAfter(checkYes, checkYes.answeredAt));
        QVERIFY(checkYes.setting("last_check_time").toLongLong() >= started);
    }
    // Installed through redirects and under the installer's own name whatever the manifest's letter case.
    for (Run *run : { &redirectOnce, &redirectTwice, &lowerYes }) {
        const char *name = qPrintable(run->name);
        QVERIFY2(readFile(run->record()) == QByteArray("args:/S\nmutex:held\n"), name);
        QVERIFY2(!QFile::exists(run->setupPath()), name);
        QVERIFY2(QDir(run->downloadFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty(), name);
        QVERIFY2(run->clientStarts().size() == 1 && run->clientStarts().at(0).startsWith("new "), name);
        QVERIFY2(readFile(run->localList()) == localListOf("2.0.2018.100"), name);
    }
    // The server that finally answers is asked once.
    for (Run *run : { &redirectOnce, &redirectTwice })
        QCOMPARE(m_server->requests("/" + run->name + "/downloads/vemo/quorvelClient.json?hop=0").size(), 1);
    {
        QCOMPARE(readFile(victim), QByteArray("keep me"));
        QVERIFY(!QFileInfo(planted.setupPath()).isSymLink());
        QVERIFY(platform::verifySignedFile(QFile::encodeName(planted.setupPath()).toStdString()));
        QVERIFY(!QFileInfo::exists(planted.setupPath() + ".part"));
    }

    // Checking road, No: nothing installed, the installer kept under its own name for the next start, the list
    // still rewritten.
    {
        QVERIFY(!QFile::exists(checkNo.record()));
        QVERIFY(QFile::exists(checkNo.setupPath()));
        QCOMPARE(
            QDir(checkNo.downloadFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { kSetup });
        QCOMPARE(readFile(checkNo.localList()), localListOf("2.0.2017.3063"));
        QVERIFY(checkNo.clientStarts().isEmpty());
        QVERIFY(waitedAfter(checkNo, checkNo.answeredAt));
    }
    // The folder was read as written: the installed version counted, and the rewrite of the daily gate left the
    // name in the form that every reader reads, QSettings without a codec among them (on a copy: QSettings shares
    // what it parsed of a file between its objects), and the byte array's bytes as that QSettings read them.
    {
        QCOMPARE(readFile(chinese.localList()), localListOf("2.0.2017.3063"));
        QVERIFY(QFile::exists(chinese.setupPath()));
        QCOMPARE(chinese.setting("Install_Dir").toString(), chinese.install);
        const QByteArray rewritten = readFile(chinese.settingsFile());
        QVERIFY2(isAscii(rewritten), rewritten.constData());
        const QString plainCopy = chinese.settingsFile() + ".plain";
        QVERIFY(writeFile(plainCopy, rewritten));
        QCOMPARE(QSettings(plainCopy, QSettings::IniFormat).value("Install_Dir").toString(), chinese.install);
        QCOMPARE(QSettings(plainCopy, QSettings::IniFormat).value("blob").toByteArray(), QByteArray("\xe4\xb8\xad"));
        QFile::remove(plainCopy);
        QVERIFY(chinese.setting("last_check_time").toLongLong() >= started);
    }
    QVERIFY(QFile::exists(noLength.setupPath()));
    QCOMPARE(readFile(noLength.localList()), localListOf("2.0.2017.3063"));

    // Pending road, No: the installer stays, nothing else happens.
    {
        QVERIFY(QFile::exists(pendingNo.setupPath()));
        QVERIFY(!QFile::exists(pendingNo.record()));
        QVERIFY(!pendingNo.setting("last_check_time").isValid());
        QVERIFY(!QFile::exists(pendingNo.localList()));
        QVERIFY(pendingNo.endedAt < pendingNo.answeredAt + kEndWaitMs - 2000); // no wait after the answer
    }
    // Pending road, untrusted signature: deleted, never run, nothing asked.
    {
        QVERIFY(!QFile::exists(pendingBad.setupPath()));
        QVERIFY(!QFile::exists(pendingBad.record()));
        QVERIFY(!pendingBad.setting("last_check_time").isValid());
        QVERIFY(endedAtOnce(pendingBad));
    }
    // The daily gate: not due ends at once and asks nothing; the time of the last check stays, one in the future
    // is replaced by now.
    for (Run *run : { &notDue, &future }) {
        QVERIFY2(endedAtOnce(*run), qPrintable(run->name));
        QCOMPARE(requested(*run, QString()), 0);
    }
    QCOMPARE(notDue.setting("last_check_time").toUInt(), notDueCheck);
    QVERIFY(future.setting("last_check_time").toLongLong() >= started);
    QVERIFY(future.setting("last_check_time").toLongLong() <= QDateTime::currentSecsSinceEpoch());
    // A second instance ends at once and changes nothing.
    QVERIFY(endedAtOnce(second));
    QCOMPARE(second.setting("last_check_time").toUInt(), 12345u);
    QCOMPARE(requested(second, QString()), 0);

    // Manifests and downloads that lead to no installation: each run ends 10 seconds after its reply, asks
    // nothing, installs nothing and leaves the local list alone.
    for (Run *run : { &atBegin, &notSetupOnly, &status500, &refused, &garbage, &unsignedDl, &expiredDl, &shortDl,
             &longDl, &escape, &noInstallDir, &redirectSixDl, &redirectSixManifest, &dripDl, &dripManifest,
             &steadyManifest, &endlessDl }) {
        const char *name = qPrintable(run->name);
        QVERIFY2(run->endedAt >= kEndWaitMs - 500, name);
        QVERIFY2(!QFile::exists(run->record()), name);
        QVERIFY2(!QFile::exists(run->localList()), name);
        QVERIFY2(!QFile::exists(run->setupPath()), name);
        QVERIFY2(QDir(run->downloadFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty(), name);
        QVERIFY2(!QFile::exists(run->home.filePath(".cache/tmp/" + kSetup)), name);
    }
    for (Run *run : { &atBegin, &notSetupOnly, &status500, &refused, &garbage, &escape, &noInstallDir })
        QCOMPARE(requested(*run, kSetup), 0);
    for (Run *run : { &unsignedDl, &expiredDl, &shortDl, &longDl, &dripDl, &endlessDl })
        QCOMPARE(requested(*run, kSetup), 1);
    for (Run *run : { &redirectSixManifest, &dripManifest, &steadyManifest })
        QCOMPARE(requested(*run, kSetup), 0);
    // One line on standard error for each run: why it installed nothing, or what it installed.
    for (auto &run : runs)
        QVERIFY2(run->reports().size() == 1, qPrintable(run->name + ": " + run->reports().join(" | ")));
    const QString port = QString::number(QUrl(base(checkYes)).port());
    QList<std::pair<Run *, QString>> lines {
        { &checkNo, "nothing installed: declined; the installer stays for the next start" },
        { &pendingNo, "nothing installed: declined; the installer stays for the next start" },
        { &pendingBad,
            "nothing installed: the pending installer " + QRegularExpression::escape(pendingBad.setupPath())
                + " was refused and deleted: signature does not verify: .+" },
        { &notDue,
            "no check: last_check_time in " + QRegularExpression::escape(notDue.settingsFile())
                + " \\(the last check\\) is 6\\d s ago; checks are at least 86400 s apart" },
        { &future,
            "no check: last_check_time in .+ lies 60\\d{4} s in the future and was set to now; checks are at least "
            "86400 s apart" },
        { &second, "another updater is running \\(PID " + QString::number(holderPid) + "\\); it ends by itself" },
        { &status500,
            "nothing installed: the manifest http://127\\.0\\.0\\.1:" + port
                + "/manifest-500/downloads/vemo/quorvelClient\\.json: HTTP status 500" },
        { &refused, "nothing installed: the manifest http://.+/manifest-refused/.+\\.json: no response: .+" },
        { &shortDl,
            "nothing installed: the installer http://.+/download-short/QuorvelClientSetup: received \\d+ of "
            "\\d+ announced bytes.*" },
        { &escape,
            "nothing installed: the manifest's entry names \"\\.\\./QuorvelClientSetup\", not "
            "\"QuorvelClientSetup\"" },
        { &redirectSixManifest, "nothing installed: the manifest http://.+: HTTP status 30\\d: more than 5 redirects" },
        { &dripDl, "nothing installed: the installer http://.+: stalled: less than 4096 bytes in 2000 ms" },
        { &steadyManifest, "nothing installed: the manifest http://.+: no complete reply within 2000 ms" },
        { &endlessDl, "nothing installed: the installer http://.+: the reply is longer than 1073741824 bytes" },
    };
    for (Run *run : { &redirectOnce, &redirectTwice, &lowerYes })
        lines.append({ run,
            "installed 2\\.0\\.2018\\.100 \\(QuorvelClientSetup from http://127\\.0\\.0\\.1:" + port + "/" + run->name
                + "/QuorvelClientSetup\\)" });
    for (const auto &[run, line] : lines) {
        const QString report = run->reports().value(0);
        QVERIFY2(QRegularExpression("^update: " + line + "$").match(report).hasMatch(),
            qPrintable(run->name + ": " + report));
    }

    // A reply of any length costs the updater a small buffer, never its length in memory.
    QVERIFY2(endlessDl.peakKiB > 0 && endlessDl.peakKiB < 256 * 1024, qPrintable(QString::number(endlessDl.peakKiB)));
}

// Every way for a checking run to install nothing leaves one line on standard error with its reason, and the
// prompts stay as they are.
void TestUpdateRun::saysWhyNothingIsInstalled()
{
    struct Case
    {
        QString name;
        std::function<void(TestUpdateRun &, Run &)> setup;
        QString line; // a pattern, after "update: "
        bool answerYes = false;
    };
    const auto manifestOnly = [](const QByteArray &manifest) {
        return [manifest](TestUpdateRun &test, Run &run) {
            test.serveUpdate(run);
            QVERIFY(test.m_server->put(test.manifestPath(run), manifest));
        };
    };
    const QString installerUrl = "http://127\\.0\\.0\\.1:\\d+/[a-z0-9-]+/QuorvelClientSetup";
    // The line for a manifest whose one entry names something else, that name as the line must show it.
    const auto namedInstead = [](const QString &shown) {
        return "nothing installed: the manifest's entry names " + QRegularExpression::escape(shown)
            + ", not \"QuorvelClientSetup\"";
    };
    const QList<Case> cases {
        { "unsigned", [](TestUpdateRun &test, Run &run) { test.serveUpdate(run, QString()); },
            "nothing installed: the installer from " + installerUrl + " was refused and deleted: no signature" },
        { "untrusted-root", [](TestUpdateRun &test, Run &run) { test.serveUpdate(run, "openssl:untrusted"); },
            "nothing installed: the installer from " + installerUrl
                + " was refused and deleted: signature does not verify: .*unable to get local issuer certificate.*" },
        { "tampered",
            [](TestUpdateRun &test, Run &run) {
                test.serveUpdate(run);
                QFile served(test.m_server->root() + "/" + run.name + "/" + kSetup);
                QVERIFY(served.open(QIODevice::ReadWrite) && served.seek(12) && served.write("X") == 1);
            },
            "nothing installed: the installer from " + installerUrl
                + " was refused and deleted: signature does not verify: .*content verify error.*" },
        { "range-misses", manifestOnly(manifestFor(kSetup, "2.0.2017.3063", "3.0.0.0", "http://127.0.0.1:9/x")),
            "nothing installed: the installed version 2\\.0\\.2017\\.3063 is not strictly between begin_version "
            "\"2\\.0\\.2017\\.3063\" and end_version \"3\\.0\\.0\\.0\"" },
        { "two-entries", manifestOnly("[{\"file\":\"QuorvelClientSetup\"},{\"file\":\"QuorvelClientSetup\"}]"),
            "nothing installed: the manifest has 2 entries; only a single entry naming \"QuorvelClientSetup\" is "
            "installed" },
        { "other-name", manifestOnly(manifestFor("QuorvelClient", "1.0.0.0", "3.0.0.0", "http://127.0.0.1:9/x")),
            "nothing installed: the manifest's entry names \"QuorvelClient\", not \"QuorvelClientSetup\"" },
        // What the server names reaches a terminal: every control character escaped, a long name cut between
        // two characters.
        { "name-c0-control", manifestOnly(manifestFor("\\u001b[31mred", "1.0.0.0", "3.0.0.0", "http://127.0.0.1:9/x")),
            namedInstead("\"\\x1b[31mred\"") },
        { "name-c1-controls",
            manifestOnly(
                manifestFor("\\u009b31mred\\u0085\\u0080\\u009f", "1.0.0.0", "3.0.0.0", "http://127.0.0.1:9/x")),
            namedInstead("\"\\u009b31mred\\u0085\\u0080\\u009f\"") },
        { "name-bidi-controls",
            manifestOnly(manifestFor("a\\u202eb\\u202ac\\u2066d\\u2069e\\u200ef\\u200fg\\u061ch", "1.0.0.0", "3.0.0.0",
                "http://127.0.0.1:9/x")),
            namedInstead("\"a\\u202eb\\u202ac\\u2066d\\u2069e\\u200ef\\u200fg\\u061ch\"") },
        { "name-stray-byte", manifestOnly("[{\"file\":\"a\x9b[31mb\",\"begin_version\":\"1.0.0.0\"}]"),
            namedInstead("\"a\\x9b[31mb\"") },
        { "name-long-cut-between-characters",
            manifestOnly(manifestFor(
                QString(199, 'a') + QString::fromUtf8("岚舟"), "1.0.0.0", "3.0.0.0", "http://127.0.0.1:9/x")),
            namedInstead("\"" + QString(199, 'a') + "\"...") },
        { "three-part-version", manifestOnly(manifestFor(kSetup, "2.0.2017.3000", "2.0.2018", "http://127.0.0.1:9/x")),
            "nothing installed: the installed version 2\\.0\\.2017\\.3063 is not strictly between begin_version "
            "\"2\\.0\\.2017\\.3000\" and end_version \"2\\.0\\.2018\" \\(not four parts, read as 0\\.0\\.0\\.0\\)" },
        { "not-an-array", manifestOnly("{\"file\":\"QuorvelClientSetup\"}"),
            "nothing installed: the manifest is an object, not an array" },
        { "manifest-not-json", manifestOnly("[{\"file\":\"QuorvelClientSetup\",\"begin_ver"),
            "nothing installed: the manifest is not JSON \\(40 bytes\\)" },
        { "installer-404", [](TestUpdateRun &test, Run &run) { test.serveUpdate(run, "good", "status404"); },
            "nothing installed: the installer " + installerUrl + ": HTTP status 404" },
        { "manifest-404", [](TestUpdateRun &, Run &) {},
            "nothing installed: the manifest http://127\\.0\\.0\\.1:\\d+/manifest-404/downloads/vemo/"
            "quorvelClient\\.json: HTTP status 404" },
        { "manifest-cut-short",
            [](TestUpdateRun &test, Run &run) { test.serveUpdate(run, "good", QString(), kSetup, "short"); },
            "nothing installed: the manifest http://.+\\.json: received \\d+ of \\d+ announced bytes.*" },
        { "no-install-dir",
            [](TestUpdateRun &test, Run &run) {
                test.serveUpdate(run);
                run.setSetting("Install_Dir", QVariant());
            },
            "nothing installed: no Install_Dir in .+/\\.config/Quorvel/Client\\.conf, so the installed version is "
            "unknown" },
        { "no-client",
            [](TestUpdateRun &test, Run &run) {
                test.serveUpdate(run);
                QVERIFY(QFile::remove(run.install + "/QuorvelClient"));
            },
            "nothing installed: no client at .+/install/QuorvelClient \\(Install_Dir in .+\\)" },
        // The installer ran and exited with status 0, but the client it leaves is the one that was there.
        { "installer-keeps-version",
            [](TestUpdateRun &test, Run &run) {
                run.installerReplacesClient = false;
                test.serveUpdate(run);
            },
            "installer ran, version unchanged: QuorvelClientSetup from " + installerUrl
                + " exited with status 0 and the client's version stayed 2\\.0\\.2017\\.3063; the next check "
                  "offers it again",
            true },
        { "installer-fails",
            [](TestUpdateRun &test, Run &run) {
                run.installerStatus = 3;
                test.serveUpdate(run);
            },
            "installation failed: the installer .+/\\.cache/tmp/quorvel/QuorvelClientSetup exited with status 3; "
            "the client was started again",
            true },
    };

    std::vector<std::unique_ptr<Run>> runs;
    for (const Case &c : cases) {
        runs.push_back(std::make_unique<Run>(c.name));
        c.setup(*this, *runs.back());
    }
    for (auto &run : runs)
        run->start(base(*run));
    QStringList windows;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (cases[int(i)].answerYes)
            windows << findPrompt(*runs[i], kCheckCaption);
    }
    for (size_t i = 0, w = 0; i < runs.size(); ++i) {
        if (cases[int(i)].answerYes)
            QVERIFY(press(*runs[i], windows[int(w++)], "y"));
    }
    for (auto &run : runs)
        QVERIFY2(run->waitForEnd(40000), qPrintable(run->name));

    for (size_t i = 0; i < runs.size(); ++i) {
        const Run &run = *runs[i];
        const QStringList reports = run.reports();
        QVERIFY2(reports.size() == 1
                && QRegularExpression("^update: " + cases[int(i)].line + "$").match(reports[0]).hasMatch(),
            qPrintable(run.name + ": " + reports.join(" | ")));
    }

    // A failed installer is deleted (run again it would fail again); the client comes back, and the local list
    // records the versions the install folder holds.
    const Run &failed = *runs.back();
    QCOMPARE(readFile(failed.record()), QByteArray("args:/S\nmutex:held\n"));
    QVERIFY(!QFile::exists(failed.setupPath()));
    QTRY_COMPARE(failed.clientStarts().size(), 1);
    QVERIFY(failed.clientStarts().at(0).startsWith("old "));
    QCOMPARE(readFile(failed.localList()), localListOf("2.0.2017.3063"));
}

// Starts an hour apart, as an agent restarts the client through the day, over 30 hours of the updater's clock: the
// one start a day after the last check checks, records its time and every other start leaves it as it is. A start
// with an argument (a person typing `update --help`) checks nothing and changes nothing, and a last check in the
// future is replaced by now.
void TestUpdateRun::dailyGateChecksOnceADay()
{
    Run run("daily-gate");
    QVERIFY(m_server->put(manifestPath(run), "[]")); // a manifest that offers nothing
    const qint64 lastCheck = 1700000000;
    run.setSetting("last_check_time", uint(lastCheck));
    const QString clock = binaryDir() + "/tests/update/libupdate_fixture_clock.so";
    QVERIFY(QFile::exists(clock));

    // One start of the real updater at the given time of its clock; its report lines.
    const auto startAt = [&](qint64 now, const QStringList &arguments, int *exitCode) {
        QProcess updater;
        QProcessEnvironment env = run.environment(base(run));
        env.insert("LD_PRELOAD", clock);
        env.insert("QUORVEL_TEST_NOW", QString::number(now));
        updater.setProcessEnvironment(env);
        updater.start(binaryDir() + "/bin/update", arguments);
        if (!updater.waitForFinished(40000)) {
            updater.kill();
            updater.waitForFinished();
        }
        *exitCode = updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
        return QString::fromUtf8(updater.readAllStandardError()).split('\n').filter(QRegularExpression("^update: "));
    };
    const auto manifestRequests = [&] { return m_server->requests("/" + manifestPath(run)).size(); };

    QList<int> checkedAt;
    qint64 expectedValue = lastCheck;
    for (int hour = 1; hour <= 30; ++hour) {
        const qint64 now = lastCheck + hour * 3600;
        if (hour == 24) {
            for (const QStringList &arguments : { QStringList { "--help" }, QStringList { "--check-now" } }) {
                int exitCode = 0;
                const QStringList lines = startAt(now, arguments, &exitCode);
                QCOMPARE(exitCode, arguments.first() == "--help" ? 0 : 2);
                QVERIFY2(
                    lines.size() == 1 && lines[0].startsWith("update: nothing done: the updater takes no arguments"),
                    qPrintable(lines.join(" | ")));
                QCOMPARE(run.setting("last_check_time").toLongLong(), lastCheck);
                QCOMPARE(manifestRequests(), 0);
            }
        }
        const int requestsBefore = manifestRequests();
        int exitCode = -1;
        const QStringList lines = startAt(now, {}, &exitCode);
        const QByteArray where = QStringLiteral("hour %1: %2").arg(hour).arg(lines.join(" | ")).toUtf8();
        const char *at = where.constData();
        QVERIFY2(exitCode == 0 && lines.size() == 1, at);
        if (manifestRequests() > requestsBefore) {
            checkedAt << hour;
            expectedValue = now;
            QVERIFY2(lines[0] == "update: nothing installed: the manifest is an empty array", at);
        } else {
            const QString since = QString::number(now - expectedValue);
            QVERIFY2(lines[0]
                    == "update: no check: last_check_time in " + run.settingsFile() + " (the last check) is " + since
                        + " s ago; checks are at least 86400 s apart",
                at);
        }
        QVERIFY2(run.setting("last_check_time").toLongLong() == expectedValue, at);
    }
    QCOMPARE(checkedAt, QList<int> { 24 });

    // A clock set back: the stored time lies ahead; no check, and the value becomes now.
    int exitCode = -1;
    const QStringList lines = startAt(lastCheck, {}, &exitCode);
    QVERIFY2(lines.size() == 1
            && lines[0].endsWith(" lies 86400 s in the future and was set to now; checks are at least 86400 s apart"),
        qPrintable(lines.join(" | ")));
    QCOMPARE(run.setting("last_check_time").toLongLong(), lastCheck);
    QCOMPARE(manifestRequests(), 1);
}

// A test server named in a form the updater does not take is said once, with why, before the run's own line; the
// manifest is then asked of the built-in host.
void TestUpdateRun::manifestBaseNotTakenIsSaid()
{
    const QString port = QString::number(QUrl(m_server->url("x")).port());
    const QList<std::pair<QString, QString>> cases {
        { "https://127.0.0.1:" + port, "its scheme is https, not http" },
        { "http://127.0.0.1", "it names no port" },
        { "http://192.0.2.7:" + port, "its host 192\\.0\\.2\\.7 is not a loopback address or localhost" },
        { "127.0.0.1:" + port, "it is not an address with a host" },
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < cases.size(); ++i) {
        runs.push_back(std::make_unique<Run>(QStringLiteral("base-not-taken-%1").arg(i)));
        runs.back()->start(cases[i].first);
    }
    for (int i = 0; i < cases.size(); ++i) {
        Run &run = *runs[size_t(i)];
        QVERIFY2(run.waitForEnd(40000), qPrintable(cases[i].first));
        const QStringList lines = run.reports();
        const QString said = "^update: QUORVEL_UPDATE_MANIFEST_BASE \"" + QRegularExpression::escape(cases[i].first)
            + "\" is not taken: " + cases[i].second
            + " \\(it takes http:// with 127\\.0\\.0\\.1, another loopback address or localhost, a port and "
              "optionally a path\\); the manifest is asked of http://download\\.quorvel\\.example$";
        QVERIFY2(lines.size() == 2 && QRegularExpression(said).match(lines[0]).hasMatch()
                && lines[1].startsWith(
                    "update: nothing installed: the manifest http://download.quorvel.example/downloads/vemo/"),
            qPrintable(cases[i].first + ": " + lines.join(" | ")));
    }
}

QTEST_MAIN(TestUpdateRun)
#include "test_updaterun.moc"
