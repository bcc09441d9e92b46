#include "alertrules.h"

#include "platform/jsonparse.h"

#include <json/json.h>

namespace {

bool truthOf(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
        return value.asLargestInt() != 0;
    case Json::uintValue:
        return value.asLargestUInt() != 0;
    case Json::realValue:
        return value.asDouble() != 0.0;
    case Json::stringValue: {
        // asString would fail on nothing here, but an embedded NUL must count too: compare the raw length.
        const char *begin = nullptr;
        const char *end = nullptr;
        return value.getString(&begin, &end) && end != begin;
    }
    case Json::arrayValue:
    case Json::objectValue:
        return value.size() > 0;
    }
    return false;
}

} // namespace

PageMessage parsePageMessage(const std::string &text)
{
    return parsePageMessage(text.data(), text.data() + text.size());
}

PageMessage parsePageMessage(const char *begin, const char *end)
{
    PageMessage message;
    Json::Value root;
    message.parsed = platform::parseJson(begin, end, &root);
    if (!message.parsed || !root.isObject())
        return message;
    // Members are read in place: a message may be megabytes, and every copy of it costs the page its time.
    const Json::Value &object = root;
    const Json::Value &type = object["type"];
    if (type.isString())
        message.type = type.asString();
    if (message.type != "new_message")
        return message;
    const Json::Value &title = object["content_title"];
    if (title.isString()) {
        message.hasTitle = true;
        message.contentTitle = title.asString();
    }
    const Json::Value &content = object["content"];
    if (content.isString()) {
        message.hasContent = true;
        message.content = content.asString();
    }
    const Json::Value &timeOut = object["timeOut"];
    message.closes = !timeOut.isNull() && truthOf(timeOut);
    return message;
}

bool jsonTruth(const std::string &jsonValue)
{
    Json::Value value;
    return platform::parseJson(jsonValue, &value) && truthOf(value);
}

AlertDecision decideAlert(const QString &text, int messageMask, bool popupShown, bool flashing)
{
    AlertDecision decision;
    if (text.isEmpty()) {
        decision.ignored = true;
        return decision;
    }
    if (messageMask & kMessagePopupBit) {
        const QByteArray utf8 = text.toUtf8();
        const PageMessage message = parsePageMessage(utf8.constData(), utf8.constData() + utf8.size());
        decision.setTexts = true;
        if (message.hasContent && !message.content.empty()) {
            decision.message = QString::fromStdString(message.content);
            decision.title = QString::fromStdString(message.contentTitle);
        } else {
            decision.title = QString::fromUtf8(kDefaultPopupTitle);
            decision.message = text;
        }
        if (message.closes) {
            decision.closePopup = true;
            return decision;
        }
        decision.restartHideTimer = true;
        // A popup already on screen only takes the new texts: no move, no flashing, no attention request.
        if (popupShown)
            return decision;
        decision.showPopup = true;
    }
    decision.startFlash = (messageMask & kMessageFlashBit) && !flashing;
    decision.flashWindow = true;
    return decision;
}

PopupPlace popupPlace(int areaWidth, int areaHeight, int popupWidth, int popupHeight)
{
    return PopupPlace { areaWidth - popupWidth, areaHeight - popupHeight };
}
