/*
 * Unpacks a brotli asset in one call into a buffer of its recorded original size.
 */
#include "platform/page_assets.hpp"

#include <brotli/decode.h>

namespace page_assets {

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  auto* target = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  // A stream that decodes to fewer bytes is refused too.
  if (decoded != asset.original_size) return std::nullopt;
  return out;
}

}  // namespace page_assets
