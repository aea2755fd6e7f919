// Helpers every receive test fixture uses.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "binary/node.h"
#include "types/jid.h"

namespace wa::receive::test {

// A JID from a test's text, which must parse.
inline JID J(std::string_view text) {
  auto r = ParseJID(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// The attribute's text, "<none>" when the node has none.
inline std::string attr(const binary::Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "<none>";
}

}  // namespace wa::receive::test
