#include "bridgescripts.h"

namespace {

const QString kCefQueryPrefix = QStringLiteral("cefQuery(");
const QString kLanguagePrefix = QStringLiteral("localStorage.lang");
const QString kLoginPrefix = QStringLiteral("login-name");
const QString kPasswordMarker = QStringLiteral("pwd");

bool isAsciiAlnum(ushort c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

QString cefQueryShimScript()
{
    return QStringLiteral("javascript:(window.cefQuery=function(msg){if(\"object\"==typeof msg){var msgv=\"\"+"
                          "msg.request;alert('cefQuery('+msgv+')');}})()");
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
