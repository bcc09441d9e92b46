#include "downloads/downloadmanager.h"

#include "downloads/autosaver.h"
#include "downloads/downloadconstants.h"
#include "downloads/downloadmodel.h"
#include "downloads/downloadwidget.h"
#include "downloads/inigroupeditor.h"

#include "platform/openfiles.h"
#include "platform/storeread.h"
#include "platform/storesave.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QThread>
#include <QThreadPool>
#include <QWebEngineDownloadItem>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

QString rowKey(int row, const char *name)
{
    // The prefix split once around its number: a save builds three keys a row, and arg() costs a tenth of it.
    static const QStringList parts = QString::fromLatin1(DownloadConstants::kRowPrefix).split(QStringLiteral("%1"));
    QString key;
    key.reserve(32);
    key += parts.at(0);
    key += QString::number(row);
    key += parts.at(1);
    key += QLatin1String(name);
    return key;
}

QPixmap filePixmap(const QIcon &icon)
{
    return icon.pixmap(DownloadConstants::kFileIconSize, DownloadConstants::kFileIconSize, QIcon::Normal, QIcon::Off);
}

// type "/" subtype, each a token of at most 127 characters, as media types are registered.
bool isMediaType(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]{0,126}$"));
    return pattern.match(text).hasMatch();
}

QByteArray encodedUrl(const QUrl &url)
{
    return url.isValid() ? url.toEncoded() : QByteArray();
}

// A row's address in the store: a QUrl, which the editor writes from its encoded form.
void setUrlValue(QSettings &store, const QString &key, const QByteArray &encoded)
{
    store.setValue(key, QUrl::fromEncoded(encoded));
}

void setUrlValue(IniGroupEditor &store, const QString &key, const QByteArray &encoded)
{
    store.setEncodedUrl(key, encoded);
}

// The history's group of the user's store, as a save through QSettings writes it, with the files that QSettings
// reads a key from when the store lacks it: their keys count for contains(), as they do for a QSettings of the
// organisation and application, so the pruning goes as far as it went through one.
class StoreWithFallbacks
{
public:
    StoreWithFallbacks(QSettings &store, const QStringList &fallbackFiles)
        : m_store(store)
    {
        for (const QString &file : fallbackFiles) {
            if (!QFileInfo::exists(file))
                continue;
            platform::StoreSettings fallback = platform::openSettingsStore(file);
            fallback->beginGroup(DownloadConstants::kSettingsGroup);
            m_fallbacks.push_back(std::move(fallback));
        }
    }

    void setValue(const QString &key, const QVariant &value) { m_store.setValue(key, value); }
    void remove(const QString &key) { m_store.remove(key); }
    bool contains(const QString &key) const
    {
        return m_store.contains(key)
            || std::any_of(m_fallbacks.begin(), m_fallbacks.end(),
                [&key](const platform::StoreSettings &fallback) { return fallback->contains(key); });
    }
    QSettings &store() { return m_store; }

private:
    QSettings &m_store;
    std::vector<platform::StoreSettings> m_fallbacks;
};

void setUrlValue(StoreWithFallbacks &store, const QString &key, const QByteArray &encoded)
{
    setUrlValue(store.store(), key, encoded);
}

// The widget of a row restored from the history: no item, the saved file and address, no stop button, no bar.
DownloadWidget *restoredWidget(const QByteArray &url, const QString &location, QWidget *parent)
{
    auto *widget = new DownloadWidget(nullptr, parent);
    widget->m_file = QFileInfo(location);
    widget->fileNameLabel->setText(widget->m_file.fileName());
    widget->m_url = QUrl::fromEncoded(url);
    widget->stopButton->hide();
    widget->stopButton->setEnabled(false);
    widget->progressBar->hide();
    return widget;
}

// The files that QSettings reads a key from when the store itself lacks it: the organisation's file beside the
// store and both files in each system configuration folder.
QStringList fallbackStoreFiles(const QString &storeFile)
{
    QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    folders << QLibraryInfo::location(QLibraryInfo::SettingsPath);
    const QString organisation = QLatin1String(DownloadConstants::kSettingsOrganisation);
    const QStringList names = { organisation + QLatin1Char('/') + QLatin1String(DownloadConstants::kSettingsApplication)
            + QLatin1String(".conf"),
        organisation + QLatin1String(".conf") };
    QStringList files;
    for (const QString &folder : qAsConst(folders)) {
        for (const QString &name : names) {
            const QString file = QDir(folder).absoluteFilePath(name);
            if (file != storeFile && !files.contains(file))
                files << file;
        }
    }
    return files;
}

bool anyExists(const QStringList &files)
{
    return std::any_of(files.begin(), files.end(), [](const QString &file) { return QFileInfo::exists(file); });
}

// How the engine names the temporary files it creates (a download before its target is known among them).
constexpr char kEngineTemporaryPrefix[] = ".org.chromium.Chromium.";

// The manager whose unsaved changes an exit() must not drop; see saveBeforeExit().
DownloadManager *g_liveManager = nullptr;

} // namespace

DownloadManager::DownloadManager(QWidget *parent)
    : QDialog(parent)
    , m_autoSaver(new AutoSaver(this))
    , m_model(nullptr)
    , m_openStore(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication)
    , m_fallbackStoreFiles(fallbackStoreFiles(m_openStore.fileName()))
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
    m_standardFileIcon = filePixmap(style()->standardIcon(QStyle::SP_FileIcon));

    // Made after the view's own connections, so the view has already scrolled, resized or dropped rows when the
    // rows in view are looked up.
    QScrollBar *scrollBar = downloadsView->verticalScrollBar();
    connect(scrollBar, &QScrollBar::valueChanged, this, &DownloadManager::showRowsInView);
    connect(scrollBar, &QScrollBar::rangeChanged, this, &DownloadManager::showRowsInView);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &DownloadManager::showRowsInView);

    connect(cleanupButton, SIGNAL(clicked()), this, SLOT(cleanup()));

    loadSettings();

    static const bool exitHookInstalled = std::atexit(&DownloadManager::saveBeforeExit) == 0;
    Q_UNUSED(exitHookInstalled);
    g_liveManager = this;
}

DownloadManager::~DownloadManager()
{
    if (g_liveManager == this)
        g_liveManager = nullptr;
    m_closing = true;
    m_autoSaver->changeOccurred();
    m_autoSaver->saveIfPending();
    delete m_iconProvider;
    m_iconProvider = nullptr;
    disconnect(downloadsView->verticalScrollBar(), nullptr, this, nullptr);
    disconnect(m_model, nullptr, this, nullptr);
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

    // A row without widget takes the language when it gets one.
    for (const Row &row : qAsConst(m_rows)) {
        if (row.widget)
            row.widget->setLanguage(m_language);
    }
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
    for (Row &row : m_rows) {
        if (row.widget && row.widget->isRunning() && row.widget->downloadId() == download->id()) {
            row.widget->adoptRestartedItem(download);
            row.historyUrl = encodedHistoryUrl(row.widget->m_url, download->mimeType());
            return;
        }
    }
    addDownloadWidget(new DownloadWidget(download, this), download->mimeType());
}

bool DownloadManager::hasRunningDownload(quint32 id) const
{
    for (const Row &row : m_rows) {
        if (row.widget && row.widget->isRunning() && row.widget->downloadId() == id)
            return true;
    }
    return false;
}

QList<DownloadWidget *> DownloadManager::downloadWidgets() const
{
    // A widget is only how a row shows; making one leaves the list as it is.
    auto *self = const_cast<DownloadManager *>(this);
    QList<DownloadWidget *> widgets;
    widgets.reserve(m_rows.count());
    for (int row = 0; row < m_rows.count(); ++row)
        widgets.append(self->widgetOfRow(row));
    return widgets;
}

QUrl DownloadManager::historyUrl(const QUrl &url, const QString &mimeType)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob")) {
        QString mediaType = mimeType;
        if (scheme == QLatin1String("data")) {
            // "data:" [media type] [";" parameters] "," body; the delimiters are never percent-encoded.
            const QString path = url.path(QUrl::FullyEncoded);
            int end = 0;
            while (end < path.size() && path.at(end) != QLatin1Char(';') && path.at(end) != QLatin1Char(','))
                ++end;
            mediaType = QUrl::fromPercentEncoding(path.left(end).toLatin1());
        }
        if (!isMediaType(mediaType))
            mediaType.clear();
        return QUrl(scheme + QLatin1Char(':') + mediaType);
    }

    const QByteArray encoded = url.toEncoded();
    if (encoded.size() <= DownloadConstants::kMaxHistoryUrlBytes)
        return url;
    QByteArray cut = encoded.left(DownloadConstants::kMaxHistoryUrlBytes);
    // Not inside a percent escape, which would make the address invalid.
    const int percent = cut.lastIndexOf('%');
    if (percent >= 0 && percent > cut.size() - 3)
        cut.truncate(percent);
    // Nor inside a character that several escaped UTF-8 bytes make up.
    auto escapedByteAt = [&cut](int end) {
        return end >= 3 && cut.at(end - 3) == '%' ? QByteArray::fromHex(cut.mid(end - 2, 2)).at(0) & 0xff : -1;
    };
    int end = cut.size();
    int continuations = 0;
    while (continuations < 3 && (escapedByteAt(end) & 0xc0) == 0x80 && escapedByteAt(end) >= 0) {
        end -= 3;
        ++continuations;
    }
    const int lead = escapedByteAt(end);
    const int needed = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    if (lead >= 0xc0 && needed > continuations)
        cut.truncate(end - 3);
    else if (lead < 0xc0 && continuations > 0)
        cut.truncate(end);
    const QUrl shortened = QUrl::fromEncoded(cut, QUrl::StrictMode);
    // The store writes an invalid address as an empty one, and the restore skips a row without address.
    if (shortened.isValid() && !shortened.isEmpty())
        return shortened;
    return scheme.isEmpty() ? QUrl() : QUrl(scheme + QLatin1Char(':'));
}

QByteArray DownloadManager::encodedHistoryUrl(const QUrl &url, const QString &mimeType)
{
    // Mostly the address is kept as it is, and encoding it once is all the work.
    const QString scheme = url.scheme();
    if (url.isValid() && scheme != QLatin1String("data") && scheme != QLatin1String("blob")) {
        const QByteArray encoded = url.toEncoded();
        if (encoded.size() <= DownloadConstants::kMaxHistoryUrlBytes)
            return encoded;
    }
    return encodedUrl(historyUrl(url, mimeType));
}

void DownloadManager::addDownloadWidget(DownloadWidget *widget, const QString &mimeType)
{
    Row row;
    row.widget = widget;
    row.historyUrl = encodedHistoryUrl(widget->m_url, mimeType);
    addRows({ row });
    // Saved now, not only when the manager goes: a session that ends by a signal or a lost display would lose it.
    m_autoSaver->changeOccurred();
}

void DownloadManager::addRows(const QVector<Row> &rows)
{
    if (rows.isEmpty())
        return;

    // One insertion for the whole restored history, so that the view lays out once.
    const int first = m_rows.count();
    m_model->beginInsertRows(QModelIndex(), first, first + rows.count() - 1);
    m_rows += rows;
    m_model->endInsertRows();

    updateItemCountText();
    show();

    for (int row = first; row < m_rows.count(); ++row) {
        if (m_rows.at(row).widget)
            placeWidget(row);
    }
    showRowsInView();
}

DownloadWidget *DownloadManager::widgetOfRow(int row)
{
    if (!m_rows.at(row).widget) {
        Row &entry = m_rows[row];
        entry.widget = restoredWidget(entry.historyUrl, entry.location, this);
        entry.location.clear();
        placeWidget(row);
    }
    return m_rows.at(row).widget;
}

void DownloadManager::placeWidget(int row)
{
    DownloadWidget *widget = m_rows.at(row).widget;
    widget->setLanguage(m_language);
    connect(widget, SIGNAL(statusChanged()), this, SLOT(updateRow()));
    downloadsView->setIndexWidget(m_model->index(row, 0), widget);
    widget->fileIcon->setPixmap(m_standardFileIcon);
    const int height = widget->sizeHint().height();
    if (downloadsView->rowHeight(row) != height)
        downloadsView->setRowHeight(row, height);
}

void DownloadManager::showRowsInView()
{
    // Placing a widget can scroll or resize the view, which calls this again: that call only asks for another
    // pass over the rows in view.
    if (m_showingRows) {
        m_showRowsAgain = true;
        return;
    }
    m_showingRows = true;
    do {
        m_showRowsAgain = false;
        const int top = downloadsView->rowAt(0);
        if (top < 0)
            break;
        const int bottom = downloadsView->viewport()->height();
        for (int row = top; row < m_rows.count() && downloadsView->rowViewportPosition(row) < bottom; ++row)
            widgetOfRow(row);
    } while (m_showRowsAgain);
    m_showingRows = false;
}

bool DownloadManager::isFinishedOk(int row) const
{
    const DownloadWidget *widget = m_rows.at(row).widget;
    // A row without widget is a restored one, and restored rows count as finished ok.
    return !widget || widget->isFinishedOk();
}

int DownloadManager::rowOf(const DownloadWidget *widget) const
{
    for (int row = 0; widget && row < m_rows.count(); ++row) {
        if (m_rows.at(row).widget == widget)
            return row;
    }
    return -1;
}

void DownloadManager::updateItemCountText()
{
    itemCount->setText(QStringLiteral("%1 ").arg(m_rows.count()) + m_downloadText);
}

int DownloadManager::countActiveDownloads() const
{
    // A restored row's stop button keeps the form's "Stop", so a row without widget is active as well.
    int count = 0;
    for (const Row &row : m_rows) {
        if (!row.widget || row.widget->stopButton->text() != m_openPathText)
            ++count;
    }
    return count;
}

void DownloadManager::updateCleanupButton()
{
    cleanupButton->setEnabled(m_rows.count() - countActiveDownloads() > 0);
}

void DownloadManager::updateRow()
{
    DownloadWidget *widget = qobject_cast<DownloadWidget *>(sender());
    const int row = rowOf(widget);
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
    // A lower row leaves room for rows that were below the view.
    showRowsInView();
    // The row is now written as done (or stopped), which the store must learn before the session may end.
    m_autoSaver->changeOccurred();
}

void DownloadManager::cleanup()
{
    if (m_rows.isEmpty())
        return;
    m_model->removeRows(0, m_rows.count(), QModelIndex());
    updateItemCountText();
    if (m_rows.isEmpty() && m_iconProvider) {
        delete m_iconProvider;
        m_iconProvider = nullptr;
    }
    m_autoSaver->changeOccurred();
}

void DownloadManager::refreshOpenStore()
{
    // QSettings in this process keeps the store as it last read or wrote it, and reads it again, whole, at the
    // next look-up after another writer: with a long history a row's look-up of its download folder would wait
    // for that. The settings store may be used from any thread, and the read fills the cache that m_openStore
    // keeps, so the look-up finds it done.
    QThreadPool::globalInstance()->start([] {
        const platform::StoreSettings settings = platform::openSettingsStore(
            QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).fileName());
        settings->beginGroup(DownloadConstants::kSettingsGroup);
        settings->value(DownloadConstants::kKeyDownloadDirectory);
    });
}

template<class Store> void DownloadManager::writeHistory(Store &store) const
{
    const QMetaEnum policyEnum = QMetaEnum::fromType<RemovePolicy>();
    store.setValue(DownloadConstants::kKeyRemovePolicy, QString::fromLatin1(policyEnum.valueToKey(m_removePolicy)));
    store.setValue(DownloadConstants::kKeySize, size());
    if (m_removePolicy == Exit)
        return;

    for (int i = 0; i < m_rows.count(); ++i) {
        const Row &row = m_rows.at(i);
        setUrlValue(store, rowKey(i, DownloadConstants::kRowUrl), row.historyUrl);
        store.setValue(
            rowKey(i, DownloadConstants::kRowLocation), row.widget ? row.widget->m_file.filePath() : row.location);
        store.setValue(rowKey(i, DownloadConstants::kRowDone), isFinishedOk(i));
    }
    for (int i = m_rows.count(); store.contains(rowKey(i, DownloadConstants::kRowUrl)); ++i) {
        store.remove(rowKey(i, DownloadConstants::kRowUrl));
        store.remove(rowKey(i, DownloadConstants::kRowLocation));
        store.remove(rowKey(i, DownloadConstants::kRowDone));
    }
}

void DownloadManager::save()
{
    // QSettings decodes and rewrites every key of the file at each write, which for a long history takes longer
    // than a save may; the editor rewrites the history's lines only, in the same form. It takes no file that
    // only QSettings follows, and no store with fallback files, whose keys QSettings' contains() would see.
    if (!anyExists(m_fallbackStoreFiles)) {
        IniGroupEditor editor(m_openStore.fileName(), QLatin1String(DownloadConstants::kSettingsGroup));
        if (editor.open()) {
            writeHistory(editor);
            // A failed write leaves the file as it was and goes unreported, as with QSettings.
            if (editor.commit() && !m_closing)
                refreshOpenStore();
            return;
        }
    }
    // Read and written under the store's lock: a QSettings of the store would read it again before its write, as
    // another writer left it, without this store's rules.
    const bool saved = platform::saveSettingsStore(m_openStore.fileName(), [this](QSettings &settings) {
        settings.beginGroup(DownloadConstants::kSettingsGroup);
        StoreWithFallbacks store(settings, m_fallbackStoreFiles);
        writeHistory(store);
    });
    if (saved && !m_closing)
        refreshOpenStore();
}

void DownloadManager::saveBeforeExit()
{
    // Qt's X11 connection calls exit() on the GUI thread when the display goes away (a logout, a crashed or
    // stopped X server), so no destructor runs: the changes of the last seconds are written here instead. From
    // another thread, or with the application gone, the rows are not ours to read.
    DownloadManager *manager = g_liveManager;
    if (!manager || !QCoreApplication::instance() || QThread::currentThread() != manager->thread())
        return;
    manager->m_closing = true;
    manager->m_autoSaver->saveIfPending();

    // A signal's end deletes the download items, and the engine removes their part files; exit() deletes
    // nothing, and the next start drops the unfinished rows, so no one would know the files any more. Only
    // unlinking is done here: the engine's threads are still writing, and Qt is half gone.
    for (const Row &row : qAsConst(manager->m_rows)) {
        const QString part = row.widget ? row.widget->partFilePath() : QString();
        if (!part.isEmpty())
            ::unlink(QFile::encodeName(part).constData());
    }
    // A download whose save dialog is open has no target yet: the engine writes it to a temporary of its own in
    // the download folder, under a name only the engine knows, held open by this process.
    platform::removeOwnOpenFiles(kEngineTemporaryPrefix);
}

void DownloadManager::loadSettings()
{
    const platform::StoreSettings store = platform::openSettingsStore(m_openStore.fileName());
    QSettings &settings = *store;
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

    QVector<Row> restored;
    for (int i = 0;; ++i) {
        // One look-up per key: a missing key reads as invalid, and only then is it worth asking whether it exists.
        const QString urlKey = rowKey(i, DownloadConstants::kRowUrl);
        const QVariant storedUrl = settings.value(urlKey);
        if (!storedUrl.isValid() && !settings.contains(urlKey))
            break;
        const QUrl url = storedUrl.toUrl();
        const QString location = settings.value(rowKey(i, DownloadConstants::kRowLocation)).toString();
        const bool done = settings.value(rowKey(i, DownloadConstants::kRowDone), true).toBool();
        if (!done || url.isEmpty() || location.isEmpty())
            continue;
        Row row;
        // Stores written before addresses were shortened shrink at the next save.
        row.historyUrl = encodedHistoryUrl(url, QString());
        row.location = location;
        restored.append(row);
    }
    if (!restored.isEmpty()) {
        // Restored rows all look alike: the first one's height is the height of every row still without widget,
        // so the view places and scrolls the rows without making them.
        Row &first = restored.first();
        first.widget = restoredWidget(first.historyUrl, first.location, this);
        first.widget->fileIcon->setPixmap(m_standardFileIcon);
        first.location.clear();
        downloadsView->verticalHeader()->setDefaultSectionSize(first.widget->sizeHint().height());
    }
    addRows(restored);

    updateCleanupButton();
}
