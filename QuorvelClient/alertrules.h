#pragma once

#include <QString>

#include <string>

// The rules that turn one page message into desktop alerts, kept apart from the widgets so they can be tested
// and fuzzed on their own: the reading of a PageMessage and the decision of slot_showmessage.

// What a page message carries for the popup. Keys are read only from an object root, and only with their own
// type; "content_title", "content" and "timeOut" only in a "new_message".
struct PageMessage
{
    bool parsed = false; // the text is one JSON document (of any root)
    std::string type; // empty when there is no string "type"
    bool hasTitle = false;
    std::string contentTitle;
    bool hasContent = false;
    std::string content;
    bool closes = false; // a "new_message" whose "timeOut" is present, not null and true
};

// Parses the text as JSON (comments allowed, any root). Never throws: text that does not parse, or nests too
// deep for the parser, gives a message without keys.
PageMessage parsePageMessage(const std::string &text);
// The same for the UTF-8 text from begin to end.
PageMessage parsePageMessage(const char *begin, const char *end);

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
