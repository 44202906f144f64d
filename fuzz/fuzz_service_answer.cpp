// Answers of a hostile or broken service (status, headers, body, or no answer at all) through the
// client's four operations and then through the engine's ticks. Whatever arrives, every failure
// is one the callers handle, the engine keeps running, and the device token it sent reaches no
// log line, trail value or snapshot text.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <memory>
#include <string>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/sim_source.h"
#include "fuzz_support.h"
#include "support/fake_sim_source.h"

namespace {

using namespace corvane_skyloom;
using platform::HttpFailure;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;

constexpr const char* TRANSPORT_KINDS[] = {"timeout", "cannot_connect", "tls_error",
                                           "invalid_response", "response_too_large"};

HttpResult next_answer(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange(0, 9) == 0) {
    const auto kind = data.ConsumeIntegralInRange<std::size_t>(0, 4);
    return HttpFailure{TRANSPORT_KINDS[kind], data.ConsumeRandomLengthString(64), kind == 0};
  }
  HttpResponse response;
  response.status =
      data.ConsumeBool() ? data.ConsumeIntegralInRange(100, 599) : data.ConsumeIntegral<int>();
  const int headers = data.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < headers; ++i) {
    std::string name = data.PickValueInArray({"Content-Type", "Location", "Retry-After", "X-Any"});
    response.headers.emplace_back(std::move(name), data.ConsumeRandomLengthString(128));
  }
  response.body = data.ConsumeRandomLengthString(4096);
  return response;
}

// Answers from the fuzzer's bytes in turn; the token each request carried is what must not leak.
class ScriptedTransport final : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(FuzzedDataProvider& data) : data_(data) {}
  HttpResult exchange(const HttpRequest&) override {
    if (data_.remaining_bytes() == 0) return HttpFailure{"timeout", "no more answers", true};
    return next_answer(data_);
  }

 private:
  FuzzedDataProvider& data_;
};

std::string texts_of(const Snapshot& snapshot) {
  std::string out = snapshot.message + "\n";
  if (snapshot.last_sample) out += wire::sample_json(*snapshot.last_sample).dump();
  for (const auto* text :
       {&snapshot.completed_flight, &snapshot.last_telemetry_at, &snapshot.last_server_response,
        &snapshot.last_api_error, &snapshot.sim_error}) {
    if (*text) out += "\n" + **text;
  }
  if (snapshot.flight) {
    out += "\n" + snapshot.flight->id + snapshot.flight->short_id() + snapshot.flight->route();
    for (const auto* field : {&snapshot.flight->aircraft_type, &snapshot.flight->registration}) {
      if (*field) out += "\n" + **field;
    }
  }
  return out;
}

void check_outputs(const std::string& outputs, const std::string& input) {
  const std::string piece = skyloom_fuzz::leaked_piece(outputs, input);
  skyloom_fuzz::require(piece.empty(), "the device token reached an output", piece);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  FuzzedDataProvider data(bytes, size);
  const std::string token(skyloom_fuzz::PLANTED_TOKEN);
  auto transport = std::make_shared<ScriptedTransport>(data);
  auto api = std::make_shared<SkyloomApi>("FUZZ-PC", "https://api.example.test", transport);
  std::string outputs;

  // The client alone: each operation ends in an answer or in an exception its callers catch.
  for (int round = 0; round < 4; ++round) {
    try {
      switch (round) {
        case 0:
          outputs += api->pair("ABC-123") + "\n";
          break;
        case 1:
          if (auto flight = api->heartbeat(token, true, false, "connected", std::nullopt)) {
            outputs += flight->short_id() + flight->route() + "\n";
          }
          break;
        case 2:
          (void)api->active_flight(token);
          break;
        default: {
          const TelemetryAnswer answer = api->send_telemetry(token, {});
          outputs += answer.summary() + answer.landing_rate_text +
                     answer.unreadable_landing_rate.value_or("") + "\n";
        }
      }
    } catch (const std::exception& error) {
      outputs += std::string(error.what()) + "\n";
    }
    for (const auto& [key, value] : api->last_request())
      outputs += key + "=" + value + "\n";
  }

  // The engine on the rest of the answers, ticking through heartbeats, polls and uploads.
  double now = 0.0;
  sim::Sample sample;
  sample.altitude_ft = 1200;
  sample.vs_fpm = -400;
  sample.on_ground = false;
  auto source = std::make_shared<sim::FakeSimSource>(std::vector<sim::Sample>(8, sample));
  {
    SkyloomEngine engine(
        api, source, [&] { return std::optional<std::string>(token); }, {}, [](double) {},
        [&] { return now; });
    for (int tick = 0; tick < 8 && data.remaining_bytes() > 0; ++tick) {
      try {
        engine.tick();
      } catch (const std::exception& error) {
        // What the worker loop catches and shows as "Internal error: ..."
        outputs += std::string(error.what()) + "\n";
      }
      now += data.ConsumeIntegralInRange(0, 40);
      outputs += texts_of(engine.snapshot()) + "\n";
    }
  }
  for (const auto& message : skyloom_fuzz::CapturedLog::instance().take())
    outputs += message;
  check_outputs(outputs, input);
  return 0;
}
