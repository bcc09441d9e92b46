// Any text as a page message, under any option mask and alert state: the reader must not crash or hang, must
// read what JsonCpp reads in the whole of the text, and the decision must keep the rules that the main window
// relies on. The text is the input as UTF-8 and, for lone surrogates, as UTF-16.
#include "alertrules.h"
#include "pagemessageoracle.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int mask = data[0] & 0x7;
    const bool popupShown = data[0] & 0x8;
    const bool flashing = data[0] & 0x10;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const QString qtext = QString::fromUtf8(text.data(), int(text.size()));
    const QString units = QString::fromUtf16(reinterpret_cast<const char16_t *>(text.data()), int(text.size() / 2));
    for (const QString &form : { qtext, units }) {
        const PageMessage expected = oracle::pageMessageByJsonCpp(form);
        check(expected.newMessage || (!expected.hasContent && !expected.hasTitle && !expected.closes));
        for (const int longString : { 0, 1, kLongPageStringUnits })
            check(oracle::sameMessage(parsePageMessage(form, longString), expected));
    }
    const PageMessage message = parsePageMessage(qtext);

    const AlertDecision d = decideAlert(qtext, mask, popupShown, flashing);
    check(d.ignored == qtext.isEmpty());
    if (d.ignored) {
        check(!d.setTexts && !d.showPopup && !d.startFlash && !d.flashWindow && !d.closePopup);
        return 0;
    }
    check(d.setTexts == bool(mask & kMessagePopupBit));
    check(!d.closePopup || (!d.showPopup && !d.startFlash && !d.flashWindow && !d.restartHideTimer));
    check(!d.showPopup || !popupShown);
    check(!d.startFlash || (!flashing && (mask & kMessageFlashBit)));
    // A popup already on screen only changes its texts.
    check(!(d.setTexts && popupShown && !d.closePopup) || (!d.flashWindow && !d.startFlash));
    // Without content of its own a message shows the default title over the whole text.
    if (d.setTexts && !message.hasContent)
        check(d.message == qtext && d.title == QString::fromUtf8(kDefaultPopupTitle));
    return 0;
}
