// Which model endpoints a project file may choose: the user decides which remote endpoints may
// drive their shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app {

struct ProductConfig;

/// True when the URL's host is a loopback address (127.0.0.0/8, ::1) or "localhost". A URL with a
/// user part, a percent escape or a backslash in its authority never counts: readers of URLs
/// disagree on those.
[[nodiscard]] bool is_loopback_base_url(std::string_view url);

/// The error that stops a session whose project file sets `base_url` for the profile `profile` to
/// an endpoint that is neither loopback nor, trailing "/" aside, a base_url of any profile of the
/// user file; none when the endpoint may be used.
[[nodiscard]] std::optional<std::string> untrusted_project_base_url(const std::filesystem::path& project_path,
                                                                    const std::filesystem::path& user_path,
                                                                    const ProductConfig& user, std::string_view profile,
                                                                    std::string_view base_url);

}  // namespace mirvak::app
