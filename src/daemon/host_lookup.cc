/*
 * Looks up host names with a time limit. getaddrinfo runs on a detached thread behind a
 * packaged_task, and the caller waits on its future for at most the limit; on timeout, no
 * addresses are returned.
 */
#include "daemon/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

namespace qmr::daemon {

namespace {

std::vector<netaddr::Addr> blockingLookup(const std::string& host) {
  addrinfo hints{};
  // SOCK_STREAM keeps the answer to stream-socket entries, so each address is not repeated once
  // per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A resolver failure gives an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<netaddr::Addr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netaddr::Addr::V4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(netaddr::Addr::V6(b));
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::vector<netaddr::Addr> lookupHost(const std::string& host, std::chrono::milliseconds limit) {
  // The task is held by a shared_ptr so that the detached thread keeps it alive after lookupHost
  // has returned on a timeout.
  auto task = std::make_shared<std::packaged_task<std::vector<netaddr::Addr>()>>([host] { return blockingLookup(host); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // On timeout the future is dropped; the thread finishes on its own and its result goes nowhere.
  if (result.wait_for(limit) != std::future_status::ready) return {};
  return result.get();
}

}  // namespace qmr::daemon
