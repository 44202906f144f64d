/*
 * Translates between the service's JSON and the program's own types: samples go out as JSON
 * objects, and answers come back as flights, telemetry answers and retry delays. A raw body enters
 * through safe_json, which checks its depth and value count before object_of parses it, so the
 * typed readers always get an object to look keys up in. Unparsable bodies turn into an empty
 * object, whereas a malformed flight or retry delay throws std::invalid_argument. No state is kept
 * between calls.
 */
#include "corvane_skyloom/service_wire.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

#include "corvane_skyloom/json_shape.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::wire {

namespace {

constexpr std::int64_t DEFAULT_RETRY_AFTER_MS = 1000;

// A missing key and an explicit null both give nothing; a value that is not a string is still
// taken, so 738 becomes "738".
std::optional<std::string> optional_text(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return service_text(*found);
}

// Casting a double outside the target's range is undefined, so both ends are tested first. -2^63
// itself fits, hence "<" on the lower side and ">=" on the upper.
std::int64_t clamp_to_int64(double value) {
  constexpr double upper = 9.2233720368547748e18;  // 2^63, the first double past the range
  if (value >= upper) return std::numeric_limits<std::int64_t>::max();
  if (value < -upper) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

// An absent, non-string or unknown status is no failure: it becomes `other`, and telemetry_answer
// keeps the service's wording beside it.
TelemetryStatus status_of(const json& answer) {
  const auto found = answer.find("status");
  if (found == answer.end() || !found->is_string()) return TelemetryStatus::other;
  const auto& status = found->get_ref<const std::string&>();
  if (status == "accepted") return TelemetryStatus::accepted;
  if (status == "no_active_flight") return TelemetryStatus::no_active_flight;
  if (status == "flight_mismatch") return TelemetryStatus::flight_mismatch;
  return TelemetryStatus::other;
}

}  // namespace

json sample_json(const sim::Sample& sample) {
  json out = json::object();
  // Tests whether the field is present, not its value: 0 or false is still sent, while an absent
  // reading leaves its key out instead of sending null.
  const auto put = [&out](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("lat", sample.lat);
  put("lon", sample.lon);
  put("altitude_ft", sample.altitude_ft);
  put("ias_kt", sample.ias_kt);
  put("gs_kt", sample.gs_kt);
  put("vs_fpm", sample.vs_fpm);
  put("heading_deg", sample.heading_deg);
  put("on_ground", sample.on_ground);
  put("aircraft_title", sample.aircraft_title);
  put("engines_running", sample.engines_running);
  put("engine_count", sample.engine_count);
  put("vs_airborne", sample.vs_airborne);
  out["sim_connected"] = sample.sim_connected;
  out["phase"] = sample.phase;
  out["recorded_at"] = sample.recorded_at;
  return out;
}

std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // With `replace`, invalid UTF-8 inside the value is substituted; the default handler would
  // throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_set(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  const json& value = *found;
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Only arrays and objects get here. The library's empty() is false for every string, even "", so
  // strings need their own test above.
  return !value.empty();
}

std::string service_text(const json& value) {
  return text::clip(as_text(value));
}

bool fits_answer_bounds(std::string_view body) {
  return json_shape::fits(body, SkyloomApi::MAX_ANSWER_DEPTH, SkyloomApi::MAX_ANSWER_VALUES);
}

json safe_json(std::string_view body) {
  // The check reads the raw text, so an oversized body is refused before a tree is built from it.
  if (!fits_answer_bounds(body)) return json::object();
  return object_of(body);
}

// Sets no bounds itself. A body such as [1,2] comes back as {"data":[1,2]}.
json object_of(std::string_view body) {
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return json::object();
  if (value.is_object()) return value;
  json wrapped = json::object();
  wrapped["data"] = std::move(value);
  return wrapped;
}

std::int64_t retry_after_ms(const json& answer) {
  if (!answer.is_object() || !answer.contains("retry_after_ms")) return DEFAULT_RETRY_AFTER_MS;
  const json& value = answer.at("retry_after_ms");
  // Null, false, 0 and "" count as no delay given; a string of blanks does not, and ends in the
  // throw below.
  if (value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
      (value.is_number() && value.get<double>() == 0.0) ||
      (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return DEFAULT_RETRY_AFTER_MS;
  }
  // Must come before the is_number_integer test, which also holds for unsigned values: 2^63 would
  // not fit there, but here it is capped.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(number > max ? max : number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return clamp_to_int64(value.get<double>());
  if (value.is_string()) {
    // " +1500 " gives 1500; "1.5", "-" and "--5" throw.
    std::string digits = text::trim(value.get_ref<const std::string&>());
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.erase(0, 1);
    }
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (all_digits) {
      std::int64_t number = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      (void)end;
      // The sign is already removed, so "-9223372036854775808" overflows as a magnitude and still
      // yields the right minimum.
      if (error == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
      }
      return negative ? -number : number;
    }
  }
  throw std::invalid_argument("retry_after_ms is not a whole number: " + service_text(value));
}

ActiveFlight active_flight(const json& value) {
  if (!value.is_object()) {
    throw std::invalid_argument("active_flight is not an object: " + service_text(value));
  }
  const auto id = value.find("id");
  if (id == value.end() || id->is_null()) {
    throw std::invalid_argument("active_flight has no id");
  }
  ActiveFlight flight;
  // The id is required and, unlike the other fields, not clipped, since a shortened id would no
  // longer identify the flight.
  flight.id = as_text(*id);
  flight.dep_icao = optional_text(value, "dep_icao");
  flight.arr_icao = optional_text(value, "arr_icao");
  flight.aircraft_type = optional_text(value, "aircraft_type");
  flight.airline = optional_text(value, "airline");
  flight.registration = optional_text(value, "registration");
  flight.callsign = optional_text(value, "callsign");
  flight.status = optional_text(value, "status");
  return flight;
}

TelemetryAnswer telemetry_answer(const json& answer, int http_status) {
  TelemetryAnswer typed;
  typed.http_status = http_status;
  typed.status = status_of(answer);
  if (is_set(answer, "status")) typed.status_text = service_text(answer.at("status"));
  if (is_set(answer, "error")) typed.error = service_text(answer.at("error"));
  typed.flight_completed = is_set(answer, "flight_completed");
  if (const auto rate = answer.find("landing_rate_fpm"); rate != answer.end() && !rate->is_null()) {
    if (rate->is_number()) {
      typed.landing_rate_fpm = rate->get<double>();
      typed.landing_rate_text = rate->dump();  // as received: -142 stays -142
    } else {
      // An odd rate does not throw, so the rest of the answer stays usable.
      typed.unreadable_landing_rate = service_text(*rate);
    }
  }
  return typed;
}

}  // namespace corvane_skyloom::wire
