// Writes Qt's qwebchannel.js to the file named by its one argument; exit code 1 when that fails.
#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The WebChannel library registers the script's resource when a channel is made.
    QWebChannel channel;
    if (argc != 2)
        return 1;
    QFile source(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile target(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    const QByteArray script = source.readAll();
    return target.write(script) == script.size() ? 0 : 1;
}
