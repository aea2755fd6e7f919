// Test doubles and readers shared by the export tests: a dialog port that answers a chosen
// path, a secret store that counts writes, an event collector, and a small look into ZIP and
// XLSX files through libzip.
#pragma once

#include <zip.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/secrets.h"

namespace kvt::testing {

// Replaces the file dialogs, the secret store and the event sink with doubles that record what
// they are given, and reads exported archives back for checking. The readers build on each other:
// zipRead extracts one entry, xmlNext walks its elements by plain text search, and readSheet joins
// the parts of a workbook into a Sheet. A missing archive or entry comes back as an empty result,
// not as an error.
class ChosenDialogs final : public Dialogs {
 public:
  std::string savePath, openPath;
  std::vector<std::string> saveDefaults;
  std::vector<std::vector<FileFilter>> filters;
  // When set, both dialogs return it, but only after the call has been recorded.
  Error fail;
  Result<std::vector<std::string>> Open(bool, const std::vector<FileFilter>& f) override {
    filters.push_back(f);
    if (fail) return fail;
    if (openPath.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{openPath};
  }
  Result<std::string> Save(const std::string& def, const std::vector<FileFilter>& f) override {
    saveDefaults.push_back(def);
    filters.push_back(f);
    if (fail) return fail;
    return savePath;
  }
};

class CountingSecrets final : public SecretStore {
 public:
  std::vector<std::pair<std::string, std::string>> sets;
  Result<std::string> Get(const std::string& n) override { return inner.Get(n); }
  bool Has(const std::string& n) override { return inner.Has(n); }
  // Records before forwarding, so a write that inner refuses is listed too, and the same value
  // written twice gives two entries.
  Error Set(const std::string& n, const std::string& v) override {
    {
      // The lock covers only the list and is released before inner is called.
      std::lock_guard lk(mu);
      sets.emplace_back(n, v);
    }
    return inner.Set(n, v);
  }
  memSecrets inner;
  std::mutex mu;
};

struct ExportEvents {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;
  EmitFn fn() {
    // The function captures this object, so the object must outlive every copy of it.
    return [this](std::string_view n, const json& p) {
      std::lock_guard lk(mu);
      got.emplace_back(std::string(n), p);
    };
  }
};

// Entry names in archive order; empty when the file does not open.
inline std::vector<std::string> zipNames(const std::string& path) {
  std::vector<std::string> out;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

// Returns the uncompressed content; an absent entry looks the same as an empty one.
inline std::string zipRead(const std::string& path, const std::string& name) {
  std::string out;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  if (!za) return out;
  if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return out;
}

inline std::string xmlUnescape(std::string s) {
  // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" becomes "&lt;" and stays
  // so, where the other order would give "<".
  const std::pair<const char*, const char*> ents[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : ents)
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::string(to).size())
      s.replace(p, std::string(from).size(), to);
  return s;
}

// The text between the first <tag ...> and </tag> from pos; advances pos past it.
inline bool xmlNext(const std::string& xml, const std::string& tag, size_t& pos, std::string& attrs,
                    std::string& inner) {
  for (;;) {
    size_t b = xml.find("<" + tag, pos);
    if (b == std::string::npos) return false;
    size_t after = b + 1 + tag.size();
    // Skips longer names that begin with the tag, such as "<sheets" when looking for "sheet" or
    // "<cols" for "col".
    if (after < xml.size() && xml[after] != ' ' && xml[after] != '>' && xml[after] != '/') {
      pos = after;
      continue;
    }
    size_t gt = xml.find('>', b);
    if (gt == std::string::npos) return false;
    attrs = xml.substr(after, gt - after);
    // A self-closing element has no inner text; its attrs keep the trailing slash, which xmlAttr
    // ignores.
    if (xml[gt - 1] == '/') {
      inner.clear();
      pos = gt + 1;
      return true;
    }
    // The element ends at the first matching closing tag, so it must not contain another of its
    // own name.
    size_t e = xml.find("</" + tag + ">", gt);
    if (e == std::string::npos) return false;
    inner = xml.substr(gt + 1, e - gt - 1);
    pos = e + tag.size() + 3;
    return true;
  }
}

inline std::string xmlAttr(const std::string& attrs, const std::string& name) {
  // The leading space stops a short name from matching the end of a longer one; attrs from xmlNext
  // start right after the tag name, so the first attribute has that space too.
  size_t p = attrs.find(" " + name + "=\"");
  if (p == std::string::npos) return "";
  p += name.size() + 3;
  return attrs.substr(p, attrs.find('"', p) - p);
}

// One cell as readSheet found it: text holds the resolved shared string or the raw value, and
// styled says only that a style attribute is present.
struct Cell {
  std::string text;
  bool number = false;
  bool styled = false;
};

// The first sheet of a workbook: its name, its cells by reference ("A1") and the widths of
// its columns (1-based).
struct Sheet {
  std::string name;
  std::map<std::string, Cell> cells;
  std::map<int, double> widths;
  std::string row1Attrs;
  // An absent cell reads as empty text; use the map itself to tell the two apart.
  const std::string& at(const std::string& ref) const {
    static const std::string none;
    auto it = cells.find(ref);
    return it == cells.end() ? none : it->second.text;
  }
};

inline Sheet readSheet(const std::string& path) {
  Sheet s;
  std::string attrs, inner;
  size_t pos = 0;
  std::string wb = zipRead(path, "xl/workbook.xml");
  if (xmlNext(wb, "sheet", pos, attrs, inner)) s.name = xmlUnescape(xmlAttr(attrs, "name"));
  std::vector<std::string> shared;
  std::string ss = zipRead(path, "xl/sharedStrings.xml");
  pos = 0;
  // Every item adds one entry, even without text, because cells refer to shared strings by
  // position.
  while (xmlNext(ss, "si", pos, attrs, inner)) {
    std::string t, ta;
    size_t p2 = 0;
    xmlNext(inner, "t", p2, ta, t);
    shared.push_back(xmlUnescape(t));
  }
  std::string sh = zipRead(path, "xl/worksheets/sheet1.xml");
  pos = 0;
  // Only the first column of a range gets the width: min="2" max="4" fills widths[2] alone.
  while (xmlNext(sh, "col", pos, attrs, inner))
    s.widths[std::stoi(xmlAttr(attrs, "min"))] = std::stod(xmlAttr(attrs, "width"));
  pos = 0;
  std::string rowInner;
  while (xmlNext(sh, "row", pos, attrs, rowInner)) {
    if (xmlAttr(attrs, "r") == "1") s.row1Attrs = attrs;
    size_t p2 = 0;
    std::string cattrs, cinner;
    while (xmlNext(rowInner, "c", p2, cattrs, cinner)) {
      Cell c;
      std::string v, va;
      size_t p3 = 0;
      xmlNext(cinner, "v", p3, va, v);
      c.styled = !xmlAttr(cattrs, "s").empty();
      if (xmlAttr(cattrs, "t") == "s") {
        // A missing value is given the index just past the end, so it falls into the same
        // empty-text case as an index out of range.
        size_t i = v.empty() ? shared.size() : std::stoul(v);
        c.text = i < shared.size() ? shared[i] : "";
      } else {
        // Any cell type other than "s" lands here, so number means "not a shared string".
        c.number = true;
        c.text = v;
      }
      s.cells[xmlAttr(cattrs, "r")] = c;
    }
  }
  return s;
}

}  // namespace kvt::testing
