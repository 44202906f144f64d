/*
 * Calls each platform factory in turn and gathers the results in one Services, which the caller
 * then owns.
 */
#include "corvane_skyloom/platform/services.h"

#include "corvane_skyloom/platform/precise_sleep.h"

namespace corvane_skyloom::platform {

Services make_services(std::string_view run_key_path, HttpTimeouts timeouts, LogSink& log) {
  Services services;
  services.transport = make_http_transport(timeouts);
  services.vault = make_credential_vault();
  services.protection = make_data_protection();
  services.run_key = open_user_run_key(run_key_path);
  services.simconnect = make_simconnect_link(log);
  services.host = make_host_services();
  services.signatures = make_signature_verifier();
  services.sleep = precise_sleep;
  services.updates = make_update_host();
  // last_run_crash is still empty here, since no factory call above sets it.
  return services;
}

}  // namespace corvane_skyloom::platform
