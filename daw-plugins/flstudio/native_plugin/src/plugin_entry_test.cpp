// CreatePlugInstance must hand the host a null instance, not an exception, when the
// plug-in object cannot be allocated. This binary replaces the over-aligned operator
// new (the plug-in object is 64-byte aligned) so that allocation can be made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "host_interface/fruity_plug.h"

namespace {
std::atomic<bool> fail_aligned_allocations{false};
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (fail_aligned_allocations.load()) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(alignment);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" TFruityPlug* CreatePlugInstance(TFruityPlugHost* host, TPluginTag tag);

TEST(CreatePlugInstance, ReturnsNullWhenAllocationFails) {
  fail_aligned_allocations.store(true);
  TFruityPlug* plugin = CreatePlugInstance(nullptr, 1);
  fail_aligned_allocations.store(false);
  EXPECT_EQ(plugin, nullptr);
}
