/*
 * Tests decode_audio_file against WAV files in several encodings and channel counts, and shows
 * that a file's extension does not decide its format. The tests check error messages, their chain
 * lengths and kinds, and decoding of files made by one ffmpeg run: compressed, truncated, garbled,
 * two-track and audio-free. Helpers write raw bytes, build a CAF file without a sample rate, and
 * use inotify to record which files in a folder are opened. That record proves that playlists are
 * refused without their listed files being opened.
 */
#include "src/audio/audio_file.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tavi_voice::audio {
namespace {

using test::TempDir;
using test::WavSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream writes the bytes unchanged and is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

struct DecodeCase {
  const char* name;
  WavSpec spec;
  std::string data;
  std::vector<float> expected;
};

TEST(DecodeAudioFile, WavEncodingsAndChannelCountsMixToMono) {
  // This is the mean of one three-channel frame: 8192, 16384 and -8192 scale to 0.25, 0.5 and
  // -0.25, giving 0.5 / 3.
  const float third = (0.25f + 0.5f + -0.25f) / 3.0f;
  // PCM16 is scaled by 1/32768, so 16384 becomes 0.5 and -32768 becomes -1. Stereo frames are
  // averaged: (16384, -16384) gives 0 and (16384, 0) gives 0.25. U8 is (v - 128) / 128, so 64
  // becomes -0.5. S32 is divided by 2^31. Float input passes through unclipped, 1.5 included.
  const DecodeCase cases[] = {
      {"pcm16 mono", {.sample_rate = 16000}, test::pcm16_bytes({0, 16384, -32768, 32767}),
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"pcm16 stereo", {.channels = 2, .sample_rate = 44100},
       test::pcm16_bytes({16384, -16384, 16384, 0}), {0.0f, 0.25f}},
      {"pcm16 three channels", {.channels = 3, .sample_rate = 8000},
       test::pcm16_bytes({8192, 16384, -8192}), {third}},
      {"u8", {.sample_rate = 8000, .bits = 8}, test::u8_bytes({0, 128, 255, 64}),
       {-1.0f, 0.0f, 127.0f / 128.0f, -0.5f}},
      {"f32", {.format_tag = 3, .sample_rate = 22050, .bits = 32},
       test::f32_bytes({0.25f, -0.75f, 1.5f}), {0.25f, -0.75f, 1.5f}},
      {"f64", {.format_tag = 3, .sample_rate = 22050, .bits = 64}, test::f64_bytes({0.125, -0.5}),
       {0.125f, -0.5f}},
      {"s32", {.sample_rate = 48000, .bits = 32},
       test::pcm32_bytes({INT32_MIN, 1 << 30, -(1 << 29), 1}),
       {-1.0f, 0.5f, -0.25f, float(1.0 / 2147483648.0)}},
      // 24-bit samples arrive widened to 32 bits: v / 2^23 either way.
      {"s24", {.sample_rate = 48000, .bits = 24},
       test::pcm24_bytes({0x400000, -0x800000, 0x200000, 1}),
       {0.5f, -1.0f, 0.25f, float(1.0 / 8388608.0)}},
      {"no samples", {.sample_rate = 24000}, "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".wav");
    test::write_wav(path, c.spec, c.data);
    auto decoded = decode_audio_file(path);
    // An ASSERT inside the loop ends the whole test, so the remaining cases are not run after a
    // failure.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->sample_rate, c.spec.sample_rate);
    // The exact size match comes first so that the indexed comparison below stays in range.
    ASSERT_EQ(decoded->samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // EXPECT_FLOAT_EQ allows a difference of up to four units in the last place.
      EXPECT_FLOAT_EQ(decoded->samples[i], c.expected[i]) << "sample " << i;
    }
  }
}

TEST(DecodeAudioFile, ExtensionIsOnlyAHint) {
  // A WAV under another name, or with no extension, still decodes as WAV.
  TempDir dir;
  // Each name varies the extension, or its absence, while the content stays a WAV file.
  for (const char* name : {"prompt.mp3", "prompt", ".hidden", "prompt.\xff"}) {
    SCOPED_TRACE(name);
    test::write_wav(dir.file(name), {.sample_rate = 16000}, test::pcm16_bytes({16384}));
    auto decoded = decode_audio_file(dir.file(name));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // One PCM16 sample of 16384 decodes to 0.5.
    EXPECT_THAT(decoded->samples, ElementsAre(0.5f));
  }
}

TEST(DecodeAudioFile, UnreadableInputsAreErrorsNamingThePath) {
  TempDir dir;
  const std::string missing = dir.file("missing.wav");
  auto r = decode_audio_file(missing);
  ASSERT_FALSE(r);
  // The chain holds the message followed by the OS error text.
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().message(), "cannot open " + missing);
  EXPECT_THAT(r.error().chain()[1], HasSubstr("os error"));
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);

  // A text file fails with the same message under .txt and under .wav, which shows the extension
  // is not trusted.
  for (const char* name : {"notes.txt", "notes.wav"}) {
    SCOPED_TRACE(name);
    const std::string text = dir.file(name);
    write_text(text, "This is a note about the voice, not a recording of it.\n");
    r = decode_audio_file(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported audio format: " + text);
    EXPECT_EQ(r.error().chain().size(), 2u);
  }

  // A RIFF header whose data chunk claims more than the file holds decodes
  // what is there.
  const std::string cut = dir.file("cut.wav");
  std::string bytes = test::wav_bytes({.sample_rate = 16000}, test::pcm16_bytes({16384, 8192}));
  bytes[40] = char(0x40);  // data chunk size: 64 bytes, 4 present
  write_text(cut, bytes);
  auto partial = decode_audio_file(cut);
  ASSERT_TRUE(partial) << partial.error().to_string();
  // Only the four present bytes decode: 16384 and 8192 give 0.5 and 0.25.
  EXPECT_THAT(partial->samples, ElementsAre(0.5f, 0.25f));
}

// Files made by the ffmpeg program (scripts/install-deps installs it), in one
// run, since each run of it costs far more than the decoding: from half a
// second of a 440 Hz tone at 16000 Hz, mono, a FLAC, an MP3 and an Ogg Vorbis
// file; the FLAC frames in Matroska with every byte of every packet garbled;
// the tone and 0.3 s of 1000 Hz at 8000 Hz as two audio tracks of one
// Matroska file; and a video without audio.
TEST(DecodeAudioFile, FilesMadeByFfmpeg) {
  TempDir dir;
  const auto path = [&dir](const char* name) { return dir.file(name); };
  // The three lavfi inputs are numbered 0, 1 and 2 in order, and each -map selects from them.
  // Every option group before an output path applies to that one output.
  const std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=0.5",
      "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=8000:duration=0.3",
      "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=0.4",
      "-map", "0:a", "-c:a", "flac", path("tone.flac"),
      "-map", "0:a", "-c:a", "libmp3lame", path("tone.mp3"),
      "-map", "0:a", "-c:a", "libvorbis", path("tone.ogg"),
      "-map", "0:a", "-c:a", "flac", "-bsf:a", "noise=amount=1", path("garbled.mka"),
      "-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le", path("two.mka"),
      "-map", "2:v", "-c:v", "mpeg4", path("video.mkv")};
  {
    // An empty environment, stdin from /dev/null and stderr merged into the output make an ffmpeg
    // failure's own messages appear in the assertion.
    test::ChildProcess ffmpeg("/usr/bin/ffmpeg", {.args = args,
                                                  .env = {},
                                                  .input = test::ChildProcess::Input::DevNull,
                                                  .merge_stderr = true});
    // Exit status 0 is required, and the wait gives up after 120 seconds.
    ASSERT_EQ(ffmpeg.wait(std::chrono::seconds(120)), 0)
        << "ffmpeg " << testing::PrintToString(args) << ": " << ffmpeg.out();
  }

  // Compressed formats decode to the tone's rate and about its length (the
  // containers drop the encoder delay and padding they declare).
  struct Compressed {
    // The bounds are on the sample count: 0.5 s at 16000 Hz is 8000 samples, exact for FLAC and
    // allowed to stray for the lossy encoders.
    const char* name;
    std::size_t min_samples, max_samples;
  } compressed[] = {
      {"tone.flac", 8000, 8000},  // lossless: every sample
      {"tone.mp3", 7000, 9200},
      {"tone.ogg", 7000, 9200},
  };
  for (const Compressed& c : compressed) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_audio_file(path(c.name));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_GE(decoded->samples.size(), c.min_samples);
    EXPECT_LE(decoded->samples.size(), c.max_samples);
    float peak = 0.0f;
    for (float v : decoded->samples) peak = std::max(peak, std::abs(v));
    // A peak above 0.05 shows that the decoded samples carry the tone rather than silence.
    EXPECT_GT(peak, 0.05f);  // the tone, not silence
  }

  {
    SCOPED_TRACE("the FLAC file cut in its last frame: the frames before the cut decode");
    auto full = decode_audio_file(path("tone.flac"));
    ASSERT_TRUE(full) << full.error().to_string();
    // The full decode must be exactly 8000 samples, so it can serve as the reference for the
    // truncated file.
    ASSERT_EQ(full->samples.size(), 8000u);
    const std::string cut = path("cut.flac");
    std::filesystem::copy_file(path("tone.flac"), cut);
    // Cutting 200 bytes off the end removes part of the final frame.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 200);
    auto partial = decode_audio_file(cut);
    ASSERT_TRUE(partial) << partial.error().to_string();
    EXPECT_EQ(partial->sample_rate, 16000u);
    ASSERT_GT(partial->samples.size(), 0u);
    ASSERT_LT(partial->samples.size(), full->samples.size());
    const std::vector<float> head(full->samples.begin(),
                                  full->samples.begin() + std::ptrdiff_t(partial->samples.size()));
    // Vector equality means that the samples decoded before the cut match the full decode bit for
    // bit.
    EXPECT_EQ(partial->samples, head);
  }
  {
    SCOPED_TRACE("undecodable packets are skipped: no samples, the track's rate");
    auto decoded = decode_audio_file(path("garbled.mka"));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_TRUE(decoded->samples.empty());
    // Even with no packet decodable, the rate still comes from the track's declaration.
    EXPECT_EQ(decoded->sample_rate, 16000u);
  }
  {
    SCOPED_TRACE("only the first audio track is decoded");
    auto decoded = decode_audio_file(path("two.mka"));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    // 8000 samples at 16000 Hz is the first track. The second track would give 2400 samples at
    // 8000 Hz.
    EXPECT_EQ(decoded->samples.size(), 8000u);
  }
  {
    SCOPED_TRACE("a video without audio");
    auto r = decode_audio_file(path("video.mkv"));
    ASSERT_FALSE(r);
    // The chain has exactly one entry: no cause follows the message.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"no audio track in " + path("video.mkv")});
  }
}

// A WAV whose format tag names no codec the decoder knows.
TEST(DecodeAudioFile, AnUnknownCodecIsAnErrorNamingThePath) {
  TempDir dir;
  const std::string unknown = dir.file("unknown.wav");
  test::write_wav(unknown, {.format_tag = 0x7A7A, .sample_rate = 16000},
                  test::pcm16_bytes({1, 2, 3, 4}));
  auto r = decode_audio_file(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported audio codec in " + unknown);
  // Two entries: the message and one cause below it.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

// A CAF file of 16-bit little-endian PCM whose description gives the sample
// rate 0: the track declares no rate, and PCM blocks carry none either.
std::string caf_without_rate(const std::string& pcm) {
  std::string out = "caff";
  // Writes the low `bytes` bytes of v, most significant first. For example, be(32, 8) writes seven
  // zero bytes followed by 32.
  const auto be = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
  };
  be(1, 2), be(0, 2);          // version 1, no flags
  // The 32 bytes are the 8-byte rate, the 4-byte format and flags, and four 4-byte fields.
  out += "desc", be(32, 8);    // the audio description
  // Eight zero bytes encode the IEEE double 0.0.
  be(0, 8);                    // sample rate 0.0
  out += "lpcm", be(2, 4);     // linear PCM, little-endian
  be(2, 4), be(1, 4), be(1, 4), be(16, 4);  // bytes per packet, frames per packet, channels, bits
  // The data chunk's size counts the 4-byte edit count plus the PCM bytes.
  out += "data", be(4 + pcm.size(), 8);
  be(0, 4);                    // edit count
  return out + pcm;
}

TEST(DecodeAudioFile, ATrackAndBlocksWithoutASampleRateAreAnError) {
  TempDir dir;
  const std::string path = dir.file("rateless.caf");
  write_text(path, caf_without_rate(test::pcm16_bytes({16384, 8192})));
  auto r = decode_audio_file(path);
  ASSERT_FALSE(r);
  // A single-entry chain: the rate error carries no cause.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"no sample rate in " + path});
}

// Watches a folder for files being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) {
    // Non-blocking, so opened() drains the queued events and returns instead of waiting for more.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    // The buffer is aligned so that event records can be read in place through the cast.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // A non-blocking read reports -1 once the queue is empty, which ends the drain.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Only events with a name refer to a file inside the watched folder.
        if (e->len > 0) names.emplace_back(e->name);
        // Each record is the fixed header followed by len bytes of NUL-padded name.
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

TEST(DecodeAudioFile, PlaylistsThatNameLocalFilesAreRefusedWithoutOpeningThem) {
  TempDir dir;
  const std::string wav = dir.file("voice.wav");
  test::write_wav(wav, {.sample_rate = 16000}, test::tone_pcm16(0.5, 16000));
  // The playlist lists the same WAV three ways: by a relative name, by an absolute path and as a
  // file URL.
  const std::string hls =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nvoice.wav\n"
      "#EXTINF:1.0,\n" + wav + "\n#EXTINF:1.0,\nfile://" + wav + "\n#EXT-X-ENDLIST\n";
  const std::string concat = "ffconcat version 1.0\nfile 'voice.wav'\nfile '" + wav + "'\n";
  struct Playlist {
    const char* name;
    const std::string& text;
  };
  // Each playlist is tried under its own extension and under an audio extension, to show that
  // refusal does not depend on the name.
  for (const Playlist& p : {Playlist{"list.m3u8", hls}, Playlist{"list.wav", hls},
                            Playlist{"list.ffconcat", concat}, Playlist{"list.flac", concat}}) {
    SCOPED_TRACE(p.name);
    const std::string path = dir.file(p.name);
    write_text(path, p.text);
    // The watch starts after the playlist is written, so that write is not counted, and a fresh
    // watch is made for each playlist.
    OpenWatch watch(dir.path().string());
    ASSERT_TRUE(watch.ok());
    auto r = decode_audio_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported audio format: " + path);
    // Exactly one open is recorded, of the playlist itself. voice.wav is never opened.
    EXPECT_THAT(watch.opened(), ElementsAre(p.name));
  }
}

}  // namespace
}  // namespace tavi_voice::audio
