// The compact binary encoding of stored records: fixed-width little-endian
// integers, strings and lists prefixed by a u64 length, optionals behind a
// 0/1 marker byte, fields back to back with no names, padding or version.
// Records written by one build must read in every other, so the byte form
// here is a file format.
//
// Encoding is done in two passes over the same template code: a SizeCounter
// sums the exact size, then a Writer fills a buffer of exactly that size.
// Decoding never trusts a stored length for allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace core {

// Why a byte slice did not decode.
enum class EncodingError {
  EndOfData,       // a number, length or string ran past the slice
  InvalidUtf8,     // a string's bytes are not UTF-8
  InvalidMarker,   // an optional's marker byte is neither 0 nor 1
  TooDeep,         // variations nested beyond what we ever write
  InvalidVariant,  // an enumeration's stored index names no value
};

const char* to_string(EncodingError e);

template <class T>
using EncodingResult = base::Result<T, EncodingError>;

// Sums the encoded size of the values handed to it.
class SizeCounter {
 public:
  void u8(uint8_t) { size_ += 1; }
  void u16(uint16_t) { size_ += 2; }
  void i16(int16_t) { size_ += 2; }
  void u32(uint32_t) { size_ += 4; }
  void u64(uint64_t) { size_ += 8; }
  void str(std::string_view s) { size_ += 8 + s.size(); }
  void raw(std::span<const uint8_t> b) { size_ += 8 + b.size(); }
  void marker(bool present) { size_ += 1; }
  void count(std::size_t) { size_ += 8; }

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes encoded values into a buffer the caller has sized exactly.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}

  void u8(uint8_t v) { *p_++ = v; }
  void u16(uint16_t v);
  void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void str(std::string_view s);
  // A list of u8 numbers: its count, then one byte per element.
  void raw(std::span<const uint8_t> b);
  void marker(bool present) { u8(present ? 1 : 0); }
  void count(std::size_t n) { u64(n); }

  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

// Reads encoded values from the front of a slice. Every read checks that
// its bytes are there; trailing bytes after the last read are ignored.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  EncodingResult<uint8_t> u8();
  EncodingResult<uint16_t> u16();
  EncodingResult<int16_t> i16();
  EncodingResult<uint32_t> u32();
  EncodingResult<uint64_t> u64();
  // A length-prefixed UTF-8 string.
  EncodingResult<std::string> str();
  // The same string checked alike, as a view into the decoded bytes.
  EncodingResult<std::string_view> str_view();
  // A length-prefixed list of u8 numbers.
  EncodingResult<std::vector<uint8_t>> raw();
  // The same list as a view into the decoded bytes.
  EncodingResult<std::span<const uint8_t>> raw_view();
  // An optional's marker: true when a value follows.
  EncodingResult<bool> marker();
  // A list's element count.
  EncodingResult<uint64_t> count() { return u64(); }

  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // How many elements of a list to reserve room for before reading them: a
  // damaged count must end in EndOfData, not in a huge allocation.
  template <class T>
  static std::size_t reserve_for(uint64_t count) {
    constexpr std::size_t cap = (std::size_t{1} << 20) / (sizeof(T) ? sizeof(T) : 1);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

// Encodes a value with `encode_fields(Sink&, const T&)` in one allocation of
// the exact final size.
template <class T, class Fn>
std::vector<uint8_t> encode_exact(const T& value, Fn&& encode_fields) {
  SizeCounter counter;
  encode_fields(counter, value);
  std::vector<uint8_t> out(counter.size());
  Writer w(out.data());
  encode_fields(w, value);
  return out;
}

}  // namespace core
