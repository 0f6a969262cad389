// A marginal likelihood computed in a child process of the sweep comes back
// to it through a pipe as bytes: every number as its own bits, so that the
// tables hold exactly the values the sweep would have computed itself.
#pragma once

#include <optional>
#include <string>

#include "sweep/sweep_tables.h"

namespace sweep {

std::string marginal_message(const MarginalOutcome& outcome);

// The outcome a message holds; nothing when it is cut short or malformed
// (the sweep then computes the marginal likelihood itself).
std::optional<MarginalOutcome> read_marginal_message(const std::string& message);

}  // namespace sweep
