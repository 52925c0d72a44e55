#pragma once
// The close keys of every window, for the windows that have no menu bar of
// their own to take them: Ctrl+W (the platform's Close key) closes the
// window a key press reaches unhandled, Esc closes a panel or tool window
// (dialogs close on Esc themselves). Windows of tabs have Close Tab in
// their menus and are left alone. Main thread only.

class QObject;

namespace WindowKeys {

// Installs the filter on the application once; later calls do nothing.
void Install();

}  // namespace WindowKeys
