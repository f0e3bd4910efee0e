// The self-update procedure: download the artifact a command names, check its SHA-256, stage it
// as the release of its version, smoke-test it, arm the update guard's trial and install it as
// current. The body streams to the staged file while it is hashed: an artifact is never held in
// memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::update {

// The procedure's limits; tests shorten them.
struct Options {
  std::string tls_roots;  // extra trusted roots (PEM); empty in production
  int attempts = 3;
  std::chrono::seconds attempt_timeout{120};  // the whole request, its redirects and the body
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds smoke_timeout{10000};
  uint64_t max_artifact_bytes = uint64_t{512} << 20;
};

// What an update command asks for. Not an aggregate: g++ 12 destroys an aggregate temporary
// written inside a co_await expression twice.
struct Request {
  Request() = default;
  Request(std::string target_version, std::string artifact_url, std::string sha256, std::string channel_url)
      : target_version(std::move(target_version)),
        artifact_url(std::move(artifact_url)),
        sha256(std::move(sha256)),
        channel_url(std::move(channel_url)) {}
  std::string target_version;
  std::string artifact_url;  // absolute, or a path beginning with "/" on the channel's host
  std::string sha256;        // expected digest, hexadecimal
  std::string channel_url;
};

// Everything up to a staged executable that passed its smoke test; its path. Error texts are the
// procedure's own ("download {} failed: {}", "sha256 mismatch: expected {}, got {}", ...).
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage(Request request, Options options);

// `stage`, then the trial armed for the target version, then the staged executable installed as
// current. The guard is armed first: a failed install leaves a marker for a version that is not
// running, which the next start deletes.
boost::asio::awaitable<std::expected<void, std::string>> apply(Request request, Options options);

// Runs `program --version` with its output discarded, under the time-out; the child is killed
// and reaped if it is still running then.
std::expected<void, std::string> smoke_test(const std::filesystem::path& program, std::chrono::milliseconds timeout);

}  // namespace pellox_connect::update
