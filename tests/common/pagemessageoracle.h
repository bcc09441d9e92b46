/*
 * Builds the expected PageMessage for a text by a second route. The whole text goes to JsonCpp as
 * UTF-8, and each string comes back through QString::fromStdString. A test can then compare that
 * result with parsePageMessage through sameMessage. truthOf decides whether a timeOut value closes
 * the popup.
 */
#pragma once

// What a page message carries for the popup when the whole of its UTF-8 form goes through JsonCpp and every
// string comes back through Qt: the oracle of parsePageMessage, which reads long strings itself.
#include "alertrules.h"

#include <QByteArray>
#include <QString>

#include <json/json.h>

#include <exception>

namespace oracle {

inline bool truthOf(const Json::Value &value)
{
    // A string is true only when it has at least one byte; getString gives its bounds, so a string
    // of NUL bytes still counts as nonempty.
    if (value.isString()) {
        const char *begin = nullptr;
        const char *end = nullptr;
        return value.getString(&begin, &end) && end != begin;
    }
    if (value.isArray() || value.isObject())
        return value.size() > 0;
    if (value.isBool())
        return value.asBool();
    // A whole number that fits Int64 is tested here; one above that range falls to the UInt64
    // branch, and null or any other type is false unless it is a nonzero double.
    if (value.isInt64())
        return value.asInt64() != 0;
    if (value.isUInt64())
        return value.asUInt64() != 0;
    return value.isDouble() && value.asDouble() != 0.0;
}

inline PageMessage pageMessageByJsonCpp(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    PageMessage message;
    Json::Value root;
    try {
        Json::Reader reader;
        // A parse failure and a thrown exception both leave parsed false, and only an object root
        // is read further.
        message.parsed = reader.parse(utf8.constData(), utf8.constData() + utf8.size(), root, true);
    } catch (const std::exception &) {
        message.parsed = false;
    }
    if (!message.parsed || !root.isObject())
        return message;
    const Json::Value &type = root["type"];
    message.newMessage = type.isString() && type.asString() == "new_message";
    if (!message.newMessage)
        return message;
    if (root["content_title"].isString()) {
        message.hasTitle = true;
        message.contentTitle = QString::fromStdString(root["content_title"].asString());
    }
    if (root["content"].isString()) {
        // An empty content string still fills content but leaves hasContent false, while an empty
        // title still sets hasTitle.
        message.hasContent = !root["content"].asString().empty();
        message.content = QString::fromStdString(root["content"].asString());
    }
    // A missing key reads as null through operator[], so the popup then never closes.
    message.closes = !root["timeOut"].isNull() && truthOf(root["timeOut"]);
    return message;
}

inline bool sameMessage(const PageMessage &a, const PageMessage &b)
{
    // Compares the seven fields that the oracle sets.
    return a.parsed == b.parsed && a.newMessage == b.newMessage && a.hasTitle == b.hasTitle
        && a.contentTitle == b.contentTitle && a.hasContent == b.hasContent && a.content == b.content
        && a.closes == b.closes;
}

} // namespace oracle
