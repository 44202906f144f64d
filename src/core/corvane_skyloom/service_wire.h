// The service's wire format: how a sample is written into an upload and how the service's JSON
// answers are read into the client's typed results. Only the service client and its tests use it.
//
//   body["samples"].push_back(wire::sample_json(sample));
//   const TelemetryAnswer answer = wire::telemetry_answer(wire::safe_json(body), 200);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom::wire {

using json = nlohmann::ordered_json;

// The object uploaded for a sample: one member per field in the order of `sim::Sample` up to
// `recorded_at`, absent fields left out (false, 0 and "" stay); the height above the ground is
// never sent.
json sample_json(const sim::Sample& sample);

// Present and none of null, false, 0, "", [] or {}.
bool is_set(const json& object, std::string_view key);
// A JSON value as text: strings as they are, anything else in its compact JSON form.
std::string as_text(const json& value);
// A value of an answer as the program passes it on: text as it is, anything else in its compact
// JSON form, cut to SERVICE_TEXT_MAX_CHARS characters.
std::string service_text(const json& value);

// Whether a body that parses as JSON stays within SkyloomApi::MAX_ANSWER_DEPTH levels and
// MAX_ANSWER_VALUES values (objects, arrays and scalars, keys not counted). A body that is not
// JSON at all fits: it is refused as such elsewhere. Builds nothing and reads the body once.
bool fits_answer_bounds(std::string_view body);
// The answer body as an object: objects as they are, other JSON values as {"data": value},
// empty or invalid bodies, and bodies beyond the bounds above, as {}.
json safe_json(std::string_view body);
// safe_json for a body already known to fit the bounds.
json object_of(std::string_view body);
// The retry time of a 429 answer in milliseconds. Throws std::invalid_argument for a value that
// is neither a number nor decimal text.
std::int64_t retry_after_ms(const json& answer);

// From an "active_flight" object; throws std::invalid_argument or nlohmann::json::exception when
// it is not an object or has no id.
ActiveFlight active_flight(const json& value);

// The telemetry answer `answer` that came with `http_status`.
TelemetryAnswer telemetry_answer(const json& answer, int http_status);

}  // namespace corvane_skyloom::wire
