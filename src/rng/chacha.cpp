/*
 * Computes one ChaCha keystream block: it builds the sixteen input words from the constants, key,
 * counter and stream, mixes a copy with alternating column and diagonal quarter rounds, then adds
 * the input back.
 */
#include "src/rng/chacha.h"

#include <bit>

#include "common/error.h"

namespace tavi_voice::rng {
namespace {

// "expand 32-byte k" as little-endian words.
constexpr std::array<std::uint32_t, 4> SIGMA = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(ChaChaBlock& s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream,
                         int rounds) {
  ensure(rounds > 0 && rounds % 2 == 0, "ChaCha runs a positive, even number of rounds");
  ChaChaBlock input{};
  for (int i = 0; i < 4; ++i) input[i] = SIGMA[i];
  for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
  // Each 64-bit value is split low word first, so a counter of 2^32 + 2 gives input[12] = 2 and
  // input[13] = 1.
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);

  ChaChaBlock s = input;
  // Each pass is one double round, so CHACHA12_ROUNDS runs six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);  // columns
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);  // diagonals
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  // The feed-forward addition wraps mod 2^32 and keeps the output from being run back through the
  // rounds to the input.
  for (int i = 0; i < 16; ++i) s[i] += input[i];
  return s;
}

}  // namespace tavi_voice::rng
