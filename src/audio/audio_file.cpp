/*
 * Decodes one audio file into mono f32 samples. decode_audio_file opens the file itself and wraps
 * the descriptor in a custom AVIO context whose read_packet and seek callbacks reach it through a
 * FileSource. It then opens a demuxer limited by format and protocol whitelists, with io_open
 * refused. Next it picks the best audio stream, discards the others, opens a decoder, and feeds
 * each packet of that stream to Decoder, which drains the frames and hands each to append_mono. A
 * final null packet flushes the decoder, and the deleters release the FFmpeg objects in reverse
 * declaration order on every return.
 */
#include "src/audio/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unicode/utf8.h>

#include "src/audio/mono_mix.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace tavi_voice::audio {
namespace {

// Size of the av_malloc'd buffer that FFmpeg fills through read_packet.
constexpr int kReadBufferSize = 65536;

// Demuxer names as FFmpeg lists them; one entry of a demuxer's name list is
// enough ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm").
constexpr const char* kFormatWhitelist = "wav,flac,mp3,mov,mp4,ogg,caf,matroska";

// Turns a negative FFmpeg code into an Error carrying av_strerror's text; the zeroed buffer keeps
// the text terminated.
Error av_error(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return Error(text);
}

// `message` with `cause` beneath it.
std::unexpected<Error> fail_with(Error cause, std::string message) {
  return fail(std::move(cause).context(std::move(message)));
}

// The extension of the path's last component, when it has one and it is
// UTF-8; "..", and a dot that only opens the name, give none.
std::optional<std::string> format_hint(const std::filesystem::path& path) {
  // Examples: "take.WAV" gives "WAV", "a.tar.gz" gives "gz", ".wav" and "noext" give none.
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.size() > 4096) return std::nullopt;  // no file system has names this long
  const auto* s = reinterpret_cast<const std::uint8_t*>(ext.data());
  const std::int32_t length = std::int32_t(ext.size());
  // U8_NEXT advances i by one code point and sets c negative on an ill-formed sequence, which
  // rejects the extension.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
  }
  return ext;
}

// The log level is process-wide; call_once sets it once even when several threads decode at the
// same time.
void silence_ffmpeg_once() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The open file behind the custom I/O context.
struct FileSource {
  // -1 means not opened, so the destructor closes only a descriptor that open returned.
  int fd = -1;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
};

// Retries reads interrupted by a signal, maps end of file to AVERROR_EOF and any other failure to
// a negative AVERROR code.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* file = static_cast<FileSource*>(opaque);
  for (;;) {
    const ssize_t n = ::read(file->fd, buf, std::size_t(size));
    if (n > 0) return int(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// AVSEEK_SIZE asks for the file size, which fstat answers without moving the offset; otherwise the
// force flag is stripped and whence goes to lseek as SEEK_SET, SEEK_CUR or SEEK_END.
std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<FileSource*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(file->fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : std::int64_t(at);
}

// Demuxers that follow references (QuickTime data references, playlists)
// open them through this; none is ever opened.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// avio_context_free does not free the I/O buffer, so the deleter frees it first.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);  // FFmpeg may have replaced the buffer
    avio_context_free(&io);
  }
};
// With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves pb to IoContextFree.
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Packed and planar forms map to the same encoding, with planarity reported through `planar`; e.g.
// AV_SAMPLE_FMT_S16P gives S16 with planar true. Any other format gives nullopt.
std::optional<SampleEncoding> encoding_of(int format, bool& planar) {
  planar = av_sample_fmt_is_planar(AVSampleFormat(format)) != 0;
  switch (av_get_packed_sample_fmt(AVSampleFormat(format))) {
    case AV_SAMPLE_FMT_U8: return SampleEncoding::U8;
    case AV_SAMPLE_FMT_S16: return SampleEncoding::S16;
    case AV_SAMPLE_FMT_S32: return SampleEncoding::S32;
    case AV_SAMPLE_FMT_S64: return SampleEncoding::S64;
    case AV_SAMPLE_FMT_FLT: return SampleEncoding::F32;
    case AV_SAMPLE_FMT_DBL: return SampleEncoding::F64;
    default: return std::nullopt;
  }
}

// One decoding pass over an opened file.
class Decoder {
 public:
  // `codec` is borrowed; decode_audio_file's codec_ctx outlives the Decoder.
  Decoder(std::string shown, AVCodecContext* codec) : shown_(std::move(shown)), codec_(codec) {}

  // Feeds one packet (nullptr: the end of the stream) and takes every block
  // it gives. A packet whose data is malformed is skipped.
  Result<void> feed(const AVPacket* packet) {
    // A null packet puts the decoder into draining mode.
    int sent = avcodec_send_packet(codec_, packet);
    while (sent == AVERROR(EAGAIN)) {  // output waiting first: take it, then resend
      TRY(drain());
      sent = avcodec_send_packet(codec_, packet);
    }
    if (sent == AVERROR_INVALIDDATA) return {};
    // AVERROR_EOF from a send after the flush is not an error.
    if (sent < 0 && sent != AVERROR_EOF) return fail_with(av_error(sent), "cannot decode " + shown_);
    TRY(drain());
    return {};
  }

  std::vector<float> samples;
  std::uint32_t sample_rate = 0;

 private:
  // Takes the blocks the decoder has ready. Malformed data reported here
  // ends the packet that held it, and with it this drain.
  Result<void> drain() {
    // Loops until the decoder wants input or has finished.
    for (;;) {
      const int got = avcodec_receive_frame(codec_, frame_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF || got == AVERROR_INVALIDDATA) return {};
      if (got < 0) return fail_with(av_error(got), "cannot decode " + shown_);
      Result<void> taken = take(*frame_);
      // The frame is unreferenced before the result is checked, so frame_ is empty again on both
      // paths.
      av_frame_unref(frame_.get());
      if (!taken) return fail_with(std::move(taken.error()), "cannot decode " + shown_);
    }
  }

  Result<void> take(const AVFrame& frame) {
    // The first block's rate is used only when the stream parameters gave none, because
    // decode_audio_file sets sample_rate before decoding.
    if (first_block_) {
      first_block_ = false;
      if (sample_rate == 0 && frame.sample_rate > 0) sample_rate = std::uint32_t(frame.sample_rate);
    }
    // Empty blocks still count as the first block for the rate.
    if (frame.nb_samples <= 0) return {};
    bool planar = false;
    const auto encoding = encoding_of(frame.format, planar);
    if (!encoding) {
      const char* name = av_get_sample_fmt_name(AVSampleFormat(frame.format));
      return failf("sample format {} is not supported", name ? name : "unknown");
    }
    // A block without channels has nothing to average over.
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0) return fail("a decoded block declares no channels");
    if (frame.extended_data == nullptr) return fail("a decoded block holds no data");
    // Planar frames have one plane per channel in extended_data; interleaved ones have a single
    // plane.
    const std::size_t planes = planar ? std::size_t(channels) : 1;
    const std::uint8_t* const* data = frame.extended_data;
    return append_mono({.encoding = *encoding,
                        .planar = planar,
                        .channels = std::size_t(channels),
                        .frames = std::size_t(frame.nb_samples),
                        .planes = {data, planes}},
                       samples);
  }

  std::string shown_;
  AVCodecContext* codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_{av_frame_alloc()};
  bool first_block_ = true;
};

}  // namespace

// The steps are open, demux, decode; every failure returns an error that names the path.
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
  silence_ffmpeg_once();
  const std::string shown = path.string();

  // Declared first so the descriptor closes only after every FFmpeg object that reads it is gone.
  FileSource file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail_with(Error::from_errno(errno), "cannot open " + shown);

  // The buffer comes from av_malloc because FFmpeg may replace or free it.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferSize));
  if (!buffer) return fail_with(av_error(AVERROR(ENOMEM)), "unsupported audio format: " + shown);
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kReadBufferSize, 0, &file, read_packet, nullptr, seek));
  if (!io) {
    // Nothing owns the buffer yet on this path, so it is freed here.
    av_free(buffer);
    return fail_with(av_error(AVERROR(ENOMEM)), "unsupported audio format: " + shown);
  }

  // Declared after `io`: the demuxer goes first, then the I/O context it reads.
  std::unique_ptr<AVFormatContext, FormatClose> format;
  {
    AVFormatContext* f = avformat_alloc_context();
    if (!f) return fail_with(av_error(AVERROR(ENOMEM)), "unsupported audio format: " + shown);
    f->pb = io.get();
    f->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Both lists are av_strdup'd because the context owns and frees them.
    f->format_whitelist = av_strdup(kFormatWhitelist);
    f->protocol_whitelist = av_strdup("");  // an empty list admits no protocol
    f->io_open = refuse_io_open;
    if (!f->format_whitelist || !f->protocol_whitelist) {
      avformat_free_context(f);
      return fail_with(av_error(AVERROR(ENOMEM)), "unsupported audio format: " + shown);
    }
    // The name only feeds the probe's extension match; nothing is opened by it.
    const auto hint = format_hint(path);
    // E.g. "voice.FLAC" is probed as "prompt.FLAC"; without a hint the name is empty.
    const std::string probe_name = hint ? "prompt." + *hint : std::string();
    // On failure avformat_open_input frees f itself, so only success hands it to `format`.
    const int opened = avformat_open_input(&f, probe_name.c_str(), nullptr, nullptr);
    if (opened < 0) return fail_with(av_error(opened), "unsupported audio format: " + shown);
    format.reset(f);
  }
  // Reads ahead to fill in stream parameters that the container headers do not give.
  if (const int info = avformat_find_stream_info(format.get(), nullptr); info < 0) {
    return fail_with(av_error(info), "unsupported audio format: " + shown);
  }

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return failf("no audio track in {}", shown);
  // Discarded streams' packets are skipped by the demuxer, and any that still arrive are ignored
  // below.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (int(i) != track) format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* params = format->streams[track]->codecpar;

  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) {
    return fail_with(Error(fmt::format("no decoder for {}", avcodec_get_name(params->codec_id))),
                     "unsupported audio codec in " + shown);
  }
  std::unique_ptr<AVCodecContext, CodecFree> codec_ctx(avcodec_alloc_context3(codec));
  if (!codec_ctx) return fail_with(av_error(AVERROR(ENOMEM)), "unsupported audio codec in " + shown);
  // The stream's parameters must be in the context before avcodec_open2.
  if (const int r = avcodec_parameters_to_context(codec_ctx.get(), params); r < 0) {
    return fail_with(av_error(r), "unsupported audio codec in " + shown);
  }
  if (const int r = avcodec_open2(codec_ctx.get(), codec, nullptr); r < 0) {
    return fail_with(av_error(r), "unsupported audio codec in " + shown);
  }

  Decoder decoder(shown, codec_ctx.get());
  // The container's rate takes precedence over the first decoded block's.
  if (params->sample_rate > 0) decoder.sample_rate = std::uint32_t(params->sample_rate);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return fail_with(av_error(AVERROR(ENOMEM)), "cannot read " + shown);
  for (;;) {
    const int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail_with(av_error(r), "cannot read " + shown);
    // Packets from other streams count as fed successfully.
    Result<void> fed = packet->stream_index == track ? decoder.feed(packet.get()) : Result<void>{};
    // Unreferenced before TRY so the packet is reset on both paths and reused by the next read.
    av_packet_unref(packet.get());
    TRY(fed);
  }
  TRY(decoder.feed(nullptr));  // what the decoder still holds

  // Fails only when neither the stream nor any block gave a positive rate.
  if (decoder.sample_rate == 0) return failf("no sample rate in {}", shown);
  return DecodedAudio{std::move(decoder.samples), decoder.sample_rate};
}

}  // namespace tavi_voice::audio
