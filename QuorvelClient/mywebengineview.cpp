#include "mywebengineview.h"

#include "appcontext.h"
#include "bridgescripts.h"
#include "mypage.h"
#include "mywebenginenew.h"
#include "settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QWebEngineContextMenuData>

#include <vector>

namespace {

const QString kChinese = QStringLiteral("zh");
const QString kSaveLinkAs = QStringLiteral("Save Link As");

QString storedLanguage()
{
    const Settings *settings = AppContext::settings();
    return settings ? QString::fromStdWString(settings->language()) : QString();
}

QString secondaryWindowTitle()
{
    return storedLanguage() == kChinese ? QStringLiteral("Quorvel 岚舟") : QStringLiteral("QuorvelClient");
}

} // namespace

MyWebEngineView::MyWebEngineView(QWidget *parent)
    : QWebEngineView(parent)
{
    connect(this, &QWebEngineView::urlChanged, this, &MyWebEngineView::onurlChanged);
}

MyWebEngineView::~MyWebEngineView() = default;

void MyWebEngineView::setPage(QWebEnginePage *newPage)
{
    if (m_page && m_page != newPage)
        m_page->deleteLater();
    m_page = newPage;
    QWebEngineView::setPage(newPage);
    connect(newPage, &QWebEnginePage::featurePermissionRequested, this, &MyWebEngineView::onFeaturePermissionRequested);
    if (auto *bridgePage = qobject_cast<mypage *>(newPage))
        connect(bridgePage, &mypage::signal_weixinurl, this, &MyWebEngineView::slot_weixinurl);
}

void MyWebEngineView::setStartUrl(const QUrl &url)
{
    m_startUrl = url.toString();
    setUrl(url);
}

void MyWebEngineView::loadUrl(const QUrl &url)
{
    load(url);
}

bool MyWebEngineView::isStartPageLoaded() const
{
    return m_onStartPage && m_loadState == 1;
}

bool MyWebEngineView::clipboardHasContent()
{
    const QClipboard *clipboard = QApplication::clipboard();
    if (!clipboard)
        return false;
    const QMimeData *data = clipboard->mimeData();
    return data && (data->hasImage() || data->hasText());
}

bool MyWebEngineView::isStartHost(const QUrl &url) const
{
    const QString startHost = QUrl(m_startUrl, QUrl::TolerantMode).host();
    // An empty host (no start URL yet, about:blank, data: documents) never matches.
    return !startHost.isEmpty() && url.host().compare(startHost, Qt::CaseInsensitive) == 0;
}

void MyWebEngineView::onloadStarted()
{
    m_loadState = 0;
}

void MyWebEngineView::onloadFinished(bool)
{
    // A javascript: URL runs in the current document without a load of its own, so this never feeds itself.
    loadUrl(QUrl(cefQueryShimScript(), QUrl::TolerantMode));
    loadUrl(QUrl(languageProbeScript(), QUrl::TolerantMode));
    m_loadState = 1;
}

void MyWebEngineView::slot_dev_triggered(bool)
{
    emit signal_showdevTools();
}

void MyWebEngineView::slot_paste_triggered(bool)
{
    page()->triggerAction(QWebEnginePage::Paste);
}

void MyWebEngineView::onurlChanged(QUrl url)
{
    QString s = url.toString();
    if (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    m_onStartPage = s == m_startUrl || s == m_startUrl + QStringLiteral("/mo/login")
        || s == m_startUrl + QStringLiteral("/mo/signin");
}

void MyWebEngineView::onFeaturePermissionRequested(QUrl securityOrigin, QWebEnginePage::Feature feature)
{
    page()->setFeaturePermission(securityOrigin, feature,
        isStartHost(securityOrigin) ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
}

MyWebEnginenew *MyWebEngineView::newSecondaryWindow()
{
    auto *window = new MyWebEnginenew(nullptr);
    window->setStyleSheet(QStringLiteral(" background-color: red; "));
    window->setWindowFlags(Qt::Window);
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    window->setPage(new QWebEnginePage(window));
    return window;
}

QWebEngineView *MyWebEngineView::createWindow(QWebEnginePage::WebWindowType)
{
    MyWebEnginenew *window = newSecondaryWindow();
    window->show();
    window->move(mapToGlobal(frameGeometry().topLeft()));
    window->resize(width(), height());
    window->setWindowTitle(secondaryWindowTitle());
    return window;
}

void MyWebEngineView::slot_weixinurl(QString url)
{
    MyWebEnginenew *window = newSecondaryWindow();
    window->show();
    window->move(mapToGlobal(frameGeometry().topLeft()));
    window->resize(width(), height());
    window->load(QUrl(url, QUrl::TolerantMode));
    window->setWindowTitle(secondaryWindowTitle());
    connect(window, &MyWebEnginenew::signals_close, this, &QWebEngineView::reload);
    window->show();
}

void MyWebEngineView::contextMenuEvent(QContextMenuEvent *event)
{
    const bool chinese = storedLanguage() == kChinese;
    const bool hasClip = clipboardHasContent();
    QMenu *menu = page()->createStandardContextMenu();
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    bool needPaste = page()->contextMenuData().isContentEditable();

    struct Relabel
    {
        const char *text;
        const char *chineseText; // null: the text stays
        bool hideInChinese;
        bool hideInEnglish;
    };
    static const Relabel kTable[] = {
        { "Copy", "复制", false, false },
        { "&Back", "后退", false, false },
        { "&Forward", "向前", false, false },
        { "&Reload", "刷新", false, false },
        { "Unselect", "取消选中", false, false },
        { "Save Link", "保存", false, false },
        { "Save Page", nullptr, true, true },
        { "Save Image", "保存图片", false, false },
        { "Copy Image", "复制图片", true, true },
        { "Copy Image URL", "复制图片URL", true, true },
        { "Copy Link URL", nullptr, true, true },
        { "Follow Link", nullptr, true, true },
        { "Check Spelling", nullptr, true, true },
        { "Dev Tools", "开发者工具", false, false },
    };

    // Visit the actions present now only: the appended "Save Link As" items are not relabelled.
    const QList<QAction *> actions = menu->actions();
    int saveLinkCount = 0;
    for (QAction *action : actions) {
        const QString text = action->text();
        if (text == QStringLiteral("开发者工具")) {
            if (!chinese)
                action->setText(QStringLiteral("Dev Tools"));
            continue;
        }
        if (text == QStringLiteral("Paste") || text == QStringLiteral("粘贴")) {
            if (chinese == (text == QStringLiteral("Paste"))) {
                action->setVisible(hasClip);
                needPaste = false;
            }
            continue;
        }
        for (const Relabel &row : kTable) {
            if (text != QLatin1String(row.text))
                continue;
            if (chinese && row.chineseText)
                action->setText(QString::fromUtf8(row.chineseText));
            if (chinese ? row.hideInChinese : row.hideInEnglish)
                action->setVisible(false);
            if (text == QStringLiteral("Save Link"))
                ++saveLinkCount;
            break;
        }
    }
    for (int i = 0; i < saveLinkCount; ++i)
        menu->addAction(kSaveLinkAs);
    if (needPaste) {
        QAction *paste = menu->addAction(chinese ? QStringLiteral("粘贴") : QStringLiteral("Paste"));
        connect(paste, &QAction::triggered, this, &MyWebEngineView::slot_paste_triggered);
        paste->setVisible(hasClip);
    }
    menu->popup(event->globalPos());
}
