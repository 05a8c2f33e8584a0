// The ChaCha block function in its original layout: four constant words, a
// 256-bit key, a 64-bit block counter in words 12-13 and a 64-bit stream
// number in words 14-15 (not the 32-bit counter and 96-bit nonce of RFC 8439).
//
// A pure function: safe to call from any thread.
//
//   ChaChaKey key{};                                    // eight little-endian key words
//   ChaChaBlock out = chacha_block(key, /*counter=*/0, /*stream=*/0, CHACHA12_ROUNDS);
//   std::uint32_t first = out[0];
#pragma once

#include <array>
#include <cstdint>

namespace tavi_voice::rng {

using ChaChaKey = std::array<std::uint32_t, 8>;
using ChaChaBlock = std::array<std::uint32_t, 16>;

inline constexpr int CHACHA12_ROUNDS = 12;
inline constexpr int CHACHA20_ROUNDS = 20;

// One 64-byte keystream block, as sixteen little-endian words.
// REQUIRES: rounds is even and positive (double rounds); else Panic.
ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream,
                         int rounds);

}  // namespace tavi_voice::rng
