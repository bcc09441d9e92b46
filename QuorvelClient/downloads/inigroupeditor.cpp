#include "downloads/inigroupeditor.h"

#include "platform/filereplace.h"
#include "platform/paths.h"
#include "platform/settingsform.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QSize>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cstring>

namespace {

bool isPlainNameChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'
        || ch == '.';
}

bool isPlainName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char ch : name) {
        if (!isPlainNameChar(ch))
            return false;
    }
    return true;
}

bool isHexDigit(ushort ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The name in a section header line "[name]", trimmed; false when the line has no closing bracket.
bool sectionName(const QByteArray &data, int start, int end, QByteArray *name)
{
    const int close = data.indexOf(']', start);
    if (close < 0 || close >= end)
        return false;
    // A copy: trimming a temporary works in place, and on a raw view of the file that would write into the file's
    // own bytes, which commit() writes back.
    *name = data.mid(start + 1, close - start - 1).trimmed();
    return true;
}

// The length of the line break at pos: 2 for "\r\n", 1 for a lone '\n' or '\r', 0 for anything else.
int lineBreakAt(const QByteArray &data, int pos)
{
    if (pos >= data.size() || (data.at(pos) != '\n' && data.at(pos) != '\r'))
        return 0;
    return data.at(pos) == '\r' && pos + 1 < data.size() && data.at(pos + 1) == '\n' ? 2 : 1;
}

// Appends a value text, given in pieces, as QSettings writes it without a codec, the form that every reader of the
// store reads (platform/settingsform.h): the whole in quotes where a reader would take it for a list (',') or cut
// it (';', '=') or trim it (a blank at either end), control characters, '"' and '\\' escaped, and every character
// (UTF-16 unit, or byte of Latin-1 data) from DEL on as a "\x" escape.
class ValueEscaper
{
public:
    explicit ValueEscaper(QByteArray &out)
        : m_out(out)
        , m_start(out.size())
    {
    }

    // Char is a byte of Latin-1 text or a UTF-16 unit.
    template<typename Char> void append(const Char *text, int size);

    void finish()
    {
        const int end = m_out.size();
        if (m_needsQuotes || (end > m_start && (m_out.at(m_start) == ' ' || m_out.at(end - 1) == ' '))) {
            m_out.insert(m_start, '"');
            m_out.append('"');
        }
    }

private:
    QByteArray &m_out;
    const int m_start;
    bool m_needsQuotes = false;
    // After a numeric escape a hex digit is escaped as well, or a reader would take it into the number.
    bool m_escapeHexDigit = false;
};

template<typename Char> void ValueEscaper::append(const Char *text, int size)
{
    QByteArray &out = m_out;
    const int startPos = out.size();
    // At most "\\x" and four hex digits for each character.
    out.resize(startPos + 6 * size);
    char *p = out.data() + startPos;
    bool needsQuotes = m_needsQuotes;
    bool escapeHexDigit = m_escapeHexDigit;
    for (int i = 0; i < size; ++i) {
        const uint ch = uint(text[i]) & (sizeof(Char) == 1 ? 0xffu : 0xffffu);
        if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && !(escapeHexDigit && isHexDigit(ushort(ch)))) {
            if (ch == ';' || ch == ',' || ch == '=')
                needsQuotes = true;
            escapeHexDigit = false;
            *p++ = char(ch);
            continue;
        }
        if (escapeHexDigit && isHexDigit(ushort(ch))) {
            p = platform::writeHexEscape(p, ushort(ch));
            continue;
        }
        escapeHexDigit = false;
        const char *named = nullptr;
        switch (ch) {
        case '\0':
            named = "\\0";
            escapeHexDigit = true;
            break;
        case '\a':
            named = "\\a";
            break;
        case '\b':
            named = "\\b";
            break;
        case '\f':
            named = "\\f";
            break;
        case '\n':
            named = "\\n";
            break;
        case '\r':
            named = "\\r";
            break;
        case '\t':
            named = "\\t";
            break;
        case '\v':
            named = "\\v";
            break;
        case '"':
            named = "\\\"";
            break;
        case '\\':
            named = "\\\\";
            break;
        default:
            p = platform::writeHexEscape(p, ushort(ch));
            escapeHexDigit = true;
            continue;
        }
        *p++ = named[0];
        *p++ = named[1];
    }
    out.truncate(int(p - out.constData()));
    m_needsQuotes = needsQuotes;
    m_escapeHexDigit = escapeHexDigit;
}

} // namespace

IniGroupEditor::IniGroupEditor(const QString &fileName, const QString &group)
    : m_fileName(fileName)
    , m_group(group.toLatin1())
{
    Q_ASSERT(isPlainName(m_group));
}

IniGroupEditor::~IniGroupEditor() = default;

bool IniGroupEditor::open()
{
    const QFileInfo info(m_fileName);
    if (!platform::createPrivateFolders(info.absolutePath().toStdWString()))
        return false;
    // The lock file that QSettings takes while it writes, so that neither writes over the other.
    m_lock = std::make_unique<QLockFile>(m_fileName + QLatin1String(".lock"));
    if (!m_lock->lock())
        return false;

    if (info.exists()) {
        QFile file(m_fileName);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        m_data = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return false;
    }
    return parse();
}

bool IniGroupEditor::parse()
{
    if (m_data.endsWith('\\'))
        return false;

    // Roughly one key a line; sized once, the tables need not grow key by key.
    const int lineCount = int(m_data.count('\n')) + 1;
    m_lines.reserve(lineCount);
    m_entries.reserve(lineCount + 16);

    enum Section { General, Group, Other };
    Section section = General;
    // A key of the general section names a key of the group with either separator.
    const QByteArray groupPrefix = m_group + '\\';
    const QByteArray groupPath = m_group + '/';
    // A byte order mark, which editors may write, is no part of the first line; the file keeps it.
    int pos = m_data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    platform::SettingsLine line;
    while (platform::nextSettingsLine(m_data, pos, line)) {
        const int start = line.start;
        const int end = line.end;
        const int equals = line.equals;
        // A quote never closed takes in whatever follows it, a section appended at the end included.
        if (line.openQuote)
            return false;
        if (m_data.at(start) == '[') {
            if (section == Group)
                m_bodyEnd = start;
            QByteArray name;
            // A slash or backslash in a header makes QSettings file the section's keys under another group when it
            // rewrites the file, and the keys of a section without a name go to the general section: only QSettings
            // writes such a file as it would read it.
            if (!sectionName(m_data, start, end, &name) || name.isEmpty() || name.contains('%') || name.contains('/')
                || name.contains('\\'))
                return false;
            if (name == m_group) {
                // A header that ends with an escaped line break: the line break that commit() puts after it
                // would pair with that one, and the header's line would take in the first key written.
                if (m_bodyStart >= 0 || m_data.at(end - 1) == '\n' || m_data.at(end - 1) == '\r')
                    return false;
                section = Group;
                m_bodyStart = end;
            } else {
                section = name.compare("general", Qt::CaseInsensitive) == 0 ? General : Other;
            }
            continue;
        }
        if (equals < 0)
            continue;
        int keyEnd = equals;
        while (keyEnd > start && (m_data.at(keyEnd - 1) == ' ' || m_data.at(keyEnd - 1) == '\t'))
            --keyEnd;
        const QByteArray key = QByteArray::fromRawData(m_data.constData() + start, keyEnd - start);
        // QSettings writes a key that ends with a separator as one that ends with a backslash, which escapes the
        // '=' after it: its rewrite of the file loses the key, in whichever section it stands.
        if (key.endsWith('/') || key.endsWith('\\'))
            return false;
        if (section == Other)
            continue;
        // An escaped name may spell a key of the group.
        if (key.contains('%'))
            return false;
        if (section == General) {
            // A leading separator is dropped when QSettings rewrites the file, which may make the key one of the
            // group's.
            if (key.startsWith(groupPrefix) || key.startsWith(groupPath) || key.startsWith('/') || key.startsWith('\\'))
                return false;
            continue;
        }
        // A key below one of the group's keys ("key/child", "key\\child"): removing the key removes it too.
        const unsigned separator = std::min(unsigned(key.indexOf('/')), unsigned(key.indexOf('\\')));
        if (separator < unsigned(key.size()))
            m_childLines[QByteArray::fromRawData(key.constData(), int(separator))].append(m_lines.size());
        // Grown, then filled: GCC takes an append of the new line for a write into Qt's shared empty vector
        // (-Wstringop-overflow), though the vector was reserved above.
        m_lines.resize(m_lines.size() + 1);
        m_lines.last() = { start, end, start, keyEnd - start, -1, -1, -1 };
    }
    if (section == Group)
        m_bodyEnd = m_data.size();

    // An open-addressed table of the keys' first lines, at most half full; a key that stands twice has its
    // further lines chained to the first, so that all of them go when it is set or removed.
    int tableSize = 16;
    while (tableSize < 2 * m_lines.size())
        tableSize *= 2;
    m_keyTable.fill(-1, tableSize);
    // A save mostly sets the keys that the section holds; the new lines then take about as much room.
    if (m_bodyStart >= 0)
        m_newLines.reserve(m_bodyEnd - m_bodyStart + 4096);
    for (int line = 0; line < m_lines.size(); ++line) {
        const FileLine &fileLine = m_lines.at(line);
        int &slot = m_keyTable[slotOf(m_data.constData() + fileLine.keyStart, fileLine.keySize)];
        if (slot < 0) {
            slot = line;
            m_lines[line].first = line;
            continue;
        }
        m_lines[line].first = slot;
        int last = slot;
        while (m_lines.at(last).next >= 0)
            last = m_lines.at(last).next;
        m_lines[last].next = line;
    }
    return true;
}

int IniGroupEditor::slotOf(const char *name, int size) const
{
    const int mask = m_keyTable.size() - 1;
    int slot = int(qHashBits(name, size_t(size)) & uint(mask));
    for (;;) {
        const int line = m_keyTable.at(slot);
        if (line < 0)
            return slot;
        const FileLine &fileLine = m_lines.at(line);
        if (fileLine.keySize == size && memcmp(m_data.constData() + fileLine.keyStart, name, size_t(size)) == 0)
            return slot;
        slot = (slot + 1) & mask;
    }
}

int IniGroupEditor::firstLineOf(const QByteArray &name) const
{
    // Saves set the keys in the order of the last save, which wrote them in that order: mostly the key after the
    // last one set is the one asked for, and the table is not needed.
    if (m_nextLine < m_lines.size()) {
        const FileLine &line = m_lines.at(m_nextLine);
        if (line.keySize == name.size()
            && memcmp(m_data.constData() + line.keyStart, name.constData(), size_t(line.keySize)) == 0)
            return line.first;
    }
    return m_keyTable.at(slotOf(name.constData(), name.size()));
}

int IniGroupEditor::findEntry(const QByteArray &name, int *fileLine) const
{
    *fileLine = firstLineOf(name);
    if (*fileLine >= 0)
        return m_lines.at(*fileLine).entry;
    const auto added = m_addedKeys.constFind(name);
    return added == m_addedKeys.constEnd() ? -1 : *added;
}

int IniGroupEditor::entry(const QString &key)
{
    // Keys are short: looked up from a copy on the stack, kept only when new.
    char buffer[256];
    QByteArray name;
    if (key.size() <= int(sizeof(buffer))) {
        for (int i = 0; i < key.size(); ++i)
            buffer[i] = char(key.at(i).unicode());
        name = QByteArray::fromRawData(buffer, key.size());
    } else {
        name = key.toLatin1();
    }
    Q_ASSERT(isPlainName(name));

    int fileLine = -1;
    const int found = findEntry(name, &fileLine);
    if (fileLine >= 0)
        m_nextLine = fileLine + 1;
    if (found >= 0)
        return found;
    const int index = m_entries.size();
    if (fileLine >= 0) {
        const FileLine &first = m_lines.at(fileLine);
        m_entries.append({ QByteArray::fromRawData(m_data.constData() + first.keyStart, first.keySize), -1, -1 });
        for (int line = fileLine; line >= 0; line = m_lines.at(line).next)
            m_lines[line].entry = index;
    } else {
        const QByteArray owned(name.constData(), name.size());
        m_entries.append({ owned, -1, -1 });
        m_addedKeys.insert(owned, index);
    }
    return index;
}

QByteArray &IniGroupEditor::startLine(const QString &key)
{
    Entry &slot = m_entries[entry(key)];
    slot.offset = m_newLines.size();
    m_newLines += slot.key;
    m_newLines += '=';
    m_pendingEntry = &slot;
    return m_newLines;
}

void IniGroupEditor::endLine()
{
    m_pendingEntry->size = m_newLines.size() - m_pendingEntry->offset;
}

bool IniGroupEditor::contains(const QString &key) const
{
    const QByteArray name = key.toLatin1();
    int fileLine = -1;
    const int found = findEntry(name, &fileLine);
    if (found >= 0)
        return m_entries.at(found).size >= 0;
    return fileLine >= 0;
}

void IniGroupEditor::setValue(const QString &key, const QString &value)
{
    QByteArray &line = startLine(key);
    // A text that begins with '@' would read as a typed value, and a reader would end a text at a null
    // character: QSettings doubles the '@', and wraps a text with a null character as "@String(...)".
    QString typed;
    if (value.contains(QChar::Null))
        typed = QLatin1String("@String(") + value + QLatin1Char(')');
    else if (value.startsWith(QLatin1Char('@')))
        typed = QLatin1Char('@') + value;
    const QString &text = typed.isNull() ? value : typed;
    ValueEscaper escaper(line);
    escaper.append(reinterpret_cast<const ushort *>(text.utf16()), text.size());
    escaper.finish();
    endLine();
}

void IniGroupEditor::setValue(const QString &key, bool value)
{
    startLine(key) += value ? "true" : "false";
    endLine();
}

void IniGroupEditor::setValue(const QString &key, const QSize &value)
{
    startLine(key) += "@Size(" + QByteArray::number(value.width()) + ' ' + QByteArray::number(value.height()) + ')';
    endLine();
}

void IniGroupEditor::setValue(const QString &key, const QUrl &value)
{
    setEncodedUrl(key, value.isValid() ? value.toEncoded() : QByteArray());
}

void IniGroupEditor::setEncodedUrl(const QString &key, const QByteArray &encodedUrl)
{
    // QSettings keeps a value of any other type as the QVariant's data stream of Qt 4.0, each byte a character:
    // the type (QUrl, 32 bits), then the encoded address as a byte array (its length in 32 bits, or all ones for
    // the null array of an invalid address, then its bytes).
    char head[17] = { '@', 'V', 'a', 'r', 'i', 'a', 'n', 't', '(' };
    const quint32 numbers[]
        = { quint32(QMetaType::QUrl), encodedUrl.isNull() ? 0xffffffffu : quint32(encodedUrl.size()) };
    for (int i = 0; i < 8; ++i)
        head[9 + i] = char((numbers[i / 4] >> (24 - 8 * (i % 4))) & 0xff);
    ValueEscaper escaper(startLine(key));
    escaper.append(head, int(sizeof(head)));
    escaper.append(encodedUrl.constData(), encodedUrl.size());
    escaper.append(")", 1);
    escaper.finish();
    endLine();
}

void IniGroupEditor::remove(const QString &key)
{
    const int index = entry(key);
    m_entries[index].size = -1;
    const auto children = m_childLines.constFind(m_entries.at(index).key);
    if (children != m_childLines.constEnd()) {
        for (int line : *children)
            m_lines[line].childRemoved = true;
    }
}

bool IniGroupEditor::commit()
{
    Q_ASSERT(m_lock && m_lock->isLocked());
    QByteArray out;
    out.reserve(m_data.size() + m_newLines.size() + m_entries.size() + m_group.size() + 8);
    int cursor = 0;
    if (m_bodyStart >= 0) {
        out.append(m_data.constData(), m_bodyStart);
        // The new lines follow the header at once and end with their own line break, which stands in for the
        // header's: the section neither grows blank lines nor loses a line break from save to save.
        cursor = m_bodyStart + lineBreakAt(m_data, m_bodyStart);
    } else {
        out += m_data;
        if (!m_data.isEmpty())
            out += m_data.endsWith('\n') ? "\n" : "\n\n";
        out += '[' + m_group + ']';
        cursor = m_data.size();
    }
    for (const Entry &entry : qAsConst(m_entries)) {
        if (entry.size < 0)
            continue;
        out += '\n';
        out.append(m_newLines.constData() + entry.offset, entry.size);
    }
    out += '\n';

    for (const FileLine &line : qAsConst(m_lines)) {
        if (line.entry < 0 && !line.childRemoved)
            continue;
        out.append(m_data.constData() + cursor, line.start - cursor);
        cursor = line.end + lineBreakAt(m_data, line.end);
    }
    out.append(m_data.constData() + cursor, m_data.size() - cursor);

    // Owner-only whatever the umask or the file it replaces, as the stores' other save: download addresses may carry
    // tokens.
    return platform::replaceFile(m_fileName, out.constData(), std::size_t(out.size()), 0600);
}
