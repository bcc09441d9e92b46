// The resource bundle every program of the client carries: our own icon and close-button images and Qt's
// Chinese catalogue, with which Qt's own dialog texts read in Chinese.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void imagesAreInTheBundle_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size");
        QTest::newRow("application icon") << ":/Resources/QuorvelClient.ico" << QSize(128, 128);
        QTest::newRow("close button") << ":/Resources/icon_close_normal.png" << QSize(22, 22);
        QTest::newRow("close button, hover") << ":/Resources/icon_close_hover.png" << QSize(22, 22);
    }

    void imagesAreInTheBundle()
    {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
    }

    // One 128 x 128 image of 32 bits per pixel: the one size the tray and the window icon are drawn from.
    void iconFileHoldsOne32BitImage()
    {
        QFile icon(":/Resources/QuorvelClient.ico");
        QVERIFY(icon.open(QIODevice::ReadOnly));
        const QByteArray data = icon.readAll();
        QCOMPARE(data.size(), 67646);
        QCOMPARE(data.left(6), QByteArray("\0\0\1\0\1\0", 6));
        QCOMPARE(quint8(data[6]), quint8(128));
        QCOMPARE(quint8(data[12]), quint8(32));
    }

    void alertIconIsNotInTheBundle() { QVERIFY(!QFile::exists(":/Resources/icon1.ico")); }

    void chineseCatalogueTranslatesQtsOwnTexts()
    {
        QVERIFY(QFile::exists(":/Resources/qt_zh_CN.qm"));
        for (const char *module : { "qtbase", "qtscript", "qtmultimedia", "qtxmlpatterns" })
            QVERIFY2(QFile::exists(QStringLiteral(":/Resources/%1_zh_CN.qm").arg(module)), module);
        QTranslator translator;
        QVERIFY(translator.load(":/Resources/qt_zh_CN.qm"));
        QDialogButtonBox english(QDialogButtonBox::Cancel);
        QCOMPARE(english.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QDialogButtonBox chinese(QDialogButtonBox::Cancel);
        QCOMPARE(chinese.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
        QCoreApplication::removeTranslator(&translator);
        QDialogButtonBox again(QDialogButtonBox::Cancel);
        QCOMPARE(again.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    }
};

QTEST_MAIN(TestResources)
#include "test_resources.moc"
