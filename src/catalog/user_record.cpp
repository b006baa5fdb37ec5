#include "catalog/user_record.hpp"

#include <nlohmann/json.hpp>

namespace vorn {

namespace {

using json = nlohmann::json;

// Reads the array of users straight from the parser's events, which is how a repeated key is seen: the
// document parser would silently keep the last value.
class UsersReader : public nlohmann::json_sax<json> {
 public:
  std::vector<UserRecord> take() { return std::move(records_); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0 || (depth_ == 2 && field_ == Field::kOther)) return enter_skipped();
    if (depth_ != 1) return false;  // users are objects directly inside the top array
    depth_ = 2;
    current_ = UserRecord{};
    seen_username_ = seen_hash_ = false;
    return true;
  }

  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    if (name == "username") {
      if (seen_username_) return false;
      seen_username_ = true;
      field_ = Field::kUsername;
    } else if (name == "password_hash") {
      if (seen_hash_) return false;
      seen_hash_ = true;
      field_ = Field::kPasswordHash;
    } else {
      field_ = Field::kOther;
    }
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return leave_skipped();
    if (!seen_username_ || !seen_hash_) return false;
    records_.push_back(std::move(current_));
    depth_ = 1;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || (depth_ == 2 && field_ == Field::kOther)) return enter_skipped();
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }

  bool end_array() override {
    if (skip_depth_ > 0) return leave_skipped();
    depth_ = 0;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { kUsername, kPasswordHash, kOther };

  // A scalar is accepted only as the value of a key of a user object; `text` is null for a non-string.
  bool scalar(string_t* text) {
    if (skip_depth_ > 0) return true;
    if (depth_ != 2) return false;
    if (field_ == Field::kOther) return true;
    if (text == nullptr) return false;
    (field_ == Field::kUsername ? current_.username : current_.password_hash) = std::move(*text);
    return true;
  }

  // The value of an unknown key may nest arrays and objects; they are walked over and dropped.
  bool enter_skipped() {
    ++skip_depth_;
    return true;
  }
  bool leave_skipped() {
    --skip_depth_;
    return true;
  }

  int depth_ = 0;  // 0 outside, 1 in the top array, 2 in a user object
  int skip_depth_ = 0;
  Field field_ = Field::kOther;
  bool seen_username_ = false;
  bool seen_hash_ = false;
  UserRecord current_;
  std::vector<UserRecord> records_;
};

}  // namespace

Result<std::string> encode_users_json(const std::vector<UserRecord>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const UserRecord& record : records) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["username"] = record.username;
    object["password_hash"] = record.password_hash;
    array.push_back(std::move(object));
  }
  try {
    return array.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("users.json: ") + e.what());
  }
}

Result<std::vector<UserRecord>> decode_users_json(std::string_view text) {
  UsersReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("users.json: ") + e.what());
  }
  if (!ok) return make_error("users.json: not an array of user records");
  return reader.take();
}

}  // namespace vorn
