#include "types/log_event.hpp"

#include <atomic>

namespace vorn::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Event event) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(event);
}

}  // namespace vorn::log
