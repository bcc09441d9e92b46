#include "alertrules.h"

#include "platform/hexnumber.h"
#include "platform/jsonparse.h"

#include <json/json.h>

#include <algorithm>
#include <vector>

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

// Finds the next place of one character at or after a position, remembering the last answer: the reader asks
// again and again with growing positions, and each place is looked for once.
class NextOf
{
public:
    NextOf(const QString &text, QChar c)
        : m_text(text)
        , m_char(c)
    {
    }
    // The place, or -1 when there is none from there on.
    int from(int position)
    {
        if (m_at != -1 && m_at < position)
            m_at = m_text.indexOf(m_char, position);
        return m_at;
    }

private:
    const QString &m_text;
    QChar m_char;
    int m_at = -2;
};

int hexDigit(QChar c)
{
    return c.unicode() < 0x80 ? platform::hexDigitValue(char(c.unicode())) : -1;
}

// The four hex digits at p as a number, or -1.
int hexQuad(const QChar *p)
{
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(p[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Whether every surrogate from begin to end is half of a pair: a lone one has no UTF-8 form. Most texts have
// none, which blocks of a fixed size find without a branch per unit.
bool wholePairsOnly(const QChar *begin, const QChar *end)
{
    constexpr int kBlock = 32;
    const ushort *p = reinterpret_cast<const ushort *>(begin);
    const ushort *const last = reinterpret_cast<const ushort *>(end);
    while (last - p >= kBlock) {
        unsigned surrogates = 0;
        for (int i = 0; i < kBlock; ++i)
            surrogates |= unsigned((p[i] & 0xF800) == 0xD800);
        if (surrogates)
            break;
        p += kBlock;
    }
    for (; p < last; ++p) {
        if (!QChar::isSurrogate(*p))
            continue;
        if (!QChar::isHighSurrogate(*p) || p + 1 == last || !QChar::isLowSurrogate(p[1]))
            return false;
        ++p;
    }
    return true;
}

// The units between a string's quotes decoded as JsonCpp decodes the escapes of their UTF-8 form, in UTF-16.
// False where only the JSON reader can tell (an escape it refuses) or the bytes would be no UTF-8 (a lone
// surrogate, raw or escaped): the string is then left to the reader. With out null, only tells. *escaped tells
// whether there is any escape.
bool decodeString(const QChar *begin, const QChar *end, QString *out, bool *escaped = nullptr)
{
    if (out) {
        out->clear();
        out->reserve(int(end - begin));
    }
    const QChar *p = begin;
    while (p < end) {
        const QChar *run = p;
        const qsizetype escapeAt = QStringView(p, end).indexOf(QLatin1Char('\\'));
        if (escaped && run == begin)
            *escaped = escapeAt >= 0;
        p = escapeAt < 0 ? end : p + escapeAt;
        if (!wholePairsOnly(run, p))
            return false;
        if (out)
            out->append(run, int(p - run));
        if (p == end)
            break;
        if (++p == end)
            return false;
        const ushort escape = (p++)->unicode();
        char32_t code = 0;
        switch (escape) {
        case '"':
        case '/':
        case '\\':
            code = escape;
            break;
        case 'b':
            code = '\b';
            break;
        case 'f':
            code = '\f';
            break;
        case 'n':
            code = '\n';
            break;
        case 'r':
            code = '\r';
            break;
        case 't':
            code = '\t';
            break;
        case 'u': {
            const int high = end - p >= 4 ? hexQuad(p) : -1;
            if (high < 0)
                return false;
            p += 4;
            code = char32_t(high);
            if (QChar::isLowSurrogate(code))
                return false;
            if (QChar::isHighSurrogate(code)) {
                // As JsonCpp does: the next escape's low ten bits make the pair, whatever it is.
                if (end - p < 6 || p[0] != QLatin1Char('\\') || p[1] != QLatin1Char('u'))
                    return false;
                const int low = hexQuad(p + 2);
                if (low < 0)
                    return false;
                p += 6;
                code = 0x10000 + ((code & 0x3FF) << 10) + (char32_t(low) & 0x3FF);
            }
            break;
        }
        default:
            return false;
        }
        if (out) {
            if (QChar::requiresSurrogates(code)) {
                out->append(QChar(QChar::highSurrogate(code)));
                out->append(QChar(QChar::lowSurrogate(code)));
            } else {
                out->append(QChar(ushort(code)));
            }
        }
    }
    return true;
}

// The string values of a message that parsePageMessage reads itself, and the text the JSON reader gets in their
// stead: the message's UTF-8 form with each of them as "", found again by the place of that "".
class LongStrings
{
public:
    struct String
    {
        int open = 0; // the opening quote's place in the message
        int close = 0; // the closing quote's
        int skeletonAt = 0; // the place of its "" in the reader's text
        bool escaped = false;
    };

    std::vector<String> strings;
    // The UTF-8 form up to the last string found, when any was.
    QByteArray skeleton;

    // The text the JSON reader gets.
    QByteArray readerText(const QString &text) const
    {
        if (strings.empty())
            return text.toUtf8();
        return skeleton + text.midRef(strings.back().close + 1).toUtf8();
    }

    void add(const QString &text, int open, int close, bool escaped)
    {
        const int from = strings.empty() ? 0 : strings.back().close + 1;
        skeleton += text.midRef(from, open - from).toUtf8();
        strings.push_back({ open, close, skeleton.size(), escaped });
        skeleton += "\"\"";
    }

    // The string that the reader's value stands for, or null when it is one of the reader's own.
    const String *at(const Json::Value &value) const
    {
        const ptrdiff_t place = value.getOffsetStart();
        const auto found = std::lower_bound(strings.begin(), strings.end(), place,
            [](const String &string, ptrdiff_t at) { return string.skeletonAt < at; });
        return found != strings.end() && found->skeletonAt == place ? &*found : nullptr;
    }

    // Whether a string value is of at least one byte.
    bool isTrue(const Json::Value &value) const
    {
        const String *string = at(value);
        return string ? string->close - string->open > 1 : truthOf(value);
    }

    // Whether a string value is exactly the ASCII word.
    bool is(const QString &message, const Json::Value &value, const char *word) const
    {
        const String *string = at(value);
        return string ? decoded(message, *string) == QLatin1String(word) : value.asString() == word;
    }

    // A string value's text as Qt reads its bytes, which drops a byte order mark at their start.
    QString text(const QString &message, const Json::Value &value) const
    {
        const String *string = at(value);
        if (!string)
            return QString::fromStdString(value.asString());
        QString units = decoded(message, *string);
        if (units.startsWith(QChar(0xFEFF)))
            units.remove(0, 1);
        return units;
    }

private:
    static QString decoded(const QString &message, const String &string)
    {
        const QChar *begin = message.constData() + string.open + 1;
        const QChar *end = message.constData() + string.close;
        if (!string.escaped)
            return QString(begin, int(end - begin));
        QString units;
        decodeString(begin, end, &units);
        return units;
    }
};

// Follows JsonCpp's reader through the text as far as string values go. Where a quote or a slash outside a
// string or comment may stand for the reader, nothing else matters here: no other token holds either.
// A string followed by ':' is a key and stays with the reader, so that the members it names stay its own.
LongStrings findLongStrings(const QString &text, int longString)
{
    LongStrings found;
    const int size = text.size();
    NextOf quote(text, QLatin1Char('"'));
    NextOf star(text, QLatin1Char('*'));
    NextOf newline(text, QLatin1Char('\n'));
    NextOf carriageReturn(text, QLatin1Char('\r'));
    const QChar *units = text.constData();
    for (int at = 0;;) {
        const int open = quote.from(at);
        // A comment can only begin before the next quote: strings are not searched for slashes.
        const qsizetype slash = QStringView(units + at, (open < 0 ? size : open) - at).indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            const int comment = at + int(slash);
            if (comment + 1 >= size)
                break;
            const QChar kind = text.at(comment + 1);
            if (kind == QLatin1Char('*')) {
                int end = comment + 2;
                while ((end = star.from(end)) >= 0 && (end + 1 >= size || text.at(end + 1) != QLatin1Char('/')))
                    ++end;
                if (end < 0)
                    break;
                at = end + 2;
            } else if (kind == QLatin1Char('/')) {
                const int n = newline.from(comment + 2);
                const int r = carriageReturn.from(comment + 2);
                const int end = n < 0 ? r : (r < 0 ? n : std::min(n, r));
                if (end < 0)
                    break;
                at = end + 1;
            } else {
                // No comment: the reader has taken the character after the slash with it, and fails.
                at = comment + 2;
            }
            continue;
        }
        if (open < 0)
            break;
        // A backslash takes the character after it along, so a quote ends the string after an even run of them.
        int close = -1;
        for (int end = quote.from(open + 1); end >= 0; end = quote.from(end + 1)) {
            int run = 0;
            while (end - 1 - run > open && text.at(end - 1 - run) == QLatin1Char('\\'))
                ++run;
            if (run % 2 == 0) {
                close = end;
                break;
            }
        }
        if (close < 0)
            break;
        at = close + 1;
        if (close - open - 1 < longString)
            continue;
        int next = at;
        while (next < size
            && (text.at(next) == QLatin1Char(' ') || text.at(next) == QLatin1Char('\t')
                || text.at(next) == QLatin1Char('\n') || text.at(next) == QLatin1Char('\r')))
            ++next;
        if (next < size && text.at(next) == QLatin1Char(':'))
            continue;
        bool escaped = false;
        if (!decodeString(units + open + 1, units + close, nullptr, &escaped))
            continue;
        found.add(text, open, close, escaped);
    }
    return found;
}

} // namespace

PageMessage parsePageMessage(const QString &text, int longString)
{
    const LongStrings strings = findLongStrings(text, std::max(0, longString));
    const QByteArray utf8 = strings.readerText(text);
    PageMessage message;
    Json::Value root;
    message.parsed = platform::parseJson(utf8.constData(), utf8.constData() + utf8.size(), &root);
    if (!message.parsed || !root.isObject())
        return message;
    // Members are read in place: every copy of a message costs the page its time.
    const Json::Value &object = root;
    const Json::Value &type = object["type"];
    message.newMessage = type.isString() && strings.is(text, type, "new_message");
    if (!message.newMessage)
        return message;
    const Json::Value &title = object["content_title"];
    if (title.isString()) {
        message.hasTitle = true;
        message.contentTitle = strings.text(text, title);
    }
    const Json::Value &content = object["content"];
    if (content.isString()) {
        message.hasContent = strings.isTrue(content);
        message.content = strings.text(text, content);
    }
    const Json::Value &timeOut = object["timeOut"];
    message.closes = !timeOut.isNull() && (timeOut.isString() ? strings.isTrue(timeOut) : truthOf(timeOut));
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
        const PageMessage message = parsePageMessage(text);
        decision.setTexts = true;
        if (message.hasContent) {
            decision.message = message.content;
            decision.title = message.contentTitle;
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
