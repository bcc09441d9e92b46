#pragma once

#include <QString>

#include <string>

// The rules that turn one page message into desktop alerts, kept apart from the widgets so they can be tested
// and fuzzed on their own: the reading of a PageMessage and the decision of slot_showmessage.

// What a page message carries for the popup, as the JSON reader reads the message's UTF-8 form and Qt reads
// the bytes of its strings. Keys are read only from an object root, and only with their own type;
// "content_title", "content" and "timeOut" only in a "new_message".
struct PageMessage
{
    bool parsed = false; // the text is one JSON document (of any root)
    bool newMessage = false; // an object whose "type" is the string "new_message"
    bool hasTitle = false;
    QString contentTitle;
    bool hasContent = false; // "content" is a string of at least one byte
    QString content;
    bool closes = false; // a "new_message" whose "timeOut" is present, not null and true
};

// String values of at least this many UTF-16 units are read by parsePageMessage itself, where they lie; a
// shorter one, or one that the JSON reader must judge (a bad escape, a lone surrogate), goes to the reader.
inline constexpr int kLongPageStringUnits = 64;

// Parses the text as JSON (comments allowed, any root). Never throws: text that does not parse, or nests too
// deep for the parser, gives a message without keys. longString is the length from which a string value is read
// in place; every length gives the same message.
PageMessage parsePageMessage(const QString &text, int longString = kLongPageStringUnits);

// Truth of a "timeOut" value given as JSON text: true, a non-zero number, a non-empty string, array or object.
bool jsonTruth(const std::string &jsonValue);

// Bits of the `message` option.
inline constexpr int kMessagePopupBit = 1;
inline constexpr int kMessageFlashBit = 2;

// The popup's default title over a message that brings no content of its own.
inline const char *const kDefaultPopupTitle = "您有新消息哦";

// What slot_showmessage does with one text, given the option mask and the alert state at that moment.
struct AlertDecision
{
    bool ignored = false; // an empty text: nothing at all happens
    bool setTexts = false; // the popup takes `title` and `message` (popup bit set)
    QString title;
    QString message;
    bool closePopup = false; // a closing "new_message": stop the hide timer, hide the popup, clear the flashing
    bool restartHideTimer = false;
    bool showPopup = false; // place the hidden popup at the bottom right and show it
    bool startFlash = false; // start the tray flashing (it was off)
    bool flashWindow = false; // one attention request for the main window
};

AlertDecision decideAlert(const QString &text, int messageMask, bool popupShown, bool flashing);

// Where the popup goes: the available area's width and height minus the popup's size (not its right and bottom
// edges, so a taskbar at the left or top leaves the popup that far short of the corner).
struct PopupPlace
{
    int x = 0;
    int y = 0;
};
PopupPlace popupPlace(int areaWidth, int areaHeight, int popupWidth, int popupHeight);
