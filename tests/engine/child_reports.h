// A child engine's sanitizer reports fail the test that started it: the child writes them to
// its standard error, which the test keeps, instead of to the test's own output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kvt::testing {

// The part of a child's standard error from its first sanitizer report on; empty when there
// is none.
inline std::string sanitizerReport(std::string_view err) {
  size_t first = std::string_view::npos;
  for (std::string_view mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                                ": runtime error: ", "ThreadSanitizer: reported"})
    first = std::min(first, err.find(mark));
  if (first == std::string_view::npos) return {};
  size_t line = err.rfind('\n', first);
  return std::string(err.substr(line == std::string_view::npos ? 0 : line + 1));
}

// Fails the current test with the report, naming the child.
inline void expectNoSanitizerReport(std::string_view err, std::string_view child) {
  std::string report = sanitizerReport(err);
  if (!report.empty()) ADD_FAILURE() << child << " reported:\n" << report;
}

}  // namespace kvt::testing
