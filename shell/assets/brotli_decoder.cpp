/*
 * Decodes one embedded stream in a single call to the Brotli streaming decoder, which gets all the
 * input and an output buffer one byte longer than announced. Every outcome is then rejected except
 * a complete stream with no trailing bytes and exactly the announced length.
 */
#include "shell/assets/brotli_decoder.hpp"

#include <memory>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace vexa::shell::assets {
namespace {

// Lets the unique_ptr destroy the decoder state on every return path.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderState = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream,
                                                                    std::size_t decoded_size) {
  DecoderState state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::unexpected(std::string("cannot create a Brotli decoder"));

  // Room for one byte more than announced: a stream of exactly the announced length then ends
  // with room to spare, and one that is longer can never pass as complete.
  std::vector<std::uint8_t> out(decoded_size + 1);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  const std::size_t produced = out.size() - available_out;

  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return std::unexpected(std::string("the Brotli stream is truncated"));
    // The buffer of decoded_size + 1 bytes filled up: for decoded_size 100, a stream yielding 101
    // or more bytes ends here.
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return std::unexpected(fmt::format("the Brotli stream decodes to more than {} bytes", decoded_size));
    case BROTLI_DECODER_RESULT_ERROR:
    default:
      return std::unexpected(fmt::format("corrupt Brotli stream: {}",
                                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
  // Success with input left over means bytes follow the stream's end.
  if (available_in != 0) return std::unexpected(fmt::format("{} bytes follow the end of the Brotli stream", available_in));
  // A shorter result passes the decoder (for example 99 of 100 bytes), so the count is checked
  // here.
  if (produced != decoded_size) {
    return std::unexpected(fmt::format("the Brotli stream decodes to {} bytes, not {}", produced, decoded_size));
  }
  // Drops the spare byte.
  out.resize(decoded_size);
  return out;
}

}  // namespace vexa::shell::assets
