#pragma once
// Log events: any layer emits them, the server's logging pipeline (src/logging) formats and writes them.
// Until a sink is installed every event is dropped, so libraries and tests need no logging set-up.
//
// Thread safety: emit() may be called from any thread; set_sink() is called once at start-up (and by tests)
// before or while events are emitted; the sink must outlive every emitting thread or be reset to nullptr.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// One named field. Text values are written quoted with backslash escapes, display values as they are.
struct Field {
  enum class Kind { Text, Display };
  std::string name;
  std::string value;
  Kind kind = Kind::Display;

  static Field text(std::string name, std::string value) {
    return {std::move(name), std::move(value), Kind::Text};
  }
  static Field display(std::string name, std::string value) {
    return {std::move(name), std::move(value), Kind::Display};
  }
  static Field number(std::string name, std::uint64_t value) {
    return {std::move(name), std::to_string(value), Kind::Display};
  }
};

struct Event {
  Level level;
  std::string_view target;
  const char* file = nullptr;  // may be null: the line then has no file part
  int line = 0;                // 0: no line part
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-check so that callers skip building events nobody wants.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Never blocks on I/O and never throws.
  virtual void write(const Event& event) = 0;
};

void set_sink(Sink* sink);
bool enabled(Level level, std::string_view target);
void emit(Event event);

}  // namespace vorn::log

// VORN_LOG(level, target, message, fields...) with the caller's file and line.
#define VORN_LOG(lvl, tgt, msg, ...)                                                                 \
  do {                                                                                               \
    if (::vorn::log::enabled((lvl), (tgt)))                                                          \
      ::vorn::log::emit(::vorn::log::Event{(lvl), (tgt), __FILE__, __LINE__, (msg), {__VA_ARGS__}}); \
  } while (0)
