// Decoding an audio file into one mono signal, for voice prompts.
//
// The file is opened here and streamed through FFmpeg packet by packet from a
// read-only handle of our own: a media file never makes the service open
// another file or a URL. Only these containers are read: WAV, FLAC, MP3, the
// MP4/QuickTime family, Ogg, CAF and Matroska; FFmpeg gets no protocols and
// every attempt of a demuxer to open a referenced file is refused. The
// file's extension is a hint to the probe, never a choice of format. FFmpeg's
// own logging is silenced: standard error is the service log.
//
// The first audio track (the container's default) is decoded; blocks that
// fail as malformed data are skipped; each block is mixed to mono
// (mono_mix.h). The rate is the track's, else the first decoded block's.
//
// Keeps nothing between calls; the file, demuxer and decoder are released on
// every way out. Safe to call from several threads at once.
//
//   DecodedAudio audio = TRY(decode_audio_file("prompt.wav"));
//   auto pcm = TRY(cortts::resample_pcm(std::move(audio.samples), audio.sample_rate, 24000));
//   pcm = trim_trailing_silence(std::move(pcm), 24000);
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"

namespace tavi_voice::audio {

struct DecodedAudio {
  std::vector<float> samples;  // mono, full scale at -1 and +1; may be empty
  std::uint32_t sample_rate = 0;
};

// Failures, each naming the path (the FFmpeg or OS error as the cause where
// there is one): "cannot open {}", "unsupported audio format: {}", "no audio
// track in {}", "unsupported audio codec in {}", "cannot read {}", "cannot
// decode {}", "no sample rate in {}".
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

}  // namespace tavi_voice::audio
