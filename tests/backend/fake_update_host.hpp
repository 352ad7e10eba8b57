// The update host side of the fake backend: the manifest at /updater/linux-x86_64.json and the
// packages under /packages/.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/backend/fake_backend.hpp"

namespace nivora::fake {

struct UpdateRelease {
  std::string version;
  std::string file_name;  // served at /packages/<file_name>
  std::string package;    // the bytes served (tests tamper with them to see the refusal)
  std::string signature;  // the minisign signature file's text, as the manifest carries it
};

class FakeUpdateHost {
 public:
  // The manifest address the updater is configured with.
  static constexpr std::string_view kEndpointPath = "/updater/{{target}}-{{arch}}.json";
  static constexpr std::string_view kManifestPath = "/updater/linux-x86_64.json";

  void install(FakeBackend& backend);
  // The release the manifest offers from now on; none answers 404.
  void publish(std::optional<UpdateRelease> release);
  // How the package goes out: in pieces (with a pause between them) and with or without its length.
  void set_delivery(std::vector<std::size_t> pieces, bool declare_length);

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateRelease> release_;
  std::vector<std::size_t> pieces_;
  bool declare_length_ = true;
  std::string base_url_;
};

}  // namespace nivora::fake
