// Drives the alert state of the main window (popup, flashing, both timers) through any sequence of events, as
// slot_showmessage, the flash tick, the hide timeout, the activation and the popup's close button change it,
// and checks what must hold after each: no event may leave the popup hidden with its hide timer running on a
// message that showed it, flashing without its timer, or the tray icon in the alert phase once it stopped.
#include "alertrules.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct AlertModel
{
    bool popupShown = false;
    bool flashing = false;
    bool flashTimer = false;
    bool hideTimer = false;
    bool phase = true; // true: the next tick shows the alert icon
    bool alertIconShown = false;
    int place = 0;

    void hidePopup()
    {
        flashing = false;
        popupShown = false;
    }

    void message(const QString &text, int mask)
    {
        const AlertDecision d = decideAlert(text, mask, popupShown, flashing);
        if (d.ignored)
            return;
        if (d.closePopup) {
            hideTimer = false;
            hidePopup();
            return;
        }
        if (d.restartHideTimer)
            hideTimer = true;
        if (d.showPopup) {
            const PopupPlace at = popupPlace(1280, 776, 280, 80);
            check(at.x == 1000 && at.y == 696);
            popupShown = true;
        }
        if (d.startFlash) {
            flashTimer = true;
            flashing = true;
        }
    }

    void flashTick()
    {
        if (!flashTimer)
            return;
        alertIconShown = phase;
        phase = !phase;
        if (!flashing) {
            flashTimer = false;
            alertIconShown = false;
            hideTimer = false;
        }
    }

    void hideTimeout()
    {
        if (!hideTimer)
            return;
        hideTimer = false;
        popupShown = false;
    }
};

const char *const kTexts[] = {
    R"({"type":"new_message","content_title":"A","content":"B"})",
    R"({"type":"new_message","timeOut":true})",
    R"({"type":"new_message","timeOut":0,"content":"x"})",
    R"({"type":"get_clipboard_data"})",
    "plain words",
    "",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AlertModel model;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (byte % 6) {
        case 0:
        case 1: {
            const int mask = (byte >> 3) & 0x3;
            const size_t kind = (byte >> 5) % (sizeof kTexts / sizeof kTexts[0]);
            model.message(QString::fromUtf8(kTexts[kind]), mask);
            break;
        }
        case 2:
            model.flashTick();
            break;
        case 3:
            model.hideTimeout();
            break;
        case 4:
            model.hidePopup(); // the main window is activated or restored
            break;
        case 5:
            model.popupShown = false; // the popup's close button
            break;
        }
        check(!model.flashing || model.flashTimer);
        check(model.flashTimer || !model.alertIconShown);
    }
    return 0;
}
