#include "sql/engine/column_chunks.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace vorn::sql {

ColumnChunksPtr ColumnChunks::make(std::vector<Value> values, std::uint64_t end_bytes) {
  auto list = std::make_shared<ColumnChunks>();
  list->end_bytes_ = end_bytes;
  if (!values.empty()) {
    list->size_ = values.size();
    list->starts_.push_back(0);
    list->chunks_.push_back(std::make_shared<const std::vector<Value>>(std::move(values)));
  }
  return list;
}

ColumnChunksPtr ColumnChunks::extended(std::vector<Value> values, std::uint64_t end_bytes) const {
  auto list = std::make_shared<ColumnChunks>(*this);
  list->end_bytes_ = end_bytes;
  if (values.empty()) return list;
  list->size_ += values.size();
  std::vector<Value> tail = std::move(values);
  // Merge while the chunk before the tail is not larger than it, so sizes fall off geometrically.
  while (!list->chunks_.empty() && list->chunks_.back()->size() <= tail.size()) {
    std::vector<Value> merged;
    merged.reserve(list->chunks_.back()->size() + tail.size());
    merged.insert(merged.end(), list->chunks_.back()->begin(), list->chunks_.back()->end());
    merged.insert(merged.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    tail = std::move(merged);
    list->chunks_.pop_back();
    list->starts_.pop_back();
  }
  list->starts_.push_back(list->size_ - tail.size());
  list->chunks_.push_back(std::make_shared<const std::vector<Value>>(std::move(tail)));
  return list;
}

const Value& ColumnChunks::at(std::uint64_t position) const {
  assert(position < size_);
  auto next = std::upper_bound(starts_.begin(), starts_.end(), position);
  std::size_t chunk = static_cast<std::size_t>(std::distance(starts_.begin(), next)) - 1;
  return (*chunks_[chunk])[position - starts_[chunk]];
}

}  // namespace vorn::sql
