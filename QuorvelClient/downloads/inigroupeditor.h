#pragma once

#include <QByteArray>
#include <QHash>
#include <QLockFile>
#include <QString>
#include <QVector>

#include <memory>

class QSize;
class QUrl;

// Sets and removes keys of one group of a settings file in the INI form that QSettings reads and writes on this
// platform, each value encoded as QSettings without a codec encodes it (platform/settingsform.h), and leaves every
// other line of the file as it stands. Removing a key removes the keys below it ("key/child") too, as QSettings does.
// QSettings decodes, re-encodes and rewrites every key of a file at each write, which for a file of tens of
// thousands of keys takes longer than a save may take; this rewrites only the lines of the keys it is given.
// open() declines a file whose form it does not fully follow, and the caller then writes through QSettings.
// Precondition: the group and every key are plain names (ASCII letters, digits, '_', '-' and '.').
class IniGroupEditor
{
public:
    IniGroupEditor(const QString &fileName, const QString &group);
    ~IniGroupEditor();
    IniGroupEditor(const IniGroupEditor &) = delete;
    IniGroupEditor &operator=(const IniGroupEditor &) = delete;

    // Takes the lock that QSettings takes to write the file and reads the file (a missing file is an empty one; a
    // byte order mark at its start is kept). False when the file cannot be locked or read, or when it holds a form
    // that only QSettings follows: an escaped section or key name, the group's section twice, a key of the group in
    // the general section or one that begins there with a slash or backslash, a key of any section that ends with
    // one, a header without its closing bracket, without a name or with a slash or backslash in it, the group's header
    // ending with an escaped line break, a trailing
    // backslash, a quote never closed.
    bool open();

    bool contains(const QString &key) const;
    void setValue(const QString &key, const QString &value);
    void setValue(const QString &key, bool value);
    void setValue(const QString &key, const QSize &value);
    void setValue(const QString &key, const QUrl &value);
    // A QUrl value given in its encoded form (QUrl::toEncoded()), a null array for an invalid address.
    void setEncodedUrl(const QString &key, const QByteArray &encodedUrl);
    void remove(const QString &key);

    // Replaces the file at once (a new file, renamed over the old one). False when it could not be written;
    // the file is then as it was.
    bool commit();

private:
    struct FileLine
    {
        int start;
        int end;
        int keyStart;
        int keySize;
        int entry; // the entry that sets or removes the key, or -1
        int next; // the next line of the same key, or -1
        int first; // the first line of the same key
        bool childRemoved = false; // a key below a key that was removed
    };
    struct Entry
    {
        QByteArray key;
        int offset; // of its line in m_newLines
        int size; // of its line; -1 while it has none, or once the key is removed
    };

    bool parse();
    // The key table's slot that holds the key, or the empty slot where it would go.
    int slotOf(const char *name, int size) const;
    // The first line of a key in the file, or -1.
    int firstLineOf(const QByteArray &name) const;
    // The entry of a key, or -1; fileLine is the key's first line in the file, or -1.
    int findEntry(const QByteArray &name, int *fileLine) const;
    // The entry of a key, made on first use.
    int entry(const QString &key);
    // Starts the key's line "key=" at the end of m_newLines, for the value to be appended; endLine() ends it.
    QByteArray &startLine(const QString &key);
    void endLine();

    QString m_fileName;
    QByteArray m_group;
    std::unique_ptr<QLockFile> m_lock;
    QByteArray m_data;
    // The group's section: from the end of its header line to the next header; -1 while the file has none.
    int m_bodyStart = -1;
    int m_bodyEnd = -1;
    // The key lines of the group's section, and an open-addressed table of where each key first stands.
    QVector<FileLine> m_lines;
    QVector<int> m_keyTable;
    // The key lines below each key of the section ("key/child"), by that key.
    QHash<QByteArray, QVector<int>> m_childLines;
    // The line after the key last set or removed.
    int m_nextLine = 0;
    // Keys set or removed, in the order of their first call; keys that the file lacks are also in m_addedKeys.
    QVector<Entry> m_entries;
    QHash<QByteArray, int> m_addedKeys;
    // The lines of the keys set; a key set again gets a new line.
    QByteArray m_newLines;
    Entry *m_pendingEntry = nullptr;
};
