// The Linux host's sheet: a GTK 4 window with a centred spinning GtkSpinner,
// when the extension is built with GTK and a display is there; otherwise a
// view that shows nothing.
#pragma once

#include "../Sheet.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::host {

// The sheets of this process. With `wanted` false, or without GTK at build
// time, or when neither DISPLAY nor WAYLAND_DISPLAY is set, or when GTK
// cannot open the display, every sheet is one that shows nothing. The
// windows carry the application id sheetApplicationId (Wayland app_id, and
// both parts of the X11 WM_CLASS), which names the extension's desktop entry.
// Call on the main thread, once, before the main loop runs.
std::shared_ptr<SheetFactory> makeSheets(bool wanted);

// What happens when the sheets' X display goes away (the X server ended or
// the connection broke) while the process runs: `lost` runs once, on the
// main thread, instead of GTK ending the process at once, so the share ends
// the way it ends on a signal. The display takes no more requests then, and
// the sheets stay unseen until they go. A Wayland display that goes away
// still ends the process at once (GTK leaves no way around it): what that
// leaves is a staging folder, which the next share removes, and possibly a
// written request, which the sweep removes after a day. Main thread only.
void onDisplayLost(std::function<void()> lost);

// A fresh activation token from the sheets' display for an application
// about to be launched (GDK's launch context), or absent when no sheet can
// be shown or the display gives none. Main thread only.
std::optional<std::string> sheetActivationToken();

// Chooses GTK's cairo renderer without OpenGL for this process, unless the
// user chose a renderer (GSK_RENDERER) or GDK debug flags (GDK_DEBUG): a
// 160 x 80 spinner needs no GL, and setting GL up costs most of the time to
// the first frame (bench/compare: about 140 ms with GTK's default renderer
// under Xvfb, under 40 ms this way). The choice stays with this process: a
// launched application gets the environment the process was started with
// (GioWorkspace.hpp). Call first in main, before any thread starts, since it
// changes the environment.
void chooseSheetRenderer();

// The title of the sheet's window (it shows only where a window manager
// draws titles).
inline constexpr const char* sheetTitle = "Orvane";

// The sheet's application id: the name of the extension's desktop entry
// (orvane-share.desktop) and its StartupWMClass.
inline constexpr const char* sheetApplicationId = "orvane-share";

}  // namespace orvane::host
