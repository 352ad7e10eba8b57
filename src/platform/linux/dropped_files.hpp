// Files dropped on a window: the local paths named by a drag's "text/uri-list".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nivora::platform {

// The paths of the list's local "file://" URIs (no host, or "localhost"), percent-decoded, in order.
// Comment lines, other schemes and remote hosts are skipped; a URI whose decoded path holds a NUL is
// skipped too.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

}  // namespace nivora::platform
