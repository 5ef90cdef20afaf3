// The sheet shown while a share runs. The interface holds no platform
// library; the Linux host's sheet is a GTK window (Host/GtkSheet.hpp), or none.
#pragma once

#include <memory>

namespace orvane {

// A rectangle in points.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// A view on screen; gone from the screen when the last owner lets go of it.
class View {
 public:
  virtual ~View() = default;
};

class SheetFactory {
 public:
  virtual ~SheetFactory() = default;

  // A sheet of `frame` whose only content is a spinning progress indicator
  // of regular size, turning from the start, centred horizontally and
  // vertically. Called on the main thread; the view is released there.
  // Never null: a host without a screen hands back a view that shows nothing.
  virtual std::shared_ptr<View> makeSpinnerSheet(const Rect& frame) = 0;
};

}  // namespace orvane
