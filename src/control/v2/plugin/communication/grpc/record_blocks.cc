#include "control/v2/plugin/communication/grpc/record_blocks.h"

#include <mutex>
#include <utility>

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

namespace plib = plugin_lib::v2::internal;

// What a kept record lets go at once: the tag tables and namespace elements it may share with
// records of other blocks and with a plugin's records.
void LetGo(metric::Metric& m) {
  m.Tags_ = metric::SharedTags();
  if (!m.SharedElements().empty()) m.ShareElements({});
}
void LetGo(plib::Metric& m) { m.Tags_.reset(); }

// The kept blocks of one kind of record.
template <typename Record>
class Spares {
 public:
  using Block = std::vector<Record>;

  static Spares& The() {
    // Never destroyed: blocks may come back while the process exits.
    static Spares* spares = new Spares();
    return *spares;
  }

  std::shared_ptr<Block> Take(size_t n) {
    std::unique_ptr<Block> block;
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        block = std::move(kept_.back());
        kept_.pop_back();
        records_ -= block->size();
      }
    }
    if (!block) block = std::make_unique<Block>();
    block->resize(n);
    return std::shared_ptr<Block>(block.release(), [](Block* b) noexcept { The().Keep(b); });
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  void Keep(Block* returned) noexcept {
    std::unique_ptr<Block> block(returned);
    if (block->empty() || block->size() > kSpareRecords) return;
    for (Record& m : *block) LetGo(m);
    std::unique_ptr<Block> extra;  // freed outside the lock
    {
      std::lock_guard lock(mu_);
      if (records_ + block->size() > kSpareRecords) {
        extra = std::move(block);
      } else {
        try {
          kept_.push_back(std::move(block));
          records_ += kept_.back()->size();
        } catch (...) {
          extra = std::move(block);  // no room to keep it: freed like any other
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> kept_;
  size_t records_ = 0;
};

}  // namespace

std::shared_ptr<std::vector<metric::Metric>> TakeRecordBlock(size_t n) {
  return Spares<metric::Metric>::The().Take(n);
}

size_t SpareRecordCount() { return Spares<metric::Metric>::The().Count(); }

std::shared_ptr<std::vector<plib::Metric>> TakeLibraryRecordBlock(size_t n) {
  return Spares<plib::Metric>::The().Take(n);
}

size_t SpareLibraryRecordCount() { return Spares<plib::Metric>::The().Count(); }

}  // namespace zelk::control::v2::plugin::communication::grpc
