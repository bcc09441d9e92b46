#include "bridgescripts.h"

#include <limits>

namespace {

const QString kCefQueryPrefix = QStringLiteral("cefQuery(");
const QString kPiecePrefix = QStringLiteral("cefQuery[");
const QString kPieceHeaderEnd = QStringLiteral("](");
const QString kLanguagePrefix = QStringLiteral("localStorage.lang");
const QString kLoginPrefix = QStringLiteral("login-name");
const QString kPasswordMarker = QStringLiteral("pwd");

bool isAsciiAlnum(ushort c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A decimal number as the shim writes one: digits only, no leading zero, at most what an int holds; -1 otherwise.
int readCount(const QStringRef &digits)
{
    if (digits.isEmpty() || digits.size() > 10 || (digits.size() > 1 && digits.at(0) == QLatin1Char('0')))
        return -1;
    qint64 value = 0;
    for (const QChar ch : digits) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return -1;
        value = value * 10 + (ch.unicode() - '0');
    }
    return value > std::numeric_limits<int>::max() ? -1 : int(value);
}

BridgeAlert parsePiece(const QString &alertText)
{
    BridgeAlert alert;
    alert.kind = BridgeAlert::Unreadable;
    const int slash = alertText.indexOf(QLatin1Char('/'), kPiecePrefix.size());
    const int headerEnd = slash < 0 ? -1 : alertText.indexOf(kPieceHeaderEnd, slash);
    if (headerEnd < 0 || !alertText.endsWith(QLatin1Char(')')))
        return alert;
    const int pieceStart = headerEnd + kPieceHeaderEnd.size();
    const int pieceLength = alertText.size() - 1 - pieceStart;
    const int offset = readCount(alertText.midRef(kPiecePrefix.size(), slash - kPiecePrefix.size()));
    const int total = readCount(alertText.midRef(slash + 1, headerEnd - slash - 1));
    if (offset < 0 || total < 0 || pieceLength <= 0 || offset >= total || pieceLength > total - offset)
        return alert;
    alert.kind = BridgeAlert::PagePiece;
    alert.text = alertText.mid(pieceStart, pieceLength);
    alert.offset = offset;
    alert.total = total;
    return alert;
}

} // namespace

QString cefQueryShimScript()
{
    // The alerts return at once (the page handles them without a dialog), so the pieces go out in one run of the
    // page's script, before anything else of the page can raise an alert.
    return QStringLiteral("javascript:(window.cefQuery=function(msg){if(\"object\"==typeof msg){var msgv=\"\"+"
                          "msg.request;var piece=")
        + QString::number(kPagePieceLength)
        + QStringLiteral(";if(msgv.length<=piece){alert('cefQuery('+msgv+')');"
                         "return;}for(var at=0;at<msgv.length;){"
                         "var end=Math.min(at+piece,msgv.length);"
                         "var last=msgv.charCodeAt(end-1);"
                         "if(end<msgv.length&&last>=0xD800&&last<=0xDBFF)end--;"
                         "alert('cefQuery['+at+'/'+msgv.length+']('"
                         "+msgv.substring(at,end)+')');if(msgv.length>")
        + QString::number(kMaxPageMessageLength) + QStringLiteral(")return;at=end;}}})()");
}

QString languageProbeScript()
{
    return QStringLiteral("javascript:(function(){alert('localStorage.lang='+localStorage.lang);})()");
}

QString loginCaptureScript()
{
    return QStringLiteral("javascript:(function(){var valname = document.getElementsByName('username')[0].value;"
                          "var valpwd = document.getElementsByName('password')[0].value;"
                          "alert('login-name:'+valname+',pwd:'+valpwd);})()");
}

QString escapeForScript(const QString &text)
{
    QString out;
    out.reserve(text.size() * 6);
    for (const QChar ch : text) {
        const ushort c = ch.unicode();
        if (isAsciiAlnum(c)) {
            out += ch;
        } else {
            out += QStringLiteral("\\u");
            out += QString::number(c, 16).rightJustified(4, QLatin1Char('0'));
        }
    }
    return out;
}

QString loginFillScript(const std::wstring &name, const std::wstring &password)
{
    // Escaped per UTF-16 unit, so characters beyond the BMP travel as their two surrogates.
    return QStringLiteral("javascript:(function(){document.getElementsByName('username')[0].value='")
        + escapeForScript(QString::fromStdWString(name))
        + QStringLiteral("';document.getElementsByName('password')[0].value='")
        + escapeForScript(QString::fromStdWString(password)) + QStringLiteral("';})()");
}

QString channelHolderScript(const QUrl &startUrl)
{
    // Defined only where the document's location has the start URL's origin, as the browser serialises both; an
    // opaque origin ("null", such as a file: start URL's) matches nothing. The accessor is not configurable, so the
    // engine's removal of the transport (a delete) leaves the stand-in in place for the next install. A message that
    // the real transport refuses once it has come is dropped: nobody waits on the call that queued it.
    return QStringLiteral("(function(){var origin;"
                          "try{origin=new URL('")
        + escapeForScript(startUrl.toString(QUrl::FullyEncoded))
        + QStringLiteral("').origin;}catch(e){return;}"
                         "if(origin==='null'||location.origin!==origin)return;"
                         "var holder=(typeof window.qt==='object'&&window.qt)||{};"
                         "var real=holder.webChannelTransport||null;var waiting=[];"
                         "var proxy={send:function(message){"
                         "if(typeof message!=='string')throw new TypeError('Expected string');"
                         "if(real)real.send(message);else waiting.push(message);}};"
                         "Object.defineProperty(holder,'webChannelTransport',{enumerable:true,"
                         "get:function(){return proxy;},"
                         "set:function(transport){real=transport||null;"
                         "while(real&&waiting.length){try{real.send(waiting.shift());}catch(e){}}}});"
                         "window.qt=holder;})()");
}

QString undoQuotEntities(const QString &text)
{
    QString out = text;
    return out.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
}

BridgeAlert parseBridgeAlert(const QString &alertText)
{
    BridgeAlert alert;
    if (alertText.startsWith(kCefQueryPrefix) && alertText.endsWith(QLatin1Char(')'))) {
        alert.kind = BridgeAlert::PageMessage;
        alert.text = undoQuotEntities(alertText.mid(9, alertText.size() - 10));
        return alert;
    }
    if (alertText.startsWith(kPiecePrefix))
        return parsePiece(alertText);
    // The engine cut the closing ")" off, or the page wrote it so: it is no ordinary alert all the same.
    if (alertText.startsWith(kCefQueryPrefix)) {
        alert.kind = BridgeAlert::Unreadable;
        return alert;
    }
    if (alertText.startsWith(kLanguagePrefix)) {
        alert.kind = BridgeAlert::Language;
        alert.text = alertText.mid(18).toLower();
        return alert;
    }
    if (alertText.startsWith(kLoginPrefix)) {
        const int p = alertText.indexOf(kPasswordMarker);
        // The capture script always puts ":" + name + "," before the first "pwd"; a text with no "pwd" after
        // index 11 cannot come from it and carries no name.
        if (p < 12) {
            alert.kind = BridgeAlert::DroppedLogin;
            return alert;
        }
        const QString name = alertText.mid(11, p - 1 - 11);
        if (name.isEmpty()) {
            alert.kind = BridgeAlert::DroppedLogin;
            return alert;
        }
        alert.kind = BridgeAlert::Login;
        alert.text = name + QLatin1Char(';') + alertText.mid(p + 4);
        return alert;
    }
    return alert;
}
