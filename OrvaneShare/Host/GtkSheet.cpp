/*
 * Picks between a factory whose spinner windows appear on a display and one whose sheets show
 * nothing, and remembers the opened display in sheetDisplay. makeSheets() fills that pointer and,
 * on X11, installs the two Xlib handlers; sheetActivationToken() later reads it together with
 * displayGone to tell whether the display can still be asked. chooseSheetRenderer() only sets
 * environment variables, so it has to run before makeSheets() initialises GTK. The callback from
 * onDisplayLost() is looked up at the moment of the loss, so it may be stored before or after
 * makeSheets() runs.
 */
#include "GtkSheet.hpp"

#include <cstdlib>

#if ORVANE_WITH_GTK
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif
#endif

#include <utility>

namespace orvane::host {
namespace {

class InvisibleSheet final : public View {};

class NoSheets final : public SheetFactory {
 public:
  std::shared_ptr<View> makeSpinnerSheet(const Rect&) override { return std::make_shared<InvisibleSheet>(); }
};

#if ORVANE_WITH_GTK

class GtkSheet final : public View {
 public:
  explicit GtkSheet(const Rect& frame) : window_(GTK_WINDOW(gtk_window_new())) {
    // GTK owns the first reference to a new toplevel; this one belongs to the sheet, so window_
    // stays a valid pointer even if the window is destroyed before the sheet.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, sheetTitle);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_default_size(window_, static_cast<int>(frame.width), static_cast<int>(frame.height));
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_window_set_child(window_, spinner);
    gtk_window_present(window_);
  }
  ~GtkSheet() override {
    // Destroying takes the window off the screen and drops GTK's reference. The sheet's own
    // reference goes afterwards, since the call needs the object alive.
    gtk_window_destroy(window_);
    g_object_unref(window_);
  }
  GtkSheet(const GtkSheet&) = delete;
  GtkSheet& operator=(const GtkSheet&) = delete;

 private:
  GtkWindow* window_;
};

class GtkSheets final : public SheetFactory {
 public:
  std::shared_ptr<View> makeSpinnerSheet(const Rect& frame) override { return std::make_shared<GtkSheet>(frame); }
};

// The display the sheets are shown on; set once by makeSheets().
GdkDisplay* sheetDisplay = nullptr;

// Set on the main thread; run there, from inside Xlib, when the display is
// lost.
std::function<void()> displayLost;
bool displayGone = false;

#ifdef GDK_WINDOWING_X11
// GDK's handler ends the process; this one only lets Xlib go on to the exit
// handler below.
int ignoreConnectionLoss(Display*) { return 0; }

// Called instead of exit(): Xlib marks the display broken and returns, and
// every later request on it returns at once.
void endWithTheShare(Display*, void*) {
  if (displayGone) return;
  // Set before the callback runs, so that a repeated call does nothing and sheetActivationToken()
  // called from the callback already answers with nothing.
  displayGone = true;
  if (displayLost) displayLost();
}
#endif

bool displayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as absent: DISPLAY="" without WAYLAND_DISPLAY gives
  // false, and GTK is then not initialised.
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

#endif

}  // namespace

void chooseSheetRenderer() {
  ::setenv("GSK_RENDERER", "cairo", 0);
  ::setenv("GDK_DEBUG", "gl-disable", 0);
}

std::shared_ptr<SheetFactory> makeSheets(bool wanted) {
#if ORVANE_WITH_GTK
  if (wanted && displayAvailable()) {
    g_set_prgname(sheetApplicationId);
    if (gtk_init_check()) {
      sheetDisplay = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
      if (GDK_IS_X11_DISPLAY(sheetDisplay)) {
        gdk_x11_display_set_program_class(sheetDisplay, sheetApplicationId);
        // This handler is process-wide and replaces the one GDK installed while opening the
        // display, so it must come after gtk_init_check(). The exit handler below belongs to this
        // one connection.
        XSetIOErrorHandler(ignoreConnectionLoss);
        XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(sheetDisplay), endWithTheShare, nullptr);
      }
#endif
      return std::make_shared<GtkSheets>();
    }
  }
#else
  (void)wanted;
#endif
  return std::make_shared<NoSheets>();
}

void onDisplayLost(std::function<void()> lost) {
#if ORVANE_WITH_GTK
  displayLost = std::move(lost);
#else
  (void)lost;
#endif
}

std::optional<std::string> sheetActivationToken() {
#if ORVANE_WITH_GTK
  if (sheetDisplay == nullptr || displayGone) return std::nullopt;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(sheetDisplay);
  GAppInfo* application = g_app_info_create_from_commandline("orvane", "Orvane", G_APP_INFO_CREATE_NONE, nullptr);
  char* token = application ? g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), application,
                                                                          nullptr)
                            : nullptr;
  std::optional<std::string> answer;
  if (token != nullptr && *token != '\0') answer = token;
  g_free(token);
  if (application) g_object_unref(application);
  g_object_unref(context);
  return answer;
#else
  return std::nullopt;
#endif
}

}  // namespace orvane::host
