// Rows of an extract job's batches that have been sent, handed back for its reader to fill again.
// A reader that allocates every row and its longer strings anew, while the rows of the batches
// before are freed on the threads that encoded them, spends much of its time in malloc and free
// (and, with several jobs, on the allocator's locks); refilled rows allocate nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "protocol/reports.hpp"

namespace pellox_connect::source {

// Shared by the job, which gives rows back from any thread, and its reader, which takes them.
class SpentRows {
 public:
  // Keeps at most a few row vectors, and none before the reader has asked for one (a reader that
  // never does would leave them held until the job ends); the rest are freed here.
  void give(std::vector<pellox_channel::protocol::Row> rows) {
    if (rows.empty()) return;
    std::lock_guard lock(mutex_);
    if (wanted_ && kept_.size() < kKeep) kept_.push_back(std::move(rows));
  }
  // A spent row vector, or an empty one.
  std::vector<pellox_channel::protocol::Row> take() {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (kept_.empty()) return {};
    auto out = std::move(kept_.back());
    kept_.pop_back();
    return out;
  }

 private:
  static constexpr std::size_t kKeep = 4;  // about the batches a job has on their way
  std::mutex mutex_;
  bool wanted_ = false;
  std::vector<std::vector<pellox_channel::protocol::Row>> kept_;
};

// A batch's rows being filled: the spent rows first, in order, then new ones.
class RowFill {
 public:
  explicit RowFill(std::vector<pellox_channel::protocol::Row> spent = {}, std::size_t reserve = 0) : rows_(std::move(spent)) {
    rows_.reserve(reserve);
  }
  pellox_channel::protocol::Row& next() {
    if (used_ == rows_.size()) rows_.emplace_back();
    return rows_[used_++];
  }
  std::size_t size() const { return used_; }
  // The rows filled; spent rows left over are dropped.
  std::vector<pellox_channel::protocol::Row> finish() {
    rows_.resize(used_);
    used_ = 0;
    return std::move(rows_);
  }

 private:
  std::vector<pellox_channel::protocol::Row> rows_;
  std::size_t used_ = 0;
};

// The next batch's rows: spent ones when the job gives any back.
inline RowFill refill(const std::shared_ptr<SpentRows>& spent, std::size_t reserve) {
  return RowFill(spent ? spent->take() : std::vector<pellox_channel::protocol::Row>{}, reserve);
}

}  // namespace pellox_connect::source
