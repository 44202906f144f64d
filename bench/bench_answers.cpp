// What the client spends on hostile answers before it refuses them: the shape check over a
// nearly 4 MiB answer of 400,000 keys, a 30,000-level one, and an ordinary telemetry answer for
// comparison. Building the tree of the wide answer is what the check spares (it grows with the
// square of the keys in an order-keeping map); it is shown for a tenth of the keys.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane_skyloom/service_wire.h"

namespace wire = corvane_skyloom::wire;

namespace {

std::string wide(int keys) {
  std::string body = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) body += ',';
    body += "\"" + std::to_string(i) + "\":0";
  }
  return body + "}";
}

}  // namespace

static void BM_ShapeCheckWide400k(benchmark::State& state) {
  const std::string body = wide(400000);
  for (auto _ : state)
    benchmark::DoNotOptimize(wire::fits_answer_bounds(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ShapeCheckWide400k)->Unit(benchmark::kMillisecond);

static void BM_ShapeCheckDeep30k(benchmark::State& state) {
  const std::string body = std::string(30000, '[') + std::string(30000, ']');
  for (auto _ : state)
    benchmark::DoNotOptimize(wire::fits_answer_bounds(body));
}
BENCHMARK(BM_ShapeCheckDeep30k)->Unit(benchmark::kMicrosecond);

static void BM_SafeJsonTelemetryAnswer(benchmark::State& state) {
  const std::string body = R"({"status":"accepted","flight_completed":false,"received":60})";
  for (auto _ : state)
    benchmark::DoNotOptimize(wire::safe_json(body));
}
BENCHMARK(BM_SafeJsonTelemetryAnswer);

// The tree that used to be built for a wide answer, at a tenth of the keys.
static void BM_TreeOfWide40kUnchecked(benchmark::State& state) {
  const std::string body = wide(40000);
  for (auto _ : state)
    benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
}
BENCHMARK(BM_TreeOfWide40kUnchecked)->Unit(benchmark::kMillisecond)->Iterations(1);
