// Mixing one decoded block of samples down to mono f32.
//
// A block holds `frames` time steps of `channels` samples in one of the
// decoder's sample encodings, interleaved (one plane, frame after frame) or
// planar (one plane per channel). Each sample is first converted to f32 the
// decoder's standard way: an unsigned n-bit v gives v / 2^(n-1) - 1, a signed
// one v / 2^(n-1) (32- and 64-bit integers scaled in f64, then narrowed), f32
// as it is, f64 narrowed. Each frame then gives the sum of its samples, added
// in channel order, divided by the channel count, in f32.
//
// Reads the caller's planes, appends to the caller's list; keeps nothing.
// Pure apart from `out`; safe from any thread.
//
//   const std::uint8_t* planes[] = {data};
//   SampleBlock block{SampleEncoding::S16, false, 2, frames, planes};
//   TRY(append_mono(block, mono));   // frames more samples in mono
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tavi_voice::audio {

enum class SampleEncoding { U8, S16, S32, S64, F32, F64 };

struct SampleBlock {
  SampleEncoding encoding = SampleEncoding::F32;
  bool planar = false;
  std::size_t channels = 0;
  std::size_t frames = 0;
  // REQUIRES: `channels` planes when planar, else one, each holding every
  // sample the block declares.
  std::span<const std::uint8_t* const> planes;
};

// Appends the block's frames, mixed to mono, to `out`. Fails, leaving `out`
// unchanged, for a block that declares no channels or more samples than a
// list can hold.
Result<void> append_mono(const SampleBlock& block, std::vector<float>& out);

}  // namespace tavi_voice::audio
