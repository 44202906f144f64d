#include "corvane_skyloom/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/reading_filter.h"
#include "corvane_skyloom/sim_activity.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/telemetry_queue.h"
#include "corvane_skyloom/text.h"
#include "corvane_skyloom/touchdown_capture.h"
#include "corvane_skyloom/upload_verdict.h"

namespace corvane_skyloom {

std::string_view state_text(State state) {
  switch (state) {
    case State::WAITING_FOR_MSFS:
      return "Waiting for MSFS";
    case State::CONNECTING:
      return "Connecting to MSFS";
    case State::MSFS_CONNECTED:
      return "MSFS Connected";
    case State::STREAMING:
      return "Telemetry Streaming";
    case State::CONNECTION_LOST:
      return "Connection Lost";
    case State::AUTH_ERROR:
      return "Authentication Error";
  }
  return "Waiting for MSFS";
}

bool landing_verified(const std::optional<double>& landing_rate_fpm) {
  return landing_rate_fpm && std::isfinite(*landing_rate_fpm);
}

std::string_view status_for(State state) {
  switch (state) {
    case State::WAITING_FOR_MSFS:
    case State::CONNECTING:
      return "connecting";
    case State::MSFS_CONNECTED:
      return "connected";
    case State::STREAMING:
      return "streaming";
    case State::CONNECTION_LOST:
      return "lost";
    case State::AUTH_ERROR:
      return "error";
  }
  return "connecting";
}

const logbook::Entry* completed_landing(const Snapshot& snapshot) {
  if (!snapshot.landing || !snapshot.completed_flight || snapshot.completed_flight->empty() ||
      snapshot.landing_flight != *snapshot.completed_flight) {
    return nullptr;
  }
  return &*snapshot.landing;
}

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Everything the worker touches, kept alive by the worker itself.
struct SkyloomEngine::Core {
  // Set by stop(), cleared by start(): a worker still inside its tick (a network call may end after
  // the program has said goodbye) neither acts on what comes back nor attaches the simulator again.
  std::atomic<bool> stopped{false};
  std::shared_ptr<SkyloomApi> api;
  std::shared_ptr<sim::SimSource> sim;
  TokenProvider token_provider;
  ChangeCallback on_change;
  Sleep sleep;
  Clock clock;

  mutable std::mutex snapshot_lock;
  Snapshot snapshot;
  // Ticks never overlap, even while a stopped worker finishes its last one.
  std::mutex tick_lock;

  // Touched only by the thread that runs the tick.
  // Samples waiting for upload, each for its own flight, with the back-off of the uploads.
  TelemetryQueue pending;
  double next_journal_flush = 0.0;
  bool journal_read = false;
  // The queue's journal, also flushed by stop() from another thread (it locks by itself).
  std::shared_ptr<TelemetryJournal> journal;
  double next_heartbeat = 0.0;
  double next_flight_poll = 0.0;
  std::set<std::string> completed_ids;
  // The descent trace and the touchdown's frames.
  TouchdownCapture touchdown;
  bool frames_arrived = false;  // at the last tick, while frames were asked for
  // The trace this run attached to a touchdown sample, and how long it spans when frames timed it.
  std::vector<int> touchdown_trace_sent;
  std::optional<double> touchdown_trace_span_s;
  // What the landing the frames are for belongs to: the flight that was active and the aircraft
  // flown when they began, and the rate the service verified once it completed that flight.
  struct LandingContext {
    std::optional<ActiveFlight> flight;
    std::string aircraft;
    std::optional<int> verified_rate_fpm;
  };
  LandingContext landing_context;
  // Told the frames of every landing once the aircraft has rolled out (set before start).
  LandingListener landing_listener;
  std::atomic<std::size_t> pending_size{0};
  // Set from any thread; the next tick makes the heartbeat due.
  std::atomic<bool> heartbeat_requested{false};

  // Which readings are flown, from the simulator's reports on this connection.
  ReadingFilter readings;

  void set(const std::function<void(Snapshot&)>& changes) {
    Snapshot copy;
    {
      std::lock_guard guard(snapshot_lock);
      changes(snapshot);
      copy = snapshot;
    }
    if (on_change) on_change(copy);
  }

  Snapshot current() const {
    std::lock_guard guard(snapshot_lock);
    return snapshot;
  }

  void sync_pending_size() { pending_size = pending.size(); }

  // Puts the journal on the disk; its problem, when it changes, is published.
  void flush_journal() {
    if (!pending.has_journal()) return;
    pending.flush();
    next_journal_flush = clock() + JOURNAL_FLUSH_INTERVAL_S;
    std::optional<std::string> problem = pending.journal_problem();
    if (problem != current().journal_problem) {
      set([&](Snapshot& s) { s.journal_problem = std::move(problem); });
    }
  }

  // The device token this engine's queue, flight and schedules belong to.
  std::optional<std::string> token_in_use;

  // The token changed (unpaired, or paired again, maybe with another account): nothing recorded
  // or learnt under the old one may travel with the new one. True when the snapshot's flight and
  // landing must go too; the caller publishes that with its next change.
  bool forget_device(std::optional<std::string> token) {
    const bool had_token = token_in_use.has_value();
    token_in_use = std::move(token);
    if (!had_token) return false;  // a first token, or none before: nothing was recorded
    get_logger().info("Device token changed; queued telemetry and the active flight dropped");
    pending.clear();
    sync_pending_size();
    touchdown.clear_trace();
    pending.forget_backoff();
    next_heartbeat = 0.0;
    next_flight_poll = 0.0;
    return true;
  }

  static void forget_flight(Snapshot& s) {
    s.flight.reset();
    s.completed_flight.reset();
    s.landing_rate_fpm.reset();
  }

  void fail_auth(const AuthError& error) {
    get_logger().error("Authentication failed: %s", error.what());
    pending.clear();
    sync_pending_size();
    set([](Snapshot& s) {
      s.state = State::AUTH_ERROR;
      s.authenticated = false;
      s.flight.reset();
      s.message = "This device is no longer authorised. Re-pair it from Corvane.";
    });
  }

  void observe_flight(const std::optional<ActiveFlight>& reported) {
    const std::optional<ActiveFlight> current_flight = current().flight;
    if (reported && (!current_flight || current_flight->id != reported->id)) {
      // A flight the service completed is never taken up again while the engine lives.
      if (completed_ids.contains(reported->id)) return;
      get_logger().info("Active flight detected: %s %s", reported->short_id(), reported->route());
      set([&](Snapshot& s) {
        s.flight = reported;
        s.completed_flight.reset();
        s.landing_rate_fpm.reset();
        s.touchdown_trace.reset();
        s.touchdown_trace_span_s.reset();
        s.message = "";
      });
    } else if (!reported && current_flight) {
      get_logger().info("Active flight cleared");
      set([](Snapshot& s) { s.flight.reset(); });
    }
  }

  static std::string now_iso() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
  }

  void tick();
  // A new connection: nothing the simulator said before counts any more.
  void attached() {
    readings.attached();
    touchdown.finish_frames();  // a new connection has no frames coming
    frames_ended();
  }
  // The simulator's reports since the last reading, then what it is doing at this one. False when
  // the reading must not be shown, queued or traced: not flown, or a jump nothing explains.
  bool flown(const sim::Sample& sample);
  void show_activity(sim_activity::Activity before, sim_activity::Activity now,
                     const sim::Sample& sample);
  // The heartbeat, else the poll. False when the tick must end (the device was refused).
  bool heartbeat_or_poll(const std::string& token, double now);
  // The high-rate capture and the trace attached to the sample.
  void capture(sim::Sample& sample);
  // The frames begin: a landing, of the flight active now and the aircraft of `sample`.
  void frames_began(const sim::Sample& sample) {
    landing_context = {current().flight, sample.aircraft_title.value_or(""), std::nullopt};
    set([](Snapshot& s) { s.landing_frames = true; });
  }
  void frames_ended() {
    if (current().landing_frames) set([](Snapshot& s) { s.landing_frames = false; });
  }
  // No more frames; a landing they saw is kept.
  void end_frames() {
    if (!touchdown.streaming()) return;
    sim->stop_frames();
    if (const auto landing = touchdown.finish_frames()) landed(*landing);
    frames_ended();
  }
  // The touchdown's frames, from 250 ft to the roll-out: its report, published and told.
  void landed(const std::vector<landing::Frame>& frames);
  // The service completed `flight` after its landing was told: that landing with the rate the
  // service verified, to be published and told again; nothing otherwise.
  std::optional<logbook::Entry> landing_verified_later(const ActiveFlight& flight) const;
  // A heartbeat or poll that failed on the network or was rate limited; the tick goes on.
  void heartbeat_deferred(const std::runtime_error& error) {
    get_logger().warning("Heartbeat deferred: %s", error.what());
    const std::string text = error.what();
    set([&](Snapshot& s) {
      s.api_ok = false;
      s.message = "Corvane unreachable \xE2\x80\x94 retrying";
      s.last_api_error = "heartbeat: " + text;
    });
  }
  void poll_failed(const std::runtime_error& error) {
    const std::string text = error.what();
    set([&](Snapshot& s) {
      s.api_ok = false;
      s.last_api_error = "active-flight: " + text;
    });
  }
  // Queues the sample and uploads a batch.
  void upload(const std::string& token, const sim::Sample& sample);
  void send_batch(const std::string& token, const ActiveFlight& flight);
  // Carries out what the answer means (upload_verdict::judge).
  void verdict(const TelemetryAnswer& answer, const ActiveFlight& flight,
               const std::vector<sim::Sample>& batch);
  // An accepted batch completed the flight.
  void complete(const TelemetryAnswer& answer, const upload_verdict::Verdict& verdict,
                const ActiveFlight& flight);
};

void SkyloomEngine::Core::tick() {
  if (stopped) return;
  // The token: without one, neither the source nor the service is touched.
  std::optional<std::string> provided = token_provider ? token_provider() : std::nullopt;
  if (provided && provided->empty()) provided.reset();
  const bool flight_forgotten = provided != token_in_use && forget_device(std::move(provided));
  if (!token_in_use) {
    set([&](Snapshot& s) {
      if (flight_forgotten) forget_flight(s);
      s.state = State::WAITING_FOR_MSFS;
      s.authenticated = false;
      s.message = "Device not paired";
    });
    return;
  }

  // The source's error as it stands before this tick's connect attempts.
  const std::optional<std::string> sim_error = sim->last_error();
  const std::optional<std::uint32_t> simulator_version = sim->simulator_version();
  // The journal is read by the first tick; what it found is shown from then on.
  std::optional<std::optional<std::string>> journal_found;
  if (!journal_read && pending.has_journal()) {
    journal_read = true;
    journal_found = pending.journal_problem();
  }
  set([&](Snapshot& s) {
    if (flight_forgotten) forget_flight(s);
    s.sim_error = sim_error;
    s.simulator_version = simulator_version;
    if (journal_found) s.journal_problem = *journal_found;
  });

  // First connection check.
  if (stopped) return;
  if (!sim->connected()) {
    set([](Snapshot& s) {
      s.state = State::CONNECTING;
      s.sim_connected = false;
    });
    if (sim->connect()) {
      attached();
      set([](Snapshot& s) {
        s.state = State::MSFS_CONNECTED;
        s.sim_connected = true;
        s.message = "";
      });
    } else {
      set([](Snapshot& s) {
        s.state = State::WAITING_FOR_MSFS;
        s.sim_connected = false;
        s.message = "Microsoft Flight Simulator is not running.";
      });
    }
  } else {
    // Catch-up: a connection made by the previous tick's second attempt is shown now.
    const State state = current().state;
    if (state == State::WAITING_FOR_MSFS || state == State::CONNECTING ||
        state == State::CONNECTION_LOST) {
      set([](Snapshot& s) {
        s.state = State::MSFS_CONNECTED;
        s.sim_connected = true;
        s.message = "";
      });
    }
  }

  const std::string& token = *token_in_use;

  // Report to the service: the heartbeat when due, else the active-flight poll.
  if (!heartbeat_or_poll(token, clock())) return;
  if (stopped) return;

  // Second connection check; the tick reads nothing when the source was detached.
  if (!sim->connected()) {
    if (sim->connect()) {
      attached();
    } else {
      sleep(config::SIM_RECONNECT_INTERVAL_S);
    }
    return;
  }

  // Read the sample.
  std::optional<sim::Sample> sample = sim->read();
  if (!sample) {
    set([](Snapshot& s) {
      s.state = State::CONNECTION_LOST;
      s.sim_connected = false;
      s.message = "Lost the connection to Microsoft Flight Simulator \xE2\x80\x94 reconnecting.";
    });
    return;
  }

  // What the simulator is doing: a reading that was not flown waits, heartbeats go on.
  if (!flown(*sample)) {
    end_frames();  // frames of a pause, a menu or a crash screen are no landing's
    return;
  }

  // Below the capture ceiling, the descent trace for the sample.
  capture(*sample);

  // Show the sample.
  set([&](Snapshot& s) { s.last_sample = *sample; });

  if (stopped) return;
  upload(token, *sample);
}

bool SkyloomEngine::Core::flown(const sim::Sample& sample) {
  const ReadingFilter::Judged judged = readings.judge(sim->take_events(), sample, clock());
  if (judged.jump_began) {
    get_logger().info(
        "Position jumped %s nm in %s s, more than the ground speed explains; "
        "readings held back until it is steady",
        text::format_double(std::round(judged.jump_began->distance_nm * 10.0) / 10.0),
        text::format_double(std::round(judged.jump_began->elapsed_s * 10.0) / 10.0));
  }
  if (judged.trace_broken) {
    touchdown.clear_trace();
    if (touchdown.streaming()) {
      sim->stop_frames();
      touchdown.finish_frames();  // the aircraft was moved: what the frames saw was not flown
      frames_ended();
    }
  }
  if (judged.changed_from) show_activity(*judged.changed_from, judged.activity, sample);
  return judged.flown;
}

void SkyloomEngine::Core::show_activity(sim_activity::Activity before, sim_activity::Activity now,
                                        const sim::Sample& sample) {
  using sim_activity::Activity;
  switch (now) {
    case Activity::flying:
      get_logger().info("Simulator flying; telemetry resumes");
      break;
    case Activity::paused:
      get_logger().info("Simulator paused; telemetry waits");
      break;
    case Activity::in_menus:
      get_logger().info(sim_activity::at_null_island(sample)
                            ? "Simulator menus or loading (position 0,0); telemetry waits"
                            : "Simulator menus or loading; telemetry waits");
      break;
    case Activity::slewing:
      get_logger().info("Slew active; telemetry waits and the touchdown trace starts afresh");
      break;
  }
  const std::string_view waiting = sim_activity::waiting_message(now);
  const std::string_view waited = sim_activity::waiting_message(before);
  set([&](Snapshot& s) {
    if (now != Activity::flying) {
      s.message = std::string(waiting);
    } else if (s.message == waited) {
      s.message.clear();  // only the line this rule put there
    }
  });
}

bool SkyloomEngine::Core::heartbeat_or_poll(const std::string& token, double now) {
  if (heartbeat_requested.exchange(false)) next_heartbeat = now;
  const bool heartbeat_due = now >= next_heartbeat;
  if (!heartbeat_due && now < next_flight_poll) return true;
  // The next one is scheduled before the call, so a failed exchange also waits a full period.
  if (heartbeat_due) {
    next_heartbeat = now + config::HEARTBEAT_INTERVAL_S;
  } else {
    next_flight_poll = now + config::ACTIVE_FLIGHT_POLL_S;
  }
  const auto exchange = [&] {
    if (!heartbeat_due) return api->active_flight(token);
    const State state = current().state;
    return api->heartbeat(token, sim->connected(), state == State::STREAMING,
                          std::string(status_for(state)), sim->last_error());
  };
  const auto deferred = [&](const std::runtime_error& error) {
    if (heartbeat_due) {
      heartbeat_deferred(error);
    } else {
      poll_failed(error);
    }
  };
  try {
    const std::optional<ActiveFlight> reported = exchange();
    if (stopped) return false;
    pending.flight_named(reported ? std::optional(reported->id) : std::nullopt);
    sync_pending_size();
    observe_flight(reported);
    set([](Snapshot& s) {
      s.api_ok = true;
      s.authenticated = true;
      s.last_api_error.reset();
    });
  } catch (const AuthError& error) {
    fail_auth(error);
    return false;
  } catch (const ApiUnavailable& error) {
    deferred(error);
  } catch (const RateLimited& error) {
    deferred(error);
  }
  return true;
}

void SkyloomEngine::Core::capture(sim::Sample& sample) {
  // The frames since the last tick first: they end where the simulator is now.
  if (touchdown.streaming()) {
    const std::vector<landing::Frame> frames = sim->take_frames();
    touchdown.add_frames(frames);
    frames_arrived = !frames.empty();
    if (touchdown.frames_done()) end_frames();
  }

  // Only an on_ground of false counts as airborne; an absent flag is neither.
  const bool airborne = sample.on_ground.has_value() && !*sample.on_ground;
  // Below the ceiling by altitude or by height above the ground: a field above about 2,500 ft
  // is approached at altitudes that never go below it. Without a height, the altitude decides.
  const bool low =
      sample.altitude_ft.value_or(0) < CAPTURE_CEILING_ft ||
      (sample.height_above_ground_ft && *sample.height_above_ground_ft < CAPTURE_CEILING_ft);
  if (airborne && low) {
    bool frames_coming = touchdown.streaming() && frames_arrived;
    if (touchdown.wants_frames(sample) && sim->start_frames()) {
      touchdown.frames_started();
      frames_began(sample);
      frames_coming = true;
    }
    // The frames carry the trace without a gap; the reads are for the approach above them, and
    // for a simulator that sends no frames.
    if (!frames_coming) {
      for (int read = 0; read < config::HIFREQ_READS; ++read) {
        const auto [vertical_speed, on_ground] = sim->read_vertical_speed();
        if (on_ground.value_or(false)) break;  // touchdown: no pause
        if (vertical_speed) touchdown.add_reading(*vertical_speed);
        sleep(config::HIFREQ_INTERVAL_S);
      }
    }
    touchdown.cut_trace();
  } else if (airborne) {
    touchdown.clear_trace();  // at or above the ceiling by both measures the trace starts afresh
  }

  if (!touchdown.trace().empty()) {
    sample.vs_airborne = touchdown.trace();
    if (sample.on_ground.value_or(false)) {
      touchdown_trace_sent = touchdown.trace();
      touchdown_trace_span_s = touchdown.trace_span_s();
      touchdown.clear_trace();
    }
  }
}

void SkyloomEngine::Core::upload(const std::string& token, const sim::Sample& sample) {
  // Only an active flight that is not yet completed takes samples; before the service could be
  // reached in this run, the flight the last run was recording for takes them, unconfirmed.
  std::optional<ActiveFlight> flight = current().flight;
  if (flight && completed_ids.contains(flight->id)) flight.reset();
  const std::optional<TelemetryQueue::Recording> recording =
      pending.recording_for(flight ? std::optional(flight->id) : std::nullopt);
  if (!recording) return;

  // Queue it. The sample that carries the touchdown trace, and while the service is out of reach
  // every sample, is on the disk before its upload is tried; while a rate limit holds, nothing is
  // sent.
  pending.push(*recording, sample);
  sync_pending_size();
  if (pending.at_risk() || (sample.on_ground.value_or(false) && sample.vs_airborne)) {
    flush_journal();
  }
  if (!flight) {
    // Unconfirmed: it waits for the service to name its flight.
  } else if (pending.holding_back(clock())) {
    // Memory holds no more during a back-off than after a failure; the rest waits in the journal.
    pending.cut_memory(QUEUE_CAP_AFTER_NETWORK_FAILURE);
    sync_pending_size();
  } else {
    send_batch(token, *flight);
  }
  if (pending.at_risk() || clock() >= next_journal_flush) flush_journal();
}

void SkyloomEngine::Core::send_batch(const std::string& token, const ActiveFlight& flight) {
  // The oldest batch; it stays queued until the answer arrives.
  const std::vector<sim::Sample> batch = pending.take_batch(flight.id, BATCH_SIZE);
  const std::size_t count = batch.size();
  if (count == 0) return;
  TelemetryAnswer answer;
  try {
    answer = api->send_telemetry(token, batch);
  } catch (const AuthError& error) {
    fail_auth(error);
    return;
  } catch (const RateLimited& error) {
    const double asked_s = static_cast<double>(error.retry_after_ms) / 1000.0;
    pending.rate_limited(clock() + std::clamp(asked_s, MIN_BACKOFF_S, MAX_BACKOFF_S));
    if (asked_s > MAX_BACKOFF_S) {
      get_logger().warning(
          "Server rate limited telemetry asking for %sms; backing off one hour instead",
          error.retry_after_ms);
    } else {
      get_logger().info("Server rate limited telemetry; backing off %sms", error.retry_after_ms);
    }
    const std::string summary =
        "429 rate_limited (retry " + std::to_string(error.retry_after_ms) + "ms)";
    set([&](Snapshot& s) { s.last_server_response = summary; });
    return;
  } catch (const ApiUnavailable& error) {
    const std::string text = error.what();
    set([&](Snapshot& s) {
      s.api_ok = false;
      s.message = "Corvane unreachable \xE2\x80\x94 telemetry queued";
      s.last_api_error = "telemetry: " + text;
    });
    pending.unreachable(QUEUE_CAP_AFTER_NETWORK_FAILURE);
    sync_pending_size();
    return;
  }

  // Every answer the client returns counts as delivered.
  pending.sent();
  sync_pending_size();
  const std::string summary = answer.summary();
  const std::string sent_at = now_iso();
  set([&](Snapshot& s) {
    s.api_ok = true;
    s.authenticated = true;
    s.last_api_error.reset();
    s.last_telemetry_at = sent_at;
    s.last_server_response = summary;
    s.packets_sent += 1;
    s.samples_sent += static_cast<std::int64_t>(count);
  });

  verdict(answer, flight, batch);
}

void SkyloomEngine::Core::verdict(const TelemetryAnswer& answer, const ActiveFlight& flight,
                                  const std::vector<sim::Sample>& batch) {
  using upload_verdict::Outcome;
  const upload_verdict::Verdict verdict = upload_verdict::judge(answer, batch);
  switch (verdict.outcome) {
    case Outcome::no_active_flight:
      // What is still queued stays for its own flight (TelemetryQueue).
      get_logger().info("Server reports no active flight; pausing telemetry");
      set([&](Snapshot& s) {
        s.state = State::MSFS_CONNECTED;
        s.flight.reset();
        s.message = *verdict.message;
      });
      return;
    case Outcome::flight_changed:
      get_logger().info("Server active flight changed; refreshing");
      next_flight_poll = 0.0;
      return;
    case Outcome::streaming:
    case Outcome::completed:
      set([](Snapshot& s) {
        s.state = State::STREAMING;
        s.message = "";
      });
      if (verdict.outcome == Outcome::completed) complete(answer, verdict, flight);
      return;
    case Outcome::other:
      set([&](Snapshot& s) { s.message = *verdict.message; });
      return;
  }
}

void SkyloomEngine::Core::complete(const TelemetryAnswer& answer,
                                   const upload_verdict::Verdict& verdict,
                                   const ActiveFlight& flight) {
  completed_ids.insert(flight.id);
  pending.clear();
  sync_pending_size();
  if (answer.unreadable_landing_rate) {
    get_logger().warning("Ignoring a landing rate that is not a number: %s",
                         *answer.unreadable_landing_rate);
  }
  if (verdict.landing_rate_fpm) {
    get_logger().info("Flight %s completed \xE2\x80\x94 landing verified at %s fpm",
                      flight.short_id(), answer.landing_rate_text);
  } else {
    get_logger().info(
        "Flight %s completed \xE2\x80\x94 landing could not be verified: the service sent no "
        "landing rate",
        flight.short_id());
  }
  const std::string short_id = flight.short_id();
  if (landing_context.flight && landing_context.flight->id == flight.id &&
      verdict.landing_rate_fpm) {
    // A rate no aircraft lands at is the service's fault; the landing is kept without it.
    const auto whole = diagnostics::whole_fpm(*verdict.landing_rate_fpm);
    if (whole && std::abs(*whole) <= 100'000) {
      landing_context.verified_rate_fpm = static_cast<int>(*whole);
    }
  }
  // A landing already told that the service verified just now goes with the completion, so that
  // what is shown of it never has the one without the other.
  const std::optional<logbook::Entry> verified_landing = landing_verified_later(flight);
  set([&](Snapshot& s) {
    if (verified_landing) s.landing = verified_landing;
    s.completed_flight = short_id;
    s.landing_rate_fpm = verdict.landing_rate_fpm;
    s.touchdown_trace = verdict.touchdown_trace;
    s.touchdown_trace_span_s.reset();
    if (verdict.touchdown_trace && *verdict.touchdown_trace == touchdown_trace_sent) {
      s.touchdown_trace_span_s = touchdown_trace_span_s;
    }
    s.flight.reset();
    s.state = State::MSFS_CONNECTED;
    s.message = *verdict.message;
  });
  next_flight_poll = 0.0;
  if (verified_landing && landing_listener) landing_listener(*verified_landing, {});
}

void SkyloomEngine::Core::landed(const std::vector<landing::Frame>& frames) {
  get_logger().info(
      "Touchdown recorded: %s frames over %s s", std::to_string(frames.size()),
      text::format_double(std::round((frames.back().t_s - frames.front().t_s) * 10.0) / 10.0));
  const landing::Report report = landing::make_report(frames, landing_context.verified_rate_fpm);
  // The frames end a few seconds after the last contact: the contact's wall time is that far back.
  const double since_contact_s =
      report.outcome == landing::Outcome::landed ? frames.back().t_s - report.contact_s : 0.0;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t landed_at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
      static_cast<std::int64_t>(std::lround(std::clamp(since_contact_s, 0.0, 3600.0)));
  const std::optional<ActiveFlight>& flight = landing_context.flight;
  logbook::Entry entry =
      logbook::make_entry(landed_at, landing_context.aircraft,
                          flight ? flight->arr_icao.value_or("") : std::string(), report, frames);
  set([&](Snapshot& s) {
    s.landing = entry;
    s.landing_flight = flight ? flight->short_id() : std::string();
  });
  if (landing_listener) landing_listener(entry, frames);
}

std::optional<logbook::Entry> SkyloomEngine::Core::landing_verified_later(
    const ActiveFlight& flight) const {
  std::optional<logbook::Entry> told = current().landing;
  // Only the landing already told, of this very flight, that the service verified just now.
  if (!told || touchdown.streaming() || !landing_context.flight ||
      landing_context.flight->id != flight.id || !landing_context.verified_rate_fpm ||
      told->report.verified_rate_fpm == landing_context.verified_rate_fpm) {
    return std::nullopt;
  }
  told->report.verified_rate_fpm = landing_context.verified_rate_fpm;
  return told;
}

// One worker thread's own flags.
struct SkyloomEngine::Worker {
  std::atomic<bool> stop{false};
  std::mutex lock;
  bool ended = false;

  bool alive() {
    std::lock_guard guard(lock);
    return !ended;
  }
};

SkyloomEngine::SkyloomEngine(std::shared_ptr<SkyloomApi> api, std::shared_ptr<sim::SimSource> sim,
                             TokenProvider token_provider, ChangeCallback on_change, Sleep sleep,
                             Clock clock)
    : core_(std::make_shared<Core>()) {
  core_->api = std::move(api);
  core_->sim = std::move(sim);
  core_->token_provider = std::move(token_provider);
  core_->on_change = std::move(on_change);
  if (!sleep) throw std::invalid_argument("the engine needs a way to sleep");
  core_->sleep = std::move(sleep);
  core_->clock = clock ? std::move(clock) : Clock(monotonic_seconds);
}

SkyloomEngine::~SkyloomEngine() {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard guard(control_lock_);
    if (worker_) workers.push_back(worker_);
    workers.insert(workers.end(), finishing_.begin(), finishing_.end());
  }
  // The workers keep what they use alive and end by themselves.
  for (const auto& worker : workers)
    worker->stop = true;
}

void SkyloomEngine::start() {
  std::lock_guard guard(control_lock_);
  if (worker_ && worker_->alive()) {
    if (!worker_->stop) return;
    finishing_.push_back(worker_);  // stopped but still finishing: it will not tick again
  }
  std::erase_if(finishing_, [](const auto& worker) { return !worker->alive(); });
  core_->stopped = false;
  get_logger().info("Skyloom engine starting");
  worker_ = std::make_shared<Worker>();
  std::thread(run, core_, worker_).detach();
}

void SkyloomEngine::use_journal(std::shared_ptr<TelemetryJournal> journal) {
  std::lock_guard guard(core_->tick_lock);
  core_->journal = journal;
  core_->pending.use_journal(std::move(journal));
  core_->sync_pending_size();
}

void SkyloomEngine::stop() {
  {
    std::lock_guard guard(control_lock_);
    if (worker_) worker_->stop = true;
    core_->stopped = true;
  }
  // Before the program answers the end of the session or exits: a worker inside a network call
  // is not waited for, and the journal takes its own lock.
  if (const auto journal = core_->journal) journal->flush();
  core_->sim->disconnect("app shutdown");
  get_logger().info("Skyloom engine stopped");
}

void SkyloomEngine::run(std::shared_ptr<Core> core, std::shared_ptr<Worker> worker) {
  platform::set_current_thread_name("skyloom-engine");
  while (!worker->stop) {
    {
      std::lock_guard guard(core->tick_lock);
      if (worker->stop) break;
      try {
        core->tick();
      } catch (...) {
        const std::string failure = platform::describe_current_exception();
        get_logger().exception("Unhandled engine error: %s", failure);
        try {
          core->set([&](Snapshot& s) { s.message = "Internal error: " + failure; });
        } catch (...) {
          // The status stays as it was; the log has the failure.
        }
      }
    }
    // A worker stopped during its tick ends now: its thread and what its pause holds go at once,
    // not a pause later.
    if (worker->stop) break;
    try {
      core->sleep(config::TELEMETRY_INTERVAL_S);
    } catch (...) {
    }
  }
  std::lock_guard guard(worker->lock);
  worker->ended = true;
}

void SkyloomEngine::tick() {
  std::lock_guard guard(core_->tick_lock);
  core_->tick();
}

void SkyloomEngine::on_landing(LandingListener listener) {
  core_->landing_listener = std::move(listener);
}

void SkyloomEngine::resumed_from_sleep() {
  get_logger().info("Resumed from sleep; kept-alive connections dropped, heartbeat due");
  core_->api->drop_connections();
  core_->heartbeat_requested = true;
}

Snapshot SkyloomEngine::snapshot() const {
  return core_->current();
}

std::size_t SkyloomEngine::pending_count() const {
  return core_->pending_size;
}

}  // namespace corvane_skyloom
