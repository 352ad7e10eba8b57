// The file tools as the registry knows them: name, path arguments, handler and result kind.
#include "tools/file_search/file_search.hpp"

namespace nivora::tools::files {

void register_file_tools(ToolRegistry& registry) {
  using enum PathUse;
  registry.add({"read_file", {{"path", read}}, value(read_file)});
  registry.add({"write_file", {{"path", write}}, written_file(write_file, "file")});
  // An edit with `output` leaves `path` as it is; without, it rewrites `path`.
  registry.add({"edit_file", {{"path", write}, {"output", write}}, written_file_count(edit_file, "file")});
  registry.add({"copy_file", {{"from", read}, {"to", write}}, written_file(copy_file, "file")});
  registry.add({"move_file", {{"from", write}, {"to", write}}, written_file(move_file, "file")});
  registry.add({"rename_file", {{"path", write}}, written_file(rename_file, "file")});
  registry.add({"create_directory", {{"path", write}}, created_folder(create_directory)});
  registry.add({"list_directory", {{"path", read}}, value(list_directory)});
  registry.add({"search_files", {{"path", read}}, value(search_files)});
  registry.add({"create_archive", {{"destination", write}, {"paths[]", read}}, written_file(create_archive, "file")});
  registry.add({"extract_archive", {{"path", read}, {"destination", write}}, extracted_archive(extract_archive)});
  registry.add({"batch_rename", {{"path", write}}, value(batch_rename)});
  registry.add({"find_duplicates", {{"path", read}}, value(find_duplicates)});
  registry.add({"file_info", {{"path", read}}, value(file_info)});
}

}  // namespace nivora::tools::files
