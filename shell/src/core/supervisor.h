// The engine supervisor: starts the engine, reads and routes its lines, restarts it.
#pragma once

#include <memory>
#include <string_view>

#include "shell_app.h"

namespace shell {

// The supervisor thread's body. Returns when the engine's output ended while quitting, when
// quitting is seen before a start, or when the engine's path cannot be found.
void run_engine_supervisor(std::shared_ptr<ShellApp> app);

// Routes one line read from the engine (event, request, answer, or nothing).
void route_engine_line(const std::shared_ptr<ShellApp>& app, std::string_view line);

// Reads the engine's output from fd until it ends, a read fails or a line is not UTF-8.
void read_engine_output(const std::shared_ptr<ShellApp>& app, int fd);

// A JSON integer of zero or more.
std::optional<uint64_t> as_id(const json* v);

}  // namespace shell
