/*
 * Keeps one countdown and status per fault site behind a mutex. inject_fault arms a site, and
 * consume_fault counts its calls down, returning the status on the armed call and disarming the
 * site. armed_sites counts the armed sites, so calls made while none is armed skip the lock.
 */
#include "core/host/fault_injection.h"

#include <array>
#include <atomic>
#include <mutex>

namespace morvane::host {
namespace {

struct ArmedFault {
  int remaining = 0;  // calls until the failing one; 0 when disarmed
  cudaError_t status = cudaSuccess;
};

std::mutex fault_mutex;
std::array<ArmedFault, static_cast<std::size_t>(FaultSite::Count)> faults;
// Lets the hot path skip the lock while nothing is armed.
std::atomic<int> armed_sites{0};

}  // namespace

void inject_fault(FaultSite site, int k, cudaError_t status) {
  std::lock_guard<std::mutex> guard(fault_mutex);
  ArmedFault &fault = faults[static_cast<std::size_t>(site)];
  // Uncounting before the assignment and recounting after it keeps armed_sites right when an armed
  // site is rearmed or disarmed.
  if (fault.remaining > 0) --armed_sites;
  fault = k >= 1 ? ArmedFault{k, status} : ArmedFault{};
  if (fault.remaining > 0) ++armed_sites;
}

void clear_faults() {
  std::lock_guard<std::mutex> guard(fault_mutex);
  faults.fill(ArmedFault{});
  armed_sites = 0;
}

cudaError_t consume_fault(FaultSite site) {
  if (armed_sites.load(std::memory_order_relaxed) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> guard(fault_mutex);
  ArmedFault &fault = faults[static_cast<std::size_t>(site)];
  // With k 2, the first call leaves 1 and succeeds. The second reaches 0, fails and leaves the
  // site disarmed.
  if (fault.remaining == 0 || --fault.remaining > 0) return cudaSuccess;
  --armed_sites;
  return fault.status;
}

}  // namespace morvane::host
