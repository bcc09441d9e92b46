// What every benchmark sets up for itself: an X display with a window manager when it has none, the web engine's
// sandbox switch when it runs as root, and a temporary HOME of its own, so that one command runs it from a fresh
// build and it touches nothing of the user's.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

// Without DISPLAY, runs this program again under its own Xvfb with the window manager and tray host of the
// tests' X session (tools/xsession.sh of sourceDir), and does not return; otherwise returns at once.
inline void ensureDisplay(int argc, char *argv[], const char *sourceDir)
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        std::fprintf(stderr, "cannot find this program\n");
        std::exit(1);
    }
    self[length] = '\0';
    const QByteArray session = QByteArray(sourceDir) + "/tools/xsession.sh";
    std::vector<char *> arguments { const_cast<char *>("xvfb-run"), const_cast<char *>("-a"), const_cast<char *>("-s"),
        const_cast<char *>("-screen 0 1280x800x24"), const_cast<char *>("bash"),
        const_cast<char *>(session.constData()), self };
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execvp("xvfb-run", arguments.data());
    std::perror("xvfb-run");
    std::exit(1);
}

// The web engine refuses to start as root with its sandbox on; call before the QApplication exists. The
// environment also reaches the engine processes and programs started from here.
inline void allowWebEngineAsRoot()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// A temporary HOME with its XDG folders; with applyToThisProcess, this process's variables point there (call
// before the QApplication exists). Removed when destroyed.
class TemporaryHome
{
public:
    explicit TemporaryHome(bool applyToThisProcess = false)
    {
        for (const char *sub : { ".config", ".cache", ".local/share", "run" })
            QDir(m_dir.path()).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(path("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (applyToThisProcess) {
            for (const auto &variable : variables())
                qputenv(variable.first, QFile::encodeName(variable.second));
        }
    }

    // Points an environment for a program started from here at this home.
    void applyTo(QProcessEnvironment *environment) const
    {
        for (const auto &variable : variables())
            environment->insert(QString::fromLatin1(variable.first), variable.second);
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString path(const char *sub) const { return m_dir.filePath(QString::fromLatin1(sub)); }

private:
    std::vector<std::pair<const char *, QString>> variables() const
    {
        return { { "HOME", m_dir.path() }, { "XDG_CONFIG_HOME", path(".config") }, { "XDG_CACHE_HOME", path(".cache") },
            { "XDG_DATA_HOME", path(".local/share") }, { "XDG_RUNTIME_DIR", path("run") } };
    }

    QTemporaryDir m_dir;
};

// Writes the client's options file "quorvel.ini" into the home: its start URL and the further lines given.
// Returns the file's path; empty, after saying so on the error output, when it cannot be written.
inline QString writeClientOptions(const TemporaryHome &home, const QString &startUrl, const QByteArray &lines)
{
    const QString ini = home.path("quorvel.ini");
    QFile file(ini);
    if (!file.open(QIODevice::WriteOnly)
        || file.write("[setting]\nstart_url=" + startUrl.toUtf8() + "\n" + lines) <= 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(ini));
        return QString();
    }
    return ini;
}

} // namespace bench
