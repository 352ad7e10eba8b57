// Single instance: the first process listens; a second one hands over its arguments and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nivora::platform {

class SingleInstance {
 public:
  using ArgumentsHandler = std::function<void(std::vector<std::string>)>;

  enum class Role { primary, secondary };

  // Claims the instance socket at `socket_path`. As primary, `on_second` receives every later
  // launch's arguments (on the listener thread), from the same user only. As secondary, the
  // arguments were handed over and the caller should exit.
  [[nodiscard]] static std::expected<std::pair<Role, std::unique_ptr<SingleInstance>>, std::string> claim(
      const std::filesystem::path& socket_path, const std::vector<std::string>& arguments, ArgumentsHandler on_second);

  // instance.sock in the app's runtime folder (`tools::runtime_folder`).
  [[nodiscard]] static std::expected<std::filesystem::path, std::string> default_socket_path();

  ~SingleInstance();

 private:
  SingleInstance() = default;
  int listen_fd_ = -1;
  std::filesystem::path path_;
  std::thread listener_;
};

}  // namespace nivora::platform
