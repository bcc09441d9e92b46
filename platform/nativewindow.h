#pragma once

class QWidget;

// Window facilities of the desktop that Qt does not offer as such: a one-time attention request, and hiding or
// showing a top-level window's native window behind Qt's back. A window hidden that way still counts as visible
// for Qt, so closing another window while it is hidden to the tray does not end the application.
namespace platform {

// Asks the desktop once to draw the user's attention to the window; nothing happens when it is active.
void flashWindow(QWidget *window);

// Takes the window's native window off the screen; Qt's own state (isVisible, the window state) stays.
void hideNativeWindow(QWidget *window);

// Puts a native window hidden by hideNativeWindow back on the screen in the state it was hidden in, or, with
// keepState false, in its normal state (the caller is about to show it normal anyway).
void showNativeWindow(QWidget *window, bool keepState = true);

// Puts a window that is being shown above the other windows of the desktop and gives it the keyboard focus, once
// the desktop has put it on the screen (a bounded wait). Used for a question that must not open unseen behind
// another program's window.
void bringToFront(QWidget *window);

// Whether the window's native window is on the screen (mapped), as the desktop reports it.
bool isNativeWindowShown(QWidget *window);

} // namespace platform
