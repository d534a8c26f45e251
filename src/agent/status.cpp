/*
 * Formats the saved identity for the `status` verb, leaving out the device token; an identity that
 * cannot be loaded reads as not enrolled.
 */
#include "agent/agent.h"
#include "identity/identity.h"

namespace ravo::agent {

std::string status_text(const config::Config& cfg) {
    auto id = identity::load(cfg.state_dir);
    if (!id) return "not enrolled\n";
    return "device_id: " + id->device_id + "\nworker: " + id->worker_url + "\nenrolled: " + format_rfc3339(id->paired_at) +
           "\n";
}

}  // namespace ravo::agent
