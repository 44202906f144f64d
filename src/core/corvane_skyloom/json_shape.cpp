/*
 * Feeds the text to nlohmann's event parser, whose callbacks go to a counter that keeps little
 * more than a depth, a value count and a verdict. A callback that returns false ends the parse, so
 * the verdict is read from the counter and not from the parser's result, which is false for
 * malformed text as well.
 */
#include "corvane_skyloom/json_shape.h"

#include <string>

#include <nlohmann/json.hpp>

namespace corvane_skyloom::json_shape {
namespace {

using json = nlohmann::json;

// Counts depth and values while nlohmann's parser reads the text, without building anything, and
// stops the parse at the first step past a bound.
class ShapeCounter {
 public:
  ShapeCounter(int max_depth, std::size_t max_values)
      : max_depth_(max_depth), max_values_(max_values) {}
  bool exceeded() const { return exceeded_; }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  // Ends the parse without setting exceeded_, so text found malformed before it passes a bound
  // still fits.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value() {
    if (++values_ > max_values_) exceeded_ = true;
    return !exceeded_;
  }
  // A container is a level and a value at once: "[[1]]" reaches depth 2 with 3 values. exceeded_
  // stays set, so value() also returns false after too deep a level.
  bool open() {
    if (++depth_ > max_depth_) exceeded_ = true;
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  int max_depth_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  int depth_ = 0;
  bool exceeded_ = false;
};

}  // namespace

bool fits(std::string_view text, int max_depth, std::size_t max_values) {
  ShapeCounter counter(max_depth, max_values);
  json::sax_parse(text.begin(), text.end(), &counter, json::input_format_t::json, true);
  return !counter.exceeded();
}

}  // namespace corvane_skyloom::json_shape
