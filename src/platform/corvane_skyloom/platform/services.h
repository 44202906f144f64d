// The platform services the program runs on, made once by the process entry and handed down to
// everything that needs one, so that nothing below the entry makes a platform object itself.
//
//   platform::Services services =
//       platform::make_services(startup::RUN_KEY, SERVICE_TIMEOUTS, get_logger());
//   SkyloomApi api(name, "", services.transport);
//   startup::apply_startup_preference(*services.run_key);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane_skyloom/platform/crash_report.h"
#include "corvane_skyloom/platform/credential_vault.h"
#include "corvane_skyloom/platform/data_protection.h"
#include "corvane_skyloom/platform/host_services.h"
#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/platform/log_sink.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/platform/signature.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/platform/update_host.h"

namespace corvane_skyloom::platform {

struct Services {
  // Shared by every client, so that their connections are kept alive together.
  std::shared_ptr<HttpTransport> transport;
  std::unique_ptr<CredentialVault> vault;
  std::unique_ptr<DataProtection> protection;
  // The start-with-Windows key, opened once for the whole run.
  std::unique_ptr<RunKey> run_key;
  std::shared_ptr<SimConnectLink> simconnect;
  std::unique_ptr<HostServices> host;
  // Checks the update feed's signature and the downloaded installer's digest.
  std::shared_ptr<SignatureVerifier> signatures;
  // Pauses the calling thread for that many seconds, precisely (the engine's pause between
  // ticks): precise_sleep.
  std::function<void(double seconds)> sleep;
  // The update policy of managed installs and the installer's start.
  std::shared_ptr<UpdateHost> updates;
  // What the last run left when it crashed, taken from the log folder at this start.
  std::optional<CrashRecord> last_run_crash;
};

// The platform's own services, with the user's Run key `run_key_path`, the service's time-outs
// and the program's log.
Services make_services(std::string_view run_key_path, HttpTimeouts timeouts, LogSink& log);

}  // namespace corvane_skyloom::platform
