/*
 * Opens a window for one landing and paints its charts. The two static openers create the object,
 * build lays out the heading, the optional subtitle, a card of label and value rows and a card
 * with three canvases, and draw_chart runs later, whenever a canvas has to be painted. The
 * canvases' callbacks hold pointers into view_, which belongs to the window and is not changed
 * after construction, so the pointers stay good for as long as the window object lives and stays
 * where it is.
 */
#include "corvane_skyloom/ui/landing_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::widen;

constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomLanding";
constexpr view::Font LINE_FONT{view::FONT_UI, 9};
// The least width of the label column: the values of the rows start at one common x as long as no
// label is wider than this.
constexpr int LABEL_CHARS = 20;

// The scale's value as the chart's unit writes it.
std::wstring scale_text(const landing_view::Series& series, double value) {
  // A text too long for the buffer is cut by snprintf, not written past its end.
  char buffer[48];
  if (series.unit == "G") {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  }
  std::string text = buffer;
  // A small negative value rounds to a zero that keeps its sign: -0.3 gives "-0" without decimals
  // and -0.04 gives "-0.0" with one. The sign is dropped so that the scale shows a plain zero.
  if (text == "-0" || text == "-0.0") text.erase(0, 1);
  return widen(text);
}

}  // namespace

std::shared_ptr<LandingWindow> LandingWindow::open_new(
    Toolkit& toolkit, HWND owner, std::string subtitle, const landing::Report& report,
    std::vector<landing_view::ChartFrame> frames) {
  // The order counts: build must have made the controls before FormWindow::open shows the window
  // and hands it to the toolkit. If build throws, this pointer is the only owner and the
  // half-built window goes with it.
  auto window = std::make_shared<LandingWindow>(std::move(subtitle),
                                                landing_view::landing_view(report, frames));
  window->build(toolkit, owner);
  FormWindow::open(window);
  return window;
}

// Called straight from button presses, whose callers have no handler of their own, so everything
// thrown is caught here, also what is not a std::exception, and ends as a log line.
void LandingWindow::open_entry(Toolkit& toolkit, HWND owner, const logbook::Entry& entry) {
  try {
    open_new(toolkit, owner, logbook::list_text(entry), entry.report, entry.frames);
  } catch (...) {
    get_logger().warning("Could not open the landing window: %s",
                         platform::describe_current_exception());
  }
}

void LandingWindow::build(Toolkit& toolkit, HWND owner) {
  FormStyle style;
  style.width = WIDTH;
  style.height = HEIGHT;
  style.min_width = 360;
  style.min_height = 240;
  style.owner = owner;
  // Has to come before any control is added: the controls are children of the window created here.
  create_form(toolkit, CLASS_NAME, std::string(APP_NAME) + " \xE2\x80\x94 " + std::string(HEADING),
              style);
  Box& column = root();
  add_heading(column, HEADING);
  // An empty subtitle gets no label, so no blank line is left under the heading. The lines wrap at
  // 600 - 36 = 564 units, the window's width less the margins of 18 on both sides.
  if (!subtitle_.empty()) {
    add_label(column, subtitle_, LINE_FONT, view::MUTED, view::BG, WIDTH - 36).box->margin = {
        18, 18, 0, 6};
  }

  Box& padded = column.add(Box::column());
  padded.stretch = true;
  padded.margin = {18, 18, 4, 0};
  Box& figures = add_card(padded, "Touchdown");
  for (const landing_view::Row& row : view_.figures) {
    Box& line = figures.add(Box::row());
    line.margin = {0, 0, 2, 2};
    Control& label = add_label(line, row.label, LINE_FONT, view::MUTED, view::PANEL);
    label.chars = LABEL_CHARS;
    add_label(line, row.value, LINE_FONT, view::TEXT, view::PANEL).box->margin = {8, 0, 0, 0};
  }

  // Pointers to members of view_. The callbacks below copy the pointer, not this array, which is
  // gone when build returns.
  const landing_view::Series* charts[] = {&view_.vertical_speed, &view_.height, &view_.g_force};
  Box& chart_card = add_card(padded, "The last 15 s before contact to 5 s after");
  for (std::size_t i = 0; i < std::size(charts); ++i) {
    const landing_view::Series* series = charts[i];
    add_label(chart_card, series->name + " (" + series->unit + ")", LINE_FONT, view::TEXT,
              view::PANEL)
        .box->margin = {0, 0, i == 0 ? 0 : 10, 4};
    Control& canvas =
        add_canvas(chart_card, CHART_WIDTH - 64, CHART_HEIGHT, view::PANEL,
                   [this, series](HDC dc, const RECT& area) { draw_chart(dc, area, *series); });
    // The texts are matched to the charts by position, so chart_texts must keep the order of the
    // array above. A chart without a text is announced by its name alone.
    canvas.spoken = i < view_.chart_texts.size() ? view_.chart_texts[i] : series->name;
  }
  // One layout for everything added above, before the window is shown.
  relayout();
}

// Works in pixels of `dc`, with every place counted from `area`, whose origin need not be (0, 0).
// The order is the stacking: texts, reference line, contact and bounce marks, and the values last,
// on top of the marks they cross.
void LandingWindow::draw_chart(HDC dc, const RECT& area, const landing_view::Series& series) {
  const int at_dpi = dpi();
  const int thin = std::max(1, layout::scale(1, at_dpi));
  Theme& colours = theme();
  // The font must be in `dc` before the metrics are read, since GetTextMetricsW measures the
  // selected font.
  Selected font(dc, colours.font(view::CAPTION_FONT));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  const int text_height = metrics.tmHeight;
  // Room for the scale left of the plot and the times under it.
  const int left = area.left + layout::scale(44, at_dpi);
  // The highest value's text is centred on the plot's first row, so half a text line is kept free
  // above it. Below the plot there is room for one line of times.
  const int top = area.top + text_height / 2;
  const int right = area.right - layout::scale(8, at_dpi);
  const int bottom = area.bottom - text_height - layout::scale(4, at_dpi);
  const layout::Size plot{right - left, bottom - top};
  // Too small to hold a curve: nothing at all is drawn.
  if (plot.width <= 1 || plot.height <= 1) return;
  // Maps a value to a row, the highest at the top. With high 0, low -400 and a plot 101 pixels
  // high, -100 has the share 0.25 and lands 25 rows below `top`. A series without any span goes to
  // the middle instead of dividing by zero, and a value outside low to high is held at the nearer
  // edge.
  const auto y_of = [&](double value) {
    const double span = series.high - series.low;
    const double share = span > 0 ? (series.high - value) / span : 0.5;
    return top + static_cast<int>(std::lround(std::clamp(share, 0.0, 1.0) * (plot.height - 1)));
  };

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colours.color(view::MUTED, view::Surface::Window));
  const auto put = [&](const std::wstring& text, RECT where, UINT align) {
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &where,
              align | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
  };
  // The scale: the highest and lowest values and the reference line's.
  const int gap = layout::scale(6, at_dpi);
  for (const double value : {series.high, series.low, series.reference}) {
    const int y = y_of(value);
    put(scale_text(series, value),
        RECT{area.left, y - text_height / 2, left - gap, y + text_height / 2}, DT_RIGHT);
  }
  const int time_top = bottom + layout::scale(2, at_dpi);
  put(L"-15 s", RECT{left, time_top, left + plot.width / 2, area.bottom}, DT_LEFT);
  // The 100 pixels to each side only give DT_CENTER a middle at the contact's x; DT_NOCLIP keeps a
  // wider text whole.
  put(L"contact",
      RECT{left + landing_view::plot_x(0, plot) - 100, time_top,
           left + landing_view::plot_x(0, plot) + 100, area.bottom},
      DT_CENTER);
  put(L"+5 s", RECT{right - plot.width / 2, time_top, right, area.bottom}, DT_RIGHT);

  // The reference line (0 fpm, 0 ft, 1 G) and the plot's frame.
  Pen frame_pen(CreatePen(PS_SOLID, thin, colours.color(view::LINE)));
  {
    Selected selected(dc, frame_pen.get());
    MoveToEx(dc, left, y_of(series.reference), nullptr);
    LineTo(dc, right, y_of(series.reference));
  }
  // The contact, and each bounce, as a mark across the plot.
  Pen contact_pen(CreatePen(PS_SOLID, thin, colours.color(view::SUCCESS_TEXT)));
  {
    Selected selected(dc, contact_pen.get());
    const int x = left + landing_view::plot_x(0, plot);
    MoveToEx(dc, x, top, nullptr);
    LineTo(dc, x, bottom);
  }
  // One pixel wide at every DPI, unlike the other pens: GDI draws a PS_DOT pen that is wider than
  // that as a solid line.
  Pen bounce_pen(CreatePen(PS_DOT, 1, colours.color(view::ERROR_TEXT)));
  {
    Selected selected(dc, bounce_pen.get());
    for (const double mark : view_.bounce_marks_s) {
      const int x = left + landing_view::plot_x(mark, plot);
      MoveToEx(dc, x, top, nullptr);
      LineTo(dc, x, bottom);
    }
  }
  // The values.
  const auto pixels = landing_view::plot(series, plot);
  // Without values the scale, the times and the marks remain, without a curve.
  if (pixels.empty()) return;
  std::vector<POINT> points;
  points.reserve(pixels.size());
  for (const auto& p : pixels)
    points.push_back(POINT{left + p.x, top + p.y});
  Pen line_pen(
      CreatePen(PS_SOLID, std::max(1, layout::scale(2, at_dpi)), colours.color(view::ACCENT)));
  Selected selected(dc, line_pen.get());
  // Polyline needs at least two points, so a single value is drawn as a line one pixel long, which
  // the pen's width turns into a dot.
  if (points.size() == 1) {
    MoveToEx(dc, points[0].x, points[0].y, nullptr);
    LineTo(dc, points[0].x + 1, points[0].y);
  } else {
    Polyline(dc, points.data(), static_cast<int>(points.size()));
  }
}

}  // namespace corvane_skyloom::ui
