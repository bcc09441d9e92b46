#include "downloads/downloadmanager.h"

#include "downloads/autosaver.h"
#include "downloads/downloadconstants.h"
#include "downloads/downloadmodel.h"
#include "downloads/downloadwidget.h"

#include <QFileIconProvider>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMetaEnum>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QWebEngineDownloadItem>

namespace {

QString rowKey(int row, const char *name)
{
    return QString::fromLatin1(DownloadConstants::kRowPrefix).arg(row) + QLatin1String(name);
}

QPixmap filePixmap(const QIcon &icon)
{
    return icon.pixmap(DownloadConstants::kFileIconSize, DownloadConstants::kFileIconSize, QIcon::Normal, QIcon::Off);
}

} // namespace

DownloadManager::DownloadManager(QWidget *parent)
    : QDialog(parent)
    , m_autoSaver(new AutoSaver(this))
    , m_model(nullptr)
{
    setupUi(this);
    m_language = "";

    downloadsView->setShowGrid(false);
    downloadsView->verticalHeader()->hide();
    downloadsView->horizontalHeader()->hide();
    downloadsView->setAlternatingRowColors(true);
    downloadsView->horizontalHeader()->setStretchLastSection(true);

    m_model = new DownloadModel(this);
    downloadsView->setModel(m_model);

    connect(cleanupButton, SIGNAL(clicked()), this, SLOT(cleanup()));

    loadSettings();
}

DownloadManager::~DownloadManager()
{
    m_autoSaver->changeOccurred();
    m_autoSaver->saveIfPending();
    delete m_iconProvider;
    m_iconProvider = nullptr;
    // The view goes with the dialog's children after this body; let it forget the model first.
    downloadsView->setModel(nullptr);
    delete m_model;
}

void DownloadManager::setLanguage(const std::string &language)
{
    if (language == m_language)
        return;
    m_language = language;

    if (language == "zh") {
        m_downloadText = QStringLiteral("下载");
        m_openPathText = QStringLiteral("打开目录");
        cleanupButton->setText(QStringLiteral("清空"));
        setWindowTitle(QStringLiteral("下载"));
    } else {
        m_downloadText = QStringLiteral("Downloads");
        m_openPathText = QStringLiteral("Open File Path");
        cleanupButton->setText(QStringLiteral("Clear"));
        setWindowTitle(QStringLiteral("Downloads"));
    }

    for (DownloadWidget *row : qAsConst(m_downloads))
        row->setLanguage(m_language);
}

DownloadManager::RemovePolicy DownloadManager::removePolicy() const
{
    return m_removePolicy;
}

void DownloadManager::setRemovePolicy(RemovePolicy policy)
{
    if (policy == m_removePolicy)
        return;
    m_removePolicy = policy;
    m_autoSaver->changeOccurred();
}

void DownloadManager::download(QWebEngineDownloadItem *download)
{
    if (!download)
        return;
    // A broken connection makes the engine restart the download and request it again under the same id; that
    // is the running row's download, not a new one.
    for (DownloadWidget *row : qAsConst(m_downloads)) {
        if (row->isRunning() && row->downloadId() == download->id()) {
            row->adoptRestartedItem(download);
            return;
        }
    }
    addDownloadWidget(new DownloadWidget(download, this));
}

bool DownloadManager::hasRunningDownload(quint32 id) const
{
    for (const DownloadWidget *row : m_downloads) {
        if (row->isRunning() && row->downloadId() == id)
            return true;
    }
    return false;
}

void DownloadManager::addDownloadWidget(DownloadWidget *widget)
{
    addDownloadWidgets({ widget });
}

void DownloadManager::addDownloadWidgets(const QList<DownloadWidget *> &widgets)
{
    if (widgets.isEmpty())
        return;
    for (DownloadWidget *widget : widgets) {
        widget->setLanguage(m_language);
        connect(widget, SIGNAL(statusChanged()), this, SLOT(updateRow()));
    }

    // One insertion for the whole restored history: a visible view lays out every row widget at each insertion.
    const int first = m_downloads.count();
    m_model->beginInsertRows(QModelIndex(), first, first + widgets.count() - 1);
    m_downloads.append(widgets);
    m_model->endInsertRows();

    updateItemCountText();
    show();

    const QPixmap icon = filePixmap(style()->standardIcon(QStyle::SP_FileIcon));
    for (int row = first; row < m_downloads.count(); ++row) {
        DownloadWidget *widget = m_downloads.at(row);
        downloadsView->setIndexWidget(m_model->index(row, 0), widget);
        widget->fileIcon->setPixmap(icon);
        downloadsView->setRowHeight(row, widget->sizeHint().height());
    }
}

void DownloadManager::updateItemCountText()
{
    itemCount->setText(QStringLiteral("%1 ").arg(m_downloads.count()) + m_downloadText);
}

int DownloadManager::countActiveDownloads() const
{
    int count = 0;
    for (const DownloadWidget *row : m_downloads) {
        if (row->stopButton->text() != m_openPathText)
            ++count;
    }
    return count;
}

void DownloadManager::updateCleanupButton()
{
    cleanupButton->setEnabled(m_downloads.count() - countActiveDownloads() > 0);
}

void DownloadManager::updateRow()
{
    DownloadWidget *widget = qobject_cast<DownloadWidget *>(sender());
    const int row = m_downloads.indexOf(widget);
    if (row < 0)
        return;

    if (!m_iconProvider)
        m_iconProvider = new QFileIconProvider;
    QIcon icon = m_iconProvider->icon(widget->m_file);
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_FileIcon);
    widget->fileIcon->setPixmap(filePixmap(icon));

    downloadsView->setRowHeight(row, widget->minimumSizeHint().height());

    if (widget->isFinishedOk() && m_removePolicy == SuccessFullDownload)
        m_model->removeRows(row, 1, QModelIndex());

    updateCleanupButton();
}

void DownloadManager::cleanup()
{
    if (m_downloads.isEmpty())
        return;
    m_model->removeRows(0, m_downloads.count(), QModelIndex());
    updateItemCountText();
    if (m_downloads.isEmpty() && m_iconProvider) {
        delete m_iconProvider;
        m_iconProvider = nullptr;
    }
    m_autoSaver->changeOccurred();
}

void DownloadManager::save()
{
    QSettings settings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
    settings.beginGroup(DownloadConstants::kSettingsGroup);

    const QMetaEnum policyEnum = QMetaEnum::fromType<RemovePolicy>();
    settings.setValue(DownloadConstants::kKeyRemovePolicy, QString::fromLatin1(policyEnum.valueToKey(m_removePolicy)));
    settings.setValue(DownloadConstants::kKeySize, size());
    if (m_removePolicy == Exit)
        return;

    for (int i = 0; i < m_downloads.count(); ++i) {
        const DownloadWidget *row = m_downloads.at(i);
        settings.setValue(rowKey(i, DownloadConstants::kRowUrl), row->m_url);
        settings.setValue(rowKey(i, DownloadConstants::kRowLocation), row->m_file.filePath());
        settings.setValue(rowKey(i, DownloadConstants::kRowDone), row->isFinishedOk());
    }
    for (int i = m_downloads.count(); settings.contains(rowKey(i, DownloadConstants::kRowUrl)); ++i) {
        settings.remove(rowKey(i, DownloadConstants::kRowUrl));
        settings.remove(rowKey(i, DownloadConstants::kRowLocation));
        settings.remove(rowKey(i, DownloadConstants::kRowDone));
    }
}

void DownloadManager::loadSettings()
{
    QSettings settings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
    settings.beginGroup(DownloadConstants::kSettingsGroup);

    QSize storedSize = settings.value(DownloadConstants::kKeySize).toSize();
    if (storedSize.isValid()) {
        // A hand-edited or damaged store must not open a window larger than the screen.
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            storedSize = storedSize.boundedTo(screen->availableGeometry().size());
        resize(storedSize);
    }

    const QString policyText = settings.value(DownloadConstants::kKeyRemovePolicy, QStringLiteral("Never")).toString();
    // Only a key name exactly as written selects a policy; keyToValue would also take scoped names.
    const QMetaEnum policyEnum = QMetaEnum::fromType<RemovePolicy>();
    m_removePolicy = Never;
    for (int i = 0; i < policyEnum.keyCount(); ++i) {
        if (policyText == QLatin1String(policyEnum.key(i)))
            m_removePolicy = RemovePolicy(policyEnum.value(i));
    }

    QList<DownloadWidget *> restored;
    for (int i = 0; settings.contains(rowKey(i, DownloadConstants::kRowUrl)); ++i) {
        const QUrl url = settings.value(rowKey(i, DownloadConstants::kRowUrl)).toUrl();
        const QString location = settings.value(rowKey(i, DownloadConstants::kRowLocation)).toString();
        const bool done = settings.value(rowKey(i, DownloadConstants::kRowDone), true).toBool();
        if (!done || url.isEmpty() || location.isEmpty())
            continue;

        DownloadWidget *widget = new DownloadWidget(nullptr, this);
        widget->m_file = QFileInfo(location);
        widget->fileNameLabel->setText(widget->m_file.fileName());
        widget->m_url = url;
        widget->stopButton->hide();
        widget->stopButton->setEnabled(false);
        widget->progressBar->hide();
        restored.append(widget);
    }
    addDownloadWidgets(restored);

    updateCleanupButton();
}
