/*
 * Builds the typed Settings from three layers held in one TOML table: built-in defaults, the
 * settings file, then environment variables. load_from first writes the default file if none is
 * there, fills a MergedSettings from default_table, and lets merge_file and merge_environment
 * overwrite it in that order, noting where each value came from. Only then does convert check and
 * type the result through a Converter, so a bad field value that a later layer overrides causes no
 * error. Unknown keys are merged but not looked at.
 */
#include "lib/settings.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "protocol/utf8.hpp"
#include "storage/file_io.hpp"

extern char** environ;

namespace vorn {

// A new installation reads this text back as its file layer, so these values override the built-in
// defaults: a default changed in the header needs the same change here to reach new files. The two
// secrets are left out, so they keep their built-in values, and built_in_secret_warnings reports
// them, until they are set.
const std::string_view kDefaultSettingsText =
    "\n"
    "# VornDB Configuration File\n"
    "\n"
    "[server]\n"
    "host = \"0.0.0.0\"\n"
    "port = 8888\n"
    "cert_file = \"certs/server.crt\"\n"
    "key_file = \"certs/server.key\"\n"
    "\n"
    "[storage]\n"
    "data_dir = \"data\"\n"
    "\n"
    "[logging]\n"
    "enabled = false\n"
    "log_dir = \"logs\"\n"
    "# Maximum log size in Megabytes (MB). \n"
    "# If this limit is reached, logging stops automatically.\n"
    "max_log_size_mb = 50\n"
    "level = \"info\"\n";

Environment process_environment() {
  Environment variables;
  // The array ends with a null pointer, and environ itself may be null, as after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Only the first equals sign splits: A=b=c gives the name A and the value b=c.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

namespace {

namespace fs = std::filesystem;

// Lower case, because environment_key lowers a name before comparing it.
constexpr std::string_view kEnvPrefix = "vorndb__";

// The merged keyed values of all layers, with where each value came from (dotted key to a description;
// a key without an entry holds its built-in default).
struct MergedSettings {
  toml::table root;
  std::map<std::string, std::string> origins;

  std::string origin_of(const std::string& key) const {
    const auto found = origins.find(key);
    return found == origins.end() ? "built-in default" : found->second;
  }
};

// Takes the defaults from freshly constructed records. A new field must be added here as well as
// in convert, because Converter::field asserts that the key it looks up exists.
toml::table default_table() {
  const ServerConfig server;
  const StorageConfig storage;
  const LoggingConfig logging;
  return toml::table{
      {"server", toml::table{{"host", server.host},
                             {"port", static_cast<std::int64_t>(server.port)},
                             {"cert_file", server.cert_file},
                             {"key_file", server.key_file},
                             {"admin_password", server.admin_password}}},
      {"storage", toml::table{{"data_dir", storage.data_dir}, {"cipher_key", storage.cipher_key}}},
      {"logging", toml::table{{"enabled", logging.enabled},
                              {"log_dir", logging.log_dir},
                              {"max_log_size_mb", static_cast<std::int64_t>(logging.max_log_size_mb)},
                              {"level", logging.level}}},
  };
}

std::string join_key(const std::string& parent, std::string_view child) {
  return parent.empty() ? std::string(child) : parent + "." + std::string(child);
}

void record_file_origins(const toml::node& node, const std::string& key, MergedSettings& merged) {
  const auto& where = node.source();
  std::string origin = where.path ? *where.path : std::string("settings file");
  if (where.begin.line != 0) origin += ", line " + std::to_string(where.begin.line);
  merged.origins[key] = std::move(origin);
  if (const toml::table* table = node.as_table()) {
    for (const auto& [child_key, child] : *table)
      record_file_origins(child, join_key(key, child_key.str()), merged);
  }
}

// Tables merge key by key; any other value replaces what the earlier layer held, a whole section included.
void merge_file_table(const toml::table& source, toml::table& target, const std::string& parent,
                      MergedSettings& merged) {
  for (const auto& [key, node] : source) {
    const std::string full_key = join_key(parent, key.str());
    toml::node* existing = target.get(key.str());
    if (node.is_table() && existing != nullptr && existing->is_table()) {
      // Recursing keeps what the file leaves out: a [server] section holding only port = 9000
      // changes the port and leaves host at its default.
      merge_file_table(*node.as_table(), *existing->as_table(), full_key, merged);
      continue;
    }
    // Also reached when a plain value meets a section: server = 3 drops all the defaults under
    // server, which Converter::section later reports.
    target.insert_or_assign(key.str(), node);
    record_file_origins(node, full_key, merged);
  }
}

// Reads the settings file as TOML. A missing, unreadable or non-UTF-8 file adds nothing; text that is not
// valid TOML is an error.
Status merge_file(const fs::path& settings_file, MergedSettings& merged) {
  std::ifstream in(settings_file, std::ios::binary);
  if (!in) return Status::ok();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !protocol::is_valid_utf8(text)) return Status::ok();
  const std::string source_name = settings_file.string();
  try {
    // Parsing finishes before anything is merged, so a syntax error leaves merged as it was.
    const toml::table file_table = toml::parse(text, source_name);
    merge_file_table(file_table, merged.root, "", merged);
  } catch (const toml::parse_error& error) {
    return Status::error(
        "TOML parse error in " + source_name + " at line " + std::to_string(error.source().begin.line) +
        ", column " + std::to_string(error.source().begin.column) + ": " + std::string(error.description()));
  }
  return Status::ok();
}

// VORNDB__SECTION__KEY in any letter case gives the key "section.key"; other names give nothing.
std::optional<std::string> environment_key(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The bare prefix names no setting, so a name has to be longer than it.
  if (lower.size() <= kEnvPrefix.size() || lower.compare(0, kEnvPrefix.size(), kEnvPrefix) != 0) return {};
  std::string key;
  for (std::size_t pos = kEnvPrefix.size(); pos < lower.size();) {
    // Double underscores separate, single ones belong to the name:
    // VORNDB__LOGGING__MAX_LOG_SIZE_MB gives logging.max_log_size_mb. Pairs are taken from the
    // left, so a___b becomes a._b.
    if (lower.compare(pos, 2, "__") == 0) {
      key += '.';
      pos += 2;
    } else {
      key += lower[pos++];
    }
  }
  return key;
}

// Keeps empty parts, which the caller relies on to reject malformed names: "server.port" gives
// server and port, while "server." gives server and an empty string.
std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Sets one environment value as text. A key below a plain value is dropped, so that a section replaced by
// a plain value stays replaced and fails the load.
void set_environment_value(const std::string& key, const std::string& value, const std::string& variable,
                           MergedSettings& merged) {
  const std::vector<std::string> parts = split_key(key);
  // Ignores names such as VORNDB____PORT, whose key is ".port".
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part.empty(); })) return;
  toml::table* table = &merged.root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* child = table->get(parts[i]);
    // Creates missing tables on the way down, so a variable for an unknown section is stored too,
    // without effect on convert.
    if (child == nullptr) child = &table->insert_or_assign(parts[i], toml::table{}).first->second;
    table = child->as_table();
    if (table == nullptr) return;
  }
  // Stored as a string whatever the field's type; Converter::number and Converter::boolean parse
  // the text later. The origin is set only after the value is in place, so a dropped variable is
  // never named as a source.
  table->insert_or_assign(parts.back(), value);
  merged.origins[key] = "environment variable " + variable;
}

void merge_environment(const Environment& environment, MergedSettings& merged) {
  // Shorter keys first (a section before its fields), then by name, so the outcome never depends on the
  // order of the process environment.
  std::vector<std::pair<std::string, const std::pair<std::string, std::string>*>> keyed;
  for (const auto& variable : environment) {
    if (auto key = environment_key(variable.first)) keyed.emplace_back(std::move(*key), &variable);
  }
  // A prefix compares less, so server comes before server.port. If VORNDB__SERVER__PORT and
  // vorndb__server__port both exist, the upper-case name sorts first, and the lower-case one is
  // applied last and wins.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  for (const auto& [key, variable] : keyed)
    set_environment_value(key, variable->second, variable->first, merged);
}

// Arrays and tables match no branch and give an empty string; Converter::text refuses them before
// it uses the result.
std::string written_form(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& concrete) {
    if constexpr (toml::is_string<decltype(concrete)>) {
      out << concrete.get();
    } else if constexpr (toml::is_floating_point<decltype(concrete)>) {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same number,
      // so 1.50 becomes 1.5. The 64 bytes are more than a double needs in that form.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, concrete.get()).ptr;
      out << std::string_view(buffer, static_cast<std::size_t>(end - buffer));
    } else if constexpr (toml::is_boolean<decltype(concrete)>) {
      out << (concrete.get() ? "true" : "false");
    } else if constexpr (toml::is_value<decltype(concrete)>) {
      out << concrete.get();
    }
  });
  return out.str();
}

// How an error names a value: its kind, and its written form unless it is a secret.
std::string describe(const toml::node& node, bool secret) {
  std::string kind;
  switch (node.type()) {
    case toml::node_type::string:
      kind = "string";
      break;
    case toml::node_type::integer:
      kind = "integer";
      break;
    case toml::node_type::floating_point:
      kind = "floating point";
      break;
    case toml::node_type::boolean:
      kind = "boolean";
      break;
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      kind = "date-time";
      break;
  }
  // Stops before the written form is added, so that a password or key does not end up in an error
  // message or a log.
  if (secret) return kind;
  return node.is_string() ? kind + " \"" + written_form(node) + "\"" : kind + " `" + written_form(node) + "`";
}

// Turns the merged values into the typed records; the first unusable value is the error.
class Converter {
 public:
  explicit Converter(const MergedSettings& merged) : merged_(merged) {}

  // The lookup cannot give null: default_table creates the three sections, and later layers
  // replace entries but never remove one. With VORNDB__SERVER=x the node is a string, and the
  // error names that variable.
  Result<const toml::table*> section(const std::string& name, std::string_view struct_name) {
    const toml::node* node = merged_.root.get(name);
    if (node->is_table()) return node->as_table();
    return fail("invalid type: " + describe(*node, false) + ", expected struct " + std::string(struct_name),
                name);
  }

  // Accepts any single value, not only strings: host = 8888 gives the text "8888". The text comes
  // from the parsed value, so the spelling in the file may be lost.
  Status text(const toml::table& section, const std::string& key, std::string& out, bool secret = false) {
    const toml::node& node = field(section, key);
    if (node.is_array() || node.is_table()) {
      return fail("invalid type: " + describe(node, secret) + ", expected a string", key);
    }
    out = written_form(node);
    return Status::ok();
  }

  // Leaves value empty for a number of the wrong size or form and clears right_kind for another
  // kind of node, which separates "invalid value" from "invalid type". For server.port, -1 and
  // 70000 are invalid values, true is an invalid type. out is written only on success.
  Status number(const toml::table& section, const std::string& key, std::uint64_t largest,
                std::string_view what, std::uint64_t& out) {
    const toml::node& node = field(section, key);
    std::optional<std::uint64_t> value;
    bool right_kind = true;
    if (const auto* integer = node.as_integer()) {
      if (integer->get() >= 0) value = static_cast<std::uint64_t>(integer->get());
    } else if (const auto* floating = node.as_floating_point()) {
      const double number = floating->get();
      // Takes whole numbers only: 8888.0 passes, 0.5 does not, and NaN fails the comparisons. The
      // upper bound is 2 to the power 64 and has to be tested before the cast, because converting
      // a double outside the target's range is undefined.
      if (number >= 0 && number == std::floor(number) && number < 18446744073709551616.0) {
        value = static_cast<std::uint64_t>(number);
      }
    } else if (const auto* string = node.as_string()) {
      // The path of every environment value, since those are stored as text.
      value = parse_digits(string->get());
    } else {
      right_kind = false;
    }
    const std::string expected = ", expected " + std::string(what);
    if (!right_kind) return fail("invalid type: " + describe(node, false) + expected, key);
    if (!value || *value > largest) return fail("invalid value: " + describe(node, false) + expected, key);
    out = *value;
    return Status::ok();
  }

  // A TOML integer is refused, so enabled = 1 is an invalid type, while the string "1", as from an
  // environment variable, means true.
  Status boolean(const toml::table& section, const std::string& key, bool& out) {
    const toml::node& node = field(section, key);
    if (const auto* flag = node.as_boolean()) {
      out = flag->get();
      return Status::ok();
    }
    if (const auto* string = node.as_string()) {
      if (auto value = parse_boolean_word(string->get())) {
        out = *value;
        return Status::ok();
      }
      return fail("invalid value: " + describe(node, false) + ", expected a boolean", key);
    }
    return fail("invalid type: " + describe(node, false) + ", expected a boolean", key);
  }

  // Lets convert report checks that need the finished value in the same form, with key and origin.
  Status fail_value(const std::string& key, const std::string& problem) { return fail(problem, key); }

 private:
  // Every field has a built-in default and layers merge into sections key by key, so a section that is a
  // table holds every field.
  static const toml::node& field(const toml::table& section, const std::string& key) {
    // Callers pass the full key so that errors can name it; here "server.port" is cut to "port"
    // for the lookup within its section.
    const toml::node* node = section.get(key.substr(key.find('.') + 1));
    assert(node != nullptr);
    return *node;
  }

  static std::optional<std::uint64_t> parse_digits(std::string_view text) {
    // Refuses empty text, signs and spaces, so "+80" and " 80" fail while "0080" gives 80.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits only, what remains to catch is overflow: 18446744073709551616 is one more than
    // the type holds and is refused.
    if (error != std::errc() || end != text.data() + text.size()) return {};
    return value;
  }

  static std::optional<bool> parse_boolean_word(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
    return {};
  }

  Status fail(const std::string& problem, const std::string& key) {
    return Status::error(problem + " for key `" + key + "` (" + merged_.origin_of(key) + ")");
  }

  // Not owned: the merged settings must outlive the Converter.
  const MergedSettings& merged_;
};

// Checks the three sections before any field, because the field readers need real tables. A broken
// logging section is therefore reported ahead of a bad port.
Result<Settings> convert(const MergedSettings& merged) {
  Converter convert(merged);
  Settings settings;
  const auto server = convert.section("server", "ServerConfig");
  if (!server) return server.status();
  const auto storage = convert.section("storage", "StorageConfig");
  if (!storage) return storage.status();
  const auto logging = convert.section("logging", "LoggingConfig");
  if (!logging) return logging.status();

  std::uint64_t port = 0;
  std::uint64_t max_log_size_mb = 0;
  // The braces evaluate their entries from left to right and all conversions run; the loop then
  // returns the first failure in this order. A new field belongs in this list, or its setting
  // would have no effect.
  const Status statuses[] = {
      convert.text(**server, "server.host", settings.server.host),
      convert.number(**server, "server.port", 65535, "a port number from 0 to 65535", port),
      convert.text(**server, "server.cert_file", settings.server.cert_file),
      convert.text(**server, "server.key_file", settings.server.key_file),
      convert.text(**server, "server.admin_password", settings.server.admin_password, true),
      convert.text(**storage, "storage.data_dir", settings.storage.data_dir),
      convert.text(**storage, "storage.cipher_key", settings.storage.cipher_key, true),
      convert.boolean(**logging, "logging.enabled", settings.logging.enabled),
      convert.text(**logging, "logging.log_dir", settings.logging.log_dir),
      convert.number(**logging, "logging.max_log_size_mb", std::numeric_limits<std::uint64_t>::max(),
                     "an unsigned 64-bit number", max_log_size_mb),
      convert.text(**logging, "logging.level", settings.logging.level),
  };
  for (const Status& status : statuses) {
    if (!status) return status;
  }
  // Loses nothing, because the conversion above refused ports over 65535.
  settings.server.port = static_cast<std::uint16_t>(port);
  settings.logging.max_log_size_mb = max_log_size_mb;
  // Column files written under one key only read back under the same key, and the cipher takes exactly
  // 32 bytes: refuse any other length instead of padding or cutting it.
  if (settings.storage.cipher_key.size() != 32) {
    return convert.fail_value("storage.cipher_key",
                              "invalid value: " + std::to_string(settings.storage.cipher_key.size()) +
                                  " bytes in UTF-8, expected exactly 32 bytes");
  }
  return settings;
}

// Only a file whose information cannot be read is replaced; an existing file, even an empty one, never is.
void maybe_write_default_file(const fs::path& settings_file) {
  std::error_code error;
  const fs::file_status status = fs::status(settings_file, error);
  // A missing file and a failed query both go on to the write below.
  if (!error && fs::exists(status)) return;
  // Owner-only: the settings may come to hold the admin password and the column-file key.
  (void)io::write_file(settings_file, kDefaultSettingsText);
}

}  // namespace

// Compares values, not origins, so a secret set explicitly to its built-in value is reported too.
std::vector<std::string> built_in_secret_warnings(const Settings& settings) {
  const Settings built_in;
  std::vector<std::string> warnings;
  if (settings.server.admin_password == built_in.server.admin_password) {
    warnings.push_back(
        "WARNING: server.admin_password is still the built-in password: set admin_password in the [server] "
        "section of vorndb.toml or VORNDB__SERVER__ADMIN_PASSWORD before the first start (the user admin "
        "gets it when the data folder has no such user)");
  }
  if (settings.storage.cipher_key == built_in.storage.cipher_key) {
    warnings.push_back(
        "WARNING: storage.cipher_key is still the built-in key: set cipher_key (32 bytes) in the [storage] "
        "section of vorndb.toml or VORNDB__STORAGE__CIPHER_KEY before the first start (column files can "
        "be read only with the key they were written with)");
  }
  return warnings;
}

Result<Settings> Settings::load() { return load_from(fs::path(kSettingsFileName), process_environment()); }

Result<Settings> Settings::load_from(const fs::path& settings_file, const Environment& environment) {
  // Has to come before merge_file, so that a first start already reads the file it has just
  // written.
  maybe_write_default_file(settings_file);
  MergedSettings merged{default_table(), {}};
  if (Status status = merge_file(settings_file, merged); !status) return status;
  merge_environment(environment, merged);
  return convert(merged);
}

Result<LoggingConfig> load_logging_config(const fs::path& settings_file) {
  // Converts the whole file, so an invalid server.port also fails a reload of the logging
  // settings. The environment still wins: while VORNDB__LOGGING__LEVEL is set, editing the level
  // in the file changes nothing.
  Result<Settings> settings = Settings::load_from(settings_file, process_environment());
  if (!settings) return make_error(settings.error());
  return std::move(settings->logging);
}

}  // namespace vorn
