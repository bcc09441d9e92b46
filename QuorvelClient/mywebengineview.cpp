/*
 * The main browser view keeps the start URL and its origin, and hands the bridge page its
 * channel-holding script whenever the page or the start URL changes. Feature permissions are
 * granted to the start origin and denied to every other. Each finished load runs the bridge shim
 * and the language probe in the document and marks the view loaded; with onurlChanged's start-page
 * test, this answers isStartPageLoaded. A render process that dies abnormally reloads the start
 * URL after a delay, within a per-minute limit. New windows and WeChat links open in parentless
 * MyWebEnginenew windows, and the context menu is relabelled and trimmed by the stored language.
 */
#include "mywebengineview.h"

#include "appcontext.h"
#include "bridgescripts.h"
#include "log.h"
#include "mypage.h"
#include "mywebenginenew.h"
#include "settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QWebEngineContextMenuData>

namespace {

// After a render process died: the delay before the start page loads again, and how many such reloads a window of
// time allows before the view gives up and stays blank.
constexpr int kRenderRestartDelayMs = 1000;
// Three reloads are allowed within any 60-second span; a fourth death inside that span leaves the
// view blank.
constexpr int kMaxRenderRestarts = 3;
constexpr qint64 kRenderRestartWindowMs = 60000;

const QString kChinese = QStringLiteral("zh");
const QString kSaveLinkAs = QStringLiteral("Save Link As");

// Empty when no settings object exists, so menus and window titles then fall back to English.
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
    // A page set a second time is kept; the page it replaces is deleted only once control returns
    // to the event loop.
    if (m_page && m_page != newPage)
        m_page->deleteLater();
    m_page = newPage;
    QWebEngineView::setPage(newPage);
    connect(newPage, &QWebEnginePage::featurePermissionRequested, this, &MyWebEngineView::onFeaturePermissionRequested);
    connect(newPage, &QWebEnginePage::renderProcessTerminated, this, &MyWebEngineView::onRenderProcessTerminated);
    // Only a bridge page gets the WeChat signal and the channel holder; a plain page is shown
    // without them.
    if (auto *bridgePage = qobject_cast<mypage *>(newPage)) {
        connect(bridgePage, &mypage::signal_weixinurl, this, &MyWebEngineView::slot_weixinurl);
        bridgePage->holdChannelForStartOrigin();
    }
}

void MyWebEngineView::setStartUrl(const QUrl &url)
{
    // The text and the origin are stored before setUrl, so the first load's permission and channel
    // checks already judge by the new start.
    m_startUrl = url.toString();
    m_startOrigin = WebOrigin::of(url);
    if (auto *bridgePage = qobject_cast<mypage *>(page()))
        bridgePage->holdChannelForStartOrigin();
    setUrl(url);
}

void MyWebEngineView::loadUrl(const QUrl &url)
{
    load(url);
}

bool MyWebEngineView::isStartPageLoaded() const
{
    // True only from the end of a load until the next load starts, and only while the URL is the
    // start page or its login or signin page.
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

bool MyWebEngineView::isStartOrigin(const QUrl &url) const
{
    return m_startOrigin.matches(WebOrigin::of(url));
}

void MyWebEngineView::onloadStarted()
{
    // 0 while a load runs, 1 once it has finished.
    m_loadState = 0;
}

void MyWebEngineView::onloadFinished(bool)
{
    // A javascript: URL runs in the current document without a load of its own, so this never feeds itself.
    loadUrl(QUrl(cefQueryShimScript(), QUrl::TolerantMode));
    loadUrl(QUrl(languageProbeScript(), QUrl::TolerantMode));
    // Set only after both scripts have been queued.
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
    // One trailing slash is dropped, so the start URL + "/mo/login/" matches just as the start URL
    // + "/mo/login" does.
    QString s = url.toString();
    if (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    m_onStartPage = s == m_startUrl || s == m_startUrl + QStringLiteral("/mo/login")
        || s == m_startUrl + QStringLiteral("/mo/signin");
}

void MyWebEngineView::onFeaturePermissionRequested(QUrl securityOrigin, QWebEnginePage::Feature feature)
{
    // A request from any other origin, the WeChat page included, is denied without asking the
    // user.
    page()->setFeaturePermission(securityOrigin, feature,
        isStartOrigin(securityOrigin) ? QWebEnginePage::PermissionGrantedByUser
                                      : QWebEnginePage::PermissionDeniedByUser);
}

void MyWebEngineView::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    if (status == QWebEnginePage::NormalTerminationStatus)
        return;
    // The list stays in time order because each entry is appended when its reload is scheduled, so
    // expired entries are always at the front.
    while (!m_renderRestarts.isEmpty() && m_renderRestarts.first().elapsed() >= kRenderRestartWindowMs)
        m_renderRestarts.removeFirst();
    // Example: with reloads at 0 s, 10 s and 20 s, a death at 50 s finds three inside the window
    // and gives up; at 70 s the first has aged out, and a reload is scheduled.
    if (m_renderRestarts.size() >= kMaxRenderRestarts) {
        logNotice(kNoticeWarning,
            L"The page's process keeps ending (status " + std::to_wstring(int(status)) + L", exit code "
                + std::to_wstring(exitCode) + L"); the start page is not loaded again");
        return;
    }
    QElapsedTimer scheduled;
    scheduled.start();
    m_renderRestarts.append(scheduled);
    // m_startUrl is read when the timer fires, not now; the timer is bound to this view, so it
    // never fires after the view is gone.
    QTimer::singleShot(kRenderRestartDelayMs, this, [this] { setUrl(QUrl(m_startUrl)); });
}

MyWebEnginenew *MyWebEngineView::newSecondaryWindow()
{
    // A parentless top-level window; its plain page has the window as parent, so no bridge alerts
    // or channel reach it.
    auto *window = new MyWebEnginenew(nullptr);
    window->setStyleSheet(QStringLiteral(" background-color: red; "));
    window->setWindowFlags(Qt::Window);
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    window->setPage(new QWebEnginePage(window));
    return window;
}

QWebEngineView *MyWebEngineView::createWindow(QWebEnginePage::WebWindowType)
{
    // Returning the new view lets the engine load the requested page into it; the window opens
    // over this view at the same size.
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
    // Only a close by the user reloads this view; a close that the page requests deletes the
    // window without emitting signals_close.
    connect(window, &MyWebEnginenew::signals_close, this, &QWebEngineView::reload);
    window->show();
}

void MyWebEngineView::contextMenuEvent(QContextMenuEvent *event)
{
    const bool chinese = storedLanguage() == kChinese;
    const bool hasClip = clipboardHasContent();
    QWebEnginePage *webPage = page();
    QMenu *menu = webPage->createStandardContextMenu();
    // The menu deletes itself once hidden, because popup returns at once.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // Starts true in editable content; an added Paste item follows the table unless the engine's
    // own Paste is found.
    bool needPaste = webPage->contextMenuData().isContentEditable();

    // Rows of the relabelling: an action matches by its text or, since this engine words its standard items
    // differently ("Back", "Save page", "Inspect"), by being the page's own action for that item.
    struct Relabel
    {
        const char *text;
        QWebEnginePage::WebAction webAction;
        const char *chineseText; // null: the text stays
        bool hidden;
    };
    constexpr auto kNoAction = QWebEnginePage::NoWebAction;
    static const Relabel kTable[] = {
        { "Copy", QWebEnginePage::Copy, "复制", false },
        { "&Back", QWebEnginePage::Back, "后退", false },
        { "&Forward", QWebEnginePage::Forward, "向前", false },
        { "&Reload", QWebEnginePage::Reload, "刷新", false },
        { "Unselect", QWebEnginePage::Unselect, "取消选中", false },
        { "Save Link", QWebEnginePage::DownloadLinkToDisk, "保存", false },
        { "Save Page", QWebEnginePage::SavePage, nullptr, true },
        { "Save Image", QWebEnginePage::DownloadImageToDisk, "保存图片", false },
        { "Copy Image", QWebEnginePage::CopyImageToClipboard, "复制图片", true },
        { "Copy Image URL", QWebEnginePage::CopyImageUrlToClipboard, "复制图片URL", true },
        { "Copy Link URL", QWebEnginePage::CopyLinkToClipboard, nullptr, true },
        { "Follow Link", QWebEnginePage::OpenLinkInThisWindow, nullptr, true },
        { "Check Spelling", kNoAction, nullptr, true },
        { "Dev Tools", QWebEnginePage::InspectElement, "开发者工具", false },
    };
    // The page reuses its action objects from menu to menu: remember the engine's own text, so that English
    // shows it again after a Chinese menu.
    static const char *const kEngineText = "quorvelEngineText";

    // Visit the actions present now only: the appended "Save Link As" items are not relabelled.
    const QList<QAction *> actions = menu->actions();
    // One "Save Link As" item is appended for each action matched by the Save Link row.
    int saveLinkCount = 0;
    for (QAction *action : actions) {
        if (action->isSeparator())
            continue;
        // Visibility is reset because the page reuses its actions, and an earlier menu may have
        // hidden this one.
        action->setVisible(true);
        // On first sight the engine's text is stored; in later English menus it is put back,
        // undoing an earlier Chinese relabel.
        if (!action->property(kEngineText).isValid())
            action->setProperty(kEngineText, action->text());
        else if (!chinese)
            action->setText(action->property(kEngineText).toString());
        const QString text = action->text();
        // An action carrying the Chinese Dev Tools text gets the English text in an English menu
        // and skips the table.
        if (text == QStringLiteral("开发者工具")) {
            if (!chinese)
                action->setText(QStringLiteral("Dev Tools"));
            continue;
        }
        // The engine's own Paste item counts in either language, so that a menu never shows two Paste items or
        // one that has nothing to paste.
        const bool enginePaste = action == webPage->action(QWebEnginePage::Paste);
        // Such an item is shown only when the clipboard holds text or an image, and no second
        // Paste is added.
        if (enginePaste || text == (chinese ? QStringLiteral("Paste") : QStringLiteral("粘贴"))) {
            action->setVisible(hasClip);
            needPaste = false;
            continue;
        }
        // The first matching row wins; an action that matches no row keeps its text and stays
        // visible.
        for (const Relabel &row : kTable) {
            const bool isRow = text == QLatin1String(row.text)
                || (row.webAction != kNoAction && action == webPage->action(row.webAction));
            if (!isRow)
                continue;
            if (chinese && row.chineseText)
                action->setText(QString::fromUtf8(row.chineseText));
            if (row.hidden)
                action->setVisible(false);
            if (row.webAction == QWebEnginePage::DownloadLinkToDisk)
                ++saveLinkCount;
            break;
        }
    }
    // Added after the loop, so these items are never relabelled or hidden.
    for (int i = 0; i < saveLinkCount; ++i)
        menu->addAction(kSaveLinkAs);
    if (needPaste) {
        // Runs the page's own Paste action when triggered; hidden when the clipboard has nothing
        // to paste.
        QAction *paste = menu->addAction(chinese ? QStringLiteral("粘贴") : QStringLiteral("Paste"));
        connect(paste, &QAction::triggered, this, &MyWebEngineView::slot_paste_triggered);
        paste->setVisible(hasClip);
    }
    // Shown at the cursor's screen position from the event.
    menu->popup(event->globalPos());
}
