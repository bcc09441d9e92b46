#include "crashdump.h"
#include "downloads/downloadconstants.h"
#include "log.h"
#include "platform/terminationsignals.h"
#include "quorvelclient.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEngineView>

#include <memory>

namespace {

// Qt WebEngine crashes at exit when a view outlives the application; a secondary window closed last is only
// scheduled for deletion when the loop ends, so finish those deletions and remove what is left first.
void destroyWebViews()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qobject_cast<QWebEngineView *>(window))
            delete window;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    installCrashDumpFilter();
    try {
        QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
        QApplication app(argc, argv);
        hidePageConsoleByDefault();
        // The download history's settings store lives under these names.
        QApplication::setOrganizationName(QString::fromLatin1(DownloadConstants::kSettingsOrganisation));
        QApplication::setApplicationName(QString::fromLatin1(DownloadConstants::kSettingsApplication));
        // A logout or shutdown ends the client as its Exit item does: the loop ends, and the history is saved as
        // the window and the download manager go, with the signals still caught so that a second one cannot cut
        // the save short.
        platform::TerminationSignals termination;
        std::unique_ptr<QSocketNotifier> wake;
        if (termination.isValid()) {
            wake = std::make_unique<QSocketNotifier>(termination.readFd(), QSocketNotifier::Read);
            QObject::connect(wake.get(), &QSocketNotifier::activated, &app, [&termination] {
                termination.takeSignal();
                QCoreApplication::quit();
            });
        }
        int result = 0;
        {
            QuorvelClient window;
            window.show();
            result = app.exec();
        }
        destroyWebViews();
        return result;
    } catch (...) {
        return 0;
    }
}
