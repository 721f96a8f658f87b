/*
 * Sets up protobuf arenas that grow in bounded steps and draw their blocks from a shared cache.
 */
#include "grpc/common/batch_arena.h"

#include "pkg/blockcache/blockcache.h"

namespace zelk::grpc::common {

google::protobuf::ArenaOptions BatchArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = 1024 * 1024;
  // Both hooks are set together, so that blocks taken from the cache go back to it.
  options.block_alloc = pkg::blockcache::Allocate;
  options.block_dealloc = pkg::blockcache::Release;
  return options;
}

}  // namespace zelk::grpc::common
