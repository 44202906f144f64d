// Bounds on the shape of JSON text from outside the program (service answers, settings.json),
// checked before any tree is built: a deeper nesting would exhaust a thread's stack wherever values
// are turned back into text, and a wider one costs time that grows with the square of its keys.
//
//   if (!json_shape::fits(body, MAX_DEPTH, MAX_VALUES)) return json::object();
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane_skyloom::json_shape {

// Whether `text`, read as JSON, stays within `max_depth` levels of objects and arrays and within
// `max_values` values (objects, arrays and scalars; keys not counted). Text that is not JSON at
// all fits: whoever parses it refuses it as such. Builds nothing, needs no stack for the nesting
// and reads the text once, stopping at the first step past a bound.
bool fits(std::string_view text, int max_depth, std::size_t max_values);

}  // namespace corvane_skyloom::json_shape
