/*
 * Turns database metadata into JSON text and back, and stores it in a folder. Writing stamps the
 * current local time and engine version, encodes the fields, then hands the text to a file
 * replacement. Reading loads the text and feeds it to an event handler that fills the fields one
 * by one; the result is handed over only if parsing succeeded and all five keys were seen.
 */
#include "sql/engine/db_info.hpp"

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>

#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"

namespace vorn::sql {

namespace {

using json = nlohmann::json;

constexpr std::size_t kFieldCount = 5;
// An index here is also the index into fields_of() and the bit number in seen_, so the order must
// match fields_of().
constexpr std::array<std::string_view, kFieldCount> kKeys = {"name", "created_at", "db_type",
                                                             "engine_version", "description"};

std::array<std::string*, kFieldCount> fields_of(DBMetaData& meta) {
  return {&meta.name, &meta.created_at, &meta.db_type, &meta.engine_version, &meta.description};
}

// Reads the object straight from the parser's events, which is how a repeated key is seen: the document
// parser would silently keep the last value.
class DbInfoReader : public nlohmann::json_sax<json> {
 public:
  DBMetaData take() { return std::move(meta_); }
  // Five keys give the mask (1 << 5) - 1 = 31. A key with an empty string still counts as present,
  // because bits are tested, not contents.
  bool complete() const { return seen_ == (1u << kFieldCount) - 1; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return start_container(/*object=*/true); }
  bool end_object() override { return end_container(); }
  bool start_array(std::size_t) override { return start_container(/*object=*/false); }
  bool end_array() override { return end_container(); }

  bool key(string_t& name) override {
    // Keys inside a skipped value must not count: a nested "name" would otherwise set the bit or
    // be refused as a repeat.
    if (skip_depth_ > 0) return true;
    field_ = kUnknownField;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (name != kKeys[i]) continue;
      // Returning false stops the parse, so decode_db_info reports an error. Unknown keys have no
      // bit and may repeat.
      if (seen_ & (1u << i)) return false;
      seen_ |= 1u << i;
      field_ = i;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Makes sax_parse return false on malformed text instead of throwing.
    return false;
  }

 private:
  static constexpr std::size_t kUnknownField = kFieldCount;

  // Only the top-level value may be an object of ours; any container below it is the value of an unknown
  // key, walked over and dropped.
  bool start_container(bool object) {
    // For an unknown key with the value [{"a": 1}], the depth goes 1, 2, 1, 0, and the next key is
    // ours again.
    if (skip_depth_ > 0 || (in_object_ && field_ == kUnknownField)) {
      ++skip_depth_;
      return true;
    }
    // Refuses a container as the value of a known key, and a top-level array.
    if (in_object_ || done_ || !object) return false;
    in_object_ = true;
    return true;
  }
  bool end_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    in_object_ = false;
    done_ = true;
    return true;
  }

  // `text` is null for a value that is not a string.
  bool scalar(string_t* text) {
    if (skip_depth_ > 0) return true;
    // A bare top-level value such as "abc" or 5 is not a metadata object.
    if (!in_object_) return false;
    if (field_ == kUnknownField) return true;
    if (text == nullptr) return false;
    *fields_of(meta_)[field_] = std::move(*text);
    return true;
  }

  bool in_object_ = false;
  bool done_ = false;
  int skip_depth_ = 0;
  std::size_t field_ = kUnknownField;
  unsigned seen_ = 0;
  DBMetaData meta_;
};

}  // namespace

std::string local_time_now(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // strftime returns 0 when the text and its terminator do not fit in 64 bytes; the buffer is then
  // unspecified, and a length of 0 yields an empty string.
  const std::size_t n = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, n);
}

Result<std::string> encode_db_info(const DBMetaData& meta) {
  // The ordered variant keeps insertion order; plain json would sort the keys alphabetically.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["name"] = meta.name;
  object["created_at"] = meta.created_at;
  object["db_type"] = meta.db_type;
  object["engine_version"] = meta.engine_version;
  object["description"] = meta.description;
  try {
    // dump throws on invalid UTF-8, which becomes an error status here.
    return object.dump(2);
  } catch (const json::exception& e) {
    return make_error(std::string("db_info.json: ") + e.what());
  }
}

Result<DBMetaData> decode_db_info(std::string_view text) {
  DbInfoReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    return make_error(std::string("db_info.json: ") + e.what());
  }
  if (!ok || !reader.complete()) return make_error("db_info.json: not a database metadata object");
  return reader.take();
}

Status write_db_info(const std::filesystem::path& folder, std::string_view name, std::string_view db_type,
                     std::string_view description) {
  const DBMetaData meta{std::string(name), local_time_now("%Y-%m-%d %H:%M:%S"), std::string(db_type),
                        std::string(kEngineVersion), std::string(description)};
  // Encoding comes first, so a field that cannot be encoded leaves the existing file untouched.
  Result<std::string> text = encode_db_info(meta);
  if (!text) return text.status();
  return io::replace_file(folder / kDbInfoFileName, *text).status;
}

Result<DBMetaData> read_db_info(const std::filesystem::path& folder) {
  Result<std::string> text = io::read_file(folder / kDbInfoFileName);
  if (!text) return text.status();
  return decode_db_info(*text);
}

}  // namespace vorn::sql
