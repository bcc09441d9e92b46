#pragma once

#include "demoserver.h"

#include "appcontext.h"
#include "mywebengineview.h"
#include "quorvelclient.h"
#include "settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>

#include <memory>

// Runs a QtTest class in an application set up as the client's main sets it up, with the web engine kept on
// this machine.
#define QUORVEL_CLIENT_TEST_MAIN(TestClass)                                                                            \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        keepWebEngineLocal();                                                                                          \
        QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);                                                    \
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);                                                  \
        QApplication app(argc, argv);                                                                                  \
        QApplication::setOrganizationName(QStringLiteral("Quorvel"));                                                  \
        QApplication::setApplicationName(QStringLiteral("QuorvelClient"));                                             \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

// One main window on an INI file of its own in a temporary folder, its start URL on the demo server.
class ClientFixture
{
public:
    // iniLines: further "key=value" lines of the setting section.
    bool start(const DemoServer &server, const QByteArray &iniLines = QByteArray(), const QString &startPath = {})
    {
        return startAt(QUrl(server.baseUrl() + startPath), iniLines);
    }

    // The same with any start URL, for the tests' other sites.
    bool startAt(const QUrl &startUrl, const QByteArray &iniLines = QByteArray())
    {
        if (!m_dir.isValid())
            return false;
        m_iniPath = m_dir.filePath(QStringLiteral("quorvel.ini"));
        QFile ini(m_iniPath);
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write("[setting]\nstart_url=" + startUrl.toString().toUtf8() + "\n" + iniLines);
        ini.close();
        QuorvelClient::setIniPath(m_iniPath.toStdWString());
        window = std::make_unique<QuorvelClient>();
        return true;
    }

    // Shows the window and waits for the start page to finish loading.
    bool showAndLoad(int timeoutMs = 30000)
    {
        QSignalSpy loaded(window->view()->page(), &QWebEnginePage::loadFinished);
        window->show();
        return QTest::qWaitForWindowExposed(window.get(), timeoutMs) && (loaded.count() > 0 || loaded.wait(timeoutMs));
    }

    QByteArray iniText() const
    {
        QFile ini(m_iniPath);
        return ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray();
    }

    QString iniPath() const { return m_iniPath; }
    Settings *settings() const { return AppContext::settings(); }

    std::unique_ptr<QuorvelClient> window;

private:
    QTemporaryDir m_dir;
    QString m_iniPath;
};
