// A host without a network, for targets whose readers may resolve names or connect to addresses
// taken from the input (a remote plugin's handshake address, the REST listener's host): every
// name lookup resolves numeric addresses only, and every TCP connection is refused at once. The
// fuzzing process thus never waits on the network and never reaches a service of the machine.
// Linked into those targets only; the definitions here take the place of the C library's.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" {

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const struct addrinfo* hints,
                                                       struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_FAIL;
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

__attribute__((visibility("default"))) int connect(int, const struct sockaddr* addr, socklen_t) {
  if (addr != nullptr && addr->sa_family == AF_UNIX) {
    errno = ENOENT;
    return -1;
  }
  errno = ECONNREFUSED;
  return -1;
}

}  // extern "C"
