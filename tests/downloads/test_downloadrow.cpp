// The download row's texts, names and states that do not need a running download.

#include "downloads/downloadwidget.h"
#include "downloads/squeezelabel.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Each _data function feeds rows to its namesake through QFETCH. The static DownloadWidget helpers
// are called directly, and only rowWithoutItem and languageTexts build a row, always with a null
// download item.
class TestDownloadRow : public QObject
{
    Q_OBJECT

private slots:
    void formatSize_data();
    void formatSize();
    void runningText_data();
    void runningText();
    void finishedText_data();
    void finishedText();
    void uniqueFilePath_data();
    void uniqueFilePath();
    void rowWithoutItem();
    void languageTexts();
    void squeezeLabelPaintsElidedKeepsText();
    void squeezeLabelPaintsOnce();
};

// Counts the paint events that reach a widget.
class PaintCounter : public QObject
{
public:
    // Public so the test can zero it after the first paints of showing the window, then read it
    // later.
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets every event, paints included, still reach the label, so counting
        // does not change what is drawn.
        return false;
    }
};

void TestDownloadRow::formatSize_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");

    // Below 1024 the size is given in bytes, and 1024 switches to kB.
    QTest::newRow("0") << qint64(0) << "0 bytes";
    QTest::newRow("1023") << qint64(1023) << "1023 bytes";
    QTest::newRow("1024") << qint64(1024) << "1 kB";
    // 1048575 bytes is 1023.999 kB, shown as 1023, so values are floored. MB starts only at
    // exactly 1048576.
    QTest::newRow("1048575") << qint64(1048575) << "1023 kB";
    QTest::newRow("1048576") << qint64(1048576) << "1 MB";
    // There is no unit beyond MB: 2 GiB reads 2048 MB, and 5 GiB minus one byte floors to 5119 MB.
    // qint64 carries these sizes past the 32-bit range.
    QTest::newRow("2 GiB") << qint64(2147483648LL) << "2048 MB";
    QTest::newRow("5 GiB - 1") << qint64(5368709119LL) << "5119 MB";
}

void TestDownloadRow::formatSize()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(DownloadWidget::formatSize(size), text);
}

void TestDownloadRow::runningText_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");

    const qint64 kB = 1024;
    // 512 kB in 4 s is 128 kB/sec, and the 1536 kB still missing take 1536 / 128 = 12 seconds.
    QTest::newRow("example") << 512 * kB << 2048 * kB << qint64(4000)
                             << "512 kB of 2 MB (128 kB/sec) - 12 seconds remaining";
    // With a total of 0 the size reads "?" and the time part is dropped, leaving only the trailing
    // space after the speed.
    QTest::newRow("no total") << 512 * kB << qint64(0) << qint64(4000) << "512 kB of ? (128 kB/sec) ";
    // 3000 kB floors to 2 MB on both sides. Nothing is left, yet the time reads 1 second, as it
    // does for the half second left in the next row.
    QTest::newRow("more than announced") << 3000 * kB << 3000 * kB << qint64(1000)
                                         << "2 MB of 2 MB (2 MB/sec) - 1 seconds remaining";
    QTest::newRow("under a second") << 1000 * kB << 1500 * kB << qint64(1000)
                                    << "1000 kB of 1 MB (1000 kB/sec) - 1 seconds remaining";
    // 6000 kB left at 100 kB/sec is 60 s, still given in seconds. The 90 s of the next row switch
    // to minutes and floor to 1.
    QTest::newRow("exactly 60 s") << 100 * kB << 6100 * kB << qint64(1000)
                                  << "100 kB of 5 MB (100 kB/sec) - 60 seconds remaining";
    QTest::newRow("90 s floors to 1 min")
        << 100 * kB << 9100 * kB << qint64(1000) << "100 kB of 8 MB (100 kB/sec) - 1 minutes remaining";
    // With no elapsed time the speed reads 0 bytes/sec and no time is given, the same as when
    // nothing has arrived after 5 s.
    QTest::newRow("0 ms elapsed") << 100 * kB << 200 * kB << qint64(0) << "100 kB of 200 kB (0 bytes/sec) ";
    QTest::newRow("no byte yet") << qint64(0) << 200 * kB << qint64(5000) << "0 bytes of 200 kB (0 bytes/sec) ";
    QTest::newRow("nothing at all") << qint64(0) << qint64(0) << qint64(0) << "0 bytes of ? (0 bytes/sec) ";
    QTest::newRow("3 GiB of 4 GiB") << qint64(3) << qint64(4) << qint64(1000)
                                    << "3 bytes of 4 bytes (3 bytes/sec) - 1 seconds remaining";
    // 3 GiB over 30 s is 102.4 MB/sec, shown as 102, and the 1024 MB left take 10 s.
    QTest::newRow("beyond 2 GiB") << qint64(3221225472LL) << qint64(4294967296LL) << qint64(30000)
                                  << "3072 MB of 4096 MB (102 MB/sec) - 10 seconds remaining";
}

void TestDownloadRow::runningText()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);
    QCOMPARE(DownloadWidget::runningText(received, total, elapsedMs), text);
}

void TestDownloadRow::finishedText_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("text");

    QTest::newRow("completed whole") << qint64(2097152) << qint64(2097152) << true << "2 MB";
    // Completed rows show only the received size, so 5000 bytes reads 4 kB even with no announced
    // total.
    QTest::newRow("completed, size never announced") << qint64(5000) << qint64(0) << true << "4 kB";
    // Stopped rows add the total, or "?" when it is 0, and then the word Stopped.
    QTest::newRow("stopped part way") << qint64(1024) << qint64(2097152) << false << "1 kB of 2 MB - Stopped";
    QTest::newRow("stopped, no total") << qint64(1024) << qint64(0) << false << "1 kB of ? - Stopped";
    QTest::newRow("stopped beyond 2 GiB")
        << qint64(2147483648LL) << qint64(6442450944LL) << false << "2048 MB of 6144 MB - Stopped";
}

void TestDownloadRow::finishedText()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(bool, completed);
    QFETCH(QString, text);
    QCOMPARE(DownloadWidget::finishedText(received, total, completed), text);
}

void TestDownloadRow::uniqueFilePath_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("free") << QStringList() << "a.txt"
                          << "a.txt";
    // The number goes before the extension and counts past every taken name: with a.txt and a
    // (1).txt present, the next is a (2).txt.
    QTest::newRow("taken") << QStringList({ "a.txt" }) << "a.txt"
                           << "a (1).txt";
    QTest::newRow("taken twice") << QStringList({ "a.txt", "a (1).txt" }) << "a.txt"
                                 << "a (2).txt";
    QTest::newRow("no extension") << QStringList({ "README" }) << "README"
                                  << "README (1)";
    // A leading dot does not start an extension here, so the number goes at the end.
    QTest::newRow("leading dot") << QStringList({ ".profile" }) << ".profile"
                                 << ".profile (1)";
    // For src.tar.gz both extensions stay after the number. In v1.2 notes.pdf the inner dot stays
    // in the name and only .pdf follows the number.
    QTest::newRow("tar archive") << QStringList({ "src.tar.gz" }) << "src.tar.gz"
                                 << "src (1).tar.gz";
    QTest::newRow("dots in the name") << QStringList({ "v1.2 notes.pdf" }) << "v1.2 notes.pdf"
                                      << "v1.2 notes (1).pdf";
    QTest::newRow("a folder of that name") << QStringList({ "dir/" }) << "dir"
                                           << "dir (1)";
    // "name>target" is a link to a file of the folder; "gone" is never created. The engine opens both the name and
    // its part file through links, so any entry at either takes the name.
    QTest::newRow("dangling link") << QStringList({ "a.txt>gone" }) << "a.txt"
                                   << "a (1).txt";
    QTest::newRow("live link") << QStringList({ "b.txt", "a.txt>b.txt" }) << "a.txt"
                               << "a (1).txt";
    // The part file a.txt.download alone takes a.txt, and a dangling link at a numbered part file
    // moves the number on to 2.
    QTest::newRow("part file") << QStringList({ "a.txt.download" }) << "a.txt"
                               << "a (1).txt";
    QTest::newRow("dangling link at the part file") << QStringList({ "a.txt.download>gone" }) << "a.txt"
                                                    << "a (1).txt";
    QTest::newRow("numbered part file taken") << QStringList({ "a.txt", "a (1).txt.download>gone" }) << "a.txt"
                                              << "a (2).txt";
}

void TestDownloadRow::uniqueFilePath()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    // Each data row gets a fresh empty folder, removed when the function returns.
    QTemporaryDir folder;
    for (const QString &entry : existing) {
        // A trailing slash marks a folder, which is made without the slash.
        if (entry.endsWith('/')) {
            QVERIFY(QDir(folder.path()).mkdir(entry.chopped(1)));
        } else if (entry.contains('>')) {
            const QStringList parts = entry.split('>');
            // QFile::link takes the target first, so the link at parts.at(0) points to
            // parts.at(1). With "gone" the link dangles.
            QVERIFY(QFile::link(folder.filePath(parts.at(1)), folder.filePath(parts.at(0))));
        } else {
            QFile file(folder.filePath(entry));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    // Both sides are full paths in the temporary folder, so only the file name part can differ.
    QCOMPARE(DownloadWidget::uniqueFilePath(folder.filePath(name)), folder.filePath(expected));
}

void TestDownloadRow::rowWithoutItem()
{
    QWidget dialog;
    // The row gets a null download item and a plain widget as parent, which is then shown and
    // hidden.
    DownloadWidget row(nullptr, &dialog);
    QCOMPARE(row.objectName(), QStringLiteral("DownloadItem"));
    QCOMPARE(row.stopButton->text(), QStringLiteral("Stop"));
    // Without setLanguage the open button carries the Chinese text, while the stop button is
    // English.
    QCOMPARE(row.openButton->text(), QStringLiteral("打开文件"));
    // A maximum of 0 with QProgressBar's default minimum of 0 shows a busy indicator instead of a
    // percentage.
    QCOMPARE(row.progressBar->maximum(), 0);
    QVERIFY(row.downloadInfoLabel->text().isEmpty());

    // Neither a row that was never shown nor one inside a hidden dialog counts as finished ok.
    QVERIFY(!row.isFinishedOk());
    dialog.show();
    QVERIFY(!row.isFinishedOk());
    dialog.hide();
    QVERIFY(!row.isFinishedOk());
    dialog.show();

    // The user's stop: the button goes, statusChanged comes once, and from then on the row is done.
    QSignalSpy status(&row, &DownloadWidget::statusChanged);
    QTest::mouseClick(row.stopButton, Qt::LeftButton);
    QCOMPARE(status.count(), 1);
    QVERIFY(row.stopButton->isHidden());
    // The stop button is both hidden and disabled after the click, so it cannot be clicked again.
    QVERIFY(!row.stopButton->isEnabled());
    QVERIFY(row.isFinishedOk());
    dialog.hide();
    // Once stopped, hiding the dialog no longer changes the answer, unlike before the stop.
    QVERIFY(row.isFinishedOk());
}

void TestDownloadRow::languageTexts()
{
    // No parent is needed, since only the button texts are checked.
    DownloadWidget row(nullptr, nullptr);
    // The row's code starts empty, so an empty code changes nothing.
    row.setLanguage("");
    QCOMPARE(row.openButton->text(), QStringLiteral("打开文件"));

    row.setLanguage("en");
    QCOMPARE(row.openButton->text(), QStringLiteral("Open File"));
    // Stop reads the same in both languages; only the open button changes.
    QCOMPARE(row.stopButton->text(), QStringLiteral("Stop"));
    row.setLanguage("zh");
    QCOMPARE(row.openButton->text(), QStringLiteral("打开文件"));
    QCOMPARE(row.stopButton->text(), QStringLiteral("Stop"));
    // Letter case counts: only "zh" is Chinese.
    row.setLanguage("ZH");
    QCOMPARE(row.openButton->text(), QStringLiteral("Open File"));
}

void TestDownloadRow::squeezeLabelPaintsElidedKeepsText()
{
    SqueezeLabel label;
    const QString text = QStringLiteral("a-very-long-file-name-that-does-not-fit-START") + QString(80, 'x')
        + QStringLiteral("END-of-name.csv");
    label.setText(text);
    label.resize(150, 30);
    QImage image(label.size(), QImage::Format_ARGB32);
    label.render(&image);
    // text() still returns the full name after painting, so the eliding happens only in what is
    // drawn.
    QCOMPARE(label.text(), text);

    // The painted text is the elided one: the same as a label showing the elided text itself.
    QLabel reference;
    // The reference uses the label's own font metrics and width, so any difference in the images
    // comes from what was painted.
    reference.setText(label.fontMetrics().elidedText(text, Qt::ElideMiddle, 150));
    reference.resize(150, 30);
    QImage expected(reference.size(), QImage::Format_ARGB32);
    reference.render(&expected);
    // QImage equality compares pixels, so both labels must draw the same glyphs in the same place.
    QCOMPARE(image, expected);
}

void TestDownloadRow::squeezeLabelPaintsOnce()
{
    // A text that does not fit must not make the label schedule its own next paint.
    SqueezeLabel label;
    label.setText(QString(300, 'y'));
    label.resize(100, 30);
    PaintCounter counter;
    label.installEventFilter(&counter);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label));
    // The first 300 ms let the paints from showing the window pass before the count is reset.
    QTest::qWait(300);
    counter.paints = 0;
    QTest::qWait(500);
    // Any paint in the following 500 ms would come from the label asking for its own repaint.
    QCOMPARE(counter.paints, 0);
}

// QTEST_MAIN creates the application and runs every private slot. The moc include is needed
// because TestDownloadRow declares Q_OBJECT in this .cpp.
QTEST_MAIN(TestDownloadRow)
#include "test_downloadrow.moc"
