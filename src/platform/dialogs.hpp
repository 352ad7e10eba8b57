// Native file and folder dialogs: blocking calls made from a worker thread, never from the UI thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivora::platform {

struct FileFilter {
  std::string name;                   // shown to the user, e.g. "XLSX"
  std::vector<std::string> patterns;  // e.g. "*.xlsx"
};

struct SaveFileRequest {
  std::string title;
  std::string default_name;
  std::optional<FileFilter> filter;
};

struct FolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
};

struct OpenFilesRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nothing when the user cancels. Blocks the calling worker until closed.
  [[nodiscard]] virtual std::optional<std::filesystem::path> pick_save_file(const SaveFileRequest& request) = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> pick_folder(const FolderRequest& request) = 0;
  // Several files may be chosen, with no type filter; empty when the user cancels.
  [[nodiscard]] virtual std::vector<std::filesystem::path> pick_open_files(const OpenFilesRequest& request) = 0;
};

}  // namespace nivora::platform
