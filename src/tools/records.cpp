/*
 * Turns JSON text into typed records and writes the registry back as text. Each parse function
 * parses the text into a Document, opens the root with open_record against a field table, then
 * reads lists through records_of, which calls one reader per element. A JSON pointer travels down
 * with the values, because repeated keys are noted in the Document under the pointer of their
 * object. The first error ends the whole parse, so no caller receives a partly filled result.
 * Records borrow from the Document, which therefore has to outlive them, while the returned
 * structs own their data.
 */
#include "src/tools/records.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "core/json/strict_json.hpp"

namespace kestrun::tools {

namespace {

using nlohmann::json;
using strict_json::Document;

// Our own files nest a handful of levels; a catalogue's plugin sources may
// hold a little more.
constexpr int kMaxDepth = 128;

// The order inside a table is part of the format: it gives the position of each value when a
// record comes as an array. Inserting a field anywhere but at the end changes what existing arrays
// mean.
struct FieldSpec {
  const char* key;
  bool required;
};

// One record's listed fields, whether it came as an object or as an array.
class Record {
 public:
  // The field's value, or null when absent.
  const json* get(std::string_view key) const {
    // Null here means the key was not given. A key given as JSON null yields a pointer to a null
    // value, and each reader decides whether to accept that.
    for (const auto& f : fields_)
      if (f.key == key) return f.value;
    return nullptr;
  }
  // An absent key gives a reference to a static empty string, so the reference stays valid after
  // the call.
  const std::string& pointer_of(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.key == key) return f.pointer;
    static const std::string none;
    return none;
  }

 private:
  // Records are filled by open_record alone, which is why readers may dereference the result of
  // get for a required field without a check.
  friend Result<Record> open_record(const json&, const std::string&, const Document&,
                                    std::string_view, std::span<const FieldSpec>);
  struct Field {
    std::string_view key;
    // Borrowed from the parsed Document, not owned.
    const json* value;
    // Where the value sits in the document, such as "/tools/0"; nested open_record calls need it
    // to find repeated keys.
    std::string pointer;
  };
  std::vector<Field> fields_;
};

// For an empty array read as a registry the text is "invalid length 0, expected struct Registry
// with 2 elements".
std::string length_error(std::size_t found, std::string_view expected, std::size_t count) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected) +
         " with " + std::to_string(count) + " element" + (count == 1 ? "" : "s");
}

// Opens one object or array as a Record, the shared first step of the readers below. A field that
// passes is stored with a pointer to its value; an optional one that is missing is not stored at
// all.
Result<Record> open_record(const json& value, const std::string& pointer, const Document& doc,
                           std::string_view expected, std::span<const FieldSpec> fields) {
  Record record;
  if (value.is_object()) {
    // Repeats are checked before any value is read, and only for listed keys; an unknown key given
    // twice is ignored like other unknown keys. With several repeated, the one earliest in the
    // table is reported.
    if (auto it = doc.repeated_at.find(pointer); it != doc.repeated_at.end()) {
      for (const auto& f : fields)
        if (std::find(it->second.begin(), it->second.end(), f.key) != it->second.end())
          return fail("duplicate field `" + std::string(f.key) + "`");
    }
    for (const auto& f : fields) {
      auto found = value.find(f.key);
      if (found == value.end()) {
        if (f.required) return fail(strict_json::missing_field(f.key));
        continue;
      }
      record.fields_.push_back({f.key, &*found, pointer + "/" + f.key});
    }
    return record;
  }
  if (value.is_array()) {
    // Surplus values are refused, since no field would correspond to them, whereas unknown keys of
    // an object are ignored.
    if (value.size() > fields.size())
      return fail(length_error(value.size(), expected, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        // Missing values can only be at the end. The registry [1] is accepted as version 1 with no
        // tools, because the second field is optional; [] fails on the required version.
        if (fields[i].required) return fail(length_error(value.size(), expected, fields.size()));
        continue;
      }
      // The pointer takes the index rather than the key, as the value really sits there: in [1,
      // [["x"]]] the first tool is at "/1/0", not "/tools/0".
      record.fields_.push_back({fields[i].key, &value[i], pointer + "/" + std::to_string(i)});
    }
    return record;
  }
  return fail(strict_json::invalid_type(value, expected));
}

Result<std::string> text_of(const json& v) {
  if (!v.is_string()) return fail(strict_json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A missing key becomes the empty string, but an explicit null is refused as not being a string.
Result<std::string> optional_text(const Record& r, std::string_view key) {
  const json* v = r.get(key);
  if (!v) return std::string();
  return text_of(*v);
}

// Negative numbers and fractions fail as the wrong type. 4294967296 is unsigned but one past the
// maximum, so it fails as an invalid value instead of being cut to 0.
Result<std::uint32_t> u32_of(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return fail("invalid value: " + strict_json::describe(v) + ", expected u32");
  }
  return fail(strict_json::invalid_type(v, "u32"));
}

// A missing list is empty, and one element that is not a string fails the whole list.
Result<std::vector<std::string>> texts_of(const Record& r, std::string_view key) {
  std::vector<std::string> out;
  const json* v = r.get(key);
  if (!v) return out;
  if (!v->is_array()) return fail(strict_json::invalid_type(*v, "a sequence"));
  for (const auto& item : *v) {
    auto t = text_of(item);
    if (!t) return fail(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Each element of an optional list of records, read by `read_one`.
template <class T, class F>
Result<std::vector<T>> records_of(const Record& r, std::string_view key, const Document& doc,
                                  F read_one) {
  std::vector<T> out;
  const json* v = r.get(key);
  if (!v) return out;
  if (!v->is_array()) return fail(strict_json::invalid_type(*v, "a sequence"));
  const std::string& base = r.pointer_of(key);
  for (std::size_t i = 0; i < v->size(); ++i) {
    // Element 0 of a list at "/tools" is read with the pointer "/tools/0", which keeps the
    // repeated-key lookup working at any depth.
    auto item = read_one((*v)[i], base + "/" + std::to_string(i), doc);
    if (!item) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Document> parse_document(std::string_view text) {
  strict_json::Options options;
  options.max_depth = kMaxDepth;
  // open_record looks for repeats in nested records too, so they have to be noted below the root
  // as well.
  options.note_repeated_everywhere = true;
  return strict_json::parse(text, options);
}

// ---- tools.json ----------------------------------------------------------

constexpr FieldSpec kTrackedFileFields[] = {{"path", true}, {"sha256", true}};
constexpr FieldSpec kEntryFields[] = {{"id", true},           {"version", false},
                                      {"installedAt", false}, {"files", false},
                                      {"plugins", false},     {"marketplaces", false}};
constexpr FieldSpec kRegistryFields[] = {{"version", true}, {"tools", false}};

Result<TrackedFile> read_tracked_file(const json& v, const std::string& pointer,
                                      const Document& doc) {
  auto r = open_record(v, pointer, doc, "struct TrackedFile", kTrackedFileFields);
  if (!r) return fail(std::move(r).error());
  auto path = text_of(*r->get("path"));
  if (!path) return fail(std::move(path).error());
  auto sha = text_of(*r->get("sha256"));
  if (!sha) return fail(std::move(sha).error());
  return TrackedFile{std::move(*path), std::move(*sha)};
}

// Only the id is required. {"id": "x"} reads as an entry with empty texts and lists, which removal
// then treats as having nothing to delete.
Result<Entry> read_entry(const json& v, const std::string& pointer, const Document& doc) {
  auto r = open_record(v, pointer, doc, "struct Entry", kEntryFields);
  if (!r) return fail(std::move(r).error());
  Entry e;
  auto id = text_of(*r->get("id"));
  if (!id) return fail(std::move(id).error());
  e.id = std::move(*id);
  auto version = optional_text(*r, "version");
  if (!version) return fail(std::move(version).error());
  e.version = std::move(*version);
  auto at = optional_text(*r, "installedAt");
  if (!at) return fail(std::move(at).error());
  e.installed_at = std::move(*at);
  auto files = records_of<TrackedFile>(*r, "files", doc, read_tracked_file);
  if (!files) return fail(std::move(files).error());
  e.files = std::move(*files);
  auto plugins = texts_of(*r, "plugins");
  if (!plugins) return fail(std::move(plugins).error());
  e.plugins = std::move(*plugins);
  auto markets = texts_of(*r, "marketplaces");
  if (!markets) return fail(std::move(markets).error());
  e.marketplaces = std::move(*markets);
  return e;
}

// ---- marketplaces.json -----------------------------------------------------

constexpr FieldSpec kMarketplaceRecordFields[] = {{"name", true}, {"sourceUri", false}};
constexpr FieldSpec kMarketplacesFileFields[] = {{"marketplaces", false}};

Result<MarketplaceRecord> read_marketplace(const json& v, const std::string& pointer,
                                           const Document& doc) {
  auto r = open_record(v, pointer, doc, "struct MarketplaceRecord", kMarketplaceRecordFields);
  if (!r) return fail(std::move(r).error());
  auto name = text_of(*r->get("name"));
  if (!name) return fail(std::move(name).error());
  auto uri = optional_text(*r, "sourceUri");
  if (!uri) return fail(std::move(uri).error());
  return MarketplaceRecord{std::move(*name), std::move(*uri)};
}

// ---- marketplace.json ------------------------------------------------------

constexpr FieldSpec kCatalogPluginFields[] = {{"name", true}, {"source", true}};
constexpr FieldSpec kCatalogMetadataFields[] = {{"pluginRoot", false}};
constexpr FieldSpec kCatalogFileFields[] = {{"plugins", false}, {"metadata", false}};

Result<CatalogPlugin> read_catalog_plugin(const json& v, const std::string& pointer,
                                          const Document& doc) {
  auto r = open_record(v, pointer, doc, "struct CatalogPlugin", kCatalogPluginFields);
  if (!r) return fail(std::move(r).error());
  auto name = text_of(*r->get("name"));
  if (!name) return fail(std::move(name).error());
  // The source is copied as raw JSON, whatever its type, because the Document it came from ends
  // with the parse.
  return CatalogPlugin{std::move(*name), *r->get("source")};
}

}  // namespace

// The version has to be present and fit 32 bits, but its value is not compared with a known one
// here; that is left to the caller.
Result<Registry> parse_registry(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(std::move(doc).error());
  auto r = open_record(doc->value, "", *doc, "struct Registry", kRegistryFields);
  if (!r) return fail(std::move(r).error());
  Registry registry;
  auto version = u32_of(*r->get("version"));
  if (!version) return fail(std::move(version).error());
  registry.version = *version;
  auto tools = records_of<Entry>(*r, "tools", *doc, read_entry);
  if (!tools) return fail(std::move(tools).error());
  registry.tools = std::move(*tools);
  return registry;
}

// A file without the "marketplaces" key is valid and gives an empty list.
Result<MarketplacesFile> parse_marketplaces(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(std::move(doc).error());
  auto r = open_record(doc->value, "", *doc, "struct MarketplacesFile", kMarketplacesFileFields);
  if (!r) return fail(std::move(r).error());
  auto records = records_of<MarketplaceRecord>(*r, "marketplaces", *doc, read_marketplace);
  if (!records) return fail(std::move(records).error());
  return MarketplacesFile{std::move(*records)};
}

Result<CatalogFile> parse_catalog(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(std::move(doc).error());
  auto r = open_record(doc->value, "", *doc, "struct CatalogFile", kCatalogFileFields);
  if (!r) return fail(std::move(r).error());
  CatalogFile file;
  auto plugins = records_of<CatalogPlugin>(*r, "plugins", *doc, read_catalog_plugin);
  if (!plugins) return fail(std::move(plugins).error());
  file.plugins = std::move(*plugins);
  // Null counts as absent for the metadata and its pluginRoot, unlike the lists, where null is an
  // error. Metadata without a root still sets file.metadata, with plugin_root left empty.
  if (const json* meta = r->get("metadata"); meta && !meta->is_null()) {
    auto m = open_record(*meta, r->pointer_of("metadata"), *doc, "struct CatalogMetadata",
                         kCatalogMetadataFields);
    if (!m) return fail(std::move(m).error());
    CatalogMetadata metadata;
    if (const json* root = m->get("pluginRoot"); root && !root->is_null()) {
      auto t = text_of(*root);
      if (!t) return fail(std::move(t).error());
      metadata.plugin_root = std::move(*t);
    }
    file.metadata = std::move(metadata);
  }
  return file;
}

// The ordered JSON type keeps members in insertion order, so the assignments below fix the layout
// of the file. Empty version and installedAt texts are still written.
std::string serialize_registry(const Registry& registry) {
  using ordered = nlohmann::ordered_json;
  ordered tools = ordered::array();
  for (const auto& e : registry.tools) {
    ordered entry;
    entry["id"] = e.id;
    entry["version"] = e.version;
    entry["installedAt"] = e.installed_at;
    // Empty lists can be left out because read_entry turns a missing list into an empty one, so
    // the entry reads back equal.
    if (!e.files.empty()) {
      ordered files = ordered::array();
      // Each inner pair starts with a string, so the library builds an object here and not an
      // array of arrays.
      for (const auto& f : e.files)
        files.push_back(ordered{{"path", f.path}, {"sha256", f.sha256}});
      entry["files"] = std::move(files);
    }
    if (!e.plugins.empty()) entry["plugins"] = e.plugins;
    if (!e.marketplaces.empty()) entry["marketplaces"] = e.marketplaces;
    tools.push_back(std::move(entry));
  }
  ordered root;
  root["version"] = registry.version;
  root["tools"] = std::move(tools);
  // With the replace handler, invalid UTF-8 in a text becomes the replacement character; the
  // default handler would throw.
  return root.dump(2, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace kestrun::tools
