// Writes the tool manifest: what every tool the core serves declares (name, path arguments read or
// written, result kind), generated from the registry start-up builds. The engine's gate, its file
// changes and its offered tool list read it; the workspace guard reads the same registry.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "src/tool_runtime/tool_runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nivora_tool_manifest <output.json>\n";
    return 2;
  }
  const std::string text = nivora::tools::tool_manifest(*nivora::core_tool_registry()).dump(2) + "\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "nivora_tool_manifest: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
