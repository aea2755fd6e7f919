#include "agent.h"

namespace kvt {

Agent::Agent(Deps d) : d_(std::move(d)) {}

// Intake, batching and reply turns arrive with the agent proper.
void Agent::OnIncoming(const InMsg&) {}
void Agent::OnHuman(const HumanMsg&) {}
void Agent::startReminders() {}

}  // namespace kvt
