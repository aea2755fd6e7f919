/*
 * Defines the version string as one inline constant shared by includers.
 */
#pragma once
namespace kvt {
inline constexpr const char* kVersion = "0.2.2";
}
