// Manifest and package routes of the fake update host.
#include "tests/backend/fake_update_host.hpp"

namespace nivora::fake {

// Serves an update manifest and the package it points to, both built per request from the release
// last given to publish. The base URL is copied once here, so the backend must already know its
// address when install runs. Tests may call publish and set_delivery between requests, as one
// mutex guards all this state.
void FakeUpdateHost::install(FakeBackend& backend) {
  {
    std::lock_guard lock(mutex_);
    base_url_ = backend.base_url();
  }
  backend.route("GET", std::string(kManifestPath), [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    if (!release_) return FakeResponse::error(404, "not_found", "no release");
    Json manifest = {
        {"version", release_->version},
        {"notes", "Исправления"},
        {"pub_date", "2025-01-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", base_url_ + "/packages/" + release_->file_name}, {"signature", release_->signature}}}}}};
    return FakeResponse::json(200, manifest);
  });
  backend.route("GET", "/packages/*", [this](const FakeRequest& request) {
    std::lock_guard lock(mutex_);
    // Only the current release's file name matches, so publishing a new name turns the old package
    // path into a 404.
    if (!release_ || request.path != "/packages/" + release_->file_name) {
      return FakeResponse::error(404, "not_found", "no package");
    }
    FakeResponse response;
    response.body = release_->package;
    response.content_type = "application/octet-stream";
    response.pieces = pieces_;
    response.declare_length = declare_length_;
    // The 30 ms pause applies only when pieces are set.
    response.body_delay = pieces_.empty() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(30);
    return response;
  });
}

void FakeUpdateHost::publish(std::optional<UpdateRelease> release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

void FakeUpdateHost::set_delivery(std::vector<std::size_t> pieces, bool declare_length) {
  std::lock_guard lock(mutex_);
  pieces_ = std::move(pieces);
  declare_length_ = declare_length;
}

}  // namespace nivora::fake
