#pragma once

#include <QString>
#include <QUrl>

#include <string>

// The scripts that the client loads into the agent web application as javascript: URLs, and the reading of the
// alert texts they (and the page) raise. Every script returns nothing and holds no "%": the engine percent-decodes
// a javascript: URL before it runs it, and a script whose value is a string would replace the document.

// The engine cuts an alert's text after 10,240 UTF-16 units. A request of up to kPagePieceLength units travels as
// one alert, "cefQuery(" + request + ")"; a longer one as pieces of at most that many units, each its own alert
// "cefQuery[" + offset + "/" + length + "](" + piece + ")" (decimal, no leading zeros), in order, the offset being
// where the piece begins in the request. A piece never ends between the two halves of a surrogate pair.
inline constexpr int kPagePieceLength = 8192;
// The longest request the client puts together from pieces: 4 MiB of text, ten times the longest message seen from
// the workbench. Of a longer one the shim sends the first piece only, so that the client can tell what it dropped.
inline constexpr int kMaxPageMessageLength = 2 * 1024 * 1024;

// Defines window.cefQuery(msg): an object argument sends msg.request to the client as alerts (above).
QString cefQueryShimScript();
// Raises the alert "localStorage.lang=" + the page's stored language ("undefined" when none).
QString languageProbeScript();
// Reads the first fields named "username" and "password" and raises "login-name:" + name + ",pwd:" + password.
QString loginCaptureScript();
// Writes a saved login into the first fields named "username" and "password", exactly as stored.
QString loginFillScript(const std::wstring &name, const std::wstring &password);

// Run as a script of its own when each main-frame document is created, before the document's scripts, rather than
// as a javascript: URL. In a document whose own location has the start URL's origin (the browser compares the two)
// it makes qt.webChannelTransport a stand-in from the first line on: sends wait until the engine installs its real
// transport there (which it does by assigning qt.webChannelTransport) and then go to it, and the engine's messages
// reach the page's onmessage through the stand-in. Any other document is left as it is. The real transport still
// reaches only the documents that the page gives the channel to.
QString channelHolderScript(const QUrl &startUrl);

// Escapes a text for a single-quoted script string: ASCII letters and digits stay, every other UTF-16 unit
// becomes \uXXXX (lower-case hex), so quotes, backslashes, line breaks and "%" cannot end the string or be decoded.
QString escapeForScript(const QString &text);

// What an alert text of the page means to the client.
struct BridgeAlert
{
    enum Kind {
        Ordinary, // no bridge text: shown as the engine's standard alert dialog
        PageMessage, // "cefQuery(" ... ")": `text` is the request with "&quot;" undone
        Language, // "localStorage.lang=" ...: `text` is the lower-cased language
        Login, // "login-name:" name ",pwd:" password: `text` is name + ";" + password
        DroppedLogin, // a login text with an empty name, or one no capture script produces: ignored silently
        PagePiece, // "cefQuery[" offset "/" total "](" piece ")": `text` is the piece as sent, "&quot;" kept
        Unreadable, // begins as a page message or piece but lacks its form (an engine cut): dropped with a warning
    };
    Kind kind = Ordinary;
    QString text;
    // Of a PagePiece: where it begins in the request, and the request's length; 0 <= offset < total, and the
    // piece (never empty) ends at or before total.
    int offset = 0;
    int total = 0;
};

BridgeAlert parseBridgeAlert(const QString &alertText);

// Turns every "&quot;" into a double quote in one left-to-right pass.
QString undoQuotEntities(const QString &text);
