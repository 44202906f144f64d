// Drawing the status view by difference: it remembers what the view shows and, for each new
// StatusView, hands the widgets only what changed (a text, a colour, a part shown or hidden, the
// dot's colour, the touchdown chart). The first drawing hands over everything. A telemetry text
// that is absent leaves the shown one as it is.
//
//   StatusDrawing drawing;
//   drawing.draw(view::status_view(snap), widgets);   // widgets: the window's StatusWidgets
#pragma once

#include <optional>
#include <string_view>

#include "corvane_skyloom/view.h"

namespace corvane_skyloom {

enum class StatusField {
  State,
  Message,
  Simulator,
  Service,
  FlightId,
  FlightRoute,
  FlightAircraft,
  FlightStatus,
  NoFlight,
  Telemetry,
  Counter,
  Completion,
  LandingLine,
  LandingReport,
};

// What the status view's window offers to draw into.
class StatusWidgets {
 public:
  virtual ~StatusWidgets() = default;
  virtual void set_text(StatusField field, std::string_view text) = 0;
  virtual void set_color(StatusField field, view::Ink color) = 0;
  // NoFlight (the "No active Corvane flight" line), Completion (the whole card), LandingLine (the
  // card's line of the landing's figures) and LandingReport (its "Landing report" button).
  virtual void set_visible(StatusField field, bool visible) = 0;
  virtual void set_dot(view::Ink color) = 0;
  // The completion card's touchdown chart; an empty trace draws none.
  virtual void set_chart(const view::TouchdownChart& chart) = 0;
};

class StatusDrawing {
 public:
  void draw(view::StatusView next, StatusWidgets& widgets);
  // What the view shows now; nullopt before the first drawing.
  const std::optional<view::StatusView>& shown() const { return shown_; }

 private:
  std::optional<view::StatusView> shown_;
};

}  // namespace corvane_skyloom
