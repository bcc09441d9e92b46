// The yardstick of the start-up benchmark: a bare QWebEngineView window of the client's size on the given page.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    int result = 0;
    {
        QWebEngineView view;
        view.resize(1024, 700);
        view.load(QUrl(QString::fromLocal8Bit(argv[1])));
        view.show();
        result = app.exec();
    }
    return result;
}
