// The check that an installer may run, in the updater and in quorvel-sign --verify, on a signed installer that
// another process cuts short and restores while it is checked: each check refuses or accepts, none ends on a signal.
#include "testsupport.h"

#include "installer.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

class TestInstallerCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cutShortWhileChecked_data();
    void cutShortWhileChecked();
};

namespace {

// Cuts the file to half its size and writes the cut part back, over and over, from a thread of its own, until it is
// stopped or has done so kMaxRounds times.
class Cutter
{
public:
    static constexpr int kMaxRounds = 10000000;

    explicit Cutter(const QString &path)
        : m_bytes(readFile(path))
        , m_fd(::open(QFile::encodeName(path), O_WRONLY | O_CLOEXEC))
    {
        if (m_fd >= 0 && !m_bytes.isEmpty())
            m_thread = std::thread([this] { run(); });
    }
    ~Cutter() { stop(); }
    Cutter(const Cutter &) = delete;
    Cutter &operator=(const Cutter &) = delete;

    bool isRunning() const { return m_thread.joinable(); }
    int rounds() const { return m_rounds.load(); }
    // Ends the loop with the file whole again; false when writing it back failed.
    bool stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return !m_failed;
    }

private:
    void run()
    {
        const qint64 cut = m_bytes.size() / 2;
        for (int round = 0; round < kMaxRounds && !m_stop; ++round) {
            const qint64 rest = m_bytes.size() - cut;
            if (::ftruncate(m_fd, cut) != 0 || ::pwrite(m_fd, m_bytes.constData() + cut, size_t(rest), cut) != rest) {
                m_failed = true;
                return;
            }
            ++m_rounds;
        }
    }

    const QByteArray m_bytes;
    int m_fd;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_failed { false };
    std::atomic<int> m_rounds { 0 };
};

} // namespace

void TestInstallerCheck::initTestCase()
{
    QVERIFY(QFile::exists(testCaFolder() + "/good.pem"));
    trustTestCa();
}

void TestInstallerCheck::cutShortWhileChecked_data()
{
    QTest::addColumn<bool>("byTool"); // quorvel-sign --verify in a process of its own; else the updater's check
    QTest::addColumn<int>("checks");

    QTest::newRow("the updater's check") << false << 300;
    QTest::newRow("quorvel-sign --verify") << true << 100;
}

void TestInstallerCheck::cutShortWhileChecked()
{
    QFETCH(bool, byTool);
    QFETCH(int, checks);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString installer = folder.filePath("QuorvelClientSetup");
    QByteArray content = "#!/bin/sh\nexit 0\n";
    for (int i = 0; content.size() < 4 * 1024 * 1024; ++i)
        content += QByteArray::number(i) + '\n';
    QVERIFY(writeFile(installer, content));
    QVERIFY(signAs(installer, "good"));
    QVERIFY(VerifyInstallerSignature(installer.toStdWString()));
    const QByteArray signedBytes = readFile(installer);

    Cutter cutter(installer);
    QVERIFY(cutter.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(cutter.rounds() > 0, 60000);
    int accepted = 0;
    QMap<QString, int> refusals; // by reason
    for (int i = 0; i < checks; ++i) {
        std::string why;
        bool ok;
        if (byTool) {
            QProcess verify;
            verify.start(tool, { "--verify", installer });
            QVERIFY(verify.waitForFinished(60000));
            QVERIFY2(verify.exitStatus() == QProcess::NormalExit,
                qPrintable(QStringLiteral("check %1 ended on a signal").arg(i)));
            QVERIFY2(verify.exitCode() == 0 || verify.exitCode() == 1, qPrintable(QString::number(verify.exitCode())));
            ok = verify.exitCode() == 0;
            why = verify.readAllStandardError().toStdString();
        } else {
            ok = VerifyInstallerSignature(installer.toStdWString(), &why);
        }
        // A refusal says why.
        QVERIFY(ok == why.empty());
        if (ok)
            ++accepted;
        else
            ++refusals[QString::fromStdString(why).section(": ", -1).trimmed()];
    }
    const int rounds = cutter.rounds();
    QVERIFY(cutter.stop());
    QStringList reasons;
    for (auto it = refusals.cbegin(); it != refusals.cend(); ++it)
        reasons << QStringLiteral("%1 \"%2\"").arg(it.value()).arg(it.key());
    qInfo(
        "%d checks beside %d cuts: %d accepted; refused: %s", checks, rounds, accepted, qPrintable(reasons.join(", ")));
    // Whole again, the installer passes.
    QVERIFY(readFile(installer) == signedBytes);
    QVERIFY(VerifyInstallerSignature(installer.toStdWString()));
}

QTEST_GUILESS_MAIN(TestInstallerCheck)
#include "test_installercheck.moc"
