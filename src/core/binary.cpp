/*
 * Turns values into record bytes and reads them back. A Writer moves its pointer past each value
 * without a bounds check, so the buffer must have been sized by a SizeCounter run over the same
 * fields, as encode_exact does. A Decoder compares each read with the bytes left before touching
 * them, then moves its position; the length-prefixed reads build on u64 and pass its error on.
 * Fields carry no tags, so reads must follow the order of the writes.
 */
#include "core/binary.h"

#include <cstring>

#include "base/le.h"
#include "base/unicode.h"

namespace core {

const char* to_string(EncodingError e) {
  switch (e) {
    case EncodingError::EndOfData: return "record encoding: unexpected end of data";
    case EncodingError::InvalidUtf8: return "record encoding: string is not valid UTF-8";
    case EncodingError::InvalidMarker: return "record encoding: invalid optional marker";
    case EncodingError::TooDeep: return "record encoding: variations nested too deeply";
    case EncodingError::InvalidVariant: return "record encoding: invalid enumeration index";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "record encoding: unknown error";
}

void Writer::u16(uint16_t v) {
  base::store_u16(p_, v);
  p_ += 2;
}

void Writer::u32(uint32_t v) {
  base::store_u32(p_, v);
  p_ += 4;
}

void Writer::u64(uint64_t v) {
  base::store_u64(p_, v);
  p_ += 8;
}

void Writer::str(std::string_view s) {
  u64(s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p_, s.data(), s.size());
  p_ += s.size();
}

void Writer::raw(std::span<const uint8_t> b) {
  u64(b.size());
  if (!b.empty()) std::memcpy(p_, b.data(), b.size());
  p_ += b.size();
}

EncodingResult<uint8_t> Decoder::u8() {
  if (remaining() < 1) return base::fail(EncodingError::EndOfData);
  return data_[pos_++];
}

EncodingResult<uint16_t> Decoder::u16() {
  if (remaining() < 2) return base::fail(EncodingError::EndOfData);
  uint16_t v = base::load_u16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

EncodingResult<int16_t> Decoder::i16() {
  // Keeps the bit pattern, so a stored 0xFFFF comes back as -1.
  uint16_t v = TRY(u16());
  return static_cast<int16_t>(v);
}

EncodingResult<uint32_t> Decoder::u32() {
  if (remaining() < 4) return base::fail(EncodingError::EndOfData);
  uint32_t v = base::load_u32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

EncodingResult<uint64_t> Decoder::u64() {
  if (remaining() < 8) return base::fail(EncodingError::EndOfData);
  uint64_t v = base::load_u64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

EncodingResult<std::string> Decoder::str() { return std::string(TRY(str_view())); }

EncodingResult<std::string_view> Decoder::str_view() {
  uint64_t len = TRY(u64());
  // The length is checked against the bytes present before anything is
  // allocated, so a damaged prefix cannot ask for gigabytes.
  if (len > remaining()) return base::fail(EncodingError::EndOfData);
  std::string_view bytes(reinterpret_cast<const char*>(data_.data() + pos_), len);
  // On failure the position stays just behind the length prefix, because u64 has already moved
  // past it.
  if (!base::is_valid_utf8(bytes)) return base::fail(EncodingError::InvalidUtf8);
  pos_ += len;
  return bytes;
}

EncodingResult<std::vector<uint8_t>> Decoder::raw() {
  const std::span<const uint8_t> bytes = TRY(raw_view());
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

EncodingResult<std::span<const uint8_t>> Decoder::raw_view() {
  uint64_t len = TRY(u64());
  // Must come before subspan, whose count may not exceed the bytes left.
  if (len > remaining()) return base::fail(EncodingError::EndOfData);
  std::span<const uint8_t> bytes = data_.subspan(pos_, len);
  pos_ += len;
  return bytes;
}

EncodingResult<bool> Decoder::marker() {
  uint8_t m = TRY(u8());
  if (m > 1) return base::fail(EncodingError::InvalidMarker);
  return m == 1;
}

}  // namespace core
