#include "zelk-plugin-lib/v2/internal/service/proxy.h"

#include <utility>

#include "pkg/sync/select.h"

namespace zelk::plugin_lib::v2::internal::service {

ChunkQueue::ChunkQueue(pkg::sync::Channel<CollectChunk> chunks, pkg::sync::Signal reader_gone)
    : chunks_(std::move(chunks)), reader_gone_(std::move(reader_gone)) {}

ChunkQueue::~ChunkQueue() { Close(); }

ChunkQueue::ChunkQueue(ChunkQueue&& other) noexcept
    : chunks_(other.chunks_), reader_gone_(other.reader_gone_), moved_(other.moved_) {
  other.moved_ = true;
}

ChunkQueue& ChunkQueue::operator=(ChunkQueue&& other) noexcept {
  if (this != &other) {
    Close();
    chunks_ = other.chunks_;
    reader_gone_ = other.reader_gone_;
    moved_ = other.moved_;
    other.moved_ = true;
  }
  return *this;
}

std::optional<CollectChunk> ChunkQueue::Recv() {
  if (moved_) return std::nullopt;
  return chunks_.Recv();
}

Result<std::optional<CollectChunk>> ChunkQueue::Recv(const pkg::sync::Context& ctx) {
  if (moved_) return std::optional<CollectChunk>();
  std::optional<CollectChunk> chunk;
  if (pkg::sync::Select().Recv(chunks_, &chunk).Done(ctx).Run() == 1) {
    return Unexpected(ctx.Err().value_or(pkg::sync::Canceled()));
  }
  return chunk;
}

void ChunkQueue::Close() {
  if (!moved_) reader_gone_.Close();
}

}  // namespace zelk::plugin_lib::v2::internal::service
