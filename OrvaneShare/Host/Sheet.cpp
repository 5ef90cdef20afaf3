/*
 * Shows a spinner in an undecorated GTK window, or nothing when no sheet is wanted or GTK cannot
 * start. makeSheets() picks the factory, and callers get a View either way. A window stays up as
 * long as its View lives. chooseSheetRenderer() only sets environment variables, so it must run
 * before makeSheets() initialises GTK.
 */
#include "Sheet.hpp"

#include <cstdlib>

#if ORVANE_WITH_GTK
#include <gtk/gtk.h>
#endif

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
    // GTK owns the first reference to a toplevel window; this one is the sheet's own and keeps
    // window_ valid until the destructor, which destroys the window before giving it back.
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

bool displayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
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
  // An empty display variable counts as unset. gtk_init_check() reports failure instead of ending
  // the process, so the share can go on without a window.
  if (wanted && displayAvailable() && gtk_init_check()) return std::make_shared<GtkSheets>();
#else
  (void)wanted;
#endif
  return std::make_shared<NoSheets>();
}

}  // namespace orvane::host
