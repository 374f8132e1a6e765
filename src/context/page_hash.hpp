#pragma once
// The hash behind the page store's perfect-hash maps. Shared by the build-time packer, which
// searches a seed that sends every key to its own slot, and by the lookups at run time.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexo::context {

// Seeded FNV-1a with a final avalanche, so that neighbouring seeds give unrelated layouts.
constexpr uint64_t page_key_hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

constexpr std::size_t page_key_slot(std::string_view key, uint64_t seed, std::size_t slots) {
  return static_cast<std::size_t>(page_key_hash(key, seed) % slots);
}

// The first seed under which the keys fill their slots (as many as keys) without a collision.
// Keys must be distinct; nullopt when no seed below `limit` works.
inline std::optional<uint64_t> find_perfect_seed(std::span<const std::string_view> keys,
                                                 uint64_t limit = 1ULL << 24) {
  const std::size_t n = keys.size();
  if (n == 0) return 0;
  std::vector<bool> taken(n);
  for (uint64_t seed = 0; seed < limit; ++seed) {
    std::fill(taken.begin(), taken.end(), false);
    bool ok = true;
    for (auto key : keys) {
      auto slot = page_key_slot(key, seed, n);
      if (taken[slot]) {
        ok = false;
        break;
      }
      taken[slot] = true;
    }
    if (ok) return seed;
  }
  return std::nullopt;
}

// A read-only map whose entries sit in the slots their keys hash to: one hash and one key
// comparison per lookup. `Entry` has a `key` member.
template <class Entry>
struct PerfectMap {
  uint64_t seed = 0;
  std::span<const Entry> slots;

  const Entry* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const Entry& entry = slots[page_key_slot(key, seed, slots.size())];
    return entry.key == key ? &entry : nullptr;
  }
};

}  // namespace vexo::context
