#include "downloads/downloadwidget.h"

#include "downloads/downloadtarget.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QPalette>
#include <QSet>
#include <QWebEngineDownloadItem>

#include <cmath>
#include <limits>

namespace {

const QString kCancelledText = QStringLiteral("Download cancelled");
const QString kInterruptedText = QStringLiteral("Download interrupted");

// Targets of the rows whose download is still running: the engine writes them only as bytes arrive, so two
// downloads of the same name could otherwise both pick a name that is free on disk.
QSet<QString> &reservedPaths()
{
    static QSet<QString> paths;
    return paths;
}

} // namespace

DownloadWidget::DownloadWidget(QWebEngineDownloadItem *item, QWidget *parent)
    : QWidget(parent)
    , m_item(item)
{
    setupUi(this);

    QPalette palette = downloadInfoLabel->palette();
    palette.setColor(QPalette::Text, Qt::darkGray);
    downloadInfoLabel->setPalette(palette);

    progressBar->setMaximum(0);

    connect(stopButton, SIGNAL(clicked()), this, SLOT(stop()));
    connect(openButton, SIGNAL(clicked()), this, SLOT(open()));

    if (m_item) {
        m_file = QFileInfo(QDir(m_item->downloadDirectory()).filePath(m_item->downloadFileName()));
        m_url = m_item->url();
    }

    startTracking();
}

DownloadWidget::~DownloadWidget()
{
    releasePath();
    // The retired items share the current one's id, and deleting one while the current lives would unregister it.
    qDeleteAll(m_retiredItems);
    delete m_item.data();
}

quint32 DownloadWidget::downloadId() const
{
    return m_item ? m_item->id() : 0;
}

bool DownloadWidget::isRunning() const
{
    return m_item && !m_item->isFinished() && !isFinishedOk();
}

QString DownloadWidget::partFilePath() const
{
    if (!m_item || m_item->isFinished())
        return QString();
    return QDir(m_item->downloadDirectory()).filePath(m_item->downloadFileName())
        + QLatin1String(kEnginePartFileSuffix);
}

void DownloadWidget::adoptRestartedItem(QWebEngineDownloadItem *item)
{
    if (m_item) {
        disconnect(m_item.data(), nullptr, this, nullptr);
        m_retiredItems.append(m_item.data());
    }
    m_item = item;
    m_url = item->url();
    if (item->state() == QWebEngineDownloadItem::DownloadRequested) {
        // Back into the row's own file, not a fresh "name (1)" beside the part already written.
        item->setDownloadDirectory(m_file.absolutePath());
        item->setDownloadFileName(m_file.fileName());
    }
    connectItem();
}

void DownloadWidget::startTracking()
{
    connectItem();
    downloadInfoLabel->clear();
    progressBar->setValue(0);
    chooseFileName();
    m_startTime.start();
}

void DownloadWidget::connectItem()
{
    if (m_item) {
        connect(m_item.data(), SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(downloadProgress(qint64, qint64)));
        connect(m_item.data(), SIGNAL(finished()), this, SLOT(finished()));
        // The engine keeps a download that it could resume unfinished, so finished() never comes for a broken
        // connection once its own retries are spent; the row would look running for ever without this.
        connect(m_item.data(), &QWebEngineDownloadItem::stateChanged, this,
            [this](QWebEngineDownloadItem::DownloadState state) {
                if (state == QWebEngineDownloadItem::DownloadInterrupted)
                    downloadInfoLabel->setText(kInterruptedText);
            });
    }
}

void DownloadWidget::chooseFileName()
{
    // A restored row gets its path from the history right after construction; the folder rules do not apply.
    if (!m_item) {
        fileNameLabel->setText(m_file.fileName());
        return;
    }

    QString path = m_file.absoluteFilePath();
    // The user's pick in the save dialog stands, and may replace a file on purpose. Any other proposal carries
    // the server's name, which may hold folders: only its cleaned last part goes into the chosen folder, and
    // never over a file that is there.
    if (!isTargetChosenByUser(m_item)) {
        path = uniqueFilePath(
            QFileInfo(QDir(downloadTargetFolder()).filePath(downloadTargetName(m_item))).absoluteFilePath());
    }
    m_file = QFileInfo(path);

    if (m_item->state() == QWebEngineDownloadItem::DownloadRequested) {
        // The directory first: setting it makes the engine re-derive the name, which the name then overrides.
        m_item->setDownloadDirectory(m_file.absolutePath());
        m_item->setDownloadFileName(m_file.fileName());
        reservePath(m_file.absoluteFilePath());
    }

    fileNameLabel->setText(m_file.fileName());
}

QString DownloadWidget::uniqueFilePath(const QString &path)
{
    auto taken
        = [](const QString &candidate) { return downloadPathInUse(candidate) || reservedPaths().contains(candidate); };
    if (!taken(path))
        return path;

    const QFileInfo info(path);
    const QString name = info.fileName();
    const int dot = downloadExtensionStart(name);
    const QString base = name.left(dot);
    const QString extension = name.mid(dot);
    const QDir folder = info.absoluteDir();

    constexpr int kMaxNumber = 9999;
    for (int n = 1; n <= kMaxNumber; ++n) {
        const QString candidate = folder.filePath(fitDownloadFileName(base, QStringLiteral(" (%1)").arg(n), extension));
        if (!taken(candidate))
            return candidate;
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    return folder.filePath(fitDownloadFileName(base, QStringLiteral(" - ") + stamp, extension));
}

void DownloadWidget::reservePath(const QString &path)
{
    releasePath();
    m_reservedPath = path;
    reservedPaths().insert(path);
}

void DownloadWidget::releasePath()
{
    if (!m_reservedPath.isEmpty()) {
        reservedPaths().remove(m_reservedPath);
        m_reservedPath.clear();
    }
}

void DownloadWidget::setLanguage(std::string code)
{
    if (code == m_language)
        return;
    m_language = code;

    const bool chinese = code == "zh";
    const QString openFileText = chinese ? QStringLiteral("打开文件") : QStringLiteral("Open File");
    const QString openPathText = chinese ? QStringLiteral("打开目录") : QStringLiteral("Open File Path");

    if (stopButton->text() == m_openPathText)
        stopButton->setText(openPathText);
    m_openFileText = openFileText;
    m_openPathText = openPathText;
    openButton->setText(m_openFileText);
}

bool DownloadWidget::isFinishedOk() const
{
    if (m_item && m_item->isFinished() && m_item->state() == QWebEngineDownloadItem::DownloadCompleted)
        return true;
    return stopButton->isHidden() && stopButton->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

void DownloadWidget::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    m_received = bytesReceived;
    if (bytesTotal < 0) {
        m_total = 0;
        progressBar->setValue(0);
        progressBar->setMaximum(0);
    } else {
        m_total = qMax(bytesTotal, bytesReceived);
        // The bar takes ints: scale both counts down by the same power of two until the total fits.
        int shift = 0;
        while ((m_total >> shift) > std::numeric_limits<int>::max())
            ++shift;
        // The range first: a value above the old maximum would be ignored.
        progressBar->setMaximum(int(m_total >> shift));
        progressBar->setValue(int(bytesReceived >> shift));
    }
    updateInfoText();
}

void DownloadWidget::updateInfoText()
{
    // The engine still reports progress after a download broke or was cancelled; the end state stays shown.
    if (m_item && m_item->state() == QWebEngineDownloadItem::DownloadInterrupted) {
        downloadInfoLabel->setText(kInterruptedText);
        return;
    }
    if (m_item && m_item->isFinished() && m_item->state() == QWebEngineDownloadItem::DownloadCancelled) {
        downloadInfoLabel->setText(kCancelledText);
        return;
    }
    const qint64 elapsedMs = m_startTime.isValid() ? m_startTime.elapsed() : 0;
    if (!isFinishedOk()) {
        downloadInfoLabel->setText(runningText(m_received, m_total, elapsedMs));
    } else {
        const bool completed = m_item && m_item->state() == QWebEngineDownloadItem::DownloadCompleted;
        downloadInfoLabel->setText(finishedText(m_received, m_total, completed));
    }
}

QString DownloadWidget::runningText(qint64 received, qint64 total, qint64 elapsedMs)
{
    // Before the first millisecond or the first byte there is no rate to show and no time to promise.
    const double speed = elapsedMs > 0 ? double(received) * 1000.0 / double(elapsedMs) : 0.0;
    const bool haveRate = speed > 0.0 && std::isfinite(speed);

    QString remainingText;
    if (total != 0 && haveRate) {
        double remaining = double(total - received) / speed;
        QString unit = tr("seconds");
        if (remaining > 60) {
            remaining = remaining / 60;
            unit = tr("minutes");
        }
        remaining = std::floor(remaining);
        if (remaining == 0)
            remaining = 1;
        remainingText = tr("- %4 %5 remaining").arg(remaining).arg(unit);
    }
    return tr("%1 of %2 (%3/sec) %4")
        .arg(formatSize(received), total == 0 ? tr("?") : formatSize(total), formatSize(haveRate ? qint64(speed) : 0),
            remainingText);
}

QString DownloadWidget::finishedText(qint64 received, qint64 total, bool completed)
{
    // A download that never announced its size and still completed is whole: its size alone says it.
    if (total == 0 && completed)
        return formatSize(received);
    if (total == 0)
        return tr("%1 of %2 - Stopped").arg(formatSize(received), tr("?"));
    if (received != total)
        return tr("%1 of %2 - Stopped").arg(formatSize(received), formatSize(total));
    return formatSize(received);
}

QString DownloadWidget::formatSize(qint64 size)
{
    if (size < 1024)
        return QStringLiteral("%1 %2").arg(size).arg(tr("bytes"));
    if (size < 1048576)
        return QStringLiteral("%1 %2").arg(size / 1024).arg(tr("kB"));
    return QStringLiteral("%1 %2").arg(size / 1048576).arg(tr("MB"));
}

void DownloadWidget::finished()
{
    releasePath();
    if (m_item && m_item->state() == QWebEngineDownloadItem::DownloadCancelled) {
        downloadInfoLabel->setText(kCancelledText);
        return;
    }
    if (m_item && m_item->state() == QWebEngineDownloadItem::DownloadInterrupted) {
        downloadInfoLabel->setText(kInterruptedText);
        return;
    }

    stopButton->setText(m_openPathText);
    updateInfoText();
    emit statusChanged();
}

void DownloadWidget::stop()
{
    if (stopButton->text() == m_openPathText) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_file.absolutePath()));
        return;
    }

    setUpdatesEnabled(false);
    stopButton->setEnabled(false);
    stopButton->hide();
    setUpdatesEnabled(true);
    if (m_item)
        m_item->cancel();
    emit statusChanged();
}

void DownloadWidget::open()
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_file.absoluteFilePath()));
}
