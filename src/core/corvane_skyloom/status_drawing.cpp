/*
 * Compares each incoming view with the last one drawn and calls a widget setter only where a value
 * differs. Missing telemetry is first filled in from the remembered view, then the fields are
 * compared one by one, and at the end the new view becomes the remembered one. Widgets are never
 * read back, so one StatusDrawing must stay with one set of widgets: another set would miss the
 * values counted as already shown.
 */
#include "corvane_skyloom/status_drawing.h"

#include <string>

namespace corvane_skyloom {

void StatusDrawing::draw(view::StatusView next, StatusWidgets& widgets) {
  // No new sample: the telemetry text stays what it is.
  if (!next.telemetry && shown_) next.telemetry = shown_->telemetry;
  // Null on the first drawing, which makes each comparison below count as a change. Later it
  // points into shown_, so shown_ must not be replaced before the last comparison.
  const view::StatusView* before = shown_ ? &*shown_ : nullptr;

  const auto text = [&](StatusField field, auto member) {
    if (before == nullptr || before->*member != next.*member) widgets.set_text(field, next.*member);
  };
  const auto flight_text = [&](StatusField field, std::string view::FlightRows::*member) {
    if (before == nullptr || before->flight.*member != next.flight.*member) {
      widgets.set_text(field, next.flight.*member);
    }
  };

  text(StatusField::State, &view::StatusView::state_text);
  if (before == nullptr || before->dot_color != next.dot_color) widgets.set_dot(next.dot_color);
  text(StatusField::Message, &view::StatusView::message);
  text(StatusField::Simulator, &view::StatusView::sim_text);
  if (before == nullptr || before->sim_color != next.sim_color) {
    widgets.set_color(StatusField::Simulator, next.sim_color);
  }
  text(StatusField::Service, &view::StatusView::api_text);
  flight_text(StatusField::FlightId, &view::FlightRows::id);
  flight_text(StatusField::FlightRoute, &view::FlightRows::route);
  flight_text(StatusField::FlightAircraft, &view::FlightRows::aircraft);
  flight_text(StatusField::FlightStatus, &view::FlightRows::status);
  if (before == nullptr || before->no_flight_visible != next.no_flight_visible) {
    widgets.set_visible(StatusField::NoFlight, next.no_flight_visible);
  }
  // Still absent here only if no drawing has carried telemetry yet; the widget is then left
  // untouched, even on the first drawing.
  if (next.telemetry && (before == nullptr || before->telemetry != next.telemetry)) {
    widgets.set_text(StatusField::Telemetry, *next.telemetry);
  }
  text(StatusField::Counter, &view::StatusView::counter);
  text(StatusField::Completion, &view::StatusView::completion_text);
  if (before == nullptr || before->completion_visible != next.completion_visible) {
    widgets.set_visible(StatusField::Completion, next.completion_visible);
  }
  text(StatusField::LandingLine, &view::StatusView::landing_line);
  // Only emptiness matters here: "" to "A" sets the text and shows the line, "A" to "B" sets the
  // text alone.
  if (before == nullptr || before->landing_line.empty() != next.landing_line.empty()) {
    widgets.set_visible(StatusField::LandingLine, !next.landing_line.empty());
  }
  if (before == nullptr || before->landing_report_offered != next.landing_report_offered) {
    widgets.set_visible(StatusField::LandingReport, next.landing_report_offered);
  }
  if (before == nullptr || before->touchdown != next.touchdown) widgets.set_chart(next.touchdown);
  // Stored last, so if a widget call throws, the next drawing still compares with the older view
  // and repeats what differs from it.
  shown_ = std::move(next);
}

}  // namespace corvane_skyloom
