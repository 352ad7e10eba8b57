// Small PDF files written byte by byte for tests and benchmarks: text pages in Helvetica with a coloured
// square, pages without text, attributes inherited from the page tree, rotations and outlines.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nivora::tools::pdf::testing {

struct PageSpec {
  std::vector<std::string> lines;  // ASCII text; no lines gives a page without a text layer
  std::optional<long long> rotate;
  bool square = true;  // a filled square, so that renders differ between pages
  int shade = 0;       // moves and colours the square
};

struct PdfSpec {
  std::vector<PageSpec> pages;
  // Resources, MediaBox and Rotate on an intermediate page-tree node instead of on each page.
  bool inherit = false;
  std::optional<long long> inherited_rotate;
  bool outlines = false;
  bool reverse_numbers = false;  // later pages get lower object numbers
  bool no_page_tree = false;     // a catalog without /Pages
  std::string media_box = "[0 0 595 842]";
};

inline std::string content_stream(const PageSpec& page) {
  std::string s;
  if (page.square) {
    char square[160];
    std::snprintf(square, sizeof square, "%.2f %.2f %.2f rg %d %d 120 80 re f\n", 0.1 + 0.1 * (page.shade % 8), 0.3,
                  0.8 - 0.05 * (page.shade % 8), 60 + 10 * (page.shade % 20), 500 - 10 * (page.shade % 20));
    s += square;
  }
  if (!page.lines.empty()) {
    s += "0 0 0 rg BT /F1 12 Tf 72 760 Td 14 TL\n";
    for (const auto& line : page.lines) s += "(" + line + ") Tj T*\n";
    s += "ET\n";
  }
  return s;
}

inline std::string pdf_of_objects(const std::map<int, std::string>& objects, const std::string& trailer_extra = "");

inline std::string make_pdf(const PdfSpec& spec) {
  std::map<int, std::string> objects;
  const int catalog = 1;
  const int root = 2;
  const int font = 3;
  const int node = 4;     // intermediate node when inheriting
  const int outline = 5;  // outline root
  const int first_page = 6;
  const int n = static_cast<int>(spec.pages.size());
  const auto page_number = [&](int i) { return first_page + 2 * (spec.reverse_numbers ? n - 1 - i : i); };
  const std::string resources = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  const std::string& box = spec.media_box;

  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(page_number(i)) + " 0 R ";
  const int parent = spec.inherit ? node : root;
  if (spec.inherit) {
    objects[root] = "<< /Type /Pages /Kids [" + std::to_string(node) + " 0 R] /Count " + std::to_string(n) + " >>";
    std::string extra;
    if (spec.inherited_rotate) extra = " /Rotate " + std::to_string(*spec.inherited_rotate);
    objects[node] = "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Kids [" + kids + "] /Count " +
                    std::to_string(n) + " /Resources " + resources + " /MediaBox " + box + extra + " >>";
  } else {
    objects[root] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  }
  objects[font] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  std::string catalog_text = "<< /Type /Catalog";
  if (!spec.no_page_tree) catalog_text += " /Pages " + std::to_string(root) + " 0 R";
  if (spec.outlines && n > 0) {
    catalog_text += " /Outlines " + std::to_string(outline) + " 0 R";
    const int item = first_page + 2 * n;
    objects[outline] =
        "<< /Type /Outlines /First " + std::to_string(item) + " 0 R /Last " + std::to_string(item) + " 0 R /Count 1 >>";
    objects[item] = "<< /Title (Start) /Parent " + std::to_string(outline) + " 0 R /Dest [" +
                    std::to_string(page_number(0)) + " 0 R /Fit] >>";
  }
  objects[catalog] = catalog_text + " >>";
  for (int i = 0; i < n; ++i) {
    const auto& page = spec.pages[static_cast<std::size_t>(i)];
    const int number = page_number(i);
    std::string dict =
        "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /Contents " + std::to_string(number + 1) + " 0 R";
    if (!spec.inherit) dict += " /Resources " + resources + " /MediaBox " + box;
    if (page.rotate) dict += " /Rotate " + std::to_string(*page.rotate);
    objects[number] = dict + " >>";
    const std::string content = content_stream(page);
    objects[number + 1] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  }

  return pdf_of_objects(objects);
}

// A file of numbered objects with its cross-reference table; `trailer_extra` goes into the trailer.
inline std::string pdf_of_objects(const std::map<int, std::string>& objects, const std::string& trailer_extra) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  const int highest = objects.rbegin()->first;
  std::vector<std::size_t> offsets(static_cast<std::size_t>(highest) + 1, 0);
  for (const auto& [number, body] : objects) {
    offsets[static_cast<std::size_t>(number)] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(highest + 1) + "\n0000000000 65535 f \n";
  for (int i = 1; i <= highest; ++i) {
    char line[32];
    if (offsets[static_cast<std::size_t>(i)] == 0) {
      std::snprintf(line, sizeof line, "0000000000 65535 f \n");
    } else {
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[static_cast<std::size_t>(i)]);
    }
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(highest + 1) + " /Root 1 0 R" + trailer_extra + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// `count` pages with one line of text each: "Page N <word>".
inline PdfSpec text_pages(int count, const std::string& word = "text") {
  PdfSpec spec;
  for (int i = 1; i <= count; ++i)
    spec.pages.push_back(PageSpec{{"Page " + std::to_string(i) + " " + word}, {}, true, i});
  return spec;
}

}  // namespace nivora::tools::pdf::testing
