#include "control/v2/plugin/communication/grpc/record_blocks.h"

#include <mutex>
#include <utility>

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

using Block = std::vector<metric::Metric>;

struct Spares {
  std::mutex mu;
  std::vector<std::unique_ptr<Block>> kept;
  size_t records = 0;
};

Spares& TheSpares() {
  // Never destroyed: blocks may come back while the process exits.
  static Spares* spares = new Spares();
  return *spares;
}

void Keep(Block* returned) noexcept {
  std::unique_ptr<Block> block(returned);
  if (block->empty() || block->size() > kSpareRecords) return;
  // The tag tables may be shared with records of other blocks; a kept record lets them go now.
  for (metric::Metric& m : *block) m.Tags_ = metric::SharedTags();
  Spares& s = TheSpares();
  std::unique_ptr<Block> extra;  // freed outside the lock
  {
    std::lock_guard lock(s.mu);
    if (s.records + block->size() > kSpareRecords) {
      extra = std::move(block);
    } else {
      try {
        s.kept.push_back(std::move(block));
        s.records += s.kept.back()->size();
      } catch (...) {
        extra = std::move(block);  // no room to keep it: freed like any other
      }
    }
  }
}

}  // namespace

std::shared_ptr<Block> TakeRecordBlock(size_t n) {
  std::unique_ptr<Block> block;
  {
    Spares& s = TheSpares();
    std::lock_guard lock(s.mu);
    if (!s.kept.empty()) {
      block = std::move(s.kept.back());
      s.kept.pop_back();
      s.records -= block->size();
    }
  }
  if (!block) block = std::make_unique<Block>();
  block->resize(n);
  return std::shared_ptr<Block>(block.release(), Keep);
}

size_t SpareRecordCount() {
  Spares& s = TheSpares();
  std::lock_guard lock(s.mu);
  return s.records;
}

}  // namespace zelk::control::v2::plugin::communication::grpc
